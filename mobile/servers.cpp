#include "mobile/servers.h"

#include <chrono>
#include <map>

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
