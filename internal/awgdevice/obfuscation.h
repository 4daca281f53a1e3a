// AmneziaWG's disguises of the WireGuard wire format: junk datagrams and special datagrams
// before an initiation, random padding in front of each message kind, and message-type
// headers drawn from ranges. With every setting at its default the wire format is
// WireGuard's, byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace numir::awgdevice {

inline constexpr int64_t kMaxPadding = 1024;
inline constexpr int64_t kMaxJunkCount = 128;
inline constexpr int64_t kMaxJunkSize = 1280;
inline constexpr size_t kMaxSpecialSize = 4096;
inline constexpr size_t kHeaderNonceSize = 12;
// The longest span header protection covers: a whole initiation.
inline constexpr size_t kMaxMaskedSize = 148;

struct HeaderRange {
  uint32_t lo = 0, hi = 0;
  bool Contains(uint32_t v) const { return v >= lo && v <= hi; }
};

// One piece of a special-packet template.
struct TemplatePart {
  enum class Kind {
    kBytes, kRandom, kRandomLetters, kRandomDigits, kCounter, kTimestamp, kData, kDataBase64, kDataSize
  } kind;
  std::vector<uint8_t> bytes;  // kBytes
  size_t length = 0;           // the random kinds and kDataSize
};

// Parses the tags <b HEX> (with or without "0x"), <r N>, <rc N>, <rd N>, <t>, <c>, <d>, <ds>
// and <dz N>, read as the protocol's reference daemon reads them: a tag's first word names
// it and its second is the argument, further words and text outside the tags are ignored.
// No tag at all gives no parts (the packet is not sent).
base::Result<std::vector<TemplatePart>> ParseTemplate(std::string_view text);
// Renders a template; counter and unix_seconds fill <c> and <t> (4 bytes, big-endian). data
// feeds <d> (copied), <ds> (unpadded standard base64) and <dz N> (its length, N bytes
// big-endian); special packets carry none.
void RenderTemplate(const std::vector<TemplatePart>& parts, uint32_t counter, uint32_t unix_seconds,
                    std::vector<uint8_t>& out, std::span<const uint8_t> data = {});

struct Obfuscation {
  int64_t jc = 0, jmin = 0, jmax = 0;
  // Padding in front of initiation, response, cookie reply and transport messages.
  std::array<int64_t, 4> pad{0, 0, 0, 0};
  std::array<HeaderRange, 4> header{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
  std::array<std::string, 5> special;  // i1..i5 as configured
  std::array<std::vector<TemplatePart>, 5> special_parts;
  // When set, each message's header is XORed with a ChaCha20 keystream under this key whose
  // nonce is the first 12 bytes of the datagram (the start of its padding): a handshake
  // message whole, a transport message's 16-byte header. Every padding must then be at least
  // kHeaderNonceSize.
  std::array<uint8_t, 32> header_protection_key{};
  bool has_header_protection_key = false;
  int64_t content_padding_addition = 0;

  bool HeadersDefault() const;
  // Checks limits and that the four header ranges are disjoint.
  base::Status Validate() const;
  // A header value for message kind type (1..4), random inside its range.
  uint32_t PickHeader(uint32_t type) const;
  // Bytes of padding in front of message kind type.
  size_t Pad(uint32_t type) const { return size_t(pad[type - 1]); }
  // XORs out with the header protection keystream of a datagram that begins with nonce
  // (kHeaderNonceSize bytes), from the keystream's start. Nothing without a key.
  void MaskHeader(const uint8_t* nonce, std::span<uint8_t> out) const;
};

// Which message kinds a datagram may be, judged by its size and the header at each kind's
// offset. More than one can be true; the receiver settles it by authenticating.
struct Classification {
  bool initiation = false, response = false, cookie = false, transport = false;
};
// mask: the datagram's header protection keystream (kMaxMaskedSize bytes), or null without
// header protection.
Classification Classify(const Obfuscation& o, std::span<const uint8_t> datagram, const uint8_t* mask = nullptr);

}  // namespace numir::awgdevice
