/*
 * Applies password items to a file of "name:hash" lines and renames the web user. Both paths load
 * the whole file into a pwdList, change entries in memory and write the whole list back, so the
 * order of the lines stays. upgradeItems takes a group whose items share one path, lets
 * applyPwdItem handle them in turn, and saves once if an item changed the list. cryptHash makes
 * new hashes and also compares: hashed with the stored hash as salt, an unchanged password gives
 * the same text.
 */
#include "pwdFile.h"

#include <crypt.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "phoneFiles.h"
#include "platform/files.h"

namespace {

constexpr const char* kWebPasswordFile = "/config/data/htpasswd";

char randomSaltChar() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
    unsigned char r = 0;
    // The 256 byte values spread evenly over 64 characters; rand() steps in when the random source
    // fails.
    if (RAND_bytes(&r, 1) != 1) r = static_cast<unsigned char>(std::rand());
    return kChars[r % 64];
}

// A name that would split or add lines of the password file is refused, and so is a NUL,
// which the file would keep while every log line shows the name cut short.
bool isValidUserName(const std::string& name) {
    // The length is given because the literal would otherwise end at its NUL.
    static const std::string kForbidden(":\r\n\0", 4);
    return !name.empty() && name.find_first_of(kForbidden) == std::string::npos;
}

// The pointer is good until the list grows or loses an entry.
pwdEntry* findUser(pwdList& list, const std::string& name) {
    for (pwdEntry& entry : list)
        if (entry.name == name) return &entry;
    return nullptr;
}

// Applies one item to the list; true when the list changed.
bool applyPwdItem(pwdList& list, const zaproItem& item) {
    const int operation = operationCode(item.usage);
    if (operation == OPERATION_UNKNOWN) {
        ZLOG(LOG_LEVEL_INFO, "Unknown type [%s]!\n", item.usage.c_str());
        return false;
    }
    // The first colon splits, so a password may contain colons: "admin:a:b" gives user admin,
    // password a:b.
    size_t colon = item.value.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = item.value.substr(0, colon);
    std::string password = item.value.substr(colon + 1);
    if (name.empty() || password.empty()) return false;
    if (!isValidUserName(name)) {
        ZLOG(LOG_LEVEL_WARNING, "Invalid user name\n");
        return false;
    }
    // Tested after the check for an empty value, so the marker sets an empty password while a
    // plain empty one is ignored.
    if (isFactoryMarker(password)) password.clear();

    pwdEntry* user = findUser(list, name);
    if (operation == OPERATION_DELETE) {
        if (!user) return false;
        list.erase(list.begin() + (user - list.data()));
        return true;
    }
    if (user) {
        // The old salt makes the results comparable: equal text means there is nothing to change
        // and the file needs no rewrite.
        std::string hash = cryptHash(password, user->hash.c_str());
        if (hash.empty()) hash = cryptHash(password, nullptr);  // stored hash has no usable salt
        if (hash == user->hash) return false;
        ZLOG(LOG_LEVEL_INFO, "Modify User[%s]'s Password !\n", name.c_str());
        user->hash = hash;
        return true;
    }
    // Past this point the name is not in the list: modify needs an existing user, what remains
    // adds one.
    if (operation == OPERATION_MODIFY) {
        ZLOG(LOG_LEVEL_ERROR, "Can't find username, update password failed\n");
        return false;
    }
    ZLOG(LOG_LEVEL_INFO, "Add User [%s]\n", name.c_str());
    list.push_back({name, cryptHash(password, nullptr)});
    return true;
}

}  // namespace

std::string cryptHash(const std::string& text, const char* salt) {
    // At most 100 characters count: 13 chunks, 169 hash characters. A 9-character password makes 2
    // chunks and 26; an empty one is still hashed as one chunk.
    const std::string password = text.substr(0, 100);
    const size_t chunks = password.empty() ? 1 : (password.size() + 7) / 8;
    std::string saltText = salt ? salt : "";
    while (saltText.size() < 13 * chunks) saltText += randomSaltChar();
    // Two salt characters select the traditional DES form whatever the stored text holds.
    const std::string setting = saltText.substr(0, 2);
    auto data = std::make_unique<crypt_data>();
    std::string hash;
    for (size_t i = 0; i < chunks; ++i) {
        std::memset(data.get(), 0, sizeof(crypt_data));
        const char* out = crypt_r(password.substr(i * 8, 8).c_str(), setting.c_str(), data.get());
        // One failed chunk voids the whole hash and gives an empty string.
        if (!out || std::strlen(out) != 13 || out[0] == '*') return std::string();
        hash += out;
    }
    return hash;
}

bool loadPasswordFile(const std::string& path, pwdList& list) {
    list.clear();
    std::string text;
    if (!fsReadFile(path.c_str(), text)) {
        ZLOG(LOG_LEVEL_ERROR, "Open Password file fail\n");
        return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        size_t colon = line.find(':');
        // A line without a colon is dropped here, so the next save removes it from the file.
        if (colon != std::string::npos) list.push_back({line.substr(0, colon), line.substr(colon + 1)});
        start = end + 1;
    }
    return true;
}

bool savePasswordFile(const std::string& path, const pwdList& list) {
    std::string text;
    for (const pwdEntry& entry : list) text += entry.name + ":" + entry.hash + "\n";
    fsStatInfo info;
    // An existing file keeps its permission bits; a new one gets 0644.
    const unsigned mode = fsStat(path.c_str(), info) ? (info.mode & 07777) : 0644;
    if (!fsWriteFileAtomic(path.c_str(), text, mode)) {
        ZLOG(LOG_LEVEL_ERROR, "Open Password file fail\n");
        return false;
    }
    return true;
}

bool renameWebUser(const std::string& oldName, const std::string& newName) {
    if (!isValidUserName(newName)) {
        ZLOG(LOG_LEVEL_WARNING, "Invalid user name\n");
        return false;
    }
    pwdList list;
    if (!loadPasswordFile(kWebPasswordFile, list)) return false;
    pwdEntry* user = findUser(list, oldName);
    if (!user) {
        ZLOG(LOG_LEVEL_WARNING, "Can't find user [%s]\n", oldName.c_str());
        return false;
    }
    user->name = newName;
    if (!savePasswordFile(kWebPasswordFile, list)) {
        ZLOG(LOG_LEVEL_ERROR, "Save password fail\n");
        return false;
    }
    return true;
}

bool autoPwdUpgader::upgradeItems(zaproItemGroup& group) {
    ZLOG(LOG_LEVEL_INFO, "*** Upgrade PWD\n");
    if (group.empty()) return false;
    const std::string path = commonItemPath(group);
    if (path.empty()) {
        ZLOG(LOG_LEVEL_INFO, "Not same pwd file\n");
        return false;
    }
    pwdList list;
    if (!loadPasswordFile(path, list)) return false;
    bool changed = false;
    for (zaproItem* item : group) {
        if (!item || !applyPwdItem(list, *item)) continue;
        // Actions and reboot flags of an applied password take effect like those of settings.
        item->changed = true;
        changed = true;
    }
    if (changed && !savePasswordFile(path, list)) ZLOG(LOG_LEVEL_WARNING, "Save password file fail\n");
    return changed;
}
