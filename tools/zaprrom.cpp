// ROM image tool: builds images from a small description, lists their headers and
// verifies them with the phone's own verifier.
#include <cstdio>
#include <cstring>
#include <limits.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "firmware/romInstaller.h"
#include "log.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/transfer.h"
#include "hostTool.h"

using namespace romLayout;

namespace {

const char* const kUsage =
    "usage:\n"
    "  zaprrom build DESCRIPTION IMAGE\n"
    "      Builds IMAGE from DESCRIPTION, lines of:\n"
    "        device_id 28 | name T28 | oem Zapro | version 28.72.0.1 | flags 0x0\n"
    "        block type=T module=NAME version=V verify=crc|sum|none file=PATH|size=N\n"
    "      type 0, 3-6 firmware, 2 installer tool; file is relative to DESCRIPTION;\n"
    "      size=N makes N bytes of test data. '#' starts a comment line.\n"
    "  zaprrom list IMAGE\n"
    "      Shows the ROM header and every block header, with the header and data checks.\n"
    "  zaprrom verify [--verbose] --root DIR IMAGE|URL\n"
    "      Streams IMAGE, or the image at URL as the phone downloads it, through the\n"
    "      phone's verifier against the phone root DIR (its\n"
    "      /boot/version.xml and /proc/hwversion) and writes what the phone would: the\n"
    "      ROM file DIR/tmp/firmware.rom and the tool file DIR/tmp/firmware.too.\n";

const hostTool kTool{"zaprrom", kUsage, "zrom"};

int usage(const char* error) { return kTool.usage(error); }

struct hostCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using hostFile = std::unique_ptr<FILE, hostCloser>;

std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd))) return path;
    return std::string(cwd) + "/" + path;
}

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
        default: return "see the log";
    }
}

int cmdBuild(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage("build needs DESCRIPTION and IMAGE");
    std::string text;
    const std::string description = absolutePath(args[0]);
    if (!fsReadFile(description.c_str(), text)) {
        std::fprintf(stderr, "zaprrom: cannot read %s\n", args[0].c_str());
        return 1;
    }
    romImagePlan plan;
    std::string error;
    if (!parseRomDescription(text, dirOf(description), plan, error) || !writeRomImage(plan, args[1], error)) {
        std::fprintf(stderr, "zaprrom: %s: %s\n", args[0].c_str(), error.c_str());
        return 1;
    }
    std::printf("%s: %zu blocks\n", args[1].c_str(), plan.blocks.size());
    return 0;
}

// Reads exactly size bytes into an aligned buffer.
bool readExact(FILE* in, std::vector<uint32_t>& words, size_t size) {
    words.assign((size + 3) / 4 + 1, 0);
    return std::fread(words.data(), 1, size, in) == size;
}

const unsigned char* bytes(const std::vector<uint32_t>& words) {
    return reinterpret_cast<const unsigned char*>(words.data());
}

const char* verdict(bool ok) { return ok ? "ok" : "WRONG"; }

bool listBlock(FILE* in, int index, uint64_t at) {
    std::vector<uint32_t> head;
    if (!readExact(in, head, kBlkModuleVersionAt)) {
        std::printf("block %d at %llu: truncated header\n", index, static_cast<unsigned long long>(at));
        return false;
    }
    blockHeader block;
    uint32_t size = get32(bytes(head) + kBlkSizeAt);
    std::vector<uint32_t> whole = head;
    whole.resize((std::max<size_t>(size, kBlkModuleVersionAt) + 3) / 4 + 1, 0);
    if (size > kBlkModuleVersionAt &&
        std::fread(reinterpret_cast<unsigned char*>(whole.data()) + kBlkModuleVersionAt, 1,
                   size - kBlkModuleVersionAt, in) != size - kBlkModuleVersionAt) {
        std::printf("block %d at %llu: truncated header\n", index, static_cast<unsigned long long>(at));
        return false;
    }
    parseBlockHeader(bytes(whole), std::max<size_t>(size, kBlkModuleVersionAt), block);
    const bool headerOk = block.magic == kBlockMagic && headerCrc(bytes(whole), size, kBlkCrcAt) == block.crc;
    std::printf("block %d at %llu: type %u%s module \"%s\" version \"%s\" header %u (%s) total %u\n", index,
                static_cast<unsigned long long>(at), block.type,
                isFirmwareBlock(block.type) ? " (firmware)" : block.type == kBlockTool ? " (tool)" : " (invalid)",
                block.moduleName.c_str(), block.moduleVersion.c_str(), block.size, verdict(headerOk), block.total);
    if (block.total < block.size) return false;
    uint64_t left = block.total - block.size;
    uint64_t done = 0;
    uint32_t value = 0;
    std::vector<uint32_t> piece((1 << 20) / 4);
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, 1 << 20));
        size_t n = std::fread(piece.data(), 1, want, in);
        const size_t within = done < block.verifyLength ? static_cast<size_t>(std::min<uint64_t>(n, block.verifyLength - done)) : 0;
        if (block.verifyKind == kVerifyCrc) value = romLayout::crc32(value, piece.data(), within);
        if (block.verifyKind == kVerifySum) value = romLayout::sum32(value, piece.data(), within);
        done += n;
        left -= n;
        if (n < want) {
            std::printf("  data: truncated after %llu bytes\n", static_cast<unsigned long long>(done));
            return false;
        }
    }
    const char* kind = block.verifyKind == kVerifyCrc ? "crc" : block.verifyKind == kVerifySum ? "sum" : "none";
    std::printf("  data %llu bytes, verify %s over %u: 0x%08x (%s)\n", static_cast<unsigned long long>(done), kind,
                block.verifyLength, block.verifyValue, verdict(value == block.verifyValue));
    return headerOk && value == block.verifyValue;
}

