#include <tuple>

#include "internal/base/format.h"
#include "internal/base/json_secret.h"
#include "internal/base/socket.h"
#include "internal/carrier/carrier.h"
#include "internal/ntls/ntls.h"
#include "internal/ntlsclient/ntlsclient.h"
#include "internal/xrayrung/xrayrung.h"
#include "mobile/core.h"
#include "mobile/internal.h"
#include "mobile/tunnel.h"

namespace numir::mobile {

namespace {

constexpr int64_t kNtlsAllowanceMs = 4000;
constexpr int64_t kNtlsStaggerMs = 500;
constexpr int64_t kNtlsSlackMs = 1000;
constexpr int64_t kAdapterConnectMs = 2500;
constexpr int64_t kAdapterTransportMs = 3500;
constexpr int64_t kNudgeAfterMs = 500;

struct outerConfig {
  std::string kind, profileId, label, endpoint;
  base::json::Raw params;
  std::optional<ntls::Config> ntls;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using O = outerConfig;
    return std::tuple{Field("kind", &O::kind),
                      Field("profileId", &O::profileId, OmitEmpty),
                      Field("label", &O::label, OmitEmpty),
                      Field("endpoint", &O::endpoint, OmitEmpty),
                      Field("params", &O::params, OmitEmpty),
                      Field("ntls", &O::ntls, OmitEmpty)};
  }
};

class shimLink : public ntlsLink {
 public:
  explicit shimLink(std::unique_ptr<ntlsclient::Shim> shim) : shim_(std::move(shim)) {}
  bool Up() override { return shim_->Up(); }
  bool Proven() override { return shim_->Proven(); }
  bool FirstPassExhausted() override { return shim_->FirstPassExhausted(); }
  std::string FirstPassReport() override { return shim_->FirstPassReport(); }
  std::string Remote() override { return shim_->Remote(); }
  std::string LocalAddr() override { return shim_->LocalAddr(); }
  std::string StatusJSON() override { return shim_->StatusJSON(); }
  base::Status Close() override { return shim_->Close(); }

 private:
  std::unique_ptr<ntlsclient::Shim> shim_;
};

class handleLink : public adapterLink {
 public:
  explicit handleLink(std::shared_ptr<carrier::Handle> h) : h_(std::move(h)) {}
  std::string Reached() override { return h_->Reached(); }
  std::string FailureReason() override { return h_->FailureReason(); }
  std::string LocalAddr() override { return h_->LocalAddr(); }
  bool Up() override { return h_->Up(); }
  std::string StatusJSON() override { return h_->StatusJSON(); }
  base::Status Close() override { return h_->Close(); }

