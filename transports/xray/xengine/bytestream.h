// The byte streams the engine's layers are made of: each layer reads and writes the one below.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/error.h"

namespace numir::xengine::detail {

// An ordered, reliable stream of bytes both ways. One reader and one writer may work at
// once, each on its own thread; Close may come from any thread.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte; 0 once the peer ended the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
  // Ends the stream; blocked reads and writes return.
  virtual void Close() = 0;
  // The application protocol the TLS handshake agreed on, "" when none.
  virtual std::string Alpn() const { return ""; }
  // Writes dropped whole because the stream's queue was full (packet-up's uplink).
  virtual uint64_t Dropped() const { return 0; }
  // Whether the next write may carry several writes of the layer above at once, every byte
  // the same as the writes one by one would give (asked by the writer only).
  virtual bool Gathers() const { return false; }
};

// A value drawn evenly below `below` (0 for 0) from two random bytes.
inline uint16_t Random16(uint16_t below) {
  uint8_t b[2];
  base::RandomFill(b);
  return below == 0 ? 0 : uint16_t((uint32_t(b[0]) << 8 | b[1]) % below);
}

}  // namespace numir::xengine::detail
