#include "mobile/servers.h"

#include <chrono>
#include <map>

#include "internal/base/trim_space.h"
#include "mobile/internal.h"

namespace numir::mobile {

namespace {

std::mutex registry_mu;
std::map<std::string, std::shared_ptr<serversDirState>, std::less<>> registry;

}  // namespace

std::shared_ptr<serversDirState> serversStateOf(std::string_view dir) {
  std::lock_guard g(registry_mu);
  auto it = registry.find(dir);
  if (it == registry.end()) it = registry.emplace(std::string(dir), std::make_shared<serversDirState>()).first;
  return it->second;
}

std::pair<serversCtx, bool> parseServersCtx(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  serversCtx sc;
  sc.phase.clear();  // an absent phase reads as moving
  if (t.empty() || t == "null" || t.front() != '{' || !base::json::Unmarshal(t, sc)) return {serversCtx{}, true};
  if (sc.phase != "off" && sc.phase != "moving" && sc.phase != "connected") sc.phase = "moving";
  if (sc.phase == "off") sc.liveNode.clear();
  return {std::move(sc), false};
}

std::string statusNet(std::string_view key) {
  if (auto e = key.rfind(";e="); e != std::string_view::npos) key = key.substr(0, e);
  if (auto a = key.find(";att="); a != std::string_view::npos) key = key.substr(0, a);
  return std::string(key);
}

std::optional<serverstatus::Context> cloneCtx(const std::optional<serverstatus::Context>& c) {
  if (!c) return std::nullopt;
  auto text = base::json::Marshal(*c);
  serverstatus::Context out;
  if (!text || !base::json::Unmarshal(*text, out)) return c;  // a plain copy is as deep
  return out;
}

void serversDirState::observe(std::string_view board_key, base::MonoTime now, const serversCtx& sc) {
  std::lock_guard g(mu);
  if (sweep && (board_key != sweep->key || sc.phase != sweep->phase || sc.liveNode != sweep->live))
    sweep->cancel(kSweepChanged);
  last = sc;
  if (board_key != key) {
    if (!key.empty()) {
      keySince = now;
      if (!leftAll) {
        if (!left) left.emplace();
        left->insert(statusNet(key));
        if (left->size() > kLeftCap) {
          left.reset();
          leftAll = true;
        }
      }
    } else {
      keySince = base::MonoTime{};
    }
    key = std::string(board_key);
  }
  if (!memKey.empty() && memKey != key) {
    mem.reset();
    memKey.clear();
  }
  if (sc.phase != phase) {
    if (sc.phase == "connected" && !phase.empty()) connectedSince = now;
    if (sc.phase != "connected") connectedSince = base::MonoTime{};
    phase = sc.phase;
  }
}

std::pair<serversCtx, bool> serversDirState::lastCtx() {
  std::lock_guard g(mu);
  if (!last) return {serversCtx{}, true};
  return {*last, false};
}

bool serversDirState::restartRead(std::string_view board_key) const {
  const std::string net = statusNet(board_key);
  if (leftAll || (left && left->contains(net))) return false;
  if (key.empty() || key == board_key) return true;
  return statusNet(key) != net;
}

namespace {

class realSweepClock : public sweepClocker {
 public:
  sweepTimer AfterFunc(base::Duration d, std::function<void()> fn) override {
    base::AfterFuncStop stop = base::AfterDelay(d, std::move(fn));
    return sweepTimer{[stop] { return stop.Stop(); }};
  }
  base::MonoTime Monotonic() override { return base::SystemClock().Monotonic(); }
};

std::mutex clock_mu;
std::shared_ptr<sweepClocker> clock_now;

}  // namespace

sweepClocker& sweepClock() {
  static realSweepClock real;
  std::lock_guard g(clock_mu);
  return clock_now ? *clock_now : static_cast<sweepClocker&>(real);
}

void setSweepClock(std::shared_ptr<sweepClocker> c) {
  std::lock_guard g(clock_mu);
  clock_now = std::move(c);
}

std::shared_ptr<sweepRun> newSweepRun(std::string key, std::string sel_id, base::Duration budget,
                                      const serversCtx& sc) {
  auto run = newSweepRun(std::move(key), std::move(sel_id));
  run->phase = sc.phase;
  run->live = sc.liveNode;
  sweepClocker& clock = sweepClock();
  run->end = clock.Monotonic() + budget;
  base::CancelFunc cancel = run->scope.cancel;
  run->timer = clock.AfterFunc(budget, [cancel] { cancel(base::NewError(std::string(kSweepBudget))); });
  return run;
}

bool fits(const sweepRun& run, base::Duration d) {
  return sweepClock().Monotonic() + d + kFitsMargin <= run.end;
}

beginResult begin(serversDirState& st, std::string key, std::string sel_id, base::Duration budget, bool tab,
                  uint64_t leaves, const serversCtx& sc) {
  sweepClocker& clock = sweepClock();
  // Each limit is one timer per call, however many sweeps are waited for.
  auto short_wait = base::WithCancel(base::Background());
  base::CancelFunc short_cancel = short_wait.cancel;
  sweepTimer short_timer = clock.AfterFunc(kSupersededWait, [short_cancel] { short_cancel(); });
  std::optional<base::CancelableContext> long_wait;
  sweepTimer long_timer;
  auto stop = [&] {
    short_timer.Stop();
    long_timer.Stop();
    short_cancel();
    if (long_wait) long_wait->cancel();
  };
  bool waited = false;
  for (;;) {
    std::shared_ptr<sweepRun> cur;
    bool left = false;
    {
      std::lock_guard g(st.mu);
      if (!st.sweep) {
        auto run = newSweepRun(key, sel_id, budget, sc);
        run->tab = tab;
        run->leaves = leaves;
        st.sweep = run;
        stop();
        return {run, waited};
      }
      cur = st.sweep;
      left = st.leftLocked(*cur);
    }
    const base::Context* limit = nullptr;
    if (!superseded(*cur)) {
      if (!left) {
        stop();
        return {nullptr, waited};
      }
      if (!long_wait) {
        long_wait = base::WithCancel(base::Background());
        base::CancelFunc c = long_wait->cancel;
        long_timer = clock.AfterFunc(kLeftTabWait, [c] { c(); });
      }
      limit = &long_wait->ctx;
    } else {
      limit = &short_wait.ctx;
    }
    waited = true;
    if (!cur->done->Wait(*limit)) {
      stop();
      return {nullptr, true};
    }
  }
}

base::Duration serversDirState::settleWait(base::MonoTime now, const serversCtx& sc) {
  std::lock_guard g(mu);
  base::Duration wait{};
  if (keySince != base::MonoTime{}) {
    if (base::Duration d = kKeySettle - (now - keySince); d > wait) wait = d;
  }
  if (sc.phase == "connected" && connectedSince != base::MonoTime{}) {
    if (base::Duration d = kConnectedSettle - (now - connectedSince); d > wait) wait = d;
  }
  return wait;
}

void serversDirState::queue(sweepRun& run, const std::vector<std::string>& doors, bool guarded) {
  std::lock_guard g(mu);
  run.guarded = guarded;
  run.queued = std::set<std::string>(doors.begin(), doors.end());
  run.running.clear();
  run.prov.clear();
}

bool serversDirState::start(sweepRun& run, const std::string& door) {
  std::lock_guard g(mu);
  if (leftLocked(run)) {
    run.cut = true;
    return false;
  }
  run.queued.erase(door);
  run.running.insert(door);
  return true;
}

bool serversDirState::leftTabNow(const sweepRun& run) {
  std::lock_guard g(mu);
  return leftLocked(run);
}

void serversDirState::dropped(sweepRun& run, const std::string& door) {
  std::lock_guard g(mu);
  run.queued.erase(door);
  run.running.erase(door);
}

void serversDirState::publish(sweepRun& run, const std::string& door, doorResult res) {
  std::lock_guard g(mu);
  run.queued.erase(door);
  run.running.erase(door);
  run.prov[door] = std::move(res);
}

void serversDirState::settled(sweepRun& run) {
  std::lock_guard g(mu);
  run.queued.clear();
  run.running.clear();
  run.prov.clear();
}

std::shared_ptr<sweepRun> newSweepRun(std::string key, std::string sel_id) {
  auto run = std::make_shared<sweepRun>();
  run->scope = base::WithCancel(base::Background());
  run->key = std::move(key);
  run->selID = std::move(sel_id);
  return run;
}

bool registerSweep(serversDirState& st, const std::shared_ptr<sweepRun>& run) {
  std::lock_guard g(st.mu);
  if (st.sweep) return false;
  run->leaves = st.leaves;
  st.sweep = run;
  return true;
}

void finish(serversDirState& st, const std::shared_ptr<sweepRun>& run) {
  run->timer.Stop();
  run->cancel(kSweepOver);
  {
    std::lock_guard g(st.mu);
    if (st.sweep == run) st.sweep.reset();
  }
  run->done->Set();
}

bool superseded(const sweepRun& run) {
  if (!run.scope.ctx.IsDone()) return false;
  const std::string& cause = run.scope.ctx.Cause().message();
  return cause != kSweepBudget && cause != kSweepOver;
}

void stopSweep(serversDirState& st, std::string_view cause) {
  std::lock_guard g(st.mu);
  if (st.sweep) st.sweep->cancel(cause);
}

void stopServersChecks(std::string_view cause, base::Duration grace) {
  std::vector<std::shared_ptr<serversDirState>> states;
  {
    std::lock_guard g(registry_mu);
    for (const auto& [dir, st] : registry) states.push_back(st);
  }
  std::vector<std::shared_ptr<base::Event>> kept;
  for (const auto& st : states) {
    std::lock_guard g(st->mu);
    if (st->sweep) {
      st->sweep->cancel(cause);
      kept.push_back(st->sweep->done);
    }
  }
  if (grace.ns <= 0 || kept.empty()) return;
  // One allowance for all of them, waited with no lock held.
  const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(grace.ns);
  for (const auto& done : kept) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return;
    if (!done->WaitFor(base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()))) return;
  }
}

}  // namespace numir::mobile
