#pragma once
#include <memory>
#include <string>

#include "fileUpgrader.h"

// The resource parser family. A parser knows one kind of resource file: how to test a
// downloaded file, install it, follow up, edit an installed file and remove installed
// files. The base class does all of it by a plain copy, so a resource of an unknown type
// is still installed. The resource upgrader makes one parser per group through
// createBinParser, calls one operation and destroys it.
class autoBinParser {
public:
    autoBinParser() = default;
    virtual ~autoBinParser();
    autoBinParser(const autoBinParser&) = delete;
    autoBinParser& operator=(const autoBinParser&) = delete;

    // Edits entries of the installed file at target; the base refuses.
    virtual bool Modify(const std::string& target, zaproItemGroup& items);
    // Removes a file, or files inside a directory, as the delete command says.
    virtual bool Delete(const std::string& target, const std::string& command);
    virtual bool Check();
    virtual bool Upgrade();
    virtual bool UpgradePost();
    virtual bool CheckSpace();

    // Check, Upgrade, UpgradePost of a downloaded file.
    bool UpgradeFile(const std::string& source, const std::string& target);

    std::string m_strTargetPath;  // may name a directory (ending with '/')
    std::string m_strSourcePath;  // the downloaded file under "/tmp/"
    std::string m_strItemKey;     // the item's key for "cover"

protected:
    // The source must fit into factor times the target's free space; a file that does
    // not is removed.
    bool checkSpaceFactor(int factor);
};

// The text after the last '/' (the whole path without one), and the text before it.
std::string binLastComponent(const std::string& path);
std::string binDirectoryPart(const std::string& path);

// What a delete command asks for.
struct binDeleteCommand {
    enum kind { INVALID = 0, ALL_FILES, DIRECTORY, ONE_FILE };
    kind m_eKind = INVALID;
    std::string m_strName;  // the file for ONE_FILE
};
// "delete_all", or "<scheme>://localhost/<word>" with word "all", "dir" or a file name.
// The word ends at white space; one with a ".." component, an absolute one or one over
// 99 characters is invalid.
binDeleteCommand parseDeleteCommand(const std::string& command);

// ---- XML list parsers -----------------------------------------------------------------
class autoXmlParser : public autoBinParser {};
class autoContactParser : public autoXmlParser {};
class autoDialNow : public autoXmlParser {};
class autoDialPlan : public autoXmlParser {};

// ---- key layout parsers ---------------------------------------------------------------
class autoLineKey : public autoXmlParser {};
class autoMemoryKey : public autoXmlParser {};
class autoExtKey : public autoXmlParser {};

// ---- media parsers --------------------------------------------------------------------
class autoImageParser : public autoBinParser {};
class autoWallpaper : public autoImageParser {};
class autoContactPhoto : public autoImageParser {};
class autoWavParser : public autoBinParser {};
class autoRingParser : public autoWavParser {};
class autoDobParser : public autoBinParser {};
class autoLogoParser : public autoDobParser {};

// ---- archive parsers ------------------------------------------------------------------
// Unpacks into a work directory under "/tmp" with the tar tool and copies the result into
// the directory part of the target path. What an archive unpacks is checked before use:
// nothing outside the work directory, no link that leads out of it.
class autoTarParser : public autoBinParser {
public:
    bool Check() override;
    bool Upgrade() override;

protected:
    // The source is a tar archive: named ".tar", or "ustar" at offset 257.
    bool isTarArchive();
};
class autoContactTar : public autoTarParser {
public:
    bool Upgrade() override;
};
class autoPhotoTarParser : public autoTarParser {
public:
    bool Upgrade() override;
};
class autoOpenVpnParser : public autoTarParser {
public:
    bool Upgrade() override;
};
// A tar archive named ".bin" with the custom configuration under factory/ (or
// plovant/factory/, phone/factory/).
class autoConfigBinParser : public autoTarParser {
public:
    bool Check() override;
    bool Upgrade() override;
    bool CheckSpace() override;
};
class autoFactoryBinParser : public autoTarParser {
public:
    bool Check() override;
    bool Upgrade() override;
    bool UpgradePost() override;
    bool CheckSpace() override;

    std::string m_strTargetDir;  // directory part of the target path, set by Upgrade
};
// Broadcasts the reset, runs the phone's factory script and asks for the reboot, once
// no call is in progress.
void resetToFactory();

// ---- certificate parsers --------------------------------------------------------------
class autoCertParser : public autoBinParser {
protected:
    // Space, and at least one certificate in the source; a file without one installs nothing.
    bool checkCertificate();
};
class autoCrtParser : public autoCertParser {
public:
    bool Check() override;
    bool Upgrade() override;
    bool Delete(const std::string& target, const std::string& command) override;
};
class autoPemParser : public autoCertParser {
public:
    bool Check() override;
    bool Upgrade() override;
    bool Delete(const std::string& target, const std::string& command) override;
};
class auto802_1XCrtParser : public autoCertParser {
public:
    bool Check() override;
    bool Upgrade() override;
};

// Resource type codes of the type table; 0 for a type that is not in it.
int binResourceKind(const std::string& type);
// The parser of a resource type (wins when listed) or else of a format word ("xml",
// "image", "cert", "tar"; anything else gets the base parser). Always yields a parser.
std::unique_ptr<autoBinParser> createBinParser(const std::string& formatWord, const std::string& type);
