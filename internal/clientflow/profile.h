// The tunnel profile: what the tunnel side is handed for one rung of the ladder (the
// AmneziaWG interface and its one peer, the outer carrier when the rung has one, and the
// readiness of the node's peer), and the strict base64 readers of stored key material.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/time.h"
#include "internal/ntls/ntls.h"

namespace numir::clientflow {

inline constexpr std::string_view kOuterPlaceholder = "outer.carrier.invalid:0";
inline constexpr int64_t kDefaultMTU = 1380;
inline constexpr int64_t kDefaultKeepalive = 25;
inline constexpr int64_t kXrayHandshakeBudgetMs = 5000;

struct PeerConfig {
  std::string PublicKey;
  std::vector<std::string> AllowedIPs;
  std::string Endpoint;
  int64_t Keepalive = 0;

  static constexpr std::string_view kJsonName = "PeerConfig";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("publicKey", &PeerConfig::PublicKey), Field("allowedIPs", &PeerConfig::AllowedIPs),
                      Field("endpoint", &PeerConfig::Endpoint),
                      Field("keepalive", &PeerConfig::Keepalive, OmitEmpty)};
  }
};

struct TunnelConfig {
  std::string PrivateKey;  // secret: the tunnel key as stored
  int64_t ListenPort = 0;
  int64_t Jc = 0, Jmin = 0, Jmax = 0, S1 = 0, S2 = 0;
  int64_t H1 = 0, H2 = 0, H3 = 0, H4 = 0;
  int64_t HWidth = 0;
  int64_t S3 = 0, S4 = 0;
  std::string I1, I2, I3, I4, I5;
  std::string HeaderProtectionKey;  // secret
  int64_t ContentPaddingAddition = 0, RekeyAfterSeconds = 0, KeepaliveTimeoutSeconds = 0, RejectAfterSeconds = 0,
          MaxHandshakeAttempts = 0;
  std::vector<PeerConfig> Peers;

  static constexpr std::string_view kJsonName = "TunnelConfig";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using T = TunnelConfig;
    return std::tuple{Field("privateKey", &T::PrivateKey),
                      Field("listenPort", &T::ListenPort, OmitEmpty),
                      Field("jc", &T::Jc, OmitEmpty),
                      Field("jmin", &T::Jmin, OmitEmpty),
                      Field("jmax", &T::Jmax, OmitEmpty),
                      Field("s1", &T::S1, OmitEmpty),
                      Field("s2", &T::S2, OmitEmpty),
                      Field("h1", &T::H1, OmitEmpty),
                      Field("h2", &T::H2, OmitEmpty),
                      Field("h3", &T::H3, OmitEmpty),
                      Field("h4", &T::H4, OmitEmpty),
                      Field("hWidth", &T::HWidth, OmitEmpty),
                      Field("s3", &T::S3, OmitEmpty),
                      Field("s4", &T::S4, OmitEmpty),
                      Field("i1", &T::I1, OmitEmpty),
                      Field("i2", &T::I2, OmitEmpty),
                      Field("i3", &T::I3, OmitEmpty),
                      Field("i4", &T::I4, OmitEmpty),
                      Field("i5", &T::I5, OmitEmpty),
                      Field("headerProtectionKey", &T::HeaderProtectionKey, OmitEmpty),
                      Field("contentPaddingAddition", &T::ContentPaddingAddition, OmitEmpty),
                      Field("rekeyAfterSeconds", &T::RekeyAfterSeconds, OmitEmpty),
                      Field("keepaliveTimeoutSeconds", &T::KeepaliveTimeoutSeconds, OmitEmpty),
                      Field("rejectAfterSeconds", &T::RejectAfterSeconds, OmitEmpty),
                      Field("maxHandshakeAttempts", &T::MaxHandshakeAttempts, OmitEmpty),
                      Field("peers", &T::Peers)};
  }
};

