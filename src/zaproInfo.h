#pragma once

// Payload of message 0xb0001 with wParam 2; a fixed layout shared between applications.
struct ZaproInfo {
    char user[100];
    char password[100];
    char url[356];
    char comAesKey[32];
    char macAesKey[32];
};
static_assert(sizeof(ZaproInfo) == 620, "ZaproInfo layout is fixed");
