// Fleet-wide bearer tokens: a 32-byte shared key turned into a short HMAC token that
// binds the request method and path and changes every 300 seconds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace numir::fleetcred {

inline constexpr size_t kKeySize = 32;
inline constexpr int64_t kWindowSeconds = 300;

inline const base::Error ErrNoKey = base::NewError("fleetcred: no key");

// 64 hex digits, or standard / URL-safe base64 with or without padding, of 32 bytes.
// Errors never carry the key text.
base::Result<base::Bytes> ParseKey(std::string_view text);

// "Bearer " and the unpadded base64url of the MAC; the method is compared in upper case.
base::Result<std::string> Mint(base::ByteView key, std::string_view method, std::string_view path, base::Time t);

std::array<uint8_t, 16> Mac(base::ByteView key, std::string_view method, std::string_view path, int64_t window);
int64_t WindowOf(base::Time t);
bool IsHex(std::string_view text);

}  // namespace numir::fleetcred
