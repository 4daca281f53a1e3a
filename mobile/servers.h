// The servers state of each state directory, as far as the tunnel needs it: the registry of
// directory states and the one door-check sweep each may run, which the tunnel stops.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/sync.h"

namespace numir::mobile {

inline constexpr std::string_view kSweepOver = "servers: the sweep is over";
inline constexpr std::string_view kSweepBudget = "servers: the sweep's budget ran out";

// One door-check sweep: its own cancellation scope (not derived from any caller's) and the
// signal closed when it is finished.
struct sweepRun {
  base::CancelableContext scope;
  std::shared_ptr<base::Event> done = std::make_shared<base::Event>();
  std::string key, phase, live, selID;
  bool tab = false;
  uint64_t leaves = 0;
  std::set<std::string> queued, running;
  bool cut = false;

  // Records the cause and wakes waiters; never takes a directory lock.
  void cancel(std::string_view cause) const { scope.cancel(base::NewError(std::string(cause))); }
};

struct serversDirState {
  std::mutex mu;  // guards what follows
  std::shared_ptr<sweepRun> sweep;
  uint64_t leaves = 0;
};

std::shared_ptr<serversDirState> serversStateOf(std::string_view dir);

// A new run for the board key (its budget timer belongs to the sweep itself).
std::shared_ptr<sweepRun> newSweepRun(std::string key, std::string sel_id);
// Registers the run as the directory's sweep when none runs; false otherwise.
bool registerSweep(serversDirState& st, const std::shared_ptr<sweepRun>& run);
// Cancels the scope as over, unregisters the run when it is the directory's, closes done.
void finish(serversDirState& st, const std::shared_ptr<sweepRun>& run);
// Cancelled for any cause but its budget or its end.
bool superseded(const sweepRun& run);

void stopSweep(serversDirState& st, std::string_view cause);

}  // namespace numir::mobile
