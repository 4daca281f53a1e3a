#include <algorithm>
#include <map>
#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/trim_space.h"
#include "internal/routecheck/routecheck.h"

namespace numir::routecheck {
namespace {

std::shared_mutex registry_mu;
std::map<std::string, std::shared_ptr<Method>>& registry() {
  static std::map<std::string, std::shared_ptr<Method>> r;
  return r;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

Result failWith(const std::string& outcome, const std::string& why) {
  Result r;
  r.Outcome = outcome;
  r.Why = why;
  return r;
}

}  // namespace

void register_(std::shared_ptr<Method> m) {
  std::unique_lock lk(registry_mu);
  registry()[m->Family()] = std::move(m);
}

std::shared_ptr<Method> lookup(const std::string& family) {
  std::shared_lock lk(registry_mu);
  auto it = registry().find(family);
  return it == registry().end() ? nullptr : it->second;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_(std::make_shared<awgMethod>());
    register_(std::make_shared<ntlsMethod>());
    register_(std::make_shared<xrayMethod>("xray-vision"));
    register_(std::make_shared<xrayMethod>("xray-xhttp"));
  });
}

int stageRank(const std::string& stage) {
  static const std::map<std::string, int> ranks = {{"tcp", 1},  {"tls", 2},    {"transport", 2},
                                                   {"auth", 3}, {"handshake", 3}, {"echo", 4},
                                                   {"usable", 4}, {"volume", 5}, {"data", 6}};
  auto it = ranks.find(stage);
  return it == ranks.end() ? 0 : it->second;
}

Admission CanCheck(const Rung& r, const Env& env) {
  auto m = lookup(r.Family);
  if (!m) return {false, "no-method"};
  if (env.LightOnly && !m->Light()) return {false, "not-in-this-process"};
  if (env.TunnelUp && r.Family.starts_with("xray-")) return {false, "tunnel-up"};
  if (m->Light()) return {true, ""};
  if (env.TunnelUp && env.LiveDoor.empty()) return {false, "live-door-unknown"};
  if (!env.LiveDoor.empty() && env.LiveDoor == r.Door) return {false, "live-door"};
  for (const auto& d : env.Reserved)
    if (!d.empty() && d == r.Door) return {false, "selected-door"};
  // While the user's tunnel is up its routes take every address: a probe engine whose
  // sockets the platform does not pin to another interface would check through it.
  if (env.TunnelUp && !env.Protect) return {false, "unprotected"};
  return {true, ""};
}

Result Check(const base::Context& ctx, const Rung& r, const Env& env, base::Clock& clock) {
  const base::MonoTime start = clock.Monotonic();
  auto ms = [&] { return (clock.Monotonic() - start).Milliseconds(); };
  auto stamp = [&](Result res) {
    res.Door = r.Door;
    res.Key = r.Key;
    res.Family = r.Family;
    if (res.Ms == 0) res.Ms = ms();
    return res;
  };
  Admission a = CanCheck(r, env);
  if (!a.admitted) return stamp(failWith("unsupported", a.why));
  if (ctx.IsDone()) return stamp(failWith("error", "cancelled"));
  base::CancelableContext budget;
  if (env.Budget > base::Duration(0)) budget = base::WithTimeout(ctx, env.Budget);
  const base::Context& run_ctx = budget.cancel ? budget.ctx : ctx;
  Env e = env;
  if (e.VolumeBytes < 1) e.VolumeBytes = 16384;
  auto m = lookup(r.Family);
  Result res = m ? m->Check(run_ctx, r, e) : failWith("unsupported", "no-method");
  if (budget.cancel) budget.cancel();
  return stamp(std::move(res));
}

DialFunc dialerFor(const Env& env) {
  if (env.Dial) return env.Dial;
  auto protect = env.Protect;
  return [protect](const base::Context& ctx, std::string_view network, std::string_view address) {
    std::function<base::Status(base::NativeSocket)> control;
    if (protect)
      control = [protect](base::NativeSocket s) -> base::Status {
        if (auto st = protect(int64_t(s)); !st) return base::Fail(base::Errorf("%w: %v", errProtectRefused, st.error()));
        return base::Ok();
      };
    return base::DialControlled(ctx, network, address, std::move(control));
  };
}

bool isProtectRefused(const base::Error& err) {
  return err && (base::Is(err, errProtectRefused) || contains(err.message(), errProtectRefused.message()));
}

base::Result<clientflow::Profile> profile(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return base::Fail(ErrNoProfile);
  clientflow::Profile p;
  if (auto st = base::json::Unmarshal(raw, p); !st)
    return base::Fail(base::Errorf("routecheck: profile: %w", st.error()));
  return p;
}

