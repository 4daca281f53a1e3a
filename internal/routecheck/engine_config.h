// A tunnel configuration checked and turned into the engine's configuration. The profile's
// record and the portable tunnel's boundary record carry the same fields under the same keys,
// so one template serves both (`EngineConfig` here, `toAWG` there) with the same refusals.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/awg/awg.h"
#include "internal/base/error.h"
#include "internal/base/format.h"

namespace numir::routecheck {

// An obfuscation header value: 0 to 2^32-1.
base::Result<uint32_t> header(std::string_view name, int64_t value);

template <class Tunnel>
base::Result<awg::Config> engineConfigOf(const Tunnel& t) {
  if (t.PrivateKey.empty()) return base::Fail(base::NewError("tunnel config: privateKey is required"));
  if (t.Peers.empty()) return base::Fail(base::NewError("tunnel config: at least one peer is required"));
  if (!t.HeaderProtectionKey.empty()) {
    const std::pair<const char*, int64_t> sizes[] = {{"s1", t.S1}, {"s2", t.S2}, {"s3", t.S3}, {"s4", t.S4}};
    for (auto [name, v] : sizes)
      if (v < 12)
        return base::Fail(base::Errorf(
            "tunnel config: headerProtectionKey needs %s >= 12 to carry the cipher nonce, got %d", name, v));
  }
  constexpr int64_t kMaxWidth = int64_t(1) << 24;
  if (t.HWidth < 0 || t.HWidth > kMaxWidth)
    return base::Fail(base::Errorf("tunnel config: hWidth %d is outside [0, %d]", t.HWidth, kMaxWidth));
  awg::Config c;
  NUMIR_TRY(c.H1, header("h1", t.H1));
  NUMIR_TRY(c.H2, header("h2", t.H2));
  NUMIR_TRY(c.H3, header("h3", t.H3));
  NUMIR_TRY(c.H4, header("h4", t.H4));
  for (size_t i = 0; i < t.Peers.size(); ++i) {
    const auto& p = t.Peers[i];
    if (p.PublicKey.empty()) return base::Fail(base::Errorf("tunnel config: peer %d has no publicKey", i));
    if (p.AllowedIPs.empty()) return base::Fail(base::Errorf("tunnel config: peer %d has no allowedIPs", i));
    c.Peers.push_back(awg::PeerConfig{p.PublicKey, "", p.AllowedIPs, p.Endpoint, p.Keepalive});
  }
  c.PrivateKey = t.PrivateKey, c.ListenPort = t.ListenPort;
  c.Jc = t.Jc, c.Jmin = t.Jmin, c.Jmax = t.Jmax;
  c.S1 = t.S1, c.S2 = t.S2, c.S3 = t.S3, c.S4 = t.S4;
  c.I1 = t.I1, c.I2 = t.I2, c.I3 = t.I3, c.I4 = t.I4, c.I5 = t.I5;
  c.HWidth = uint32_t(t.HWidth), c.HeaderProtectionKey = t.HeaderProtectionKey;
  c.ContentPaddingAddition = t.ContentPaddingAddition, c.RekeyAfterSeconds = t.RekeyAfterSeconds;
  c.KeepaliveTimeoutSecs = t.KeepaliveTimeoutSeconds, c.RejectAfterSeconds = t.RejectAfterSeconds;
  c.MaxHandshakeAttempts = t.MaxHandshakeAttempts;
  return c;
}

}  // namespace numir::routecheck
