// Feeds raw bytes to the bus datagram decoder, as a hostile local peer could send them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/msgbus.h"

namespace {
uint64_t le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    msgObject msg;
    bool sync = false;
    const char* why = msgDecodeDatagram(data, size, sync, msg);
    if (why) return 0;
    // Accepted: every field must be what the bytes say.
    if (size < 32 || msg.message != UINT(le(data + 8, 4)) || msg.wParam != WPARAM(le(data + 16, 8)) ||
        msg.lParam != LPARAM(int64_t(le(data + 24, 8))) || size_t(msg.GetExtraSize()) != size - 32 ||
        sync != ((le(data + 6, 2) & 1) != 0) || msg.IsSync())
        std::abort();
    if (msg.GetExtraSize() > 0 && std::memcmp(msg.GetExtraData(), data + 32, size - 32) != 0) std::abort();
    return 0;
}
