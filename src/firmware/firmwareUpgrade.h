#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/uniqueFd.h"

// The ROM image: a ROM header, then blocks, each with a header of its own. Every number
// is a big-endian 32-bit value; offsets are from the start of the header concerned.
namespace romLayout {
constexpr uint32_t kRomMagic = 0xAD24EC0B;
constexpr uint32_t kBlockMagic = 0xEB9F56C9;

constexpr uint32_t kFlagForce = 0x1;
constexpr uint32_t kFlagSkipOem = 0x10000;
constexpr uint32_t kFlagSkipVersion = 0x20000;

// ROM header fields.
constexpr size_t kRomMagicAt = 0x00;
constexpr size_t kRomSizeAt = 0x04;
constexpr size_t kRomCrcAt = 0x08;
constexpr size_t kRomFlagsAt = 0x10;
constexpr size_t kRomLengthAt = 0x14;
constexpr size_t kRomDeviceIdAt = 0x20;
constexpr size_t kRomDeviceNameAt = 0x24;
constexpr size_t kRomOemAt = 0x34;
constexpr size_t kRomVersionAt = 0x44;  // NUL-terminated, up to the header's size
constexpr size_t kNameWidth = 16;

// Block header fields.
constexpr size_t kBlkMagicAt = 0x00;
constexpr size_t kBlkSizeAt = 0x04;
constexpr size_t kBlkCrcAt = 0x08;
constexpr size_t kBlkVerifyKindAt = 0x12;
constexpr size_t kBlkVerifyLengthAt = 0x14;
constexpr size_t kBlkTotalAt = 0x18;
constexpr size_t kBlkVerifyValueAt = 0x1C;
constexpr size_t kBlkTypeAt = 0x20;
constexpr size_t kBlkModuleAt = 0x28;
constexpr size_t kBlkModuleVersionAt = 0x38;  // NUL-terminated, up to the header's size

constexpr uint8_t kVerifyCrc = 1;
constexpr uint8_t kVerifySum = 2;
constexpr uint32_t kBlockTool = 2;

// CRC-32 of IEEE 802.3, chained: crc32(crc32(0, a), b) is the CRC of a followed by b.
// Both refuse a data address that is not a multiple of 4 (0xFFFFFFFF). In this namespace,
// so that zlib's crc32 of the same name stays apart.
uint32_t crc32(uint32_t seed, const void* data, size_t length);
// seed plus the sum of the bytes, modulo 2^32.
uint32_t sum32(uint32_t seed, const void* data, size_t length);

uint32_t get32(const unsigned char* p);
void put32(unsigned char* p, uint32_t value);
// A NUL-padded or NUL-terminated text of at most width bytes.
std::string text(const unsigned char* p, size_t width);
// CRC-32 of the first size bytes of a header whose CRC field is at crcAt, read as zero.
uint32_t headerCrc(const unsigned char* header, size_t size, size_t crcAt);
bool isFirmwareBlock(uint32_t type);
}  // namespace romLayout


// The ROM header and a block header as read from an image.
struct romHeader {
    uint32_t magic = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
    uint32_t flags = 0;
    uint32_t romLength = 0;
    uint32_t deviceId = 0;
    std::string deviceName;
    std::string oemName;
    std::string version;
};
struct blockHeader {
    uint32_t magic = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
    uint8_t verifyKind = 0;
    uint32_t verifyLength = 0;
    uint32_t total = 0;
    uint32_t verifyValue = 0;
    uint32_t type = 0;
    std::string moduleName;
    std::string moduleVersion;
};
// Reads the fields of a header of which available bytes are at hand; the texts stop at
// the header's size. False when the fixed fields are not all there.
bool parseRomHeader(const unsigned char* data, size_t available, romHeader& out);
bool parseBlockHeader(const unsigned char* data, size_t available, blockHeader& out);

// The installed firmware, from "/boot/version.xml".
struct moduleInfo {
    std::string name;     // at most 15 characters
    std::string version;  // at most 23
};
struct versionInfo {
    std::string name;
    std::string oem;
    std::string version;
    std::vector<moduleInfo> modules;
};

// The device id the hardware reports in "/proc/hwversion"; 0 when unknown.
int hwDeviceId();

// Error codes kept in lastError.
enum romError {
    ROM_ERR_NO_DATA = 1,
    ROM_ERR_HEAD_SHORT = 2,
    ROM_ERR_VERSION_FILE = 3,
    ROM_ERR_ALLOC = 16,
    ROM_ERR_STREAM_OPEN = 18,
    ROM_ERR_STREAM_SHORT = 19,
    ROM_ERR_ROM_CREATE = 20,
    ROM_ERR_ROM_NOT_OPEN = 21,
    ROM_ERR_BLOCKS = 22,
    ROM_ERR_TOOL_CREATE = 23,
    ROM_ERR_TOOL_NOT_OPEN = 24,
    ROM_ERR_TOOL_START = 26,
    ROM_ERR_MAGIC = 27,
    ROM_ERR_HEAD_SIZE = 28,
    ROM_ERR_HEAD_CRC = 29,
    ROM_ERR_DEVICE = 30,
    ROM_ERR_OEM = 31,
    ROM_ERR_SAME_VERSION = 32,
    ROM_ERR_BLK_MAGIC = 33,
    ROM_ERR_BLK_SIZE = 34,
    ROM_ERR_BLK_CRC = 35,
    ROM_ERR_BLK_DATA = 36,
    ROM_ERR_NOTHING = 37,
    ROM_ERR_TOOL_EXIT = 38,  // the installer tool ran and did not end with status 0
    ROM_ERR_HEAD_CHANGED = 39,  // the streamed ROM header is not the one checked before
    ROM_ERR_NO_TOOL = 40,       // the image brought no installer tool into the tool file
};

