// A ROM image as the firmware download hands it to the streaming verifier, in pieces of
// the sizes the input chooses, so that every carry-over between the header buffer and
// the data buffer is met. The verifier never reads past the image, never runs a program,
// and its verdict and the files it writes are those of the same image read whole.
//
// Input: options, a count n, n piece sizes, then the image.
//   options bit 0-2: reseal the ROM header CRC, the block header CRCs, the block check
//   values (so that mutated fields get past the checks); bit 3-4 the header buffer size;
//   bit 5-6 the data buffer size; bit 7 tool blocks also go to the ROM file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/firmwareUpgrade.h"
#include "fuzzEnv.h"
#include "romReseal.h"

using namespace romLayout;

namespace {

constexpr int kHeaderSizes[] = {256, 128, 96, 512};
constexpr int kDataSizes[] = {0, 300, 1024, 4096};  // 0: the header buffer's size
// After the end, each block still in the header buffer may ask once more (at most 512 / 56
// of them); a verifier that spins at the end stops here.
constexpr int kReadsAtEnd = 16;

// The image handed out in pieces: each Read gives at most the next piece size.
class pieceStream : public FirmwareUpgrade {
public:
    pieceStream(const std::vector<uint8_t>& image, const std::vector<size_t>& pieces, int header, int data,
                bool toolOnly)
        : FirmwareUpgrade(header, data, toolOnly),
          m_image(image),
          m_pieces(pieces),
          m_nLargest(static_cast<size_t>(std::max(header, data))) {}
    bool Open() override { return true; }
    bool Close() override { return true; }
    int Read(char* buffer, int size) override {
        // The buffers have spare bytes the sanitizer would not see a read run into.
        if (!buffer || size <= 0 || static_cast<size_t>(size) > m_nLargest) __builtin_trap();
        if (m_nAt == m_image.size() && ++m_nReadsAtEnd > kReadsAtEnd) __builtin_trap();
        size_t n = std::min(static_cast<size_t>(size), m_image.size() - m_nAt);
        if (!m_pieces.empty()) n = std::min(n, m_pieces[m_nPiece++ % m_pieces.size()]);
        if (n > 0) std::memcpy(buffer, m_image.data() + m_nAt, n);
        m_nAt += n;
        return static_cast<int>(n);
    }

private:
    const std::vector<uint8_t>& m_image;
    const std::vector<size_t>& m_pieces;
    size_t m_nLargest;
    size_t m_nAt = 0;
    size_t m_nPiece = 0;
    int m_nReadsAtEnd = 0;
};

struct verdict {
    int rc = 0;
    int error = 0;
    int blocks = 0;
    std::string rom;
    std::string tool;
    bool operator==(const verdict& o) const {
        return rc == o.rc && error == o.error && blocks == o.blocks && rom == o.rom && tool == o.tool;
    }
};

verdict streamOnce(pieceStream& stream, const char* romPath, const char* toolPath) {
    verdict out;
    if (!stream.loadVersionInfo() || !stream.allocBuffers() || !stream.openRomFile(romPath) ||
        !stream.openToolFile(toolPath))
        __builtin_trap();  // the phone root is made for this
    out.rc = stream.streamRom();
    out.error = stream.lastError();
    out.blocks = stream.blockCount();
    stream.closeFiles();
    fsReadFile(romPath, out.rom);
    fsReadFile(toolPath, out.tool);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUpFirmware(false);
    if (size < 2) return 0;
    const unsigned options = data[0];
    const size_t count = data[1] % 16u;
    if (size < 2 + count) return 0;
    std::vector<size_t> pieces;
    for (size_t i = 0; i < count; ++i) pieces.push_back(data[2 + i] + 1u);
    if (pieces.empty()) pieces.push_back(1);
    std::vector<uint8_t> image(data + 2 + count, data + size);
    fuzzrom::reseal(image, options);

    const int header = kHeaderSizes[(options >> 3) & 3];
    const int dataSize = kDataSizes[(options >> 5) & 3] ? kDataSizes[(options >> 5) & 3] : header;
    const bool toolOnly = (options & 0x80) == 0;
    const std::vector<size_t> whole;
    pieceStream once(image, whole, header, dataSize, toolOnly);
    const verdict a = streamOnce(once, "/tmp/whole.rom", "/tmp/whole.too");
    pieceStream inPieces(image, pieces, header, dataSize, toolOnly);
    const verdict b = streamOnce(inPieces, "/tmp/pieces.rom", "/tmp/pieces.too");
    if (!(a == b)) __builtin_trap();
    // Everything written came from the image; an accepted image starts with its header.
    if (a.rom.size() > image.size() || a.tool.size() > image.size()) __builtin_trap();
    if (a.rc == 0 && (a.rom.size() < kRomVersionAt || std::memcmp(a.rom.data(), image.data(), kRomVersionAt) != 0))
        __builtin_trap();
    if (a.rc != 0 && a.rc != -5 && a.rc != -14) __builtin_trap();
    return 0;
}
