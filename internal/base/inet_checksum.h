// The Internet checksum (RFC 1071): ones' complement sums of 16-bit big-endian words.
#pragma once

#include <cstdint>

#include <span>

namespace numir::base {

// Adds data to a running sum (not folded); an odd final byte counts as its high half.
uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum = 0);
// Copies n bytes from src to dst (not overlapping) and adds them to a running sum as
// ChecksumAdd would: one pass over the bytes instead of two.
uint64_t ChecksumCopy(uint8_t* dst, const uint8_t* src, size_t n, uint64_t sum = 0);
// Folds a running sum to 16 bits (not complemented).
uint16_t ChecksumFold(uint64_t sum);

}  // namespace numir::base