int cmdList(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage("list needs IMAGE");
    hostFile in(std::fopen(args[0].c_str(), "rb"));
    if (!in) {
        std::fprintf(stderr, "zaprrom: cannot open %s\n", args[0].c_str());
        return 1;
    }
    std::vector<uint32_t> head;
    if (!readExact(in.get(), head, kRomVersionAt)) {
        std::printf("truncated ROM header\n");
        return 1;
    }
    uint32_t size = std::max<uint32_t>(get32(bytes(head) + kRomSizeAt), kRomVersionAt);
    head.resize((size + 3) / 4 + 1, 0);
    if (std::fread(reinterpret_cast<unsigned char*>(head.data()) + kRomVersionAt, 1, size - kRomVersionAt, in.get()) !=
        size - kRomVersionAt) {
        std::printf("truncated ROM header\n");
        return 1;
    }
    romHeader rom;
    parseRomHeader(bytes(head), size, rom);
    bool ok = rom.magic == kRomMagic && headerCrc(bytes(head), size, kRomCrcAt) == rom.crc;
    std::printf("ROM header: size %u (%s) flags 0x%x length %u device id %u name \"%s\" oem \"%s\" version \"%s\"\n",
                rom.size, verdict(ok), rom.flags, rom.romLength, rom.deviceId, rom.deviceName.c_str(),
                rom.oemName.c_str(), rom.version.c_str());
    uint64_t at = size;
    int index = 0;
    while (ok && at < uint64_t{size} + rom.romLength) {
        long before = std::ftell(in.get());
        ok = listBlock(in.get(), index++, at);
        at += static_cast<uint64_t>(std::ftell(in.get()) - before);
    }
    if (ok && at != uint64_t{size} + rom.romLength) {
        std::printf("blocks add up to %llu, the ROM length is %u\n", static_cast<unsigned long long>(at - size),
                    rom.romLength);
        ok = false;
    }
    return ok ? 0 : 1;
}

bool isUrl(const std::string& image) { return image.find("://") != std::string::npos; }

// The image's stream, opened; null when it cannot be.
std::unique_ptr<FirmwareUpgrade> openImage(const std::string& image) {
    std::unique_ptr<FirmwareUpgrade> rom;
    if (!isUrl(image)) {
        rom = std::make_unique<romFileStream>(image);
    } else {
        dl_config_init();
        auto download = std::make_unique<ux9_romInstaller>();
        if (!download->SetUrl(image.c_str())) return nullptr;
        rom = std::move(download);
    }
    return rom->Open() ? std::move(rom) : nullptr;
}

int cmdVerify(const std::vector<std::string>& args) {
    std::string root, image;
    bool verbose = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--root" && i + 1 < args.size()) root = absolutePath(args[++i]);
        else if (args[i] == "--verbose") verbose = true;
        else if (image.empty()) image = isUrl(args[i]) ? args[i] : absolutePath(args[i]);
        else return usage("verify takes one IMAGE");
    }
    if (root.empty() || image.empty()) return usage("verify needs --root DIR and IMAGE");
    if (verbose) {
        slogOpen("zrom", LOG_MODE_CONSOLE);
        slogAssignLevel(LOG_MOD_ZAPR, 6);
    }
    // A host file is opened before the phone root applies; a download is the phone's own.
    if (isUrl(image)) setPhoneRoot(root);
    std::unique_ptr<FirmwareUpgrade> stream = openImage(image);
    if (!stream) {
        std::fprintf(stderr, "zaprrom: cannot open %s\n", image.c_str());
        return 1;
    }
    FirmwareUpgrade& rom = *stream;
    setPhoneRoot(root);
    fsMakeDir("/tmp");
    if (!rom.loadVersionInfo()) {
        std::fprintf(stderr, "zaprrom: %s/boot/version.xml missing or not readable\n", root.c_str());
        return 1;
    }
    if (!rom.allocBuffers() || !rom.openRomFile("/tmp/firmware.rom") || !rom.openToolFile("/tmp/firmware.too")) {
        std::fprintf(stderr, "zaprrom: cannot create the ROM and tool files under %s/tmp\n", root.c_str());
        return 1;
    }
    int rc = rom.streamRom();
    rom.closeFiles();
    if (rc != 0) {
        std::printf("refused: error %d (%s)\n", rom.lastError(), errorText(rom.lastError()));
        return 1;
    }
    std::printf("verified: %d firmware block(s) in %s/tmp/firmware.rom, tool in %s/tmp/firmware.too\n",
                rom.blockCount(), root.c_str(), root.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int done = kTool.open(argc, argv);
    if (done >= 0) return done;
    const std::string command = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (command == "build") return cmdBuild(rest);
    if (command == "list") return cmdList(rest);
    if (command == "verify") return cmdVerify(rest);
    return usage(("unknown command " + command).c_str());
}
