#include "internal/base/inet_checksum.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace numir::base {

namespace {

// Folds to 16 bits with end-around carries: nonzero stays nonzero.
uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

// The ones' complement sum does not depend on byte order (RFC 1071): eight bytes at a time
// in the machine's order, their 32-bit halves into four accumulators (no carry is lost below
// 2^32 words), folded and swapped to the words' big-endian order at the end. Folded, a
// nonzero sum stays nonzero, so the result folds as the word by word sum would. With dst,
// the bytes are copied there on the way.
template <bool kCopy>
uint64_t Sum(uint8_t* dst, const uint8_t* p, size_t n, uint64_t sum) {
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
#if defined(__SSE2__)
  // 64 bytes a step, the 32-bit words widened into 64-bit lanes of four registers: a third of
  // the instructions of the scalar step below, which does the rest.
  if (n >= 64) {
    const __m128i z = _mm_setzero_si128();
    __m128i s0 = z, s1 = z, s2 = z, s3 = z;
    while (n >= 64) {
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
      const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
      if constexpr (kCopy) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), v1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), v2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), v3);
        dst += 64;
      }
      s0 = _mm_add_epi64(s0, _mm_unpacklo_epi32(v0, z));
      s1 = _mm_add_epi64(s1, _mm_unpackhi_epi32(v0, z));
      s2 = _mm_add_epi64(s2, _mm_unpacklo_epi32(v1, z));
      s3 = _mm_add_epi64(s3, _mm_unpackhi_epi32(v1, z));
      s0 = _mm_add_epi64(s0, _mm_unpacklo_epi32(v2, z));
      s1 = _mm_add_epi64(s1, _mm_unpackhi_epi32(v2, z));
      s2 = _mm_add_epi64(s2, _mm_unpacklo_epi32(v3, z));
      s3 = _mm_add_epi64(s3, _mm_unpackhi_epi32(v3, z));
      p += 64;
      n -= 64;
    }
    uint64_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(s0, s2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), _mm_add_epi64(s1, s3));
    a0 = lanes[0];
    a1 = lanes[1];
    a2 = lanes[2];
    a3 = lanes[3];
  }
#endif
  while (n >= 16) {
    uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    if constexpr (kCopy) {
      std::memcpy(dst, &w0, 8);
      std::memcpy(dst + 8, &w1, 8);
      dst += 16;
    }
    a0 += w0 & 0xffffffff;
    a1 += w0 >> 32;
    a2 += w1 & 0xffffffff;
    a3 += w1 >> 32;
    p += 16;
    n -= 16;
  }
  uint64_t wide = (a0 & 0xffffffff) + (a0 >> 32) + (a1 & 0xffffffff) + (a1 >> 32) + (a2 & 0xffffffff) +
                  (a2 >> 32) + (a3 & 0xffffffff) + (a3 >> 32);
  uint16_t folded = Fold(wide);
  if constexpr (std::endian::native == std::endian::little) folded = uint16_t(folded << 8 | folded >> 8);
  sum += folded;
  if constexpr (kCopy) std::memcpy(dst, p, n);
  while (n >= 2) {
    sum += uint64_t(p[0]) << 8 | p[1];
    p += 2;
    n -= 2;
  }
  if (n) sum += uint64_t(p[0]) << 8;
  return sum;
}

}  // namespace

uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  return Sum<false>(nullptr, data.data(), data.size(), sum);
}

uint64_t ChecksumCopy(uint8_t* dst, const uint8_t* src, size_t n, uint64_t sum) { return Sum<true>(dst, src, n, sum); }

uint16_t ChecksumFold(uint64_t sum) { return Fold(sum); }

}  // namespace numir::base
