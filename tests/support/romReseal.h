#pragma once
// Makes the checks of a mutated ROM image hold again, so that fuzz harnesses and tests get
// past the CRCs to the fields (and the signature) behind them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "firmware/firmwareUpgrade.h"

namespace fuzzrom {

using namespace romLayout;

// The CRC of a header or the check of a block's data over an aligned copy.
inline uint32_t checkOf(const uint8_t* p, size_t size, uint8_t kind) {
    std::vector<uint32_t> words(size / 4 + 1);
    std::memcpy(words.data(), p, size);
    return kind == kVerifySum ? sum32(0, words.data(), size) : romLayout::crc32(0, words.data(), size);
}
inline void resealHeader(std::vector<uint8_t>& image, size_t at, size_t size, size_t crcAt) {
    std::vector<uint32_t> words(size / 4 + 1);
    std::memcpy(words.data(), image.data() + at, size);
    put32(&image[at + crcAt], headerCrc(reinterpret_cast<unsigned char*>(words.data()), size, crcAt));
}

// Makes the checks of a mutated image hold again, as far as its sizes allow.
inline void reseal(std::vector<uint8_t>& image, unsigned options) {
    if (image.size() < kRomVersionAt) return;
    const size_t romSize = get32(&image[kRomSizeAt]);
    if (romSize < kRomVersionAt || romSize > image.size()) return;
    if (options & 1) resealHeader(image, 0, romSize, kRomCrcAt);
    size_t at = romSize;
    for (int i = 0; i < 64 && at + kBlkModuleVersionAt <= image.size(); ++i) {
        const size_t size = get32(&image[at + kBlkSizeAt]);
        const size_t total = get32(&image[at + kBlkTotalAt]);
        if (size < kBlkModuleVersionAt || size > image.size() - at || total < size) return;
        if (options & 4) {
            const uint8_t kind = image[at + kBlkVerifyKindAt];
            size_t covered = std::min<size_t>(get32(&image[at + kBlkVerifyLengthAt]), total - size);
            covered = std::min(covered, image.size() - at - size);
            if (kind == kVerifyCrc || kind == kVerifySum) put32(&image[at + kBlkVerifyValueAt], checkOf(&image[at + size], covered, kind));
        }
        if (options & 2) resealHeader(image, at, size, kBlkCrcAt);
        if (total > image.size() - at) return;
        at += total;
    }
}

}  // namespace fuzzrom
