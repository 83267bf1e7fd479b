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
    std::string m_strSourcePath;  // the downloaded file, in the download directory
    std::string m_strItemKey;     // the item's key for "cover"
    bool m_bPostDone = false;     // set by UpgradeFile once UpgradePost succeeded
    bool m_bNoTargetFile = false; // the install puts nothing at the target path
    bool m_bSourceSpent = false;  // the source goes after the install: moved, not copied

protected:
    // The base copy (a move of a spent source), the new file created with mode.
    bool copyToTarget(unsigned mode);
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
namespace pugi {
class xml_document;
}
// Loads an XML file (phone path) with the default options; false when it is missing, too
// large, has more elements than the bound or is not XML.
bool binLoadXml(const std::string& path, pugi::xml_document& doc);
// Saves with tab indentation, replacing the file atomically.
bool binSaveXml(const std::string& path, const pugi::xml_document& doc);
// Replaces a whole file atomically, making its missing directories first.
bool binWriteFile(const std::string& path, const std::string& data);

// Edits attributes of an installed XML file: each item's section is a dotted element path
// (names, and sibling indexes up to 1000), its key the attribute ("prefix::attr" extends
// the path). "%NULL%" takes the value of the same place in the factory copy.
class autoXmlParser : public autoBinParser {
public:
    bool Check() override;  // space, and a file within the element bound
    bool Modify(const std::string& target, zaproItemGroup& items) override;
};
// The most elements an XML resource may hold ("nMaxXmlElements" of [AutoProvision]).
size_t binMaxXmlElements();
// False when the file at path holds more elements than the bound; counted on the text,
// before any document is built.
bool binXmlWithinBounds(const std::string& path);
// A new contact list: the GUI is told to reload it.
class autoContactParser : public autoXmlParser {
public:
    bool UpgradePost() override;
};
// Numbered dial-now rules: key = position from 1, value "rule,line".
class autoDialNow : public autoXmlParser {
public:
    bool Modify(const std::string& target, zaproItemGroup& items) override;
};
// Numbered replace rules: key = position from 1, value "n,prefix,replace,line" (n != 0).
class autoDialPlan : public autoXmlParser {
public:
    bool Modify(const std::string& target, zaproItemGroup& items) override;
};

// ---- key layout parsers ---------------------------------------------------------------
// Installed or edited like any XML file, then converted into the keys' ini sections.
class autoLineKey : public autoXmlParser {
public:
    bool Modify(const std::string& target, zaproItemGroup& items) override;
    bool UpgradePost() override;  // memory19 .. memory22 of "/config/user/hxPhone.ini"
};
class autoMemoryKey : public autoXmlParser {
public:
    bool Modify(const std::string& target, zaproItemGroup& items) override;
    bool UpgradePost() override;  // memory1 .. memory18 of "/config/user/hxPhone.ini"
};
class autoExtKey : public autoXmlParser {
public:
    bool Modify(const std::string& target, zaproItemGroup& items) override;
    bool UpgradePost() override;  // key0 .. key39 of the module's own file
};

// ---- media parsers --------------------------------------------------------------------
// png, bmp, jpg (or no extension) that fits.
class autoImageParser : public autoBinParser {
public:
    bool Check() override;

protected:
    // Scales the source file in place with the phone's script.
    bool scaleImage(int width, int height);
};
// Scaled to the model's screen.
class autoWallpaper : public autoImageParser {
public:
    autoWallpaper();
    bool Check() override;
    int m_nWidth;
    int m_nHeight;
};
class autoContactPhoto : public autoImageParser {
public:
    autoContactPhoto();
    bool Check() override;
    int m_nWidth;
    int m_nHeight;
};
class autoWavParser : public autoBinParser {};
// A wav file within the model's ringtone limits.
class autoRingParser : public autoWavParser {
public:
    bool Check() override;
};
class autoDobParser : public autoBinParser {};
// Logos are never installed.
class autoLogoParser : public autoDobParser {
public:
    bool Check() override;
};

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
    // A certificate in the source (keyOrBundle: or a private key or a PKCS#12 bundle, what
    // an 802.1X supplicant takes); logged when there is none. Part of the install, so a
    // refused file fails as any refused install does.
    bool holdsCredential(bool keyOrBundle);
};
class autoCrtParser : public autoCertParser {
public:
    autoCrtParser() { m_bNoTargetFile = true; }  // the CA goes under its hashed name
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
