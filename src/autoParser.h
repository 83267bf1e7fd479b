#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cfgReaders.h"
#include "fileStream.h"
#include "fileUpgrader.h"
#include "validatorFile.h"
#include "zaproTranslator.h"

struct ZaproInfo;

// The fixed place where the run downloads each configuration file before parsing it.
constexpr const char* kAutoCfgFile = "/tmp/xxx.cfg";

// parseAndApply ran out of memory: the run fails as if the file had not come.
constexpr int AUTO_PARSE_NO_MEMORY = -3;

using itemList = std::vector<std::unique_ptr<zaproItem>>;

// Drives one downloaded configuration file from bytes to applied items. One parser serves
// the files of one server URL; the run sets m_strFileUrl, downloads through the
// fileDownload base to kAutoCfgFile and calls parseAndApply.
class autoParser : public ns_net::fileDownload {
public:
    explicit autoParser(const ZaproInfo* info = nullptr);
    ~autoParser();

    // 0 processed, -1 unreadable in every format, -2 not decrypted or plain file refused,
    // AUTO_PARSE_NO_MEMORY when the file was too large for this phone's memory.
    int parseAndApply(bool bForce);

    // Detects the format and fills the pair list; true when at least one pair was read.
    bool loadConfigFile(const char* path, bool& bM7);
    const cfgPairList& pairs() const { return m_vPairs; }
    // The keys of the last file read that the map did not know (not in pairs()).
    const cfgUnknownKeys& unknownKeys() const { return m_unknown; }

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
    // The side files of the resources whose actions have now run.
    void writeRecords();
    const std::vector<std::string>& actions() const { return m_vActions; }

    // Downloads a configuration file to kAutoCfgFile, asking the server first when the
    // validators of its last answer belong to the MD5 record that still stands; a 304 then
    // makes parseAndApply take the unchanged path without a body. True when the file came
    // or was not modified.
    bool downloadConfigFile(const netUrl& url, bool bForce);

    // Encryption and change detection of the file being processed.
    bool decryptIfNeeded(const char* path);
    // As decryptIfNeeded, for a caller that has already looked at the file's head.
    bool acceptFile(const char* path, bool bPlain);
    // Decrypts path with the configured key; the plain text is removed with the parser.
    bool decryptWithKey(const char* path);
    // A key is set for the file being processed (a setting, an override or the security file).
    bool aesKeyConfigured();
    // True when the file is new; its MD5 is only remembered here, for commitMd5.
    bool isMd5Changed(const char* path);
    // Writes the MD5 record isMd5Changed found new, durably; called once every setting of
    // the file is on disk.
    void commitMd5();
    bool getAesKey(unsigned char key[16]);
    bool fetchSecurityKey(unsigned char key[16]);
    // The file is the MAC-specific one: the URL last downloaded holds the device MAC.
    bool isMacFile() const;

    std::string m_strFileUrl;       // set by the run before the download
    std::string m_strCustomMacUrl;  // set when the file names the MAC file's location

private:
    int parseAndApplyFile(const char* path, bool bForce);
    int readFile(const char* path, bool& bM7);
    bool applyGroup(itemList& group, itemList& romGroup, bool& bAnyChange);
    void finishGroup(itemList& group);
    void applyDeferredRom(itemList& romGroup);
    // Items of a finished group are kept for the next groups of the file: their strings
    // keep their buffers, so building an item seldom allocates.
    std::unique_ptr<zaproItem> spareItem();
    void recycle(itemList& group);
    // The group as an upgrader takes it, in a buffer kept for the file's groups.
    zaproItemGroup& upgraderView(const itemList& group);
    // What the file's apply held: pairs, matches and spare items.
    void releaseFile();
    int applyNotModified();
    // Keeps the answer's validators for the next run when this file's unchanged run needs
    // nothing of its content.
    void recordValidators(validatorRecord& answer, bool bForce);

    cfgPairList m_vPairs;
    cfgMatchList m_vMatches;  // where the map found each pair's item
    itemList m_vSpare;
    zaproItemGroup m_vView;
    cfgUnknownKeys m_unknown;
    std::vector<std::string> m_vActions;
    std::vector<std::pair<std::string, std::string>> m_vRecords;  // path, content
    std::string m_strComKey;  // key overrides of the ZaproInfo record
    std::string m_strMacKey;
    bool m_bM7 = false;
    bool m_bMd5Same = false;
    std::string m_strMd5Record;  // MD5 record to write for the current file, if any
    std::string m_strMd5New;
    std::string m_strPlainCopy;  // decrypted text this parser left, removed with it
    std::string m_strReadPath;   // the file last read, and its MD5 as read
    std::string m_strReadMd5;
    bool m_bForced = false;
    // Of the last configuration download: a 304 to what was asked, and the answer.
    bool m_bNotModified = false;
    std::string m_strAskedUrl;  // masked, for the log
    validatorRecord m_answer;  // taken by the parseAndApply that follows
    // The file's unchanged run still reads it: resources, firmware, the MAC file's location.
    bool m_bNeedsBody = false;
    std::string m_strFileMd5;
};
