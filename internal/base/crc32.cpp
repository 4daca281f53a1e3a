#include "internal/base/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace numir::base {

uint32_t CRC32IEEEUpdate(uint32_t crc, std::string_view data) {
  uLong c = crc;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  // zlib's length is a uInt: feed larger inputs in pieces.
  while (left > 0) {
    const size_t n = std::min<size_t>(left, UINT_MAX);
    c = ::crc32(c, p, static_cast<uInt>(n));
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

uint32_t CRC32IEEE(std::string_view data) { return CRC32IEEEUpdate(0, data); }

}  // namespace numir::base
