#pragma once
#include <memory>
#include <string>
#include <vector>

#include "zaproTranslator.h"

// A group of items of one kind and one target. The items belong to the parser; an
// upgrader may rewrite an item's value or path and sets its changed flag.
using zaproItemGroup = std::vector<zaproItem*>;

enum upgraderKind {
    UPGRADER_CFG = 0,
    UPGRADER_BIN = 1,
    UPGRADER_PWD = 2,
    UPGRADER_ROM = 3,
    UPGRADER_NONE = 4,
};

enum upgradeOperation {
    OPERATION_UNKNOWN = 0,
    OPERATION_COVER = 1,
    OPERATION_MODIFY = 2,
    OPERATION_DELETE = 3,
};

// Base of every upgrader: applies one group of items of its kind.
class autoFileUpgrader {
public:
    autoFileUpgrader() = default;
    virtual ~autoFileUpgrader();
    autoFileUpgrader(const autoFileUpgrader&) = delete;
    autoFileUpgrader& operator=(const autoFileUpgrader&) = delete;

    // True when an item is given.
    virtual bool upgradeItem(zaproItem* item);
    // Every item in order, also after a failure; true when every call succeeded.
    // An empty group gives false.
    virtual bool upgradeItems(zaproItemGroup& group);

    // The file that produced the group is unchanged since it was last applied.
    bool m_bMd5Same = false;
    // The run applies its file whatever it holds: files are fetched whole, not asked about.
    bool m_bForced = false;
};

// Upgrader for a kind code; nullptr for any other code. Each call makes a new instance.
// Defined in upgraderFactory.cpp, which sits above every upgrader and alone knows them all.
std::unique_ptr<autoFileUpgrader> createUpgrader(int kindCode);

int kindCode(const std::string& kind);        // "cfg" 0, "bin" 1, "pwd" 2, "rom" 3, else 4
int operationCode(const std::string& usage);  // upgradeOperation of the word before the first '.'
// How many items of the group an upgrader marked changed.
int changedCount(const zaproItemGroup& group);
// The path every item with a non-empty path shares; empty when none has one or two differ.
std::string commonItemPath(const zaproItemGroup& group);
