// ROM image tool: builds images from a small description, lists their headers and
// verifies them with the phone's own verifier.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "firmware/romSignature.h"
#include "log.h"
#include "platform/files.h"
#include "platform/root.h"
#include "hostTool.h"
#ifdef ZAPRROM_URLS
#include "firmware/romInstaller.h"
#include "firmware/romSignatureFetch.h"
#include "platform/transfer.h"
#endif

using namespace romLayout;

namespace {

const char* const kUsage =
    "usage:\n"
    "  zaprrom build DESCRIPTION IMAGE\n"
    "      Builds IMAGE from DESCRIPTION, lines of:\n"
    "        device_id 28 | name T28 | oem Zapro | version 28.72.0.1 | flags 0x0\n"
    "        block type=T module=NAME version=V verify=crc|sum|none file=PATH|size=N\n"
    "      type 0, 3-6 firmware, 2 installer tool; file is relative to DESCRIPTION;\n"
    "      names (name, oem, module) have at most 15 characters, as the phone keeps them;\n"
    "      size=N makes N bytes of test data. '#' starts a comment line.\n"
    "  zaprrom list IMAGE\n"
    "      Shows the ROM header and every block header, with the header and data checks;\n"
    "      exits 1 when the phone would refuse the image for what it holds.\n"
    "  zaprrom sign --key PRIVATE.pem IMAGE\n"
    "      Writes IMAGE.sig: the ECDSA P-256 signature (DER) of the SHA-256 of IMAGE, as\n"
    "      `openssl dgst -sha256 -sign PRIVATE.pem -out IMAGE.sig IMAGE` makes it.\n"
    "  zaprrom verify [--verbose] [--pubkey PUBLIC.pem] --root DIR IMAGE|URL\n"
    "      Streams IMAGE, or the image at URL as the phone downloads it, through the\n"
    "      phone's verifier against the phone root DIR (its\n"
    "      /boot/version.xml and /proc/hwversion) and writes what the phone would: the\n"
    "      ROM file DIR/tmp/firmware.rom and the tool file DIR/tmp/firmware.too, synced.\n"
    "      With --pubkey, IMAGE.sig (URL.sig) must be its signature by that key, as the\n"
    "      phone requires once the key is its /config/certs/firmware_pub.pem.\n";

const hostTool kTool{"zaprrom", kUsage, "zrom"};

int usage(const char* error) { return kTool.usage(error); }

struct hostCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using hostFile = std::unique_ptr<FILE, hostCloser>;

// An empty path comes back empty, which lets callers still test for a missing argument. If the
// working directory cannot be read, the relative path is returned as it was.
std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd))) return path;
    return std::string(cwd) + "/" + path;
}

// Gives "a" for "a/b.txt", "." for "b.txt" and "/" for "/b.txt", so the result is never empty for
// a file directly under the root.
std::string dirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

const char* errorText(int code) {
    switch (code) {
        case ROM_ERR_VERSION_FILE: return "/boot/version.xml missing or not readable";
        case ROM_ERR_ALLOC: return "buffer allocation failed";
        case ROM_ERR_STREAM_SHORT: return "the image ended early";
        case ROM_ERR_BLOCKS: return "a block failed, or the blocks do not add up to the ROM length";
        case ROM_ERR_MAGIC: return "ROM header magic wrong";
        case ROM_ERR_HEAD_SIZE: return "ROM header size larger than the first read or too small";
        case ROM_ERR_HEAD_CRC: return "ROM header CRC wrong";
        case ROM_ERR_DEVICE: return "device id or device name differs from the phone's";
        case ROM_ERR_OEM: return "OEM name differs from the phone's";
        case ROM_ERR_SAME_VERSION: return "same version as installed";
        case ROM_ERR_BLK_MAGIC: return "block header magic wrong";
        case ROM_ERR_BLK_SIZE: return "block header larger than the bytes available or too small";
        case ROM_ERR_BLK_CRC: return "block header CRC wrong";
        case ROM_ERR_BLK_DATA: return "invalid block type, data check failed or block size wrong";
        case ROM_ERR_SIGNATURE: return "signature missing or not made by the key";
        default: return "see the log";
    }
}

