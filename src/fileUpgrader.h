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
};

// Writes "cfg" items into the phone's ini files.
class autoCfgUpgrader : public autoFileUpgrader {
public:
    bool upgradeItems(zaproItemGroup& group) override;

    // Value rewriting before a write; false only when the value had to be encrypted and
    // could not be.
    static bool prepareCfgItem(zaproItem& item);
    // Follow-up of a value that changed (web login renames).
    static void afterCfgChange(const zaproItem& item, const std::string& oldValue);
};

// Maintains the web password file ("user:hash" lines).
class autoPwdUpgader : public autoFileUpgrader {
public:
    bool upgradeItems(zaproItemGroup& group) override;
};

// Upgrader for a kind code; nullptr for a kind without one (logged). Each call makes a
// new instance.
std::unique_ptr<autoFileUpgrader> createUpgrader(int kindCode);

// Later upgraders (resources, firmware) plug themselves in here; nullptr removes one.
using upgraderCreator = std::unique_ptr<autoFileUpgrader> (*)();
void registerUpgrader(int kindCode, upgraderCreator creator);

// A line number as the phone stores it when AutoLine is off: one less, at least 0, at
// most two digits.
std::string storedLineNumber(const std::string& value);

int kindCode(const std::string& kind);        // "cfg" 0, "bin" 1, "pwd" 2, "rom" 3, else 4
int operationCode(const std::string& usage);  // upgradeOperation of the word before the first '.'
// The path every item with a non-empty path shares; empty when none has one or two differ.
std::string commonItemPath(const zaproItemGroup& group);

// Password hash: crypt(3) (traditional DES) of each 8-character chunk, 13 characters per
// chunk. salt may be a stored hash (rebuilds it for the same password) or nullptr / short
// (random salt characters are added).
std::string cryptHash(const std::string& text, const char* salt);

// Renames a user of "/config/data/htpasswd", keeping its hash.
bool renameWebUser(const std::string& oldName, const std::string& newName);

struct pwdEntry {
    std::string name;
    std::string hash;
};
using pwdList = std::vector<pwdEntry>;
bool loadPasswordFile(const std::string& path, pwdList& list);
// Rewrites the whole file atomically: the old content stays when the write fails.
bool savePasswordFile(const std::string& path, const pwdList& list);
