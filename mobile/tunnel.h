// The tunnel: one in-process AmneziaWG engine on a named adapter with at most one outer
// carrier, its configuration records and their conversions, and the carriers' liveness.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/awg/awg.h"
#include "internal/awginproc/awginproc.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/time.h"
#include "mobile/mobile.h"

namespace numir::mobile {

// --- configuration records -------------------------------------------------------------

struct PeerJSON {
  std::string PublicKey;
  std::vector<std::string> AllowedIPs;
  std::string Endpoint;
  int64_t Keepalive = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("publicKey", &PeerJSON::PublicKey), Field("allowedIPs", &PeerJSON::AllowedIPs),
                      Field("endpoint", &PeerJSON::Endpoint),
                      Field("keepalive", &PeerJSON::Keepalive, base::json::OmitEmpty)};
  }
};

struct TunnelConfig {
  std::string PrivateKey;
  int64_t ListenPort = 0;
  int64_t Jc = 0, Jmin = 0, Jmax = 0, S1 = 0, S2 = 0;
  int64_t H1 = 0, H2 = 0, H3 = 0, H4 = 0, HWidth = 0;
  int64_t S3 = 0, S4 = 0;
  std::string I1, I2, I3, I4, I5;
  std::string HeaderProtectionKey;
  int64_t ContentPaddingAddition = 0, RekeyAfterSeconds = 0, KeepaliveTimeoutSeconds = 0, RejectAfterSeconds = 0,
          MaxHandshakeAttempts = 0;
  std::vector<PeerJSON> Peers;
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

struct PeerDeltaJSON {
  std::vector<PeerJSON> Add, Update;
  std::vector<std::string> Remove;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("add", &PeerDeltaJSON::Add, OmitEmpty), Field("update", &PeerDeltaJSON::Update, OmitEmpty),
                      Field("remove", &PeerDeltaJSON::Remove, OmitEmpty)};
  }
};

struct PeerStatus {
  std::string PublicKey, Endpoint;
  int64_t RxBytes = 0, TxBytes = 0, LastHandshakeUnixMs = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("publicKey", &PeerStatus::PublicKey), Field("endpoint", &PeerStatus::Endpoint),
                      Field("rxBytes", &PeerStatus::RxBytes), Field("txBytes", &PeerStatus::TxBytes),
                      Field("lastHandshakeUnixMs", &PeerStatus::LastHandshakeUnixMs, base::json::OmitEmpty)};
  }
};

struct EngineReadback {
  int64_t Jc = 0, Jmin = 0, Jmax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  int64_t H1 = 0, H2 = 0, H3 = 0, H4 = 0, HWidth = 0;
  std::string I1, I2, I3, I4, I5;
  std::string HeaderProtectionKeyHex;
  int64_t ContentPaddingAddition = 0, RekeyAfterSeconds = 0, KeepaliveTimeoutSeconds = 0, RejectAfterSeconds = 0,
          MaxHandshakeAttempts = 0;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using E = EngineReadback;
    return std::tuple{Field("jc", &E::Jc),
                      Field("jmin", &E::Jmin),
                      Field("jmax", &E::Jmax),
                      Field("s1", &E::S1),
                      Field("s2", &E::S2),
                      Field("s3", &E::S3),
                      Field("s4", &E::S4),
                      Field("h1", &E::H1),
                      Field("h2", &E::H2),
                      Field("h3", &E::H3),
                      Field("h4", &E::H4),
                      Field("hWidth", &E::HWidth, OmitEmpty),
                      Field("i1", &E::I1, OmitEmpty),
                      Field("i2", &E::I2, OmitEmpty),
                      Field("i3", &E::I3, OmitEmpty),
                      Field("i4", &E::I4, OmitEmpty),
                      Field("i5", &E::I5, OmitEmpty),
                      Field("headerProtectionKeyHex", &E::HeaderProtectionKeyHex, OmitEmpty),
                      Field("contentPaddingAddition", &E::ContentPaddingAddition, OmitEmpty),
                      Field("rekeyAfterSeconds", &E::RekeyAfterSeconds, OmitEmpty),
                      Field("keepaliveTimeoutSeconds", &E::KeepaliveTimeoutSeconds, OmitEmpty),
                      Field("rejectAfterSeconds", &E::RejectAfterSeconds, OmitEmpty),
                      Field("maxHandshakeAttempts", &E::MaxHandshakeAttempts, OmitEmpty)};
  }
};

