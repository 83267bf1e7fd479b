#pragma once
#include <memory>
#include <string>

#include "fileStream.h"
#include "fileUpgrader.h"
#include "validatorFile.h"

class autoBinParser;

// Applies one group of resource items: downloads and installs a file ("cover"), edits an
// installed XML file ("modify") or removes installed files ("delete"). An installed file
// has a digest side file (target + ".MD5") holding the digest of the download it came
// from, written once the install and its post-step are done, so that an unchanged
// download is not installed again and a cut install is. Beside it, the validators of the
// answer (target + ".VAL") let the next run ask first and take a 304 for "MD5 is same".
class autoBinUpgrader : public autoFileUpgrader, public ns_net::fileDownload {
public:
    bool upgradeItems(zaproItemGroup& group) override;

    std::string m_strTempPath;    // kBinDownloadDir + the last component of the URL
    std::string m_strTargetPath;  // where the file goes
    char m_szMd5[33] = {0};       // digest of the download

private:
    bool downloadAndInstall(zaproItem& item, autoBinParser& parser);
    // True when the download differs from what the side file records. Without the
    // target file only the side file of an archive, or of an install that leaves no file
    // there (noTargetFile), tells.
    // fetchedMd5: the digest the transfer took of the download, or empty to read the file.
    bool isFileChanged(bool noTargetFile, const char* fetchedMd5);
    // The change test goes by the side file alone (else every download counts as changed).
    bool sideFileDecides(bool noTargetFile) const;
    // The digest an unchanged download must have for the change test to say so; empty
    // when none would pass.
    std::string recordedDigest(bool noTargetFile) const;
    // The side file, then the validators' record beside it (".VAL", see validatorFile.h).
    void recordInstall(zaproItem& item, const std::string& side, const std::string& valFile, validatorRecord fresh);
    void writeValidators(const std::string& valFile, validatorRecord fresh);
};

std::unique_ptr<autoFileUpgrader> makeBinUpgrader();

// Where resources are downloaded to: a directory of their own, so that a download never
// replaces another "/tmp" file of the same name.
constexpr const char* kBinDownloadDir = "/tmp/zapro_res/";
// The file name a resource URL is stored under in the download directory: the last
// component of its path; empty when that is no plain name ("", "." or "..").
std::string binDownloadName(const netUrl& url);
