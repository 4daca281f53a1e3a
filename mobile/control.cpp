#include "mobile/control.h"

#include <atomic>
#include <condition_variable>
#include <optional>

#include "internal/base/abandon.h"
#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/base/sync.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/transport.h"
#include "internal/coldtrace/coldtrace.h"

namespace numir::mobile {

// --- the direct vantage -----------------------------------------------------------------

bool directVantage::tunnelFirst(base::MonoTime now) {
  std::lock_guard g(mu_);
  if (failures_ < kStandDownAfter) return false;
  if (now - stamp_ < kDirectProbeEvery) return true;
  stamp_ = now;  // one direct probe; the next minute is tunnel first again
  return false;
}

void directVantage::note(bool success, base::MonoTime now) {
  std::lock_guard g(mu_);
  if (success) {
    failures_ = 0;
    stamp_ = now;
    return;
  }
  ++failures_;
  if (stamp_ == base::MonoTime{}) stamp_ = now;
}

void directVantage::forget() {
  std::lock_guard g(mu_);
  failures_ = 0;
  stamp_ = base::MonoTime{};
}

bool directVantage::standingDown() {
  std::lock_guard g(mu_);
  return failures_ >= kStandDownAfter;
}

int64_t directVantage::state() {
  std::lock_guard g(mu_);
  return failures_;
}

directVantage& vantage() {
  static directVantage* v = new directVantage();
  return *v;
}

// --- time shares ----------------------------------------------------------------------

namespace {
std::optional<base::Duration> remainingAt(const base::Context& ctx, base::Deadline now) {
  auto dl = ctx.GetDeadline();
  if (!dl) return std::nullopt;
  if (*dl <= now) return base::Duration(0);
  return base::Duration(*dl - now);
}
}  // namespace

base::Duration tunnelShare(const base::Context& ctx, base::Deadline now) {
  auto left = remainingAt(ctx, now);
  if (!left) return kTunnelShareUnbounded;
  // Four fifths without overflow for very long spans.
  int64_t ns = left->Nanoseconds();
  return base::Duration(ns / 5 * 4 + ns % 5 * 4 / 5);
}

directSplit splitShares(const base::Context& ctx, base::Deadline now) {
  auto left = remainingAt(ctx, now);
  if (!left) return {kDirectShareCap, kTunnelShareUnbounded};
  base::Duration direct(std::min(left->Nanoseconds() / 2, kDirectShareCap.Nanoseconds()));
  return {direct, *left - direct};
}

// --- the path record ------------------------------------------------------------------

namespace {

struct controlPath {
  std::atomic<int64_t> direct{0}, protected_{0}, plain{0}, tunnel{0}, refused{0}, failed{0};
  std::mutex mu;
  std::string last_addr, last_path, last_err;