int cmdBuild(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage("build needs DESCRIPTION and IMAGE");
    std::string text;
    // Made absolute before dirOf() takes its directory, which parseRomDescription() gets as the
    // base for the files that blocks name.
    const std::string description = absolutePath(args[0]);
    if (!fsReadFile(description.c_str(), text)) {
        std::fprintf(stderr, "zaprrom: cannot read %s\n", args[0].c_str());
        return 1;
    }
    romImagePlan plan;
    std::string error;
    // The image is written only when the description parsed; both steps report through the same
    // error text, so one message serves either failure.
    if (!parseRomDescription(text, dirOf(description), plan, error) || !writeRomImage(plan, args[1], error)) {
        std::fprintf(stderr, "zaprrom: %s: %s\n", args[0].c_str(), error.c_str());
        return 1;
    }
    std::printf("%s: %zu blocks\n", args[1].c_str(), plan.blocks.size());
    return 0;
}

int cmdList(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("list needs IMAGE");
    hostFile in(std::fopen(args[0].c_str(), "rb"));
    if (!in) {
        std::fprintf(stderr, "zaprrom: cannot open %s\n", args[0].c_str());
        return 1;
    }
    std::string report;
    // The lister pulls the image through this callback in sequence, and a return of 0 means the
    // end of the file or a read error.
    const bool ok = listRomImage(
        [&in](unsigned char* buffer, size_t size) { return std::fread(buffer, 1, size, in.get()); }, report);
    // Printed even for an image that fails, since the report is where the reason can be found;
    // only the exit code tells the two apart.
    std::fputs(report.c_str(), stdout);
    return ok ? 0 : 1;
}

bool isUrl(const std::string& image) { return image.find("://") != std::string::npos; }

#ifdef ZAPRROM_URLS
std::unique_ptr<romSignatureKey> readKey(const std::string& path, bool privateKey) {
    std::string pem, error;
    // A read failure fills the error text, and that keeps fromPem() from being called on an empty
    // string. Either failure ends as a null key with its message already printed, so callers just
    // return.
    if (!fsReadFile(absolutePath(path).c_str(), pem, 64 * 1024)) error = "cannot read it";
    std::unique_ptr<romSignatureKey> key = error.empty() ? romSignatureKey::fromPem(pem, privateKey, error) : nullptr;
    if (!key) std::fprintf(stderr, "zaprrom: %s: %s\n", path.c_str(), error.c_str());
    return key;
}

// The phone digests the ROM header and its blocks, nothing after them: an image with more
// bytes (or fewer) than its header counts could never verify.
bool wholeImageSize(FILE* in, const std::string& name) {
    unsigned char head[kRomVersionAt] = {0};
    romHeader header;
    const bool parsed = std::fread(head, 1, sizeof head, in) == sizeof head && parseRomHeader(head, sizeof head, header);
    // Added as long long so that the sum of the two header fields does not wrap. A header size of
    // 512 and a ROM length of 1000 require a file of exactly 1512 bytes. The sum has meaning only
    // when the header parsed, which the next test checks first.
    const long long expected = static_cast<long long>(header.size) + header.romLength;
    if (!parsed || std::fseek(in, 0, SEEK_END) != 0 || std::ftell(in) != expected) {
        std::fprintf(stderr, "zaprrom: %s: not a whole ROM image (header and blocks %lld bytes, file %ld)\n",
                     name.c_str(), parsed ? expected : 0LL, std::ftell(in));
        return false;
    }
    // The check has left the position at the end of the file; without this rewind cmdSign would
    // digest no bytes.
    return std::fseek(in, 0, SEEK_SET) == 0;
}

int cmdSign(const std::vector<std::string>& args) {
    if (args.size() != 3 || args[0] != "--key") return usage("sign needs --key PRIVATE.pem and IMAGE");
    std::unique_ptr<romSignatureKey> key = readKey(args[1], true);
    if (!key) return 1;
    hostFile in(std::fopen(args[2].c_str(), "rb"));
    if (!in) {
        std::fprintf(stderr, "zaprrom: cannot open %s\n", args[2].c_str());
        return 1;
    }
    // Refuses the image before a signature exists, and leaves the file at its start for the digest
    // loop.
    if (!wholeImageSize(in.get(), args[2])) return 1;
    romImageDigest digest;
    std::vector<unsigned char> buffer(1 << 16);
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) digest.update(buffer.data(), n);
    // The loop feeds header and blocks as one run of bytes, committed once here before finish()
    // takes the digest value.
    digest.commitBlock();
    unsigned char value[kRomDigestSize];
    std::string signature;
    const std::string out = absolutePath(args[2]) + ".sig";
    // The read loop stops on an error just as it does at the end of the file, so ferror() is asked
    // first; otherwise a partial image could be signed. The steps run left to right, and the .sig
    // file is written only when the earlier ones succeeded.
    if (std::ferror(in.get()) || !digest.finish(value) || !key->sign(value, signature) ||
        !fsWriteFileAtomic(out.c_str(), signature)) {
        std::fprintf(stderr, "zaprrom: cannot sign %s\n", args[2].c_str());
        return 1;
    }
    std::printf("%s.sig: %zu bytes\n", args[2].c_str(), signature.size());
    return 0;
}

