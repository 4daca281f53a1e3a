#include "mobile/tunnel.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_secret.h"
#include "internal/base/trim_space.h"
#include "mobile/internal.h"

namespace numir::mobile {

namespace {


// The decoder's error without any byte of the input: configurations carry keys.
std::string decoderText(const base::Error& err) { return base::json::TextWithoutInput(err); }

}  // namespace

std::unique_ptr<Tunnel> NewTunnel(std::string_view name, std::shared_ptr<Logger> log, base::Clock* clock) {
  std::unique_ptr<Tunnel> t(new Tunnel());
  t->log_ = std::move(log);
  t->clock_ = clock ? clock : &base::SystemClock();
  t->eng_ = std::make_shared<awginproc::Engine>();
  t->eng_->Iface = name.empty() ? "numir0" : std::string(name);
  t->eng_->LogTo = [log = t->log_](const std::string& line) {
    if (log) log->Log(line);
  };
  return t;
}

Tunnel::~Tunnel() {
  // An owner that drops a running tunnel still ends its carrier and its engine.
  (void)Stop();
}

void Tunnel::log(const std::string& line) {
  if (log_) log_->Log(line);
}

awg::Client Tunnel::configClient() {
  awg::Client c;
  c.Interface = eng_->Iface;
  c.DialEngine = [eng = eng_]() { return eng->Dial(); };
  return c;
}

base::Status Tunnel::startLocked(std::unique_lock<std::mutex>&) {
  auto scope = base::WithCancel(base::Background());
  if (auto st = eng_->Start(scope.ctx); !st) {
    scope.cancel();
    return st;
  }
  cancel_ = scope.cancel;
  return base::Ok();
}

base::Status Tunnel::StartNamed(std::string_view name, int64_t mtu) {
  std::unique_lock g(mu_);
  if (eng_->Running()) return base::Fail(base::NewError("tunnel already running"));
  if (name.empty()) return base::Fail(base::NewError("interface name is required"));
  eng_->Iface = std::string(name);
  if (mtu <= 0) mtu = 1280;
  eng_->UseNamedTUN(std::string(name), mtu);
  return startLocked(g);
}

base::Status Tunnel::Start(int64_t fd) {
  stopServersChecks(kTunnelStarting, base::Duration());
  std::unique_lock g(mu_);
  if (eng_->Running()) return base::Fail(base::NewError("tunnel already running"));
  if (fd < 0) return base::Fail(base::NewError(base::Sprintf("invalid tun descriptor %d", fd)));
  // attachTUN: this build adopts no descriptor.
  log(base::Sprintf(
      "tunnel: Start(fd=%d) is not a Windows door — wintun publishes no descriptor; use StartNamed(iface, mtu). The "
      "engine keeps no TUN and Start will refuse with ErrNoTUN.",
      fd));
  return startLocked(g);
}

base::Status Tunnel::ApplyJSON(std::string_view text) {
  stopServersChecks(kTunnelStarting, kSweepGrace);
  std::unique_lock g(mu_);
  if (!eng_->Running()) return base::Fail(awginproc::ErrNotRunning);
  TunnelConfig cfg;
  if (auto st = base::json::Unmarshal(text, cfg); !st) {
    return base::Fail(base::NewError("tunnel config: " + decoderText(st.error())));
  }
  NUMIR_TRY_STATUS(substituteOuterEndpoint(cfg, outer_.get()));
  NUMIR_TRY(awg::Config converted, toAWG(std::move(cfg)));
  return configClient().Apply(converted);
}

base::Status Tunnel::ApplyPeerDeltaJSON(std::string_view text) {
  std::unique_lock g(mu_);
  if (!eng_->Running()) return base::Fail(awginproc::ErrNotRunning);
  if (outer_) {
    return base::Fail(base::NewError(base::Sprintf(
        "peer delta refused: an outer carrier (%s) is armed and a direct peer endpoint would put this device on the "
        "wrong wire",
        outer_kind_)));
  }
  PeerDeltaJSON delta;
  if (auto st = base::json::Unmarshal(text, delta); !st) {
    return base::Fail(base::NewError("peer delta: " + decoderText(st.error())));
  }
  std::vector<awg::PeerConfig> add, update;
  const std::pair<const char*, std::pair<const std::vector<PeerJSON>*, std::vector<awg::PeerConfig>*>> lists[] = {
      {"add", {&delta.Add, &add}}, {"update", {&delta.Update, &update}}};
  for (const auto& [name, io] : lists) {
    for (size_t i = 0; i < io.first->size(); i++) {
      const PeerJSON& p = (*io.first)[i];
      if (p.PublicKey.empty()) {
        return base::Fail(base::NewError(base::Sprintf("peer delta: %s %d has no publicKey", name, i)));
      }
      if (p.AllowedIPs.empty()) {
        return base::Fail(base::NewError(base::Sprintf(
            "peer delta: %s %d has no allowedIPs; a standby uses a pinhole, never an empty set", name, i)));
      }
      io.second->push_back(awg::PeerConfig{p.PublicKey, "", p.AllowedIPs, p.Endpoint, p.Keepalive});
    }
  }
  if (add.empty() && update.empty() && delta.Remove.empty()) return base::Ok();
  return configClient().ApplyPeerDelta(add, update, delta.Remove);
}

base::Duration handshakeAge::Of(base::Time stamp, base::Clock& clock) {
  std::lock_guard g(mu_);
  const base::MonoTime mono = clock.Monotonic();
  if (stamp != stamp_) {
    stamp_ = stamp;
    seen_ = mono - std::max(clock.Now().Sub(stamp), base::Duration{});
  }
  return mono - seen_;
}

std::string Tunnel::StatusJSON() {
  if (!eng_->Running()) return "{\"running\":false}";
  awg::Client cc;
  cc.Interface = "";
  cc.DialEngine = [eng = eng_]() { return eng->Dial(); };
  auto state = cc.Get();
  if (!state) return "{\"running\":true,\"error\":" + base::json::Quote(state.error().message()) + "}";
  TunnelStatus s;
  s.Incarnation = int64_t(eng_->Incarnation());
  s.Engine = engineReadback(state->Obfuscation);
  base::Time newest;
  for (const auto& p : state->Peers) {
    if (!p.LastHandshake.IsZero() && (newest.IsZero() || p.LastHandshake.After(newest))) newest = p.LastHandshake;
    s.RxBytes += p.RxBytes;
    s.TxBytes += p.TxBytes;
    PeerStatus ps{p.PublicKey, p.Endpoint, p.RxBytes, p.TxBytes, 0};
    if (!p.LastHandshake.IsZero()) ps.LastHandshakeUnixMs = p.LastHandshake.UnixMilli();
    s.Peers.push_back(std::move(ps));
  }
  if (!newest.IsZero()) {
    s.LastHandshakeUnixMs = newest.UnixMilli();
    s.HandshakeAgeMs = handshake_age_.Of(newest, *clock_).Milliseconds();
  }
  auto text = base::json::Marshal(s);
  if (!text) return "{\"running\":true,\"error\":" + base::json::Quote(text.error().message()) + "}";
  return *text;
}

std::string Tunnel::VerifyProfileJSON(std::string_view text) {
  TunnelConfig cfg;
  if (auto st = base::json::Unmarshal(text, cfg); !st) {
    return "the configuration to compare against is not JSON: " + decoderText(st.error());
  }
  bool running = false;
  std::string iface;
  {
    std::lock_guard g(mu_);
    running = eng_->Running();
    iface = eng_->Iface;
  }
  if (!running) return awginproc::ErrNotRunning.message();
  awg::Client cc;
  cc.Interface = iface;
  cc.DialEngine = [eng = eng_]() { return eng->Dial(); };
  auto state = cc.Get();
  if (!state) return "the engine could not be asked what it is running: " + state.error().message();
  if (!state->Obfuscation.Reported) {
    return "the engine reported no obfuscation parameters at all. That is UNKNOWN rather than plain, and it cannot be "
           "the basis of a claim about the wire";
  }
  std::string declared;
  if (!cfg.HeaderProtectionKey.empty()) {
    auto key = base::Base64Std.Decode(base::TrimSpace(cfg.HeaderProtectionKey));
    if (!key) return "the configuration's header protection key is not base64: " + key.error().message();
    declared = base::HexEncode(std::span<const uint8_t>(key->data(), key->size()));
  }
  return verifyAgainst(state->Obfuscation, cfg, declared);
}

bool Tunnel::Running() { return eng_->Running(); }

base::Status Tunnel::Stop() {
  StopOuter();
  std::lock_guard g(mu_);
  if (cancel_) {
    cancel_();
    cancel_ = base::CancelFunc();
  }
  return eng_->Stop();
}

void Tunnel::SetOwner(std::string_view owner) {
  std::lock_guard g(mu_);
  eng_->Owner = std::string(owner);
}

int64_t Tunnel::EngineGeneration() { return eng_->Generation(); }
bool Tunnel::EngineSealed() { return eng_->Sealed(); }

std::string Tunnel::ReapAbandonedEngines(std::string_view reason) {
  auto reaped = awginproc::ReapAbandoned("", std::string(reason), eng_.get());
  if (reaped.empty()) return "[]";
  auto text = base::json::Marshal(reaped);
  return text ? *text : "[]";
}

base::Status protectVerdict(std::string_view why) {
  if (why.empty()) return base::Ok();
  return base::Fail(base::Errorf("%w: %s", ErrProtectRefused, why));
}

base::Status Tunnel::SetSocketProtector(std::shared_ptr<SocketProtector> p) {
  std::lock_guard g(mu_);
  if (eng_->Running()) return base::Fail(base::NewError("the socket protector must be installed before Start"));
  if (!p) {
    eng_->ProtectSocket = nullptr;
    return base::Ok();
  }
  eng_->ProtectSocket = [p](int64_t fd) -> base::Status {
    std::string why = p->ProtectControl(fd);
    if (why.empty()) return base::Ok();
    return base::Fail(base::NewError(why));
  };
  return base::Ok();
}

base::Status Tunnel::SetWireTrace(bool on) {
  std::lock_guard g(mu_);
  if (eng_->Running()) return base::Fail(base::NewError("the wire trace must be chosen before Start"));
  eng_->WireTrace = on;
  return base::Ok();
}

base::Status Tunnel::SetBuildingDNSJSON(std::string_view text) {
  NUMIR_TRY(awginproc::DNSContinuityConfig cfg, awginproc::ParseDNSContinuity(text));
  std::lock_guard g(mu_);
  return eng_->SetDNSContinuity(std::move(cfg));
}

void Tunnel::BuildingDNSOff() { eng_->DNSContinuityOff(); }

void Tunnel::BuildingDNSExemptPort(int64_t port, bool exempt) {
  if (port < 1 || port > 65535) return;
  eng_->DNSProbeExempt(uint16_t(port), exempt);
}

std::string Tunnel::BuildingDNSStatsJSON() { return eng_->DNSContinuityStatsJSON(); }

int64_t Tunnel::SocketFD4() {
  auto fds = eng_->SocketFDs();
  return fds ? fds->first : -1;
}

int64_t Tunnel::SocketFD6() {
  auto fds = eng_->SocketFDs();
  return fds ? fds->second : -1;
}

std::string Tunnel::AbProbeJSON(std::string_view) {
  return "{\"error\":\"this build has no diagnostic probe; rebuild with -tags numir_abprobe\"}";
}

void Tunnel::SetTUNForTesting(std::function<base::Result<awginproc::TunPtr>()> factory) {
  std::lock_guard g(mu_);
  eng_->NewTUN = std::move(factory);
}

void Tunnel::SetCarrierStarterForTesting(CarrierStarter starter) {
  std::lock_guard g(mu_);
  starter_ = std::move(starter);
}

}  // namespace numir::mobile
