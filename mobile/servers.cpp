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

void serversDirState::observe(std::string_view board_key, base::Time now, const serversCtx& sc) {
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
      keySince = base::Time();
    }
    key = std::string(board_key);
  }
  if (!memKey.empty() && memKey != key) {
    mem.reset();
    memKey.clear();
  }
  if (sc.phase != phase) {
    if (sc.phase == "connected" && !phase.empty()) connectedSince = now;
    if (sc.phase != "connected") connectedSince = base::Time();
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