 private:
  std::shared_ptr<carrier::Handle> h_;
};

// Each stage line is written at most once per carrier.
struct stageLines {
  std::once_flag failed, connected, transport;
};

carrier::DialFunc outerDialer(std::shared_ptr<SocketProtector> p) {
  return [p](const base::Context& ctx, std::string_view network, std::string_view address) -> base::Result<base::Conn> {
    return base::DialControlled(
        ctx, network, address, [p](base::NativeSocket s) { return protectVerdict(p->ProtectControl(int64_t(s))); },
        10 * base::Second);
  };
}

base::Result<std::shared_ptr<outerCarrier>> startAdapterCarrier(
    std::shared_ptr<SocketProtector> protect, std::function<uint16_t()> bound, std::function<void(const std::string&)> logf,
    const outerConfig& cfg, base::Clock* clock) {
  if (auto a = carrier::Lookup(cfg.kind); !a) {
    return base::Fail(base::Errorf("this build cannot raise a %q carrier: %w", cfg.kind, a.error()));
  }
  if (cfg.endpoint.empty()) {
    return base::Fail(base::NewError(base::Sprintf("the profile names a %s carrier and no endpoint for it", cfg.kind)));
  }
  auto redacting = [logf](const std::string& line) { logf(xrayrung::Redact(line)); };
  const base::MonoTime raised = clock->Monotonic();
  auto lines = std::make_shared<stageLines>();
  carrier::Spec spec;
  spec.Family = cfg.kind;
  spec.Endpoint = cfg.endpoint;
  spec.Params = cfg.params;
  spec.ConnectTimeout = 10 * base::Second;
  spec.TransportTimeout = 10 * base::Second;
  if (protect) {
    spec.Protect = [protect](base::NativeSocket s) -> base::Status {
      std::string why = protect->ProtectControl(int64_t(s));
      if (why.empty()) return base::Ok();
      return base::Fail(base::NewError(why));
    };
    spec.Dial = outerDialer(protect);
  }
  spec.Observe = [kind = cfg.kind, endpoint = cfg.endpoint, raised, clock, lines, redacting](const std::string& stage,
                                                                                            const base::Error& err) {
    const int64_t elapsed = (clock->Monotonic() - raised).Milliseconds();
    if (err) {
      std::call_once(lines->failed, [&] {
        redacting(base::Sprintf("%s first hop %s failed at %s after %dms: %v", kind, endpoint, stage, elapsed, err));
      });
    } else if (stage == carrier::kStageConnect) {
      std::call_once(lines->connected,
                     [&] { redacting(base::Sprintf("%s first hop %s connected after %dms", kind, endpoint, elapsed)); });
    } else if (stage == carrier::kStageTransport) {
      std::call_once(lines->transport, [&] {
        redacting(base::Sprintf("%s first hop %s transport up after %dms", kind, endpoint, elapsed));
      });
    }
  };
  spec.LogTo = redacting;
  spec.AcceptFrom = std::move(bound);
  auto h = carrier::Raise(base::Background(), std::move(spec), clock);
  if (!h) {
    return base::Fail(base::NewError(base::Sprintf("%s carrier: %s", cfg.kind, xrayrung::Redact(h.error().message()))));
  }
  return std::shared_ptr<outerCarrier>(std::make_shared<adapterCarrier>(std::make_shared<handleLink>(*h), raised));
}

}  // namespace

// --- ntls carrier ----------------------------------------------------------------------

ntlsCarrier::ntlsCarrier(std::unique_ptr<ntlsLink> link, base::MonoTime raised, int64_t endpoints,
                         std::function<int64_t()> nudge, std::function<void(const std::string&)> logf)
    : link_(std::move(link)), raised_(raised), endpoints_(endpoints), nudge_(std::move(nudge)), logf_(std::move(logf)) {}

base::Status ntlsCarrier::Close() { return link_ ? link_->Close() : base::Ok(); }
std::string ntlsCarrier::LocalAddr() { return link_ ? link_->LocalAddr() : ""; }
std::string ntlsCarrier::StatusJSON() { return link_ ? link_->StatusJSON() : "{\"running\":false}"; }
bool ntlsCarrier::Up() { return link_ && link_->Up(); }

std::string ntlsCarrier::doomedAt(base::MonoTime now) {
  if (!link_ || raised_ == base::MonoTime{}) return "";
  if (!ever_up_.load()) {
    if (!link_->Up()) {
      const int64_t age = (now - raised_).Milliseconds();
      if (endpoints_ <= 1) {
        if (age < kNtlsAllowanceMs) return "";
        return base::Sprintf("connect:ntls session did not come up within %dms", kNtlsAllowanceMs);
      }
      if (link_->FirstPassExhausted()) {
        std::string report = link_->FirstPassReport();
        if (!report.empty()) return report + " (ntls first pass)";
        return base::Sprintf("connect:ntls session did not come up on any of %d endpoints (each given %dms)", endpoints_,
                             kNtlsAllowanceMs);
      }
      const int64_t budget = endpoints_ * kNtlsAllowanceMs + (endpoints_ - 1) * kNtlsStaggerMs + kNtlsSlackMs;
      if (age < budget) return "";
      return base::Sprintf("connect:ntls session did not come up within %dms on %d endpoints", budget, endpoints_);
    }
    int64_t zero = 0;
    up_at_.compare_exchange_strong(zero, now.ns);
    if (link_->Proven()) ever_up_.store(true);
  }
  maybeNudge(now);
  return "";
}

