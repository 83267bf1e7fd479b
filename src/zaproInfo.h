#pragma once
#include <cstddef>
#include <cstring>

// Payload of message 0xb0001 with wParam 2; a fixed layout shared between applications.
struct ZaproInfo {
    char user[100];
    char password[100];
    char url[356];
    char comAesKey[32];
    char macAesKey[32];
};
static_assert(sizeof(ZaproInfo) == 620, "ZaproInfo layout is fixed");

// A record from a message payload: false when it is short; every text ends inside its field.
inline bool zaproInfoFromPayload(const void* data, size_t size, ZaproInfo& out) {
    if (!data || size < sizeof(ZaproInfo)) return false;
    std::memcpy(&out, data, sizeof out);
    out.user[sizeof out.user - 1] = '\0';
    out.password[sizeof out.password - 1] = '\0';
    out.url[sizeof out.url - 1] = '\0';
    out.comAesKey[sizeof out.comAesKey - 1] = '\0';
    out.macAesKey[sizeof out.macAesKey - 1] = '\0';
    return true;
}
