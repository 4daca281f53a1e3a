#include "mobile/door.h"

#include <algorithm>
#include <set>

#include "internal/base/json_codec.h"
#include "internal/serverstatus/sweep.h"
#include "mobile/control.h"
#include "mobile/tunnel.h"

namespace numir::mobile {

std::vector<built> chooseRungs(const std::vector<built>& kept) {
  std::vector<built> out;
  std::vector<bool> taken(kept.size(), false);
  std::set<std::string> families;
  for (size_t i = 0; i < kept.size() && out.size() < kRungsPerDoor; ++i) {
    if (!families.insert(kept[i].rung.Family).second) continue;
    out.push_back(kept[i]);
    taken[i] = true;
  }
  for (size_t i = 0; i < kept.size() && out.size() < kRungsPerDoor; ++i) {
    if (!taken[i]) out.push_back(kept[i]);
  }
  return out;
}

std::vector<size_t> plannerOrder(std::shared_ptr<pathplan::Memory> mem, std::string_view plan_key,
                                 std::string_view epoch, const std::vector<pathplan::Rung>& rungs, base::Time now) {
  if (!mem) mem = std::make_shared<pathplan::Memory>();
  std::vector<size_t> remaining(rungs.size());
  for (size_t i = 0; i < rungs.size(); ++i) remaining[i] = i;
  std::vector<size_t> order;
  while (!remaining.empty()) {
    pathplan::Request req;
    req.Platform = "windows";
    req.Mode = "manual";
    req.Epoch = std::string(epoch);
    for (size_t i = 0; i < remaining.size(); ++i) {
      pathplan::Rung r = rungs[remaining[i]];
      r.Index = static_cast<int64_t>(i);
      req.Rungs.push_back(std::move(r));
    }
    pathplan::Planner planner(
        mem, [now] { return now; }, [](std::string_view, const std::function<void()>&) { return false; },
        pathplan::kDefaultBudget);
    const pathplan::Decision d = planner.Begin(plan_key, req);
    if (d.Action != "try" || d.Rung < 0 || d.Rung >= static_cast<int64_t>(remaining.size())) break;
    order.push_back(remaining[d.Rung]);
    remaining.erase(remaining.begin() + d.Rung);
  }
  if (!remaining.empty()) {
    const pathplan::NetView view = mem->View(plan_key, epoch, now);
    std::vector<size_t> held;
    for (size_t pos : remaining) {
      auto it = view.Holds.find(rungs[pos].Node + "/" + rungs[pos].Key);
      if (it != view.Holds.end() && it->second.Until > now.UnixMilli()) {
        held.push_back(pos);
      } else {
        order.push_back(pos);
      }
    }
    order.insert(order.end(), held.begin(), held.end());
  }
  return order;
}

std::pair<doorJob, bool> doorJobFrom(const std::vector<clientflow::Profile>& profiles, std::string_view door,
                                     std::string_view loc, const serversBoard& b,
                                     std::shared_ptr<pathplan::Memory> mem) {
  std::vector<built> candidates;
  std::vector<pathplan::Rung> plan;
  for (const auto& p : profiles) {
    if (p.PeerSettling || p.PeerPending) continue;
    auto text = base::json::Marshal(p);
    if (!text) continue;
    built c;
    c.rung = routecheck::Rung{std::string(door), p.TransportID, p.Carrier.empty() ? "awg" : p.Carrier, *text};
    c.budget = serverstatus::RungBudget(p.Carrier, p.HandshakeBudgetMs, static_cast<int>(p.FirstHopAddrs));
    pathplan::Rung r;
    r.Key = p.TransportID;
    r.Node = std::string(door);
    r.Carrier = p.Carrier;
    r.Outer = !p.Carrier.empty();
    r.BudgetMs = p.HandshakeBudgetMs;
    r.Addrs = p.FirstHopAddrs;
    r.Index = static_cast<int64_t>(plan.size());
    candidates.push_back(std::move(c));
    plan.push_back(std::move(r));
  }
  if (candidates.empty()) return {{}, false};
  std::vector<built> kept;
  for (size_t pos : plannerOrder(b.haveView ? mem : nullptr, b.planKey, b.epoch, plan, b.now)) {
    if (canVerdictRung(candidates[pos].rung, b.env).admitted) kept.push_back(candidates[pos]);
  }
  const std::vector<built> chosen = chooseRungs(kept);
  if (chosen.empty()) return {{}, false};
  doorJob j;
  j.door = std::string(door);
  j.loc = std::string(loc);
  for (const auto& c : chosen) {
    j.rungs.push_back(c.rung);
    j.budgets.push_back(c.budget);
  }
  return {std::move(j), true};
}

base::Duration doorTime(std::string_view reason, const doorJob& job) {
  base::Duration sum{};
  if (reason == "return") {
    for (const auto& b : job.budgets) sum = sum + b;
    return std::min(sum, kDoorTimeCap);
  }
  std::set<std::string> families;
  for (size_t i = 0; i < job.rungs.size() && i < job.budgets.size(); ++i) {
    if (families.insert(job.rungs[i].Family).second) sum = sum + job.budgets[i];
  }
  return std::clamp(sum, kDoorTimeFloor, kDoorTimeCap);
}

bool slotSem::acquire(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  if (!base::WaitCondition(ctx, lk, cv_, [this] { return free_ > 0; })) return false;
  --free_;
  return true;
}

bool slotSem::tryAcquire() {
  std::lock_guard g(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void slotSem::release() {
  {
    std::lock_guard g(mu_);
    ++free_;
  }
  cv_.notify_one();
}

int64_t slotSem::available() {
  std::lock_guard g(mu_);
  return free_;
}

bool doorSlot::acquire(const base::Context& ctx) {
  {
    std::lock_guard g(mu_);
    if (held_) return true;
  }
  if (!w_.slots.acquire(ctx)) return false;
  std::lock_guard g(mu_);
  held_ = true;
  return true;
}

void doorSlot::watch() {
  std::weak_ptr<doorSlot> self = weak_from_this();
  std::lock_guard g(mu_);
  watching_ = true;
  answered_ = false;
  timer_.Stop();
  timer_ = sweepClock().AfterFunc(kQuietDelay, [self] {
    if (auto s = self.lock()) s->goQuiet();
  });
}

void doorSlot::progress(std::string_view stage) {
  if (stage == "tcp") return;
  std::lock_guard g(mu_);
  answered_ = true;
}

void doorSlot::goQuiet() {
  std::lock_guard g(mu_);
  if (!watching_ || answered_ || !held_) return;
  if (!w_.quiet.tryAcquire()) return;
  w_.slots.release();
  held_ = false;
  quietHeld_ = true;
}

void doorSlot::unwatch() {
  std::lock_guard g(mu_);
  watching_ = false;
  timer_.Stop();
  if (quietHeld_) {
    w_.quiet.release();
    quietHeld_ = false;
  }
}

void doorSlot::release() {
  unwatch();
  std::lock_guard g(mu_);
  if (held_) {
    w_.slots.release();
    held_ = false;
  }
}

base::Error protectRefusal(std::string_view reason) {
  return base::Errorf("%w: %w: %s", ErrProtectRefused, routecheck::errProtectRefused, reason);
}

namespace {

// One dial whose socket is handed to the protector before it connects.
base::Result<base::Conn> protectedCheckDial(const base::Context& ctx, std::shared_ptr<ControlProtector> prot,
                                            std::string_view network, std::string_view address,
                                            std::shared_ptr<std::atomic<bool>> refused) {
  std::string net(network), addr(address);
  return abandonOnDeadline(ctx, "the checked door", [prot, refused, net, addr]() -> base::Result<base::Conn> {
    auto control = [&](base::NativeSocket handle) -> base::Status {
      std::string why = prot->ProtectControl(static_cast<int64_t>(handle));
      if (why.empty() || !refused) return protectVerdict(why);
      refused->store(true);
      return base::Fail(protectRefusal(why));
    };
    return base::DialControlled(base::Background(), net, addr, control, kCheckDialTimeout);
  });
}

}  // namespace

void checkDialers(const std::shared_ptr<ControlProtector>& prot, routecheck::Env& env,
                  const std::shared_ptr<std::atomic<bool>>& refused) {
  if (!prot) return;
  env.Dial = [prot, refused](const base::Context& ctx, std::string_view network,
                             std::string_view address) -> base::Result<base::Conn> {
    if (prot->TunnelActive()) return protectedCheckDial(ctx, prot, network, address, refused);
    auto r = protectedCheckDial(ctx, prot, network, address, nullptr);
    if (r || !base::Is(r.error(), ErrProtectRefused)) return r;
    // Without the tunnel an unprotected socket leaves by the underlay anyway.
    return base::DialControlled(ctx, network, address, nullptr, kCheckDialTimeout);
  };
  env.Protect = [prot, refused](int64_t fd) -> base::Status {
    const bool active = prot->TunnelActive();
    std::string why = prot->ProtectControl(fd);
    if (!active || why.empty()) return base::Ok();
    refused->store(true);
    return base::Fail(protectRefusal(why));
  };
}

std::pair<routecheck::Env, bool> liveEnvWith(serversDirState& st, sweepRun& run, routecheck::Env env,
                                             std::string_view sel_id) {
  if (run.scope.ctx.IsDone()) return {std::move(env), false};
  std::lock_guard g(st.mu);
  const std::string phase = st.last ? st.last->phase : "moving";
  const std::string live = st.last ? st.last->liveNode : "";
  if (st.key == run.key && phase == run.phase && live == run.live && sel_id == run.selID) {
    env.TunnelUp = phase != "off";
    env.LiveDoor = phase == "connected" ? live : "";
    return {std::move(env), true};
  }
  run.cancel(kSweepChanged);
  return {std::move(env), false};
}

std::pair<std::vector<routecheck::Result>, bool> checkDoor(serversDirState& st, sweepRun& run,
                                                            const std::shared_ptr<doorSlot>& slot, const doorJob& job,
                                                            const routecheck::Env& env, const doorHooks& h) {
  sweepClocker& clock = sweepClock();
  const base::MonoTime start = clock.Monotonic();
  const base::Duration cap = job.cap > base::Duration{} ? job.cap : kDoorTimeFloor;
  std::set<std::string> tried;
  std::vector<routecheck::Result> results;
  auto log = [&](std::string_view text) {
    if (h.log) h.log(job.loc, text);
  };
  auto tabLeft = [&] {
    std::lock_guard g(st.mu);
    if (!st.leftLocked(run)) return false;
    run.cut = true;
    return true;
  };
  auto stop = [&](const std::string& text) -> std::pair<std::vector<routecheck::Result>, bool> {
    if (!results.empty()) {
      log(text + ": the families that did not run leave no verdict");
      return {std::move(results), true};
    }
    log(text + ": no verdict");
    return {{}, false};
  };

  for (size_t i = 0; i < job.rungs.size(); ++i) {
    const routecheck::Rung& rung = job.rungs[i];
    const base::Duration m = i < job.budgets.size() ? job.budgets[i] : base::Duration{};
    const std::string& family = rung.Family;
    if (i > 0 && tabLeft()) return stop(family + " not run: the tab was left");
    if (tried.contains(family) && cap < (clock.Monotonic() - start) + m) {
      log(family + " further rung not run: the door's time is spent");
      return {std::move(results), true};
    }
    if (slot && !slot->acquire(run.scope.ctx)) return stop("cut by the sweep while waiting for its place");
    if (i > 0 && tabLeft()) return stop(family + " not run: the tab was left");
    if (!fits(run, m)) return stop("cut by the sweep's time");
    auto [live, ok] = h.liveEnv ? h.liveEnv(env) : std::make_pair(env, true);
    if (!ok) return {{}, false};
    // The rung is judged with the dialers its check gets: whether its sockets can be kept out
    // of the tunnel decides whether a heavy check may run while the tunnel is up.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    live.Dial = nullptr;
    live.Protect = nullptr;
    if (h.dialers) h.dialers(live, refused);
    const routecheck::Admission adm = h.verdict ? h.verdict(rung, live) : routecheck::Admission{true, ""};
    if (!adm.admitted) {
      log(family + " not run: " + adm.why);
      continue;
    }
    live.Budget = m;
    live.Log = [&h, loc = job.loc](const std::string& line) {
      if (h.log) h.log(loc, line);
    };
    if (slot) {
      std::weak_ptr<doorSlot> ws = slot;
      live.Progress = [ws](const std::string& stage) {
        if (auto s = ws.lock()) s->progress(stage);
      };
      slot->watch();
    }
    tried.insert(family);
    routecheck::Result res = h.check(run.scope.ctx, rung, live);
    if (slot) slot->unwatch();
    res.Door = rung.Door;
    res.Key = rung.Key;
    if (res.Family.empty()) res.Family = rung.Family;
    if (res.Outcome != "ok" && run.scope.ctx.IsDone()) {
      log(family + " cancelled: no verdict");
      return {{}, false};
    }
    if (refused->load() && !family.starts_with("xray-")) {
      res.Outcome = "unsupported";
      res.Stage.clear();
      res.Why = "protect-refused";
    } else if (res.Outcome == "ok" && res.Why == "door-only" && !live.LightOnly) {
      res.Outcome = "unsupported";
      res.Stage.clear();
    }
    std::string line = family + " " + res.Outcome;
    if (!res.Stage.empty()) line += " at " + res.Stage;
    log(line);
    const bool done = res.Outcome == "ok";
    results.push_back(std::move(res));
    if (done) return {std::move(results), true};
  }
  return {std::move(results), true};
}

}  // namespace numir::mobile
