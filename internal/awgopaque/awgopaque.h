// The AmneziaWG parameter payload a rung carries: junk packets, padding, the four
// message-type headers and their bands, i-packets, header protection and timers.
// Pure: no state, no files, no clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"

namespace numir::awgopaque {

inline const base::Error ErrUnsupportedVersion = base::NewError("awgopaque: unsupported opaque config version");
inline const base::Error ErrMalformedPayload = base::NewError("awgopaque: malformed opaque config");
inline const base::Error ErrPayloadTooLarge = base::NewError("awgopaque: opaque config exceeds its bound");
inline const base::Error ErrOutOfRange = base::NewError("awgopaque: parameter out of range");
inline const base::Error ErrContradictsEngine =
    base::NewError("awgopaque: opaque config contradicts the rung's engine block");

inline constexpr size_t kMaxPayload = 4096;
inline constexpr size_t kMaxSpec = 512;
inline constexpr int kMaxTags = 16;
inline constexpr int64_t kMaxPacket = 1280;
inline constexpr uint32_t kMaxHWidth = 1u << 24;

// What an older client reads from a rung's engine block instead of the payload.
struct Legacy {
  int64_t Jc = 0, Jmin = 0, Jmax = 0, S1 = 0, S2 = 0;
  uint32_t H1 = 0, H2 = 0, H3 = 0, H4 = 0;
  bool operator==(const Legacy&) const = default;
};

struct Params {
  int64_t Jc = 0;
  int64_t Jmin = 0;
  int64_t Jmax = 0;
  int64_t S1 = 0;
  int64_t S2 = 0;
  int64_t S3 = 0;
  int64_t S4 = 0;
  uint32_t H1 = 0;
  uint32_t H2 = 0;
  uint32_t H3 = 0;
  uint32_t H4 = 0;
  uint32_t HWidth = 0;
  std::string I1, I2, I3, I4, I5;
  std::string HeaderProtectionKey;  // secret: base64 of 32 bytes
  int64_t ContentPaddingAddition = 0;
  int64_t RekeyAfterSeconds = 0;
  int64_t KeepaliveTimeoutSeconds = 0;
  int64_t RejectAfterSeconds = 0;
  int64_t MaxHandshakeAttempts = 0;

  // Checks against a payload of the given version.
  base::Status Validate() const;
  Legacy Projection() const { return {Jc, Jmin, Jmax, S1, S2, H1, H2, H3, H4}; }

  bool operator==(const Params&) const = default;
  static constexpr std::string_view kJsonName = "Params";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("jc", &Params::Jc),
                      Field("jmin", &Params::Jmin),
                      Field("jmax", &Params::Jmax),
                      Field("s1", &Params::S1),
                      Field("s2", &Params::S2),
                      Field("s3", &Params::S3),
                      Field("s4", &Params::S4),
                      Field("h1", &Params::H1),
                      Field("h2", &Params::H2),
                      Field("h3", &Params::H3),
                      Field("h4", &Params::H4),
                      Field("hWidth", &Params::HWidth, OmitEmpty),
                      Field("i1", &Params::I1, OmitEmpty),
                      Field("i2", &Params::I2, OmitEmpty),
                      Field("i3", &Params::I3, OmitEmpty),
                      Field("i4", &Params::I4, OmitEmpty),
                      Field("i5", &Params::I5, OmitEmpty),
                      Field("headerProtectionKey", &Params::HeaderProtectionKey, OmitEmpty),
                      Field("contentPaddingAddition", &Params::ContentPaddingAddition, OmitEmpty),
                      Field("rekeyAfterSeconds", &Params::RekeyAfterSeconds, OmitEmpty),
                      Field("keepaliveTimeoutSeconds", &Params::KeepaliveTimeoutSeconds, OmitEmpty),
                      Field("rejectAfterSeconds", &Params::RejectAfterSeconds, OmitEmpty),
                      Field("maxHandshakeAttempts", &Params::MaxHandshakeAttempts, OmitEmpty)};
  }
};

struct Config {
  int64_t Version = 0;
  std::string ProfileID;  // optional
  awgopaque::Params Params;

  base::Status Validate() const;

  bool operator==(const Config&) const = default;
  static constexpr std::string_view kJsonName = "Config";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("version", &Config::Version),
                      Field("profileId", &Config::ProfileID, base::json::OmitEmpty),
                      Field("params", &Config::Params)};
  }
};

// Whether a rung carries a payload: neither empty nor null once white space is trimmed.
bool Present(std::string_view raw);
// The declared version, read cheaply; the whole input must still be one JSON value.
base::Result<int64_t> PeekVersion(std::string_view raw);
// The strict reading of a payload, validated.
base::Result<Config> Parse(std::string_view raw);
// Checks one i-packet specification (name is "i1".."i5").
base::Status ValidateObfSpec(std::string_view name, std::string_view spec);
// A rung's engine block must equal the projection of its payload.
base::Status CheckProjection(const Legacy& engine, const Params& payload);

}  // namespace numir::awgopaque
