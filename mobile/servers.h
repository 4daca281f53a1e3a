// The servers state of each state directory, as far as the tunnel needs it: the registry of
// directory states and the one door-check sweep each may run, which the tunnel stops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/json_codec.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/pathv2/netfacts.h"
#include "internal/routecheck/routecheck.h"
#include "internal/serverstatus/book.h"

namespace numir::mobile {

inline constexpr std::string_view kSweepOver = "servers: the sweep is over";
inline constexpr std::string_view kSweepBudget = "servers: the sweep's budget ran out";
inline constexpr std::string_view kSweepChanged = "servers: the tunnel, the network or the choice changed under the sweep";
inline constexpr std::string_view kPersonChose = "servers: the person chose a server";
inline constexpr size_t kLeftCap = 64;

// The network context a caller reports: the network's facts, its attachment, the tunnel's
// phase and live node.
struct serversCtx {
  pathv2::NetFacts facts;
  std::string netId, liveNode, phase = "off";
  bool validated = false, lowData = false;
  std::string process;

  // The attachment identifier: netId, else the facts' own.
  const std::string& attachment() const { return netId.empty() ? facts.NetID : netId; }

  static constexpr std::string_view kJsonName = "serversCtx";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("facts", &serversCtx::facts),
                      Field("netId", &serversCtx::netId, OmitEmpty),
                      Field("liveNode", &serversCtx::liveNode, OmitEmpty),
                      Field("phase", &serversCtx::phase, OmitEmpty),
                      Field("validated", &serversCtx::validated, OmitEmpty),
                      Field("lowData", &serversCtx::lowData, OmitEmpty),
                      Field("process", &serversCtx::process, OmitEmpty)};
  }
};

// An empty, null or unusable text is the empty context (phase "off"), flagged empty.
std::pair<serversCtx, bool> parseServersCtx(std::string_view text);
// The network part of a board key: without its epoch and attachment tokens.
std::string statusNet(std::string_view key);
std::optional<serverstatus::Context> cloneCtx(const std::optional<serverstatus::Context>& c);

// A stoppable one-shot timer of the sweep clock.
struct sweepTimer {
  std::function<bool()> stop;
  // True when this call kept the function from running.
  bool Stop() const { return stop ? stop() : false; }
};

// The clock of sweeps: their budgets, deadlines, waits and the doors' quiet timers.
class sweepClocker {
 public:
  virtual ~sweepClocker() = default;
  virtual sweepTimer AfterFunc(base::Duration d, std::function<void()> fn) = 0;
  virtual base::MonoTime Monotonic() = 0;  // sweeps measure time on it alone
};
// The process's sweep clock (the system's unless a test replaced it).
sweepClocker& sweepClock();
// Replaces the sweep clock; nullptr restores the system's. Tests only.
void setSweepClock(std::shared_ptr<sweepClocker> c);

inline constexpr base::Duration kFitsMargin = 250 * base::Millisecond;
inline constexpr base::Duration kSupersededWait = 3 * base::Second;
inline constexpr base::Duration kLeftTabWait = 10250 * base::Millisecond;
inline constexpr base::Duration kKeySettle = 2 * base::Second;
inline constexpr base::Duration kConnectedSettle = 3 * base::Second;

// The outcome of one checked door: its rung results, when it ended (Unix ms), the families
// the check covered.
struct doorResult {
  std::vector<routecheck::Result> results;
  int64_t at = 0;
  std::vector<std::string> families;
};

// One door-check sweep: its own cancellation scope (not derived from any caller's) and the
// signal closed when it is finished.
struct sweepRun {
  base::CancelableContext scope;
  sweepTimer timer;
  std::shared_ptr<base::Event> done = std::make_shared<base::Event>();
  std::string key, phase, live, selID;
  base::MonoTime end;
  bool tab = false;
  uint64_t leaves = 0;
  std::set<std::string> queued, running;
  std::map<std::string, doorResult> prov;
  bool guarded = false;
  bool cut = false;

  // Records the cause and wakes waiters; never takes a directory lock.
  void cancel(std::string_view cause) const { scope.cancel(base::NewError(std::string(cause))); }
};

struct serversDirState {
  std::mutex mu;  // guards what follows
  std::optional<serversCtx> last;
  std::string key;
  base::MonoTime keySince;  // monotonic, as every since below
  std::optional<std::set<std::string>> left;
  bool leftAll = false;
  std::string phase;
  base::MonoTime connectedSince;
  std::optional<serverstatus::Context> mem;
  std::string memKey;
  std::shared_ptr<sweepRun> sweep;
  uint64_t leaves = 0;
  std::mutex book;  // serialises load, change and save of the status book; taken before mu

  // Records a reported context under its board key; a sweep begun for another key, phase or
  // live node is cancelled (it stays registered until it finishes).
  void observe(std::string_view board_key, base::MonoTime now, const serversCtx& sc);
  // The last observed context, or the empty one (flagged) before any.
  std::pair<serversCtx, bool> lastCtx();
  // Whether results of another key of the same network may stand in for board_key; mu held.
  bool restartRead(std::string_view board_key) const;

  // How long checks must still wait after a change of network (2 s) or of the tunnel coming
  // up (3 s).
  base::Duration settleWait(base::MonoTime now, const serversCtx& sc);

  // A run's door sets, each under mu.
  void queue(sweepRun& run, const std::vector<std::string>& doors, bool guarded);
  // False (and the run cut) when the run serves a screen that has been left since.
  bool start(sweepRun& run, const std::string& door);
  bool leftTabNow(const sweepRun& run);
  void dropped(sweepRun& run, const std::string& door);
  void publish(sweepRun& run, const std::string& door, doorResult res);
  void settled(sweepRun& run);
  bool leftLocked(const sweepRun& run) const { return run.tab && run.leaves != leaves; }
};

struct beginResult {
  std::shared_ptr<sweepRun> run;  // absent when not admitted
  bool waited = false;
};
// Admits a sweep when none runs; waits up to 3 s for a superseded one and 10.25 s for one
// whose screen was left to end, and refuses at once while another serves an open screen.
beginResult begin(serversDirState& st, std::string key, std::string sel_id, base::Duration budget, bool tab,
                  uint64_t leaves, const serversCtx& sc);
// Whether d, and a margin, still fits before the run's deadline.
bool fits(const sweepRun& run, base::Duration d);

std::shared_ptr<serversDirState> serversStateOf(std::string_view dir);

// A new run for the board key (its budget timer belongs to the sweep itself).
std::shared_ptr<sweepRun> newSweepRun(std::string key, std::string sel_id);
// The same with a budget: its deadline and the timer that cancels it at the end of the budget.
std::shared_ptr<sweepRun> newSweepRun(std::string key, std::string sel_id, base::Duration budget, const serversCtx& sc);
// Registers the run as the directory's sweep when none runs; false otherwise.
bool registerSweep(serversDirState& st, const std::shared_ptr<sweepRun>& run);
// Cancels the scope as over, unregisters the run when it is the directory's, closes done.
void finish(serversDirState& st, const std::shared_ptr<sweepRun>& run);
// Cancelled for any cause but its budget or its end.
bool superseded(const sweepRun& run);

void stopSweep(serversDirState& st, std::string_view cause);

}  // namespace numir::mobile
