// The payload of an "ntls" rung: relay endpoints pinned by certificate or public-key
// digest, the pre-shared key, the hello fingerprint, time-outs and back-offs, and an
// optional nested AmneziaWG payload. Pure: no state, no files, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/awgopaque/awgopaque.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"

namespace numir::ntls {

inline const base::Error ErrUnsupportedVersion = base::NewError("ntls: unsupported opaque config version");
inline const base::Error ErrMalformedPayload = base::NewError("ntls: malformed opaque config");
inline const base::Error ErrPayloadTooLarge = base::NewError("ntls: opaque config exceeds its bound");
inline const base::Error ErrOutOfRange = base::NewError("ntls: parameter out of range");
inline const base::Error ErrNotClimbable = base::NewError("ntls: rung a device could not climb");

inline constexpr size_t kMaxPayload = 8192;
inline constexpr size_t kMaxEndpoints = 8;
// The hello profiles this build can present, in the order refusals list them.
inline const std::vector<std::string> kFingerprints{"chrome", "chrome_2609", "edge", "firefox", "ios", "safari"};

struct Endpoint {
  std::string ID;          // optional
  std::string Addr;        // an IP literal
  int64_t Port = 0;
  std::string ServerName;  // optional
  std::string CertSHA256;  // hex or base64 of 32 bytes
  std::string SPKISHA256;  // optional, version 2 only

  // "addr:port", the address bracketed when it holds ":".
  std::string Address() const;
  // The id, else Address().
  std::string Label() const;
  // The decoded pins; empty when absent or undecodable.
  base::Bytes PinBytes() const;
  base::Bytes SPKIBytes() const;

  bool operator==(const Endpoint&) const = default;
  static constexpr std::string_view kJsonName = "Endpoint";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("id", &Endpoint::ID, OmitEmpty),
                      Field("addr", &Endpoint::Addr),
                      Field("port", &Endpoint::Port),
                      Field("serverName", &Endpoint::ServerName, OmitEmpty),
                      Field("certSha256", &Endpoint::CertSHA256, OmitEmpty),
                      Field("spkiSha256", &Endpoint::SPKISHA256, OmitEmpty)};
  }
};

struct Config {
  int64_t Version = 0;
  std::string ProfileID;  // optional
  std::vector<Endpoint> Endpoints;
  std::string PSK;  // secret: hex or base64 of 32 bytes
  std::vector<std::string> ALPN;
  std::string Fingerprint;
  std::string MinTLSVersion;
  int64_t DialTimeoutMs = 0;
  int64_t HandshakeTimeoutMs = 0;
  int64_t InitialBackoffMs = 0;
  int64_t MaxBackoffMs = 0;
  std::optional<awgopaque::Config> AWG;

  base::Status Validate() const;
  // The decoded pre-shared key; empty when the text does not decode.
  base::Bytes PSKBytes() const;

  bool operator==(const Config&) const = default;
  static constexpr std::string_view kJsonName = "Config";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("version", &Config::Version),
                      Field("profileId", &Config::ProfileID, OmitEmpty),
                      Field("endpoints", &Config::Endpoints),
                      Field("psk", &Config::PSK),
                      Field("alpn", &Config::ALPN, OmitEmpty),
                      Field("fingerprint", &Config::Fingerprint, OmitEmpty),
                      Field("minTlsVersion", &Config::MinTLSVersion, OmitEmpty),
                      Field("dialTimeoutMs", &Config::DialTimeoutMs, OmitEmpty),
                      Field("handshakeTimeoutMs", &Config::HandshakeTimeoutMs, OmitEmpty),
                      Field("initialBackoffMs", &Config::InitialBackoffMs, OmitEmpty),
                      Field("maxBackoffMs", &Config::MaxBackoffMs, OmitEmpty),
                      Field("awg", &Config::AWG, OmitEmpty)};
  }
};

base::Result<int64_t> PeekVersion(std::string_view raw);
base::Result<Config> Parse(std::string_view raw);
// "ntls.v1" below version 2, else "ntls.v2".
std::string CapabilityFor(int64_t version);

// A key or pin text of n bytes, as hex (any case, colons allowed) or standard base64. A
// decodable text of another length comes back as it decoded, for the caller to refuse.
// The errors never quote the text.
base::Result<base::Bytes> DecodeKey(std::string_view text, size_t n);

// A rung's payload read once: whether it is there, its declared version and the strict
// reading. Every check of a rung takes this rather than the text.
struct Payload {
  bool present = false;
  base::Result<int64_t> version;
  base::Result<Config> config;
};
Payload Read(std::string_view raw);

// How an "ntls" rung must be declared so that installed clients that cannot climb it
// stay safe; rungs of other kinds pass.
base::Status CheckRung(std::string_view id, std::string_view kind, bool required, bool primary,
                       const std::vector<std::string>& capabilities, bool has_engine, const Payload& payload);

// The configuration reduced to one endpoint: the one at the exit, else the first, placed
// at the dial address when one is given, else at the exit. The input is not changed.
base::Result<std::pair<Config, Endpoint>> NarrowTo(const Config* c, std::string_view exit_addr, int64_t exit_port,
                                                   std::string_view dial_addr, int64_t dial_port);

}  // namespace numir::ntls
