#include "internal/base/format.h"
#include "internal/routecheck/engine_config.h"
#include "mobile/tunnel.h"

namespace numir::mobile {

base::Result<uint32_t> header(std::string_view name, int64_t value) { return routecheck::header(name, value); }

base::Result<awg::Config> toAWG(TunnelConfig c) { return routecheck::engineConfigOf(c); }

std::optional<EngineReadback> engineReadback(const awg::ObfuscationState& st) {
  if (!st.Reported) return std::nullopt;
  EngineReadback r;
  r.Jc = st.Jc;
  r.Jmin = st.Jmin;
  r.Jmax = st.Jmax;
  r.S1 = st.S1;
  r.S2 = st.S2;
  r.S3 = st.S3;
  r.S4 = st.S4;
  r.H1 = st.H1;
  r.H2 = st.H2;
  r.H3 = st.H3;
  r.H4 = st.H4;
  r.HWidth = st.HWidth;
  r.I1 = st.I1;
  r.I2 = st.I2;
  r.I3 = st.I3;
  r.I4 = st.I4;
  r.I5 = st.I5;
  r.HeaderProtectionKeyHex = st.HeaderProtectionKeyHex;
  r.ContentPaddingAddition = st.ContentPaddingAddition;
  r.RekeyAfterSeconds = st.RekeyAfterSeconds;
  r.KeepaliveTimeoutSeconds = st.KeepaliveTimeoutSecs;
  r.RejectAfterSeconds = st.RejectAfterSeconds;
  r.MaxHandshakeAttempts = st.MaxHandshakeAttempts;
  return r;
}

std::string verifyAgainst(const awg::ObfuscationState& st, const TunnelConfig& cfg, const std::string& declared_hex) {
  const std::pair<const char*, std::pair<int64_t, int64_t>> numbers[] = {
      {"jc", {st.Jc, cfg.Jc}},
      {"jmin", {st.Jmin, cfg.Jmin}},
      {"jmax", {st.Jmax, cfg.Jmax}},
      {"s1", {st.S1, cfg.S1}},
      {"s2", {st.S2, cfg.S2}},
      {"s3", {st.S3, cfg.S3}},
      {"s4", {st.S4, cfg.S4}},
      {"h1", {int64_t(st.H1), cfg.H1}},
      {"h2", {int64_t(st.H2), cfg.H2}},
      {"h3", {int64_t(st.H3), cfg.H3}},
      {"h4", {int64_t(st.H4), cfg.H4}},
      {"hWidth", {int64_t(st.HWidth), cfg.HWidth}},
  };
  for (const auto& [name, v] : numbers) {
    if (v.first != v.second) {
      return base::Sprintf("%s: the engine reports %v and the configuration declared %v", name, v.first, v.second);
    }
  }
  const std::pair<const char*, std::pair<const std::string*, const std::string*>> templates[] = {
      {"i1", {&st.I1, &cfg.I1}}, {"i2", {&st.I2, &cfg.I2}}, {"i3", {&st.I3, &cfg.I3}},
      {"i4", {&st.I4, &cfg.I4}}, {"i5", {&st.I5, &cfg.I5}},
  };
  for (const auto& [name, v] : templates) {
    if (*v.first != *v.second) {
      return base::Sprintf("%s: the engine reports %v and the configuration declared %v", name, *v.first, *v.second);
    }
  }
  // The key itself never leaves in the sentence: hosts log it.
  if (st.HeaderProtectionKeyHex != declared_hex) {
    return "header_protection_key: the engine's key and the configuration's key differ";
  }
  const std::pair<const char*, std::pair<int64_t, int64_t>> timings[] = {
      {"content_padding_addition", {st.ContentPaddingAddition, cfg.ContentPaddingAddition}},
      {"rekey_after_time", {st.RekeyAfterSeconds, cfg.RekeyAfterSeconds}},
      {"keepalive_timeout", {st.KeepaliveTimeoutSecs, cfg.KeepaliveTimeoutSeconds}},
      {"reject_after_time", {st.RejectAfterSeconds, cfg.RejectAfterSeconds}},
      {"max_handshake_attempts", {st.MaxHandshakeAttempts, cfg.MaxHandshakeAttempts}},
  };
  for (const auto& [name, v] : timings) {
    if (v.first != v.second) {
      return base::Sprintf("%s: the engine reports %v and the configuration declared %v", name, v.first, v.second);
    }
  }
  return "";
}

}  // namespace numir::mobile