// The key of --pubkey, and the digest of the bytes the stream verified.
class imageKey {
public:
    bool load(const std::string& path) {
        m_pKey = readKey(path, false);
        // The digest exists only together with a key, so digest() gives null for an unsigned run
        // and verifies() can rely on having both.
        if (m_pKey) m_pDigest = std::make_unique<romImageDigest>();
        return m_pKey != nullptr;
    }
    romStreamDigest* digest() { return m_pDigest.get(); }
    bool verifies(const std::string& signature) const {
        unsigned char value[kRomDigestSize];
        // To be called after the stream has ended, because finish() closes the digest over the
        // bytes collected so far.
        return m_pKey && m_pDigest->finish(value) && m_pKey->verify(value, signature);
    }

private:
    std::unique_ptr<romSignatureKey> m_pKey;
    std::unique_ptr<romImageDigest> m_pDigest;
};

bool fetchSignature(const std::string& image, std::string& signature, std::string& error) {
    return romFetchSignature(image, signature, error);
}

std::unique_ptr<FirmwareUpgrade> urlStream(const std::string& image) {
    dl_config_init();
    auto download = std::make_unique<ux9_romInstaller>();
    // A URL that is refused yields null, which cmdVerify reports as an image that cannot be
    // opened.
    if (!download->SetUrl(image.c_str())) return nullptr;
    return download;
}
#else
// The transfer's and the crypto library's start-up cost every run of this tool a good
// part of verifying a file, so a URL, a key and a signing go to the same tool built with
// them, beside this one.
const char* const kNetTool = "zaprrom-net";

int runNetTool(const char* command, const std::vector<std::string>& args) {
    const std::string tool = hostToolDir() + "/" + kNetTool;
    // argv will point into these strings, so the vector has to be complete before the pointers are
    // taken and must stay unchanged until execv().
    std::vector<std::string> words{tool, command};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    // A successful execv() replaces the process and drops unflushed stdio buffers, so pending
    // output is written out first. The lines after the call run only when it failed.
    std::fflush(nullptr);
    ::execv(tool.c_str(), argv.data());
    std::fprintf(stderr, "zaprrom: cannot run %s: %s\n", tool.c_str(), std::strerror(errno));
    return 1;
}

int cmdSign(const std::vector<std::string>& args) { return runNetTool("sign", args); }

// Neither a key nor a URL reaches these: verify hands them to kNetTool first.
class imageKey {
public:
    bool load(const std::string&) { return false; }
    romStreamDigest* digest() { return nullptr; }
    bool verifies(const std::string&) const { return false; }
};

bool fetchSignature(const std::string&, std::string&, std::string& error) {
    error = "not fetched";
    return false;
}

std::unique_ptr<FirmwareUpgrade> urlStream(const std::string&) { return nullptr; }
#endif

// The signature beside the image: IMAGE.sig, or URL.sig fetched as the phone does.
bool readSignature(const std::string& image, std::string& signature) {
    std::string error;
    if (isUrl(image)) {
        if (fetchSignature(image, signature, error)) return true;
    } else if (!fsReadFile((image + ".sig").c_str(), signature, kRomSignatureMax + 1)) {
        error = "missing";
    } else if (signature.size() > kRomSignatureMax) {
        // The read above allows one byte more than the largest signature, so that a file over the
        // limit can be told from one that just fits.
        error = "larger than " + std::to_string(kRomSignatureMax) + " bytes";
    } else {
        return true;
    }
    // Uses the form of the other refusals in cmdVerify and goes to standard output, because a
    // missing or oversized signature is a verdict on the image.
    std::printf("refused: error %d (signature %s.sig %s)\n", ROM_ERR_SIGNATURE, image.c_str(), error.c_str());
    return false;
}

// The image's stream, opened; null when it cannot be.
std::unique_ptr<FirmwareUpgrade> openImage(const std::string& image) {
    std::unique_ptr<FirmwareUpgrade> rom;
    if (!isUrl(image)) rom = std::make_unique<romFileStream>(image);
    else rom = urlStream(image);
    // A stream whose Open() fails is destroyed here, so callers get either an opened stream or
    // null.
    return rom && rom->Open() ? std::move(rom) : nullptr;
}

