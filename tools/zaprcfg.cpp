// Provisioning-side helper: shows what the phone would apply from a configuration file,
// and prepares encrypted files with the same cipher the phone decrypts with.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <limits.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include "autoParser.h"
#include "cfgCrypto.h"
#include "fileStream.h"
#include "log.h"
#include "phoneFiles.h"
#include "platform/files.h"
#include "platform/root.h"
#include "hostTool.h"
#include "platform/settings.h"
#include "platform/settingsStore.h"
#include "zaproTranslator.h"

namespace {

// Answers two questions about a configuration file: what a phone would apply from it, and how it
// looks once encrypted. main collects the options and hands over to runCheck or runEncrypt. A
// check loads the translator map, copies the file into a scratch phone root, decrypts the copy
// there if needed, and lets autoParser read it before the pairs are printed. Encryption works in
// memory and writes its results at the end. Host files must be read before the scratch root is set
// up, because that redirects the file helpers.
const char* const kUsage =
    "usage:\n"
    "  zaprcfg check [--map MAP] [--key-file KEYFILE] [--verbose] FILE\n"
    "      Reads FILE as the phone would (format, pairs, translation through MAP) and lists\n"
    "      every item it would apply and every unknown key. Nothing on the phone changes.\n"
    "      An encrypted FILE needs KEYFILE (the AES key text on its first line).\n"
    "      --verbose shows the service's own log lines while reading.\n"
    "  zaprcfg encrypt --key-file KEYFILE [--security-key-file SKFILE] [--no-security-file]\n"
    "                  IN OUT\n"
    "      Encrypts IN into OUT (AES-128-ECB, last block padded with spaces) and writes the\n"
    "      matching security file next to OUT (OUT without its extension, then\n"
    "      \"_Security.enc\"), encrypted with the product's security-file key or SKFILE.\n"
    "  Key files hold the key text (1 to 16 characters) on their first line; \"-\" reads it\n"
    "  from standard input. Keys are never taken from the command line.\n";

const hostTool kTool{"zaprcfg", kUsage, "zcfg"};

int usage(const char* error) { return kTool.usage(error); }

// Wipes the key text when it goes out of scope.
struct keyText {
    std::string text;
    ~keyText() {
        // A plain memset on memory about to be released may be dropped by the compiler;
        // OPENSSL_cleanse is not.
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

// Anchors a relative name at the working directory, since the file helpers resolve names from the
// phone root. In /home/u, "a.cfg" becomes "/home/u/a.cfg". Empty and absolute names come back
// unchanged, and so does a relative one when getcwd fails.
std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd))) return path;
    return std::string(cwd) + "/" + path;
}

// Returns false with a message in error, which both callers pass to usage, so a bad key file ends
// with exit code 2.
bool readKeyFile(const std::string& path, std::string& key, std::string& error) {
    std::string data;
    if (path == "-") {
        char buffer[256];
        // Reads one line through stdio, so when both key options are "-" the second call gets the
        // next line of standard input.
        if (std::fgets(buffer, sizeof(buffer), stdin)) data = buffer;
        OPENSSL_cleanse(buffer, sizeof(buffer));
    } else if (!fsReadFile(absolutePath(path).c_str(), data, 4096)) {
        error = "cannot read key file " + path;
        return false;
    }
    // Cuts at the first line end of either style: "abc\r\nrest" gives "abc". Without a line end
    // find_first_of returns npos and the whole text is the key.
    key = data.substr(0, data.find_first_of("\r\n"));
    // data still holds a copy of the key, so it is wiped before the length test can return.
    if (!data.empty()) OPENSSL_cleanse(&data[0], data.size());
    if (key.empty() || key.size() > kCfgAesKeySize) {
        error = "the key must be 1 to 16 characters";
        return false;
    }
    return true;
}

// ---- check ----

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 0x7f may be, hence the
    // cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Names of secrets: passwords, keys and PINs ("lock.unlock_pin", "Unlock_PIN"); a PIN is
