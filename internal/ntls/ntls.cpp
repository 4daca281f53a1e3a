#include "internal/ntls/ntls.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/json_secret.h"
#include "internal/base/net.h"
#include "internal/base/trim_space.h"

namespace numir::ntls {

using base::Errorf;
using base::Fail;

namespace {

struct VersionProbe {
  int64_t Version = 0;
  static constexpr std::string_view kJsonName = "";
  static auto JsonFields() { return std::tuple{base::json::Field("version", &VersionProbe::Version)}; }
};

bool IsLiteralIP(std::string_view s) {
  auto ip = base::ParseAddr(s);
  return ip && ip->Zone().empty();
}

base::Status CheckPin(std::string_view name, std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::Ok();
  auto pin = DecodeKey(text, 32);
  if (!pin) return Fail(Errorf("%w: %s: %v", ErrMalformedPayload, name, pin.error()));
  if (pin->size() != 32) return Fail(Errorf("%w: %s is %d bytes, expected 32", ErrOutOfRange, name, pin->size()));
  return base::Ok();
}

base::Status CheckEndpoint(const Endpoint& e, int64_t version) {
  if (e.ID.size() > 64) return Fail(Errorf("%w: id is %d characters, limit %d", ErrOutOfRange, e.ID.size(), 64));
  if (!IsLiteralIP(e.Addr)) return Fail(Errorf("%w: addr %q is not a literal IP address", ErrOutOfRange, e.Addr));
  if (e.Port < 1 || e.Port > 65535) return Fail(Errorf("%w: port %d", ErrOutOfRange, e.Port));
  if (e.ServerName.size() > 253) {
    return Fail(Errorf("%w: serverName is %d characters, limit %d", ErrOutOfRange, e.ServerName.size(), 253));
  }
  if (!e.ServerName.empty() && base::ParseAddr(e.ServerName)) {
    return Fail(Errorf("%w: serverName %q is an IP address", ErrOutOfRange, e.ServerName));
  }
  const bool has_cert = !base::TrimSpace(e.CertSHA256).empty();
  const bool has_spki = !base::TrimSpace(e.SPKISHA256).empty();
  if (version < 2 && has_spki) {
    return Fail(Errorf("%w: spkiSha256 is a v%d field and this payload declares v%d; a v%d build in the field would "
                       "refuse this endpoint, so the publisher must not write it",
                       ErrMalformedPayload, 2, version, 1));
  }
  if (!has_cert && !has_spki) {
    return Fail(Errorf("%w: the endpoint carries neither certSha256 nor spkiSha256; a rung with no pin is a rung that "
                       "would accept any server",
                       ErrMalformedPayload));
  }
  NUMIR_TRY_STATUS(CheckPin("certSha256", e.CertSHA256));
  return CheckPin("spkiSha256", e.SPKISHA256);
}

base::Bytes DecodedOrEmpty(std::string_view text) {
  auto b = DecodeKey(text, 32);
  return b ? std::move(*b) : base::Bytes{};
}

}  // namespace

base::Result<base::Bytes> DecodeKey(std::string_view text, size_t n) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return Fail(base::NewError("empty"));
  std::string hex;
  for (char c : t) {
    if (c == ':') continue;
    hex.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  auto from_hex = base::HexDecode(hex);
  if (from_hex && from_hex->size() == n) return std::move(*from_hex);
  auto from_b64 = base::Base64Std.Decode(t);
  if (from_b64) return std::move(*from_b64);
  if (from_hex) return std::move(*from_hex);
  return Fail(base::NewError("neither base64 nor hex"));
}

std::string Endpoint::Address() const { return base::JoinHostPort(Addr, std::to_string(Port)); }

std::string Endpoint::Label() const { return ID.empty() ? Address() : ID; }

base::Bytes Endpoint::PinBytes() const { return DecodedOrEmpty(CertSHA256); }

base::Bytes Endpoint::SPKIBytes() const { return DecodedOrEmpty(SPKISHA256); }

base::Bytes Config::PSKBytes() const { return DecodedOrEmpty(PSK); }

std::string CapabilityFor(int64_t version) { return version < 2 ? "ntls.v1" : "ntls.v2"; }

base::Result<int64_t> PeekVersion(std::string_view raw) {
  if (raw.size() > kMaxPayload) {
    return Fail(Errorf("%w: %d bytes, limit %d", ErrPayloadTooLarge, raw.size(), kMaxPayload));
  }
  auto probe = base::json::Decode<VersionProbe>(raw);
  // The payload holds the pre-shared key, so the reader's text must not quote input.
  if (!probe) return Fail(Errorf("%w: %s", ErrMalformedPayload, base::json::TextWithoutInput(probe.error())));
  if (probe->Version <= 0) return Fail(Errorf("%w: payload declares no version", ErrMalformedPayload));
  return probe->Version;
}

namespace {

// The strict reading of a payload whose version was already read.
base::Result<Config> ParseVersioned(std::string_view raw, int64_t version) {
  if (version != 1 && version != 2) {
    return Fail(Errorf("%w: payload declares %d, this build understands %d..%d", ErrUnsupportedVersion, version, 1,
                       2));
  }
  base::json::DecodeOptions strict;
  strict.strict = true;
  auto cfg = base::json::Decode<Config>(raw, strict);
  if (!cfg) return Fail(Errorf("%w: %s", ErrMalformedPayload, base::json::TextWithoutInput(cfg.error())));
  NUMIR_TRY_STATUS(cfg->Validate());
  return std::move(*cfg);
}

}  // namespace

base::Result<Config> Parse(std::string_view raw) {
  NUMIR_TRY(int64_t version, PeekVersion(raw));
  return ParseVersioned(raw, version);
}

Payload Read(std::string_view raw) {
  Payload p;
  std::string_view t = base::TrimSpace(raw);
  p.present = !t.empty() && t != "null";
  p.version = PeekVersion(raw);
  p.config = p.version ? ParseVersioned(raw, *p.version) : base::Result<Config>(Fail(p.version.error()));
  return p;
}

base::Status Config::Validate() const {
  if (Version != 1 && Version != 2) return Fail(Errorf("%w: %d", ErrUnsupportedVersion, Version));
  if (ProfileID.size() > 64) {
    return Fail(Errorf("%w: profileId is %d characters, limit %d", ErrOutOfRange, ProfileID.size(), 64));
  }
  if (Endpoints.empty() || Endpoints.size() > kMaxEndpoints) {
    return Fail(Errorf("%w: %d endpoints, expected 1..%d", ErrOutOfRange, Endpoints.size(), kMaxEndpoints));
  }
  std::vector<std::string> seen;
  for (size_t i = 0; i < Endpoints.size(); i++) {
    if (auto st = CheckEndpoint(Endpoints[i], Version); !st) return Fail(Errorf("endpoint %d: %w", i, st.error()));
    std::string addr = Endpoints[i].Address();
    if (std::find(seen.begin(), seen.end(), addr) != seen.end()) {
      return Fail(Errorf("%w: endpoint %s appears twice", ErrOutOfRange, addr));
    }
    seen.push_back(std::move(addr));
  }
  auto psk = DecodeKey(PSK, 32);
  if (!psk) return Fail(Errorf("%w: psk: %v", ErrMalformedPayload, psk.error()));
  if (psk->size() != 32) return Fail(Errorf("%w: psk is %d bytes, expected %d", ErrOutOfRange, psk->size(), 32));
  if (ALPN.size() > 4) return Fail(Errorf("%w: %d alpn entries, limit %d", ErrOutOfRange, ALPN.size(), 4));
  for (const auto& a : ALPN) {
    if (a.empty() || a.size() > 16) return Fail(Errorf("%w: alpn entry %q", ErrOutOfRange, a));
  }
  if (!MinTLSVersion.empty() && MinTLSVersion != "1.2" && MinTLSVersion != "1.3") {
    return Fail(Errorf("%w: minTlsVersion %q", ErrOutOfRange, MinTLSVersion));
  }
  if (!Fingerprint.empty() && std::find(kFingerprints.begin(), kFingerprints.end(), Fingerprint) == kFingerprints.end()) {
    return Fail(Errorf("%w: fingerprint %q; this build presents %v", ErrOutOfRange, Fingerprint, kFingerprints));
  }
  const std::pair<std::string_view, int64_t> timeouts[] = {{"dialTimeoutMs", DialTimeoutMs},
                                                           {"handshakeTimeoutMs", HandshakeTimeoutMs}};
  for (auto [name, v] : timeouts) {
    if (v != 0 && (v < 500 || v > 60000)) {
      return Fail(Errorf("%w: %s=%d, expected %d..%d", ErrOutOfRange, name, v, 500, 60000));
    }
  }
  const std::pair<std::string_view, int64_t> backoffs[] = {{"initialBackoffMs", InitialBackoffMs},
                                                           {"maxBackoffMs", MaxBackoffMs}};
  for (auto [name, v] : backoffs) {
    if (v != 0 && (v < 1 || v > 300000)) {
      return Fail(Errorf("%w: %s=%d, expected 1..%d", ErrOutOfRange, name, v, 300000));
    }
  }
  if (InitialBackoffMs != 0 && MaxBackoffMs != 0 && MaxBackoffMs < InitialBackoffMs) {
    return Fail(Errorf("%w: initialBackoffMs %d exceeds maxBackoffMs %d", ErrOutOfRange, InitialBackoffMs,
                       MaxBackoffMs));
  }
  if (AWG) {
    if (AWG->Version != 2) {
      return Fail(Errorf("%w: nested awg payload declares %d, this build understands %d", ErrUnsupportedVersion,
                         AWG->Version, 2));
    }
    if (auto st = AWG->Validate(); !st) return Fail(Errorf("nested awg profile: %w", st.error()));
  }
  return base::Ok();
}

base::Status CheckRung(std::string_view id, std::string_view kind, bool required, bool primary,
                       const std::vector<std::string>& capabilities, bool has_engine, const Payload& payload) {
  if (kind != "ntls") return base::Ok();
  if (!payload.present) {
    return Fail(Errorf("%w: rung %s is kind %s and carries no configuration; there is nothing to dial", ErrNotClimbable,
                       id, "ntls"));
  }
  if (required) {
    return Fail(Errorf("%w: rung %s is kind %s and is marked required; an installed base that cannot climb it would "
                       "reject the whole document",
                       ErrNotClimbable, id, "ntls"));
  }
  if (primary) {
    return Fail(Errorf("%w: rung %s is kind %s and is marked primary; an optional rung may never be the primary",
                       ErrNotClimbable, id, "ntls"));
  }
  const base::Result<int64_t>& version = payload.version;
  if (!version) return Fail(Errorf("%w: rung %s: %v", ErrNotClimbable, id, version.error()));
  const std::string want = CapabilityFor(*version);
  if (capabilities.size() != 1 || capabilities[0] != want) {
    return Fail(Errorf("%w: rung %s carries a v%d payload and declares %v rather than exactly [%s]", ErrNotClimbable,
                       id, *version, capabilities, want));
  }
  if (!has_engine) {
    return Fail(Errorf("%w: rung %s carries no engine block; the inner tunnel is still AmneziaWG and still needs its "
                       "parameters",
                       ErrNotClimbable, id));
  }
  if (!payload.config) return Fail(Errorf("%w: rung %s: %v", ErrNotClimbable, id, payload.config.error()));
  return base::Ok();
}

}  // namespace numir::ntls
