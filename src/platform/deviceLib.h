#pragma once
#include <ctime>
#include <string>

// The phone's device library: identity, clock and network type, and the cipher for
// stored passwords.

// MAC of eth0 as 12 lowercase hex digits ("" when there is no such interface).
const char* netGetMACText(int iface, int upper);
time_t netGetLocalTime();
int netIsTrustedLocalTime();  // nonzero when the clock is synchronised
// Tests decide the clock's trust in-process: 0 or 1 forces it, -1 goes back to the kernel.
void netSetTrustedTimeOverride(int trusted);
int netGetNetworkType();      // 0 permits the DHCP-option launch

// Reversible encryption of stored passwords under the device's own key. out is a zeroed
// buffer of 160 bytes; returns 0 on success, -1 on failure (out left empty).
constexpr int kPwDataSize = 160;
int pw_data_encrypt(const char* text, char* out);
int pw_data_decrypt(const char* text, char* out);