// told by a whole word, so that "ping" or "mapping" stay visible.
bool isSecretName(const std::string& name) {
    std::string text = lower(name);
    // These words count anywhere in the name, so "adminPassword2" matches as well.
    for (const char* word : {"password", "passwd", "aes"})
        if (text.find(word) != std::string::npos) return true;
    // Splits at dots, underscores, hyphens and blanks: "lock.unlock_pin" gives "lock", "unlock"
    // and "pin", and the last one matches. "mapping" stays a single token and does not.
    size_t start = 0;
    // start may equal the size after a trailing separator; substr then yields an empty token,
    // which matches nothing. After the last token start is size + 1 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find_first_of("._- ", start);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(start, end - start);
        if (token == "pin" || token == "puk") return true;
        start = end + 1;
    }
    return false;
}

std::string shownValue(const zaproItem& item) {
    // One sign is enough to hide the value: the item's kind, its encrypt flag, or the name of its
    // key or of the item. The fixed row of stars does not give away the length.
    if (item.kind == "pwd" || item.encrypt || isSecretName(item.key) || isSecretName(item.name)) return "******";
    netUrl url;
    // Parsing is tried just for values that contain "://". A URL without a password falls through
    // and is printed as written, not as rebuilt from its parsed parts.
    if (item.value.find("://") != std::string::npos && parseUrlText(url, item.value) && !url.password.empty())
        return maskedUrl(url);
    return item.value;
}

// Tries the working directory first, then the folders around the tool: for a tool in /opt/z/bin,
// /opt/z/bin/../resources and then /opt/z/bin/resources. An empty result makes runCheck ask for
// --map.
std::string findDefaultMap() {
    std::vector<std::string> places = {"resources/zaproTranslator.xml"};
    const std::string dir = hostToolDir();
    places.push_back(dir + "/../resources/zaproTranslator.xml");
    places.push_back(dir + "/resources/zaproTranslator.xml");
    for (const std::string& place : places)
        if (pathFileExist(absolutePath(place).c_str())) return absolutePath(place);
    return std::string();
}

// A scratch phone root, so that reading the file (which may rewrite it) and the reads
// the parser makes on the side touch nothing real.
class scratchRoot {
public:
    bool make() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/zaprcfg-XXXXXX";
        if (!::mkdtemp(templ)) return false;
        // Set once the directory exists; an empty m_strDir tells the destructor that there is
        // nothing to undo and that the phone root was not moved.
        m_strDir = templ;
        setPhoneRoot(m_strDir);
        settingsStore::instance().reset();  // nothing cached under another root answers here
        // The root has moved by now, so this creates tmp inside the scratch directory, for example
        // /tmp/zaprcfg-Ab12Cd/tmp on the host.
        return fsMakeDir("/tmp", 0700);
    }
    // Undoes make from the inside out. The root goes back to "/" before the last step, because
    // m_strDir is a host path and would otherwise be looked up below the scratch directory itself.
    ~scratchRoot() {
        if (m_strDir.empty()) return;
        for (const char* file : {"/tmp/xxx.cfg", "/tmp/xxx.cfgdecrypt"}) fsRemoveFile(file);
        fsRemoveDir("/tmp");
        setPhoneRoot("/");
        fsRemoveDir(m_strDir.c_str());
    }

private:
    std::string m_strDir;
};

// Prints the pairs in the parser's order and counts each one as empty, unknown or item. bM7 must
// be the value loadConfigFile reported for the same file, as it selects the translation.
void printItems(const autoParser& parser, bool bM7) {
    int nItems = 0, nGroups = 0, nUnknown = 0, nEmpty = 0;
    // The last translated item. Empty and unknown pairs do not change it, so one standing between
    // two items does not by itself start a new group.
    zaproItem prev;
    for (const cfgPair& pair : parser.pairs()) {
        if (pair.second.empty()) {
            ++nEmpty;
            continue;
        }
        zaproItem item;
        if (!autoParser::translatePair(pair, bM7, item)) {
            std::printf("unknown %s\n", pair.first.c_str());
            ++nUnknown;
            continue;
        }
        // The first item opens a group without a comparison, since prev is still blank then.
        if (nItems == 0 || autoParser::startsNewGroup(prev, item))
            std::printf("group %d: %s %s\n", ++nGroups, item.kind.c_str(), item.path.c_str());
        bool bFactory = isFactoryMarker(item.value);
        std::printf("  item %s: %s %s [%s] %s = %s%s%s\n", pair.first.c_str(), item.kind.c_str(), item.path.c_str(),
                    item.section.c_str(), item.key.empty() ? "-" : item.key.c_str(), bFactory ? "(factory value)" : shownValue(item).c_str(),
                    item.reboot ? " (reboot)" : "", item.action.empty() ? "" : " (action)");
        prev = item;
        ++nItems;
    }
    // The reader keeps no unknown key, only their count and the first few names.
    const cfgUnknownKeys& unknown = parser.unknownKeys();
    for (const std::string& key : unknown.first) std::printf("unknown %s\n", key.c_str());
    // With 12 unknown keys counted and 5 names kept, this prints "7 more".
    if (unknown.count > unknown.first.size()) std::printf("unknown: %zu more\n", unknown.count - unknown.first.size());
    // Joins both sources of unknown keys: pairs that did not translate above, and keys the reader
    // had already dropped.
    nUnknown += static_cast<int>(unknown.count);
    std::printf("%d items in %d groups, %d unknown keys, %d empty values\n", nItems, nGroups, nUnknown, nEmpty);
}

