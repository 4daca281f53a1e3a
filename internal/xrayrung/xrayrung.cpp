#include "internal/xrayrung/xrayrung.h"

#include <algorithm>
#include <functional>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/base/strconv.h"
#include "internal/base/trim_space.h"

namespace numir::xrayrung {

using base::Errorf;
using base::Fail;

namespace {

struct VersionProbe {
  int64_t Version = 0;
  static constexpr std::string_view kJsonName = "";
  static auto JsonFields() { return std::tuple{base::json::Field("version", &VersionProbe::Version)}; }
};

struct FamilyProbe {
  std::string Family;
  static constexpr std::string_view kJsonName = "";
  static auto JsonFields() { return std::tuple{base::json::Field("family", &FamilyProbe::Family)}; }
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 8-4-4-4-12 hexadecimal digits of either case at the start of s.
bool UUIDAt(std::string_view s) {
  if (s.size() < 36) return false;
  for (size_t i = 0; i < 36; i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

bool ShortIDHex(std::string_view s) { return std::all_of(s.begin(), s.end(), IsHex); }

// One pass of Redact: at each position try the pattern; a match of n bytes is replaced and
// skipped, otherwise one byte is kept. Leftmost, non-overlapping.
std::string ReplaceAll(std::string_view s, const std::function<size_t(std::string_view)>& match,
                       std::string_view with) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = match(s.substr(i)); n > 0) {
      out += with;
      i += n;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

bool branded(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower.find("numir") != std::string::npos;
}

bool Present(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  return !t.empty() && t != "null";
}

std::string FamilyOf(std::string_view raw) {
  if (raw.size() > kMaxPayload) return "";
  auto probe = base::json::Decode<FamilyProbe>(raw);
  return probe ? probe->Family : "";
}

int FamilyRank(std::string_view family) { return family == "vision" ? 0 : 1; }

std::string CapabilityFor(std::string_view family) { return family == "xhttp" ? "xray.xhttp.v1" : "xray.v1"; }

base::Result<Config> Parse(std::string_view raw) {
  if (raw.size() > kMaxPayload) {
    return Fail(Errorf("%w: %d bytes, limit %d", ErrMalformedPayload, raw.size(), kMaxPayload));
  }
  auto probe = base::json::Decode<VersionProbe>(raw);
  if (!probe) return Fail(Errorf("%w: %v", ErrMalformedPayload, probe.error()));
  if (probe->Version != 1) {
    return Fail(Errorf("%w: payload declares version %d, this build understands %d", ErrMalformedPayload,
                       probe->Version, 1));
  }
  base::json::DecodeOptions strict;
  strict.strict = true;
  auto cfg = base::json::Decode<Config>(raw, strict);
  if (!cfg) return Fail(Errorf("%w: %v", ErrMalformedPayload, cfg.error()));
  NUMIR_TRY_STATUS(cfg->Validate());
  return std::move(*cfg);
}

base::Status Config::Validate() const {
  if (Family != "vision" && Family != "xhttp") return Fail(Errorf("%w: family %q", ErrMalformedPayload, Family));
  std::string_view t = base::TrimSpace(Params.bytes);
  if (t.empty() || t == "null") return Fail(Errorf("%w: no params", ErrMalformedPayload));
  base::json::DecodeOptions strict;
  strict.strict = true;
  auto p = base::json::Decode<xrayrung::Params>(Params.bytes, strict);
  if (!p) return Fail(Errorf("%w: params: %v", ErrMalformedPayload, p.error()));
  if (auto st = check(*p, Family); !st) return Fail(Errorf("%w: params: %v", ErrMalformedPayload, st.error()));
  if (AWG) {
    if (auto st = AWG->Validate(); !st) return Fail(Errorf("%w: awg: %v", ErrMalformedPayload, st.error()));
  }
  return base::Ok();
}

base::Status check(const Params& p, std::string_view family) {
  auto plain = [](std::string text) { return Fail(base::Error(std::move(text))); };
  if (p.UUID.size() != 36 || !UUIDAt(p.UUID)) return plain("uuid is not a canonical UUID");
  if (p.ServerName.empty() || branded(p.ServerName)) {
    return plain(base::Sprintf("serverName %q is empty or branded", p.ServerName));
  }
  auto key = base::Base64RawURL.Decode(p.PublicKey);
  if (!key || key->size() != 32) return plain("publicKey is not 32 base64url bytes");
  if (p.ShortID.size() > 16 || p.ShortID.size() % 2 != 0) return plain("shortId length");
  if (!ShortIDHex(p.ShortID)) return plain("shortId is not hex");
  if (std::find(kFingerprints.begin(), kFingerprints.end(), p.Fingerprint) == kFingerprints.end()) {
    return plain(base::Sprintf(
        "fingerprint %q is not one of %v: an xray rung presents NUMIR's browser-current hello, never an upstream "
        "parrot",
        p.Fingerprint, kFingerprints));
  }
  if (!p.SpiderX.empty() && !p.SpiderX.starts_with("/")) return plain("spiderX must start with /");
  auto hp = base::SplitHostPort(p.Target);
  if (!hp) return plain(base::Sprintf("target: %v", hp.error()));
  auto host = base::ParseAddr(hp->host);
  if (!host || !host->IsLoopback()) return plain(base::Sprintf("target %q must be a loopback IP literal", p.Target));
  auto port = base::Atoi(hp->port);
  if (!port || *port < 1 || *port > 65535) return plain(base::Sprintf("target port %q", hp->port));
  if (family == "xhttp") {
    if (!p.Flow.empty()) return plain("xhttp takes no flow");
    if (!p.Path.empty() && (!p.Path.starts_with("/") || branded(p.Path))) {
      return plain("path is not an absolute, unbranded path");
    }
    static const std::string_view kModes[] = {"", "auto", "packet-up", "stream-up", "stream-one"};
    if (std::find(std::begin(kModes), std::end(kModes), p.Mode) == std::end(kModes)) {
      return plain(base::Sprintf("mode %q", p.Mode));
    }
  } else if (family == "vision") {
    if (!p.Path.empty() || !p.Mode.empty()) return plain("vision takes no path or mode");
    if (!p.Flow.empty() && p.Flow != "xtls-rprx-vision") return plain(base::Sprintf("flow %q", p.Flow));
  }
  return base::Ok();
}

Payload Read(std::string_view raw) {
  Payload p;
  p.present = Present(raw);
  p.config = Parse(raw);
  // A payload that parses strictly names its family the same way the lenient reading does.
  p.family = p.config ? p.config->Family : FamilyOf(raw);
  return p;
}

base::Status CheckRung(std::string_view id, std::string_view kind, bool required, bool primary,
                       const std::vector<std::string>& capabilities, bool has_engine, std::string_view ingress_addr,
                       int64_t ingress_port, std::string_view ingress_proto, const Payload& payload) {
  if (kind != "xray") return base::Ok();
  if (!payload.present) {
    return Fail(Errorf("%w: rung %s is kind %s and carries no configuration", ErrNotClimbable, id, "xray"));
  }
  if (required) {
    return Fail(Errorf("%w: rung %s is kind %s and is marked required; an installed base that cannot climb it would "
                       "reject the whole document",
                       ErrNotClimbable, id, "xray"));
  }
  if (primary) {
    return Fail(Errorf("%w: rung %s is kind %s and is the primary (order 0); an installed base that cannot climb its "
                       "primary rejects the whole document \u2014 the preference for Xray is the device's climb order, "
                       "not the document's",
                       ErrNotClimbable, id, "xray"));
  }
  const std::string want = CapabilityFor(payload.family);
  if (capabilities.size() != 1 || capabilities[0] != want) {
    return Fail(Errorf("%w: rung %s declares %v rather than exactly [%s]; a shipped client matches capabilities with "
                       "OR and would climb it on another token, and a build that predates its family must skip it",
                       ErrNotClimbable, id, capabilities, want));
  }
  if (!has_engine) {
    return Fail(Errorf("%w: rung %s carries no engine block; the inner tunnel is still AmneziaWG and an old client's "
                       "restart-class check compares it",
                       ErrNotClimbable, id));
  }
  if (ingress_proto != "tcp") {
    return Fail(Errorf("%w: rung %s ingress proto %q; an xray rung's first hop is TCP, and an unstated proto makes an "
                       "old client allow it as UDP in its kill switch",
                       ErrNotClimbable, id, ingress_proto));
  }
  if (!base::ParseAddr(ingress_addr)) {
    return Fail(Errorf("%w: rung %s ingress %q is not an IP literal", ErrNotClimbable, id, ingress_addr));
  }
  if (ingress_port < 1 || ingress_port > 65535) {
    return Fail(Errorf("%w: rung %s ingress port %d", ErrNotClimbable, id, ingress_port));
  }
  if (!payload.config) return Fail(Errorf("%w: rung %s: %v", ErrNotClimbable, id, payload.config.error()));
  return base::Ok();
}

std::string Redact(std::string_view text) {
  std::string s = ReplaceAll(text, [](std::string_view t) -> size_t { return UUIDAt(t) ? 36 : 0; }, "<uuid>");
  s = ReplaceAll(s, [](std::string_view t) -> size_t {
        if (t.size() < 44) return 0;
        for (size_t i = 0; i < 43; i++) {
          if (!IsAlnum(t[i]) && t[i] != '+' && t[i] != '/') return 0;
        }
        return t[43] == '=' ? 44 : 0;
      }, "<key>");
  s = ReplaceAll(s, [](std::string_view t) -> size_t {
        if (t.size() < 43) return 0;
        for (size_t i = 0; i < 43; i++) {
          if (!IsAlnum(t[i]) && t[i] != '_' && t[i] != '-') return 0;
        }
        return 43;
      }, "<key>");
  s = ReplaceAll(s, [](std::string_view t) -> size_t {
        if (t.size() < 18 || t[0] != '/' || t[7] != '/') return 0;
        for (size_t i = 1; i < 18; i++) {
          if (i != 7 && !IsLowerHex(t[i])) return 0;
        }
        return 18;
      }, "/<path>");
  return s;
}

}  // namespace numir::xrayrung
