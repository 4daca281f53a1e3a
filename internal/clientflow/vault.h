// The device identity store: identity.json as the only copy of the identity, the rules
// that make a stored identity usable, and the per-device salt.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/duration.h"
#include "internal/clientflow/client.h"

namespace numir::clientflow {

inline constexpr std::string_view kIdentityFile = "identity.json";
inline constexpr int kMirrorTries = 20;
inline constexpr base::Duration kMirrorPause = 5 * base::Millisecond;

bool identityUsable(const Identity* id);
std::pair<std::optional<Identity>, bool> parseIdentity(std::string_view bytes);
// The compact JSON of the record; a failure is a program fault.
std::string mustMarshal(const Identity& id);
// 16 lower-case hexadecimal characters of SHA-256 over the label, a zero byte and the
// device public key text.
std::string recoverySaltOf(std::string_view device_public);

// Creating a pending identity in a directory is serialised by this mutex, shared by every
// client of the directory in the process; it is never held across a network exchange.
std::mutex& identityMutexFor(std::string_view dir);

// A fresh X25519 tunnel key: standard base64 of the clamped private key and of the public key.
base::Result<std::pair<std::string, std::string>> newTunnelKey();

}  // namespace numir::clientflow
