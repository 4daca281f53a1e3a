#include "internal/base/inet_checksum.h"

#include <cstring>

namespace numir::base {

uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Four bytes at a time into a 64-bit accumulator; the carries fold at the end.
  while (n >= 4) {
    sum += uint64_t(p[0]) << 8 | p[1];
    sum += uint64_t(p[2]) << 8 | p[3];
    p += 4;
    n -= 4;
  }
  while (n >= 2) {
    sum += uint64_t(p[0]) << 8 | p[1];
    p += 2;
    n -= 2;
  }
  if (n) sum += uint64_t(p[0]) << 8;
  return sum;
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

}  // namespace numir::base
