// The payload of an "xray" rung: VLESS over REALITY in the "vision" or "xhttp" family,
// with an optional nested AmneziaWG payload. Pure: no state, no files, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/awgopaque/awgopaque.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"

namespace numir::xrayrung {

inline const base::Error ErrMalformedPayload = base::NewError("xrayrung: malformed payload");
inline const base::Error ErrNotClimbable = base::NewError("xrayrung: rung a device could not climb");

inline constexpr size_t kMaxPayload = 8192;
// The only hello an xray rung may present.
inline const std::vector<std::string> kFingerprints{"chrome_2609"};

// The family's parameters.
struct Params {
  std::string UUID;
  std::string ServerName;
  std::string PublicKey;
  std::string ShortID;
  std::string Fingerprint;
  std::string Flow;
  std::string Path;
  std::string Mode;
  std::string SpiderX;
  std::string Target;

  bool operator==(const Params&) const = default;
  static constexpr std::string_view kJsonName = "params";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("uuid", &Params::UUID),
                      Field("serverName", &Params::ServerName),
                      Field("publicKey", &Params::PublicKey),
                      Field("shortId", &Params::ShortID, OmitEmpty),
                      Field("fingerprint", &Params::Fingerprint, OmitEmpty),
                      Field("flow", &Params::Flow, OmitEmpty),
                      Field("path", &Params::Path, OmitEmpty),
                      Field("mode", &Params::Mode, OmitEmpty),
                      Field("spiderX", &Params::SpiderX, OmitEmpty),
                      Field("target", &Params::Target)};
  }
};

struct Config {
  int64_t Version = 0;
  std::string ProfileID;  // optional, not checked
  std::string Family;
  base::json::Raw Params;
  std::optional<awgopaque::Config> AWG;

  base::Status Validate() const;

  bool operator==(const Config&) const = default;
  static constexpr std::string_view kJsonName = "Config";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("version", &Config::Version), Field("profileId", &Config::ProfileID, OmitEmpty),
                      Field("family", &Config::Family), Field("params", &Config::Params),
                      Field("awg", &Config::AWG, OmitEmpty)};
  }
};

base::Result<Config> Parse(std::string_view raw);
// The parameter rules of a family; the error has no sentinel of its own.
base::Status check(const Params& p, std::string_view family);
bool Present(std::string_view raw);
// The "family" member read leniently; "" when the payload is too large or not one JSON value.
std::string FamilyOf(std::string_view raw);
// 0 for "vision", 1 for anything else.
int FamilyRank(std::string_view family);
// "xray.xhttp.v1" for "xhttp", else "xray.v1".
std::string CapabilityFor(std::string_view family);
// A rung's payload read once: whether it is there, its family (as FamilyOf reads it) and
// the strict reading. Every check of a rung takes this rather than the text.
struct Payload {
  bool present = false;
  std::string family;
  base::Result<Config> config;
};
Payload Read(std::string_view raw);
// How an "xray" rung must be declared; rungs of other kinds pass.
base::Status CheckRung(std::string_view id, std::string_view kind, bool required, bool primary,
                       const std::vector<std::string>& capabilities, bool has_engine, std::string_view ingress_addr,
                       int64_t ingress_port, std::string_view ingress_proto, const Payload& payload);
// Masks user ids, keys and per-user paths before a text is logged.
std::string Redact(std::string_view text);
// Whether the text names the product in any letter case.
bool branded(std::string_view text);

}  // namespace numir::xrayrung
