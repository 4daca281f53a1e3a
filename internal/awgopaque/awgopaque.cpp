#include "internal/awgopaque/awgopaque.h"

#include <array>
#include <span>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json_secret.h"
#include "internal/base/strconv.h"
#include "internal/base/trim_space.h"

namespace numir::awgopaque {

using base::Errorf;
using base::Fail;

namespace {

struct VersionProbe {
  int64_t Version = 0;
  static constexpr std::string_view kJsonName = "";
  static auto JsonFields() { return std::tuple{base::json::Field("version", &VersionProbe::Version)}; }
};

// The header values AmneziaWG's documentation publishes as its example. The build holds
// no copy of them, so this check refuses nothing until they are filled in.
constexpr std::span<const std::array<uint32_t, 4>> kDocumentationExampleHeaders{};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ProfileChar(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

base::Status Range(std::string_view name, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) return Fail(Errorf("%w: %s=%d, allowed %d..%d", ErrOutOfRange, name, v, lo, hi));
  return base::Ok();
}

}  // namespace

bool Present(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  return !t.empty() && t != "null";
}

base::Result<int64_t> PeekVersion(std::string_view raw) {
  if (raw.size() > kMaxPayload) {
    return Fail(Errorf("%w: %d bytes, limit %d", ErrPayloadTooLarge, raw.size(), kMaxPayload));
  }
  auto probe = base::json::Decode<VersionProbe>(raw);
  if (!probe) return Fail(Errorf("%w: %s", ErrMalformedPayload, base::json::TextWithoutInput(probe.error())));
  if (probe->Version <= 0) return Fail(Errorf("%w: the payload declares no version", ErrMalformedPayload));
  return probe->Version;
}

base::Result<Config> Parse(std::string_view raw) {
  NUMIR_TRY(int64_t version, PeekVersion(raw));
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

base::Status Config::Validate() const {
  if (Version != 1 && Version != 2) return Fail(Errorf("%w: %d", ErrUnsupportedVersion, Version));
  if (Version == 1 && Params.HWidth != 0) {
    return Fail(Errorf("%w: hWidth is a version 2 field and this payload declares version %d", ErrMalformedPayload,
                       Version));
  }
  if (ProfileID.size() > 64) {
    return Fail(Errorf("%w: profileId is %d characters, limit %d", ErrOutOfRange, ProfileID.size(), 64));
  }
  for (std::string_view rest = ProfileID; !rest.empty();) {
    base::DecodedRune r = base::DecodeRune(rest);
    bool invalid = r.rune == base::kRuneError && r.size == 1;
    if (invalid || !ProfileChar(r.rune)) {
      return Fail(Errorf("%w: profileId carries %q; use [A-Za-z0-9._-]", ErrOutOfRange, r.rune));
    }
    rest.remove_prefix(r.size);
  }
  return Params.Validate();
}

base::Status Params::Validate() const {
  const std::array<uint32_t, 4> h{H1, H2, H3, H4};
  for (const auto& example : kDocumentationExampleHeaders) {
    if (h == example) {
      return Fail(Errorf(
          "%w: h1..h4 are AmneziaWG's documentation example, which is published in every tutorial and is therefore "
          "a rule an observer can write without ever seeing our traffic; generate a profile with internal/awgrand",
          ErrOutOfRange));
    }
  }
  NUMIR_TRY_STATUS(Range("jc", Jc, 0, 128));
  NUMIR_TRY_STATUS(Range("jmin", Jmin, 0, kMaxPacket));
  NUMIR_TRY_STATUS(Range("jmax", Jmax, 0, kMaxPacket));
  if (Jmin > Jmax) return Fail(Errorf("%w: jmin=%d exceeds jmax=%d", ErrOutOfRange, Jmin, Jmax));
  if (Jc > 0 && Jmin == 0) {
    return Fail(Errorf("%w: jc=%d needs 0 < jmin <= jmax, got jmin=%d jmax=%d", ErrOutOfRange, Jc, Jmin, Jmax));
  }
  NUMIR_TRY_STATUS(Range("s1", S1, 0, kMaxPacket));
  NUMIR_TRY_STATUS(Range("s2", S2, 0, kMaxPacket));
  NUMIR_TRY_STATUS(Range("s3", S3, 0, kMaxPacket));
  NUMIR_TRY_STATUS(Range("s4", S4, 0, kMaxPacket));
  int set = 0;
  for (uint32_t v : h) set += v != 0;
  if (set != 0 && set != 4) {
    return Fail(Errorf("%w: h1..h4 must be all set or all unset, %d are set", ErrOutOfRange, set));
  }
  static constexpr std::array<std::pair<int, int>, 6> kPairs{{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
  if (set == 4) {
    for (auto [a, b] : kPairs) {
      if (h[a] == h[b]) {
        return Fail(Errorf("%w: h%d and h%d are both %d; the four headers must differ", ErrOutOfRange, a + 1, b + 1,
                           h[a]));
      }
    }
  }
  if (HWidth != 0) {
    if (set != 4) {
      return Fail(Errorf("%w: hWidth=%d with no headers set; a band is a band of something", ErrOutOfRange, HWidth));
    }
    if (HWidth > kMaxHWidth) return Fail(Errorf("%w: hWidth=%d exceeds %d", ErrOutOfRange, HWidth, kMaxHWidth));
    const uint64_t w = HWidth;
    for (int i = 0; i < 4; i++) {
      if (uint64_t(h[i]) + w > 0xFFFFFFFFull) {
        return Fail(Errorf("%w: h%d=%d plus hWidth=%d runs past the end of uint32", ErrOutOfRange, i + 1, h[i],
                           HWidth));
      }
    }
    for (auto [a, b] : kPairs) {
      const uint64_t x = h[a], y = h[b];
      if (!(x + w < y || y + w < x)) {
        return Fail(Errorf("%w: the bands of h%d (%d-%d) and h%d (%d-%d) overlap; the engine refuses such a device "
                           "outright",
                           ErrOutOfRange, a + 1, x, x + w, b + 1, y, y + w));
      }
    }
  }
  const std::array<const std::string*, 5> specs{&I1, &I2, &I3, &I4, &I5};
  for (size_t i = 0; i < specs.size(); i++) {
    if (specs[i]->empty()) continue;
    NUMIR_TRY_STATUS(ValidateObfSpec(base::Sprintf("i%d", i + 1), *specs[i]));
  }
  if (!HeaderProtectionKey.empty()) {
    auto key = base::Base64Std.Decode(base::TrimSpace(HeaderProtectionKey));
    // The decoder names a position, never the key's text.
    if (!key) return Fail(Errorf("%w: headerProtectionKey is not base64: %v", ErrMalformedPayload, key.error()));
    if (key->size() != 32) {
      return Fail(Errorf("%w: headerProtectionKey is %d bytes, must be %d", ErrOutOfRange, key->size(), 32));
    }
    const std::array<std::pair<std::string_view, int64_t>, 4> pads{{{"s1", S1}, {"s2", S2}, {"s3", S3}, {"s4", S4}}};
    for (auto [name, v] : pads) {
      if (v < 12) {
        return Fail(Errorf("%w: headerProtectionKey needs %s >= %d to carry the cipher nonce, got %d", ErrOutOfRange,
                           name, 12, v));
      }
    }
  }
  NUMIR_TRY_STATUS(Range("contentPaddingAddition", ContentPaddingAddition, 0, kMaxPacket));
  NUMIR_TRY_STATUS(Range("rekeyAfterSeconds", RekeyAfterSeconds, 0, 86400));
  NUMIR_TRY_STATUS(Range("keepaliveTimeoutSeconds", KeepaliveTimeoutSeconds, 0, 3600));
  NUMIR_TRY_STATUS(Range("rejectAfterSeconds", RejectAfterSeconds, 0, 86400));
  NUMIR_TRY_STATUS(Range("maxHandshakeAttempts", MaxHandshakeAttempts, 0, 1000));
  return base::Ok();
}

base::Status ValidateObfSpec(std::string_view name, std::string_view spec) {
  if (spec.size() > kMaxSpec) {
    return Fail(Errorf("%w: %s is %d bytes, limit %d", ErrPayloadTooLarge, name, spec.size(), kMaxSpec));
  }
  int tags = 0;
  int64_t bytes = 0;
  size_t pos = 0;
  for (;;) {
    size_t open = spec.find('<', pos);
    if (open == std::string_view::npos) break;
    size_t close = spec.find('>', open + 1);
    if (close == std::string_view::npos) {
      return Fail(Errorf("%w: %s has a '<' with no closing '>'", ErrMalformedPayload, name));
    }
    auto words = base::Fields(spec.substr(open + 1, close - open - 1));
    if (words.empty()) return Fail(Errorf("%w: %s carries an empty <>", ErrMalformedPayload, name));
    if (++tags > kMaxTags) {
      return Fail(Errorf("%w: %s carries more than %d tags", ErrPayloadTooLarge, name, kMaxTags));
    }
    std::string_view tag = words[0];
    std::string_view arg = words.size() > 1 ? words[1] : std::string_view();
    if (tag == "b") {
      std::string_view hex = arg;
      if (hex.starts_with("0x")) hex.remove_prefix(2);
      if (hex.empty()) return Fail(Errorf("%w: %s: <b> needs hex bytes", ErrMalformedPayload, name));
      if (hex.size() % 2 != 0) {
        return Fail(Errorf("%w: %s: <b %s> has an odd number of hex digits", ErrMalformedPayload, name, arg));
      }
      for (char c : hex) {
        if (!IsHexDigit(c)) return Fail(Errorf("%w: %s: <b %s> is not hex", ErrMalformedPayload, name, arg));
      }
      bytes += int64_t(hex.size() / 2);
    } else if (tag == "r" || tag == "rc" || tag == "rd" || tag == "dz") {
      auto n = base::Atoi(arg);
      if (!n) return Fail(Errorf("%w: %s: <%s %s> needs a number", ErrMalformedPayload, name, tag, arg));
      if (*n < 1 || *n > kMaxPacket) {
        return Fail(Errorf("%w: %s: <%s %d> must be between 1 and %d", ErrOutOfRange, name, tag, *n, kMaxPacket));
      }
      bytes += *n;
    } else if (tag == "t") {
      bytes += 4;
    } else if (tag == "d" || tag == "ds") {
    } else {
      return Fail(Errorf("%w: %s carries unknown tag <%s>", ErrMalformedPayload, name, tag));
    }
    if (bytes > kMaxPacket) {
      return Fail(Errorf("%w: %s would emit %d bytes, limit %d", ErrPayloadTooLarge, name, bytes, kMaxPacket));
    }
    pos = close + 1;
  }
  if (tags == 0) {
    return Fail(Errorf("%w: %s carries no <tag>; an empty chain is not an i-packet", ErrMalformedPayload, name));
  }
  if (bytes == 0) return Fail(Errorf("%w: %s would emit an empty datagram", ErrMalformedPayload, name));
  return base::Ok();
}

base::Status CheckProjection(const Legacy& engine, const Params& payload) {
  const Legacy p = payload.Projection();
  std::string items;
  auto item = [&](std::string_view name, auto pv, auto ev) {
    if (pv == ev) return;
    if (!items.empty()) items += ", ";
    items += base::Sprintf("%s %d\u2260%d", name, pv, ev);
  };
  item("jc", p.Jc, engine.Jc);
  item("jmin", p.Jmin, engine.Jmin);
  item("jmax", p.Jmax, engine.Jmax);
  item("s1", p.S1, engine.S1);
  item("s2", p.S2, engine.S2);
  item("h1", p.H1, engine.H1);
  item("h2", p.H2, engine.H2);
  item("h3", p.H3, engine.H3);
  item("h4", p.H4, engine.H4);
  if (items.empty()) return base::Ok();
  return Fail(Errorf("%w: %s", ErrContradictsEngine, items));
}

}  // namespace numir::awgopaque
