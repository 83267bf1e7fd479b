// The reader of `zaprrom list` on any bytes, handed out in pieces the input chooses. It
// never reads past what it is given nor sizes a buffer from a field it has not judged,
// and its verdict is the phone's: an image the phone's verifier installs lists as good,
// and one that lists as good is refused by the phone only for the phone's model, OEM or
// version, which the list does not know.
//
// Input: options (bit 0-2 reseal the ROM header CRC, the block header CRCs, the block
// check values, as fuzz_rom does), the largest piece a read gives (0: any), the image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/firmwareUpgrade.h"
#include "firmware/romBuilder.h"
#include "fuzzEnv.h"
#include "romReseal.h"

namespace {

// The image as the phone's download hands it to the verifier.
class memoryStream : public FirmwareUpgrade {
public:
    explicit memoryStream(const std::vector<uint8_t>& image) : FirmwareUpgrade(-1, 4096, true), m_image(image) {}
    bool Open() override { return true; }
    bool Close() override { return true; }
    int Read(char* buffer, int size) override {
        const size_t n = std::min(static_cast<size_t>(size), m_image.size() - m_nAt);
        if (n > 0) std::memcpy(buffer, m_image.data() + m_nAt, n);
        m_nAt += n;
        return static_cast<int>(n);
    }

private:
    const std::vector<uint8_t>& m_image;
    size_t m_nAt = 0;
};

int phoneError(const std::vector<uint8_t>& image) {
    memoryStream stream(image);
    if (!stream.loadVersionInfo() || !stream.allocBuffers() || !stream.openRomFile("/tmp/list.rom") ||
        !stream.openToolFile("/tmp/list.too"))
        __builtin_trap();  // the phone root is made for this
    const int rc = stream.streamRom();
    stream.closeFiles();
    return rc == 0 ? 0 : stream.lastError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUpFirmware(false);
    if (size < 2) return 0;
    const unsigned options = data[0];
    const size_t largest = data[1];
    std::vector<uint8_t> image(data + 2, data + size);
    fuzzrom::reseal(image, options);

    size_t at = 0;
    std::string report;
    const bool listed = listRomImage(
        [&](unsigned char* buffer, size_t want) {
            if (!buffer || want == 0) __builtin_trap();
            size_t n = std::min(want, image.size() - at);
            if (largest) n = std::min(n, largest);
            if (n > 0) std::memcpy(buffer, image.data() + at, n);
            at += n;
            return n;
        },
        report);
    if (report.empty() || report.back() != '\n') __builtin_trap();
    const int error = phoneError(image);
    // The phone drops a block of the module it has (the boot loader at 1.1), checked or not.
    const bool droppedUnverified = report.find("module \"uboot\" version \"1.1\"") != std::string::npos &&
                                   report.find("unverified firmware") != std::string::npos;
    if (error == 0 && !listed && !droppedUnverified) __builtin_trap();
    if (listed && error != 0 && error != ROM_ERR_DEVICE && error != ROM_ERR_OEM && error != ROM_ERR_SAME_VERSION)
        __builtin_trap();
    return 0;
}
