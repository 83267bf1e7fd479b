// Key layout files: installed or edited like any XML list, then converted into the ini
// sections the phone application reads its programmable keys from.
#include "binParser.h"

#include "log.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "platform/warning.h"

#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kPhoneIni = "/config/user/hxPhone.ini";
constexpr long kMaxKeyType = 99;

// The file a layout was installed as: a target directory takes the download's name.
std::string installedLayout(const std::string& target, const std::string& source) {
    if (target.empty() || target.back() != '/') return target;
    size_t slash = source.rfind('/');
    return target + (slash == std::string::npos ? source : source.substr(slash + 1));
}

// The module number of an expansion layout: the first digits after at least one other
// character ("/config/user/exp1.xml" -> 1), 0 when there are none.
int moduleNumber(const std::string& layout) {
    size_t at = layout.find_first_of("0123456789", 1);
    if (layout.empty() || (layout[0] >= '0' && layout[0] <= '9') || at == std::string::npos) return 0;
    int n = 0;
    // Nine digits at most: the number only names a file.
    for (size_t i = at; i < layout.size() && i < at + 9 && layout[i] >= '0' && layout[i] <= '9'; ++i)
        n = n * 10 + (layout[i] - '0');
    return n;
}

// Sets the key's three fields in memory; the caller flushes the file once for all keys.
regHandle writeKey(const std::string& output, const std::string& section, pugi::xml_node item) {
    regHandle handle = registryOpen(output.c_str(), section.c_str());
    if (!handle) return nullptr;
    pugi::xml_node data = item.child("itemdata");
    registrySetString(handle, "Value", data.attribute("value").value());
    registrySetString(handle, "Line", data.attribute("line").value());
    registrySetString(handle, "DKtype", data ? std::to_string(std::strtol(item.attribute("type").value(), nullptr, 10)).c_str() : "");
    return handle;
}

// Writes sections prefix+first .. prefix+(end-1) of output from the layout's items.
bool convertLayout(const std::string& layout, const std::string& output, const char* prefix, int first, int end) {
    pugi::xml_document doc;
    if (!pathFileExist(layout.c_str()) || !binLoadXml(layout, doc)) {
        kobWarningMessage("Load xml file (%s) is error", layout.c_str());
        return false;
    }
    if (!pathFileExist(output.c_str()) && !binWriteFile(output, std::string())) {
        kobWarningMessage("Create file (%s) failed", output.c_str());
        return false;
    }
    pugi::xml_node keys = doc.child("dsskey");
    if (!keys) {
        ZLOG(LOG_LEVEL_INFO, "Not found element [%s] from XML!\n", "dsskey");
        return false;
    }
    // One flush for the whole layout: a flush per key would rewrite the file up to 40
    // times, each a synced replacement of a growing file.
    settingsBatch batch;  // one look at the file for all its keys
    regHandle written = nullptr;
    int k = first;
    for (pugi::xml_node item = keys.first_child(); item && k < end; item = item.next_sibling()) {
        if (item.type() != pugi::node_element || std::string(item.name()) != "item") continue;
        long type = std::strtol(item.attribute("type").value(), nullptr, 10);
        if (type <= kMaxKeyType) {
            if (regHandle h = writeKey(output, prefix + std::to_string(k), item)) written = h;
        }
        ++k;
    }
    if (written) registryFlush(written);
    return true;
}

}  // namespace

bool autoLineKey::Modify(const std::string& target, zaproItemGroup& items) {
    return autoXmlParser::Modify(target, items) && UpgradePost();
}

bool autoLineKey::UpgradePost() {
    return convertLayout(installedLayout(m_strTargetPath, m_strSourcePath), kPhoneIni, "memory", 19, 23);
}

bool autoMemoryKey::Modify(const std::string& target, zaproItemGroup& items) {
    return autoXmlParser::Modify(target, items) && UpgradePost();
}

bool autoMemoryKey::UpgradePost() {
    return convertLayout(installedLayout(m_strTargetPath, m_strSourcePath), kPhoneIni, "memory", 1, 19);
}

bool autoExtKey::Modify(const std::string& target, zaproItemGroup& items) {
    return autoXmlParser::Modify(target, items) && UpgradePost();
}

bool autoExtKey::UpgradePost() {
    std::string layout = installedLayout(m_strTargetPath, m_strSourcePath);
    char output[96];
    std::snprintf(output, sizeof(output), "/config/user/Kpx70_0000000000000%d.cfg", moduleNumber(layout) + 1);
    return convertLayout(layout, output, "key", 0, 40);
}