std::optional<base::IPAddr> innerV4(const clientflow::Profile& p) {
  for (const auto& a : p.Addresses) {
    std::string_view s = base::TrimSpace(a);
    if (auto pre = base::ParsePrefix(s); pre && pre->Addr().Is4()) return pre->Addr();
    if (auto ip = base::ParseAddr(s); ip && ip->Is4()) return *ip;
  }
  return std::nullopt;
}

base::CancelableContext withDefault(const base::Context& ctx, base::Duration def, const Env& env) {
  if (env.Budget <= base::Duration(0) && def > base::Duration(0)) return base::WithTimeout(ctx, def);
  return base::WithCancel(ctx);
}

bool cancelledByCaller(const base::Context& ctx) { return base::Is(ctx.Err(), base::ErrCanceled); }

base::Duration paceSpan(base::MonoTime now, base::MonoTime start) {
  base::Duration tail = (start + paceTail) - now;
  return std::max(paceFloor, tail);
}

base::MonoTime paceAt(base::MonoTime now0, base::Duration span, int64_t j, int64_t k) {
  if (j == 0 || k <= 1) return now0;
  // span·j fits 64 bits for any span below ~2.9 s times 3·10^9 packets; use 128 bits anyway.
  __int128 ns = __int128(span.ns) * j / (k - 1);
  return now0 + base::Duration(int64_t(ns));
}

bool sleepUntil(const base::Context& ctx, base::ContextClock::time_point t) {
  if (ctx.IsDone()) return false;
  if (t <= base::ContextClock::now()) return true;
  return !ctx.Done().WaitUntil(t);
}

base::Duration remaining(const base::Context& ctx, base::Duration cap) {
  auto d = ctx.GetDeadline();
  if (d) {
    base::Duration left(std::chrono::duration_cast<std::chrono::nanoseconds>(*d - base::ContextClock::now()).count());
    if (cap <= base::Duration(0) || left < cap) return std::max(left, base::Duration(0));
  }
  return std::max(cap, base::Duration(0));
}

void logStage(const std::string& family, const std::string& stage, const std::string& status, const Env& env) {
  if (env.Progress && (status == "ok" || status.ends_with(" ok") || status == "carrier up")) env.Progress(stage);
  if (env.Log) env.Log(base::Sprintf("routecheck %s: %s %s", family, stage, status));
}

bool isTimeout(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrDeadline)) return true;
  const auto* op = base::As<base::NetOpError>(err);
  return op && op->timeout;
}

std::string socketWhy(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, base::ErrDeadlineExceeded) || isTimeout(err)) return "tcp-timeout";
  if (base::Is(err, base::ErrConnRefused)) return "tcp-refused";
  if (base::Is(err, base::ErrHostUnreachable) || base::Is(err, base::ErrNetUnreachable)) return "tcp-unreachable";
  if (base::Is(err, base::ErrConnReset)) return "tcp-reset";
  if (base::Is(err, base::ErrPermission)) return "tcp-local-policy";
  std::string m = lower(err.message());
  if (contains(m, "refused")) return "tcp-refused";
  if (contains(m, "unreachable")) return "tcp-unreachable";
  if (contains(m, "reset")) return "tcp-reset";
  if (contains(m, "timeout") || contains(m, "deadline")) return "tcp-timeout";
  return "tcp-failed";
}

std::string streamWhy(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, base::ErrDeadline) || base::Is(err, base::ErrDeadlineExceeded) || isTimeout(err)) return "cut";
  return "closed";
}

base::Duration handshakeBudget(const clientflow::Profile& p) {
  if (p.HandshakeBudgetMs >= 1 && p.HandshakeBudgetMs <= 4999) return p.HandshakeBudgetMs * base::Millisecond;
  return 5 * base::Second;
}

Result awgMethod::Check(const base::Context& ctx, const Rung& r, const Env& env) {
  Result bad = failWith("error", "bad-profile");
  auto p = profile(r.Profile);
  if (!p || p->Outer || !p->Carrier.empty()) return bad;
  auto cfg = EngineConfig(p->Tunnel);
  if (!cfg) return bad;
  for (const auto& peer : cfg->Peers)
    if (peer.Endpoint.empty() || peer.Endpoint == clientflow::kOuterPlaceholder) return bad;
  auto src = innerV4(*p);
  if (!src) return bad;
  base::Duration hs = handshakeBudget(*p);
  auto child = withDefault(ctx, std::min(paceTail + hs + 3 * base::Second, 10 * base::Second), env);
  tunnelRun run;
  run.family = "awg";
  run.env = env;
  run.src = *src;
  run.mtu = p->MTU > 0 ? p->MTU : 1380;
  run.cfg = std::move(*cfg);
  run.hs = hs;
  Result res = run.run(child.ctx);
  child.cancel();
  return res;
}

}  // namespace numir::routecheck
