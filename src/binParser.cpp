/*
 * Installs a downloaded resource by plain copy, removes installed ones and chooses the parser
 * object for a resource type. UpgradeFile stores both paths in the object, then runs Check,
 * Upgrade and UpgradePost in that order; all three are virtual, so a derived parser replaces
 * single steps and keeps the sequence. Delete works from its arguments alone, with
 * parseDeleteCommand turning the command text into a kind and a name. createBinParser consults the
 * type table before the format word.
 */
#include "binParser.h"

#include "log.h"
#include "platform/files.h"
#include "sysutil.h"

#include <cstdio>
#include <cstring>

autoBinParser::~autoBinParser() = default;

bool autoBinParser::Modify(const std::string&, zaproItemGroup&) {
    ZLOG(LOG_LEVEL_WARNING, "Modify BIN not supported\n");
    return false;
}

// CheckSpace is virtual, so a parser that overrides only the factor changes this test too.
bool autoBinParser::Check() { return CheckSpace(); }

bool autoBinParser::UpgradePost() { return true; }

bool autoBinParser::CheckSpace() { return checkSpaceFactor(1); }

// Reads both path members, so they must be set first. A factor above 1 lets the file exceed the
// free space: with factor 3 and 1000 bytes free, 3000 bytes pass and 3001 do not.
bool autoBinParser::checkSpaceFactor(int factor) {
    int64_t size = sysGetFileSize(m_strSourcePath.c_str());
    int64_t free = sysGetFreeSpace(m_strTargetPath.c_str());
    if (size >= 0 && size <= static_cast<int64_t>(factor) * free) return true;
    ZLOG(LOG_LEVEL_WARNING, "Space not enough %dK\n", static_cast<int>(size / 1024));
    // The refused download is deleted, so a caller cannot retry with the same file.
    fsRemoveFile(m_strSourcePath.c_str());
    return false;
}

