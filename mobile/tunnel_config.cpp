#include "internal/base/format.h"
#include "mobile/tunnel.h"

namespace numir::mobile {

base::Result<uint32_t> header(std::string_view name, int64_t value) {
  if (value < 0 || value > int64_t(UINT32_MAX)) {
    return base::Fail(base::NewError(base::Sprintf("obfuscation header %s out of range: %d", name, value)));
  }
  return uint32_t(value);
}

base::Result<awg::Config> toAWG(TunnelConfig c) {
  if (c.PrivateKey.empty()) return base::Fail(base::NewError("tunnel config: privateKey is required"));
  if (c.Peers.empty()) return base::Fail(base::NewError("tunnel config: at least one peer is required"));
  awg::Config out;
  out.PrivateKey = c.PrivateKey;
  out.ListenPort = c.ListenPort;
  out.Jc = c.Jc;
  out.Jmin = c.Jmin;
  out.Jmax = c.Jmax;
  out.S1 = c.S1;
  out.S2 = c.S2;
  out.S3 = c.S3;
  out.S4 = c.S4;
  out.I1 = c.I1;
  out.I2 = c.I2;
  out.I3 = c.I3;
  out.I4 = c.I4;
  out.I5 = c.I5;
  out.HeaderProtectionKey = c.HeaderProtectionKey;
  out.ContentPaddingAddition = c.ContentPaddingAddition;
  out.RekeyAfterSeconds = c.RekeyAfterSeconds;
  out.KeepaliveTimeoutSecs = c.KeepaliveTimeoutSeconds;
  out.RejectAfterSeconds = c.RejectAfterSeconds;
  out.MaxHandshakeAttempts = c.MaxHandshakeAttempts;
  if (!c.HeaderProtectionKey.empty()) {
    const std::pair<const char*, int64_t> sizes[] = {{"s1", c.S1}, {"s2", c.S2}, {"s3", c.S3}, {"s4", c.S4}};
    for (const auto& [name, v] : sizes) {
      if (v < 12) {
        return base::Fail(base::NewError(
            base::Sprintf("tunnel config: headerProtectionKey needs %s >= 12 to carry the cipher nonce, got %d", name, v)));
      }
    }
  }
  constexpr int64_t kMaxWidth = int64_t(1) << 24;
  if (uint64_t(c.HWidth) > uint64_t(kMaxWidth)) {
    return base::Fail(base::NewError(base::Sprintf("tunnel config: hWidth %d is outside [0, %d]", c.HWidth, kMaxWidth)));
  }
  out.HWidth = uint32_t(c.HWidth);
  NUMIR_TRY(out.H1, header("h1", c.H1));
  NUMIR_TRY(out.H2, header("h2", c.H2));
  NUMIR_TRY(out.H3, header("h3", c.H3));
  NUMIR_TRY(out.H4, header("h4", c.H4));
  for (size_t i = 0; i < c.Peers.size(); i++) {
    const PeerJSON& p = c.Peers[i];
    if (p.PublicKey.empty()) return base::Fail(base::NewError(base::Sprintf("tunnel config: peer %d has no publicKey", i)));
    if (p.AllowedIPs.empty()) {
      return base::Fail(base::NewError(base::Sprintf("tunnel config: peer %d has no allowedIPs", i)));
    }
    out.Peers.push_back(awg::PeerConfig{p.PublicKey, "", p.AllowedIPs, p.Endpoint, p.Keepalive});
  }
  return out;
}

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