// Reads a ROM image as a stream, verifies it block by block and writes the blocks to be
// installed into the ROM file and the installer tool into the tool file. The image is
// never held whole: one header buffer and one data buffer bound the memory.
class FirmwareUpgrade {
public:
    // Negative capacities give 256 and 524288 bytes. The last flag is not used.
    FirmwareUpgrade(int headerCapacity, int dataCapacity, bool toolOnly, bool unused = false);
    virtual ~FirmwareUpgrade();
    FirmwareUpgrade(const FirmwareUpgrade&) = delete;
    FirmwareUpgrade& operator=(const FirmwareUpgrade&) = delete;

    // The image's bytes; this class's own stream delivers nothing.
    virtual bool Open();
    virtual int Read(char* buffer, int size);
    virtual bool Close();

    bool allocBuffers();
    bool loadVersionInfo();
    bool checkRomHead(const char* buffer, int length);
    // 0 on success, -5 when the first read is short, -14 on any other failure.
    int streamRom();
    // streamRom in two steps: the ROM header, then the blocks of the same stream.
    int streamHead();
    int streamBlocks();
    // The header bytes checked before (the prefetch): a streamed ROM header that differs
    // from them fails with lastError 39. Empty: no such check.
    void expectRomHead(const std::string& head) { m_strExpectedHead = head; }
    // The longest installTool waits for the tool, in ms (-1: for ever).
    void setToolTimeout(int ms) { m_nToolTimeoutMs = ms; }
    int64_t toolBytes() const { return m_nToolWritten; }
    bool openRomFile(const char* path);
    bool openToolFile(const char* path);
    void closeFiles();
    // Puts both output files and their directory on disk, then closes them.
    bool syncFiles();
    bool installTool(bool wait, bool crcFlag, bool mFlag);

    int lastError() const { return m_nLastError; }
    int blockCount() const { return m_nBlockCount; }
    const versionInfo* installedVersion() const { return m_pVersionInfo.get(); }
    const std::string& romPath() const { return m_strRomPath; }
    const std::string& toolPath() const { return m_strToolPath; }
    // Removes both output files (after a failed download: a cut image must not stay
    // where it could be taken for a whole one).
    void removeFiles();

protected:
    int m_nLastError = 0;

private:
    bool checkHeadCrcAndMagic(const unsigned char* head, size_t size);
    bool checkRomInfo(const romHeader& header);
    int64_t storeBlock(const blockHeader& block, const unsigned char* rawHeader, size_t available, bool dropped);
    bool isDropped(const blockHeader& block) const;
    bool writeRom(const unsigned char* data, size_t size);
    bool writeTool(const unsigned char* data, size_t size);
    // Reads until size bytes came or the stream ends; the byte count.
    size_t readFull(unsigned char* buffer, size_t size);
    bool openOutput(const char* path, std::unique_ptr<fsReplacement>& file);
    bool headMatchesExpected(const unsigned char* head, size_t size);

    std::unique_ptr<versionInfo> m_pVersionInfo;
    size_t m_nHeaderCapacity;
    size_t m_nDataCapacity;
    // Word arrays, so both buffers start aligned for crc32 and sum32.
    std::unique_ptr<uint32_t[]> m_pHeader;
    std::unique_ptr<uint32_t[]> m_pData;
    // Both files are written under a temporary name and replace the target whole, so a
    // tool still reading an earlier ROM file never sees it change.
    std::unique_ptr<fsReplacement> m_pRomFile;
    int64_t m_nRomWritten = 0;
    int64_t m_nRomFlushed = 0;  // written back up to here
    std::unique_ptr<fsReplacement> m_pToolFile;
    int64_t m_nToolWritten = 0;
    std::string m_strExpectedHead;
    size_t m_nCarry = 0;         // bytes of the first block already in the header buffer
    uint32_t m_nRomLength = 0;
    int m_nToolTimeoutMs = -1;
    std::string m_strToolPath = "/tmp/firmware.too";
    std::string m_strRomPath = "/tmp/firmware.rom";
    bool m_bToolOnly;
    int m_nBlockCount = 0;
};

// A FirmwareUpgrade that reads its image from a local file (tools, tests, benchmarks);
// the path is a phone path, mapped when Open runs.
class romFileStream : public FirmwareUpgrade {
public:
    explicit romFileStream(std::string path, int headerCapacity = -1, int dataCapacity = -1, bool toolOnly = true);
    ~romFileStream() override;
    bool Open() override;
    int Read(char* buffer, int size) override;
    bool Close() override;

private:
    std::string m_strPath;
    chFileStdio m_file;
};
