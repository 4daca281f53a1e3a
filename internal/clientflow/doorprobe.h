// The pieces of the door transport that the door race's probe needs: the pin parser and
// check, the certificate-window error, the camouflaged pinned handshake with the
// process's session-ticket cache, and the dial hooks of the control protector.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/door/door.h"
#include "internal/ndial/ndial.h"

namespace numir::clientflow {

// Build settings of door connections.
std::string_view HelloProfile();     // "chrome_2609"
std::string_view AllowPlainHello();  // empty: the plain hello is not acknowledged
std::string_view CamoServerName();   // empty: no server name unless the door has one
std::string_view CamoALPN();         // empty: the profile's own protocols

using Pin = std::array<uint8_t, 32>;

// A pinned certificate outside its validity window.
struct certWindowError {
  std::string Door;
  bool NotYet = false;
  base::Time Now;
  base::Time NotBefore;
  base::Time NotAfter;

  std::string Error() const;
  base::Error AsError() const;
};

base::Result<Pin> parsePin(std::string_view text);
// Compares the SHA-256 of the first certificate's public key with the pin, then checks
// its window against the system clock.
ndial::VerifyPeerFunc pinVerifier(const door::Door& d, const Pin& pin);
base::Status plainHelloPermitted();

std::shared_ptr<ndial::SessionCache> sessionCache();
// 1 when a cache existed and was dropped, else 0.
int forgetSessions();

base::Result<std::unique_ptr<ndial::Conn>> camoHandshake(const base::Context& ctx, base::Conn conn, const Pin& pin,
                                                         const door::Door& d);

using DialContextFunc =
    std::function<base::Result<base::Conn>(const base::Context&, std::string_view network, std::string_view address)>;

// Installed and cleared together by the control protector; read at dial time.
struct DialHooks {
  DialContextFunc controlDialContext;
  std::function<bool()> directStandingDown;
};
void InstallDialHooks(DialHooks hooks);
DialHooks dialHooks();
// The stood-down predicate, false when none is installed.
bool directStandingDown();

// host:port with an IPv6 literal in brackets.
std::string doorAddress(const door::Door& d);

}  // namespace numir::clientflow
