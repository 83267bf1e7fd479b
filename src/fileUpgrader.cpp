/*
 * Supplies the default behaviour of an upgrader and the small helpers that classify or summarise
 * items. The group loop goes through the virtual upgradeItem, so a derived upgrader can override
 * the single-item step alone and keep the loop.
 */
#include "fileUpgrader.h"

#include "log.h"

autoFileUpgrader::~autoFileUpgrader() = default;

bool autoFileUpgrader::upgradeItem(zaproItem* item) {
    if (!item) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    return true;
}

bool autoFileUpgrader::upgradeItems(zaproItemGroup& group) {
    if (group.empty()) return false;
    bool all = true;
    for (zaproItem* item : group)
        if (!upgradeItem(item)) all = false;
    return all;
}

int kindCode(const std::string& kind) {
    static const char* const kKinds[UPGRADER_NONE] = {"cfg", "bin", "pwd", "rom"};
    for (int i = 0; i < UPGRADER_NONE; ++i)
        if (kind == kKinds[i]) return i;
    return UPGRADER_NONE;
}

// A usage without a dot means cover, so "abc" gives OPERATION_COVER but "abc.x" gives
// OPERATION_UNKNOWN. The comparison is case-sensitive.
int operationCode(const std::string& usage) {
    size_t dot = usage.find('.');
    if (dot == std::string::npos) return OPERATION_COVER;
    const std::string word = usage.substr(0, dot);
    if (word.size() > 29) return OPERATION_UNKNOWN;
    if (word == "cover") return OPERATION_COVER;
    if (word == "modify") return OPERATION_MODIFY;
    if (word == "delete") return OPERATION_DELETE;
    return OPERATION_UNKNOWN;
}

int changedCount(const zaproItemGroup& group) {
    int n = 0;
    for (const zaproItem* item : group)
        if (item && item->changed) ++n;
    return n;
}

// Null items and empty paths are passed over: "", "/a", "/a" give "/a".
std::string commonItemPath(const zaproItemGroup& group) {
    std::string path;
    for (const zaproItem* item : group) {
        if (!item || item->path.empty()) continue;
        if (path.empty())
            path = item->path;
        else if (path != item->path)
            return std::string();
    }
    return path;
}
