// Shared by the device's source files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/awgdevice/index_table.h"
#include "internal/awgdevice/noise.h"
#include "internal/awgdevice/obfuscation.h"
#include "internal/awgdevice/peer.h"

namespace numir::awgdevice {

// Room in front of a packet for the padding and the transport header.
inline constexpr size_t kHeadroom = kTransportHeaderSize + size_t(kMaxPadding);
inline constexpr size_t kMaxPacket = 65535;
inline constexpr size_t kSlot = kHeadroom + kMaxPacket + 16 + size_t(kMaxPadding) + 16;
inline constexpr size_t kBatch = 64;

// The inner packet's source or destination address and its length from the IP header.
inline bool InnerAddr(const uint8_t* p, size_t n, bool dst, const uint8_t** addr, int* bits, size_t* total) {
  if (n < 1) return false;
  int v = p[0] >> 4;
  if (v == 4 && n >= 20) {
    *addr = p + (dst ? 16 : 12);
    *bits = 32;
    *total = size_t(p[2]) << 8 | p[3];
    return true;
  }
  if (v == 6 && n >= 40) {
    *addr = p + (dst ? 24 : 8);
    *bits = 128;
    *total = (size_t(p[4]) << 8 | p[5]) + 40;
    return true;
  }
  return false;
}

}  // namespace numir::awgdevice