struct TunnelStatus {
  bool Running = true;
  int64_t Incarnation = 0, LastHandshakeUnixMs = 0, HandshakeAgeMs = 0, RxBytes = 0, TxBytes = 0;
  std::vector<PeerStatus> Peers;
  std::optional<EngineReadback> Engine;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using S = TunnelStatus;
    return std::tuple{Field("running", &S::Running),
                      Field("incarnation", &S::Incarnation),
                      Field("lastHandshakeUnixMs", &S::LastHandshakeUnixMs, OmitEmpty),
                      Field("handshakeAgeMs", &S::HandshakeAgeMs, OmitEmpty),
                      Field("rxBytes", &S::RxBytes),
                      Field("txBytes", &S::TxBytes),
                      Field("peers", &S::Peers, OmitEmpty),
                      Field("engine", &S::Engine, OmitEmpty)};
  }
};

base::Result<awg::Config> toAWG(TunnelConfig c);
base::Result<uint32_t> header(std::string_view name, int64_t value);
std::optional<EngineReadback> engineReadback(const awg::ObfuscationState& st);
// VerifyProfileJSON's comparison of an engine's readback with a configuration.
std::string verifyAgainst(const awg::ObfuscationState& st, const TunnelConfig& cfg, const std::string& declared_hex);

// --- outer carriers --------------------------------------------------------------------

inline const base::Error ErrProtectRefused = base::NewError("numirmobile: VpnService.protect refused this socket");
// A protector's answer as a dial's verdict: empty lets the socket go on, anything else
// refuses it with ErrProtectRefused and the answer.
base::Status protectVerdict(std::string_view why);

class outerCarrier {
 public:
  virtual ~outerCarrier() = default;
  virtual base::Status Close() = 0;
  virtual std::string LocalAddr() = 0;
  virtual std::string StatusJSON() = 0;
  virtual bool Up() = 0;
  // Why the carrier failed to come up in time; empty while it is not judged failed. The times
  // are the monotonic clock's, as is the carrier's raising.
  virtual std::string doomedAt(base::MonoTime now) = 0;
  virtual bool pending(base::MonoTime now) = 0;
};

// What an ntls carrier asks of its relay client.
class ntlsLink {
 public:
  virtual ~ntlsLink() = default;
  virtual bool Up() = 0;
  virtual bool Proven() = 0;
  virtual bool FirstPassExhausted() = 0;
  virtual std::string FirstPassReport() = 0;
  virtual std::string Remote() = 0;
  virtual std::string LocalAddr() = 0;
  virtual std::string StatusJSON() = 0;
  virtual base::Status Close() = 0;
};

class ntlsCarrier : public outerCarrier {
 public:
  ntlsCarrier(std::unique_ptr<ntlsLink> link, base::MonoTime raised, int64_t endpoints, std::function<int64_t()> nudge,
              std::function<void(const std::string&)> logf);
  base::Status Close() override;
  std::string LocalAddr() override;
  std::string StatusJSON() override;
  bool Up() override;
  std::string doomedAt(base::MonoTime now) override;
  bool pending(base::MonoTime now) override;
  void maybeNudge(base::MonoTime now);

 private:
  std::unique_ptr<ntlsLink> link_;
  base::MonoTime raised_;
  int64_t endpoints_ = 0;
  std::atomic<bool> ever_up_{false};
  std::atomic<int64_t> up_at_{0};  // monotonic nanoseconds
  std::atomic<bool> nudged_{false};
  std::function<int64_t()> nudge_;
  std::function<void(const std::string&)> logf_;
};

// What an adapter carrier asks of its registry handle.
class adapterLink {
 public:
  virtual ~adapterLink() = default;
  virtual std::string Reached() = 0;
  virtual std::string FailureReason() = 0;
  virtual std::string LocalAddr() = 0;
  virtual bool Up() = 0;
  virtual std::string StatusJSON() = 0;
  virtual base::Status Close() = 0;
};