struct OuterConfig {
  std::string Kind;  // "ntls", "vision" or "xhttp"
  std::string ProfileID;
  std::string Label;
  std::string Endpoint;
  base::json::Raw Params;           // xray only
  std::optional<ntls::Config> NTLS;  // ntls only, with its pre-shared key

  static constexpr std::string_view kJsonName = "OuterConfig";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("kind", &OuterConfig::Kind),
                      Field("profileId", &OuterConfig::ProfileID, OmitEmpty),
                      Field("label", &OuterConfig::Label, OmitEmpty),
                      Field("endpoint", &OuterConfig::Endpoint, OmitEmpty),
                      Field("params", &OuterConfig::Params, OmitEmpty),
                      Field("ntls", &OuterConfig::NTLS, OmitEmpty)};
  }
};

struct Profile {
  std::vector<std::string> Addresses;
  std::vector<std::string> DNS;
  int64_t MTU = 0;
  TunnelConfig Tunnel;
  std::string NodeID;
  std::string EndpointLabel;
  std::string TransportID;
  std::optional<OuterConfig> Outer;
  std::string Carrier;
  int64_t HandshakeBudgetMs = 0;
  int64_t FirstHopAddrs = 0;
  std::string EngineProfileID;
  uint64_t Generation = 0;
  uint64_t Revision = 0;
  int64_t Alternatives = 0;
  bool Fresh = false;
  std::string PlaceID;
  bool InPlace = false;
  std::string PlaceState;  // "lead" or "unavailable"
  bool PeerPending = false;
  int64_t PeerReadyInSec = 0;
  bool PeerSettling = false;
  int64_t PeerSettleInSec = 0;

  base::Result<std::string> JSON() const;

  static constexpr std::string_view kJsonName = "Profile";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using P = Profile;
    return std::tuple{Field("addresses", &P::Addresses),
                      Field("dns", &P::DNS, OmitEmpty),
                      Field("mtu", &P::MTU),
                      Field("tunnel", &P::Tunnel),
                      Field("nodeId", &P::NodeID, OmitEmpty),
                      Field("endpointLabel", &P::EndpointLabel),
                      Field("transportId", &P::TransportID),
                      Field("outer", &P::Outer, OmitEmpty),
                      Field("carrier", &P::Carrier, OmitEmpty),
                      Field("handshakeBudgetMs", &P::HandshakeBudgetMs, OmitEmpty),
                      Field("firstHopAddrs", &P::FirstHopAddrs, OmitEmpty),
                      Field("engineProfileId", &P::EngineProfileID, OmitEmpty),
                      Field("generation", &P::Generation),
                      Field("revision", &P::Revision),
                      Field("alternatives", &P::Alternatives),
                      Field("fresh", &P::Fresh),
                      Field("placeId", &P::PlaceID, OmitEmpty),
                      Field("inPlace", &P::InPlace, OmitEmpty),
                      Field("placeState", &P::PlaceState, OmitEmpty),
                      Field("peerPending", &P::PeerPending, OmitEmpty),
                      Field("peerReadyInSec", &P::PeerReadyInSec, OmitEmpty),
                      Field("peerSettling", &P::PeerSettling, OmitEmpty),
                      Field("peerSettleInSec", &P::PeerSettleInSec, OmitEmpty)};
  }
};

// The index asked for lies past the end of the ladder; found with base::As.
struct noTransportError {
  int64_t which = 0;
  int64_t of = 0;
};
base::Error makeNoTransportError(int64_t which, int64_t of);

struct Identity;

// Copies a payload's AmneziaWG parameters over the engine block's; key and peers stay.
void applyOpaque(TunnelConfig& t, const awgopaque::Params& p);
// The peer readiness fields of a profile for an identity at time t (no readmission).
void markPeerReadinessAt(Profile& p, const Identity& id, base::Time t);

// Standard padded base64 of the text with surrounding white space removed.
base::Result<std::vector<uint8_t>> b64(std::string_view text);

}  // namespace numir::clientflow
