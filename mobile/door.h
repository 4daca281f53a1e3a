// One door of a door-check sweep: its rungs (at most three, spread over families), its
// place in the sweep's width with a quiet place for a door that hears nothing, and the
// checks of its rungs one after another within the door's time and the sweep's deadline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/clientflow/profile.h"
#include "internal/pathplan/memory.h"
#include "internal/pathplan/planner.h"
#include "internal/routecheck/routecheck.h"
#include "mobile/board.h"
#include "mobile/mobile.h"
#include "mobile/servers.h"

namespace numir::mobile {

inline constexpr base::Duration kQuietDelay = 2 * base::Second;
inline constexpr base::Duration kDoorTimeFloor = 10 * base::Second;
inline constexpr base::Duration kDoorTimeCap = 30 * base::Second;
inline constexpr size_t kRungsPerDoor = 3;

// One candidate rung of a door and its time allowance.
struct built {
  routecheck::Rung rung;
  base::Duration budget;
};

// At most three, in order: the first of each family, then the rest.
std::vector<built> chooseRungs(const std::vector<built>& kept);

struct doorJob {
  std::string door, loc;
  std::vector<routecheck::Rung> rungs;
  std::vector<base::Duration> budgets;
  base::Duration cap;  // the door time; 0 or less counts as 10 s
};

// The check order of rungs: the planner's first decisions over what is left (it may commit
// nothing), then the rest, those without an active hold first.
std::vector<size_t> plannerOrder(std::shared_ptr<pathplan::Memory> mem, std::string_view plan_key,
                                 std::string_view epoch, const std::vector<pathplan::Rung>& rungs, base::Time now);

// The job of one door from its tunnel profiles; false without a rung to check.
std::pair<doorJob, bool> doorJobFrom(const std::vector<clientflow::Profile>& profiles, std::string_view door,
                                     std::string_view loc, const serversBoard& b,
                                     std::shared_ptr<pathplan::Memory> mem);

// The door time for the sweep's reason: every rung's budget for "return" (at most 30 s),
// else the first rung of each family, held between 10 s and 30 s.
base::Duration doorTime(std::string_view reason, const doorJob& job);

// A counting semaphore whose wait ends with a context.
class slotSem {
 public:
  explicit slotSem(int64_t n) : free_(n) {}
  bool acquire(const base::Context& ctx);
  bool tryAcquire();
  void release();
  int64_t available();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

// The concurrency limits of one sweep.
struct sweepWidth {
  sweepWidth(int64_t width, int64_t quiet) : slots(width), quiet(quiet) {}
  slotSem slots, quiet;
};

// One door's share of the width. It starts holding a slot the sweep took for it.
class doorSlot : public std::enable_shared_from_this<doorSlot> {
 public:
  explicit doorSlot(sweepWidth& w) : w_(w) {}
  bool acquire(const base::Context& ctx);
  void release();
  void watch();
  void unwatch();
  void progress(std::string_view stage);
  void goQuiet();

 private:
  sweepWidth& w_;
  std::mutex mu_;
  bool held_ = true, quietHeld_ = false, watching_ = false, answered_ = false;
  sweepTimer timer_;
};

// The control path's refusal and the route check's, wrapped together.
base::Error protectRefusal(std::string_view reason);

inline constexpr base::Duration kCheckDialTimeout = 10 * base::Second;

// The dial and protect functions of one check that keep its sockets out of the host's tunnel
// through the protector; refused is set when the protector refused while the tunnel was up.
// Without a protector the environment keeps the check's own.
void checkDialers(const std::shared_ptr<ControlProtector>& prot, routecheck::Env& env,
                  const std::shared_ptr<std::atomic<bool>>& refused);

// The live environment for the run: the tunnel and live node of the last observation, or
// false (and the run superseded) when the network, the tunnel or the choice moved.
std::pair<routecheck::Env, bool> liveEnvWith(serversDirState& st, sweepRun& run, routecheck::Env env,
                                             std::string_view sel_id);

// What a door's checks go through, replaceable by tests.
struct doorHooks {
  std::function<routecheck::Result(const base::Context&, const routecheck::Rung&, const routecheck::Env&)> check;
  std::function<routecheck::Admission(const routecheck::Rung&, const routecheck::Env&)> verdict;
  std::function<std::pair<routecheck::Env, bool>(routecheck::Env)> liveEnv;
  // The dial and protect functions for one check, given its refused flag; may be empty.
  std::function<void(routecheck::Env&, const std::shared_ptr<std::atomic<bool>>&)> dialers;
  std::function<void(std::string_view subject, std::string_view text)> log;
};

// The results of the rungs that ran, in order; false when the door yields nothing.
std::pair<std::vector<routecheck::Result>, bool> checkDoor(serversDirState& st, sweepRun& run,
                                                            const std::shared_ptr<doorSlot>& slot, const doorJob& job,
                                                            const routecheck::Env& env, const doorHooks& h);

}  // namespace numir::mobile