std::string binLastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", but "/b" gives an empty string, just like a path without a slash.
std::string binDirectoryPart(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

namespace {
// Compares whole components: "a/../b" and ".." match, "a..b" does not. A trailing '/' leaves an
// empty last component, which is harmless.
bool hasDotDotComponent(const std::string& word) {
    size_t start = 0;
    for (;;) {
        size_t end = word.find('/', start);
        if (word.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The side file goes first: left without its file it would make the next run say "MD5 is
// same" and not install the file again. Durable, so that a power cut does not bring back
// what was deleted. The validators' record goes with it.
bool removeWithSideFile(const std::string& file) {
    fsRemoveFile((file + ".VAL").c_str());
    fsRemoveFile((file + ".MD5").c_str());
    return fsRemoveFileDurably(file.c_str());
}

// A name inside dir whose every directory on the way is a real one, not a link that could
// lead somewhere else.
bool staysInside(const std::string& dir, const std::string& name) {
    // For "a/b/c" this tests dir/a and dir/a/b, not the last component. A name without '/' passes
    // without touching the disk.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        fsStatInfo info;
        if (!fsStat((dir + "/" + name.substr(0, slash)).c_str(), info, false) || info.isLink) return false;
    }
    return true;
}
}  // namespace

bool autoBinParser::Upgrade() { return copyToTarget(0644); }

bool autoBinParser::copyToTarget(unsigned mode) {
    std::string target = m_strTargetPath;
    // Target "/x/" with source "/tmp/a.wav" becomes "/x/a.wav".
    if (!target.empty() && target.back() == '/') target += binLastComponent(m_strSourcePath);
    std::string dir = binDirectoryPart(target);
    if (!dir.empty()) sysMakeDirs(dir.c_str());
    // Beside the target and renamed over it: a copy cut short leaves the old file whole.
    const char* source = m_strSourcePath.c_str();
    const char* to = target.c_str();
    // After a move the source path no longer names the file, so an UpgradePost that still reads
    // the source needs m_bSourceSpent to be false.
    if (m_bSourceSpent ? fsMoveFileAtomic(source, to, mode) : fsCopyFileAtomic(source, to, mode)) return true;
    ZLOG(LOG_LEVEL_ERROR, "Copy [%s] to [%s] fail\n", m_strSourcePath.c_str(), target.c_str());
    return false;
}

// True means installed, even when the follow-up failed; callers tell the two apart by m_bPostDone.
bool autoBinParser::UpgradeFile(const std::string& source, const std::string& target) {
    if (source.empty()) return false;
    m_strSourcePath = source;
    m_strTargetPath = target;
    // Cleared before the first step that can fail, so a reused object does not report an earlier
    // success.
    m_bPostDone = false;
    if (!Check()) {
        ZLOG(LOG_LEVEL_ERROR, "Invalid Upgrade BIN File [%s]!\n", source.c_str());
        return false;
    }
    if (!Upgrade()) {
        ZLOG(LOG_LEVEL_ERROR, "Upgrade Fial\n");
        return false;
    }
    m_bPostDone = UpgradePost();
    if (!m_bPostDone) ZLOG(LOG_LEVEL_WARNING, "UpgradePost Exception\n");
    return true;
}

binDeleteCommand parseDeleteCommand(const std::string& command) {
    binDeleteCommand out;
    if (command == "delete_all") {
        out.m_eKind = binDeleteCommand::ALL_FILES;
        return out;
    }
    const std::string marker = "://localhost/";
    size_t at = command.find(marker);
    bool schemeOk = at != std::string::npos && at > 0 && command.find(':') == at;
    std::string word = schemeOk ? command.substr(at + marker.size()) : std::string();
    size_t space = word.find_first_of(" \t\r\n\v\f");
    if (space != std::string::npos) word.erase(space);
    // A name inside the target directory, never a way out of it.
    if (word.empty() || word.size() > 99 || word[0] == '/' || hasDotDotComponent(word)) {
        ZLOG(LOG_LEVEL_ERROR, "Delete Command [%s] invalid\n", command.c_str());
        return out;
    }
    // These two words are reserved, so a file named exactly "all" or "dir" cannot be deleted by
    // name, while "all/x" is an ordinary file name.
    if (word == "all") {
        out.m_eKind = binDeleteCommand::ALL_FILES;
    } else if (word == "dir") {
        out.m_eKind = binDeleteCommand::DIRECTORY;
    } else {
        out.m_eKind = binDeleteCommand::ONE_FILE;
        out.m_strName = word;
    }
    return out;
}

bool autoBinParser::Delete(const std::string& target, const std::string& command) {
    if (target.empty()) {
        ZLOG(LOG_LEVEL_WARNING, "Null pointer\n");
        return false;
    }
    if (!pathFileExist(target.c_str())) {
        ZLOG(LOG_LEVEL_WARNING, "Dest path not exist\n");
        return false;
    }
    std::string p = target;
    // Without the slash, the side file names come out as "/a.MD5" rather than "/a/.MD5". A lone
    // "/" is kept.
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    // When the target is not a directory, it is itself what gets removed and the command is not
    // looked at.
    if (!pathIsDir(p.c_str())) {
        ZLOG(LOG_LEVEL_WARNING, "Remove [%s]!\n", p.c_str());
        removeWithSideFile(p);
        return true;
    }
    if (command.empty()) {
        ZLOG(LOG_LEVEL_ERROR, "Not specify delete file\n");
        return false;
    }
    binDeleteCommand parsed = parseDeleteCommand(command);
    switch (parsed.m_eKind) {
    case binDeleteCommand::ALL_FILES:
        ZLOG(LOG_LEVEL_WARNING, "Remove all files [%s]\n", p.c_str());
        if (sysClearDir(p.c_str()) != 0) ZLOG(LOG_LEVEL_ERROR, "Remove Dst file fail\n");
        return true;
    case binDeleteCommand::DIRECTORY:
        ZLOG(LOG_LEVEL_WARNING, "Remove dir:%s\n", p.c_str());
        // The directory is emptied first, and its own removal is tried only if that worked.
        if (sysClearDir(p.c_str()) != 0 || !fsRemoveDir(p.c_str())) {
            ZLOG(LOG_LEVEL_ERROR, "Remove Dst file fail\n");
            return false;
        }
        return true;
    case binDeleteCommand::ONE_FILE: {
        std::string f = p + "/" + parsed.m_strName;
        ZLOG(LOG_LEVEL_WARNING, "Remove %s\n", f.c_str());
        // The link test must come first, since the later calls resolve the path through its
        // directories. A file that does not exist counts as a failure.
        if (staysInside(p, parsed.m_strName) && pathFileExist(f.c_str()) && removeWithSideFile(f)) return true;
        ZLOG(LOG_LEVEL_ERROR, "Remove Dst file fail\n");
        return false;
    }
    case binDeleteCommand::INVALID:
        break;
    }
    ZLOG(LOG_LEVEL_ERROR, "Unknown delete type\n");
    return false;
}

// ---- factory ---------------------------------------------------------------------------

namespace {
// Holds a function rather than a parser, so nothing is constructed until a type is requested.
struct binTypeEntry {
    const char* name;
    int kind;
    std::unique_ptr<autoBinParser> (*make)();
};

// Gives every parser class the same signature, so that its address fits the table's make pointer.
template <class T>
std::unique_ptr<autoBinParser> makeParser() {
    return std::make_unique<T>();
}

// Rows are found by name, so their order is free. Code 0 must stay unused because binResourceKind
// returns it for an unknown type.
const binTypeEntry kBinTypes[] = {
    {"contact_list", 1, makeParser<autoContactParser>},
    {"contact_photo", 2, makeParser<autoContactPhoto>},
    {"photo_tar", 3, makeParser<autoPhotoTarParser>},
    {"contact_tar", 4, makeParser<autoContactTar>},
    {"wallpaper", 5, makeParser<autoWallpaper>},
    {"ringtone", 7, makeParser<autoRingParser>},
    {"trusted_cert", 8, makeParser<autoCrtParser>},
    {"server_cert", 9, makeParser<autoPemParser>},
    {"dialnow", 10, makeParser<autoDialNow>},
    {"dialplan", 11, makeParser<autoDialPlan>},
    {"line_key", 12, makeParser<autoLineKey>},
    {"memory_key", 13, makeParser<autoMemoryKey>},
    {"logo", 16, makeParser<autoLogoParser>},
    {"custom_factory_config", 14, makeParser<autoFactoryBinParser>},
    {"custom_config", 15, makeParser<autoConfigBinParser>},
    {"openvpn", 17, makeParser<autoOpenVpnParser>},
    {"802_1X", 18, makeParser<auto802_1XCrtParser>},
    {"Extkey", 19, makeParser<autoExtKey>},
};

// The match is exact and case-sensitive: "Extkey" is found, "extkey" is not. The result points
// into the static table and must not be freed.
const binTypeEntry* findType(const std::string& type) {
    // A new table name longer than 31 characters would never be found.
    if (type.size() > 31) return nullptr;
    for (const binTypeEntry& entry : kBinTypes)
        if (type == entry.name) return &entry;
    return nullptr;
}
}  // namespace

int binResourceKind(const std::string& type) {
    const binTypeEntry* entry = findType(type);
    return entry ? entry->kind : 0;
}

// Type "ringtone" with format "xml" yields autoRingParser; the format word matters only for an
// unlisted type.
std::unique_ptr<autoBinParser> createBinParser(const std::string& formatWord, const std::string& type) {
    if (const binTypeEntry* entry = findType(type)) return entry->make();
    if (formatWord == "xml") return std::make_unique<autoXmlParser>();
    if (formatWord == "image") return std::make_unique<autoImageParser>();
    if (formatWord == "cert") return std::make_unique<autoCertParser>();
    if (formatWord == "tar") return std::make_unique<autoTarParser>();
    return std::make_unique<autoBinParser>();
}