int runCheck(const std::string& file, std::string mapPath, const std::string& keyFile) {
    if (mapPath.empty()) mapPath = findDefaultMap();
    if (mapPath.empty()) return usage("no translator map found; give --map");
    keyText key;
    std::string error;
    // A key file is read and checked whenever it is given, but for a plain FILE the key is then
    // not used.
    if (!keyFile.empty() && !readKeyFile(keyFile, key.text, error)) return usage(error.c_str());
    std::string data;
    if (!fsReadFile(absolutePath(file).c_str(), data)) {
        std::fprintf(stderr, "zaprcfg: cannot read %s\n", file.c_str());
        return 1;
    }
    if (!zaproTranslator::getInstance()->loadTransData(absolutePath(mapPath).c_str())) {
        std::fprintf(stderr, "zaprcfg: cannot load map %s\n", mapPath.c_str());
        return 1;
    }
    // Stands after the reads of FILE and map, whose host paths would no longer resolve once make
    // has run. Its destructor cleans up on each return below, and parser, declared later, is
    // destroyed while the scratch root still holds.
    scratchRoot root;
    // The order of the two tests matters: if make fails, the copy must not be written, as it would
    // land in the host's own tree.
    if (!root.make() || !fsWriteFileAtomic(kAutoCfgFile, data)) {
        std::fprintf(stderr, "zaprcfg: cannot make a scratch directory\n");
        return 1;
    }
    if (isEncryptedFile(kAutoCfgFile)) {
        if (key.text.empty()) {
            std::fprintf(stderr, "zaprcfg: %s is encrypted; give --key-file\n", file.c_str());
            return 1;
        }
        unsigned char aes[kCfgAesKeySize];
        aesKeyFromText(key.text, aes);
        bool ok = decryptFile(kAutoCfgFile, aes);
        // Wiped before ok is looked at, so the failing path leaves no key bytes behind either.
        OPENSSL_cleanse(aes, sizeof(aes));
        if (!ok) {
            std::fprintf(stderr, "zaprcfg: %s does not decrypt with that key\n", file.c_str());
            return 1;
        }
        std::printf("encrypted: yes\n");
    }
    autoParser parser;
    bool bM7 = false;
    if (!parser.loadConfigFile(kAutoCfgFile, bM7)) {
        std::fprintf(stderr, "zaprcfg: %s holds no entry the phone would read\n", file.c_str());
        return 1;
    }
    std::printf("format: %s\n", bM7 ? "M7" : "M1/M2");
    printItems(parser, bM7);
    return 0;
}

// ---- encrypt ----

std::string securityFileFor(const std::string& out) {
    // Drops the extension only when the dot comes after the last slash: "/a/phone.cfg" gives
    // "/a/phone_Security.enc", while "/a.d/phone" keeps its directory and gives
    // "/a.d/phone_Security.enc".
    std::string base = out;
    size_t dot = base.rfind('.');
    size_t slash = base.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.erase(dot);
    return base + "_Security.enc";
}

