#pragma once
#include <string>

#include "fileUpgrader.h"

// Writes "cfg" items into the phone's ini files, after the value rules of their keys.
class autoCfgUpgrader : public autoFileUpgrader {
public:
    bool upgradeItems(zaproItemGroup& group) override;

    // Value rewriting before a write; false only when the value had to be encrypted and
    // could not be.
    static bool prepareCfgItem(zaproItem& item);
    // Follow-up of a value that changed (web login renames).
    static void afterCfgChange(const zaproItem& item, const std::string& oldValue);
};

// A line number as the phone stores it when AutoLine is off: one less, at least 0, at
// most two digits.
std::string storedLineNumber(const std::string& value);