int cmdVerify(const std::vector<std::string>& args) {
    std::string root, image, pubkey;
    bool verbose = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // Host paths are made absolute while parsing, except for the key, which readKey() converts
        // itself. A URL is kept as typed.
        if (args[i] == "--root" && i + 1 < args.size()) root = absolutePath(args[++i]);
        else if (args[i] == "--pubkey" && i + 1 < args.size()) pubkey = args[++i];
        else if (args[i] == "--verbose") verbose = true;
        else if (image.empty()) image = isUrl(args[i]) ? args[i] : absolutePath(args[i]);
        else return usage("verify takes one IMAGE");
    }
    if (root.empty() || image.empty()) return usage("verify needs --root DIR and IMAGE");
#ifndef ZAPRROM_URLS
    // The original arguments are passed on, not the converted ones, and the other tool parses them
    // again. Relative paths keep their meaning because the working directory does not change.
    if (isUrl(image) || !pubkey.empty()) return runNetTool("verify", args);
#endif
    if (verbose) {
        slogOpen("zrom", LOG_MODE_CONSOLE);
        slogAssignLevel(LOG_MOD_ZAPR, 6);
    }
    const bool signedImage = !pubkey.empty();
    imageKey key;
    // The key is a file of the host, so it is loaded before either call to setPhoneRoot().
    if (signedImage && !key.load(pubkey)) return 1;
    // A host file is opened before the phone root applies; a download is the phone's own.
    if (isUrl(image)) setPhoneRoot(root);
    std::string signature;
    // A missing signature ends the run before the image is opened and before the output files
    // under the root are created.
    if (signedImage && !readSignature(image, signature)) return 1;
    std::unique_ptr<FirmwareUpgrade> stream = openImage(image);
    if (!stream) {
        std::fprintf(stderr, "zaprrom: cannot open %s\n", image.c_str());
        return 1;
    }
    FirmwareUpgrade& rom = *stream;
    // From here on, paths such as /tmp and /boot are the phone's and lie under DIR. For a URL the
    // root is already set, and this call repeats it.
    setPhoneRoot(root);
    fsMakeDir("/tmp");
    // Needed before streaming, since the verifier compares the image with the phone's own data.
    // Failing here leaves the output files unopened.
    if (!rom.loadVersionInfo()) {
        std::fprintf(stderr, "zaprrom: %s/boot/version.xml missing or not readable\n", root.c_str());
        return 1;
    }
    if (!rom.allocBuffers() || !rom.openRomFile("/tmp/firmware.rom") || !rom.openToolFile("/tmp/firmware.too")) {
        std::fprintf(stderr, "zaprrom: cannot create the ROM and tool files under %s/tmp\n", root.c_str());
        return 1;
    }
    // Only a signature check needs the digest (and the crypto library's set-up).
    rom.setImageDigest(key.digest());
    int rc = rom.streamRom();
    // A stream error takes precedence, and the signature is checked only after a complete stream.
    // An image with a bad block and a bad signature therefore reports the block's error, not
    // ROM_ERR_SIGNATURE.
    const int error = rc != 0                                    ? rom.lastError()
                      : signedImage && !key.verifies(signature) ? ROM_ERR_SIGNATURE
                                                                : 0;
    if (error != 0) {
        // By now the ROM and tool files may already hold data. They are closed without a sync, and
        // the exit code of 1 is what marks them as not accepted.
        rom.closeFiles();
        std::printf("refused: error %d (%s)\n", error, errorText(error));
        return 1;
    }
    // On disk, as the phone has them before its tool reads them.
    if (!rom.syncFiles()) {
        std::fprintf(stderr, "zaprrom: cannot sync the ROM and tool files under %s/tmp\n", root.c_str());
        return 1;
    }
    if (signedImage) std::printf("signature: verified by %s\n", pubkey.c_str());
    std::printf("verified: %d firmware block(s) in %s/tmp/firmware.rom, tool in %s/tmp/firmware.too\n",
                rom.blockCount(), root.c_str(), root.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int done = kTool.open(argc, argv);
    // A result of 0 or more is the exit code of a run that ends here; a negative one lets the run
    // go on, and argv[1] is then taken to be the command.
    if (done >= 0) return done;
    const std::string command = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (command == "build") return cmdBuild(rest);
    if (command == "list") return cmdList(rest);
    if (command == "verify") return cmdVerify(rest);
    if (command == "sign") return cmdSign(rest);
    return usage(("unknown command " + command).c_str());
}