// Both outputs are built before either is written, so a cipher failure leaves no file. OUT goes
// first; if the security file then cannot be written, the result is 1 although OUT is already
// there.
int runEncrypt(const std::string& in, const std::string& out, const std::string& keyFile,
               const std::string& securityKeyFile, bool bSecurityFile) {
    if (keyFile.empty()) return usage("encrypt needs --key-file");
    keyText key, securityKey;
    std::string error;
    if (!readKeyFile(keyFile, key.text, error)) return usage(error.c_str());
    // The default stands unless a security key file is given, in which case readKeyFile overwrites
    // it.
    securityKey.text = defaultSecurityFileKey();
    if (!securityKeyFile.empty() && !readKeyFile(securityKeyFile, securityKey.text, error))
        return usage(error.c_str());
    std::string plain, cipher, security;
    if (!fsReadFile(absolutePath(in).c_str(), plain)) {
        std::fprintf(stderr, "zaprcfg: cannot read %s\n", in.c_str());
        return 1;
    }
    unsigned char aes[kCfgAesKeySize];
    aesKeyFromText(key.text, aes);
    // The security data is made from the same key bytes that encrypted the file, so the two
    // outputs belong together; without a security file that step is skipped.
    bool ok = encryptConfigData(plain, aes, cipher) &&
              (!bSecurityFile || makeSecurityFileData(aes, securityKey.text, security));
    OPENSSL_cleanse(aes, sizeof(aes));
    if (!ok) {
        std::fprintf(stderr, "zaprcfg: encryption failed\n");
        return 1;
    }
    // The phone tells encrypted files by their first bytes; under some keys the cipher
    // text of the first block happens to pass for plain text, and the phone would apply
    // nothing from it.
    if (cipher.size() < 23 || !looksEncrypted(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size())) {
        std::fprintf(stderr,
                     "zaprcfg: under this key the phone would take %s for a plain file and apply nothing;"
                     " choose another key\n",
                     out.c_str());
        return 1;
    }
    if (!fsWriteFileAtomic(absolutePath(out).c_str(), cipher)) {
        std::fprintf(stderr, "zaprcfg: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("wrote %s\n", out.c_str());
    if (!bSecurityFile) return 0;
    std::string securityPath = securityFileFor(absolutePath(out));
    if (!fsWriteFileAtomic(securityPath.c_str(), security)) {
        std::fprintf(stderr, "zaprcfg: cannot write %s\n", securityPath.c_str());
        return 1;
    }
    std::printf("wrote %s\n", securityPath.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A result of -1 also guarantees that argv[1] exists, since open ends the run when there is no
    // command.
    const int done = kTool.open(argc, argv);
    if (done >= 0) return done;
    const std::string command = argv[1];
    std::string mapPath, keyFile, securityKeyFile;
    bool bSecurityFile = true;
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not see it again. It is
        // taken whatever it looks like, which lets "--key-file -" work.
        auto value = [&](std::string& target) {
            if (i + 1 >= argc) return false;
            target = argv[++i];
            return true;
        };
        if (arg == "--map") {
            if (!value(mapPath)) return usage("--map needs a file");
        } else if (arg == "--key-file") {
            if (!value(keyFile)) return usage("--key-file needs a file");
        } else if (arg == "--security-key-file") {
            if (!value(securityKeyFile)) return usage("--security-key-file needs a file");
        } else if (arg == "--verbose") {
            // Opens the log again with console output, replacing the quiet setting made by
            // kTool.open.
            slogOpen("zcfg", LOG_MODE_CONSOLE);
            slogAssignLevel(LOG_MOD_ZAPR, 6);
        } else if (arg == "--no-security-file") {
            bSecurityFile = false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" fails the size test above and counts as a file name instead of an unknown
            // option.
            return usage(("unknown option " + arg).c_str());
        } else {
            files.push_back(arg);
        }
    }
    // Options are parsed without regard to the command, so one that belongs to the other command
    // is accepted and has no effect.
    if (command == "check") {
        if (files.size() != 1) return usage("check needs one FILE");
        return runCheck(files[0], mapPath, keyFile);
    }
    if (command == "encrypt") {
        if (files.size() != 2) return usage("encrypt needs IN and OUT");
        return runEncrypt(files[0], files[1], keyFile, securityKeyFile, bSecurityFile);
    }
    return usage(("unknown command " + command).c_str());
}
