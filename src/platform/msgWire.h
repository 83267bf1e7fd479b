#pragma once
// The bus's byte formats: the datagram that carries a message between endpoints, and the
// records of a synchronous sender's reply channel.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/msgbusInternal.h"

namespace ns_msgbus {

// Datagram layout, all little-endian: magic u32, version u16, flags u16, id u32,
// extra size u32, wParam u64, lParam i64, then the extra bytes.
constexpr uint32_t kMagic = 0x4d42535a;
constexpr uint16_t kVersion = 1;
constexpr uint16_t kFlagSync = 1;
constexpr size_t kHeaderSize = 32;
constexpr size_t kMaxDatagram = 65536;
constexpr size_t kMaxExtra = kMaxDatagram - kHeaderSize;
// Reply channel records: type u8 then value i64.
constexpr uint8_t kRecordReply = 1;
constexpr uint8_t kRecordDone = 2;
constexpr size_t kRecordSize = 9;

void putLe(unsigned char* p, uint64_t v, int bytes);
uint64_t getLe(const unsigned char* p, int bytes);

std::vector<unsigned char> encodeMessage(const msgObject& msg, bool sync);
// The decoder is msgDecodeDatagram of platform/msgbus.h.

void encodeRecord(unsigned char (&rec)[kRecordSize], uint8_t type, int64_t value);

}  // namespace ns_msgbus
