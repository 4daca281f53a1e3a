// The web carrier's wire helpers, shared by the client and the node side: the session
// cookie value and the download frame reader.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/relay/relay.h"

namespace numir::webcarrier {

inline const base::Error ErrFrameTooLarge = base::NewError("webcarrier: frame too large");
inline constexpr std::string_view kCookieName = "__Host-sid";
inline constexpr size_t kMaxFrame = 2048;

struct Token {
  std::array<uint8_t, 16> SessionID{};
  std::array<uint8_t, relay::kTokenSize> Auth{};
  // "w1." + base64url(session id) + "." + base64url(token), unpadded.
  std::string Encode() const;
};

// A fresh token for one request of the session.
base::Result<Token> NewToken(const std::array<uint8_t, 16>& session_id, base::ByteView psk, base::Time now);

// A byte stream the frames are read from (a response body).
class Reader {
 public:
  virtual ~Reader() = default;
  // At least one byte; 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// The payload's length (0 for a beat); a length above the buffer is refused.
base::Result<size_t> ReadFrame(Reader& r, std::span<uint8_t> buf);

}  // namespace numir::webcarrier