void ntlsCarrier::maybeNudge(base::MonoTime now) {
  if (!nudge_ || nudged_.load()) return;
  const int64_t up_at = up_at_.load();
  if (up_at == 0) return;
  const int64_t since_ms = (now.ns - up_at) / 1000000;
  if (since_ms < kNudgeAfterMs) return;
  bool expected = false;
  if (!nudged_.compare_exchange_strong(expected, true)) return;
  const int64_t sent = nudge_();
  if (logf_) {
    logf_(base::Sprintf("ntls session up %dms (on %s) with no tunnel handshake: handshake re-sent for %d peer(s)",
                        since_ms, link_->Remote(), sent));
  }
}

bool ntlsCarrier::pending(base::MonoTime now) {
  if (!link_ || raised_ == base::MonoTime{} || ever_up_.load()) return false;
  return !link_->Up() && doomedAt(now).empty();
}

// --- adapter carrier -------------------------------------------------------------------

std::string adapterCarrier::StatusJSON() { return xrayrung::Redact(link_->StatusJSON()); }

std::string adapterCarrier::doomedAt(base::MonoTime now) {
  const std::string reached = link_->Reached();
  if (reached == carrier::kStageTransport) return "";
  if (std::string why = link_->FailureReason(); !why.empty()) return xrayrung::Redact(why);
  if (raised_ != base::MonoTime{}) {
    const int64_t age = (now - raised_).Milliseconds();
    if (reached.empty() && age >= kAdapterConnectMs) {
      return base::Sprintf("connect:first hop did not connect within %dms", kAdapterConnectMs);
    }
    if (reached == carrier::kStageConnect && age >= kAdapterTransportMs) {
      return base::Sprintf("transport:first hop connected and its handshake did not complete within %dms",
                           kAdapterTransportMs);
    }
  }
  return "";
}

bool adapterCarrier::pending(base::MonoTime now) {
  if (!link_ || raised_ == base::MonoTime{} || link_->Reached() == carrier::kStageTransport) return false;
  return doomedAt(now).empty();
}

// --- placeholder endpoints -------------------------------------------------------------

base::Status substituteOuterEndpoint(TunnelConfig& cfg, outerCarrier* carrier) {
  const std::string_view placeholder = core::OuterPlaceholder();
  int64_t count = 0;
  for (const auto& p : cfg.Peers) count += p.Endpoint == placeholder ? 1 : 0;
  if (carrier) {
    if (count == 0) {
      return base::Fail(base::NewError(
          "a carrier is running and this configuration names a direct endpoint; refusing to raise a tunnel that would "
          "bypass it"));
    }
    std::string local = carrier->LocalAddr();
    if (local.empty()) return base::Fail(base::NewError("the carrier holds no local address to point the engine at"));
    for (auto& p : cfg.Peers) {
      if (p.Endpoint == placeholder) p.Endpoint = local;
    }
    return base::Ok();
  }
  if (count > 0) {
    return base::Fail(base::NewError(
        "this configuration carries its datagrams inside a carrier and no carrier is running; refusing to send them as "
        "plain UDP instead"));
  }
  return base::Ok();
}

// --- the tunnel's carrier operations ---------------------------------------------------

void Tunnel::SetOuterProtector(std::shared_ptr<SocketProtector> p) {
  std::lock_guard g(mu_);
  outer_protect_ = std::move(p);
}

