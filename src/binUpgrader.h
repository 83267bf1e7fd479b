#pragma once
#include <memory>
#include <string>

#include "fileStream.h"
#include "fileUpgrader.h"

class autoBinParser;

// Applies one group of resource items: downloads and installs a file ("cover"), edits an
// installed XML file ("modify") or removes installed files ("delete"). An installed file
// has a digest side file (target + ".MD5") so that an unchanged download is not
// installed again.
class autoBinUpgrader : public autoFileUpgrader, public ns_net::fileDownload {
public:
    bool upgradeItems(zaproItemGroup& group) override;

    std::string m_strTempPath;    // "/tmp/" + the last component of the URL
    std::string m_strTargetPath;  // where the file goes
    char m_szMd5[33] = {0};       // digest of the download

private:
    bool downloadAndInstall(zaproItem& item, autoBinParser& parser);
    // True when the download differs from what was installed last.
    bool isFileChanged();
};

std::unique_ptr<autoFileUpgrader> makeBinUpgrader();

// The file name a resource URL is stored under in "/tmp/": the last component of its path;
// empty when that is no plain name ("", "." or "..").
std::string binDownloadName(const netUrl& url);
