// One parser for the extension blocks a server sends: each type at most once (RFC 8446
// section 4.2), and only the types the message may carry here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tlsclient/hello.h"
#include "internal/tlsclient/keys.h"
#include "internal/tlsclient/record.h"

namespace numir::tlsclient {

// What a message may carry: the types expected in it. A type outside the table is refused
// with unsupported_extension when the hello never offered it, and with illegal_parameter
// when it was offered but does not belong in this message.
struct ExtensionTable {
  std::span<const uint16_t> expected;
  // Whether the hello offered the type (a response to anything else is unsolicited).
  const HelloSpec* offered = nullptr;
  // Every offered type is expected (the TLS 1.2 ServerHello answers the hello's own list).
  bool any_offered = false;
  // The alert for a type sent twice: TLS 1.3's own messages (ServerHello, HelloRetryRequest,
  // certificate entries) take illegal_parameter, as Chrome sends.
  uint8_t repeat_alert = kAlertDecodeError;
};

struct ServerExtension {
  uint16_t type = 0;
  ByteView body;
};

struct ExtensionProblem {
  uint8_t alert = 0;
  base::Error err;
  explicit operator bool() const { return alert != 0; }
};

class ServerExtensions {
 public:
  // Parses a block's content (after its 2-byte length); `where` names the message in errors.
  static ServerExtensions Parse(ByteView block, const ExtensionTable& table, std::string_view where);
  const ExtensionProblem& problem() const { return problem_; }
  // Narrows an already parsed block to a stricter table (once the message's kind is known).
  ExtensionProblem Restrict(const ExtensionTable& table, std::string_view where) const;
  std::optional<ByteView> Find(uint16_t type) const;
  const std::vector<ServerExtension>& all() const { return list_; }

 private:
  std::vector<ServerExtension> list_;
  ExtensionProblem problem_;
};

// Whether the HelloSpec carries an extension of the type.
bool Offers(const HelloSpec& spec, uint16_t type);

}  // namespace numir::tlsclient
