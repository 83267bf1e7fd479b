/*
 * Turns an upgrade group into one ROM URL and runs an installer on it. A group of one item holds
 * the URL in its value, while a larger group is first joined by romUrlFromParts; both ways end in
 * upgradeItem, which passes the result to the run report and the run status.
 */
#include "firmware/romUpgrader.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "firmware/romInstaller.h"
#include "log.h"
#include "runReport.h"
#include "platform/runStatus.h"

autoRomUpgrader::~autoRomUpgrader() = default;

bool autoRomUpgrader::upgradeItem(zaproItem* item) {
    ZLOG(LOG_LEVEL_INFO, "*** Auto Upgrade ROM\n");
    if (!item) return false;
    // Allocated without throwing, so that a phone short of memory takes the logged way out.
    std::unique_ptr<ux9_romInstaller> installer(new (std::nothrow) ux9_romInstaller());
    if (!installer) {
        ZLOG(LOG_LEVEL_ERROR, "Get rom parser err\n");
        return false;
    }
    const bool installed = installer->Run(item->value.c_str());
    currentRun().Firmware(item->value, installed, installer->lastError());
    runStatus().verdict(installed ? "installed" : "not installed");
    return installed;
}

std::string romUrlFromParts(const zaproItemGroup& group) {
    netUrl url = parseUrl("");
    std::string base;
    std::string file;
    // The order of the items does not matter, but when a key occurs twice the later value wins. An
    // empty server_port leaves the port as parseUrl set it.
    for (const zaproItem* item : group) {
        if (!item) continue;
        const std::string& key = item->key;
        const std::string& value = item->value;
        if (key == "server_type") url.scheme = value;
        else if (key == "server_ip") url.host = value;
        else if (key == "server_port" && !value.empty()) url.port = std::atoi(value.c_str());
        else if (key == "login_name") url.user = value;
        else if (key == "login_pswd") url.password = value;
        else if (key == "firmware_name") file = value;
        else if (key == "http_url") base = value;
    }
    // For HTTP only http_url and the file name count; host, port and login are left out. Bases
    // ending in /fw and /fw/ both give /fw/a.rom for the file a.rom.
    if (url.scheme == "http" || url.scheme == "https") {
        if (!base.empty() && base.back() == '/') return base + file;
        return base + "/" + file;
    }
    url.path = "/" + file;
    return composeUrl(url);
}

bool autoRomUpgrader::upgradeItems(zaproItemGroup& group) {
    if (group.empty()) return false;
    if (group.size() == 1) return upgradeItem(group.front());
    zaproItem combined;
    // Whatever else the first item carries is kept; key and value are replaced in the copy, so the
    // group's own items stay as they were.
    if (group.front()) combined = *group.front();
    combined.key = "url";
    combined.value = romUrlFromParts(group);
    return upgradeItem(&combined);
}

std::unique_ptr<autoFileUpgrader> makeRomUpgrader() { return std::make_unique<autoRomUpgrader>(); }
