/*
 * Turns messages and reply records into byte arrays and back. encodeMessage fills a fixed 32-byte
 * header through putLe and appends the extra bytes; msgDecodeDatagram checks such a header and
 * reads it back through getLe. encodeRecord fills the nine-byte records of the reply channel.
 */
#define MSGBUS_INTERNAL
#include "platform/msgWire.h"

#include <cstring>

namespace ns_msgbus {

void putLe(unsigned char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t getLe(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

std::vector<unsigned char> encodeMessage(const msgObject& msg, bool sync) {
    const std::vector<unsigned char>& extra = busAccess::extra(msg);
    std::vector<unsigned char> out(kHeaderSize + extra.size());
    unsigned char* p = out.data();
    putLe(p, kMagic, 4);
    putLe(p + 4, kVersion, 2);
    putLe(p + 6, sync ? kFlagSync : 0, 2);
    putLe(p + 8, msg.message, 4);
    putLe(p + 12, extra.size(), 4);
    putLe(p + 16, uint64_t(msg.wParam), 8);
    putLe(p + 24, uint64_t(int64_t(msg.lParam)), 8);
    if (!extra.empty()) std::memcpy(p + kHeaderSize, extra.data(), extra.size());
    return out;
}

void encodeRecord(unsigned char (&rec)[kRecordSize], uint8_t type, int64_t value) {
    rec[0] = type;
    putLe(rec + 1, uint64_t(value), 8);
}

}  // namespace ns_msgbus

using namespace ns_msgbus;

// Both outputs are written after the last check, so an error text means sync and msg are
// untouched. The size must match exactly: 37 received bytes need an extra size field of 5.
const char* msgDecodeDatagram(const unsigned char* p, size_t n, bool& sync, msgObject& msg) {
    if (n < kHeaderSize) return "short datagram";
    if (getLe(p, 4) != kMagic) return "bad magic";
    if (getLe(p + 4, 2) != kVersion) return "unknown version";
    if (getLe(p + 12, 4) != n - kHeaderSize) return "extra size mismatch";
    sync = (getLe(p + 6, 2) & kFlagSync) != 0;
    msg.message = static_cast<UINT>(getLe(p + 8, 4));
    msg.wParam = static_cast<WPARAM>(getLe(p + 16, 8));
    msg.lParam = static_cast<LPARAM>(int64_t(getLe(p + 24, 8)));
    busAccess::extra(msg).assign(p + kHeaderSize, p + n);
    return nullptr;
}
