#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cfgReaders.h"
#include "fileStream.h"
#include "fileUpgrader.h"
#include "zaproTranslator.h"

struct ZaproInfo;

// The fixed place where the run downloads each configuration file before parsing it.
constexpr const char* kAutoCfgFile = "/tmp/xxx.cfg";

using itemList = std::vector<std::unique_ptr<zaproItem>>;

// Drives one downloaded configuration file from bytes to applied items. One parser serves
// the files of one server URL; the run sets m_strFileUrl, downloads through the
// fileDownload base to kAutoCfgFile and calls parseAndApply.
class autoParser : public ns_net::fileDownload {
public:
    explicit autoParser(const ZaproInfo* info = nullptr);
    ~autoParser();

    // 0 processed, -1 unreadable in every format, -2 not decrypted or plain file refused.
    int parseAndApply(bool bForce);

    // Detects the format and fills the pair list; true when at least one pair was read.
    bool loadConfigFile(const char* path, bool& bM7);
    const cfgPairList& pairs() const { return m_vPairs; }

    // Fills an empty group from position pos; returns where the next group begins.
    size_t fillItems(size_t pos, itemList& group);
    // The item a pair translates to, as fillItems would take it (factory values left as
    // written); false for an unknown key.
    static bool translatePair(const cfgPair& pair, bool bM7, zaproItem& out);
    // True when next cannot join a group whose last item is prev.
    static bool startsNewGroup(const zaproItem& prev, const zaproItem& next);
    static void getFactoryValue(zaproItem& item);

    void collectActions(const std::string& action);
    void runActions();
    const std::vector<std::string>& actions() const { return m_vActions; }

    // Encryption and change detection of the file being processed.
    bool decryptIfNeeded(const char* path);
    bool isMd5Changed(const char* path);
    // Stores the digest isMd5Changed found new: the file counts as applied from now on.
    void recordMd5();
    // The record isMd5Changed updated for the file being applied is emptied again.
    void forgetMd5();
    bool getAesKey(unsigned char key[16]);
    bool fetchSecurityKey(unsigned char key[16]);
    // The file is the MAC-specific one: the URL last downloaded holds the device MAC.
    bool isMacFile() const;

    std::string m_strFileUrl;       // set by the run before the download
    std::string m_strCustomMacUrl;  // set when the file names the MAC file's location

private:
    bool applyGroup(itemList& group, itemList& romGroup, bool& bAnyChange);
    void finishGroup(itemList& group);
    void applyDeferredRom(itemList& romGroup);

    cfgPairList m_vPairs;
    std::vector<std::string> m_vActions;
    std::string m_strComKey;  // key overrides of the ZaproInfo record
    std::string m_strMacKey;
    bool m_bM7 = false;
    bool m_bMd5Same = false;
    std::string m_strMd5Record;  // MD5 record of the current file when it changed
    std::string m_strMd5Value;   // its new digest
};