  void record(std::string_view addr, std::string_view road, std::string_view err) {
    std::lock_guard g(mu);
    last_addr = addr;
    last_path = road;
    last_err = err;
  }
};

controlPath& pathRecord() {
  static controlPath* p = new controlPath();
  return *p;
}

struct controlPathView {
  int64_t direct = 0, protected_ = 0, plain = 0, tunnel = 0, refused = 0, failed = 0;
  std::string lastAddr, lastPath, lastErr, noEngine = "protected";
  static auto JsonFields() {
    using base::json::Field;
    using V = controlPathView;
    return std::tuple{Field("direct", &V::direct),       Field("protected", &V::protected_),
                      Field("plain", &V::plain),         Field("tunnel", &V::tunnel),
                      Field("refused", &V::refused),     Field("failed", &V::failed),
                      Field("lastAddr", &V::lastAddr),   Field("lastPath", &V::lastPath),
                      Field("lastErr", &V::lastErr, base::json::OmitEmpty),
                      Field("noEngine", &V::noEngine)};
  }
};

}  // namespace

std::string controlPathJSON() {
  controlPath& p = pathRecord();
  controlPathView v;
  v.direct = p.direct.load();
  v.protected_ = p.protected_.load();
  v.plain = p.plain.load();
  v.tunnel = p.tunnel.load();
  v.refused = p.refused.load();
  v.failed = p.failed.load();
  {
    std::lock_guard g(p.mu);
    v.lastAddr = p.last_addr;
    v.lastPath = p.last_path;
    v.lastErr = p.last_err;
  }
  auto r = base::json::Marshal(v);
  if (!r) return R"({"error":"unrenderable"})";
  return std::move(*r);
}

// --- dialling ---------------------------------------------------------------------------

namespace {

base::TaskGroup& lateDials() {
  static base::TaskGroup* g = new base::TaskGroup();
  return *g;
}

std::string errText(const base::Error& e) { return e ? e.message() : std::string(); }

// A dial with its own time-out under ctx; no protection, so the host's tunnel carries it.
base::Result<base::Conn> plainDial(const base::Context& ctx, std::string_view network, std::string_view address,
                                   base::Duration share) {
  return base::DialControlled(ctx, network, address, nullptr, share);
}

base::Result<base::Conn> protectedAttempt(const base::Context& ctx, std::shared_ptr<ControlProtector> prot,
                                          const std::string& trace, std::string_view network,
                                          std::string_view address, base::Duration timeout) {
  std::string net(network), addr(address);
  std::string budget = coldtrace::Deadline(ctx);
  return abandonOnDeadline(ctx, address, [prot, trace, net, addr, timeout, budget]() -> base::Result<base::Conn> {
    coldtrace::Span dial_span = coldtrace::Child(trace, "protectedDial", addr, timeout);
    auto control = [&](base::NativeSocket handle) {
      coldtrace::Span span = coldtrace::Child(trace, "control", addr, timeout);
      span.Mark("enter", "budget", budget);
      auto fd = static_cast<int64_t>(handle);
      span.Mark("protect-enter", "fd", fd);
      std::string why = prot->ProtectControl(fd);
      span.Mark("protect-return", "fd", fd, "why", why);
      span.Mark("connect-enter");
      base::Status st = protectVerdict(why);
      span.End(base::ErrorOf(st));
      return st;
    };
    auto r = base::DialControlled(base::Background(), net, addr, control, timeout);
    dial_span.End(r ? base::Error() : r.error());
    return r;
  });
}

void logTo(const controlDialer& d, const std::string& line) {
  if (d.log) d.log(line);
}

}  // namespace

base::Result<base::Conn> abandonOnDeadline(const base::Context& ctx, std::string_view address,
                                           std::function<base::Result<base::Conn>()> dial) {
  auto r = base::AwaitOrAbandon<base::Result<base::Conn>>(
      ctx, lateDials(), std::move(dial), [](base::Result<base::Conn>& late) {
        if (late) (void)late->Close();  // nobody waits for it any more
      });
  if (r) return std::move(*r);
  return base::Fail(base::Errorf(
      "the protected attempt at %s outlived its %s share of the door's budget and was abandoned: %w", address,
      "deadline", ctx.Err()));
}

base::Result<base::Conn> protectedDial(const controlDialer& d, const base::Context& ctx, std::string_view network,
                                       std::string_view address) {
  controlPath& path = pathRecord();
  std::string trace = coldtrace::IDOf(ctx);
  bool active = false;
  {
    coldtrace::Span span = coldtrace::Child(trace, "bridge", "TunnelActive", base::Duration(0));
    active = d.prot->TunnelActive();
    span.Mark("return", "active", active);
    span.End();
  }
  base::Clock& clock = d.clock ? *d.clock : base::SystemClock();

  if (active) {
    if (vantage().tunnelFirst(clock.Monotonic())) {
      base::Duration share = tunnelShare(ctx, base::ContextClock::now());
      coldtrace::Span span = coldtrace::Child(trace, "tunnelFirstDial", address, share);
      auto r = plainDial(ctx, network, address, share);
      span.End(r ? base::Error() : r.error());
      if (r) {
        int64_t n = ++path.tunnel;
        path.record(address, "tunnel", "the direct vantage is stood down on this network");
        logTo(d, base::Sprintf("control plane: %s carried by our own tunnel (the direct vantage has failed %d times on "
                               "this network; tunnel=%d)",
                               address, vantage().state(), n));
        return r;
      }
      path.record(address, "tunnel-first-failed", errText(r.error()));
    }
    directSplit shares = splitShares(ctx, base::ContextClock::now());
    auto direct_ctx = base::WithTimeout(ctx, shares.direct);
    auto direct = protectedAttempt(direct_ctx.ctx, d.prot, trace, network, address, kDirectShareCap);
    direct_ctx.cancel();
    vantage().note(bool(direct), clock.Monotonic());
    if (direct) {
      int64_t n = ++path.direct;
      path.record(address, "direct", "");
      logTo(d, base::Sprintf("control plane: %s reached on a protected socket while the tunnel was up (direct=%d)",
                             address, n));
      return direct;
    }
    if (base::Is(direct.error(), ErrProtectRefused)) ++path.refused;
    coldtrace::Span span = coldtrace::Child(trace, "fallbackDial", address, shares.tunnel);
    auto via = plainDial(ctx, network, address, shares.tunnel);
    span.End(via ? base::Error() : via.error());
    if (via) {
      ++path.tunnel;
      path.record(address, "tunnel", errText(direct.error()));
      logTo(d, base::Sprintf("control plane: %s could not be reached directly (%v); carried by our own tunnel instead",
                             address, direct.error()));
      return via;
    }
    ++path.failed;
    path.record(address, "none", errText(via.error()));
    return base::Fail(base::Errorf("control plane %s unreachable: direct: %v; through the tunnel: %v", address,
                                   direct.error(), via.error()));
  }

  std::string road = "protected";
  auto r = protectedAttempt(ctx, d.prot, trace, network, address, kProtectedDialTimeout);
  if (!r && base::Is(r.error(), ErrProtectRefused)) {
    ++path.refused;
    road = "plain";
    r = plainDial(ctx, network, address, kProtectedDialTimeout);
  }
  if (!r) {
    ++path.failed;
    path.record(address, road, errText(r.error()));
    return r;
  }
  if (road == "plain") ++path.plain;
  else ++path.protected_;
  path.record(address, road, "");
  return r;
}

// --- the boundary -----------------------------------------------------------------------

void Client::SetControlProtector(std::shared_ptr<ControlProtector> prot) {
  {
    std::lock_guard g(prot_mu_);
    prot_ = prot;
  }
  if (!prot) {
    clientflow::clearDialHooks();
    return;
  }
  controlDialer d{prot, clock_, c_->settings().Log};
  clientflow::DialHooks hooks;
  hooks.directStandingDown = [prot] { return prot->TunnelActive() && vantage().standingDown(); };
  hooks.controlDialContext = [d](const base::Context& ctx, std::string_view network, std::string_view address) {
    return protectedDial(d, ctx, network, address);
  };
  hooks.controlDial = [d](std::string_view network, std::string_view address) {
    auto timed = base::WithTimeout(base::Background(), kControlDialBudget);
    auto r = protectedDial(d, timed.ctx, network, address);
    timed.cancel();
    return r;
  };
  clientflow::installDialHooks(std::move(hooks));
}

std::string Client::ControlPathJSON() { return controlPathJSON(); }

void Client::NetworkChanged(std::string_view reason) {
  vantage().forget();
  c_->NetworkChanged(reason);
}

}  // namespace numir::mobile
