#pragma once
#include <string>
#include <vector>

#include "fileUpgrader.h"

// Maintains the web password file ("user:hash" lines).
class autoPwdUpgader : public autoFileUpgrader {
public:
    bool upgradeItems(zaproItemGroup& group) override;
};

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