base::Status Tunnel::StartOuterJSON(std::string_view text) {
  stopServersChecks(kTunnelStarting, kSweepGrace);
  // Strict: keys outside the record are refused, and so is anything after the value.
  outerConfig cfg;
  base::json::DecodeOptions strict;
  strict.strict = true;
  if (auto st = base::json::Unmarshal(text, cfg, strict); !st) {
    return base::Fail(base::NewError("carrier configuration: " + base::json::TextWithoutInput(st.error())));
  }
  std::shared_ptr<SocketProtector> protect;
  std::shared_ptr<Logger> logger;
  CarrierStarter starter;
  {
    std::lock_guard g(mu_);
    if (outer_) return base::Fail(base::NewError("a carrier is already running"));
    protect = outer_protect_;
    logger = log_;
    starter = starter_;
  }
  auto eng = eng_;
  std::function<uint16_t()> bound = [eng] { return eng->BoundPort(); };
  std::function<void(const std::string&)> logf = [logger](const std::string& line) {
    if (logger) logger->Log("carrier: " + line);
  };

  std::shared_ptr<outerCarrier> carrier;
  if (starter) {
    NUMIR_TRY(carrier, starter(cfg.kind));
  } else if (cfg.kind == "ntls") {
    if (!cfg.ntls) {
      return base::Fail(base::NewError("the profile names a ntls carrier and carries no configuration for it"));
    }
    relay::DialFunc dial;
    if (protect) dial = outerDialer(protect);
    NUMIR_TRY(std::unique_ptr<ntlsclient::Shim> shim,
              ntlsclient::Start(&*cfg.ntls, "127.0.0.1:0", dial, bound, kNtlsAllowanceMs * base::Millisecond,
                                kNtlsAllowanceMs * base::Millisecond, logf, clock_));
    carrier = std::make_shared<ntlsCarrier>(std::make_unique<shimLink>(std::move(shim)), clock_->Monotonic(),
                                            int64_t(cfg.ntls->Endpoints.size()), [eng] { return eng->NudgeHandshake(); },
                                            logf);
  } else {
    NUMIR_TRY(carrier, startAdapterCarrier(protect, bound, logf, cfg, clock_));
  }

  {
    std::unique_lock g(mu_);
    if (outer_) {
      // Another start filled the slot while this carrier came up: this one is closed,
      // never left running unowned.
      g.unlock();
      (void)carrier->Close();
      return base::Fail(base::NewError("a carrier is already running"));
    }
    outer_ = carrier;
    outer_kind_ = cfg.kind;
  }
  const std::string local = carrier->LocalAddr();
  if (!cfg.endpoint.empty()) {
    logf(base::Sprintf("%s profile %s bound at %s, first hop %s", cfg.kind, cfg.profileId, local, cfg.endpoint));
  } else {
    logf(base::Sprintf("%s profile %s bound at %s", cfg.kind, cfg.profileId, local));
  }
  return base::Ok();
}

std::string Tunnel::OuterDoomed() {
  std::shared_ptr<outerCarrier> c;
  {
    std::lock_guard g(mu_);
    c = outer_;
  }
  return c ? c->doomedAt(clock_->Monotonic()) : "";
}

bool Tunnel::OuterPending() {
  std::shared_ptr<outerCarrier> c;
  {
    std::lock_guard g(mu_);
    c = outer_;
  }
  return c && c->pending(clock_->Monotonic());
}

std::string Tunnel::OuterLocalAddr() {
  std::lock_guard g(mu_);
  return outer_ ? outer_->LocalAddr() : "";
}

bool Tunnel::OuterUp() {
  std::lock_guard g(mu_);
  return outer_ && outer_->Up();
}

std::string Tunnel::OuterStatusJSON() {
  std::shared_ptr<outerCarrier> c;
  {
    std::lock_guard g(mu_);
    c = outer_;
  }
  return c ? c->StatusJSON() : "{\"running\":false}";
}

void Tunnel::StopOuter() {
  std::shared_ptr<outerCarrier> c;
  {
    std::lock_guard g(mu_);
    c = std::move(outer_);
    outer_.reset();
    outer_kind_.clear();
  }
  if (c) (void)c->Close();
}

}  // namespace numir::mobile