class adapterCarrier : public outerCarrier {
 public:
  adapterCarrier(std::shared_ptr<adapterLink> link, base::MonoTime raised) : link_(std::move(link)), raised_(raised) {}
  base::Status Close() override { return link_->Close(); }
  std::string LocalAddr() override { return link_->LocalAddr(); }
  // Redacted, so identifiers and keys never leave in the status.
  std::string StatusJSON() override;
  bool Up() override { return link_->Up(); }
  std::string doomedAt(base::MonoTime now) override;
  bool pending(base::MonoTime now) override;

 private:
  std::shared_ptr<adapterLink> link_;
  base::MonoTime raised_;
};

// The age of the engine's newest handshake. The engine stamps it by the wall clock: a stamp is
// placed on the monotonic clock when first seen (one ahead of the wall clock is a handshake just
// now), so a later step of the wall clock neither makes the age negative nor adds to it.
class handshakeAge {
 public:
  base::Duration Of(base::Time stamp, base::Clock& clock);

 private:
  std::mutex mu_;
  base::Time stamp_;
  base::MonoTime seen_;
};

// Points the placeholder peers at the carrier's local address.
base::Status substituteOuterEndpoint(TunnelConfig& cfg, outerCarrier* carrier);

// --- the tunnel ------------------------------------------------------------------------

class Tunnel {
 public:
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  base::Status StartNamed(std::string_view name, int64_t mtu);
  base::Status Start(int64_t fd);
  base::Status ApplyJSON(std::string_view text);
  base::Status ApplyPeerDeltaJSON(std::string_view text);
  std::string StatusJSON();
  std::string VerifyProfileJSON(std::string_view text);
  bool Running();
  base::Status Stop();
  void SetOwner(std::string_view owner);
  int64_t EngineGeneration();
  bool EngineSealed();
  std::string ReapAbandonedEngines(std::string_view reason);
  base::Status SetSocketProtector(std::shared_ptr<SocketProtector> p);
  // The engine's trace of its first socket opens and sends, handshake lines and routing
  // loops ("engine trace: ..."); off until asked for, before Start.
  base::Status SetWireTrace(bool on);
  base::Status SetBuildingDNSJSON(std::string_view text);
  void BuildingDNSOff();
  void BuildingDNSExemptPort(int64_t port, bool exempt);
  std::string BuildingDNSStatsJSON();
  int64_t SocketFD4();
  int64_t SocketFD6();
  std::string AbProbeJSON(std::string_view text);

  // Outer carriers.
  void SetOuterProtector(std::shared_ptr<SocketProtector> p);
  base::Status StartOuterJSON(std::string_view text);
  std::string OuterDoomed();
  bool OuterPending();
  std::string OuterLocalAddr();
  bool OuterUp();
  std::string OuterStatusJSON();
  void StopOuter();

  // Tests: the TUN factory a start uses when no adapter is named.
  void SetTUNForTesting(std::function<base::Result<awginproc::TunPtr>()> factory);
  // Tests: raise carriers through this start function instead of the real ones.
  using CarrierStarter = std::function<base::Result<std::shared_ptr<outerCarrier>>(std::string_view kind)>;
  void SetCarrierStarterForTesting(CarrierStarter starter);
  awginproc::Engine& engine() { return *eng_; }

 private:
  friend std::unique_ptr<Tunnel> NewTunnel(std::string_view name, std::shared_ptr<Logger> log, base::Clock* clock);
  Tunnel() = default;
  void log(const std::string& line);
  base::Status startLocked(std::unique_lock<std::mutex>& g);
  awg::Client configClient();

  std::mutex mu_;  // guards what follows and the engine's settable fields
  std::shared_ptr<awginproc::Engine> eng_;
  base::CancelFunc cancel_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<outerCarrier> outer_;
  std::string outer_kind_;
  std::shared_ptr<SocketProtector> outer_protect_;
  base::Clock* clock_ = nullptr;
  CarrierStarter starter_;
  handshakeAge handshake_age_;
};

std::unique_ptr<Tunnel> NewTunnel(std::string_view name, std::shared_ptr<Logger> log, base::Clock* clock = nullptr);

}  // namespace numir::mobile
