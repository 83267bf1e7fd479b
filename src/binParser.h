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

// What a delete command asks for.
struct binDeleteCommand {
    enum kind { INVALID = 0, ALL_FILES, DIRECTORY, ONE_FILE };
    kind m_eKind = INVALID;
    std::string m_strName;  // the file for ONE_FILE
};
// "delete_all", or "<scheme>://localhost/<word>" with word "all", "dir" or a file name.
// The word ends at white space; one with a ".." component or over 99 characters is
// invalid.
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
class autoTarParser : public autoBinParser {};
class autoContactTar : public autoTarParser {};
class autoPhotoTarParser : public autoTarParser {};
class autoOpenVpnParser : public autoTarParser {};
class autoConfigBinParser : public autoTarParser {};
class autoFactoryBinParser : public autoTarParser {};

// ---- certificate parsers --------------------------------------------------------------
class autoCertParser : public autoBinParser {};
class autoCrtParser : public autoCertParser {};
class autoPemParser : public autoCertParser {};
class auto802_1XCrtParser : public autoCertParser {};

// Resource type codes of the type table; 0 for a type that is not in it.
int binResourceKind(const std::string& type);
// The parser of a resource type (wins when listed) or else of a format word ("xml",
// "image", "cert", "tar"; anything else gets the base parser). Always yields a parser.
std::unique_ptr<autoBinParser> createBinParser(const std::string& formatWord, const std::string& type);
