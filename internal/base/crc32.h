// CRC-32 with the IEEE polynomial (the checksum of zip, PNG and Ethernet), through zlib.
#pragma once

#include <cstdint>
#include <string_view>

namespace numir::base {

uint32_t CRC32IEEE(std::string_view data);
// Continues a checksum over more bytes: CRC32IEEEUpdate(CRC32IEEE(a), b) == CRC32IEEE(a + b).
uint32_t CRC32IEEEUpdate(uint32_t crc, std::string_view data);

}  // namespace numir::base
