#pragma once
#include <memory>
#include <string>

#include "fileStream.h"
#include "fileUpgrader.h"

// The upgrader of kind "rom": turns a firmware group into one ROM URL and has a ROM
// installer install the image there.
class autoRomUpgrader : public autoFileUpgrader, public ns_net::fileDownload {
public:
    ~autoRomUpgrader() override;
    bool upgradeItem(zaproItem* item) override;
    bool upgradeItems(zaproItemGroup& group) override;
};

// The URL a group of two or more items describes in parts (server_type, server_ip, ...).
std::string romUrlFromParts(const zaproItemGroup& group);

std::unique_ptr<autoFileUpgrader> makeRomUpgrader();
