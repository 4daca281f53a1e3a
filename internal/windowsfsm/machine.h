// The machine that owns a connection's life: its state, the user's intent and what start-up
// found, behind one mutex. Every state change goes through to(), every connect step through
// step().
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/time.h"
#include "internal/clientladder/memory.h"
#include "internal/windowsfsm/carry.h"
#include "internal/windowsfsm/desired.h"
#include "internal/windowsfsm/judge.h"
#include "internal/windowsfsm/loop.h"
#include "internal/windowsfsm/netwatch.h"
#include "internal/windowsfsm/pass.h"
#include "internal/windowsfsm/ports.h"
#include "internal/windowsfsm/states.h"
#include "internal/windowsipc/proto.h"
#include "internal/windowsnet/coalescer.h"

namespace numir::windowsfsm {

struct Config {
  std::string StateDir;
  std::string AdapterName;
  std::string Salt;
  windowsfsm::Judge Judge;
  std::string Routes;  // "full", "scoped" or "none"
  base::IPAddr LabDest;
  base::IPAddr ProofTarget;
  base::Duration ProofTimeout;
  int64_t MaxRoutes = 0;
  std::vector<uint8_t> ServiceAppID;
  bool AllowLAN = false;
  std::string Build;
  base::Duration WatchInterval;
  base::Duration DegradeTolerance;
  base::Duration RefreshInterval;
};

inline constexpr std::string_view kDefaultSalt = "numir-ladder1";
inline constexpr int64_t kJournalLines = 200;

Config DefaultConfig();
// Zero values take the defaults; negative durations and integers are kept as given.
void fill(Config& cfg);

// Wraps an error that must end the run loop.
inline const base::Error ErrFatal = base::NewError("windowsfsm: fatal");
base::Error fatal(const base::Error& err);
// A rung's failure already dealt with; the connect road treats it as handled.
inline const base::Error ErrRungEnded =
    base::NewError("windowsfsm: the rung ended on its own error");

// An error text for the log and the status: trimmed, at most 240 bytes and an ellipsis.
std::string clip(const std::string& text);
// A fault no retry can fix.
bool terminalFault(std::string_view fault);
// The node endpoint followed by the rung's extra endpoints.
std::vector<windowswfp::Endpoint> rungEndpoints(const Discovery& d);
clientladder::Candidate rungCandidate(int64_t rung);

struct Observation {
  base::Time At;
  std::string Kind;
  State From, To;
  std::string Why;
  std::string Step;  // a Step
  int64_t Rung = 0;
  int64_t Rungs = 0;
  base::Time AppliedAt;
  bool Invalidating = false;
  int64_t Rx = 0, Tx = 0;
  std::string NodeID, TransportID, OuterKind;
  DocIdentity Doc;
  // Kind "carry": a fast proof, or with CarryFull the full acceptance run.
  bool CarryOK = false, CarryFull = false, CarryNeutral = false;
  int64_t CarryMs = 0;
  std::map<std::string, std::string> CarryChecks;
};

class Machine {
 public:
  using LogFunc = std::function<void(const std::string&)>;
  using ObserverFunc = std::function<void(const Observation&)>;
  // A state's step, run by Advance with the lock held: the delay before the next step.
  using StepFunc = std::function<base::Result<base::Duration>(const base::Context&)>;
  // What a test puts in place of the machine's own steps, given when it is made: a state
  // listed here runs its function instead of its step.
  struct TestHooks {
    std::map<State, StepFunc> steps;
  };

  static base::Result<std::unique_ptr<Machine>> New(Config cfg, Firewall* fw, Control* ctl,
                                                    DataPlane* dp, base::Clock* clock, LogFunc log,
                                                    ObserverFunc observer = nullptr,
                                                    windowsnet::Coalescer* events = nullptr,
                                                    TestHooks hooks = {});

  // Cancels and joins the carry tests still running.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The optional carry prober; set before the run loop starts.
  void SetCarryProber(CarryProber* p);
  // The optional first-hop scout; set before the run loop starts. Without it a pass walks the
  // ladder in the ladder memory's order and no UDP-dark verdict is reached.
  void SetScout(Scout* s);

  base::Status Startup();
  State state();
  std::vector<Step> Steps();
  std::vector<std::string> Journal();
  Protection desired();

  // Start-up, then steps until ctx ends or a fatal error. progress, when given, is told the
  // state after every step.
  base::Status Run(const base::Context& ctx, Waiter& waiter,
                   const std::function<void(const State&)>& progress = nullptr);
  std::pair<base::Duration, base::Error> Advance(const base::Context& ctx);
  void kickLoop() { bell_.Kick(); }
  // The service's wake signal, after power events and the user's commands.
  void WakeLoop() { bell_.Wake(); }
  Doorbell& bell() { return bell_; }

  // The commands.
  base::Status Connect(const std::string& reason);
  base::Status Disconnect(const std::string& reason);
  void Stop(const std::string& why);
  // The teardown waits for the data plane's stop until ctx ends; a stop still running then is
  // left to finish on its own, and the filters stay.
  base::Status Shutdown(const base::Context& ctx);
  void Reroute(const std::string& why);
  base::Result<std::string> Repair();
  void NoteResume(base::Time at);
  void NoteSuspend(base::Time at);
  void Wake(const std::string& detail);

  // A path whose carriage was never confirmed is left for the next rung, charged "no-carry".
  void RerouteNoCarry(const std::string& reason);
  // The committed path for a full acceptance run: only in CONNECTED.
  std::pair<windowsfsm::AcceptancePath, bool> AcceptancePath();
  // False, and nothing kept, unless CONNECTED on the path of key.
  bool AcceptanceDone(const std::string& key, const AcceptanceRecord& rec);

  // Built fresh when the lock is free; while a step holds it, the last published copy.
  windowsipc::Status Status();

  // With mu_ held; the suites step the machine through these.
  base::Status to(const State& target, const std::string& why);
  base::Status step(const Step& s);
  std::mutex& mu() { return mu_; }
  const Config& config() const { return cfg_; }

 private:
  // The suites read the road, the carry track, the pass and the verdicts through it.
  friend class machineProbe;
  // With mu_ held.
  base::Status startupLocked();
  base::Status armLocked(const std::string& reason);
  windowsipc::Status statusLocked();
  void publishOnExitLocked();
  windowsfsm::Sample liveCountersLocked(base::Time now);
  // bound limits the wait for the data plane's stop.
  base::Status teardownLocked(const base::Context& bound);
  // The stored intent, for a teardown that start-up never reached: resolved, not rewritten.
  void resolveIntentLocked();
  // The engine's sample with its handshake stamp moved onto the wall clock as it reads now, so
  // that a step of the wall clock neither ages nor freshens a handshake seen before it.
  windowsfsm::Sample sampleLocked(base::Time now);
  void drainEvents();
  void noteSelfChangeLocked() { watch_.self_change_at = clock_->Monotonic(); }
  // False when the routes and the adapter were still being removed as bound ended.
  bool tearDownDataPlaneLocked(const std::string& reason,
                               const base::Context& bound = base::Background());
  void publishLocked() { (void)statusLocked(); }

  // The connect road's steps and its helpers, with mu_ held.
  base::Result<base::Duration> advanceStopped(const base::Context& ctx);
  base::Result<base::Duration> advanceProtecting(const base::Context& ctx);
  base::Result<base::Duration> advanceDiscovering(const base::Context& ctx);
  base::Result<base::Duration> advanceRecovering(const base::Context& ctx);
  base::Result<base::Duration> advanceConnecting(const base::Context& ctx);
  base::Result<base::Duration> advanceConnected(const base::Context& ctx);
  base::Result<base::Duration> advanceDegraded(const base::Context& ctx);
  base::Result<base::Duration> advanceFailingOver(const base::Context& ctx);
  base::Result<base::Duration> wakeVerdictLocked(base::Time now);
  struct NetworkUp {
    bool reached = false;
    bool probed = false;
    bool valid = true;
  };
  // Releases mu_ while a door is asked (at most 3 s).
  NetworkUp networkUpUnlocked();
  base::Status refreshLocked();
  base::Status acceptLocked(const windowsfsm::Sample& handshake);
  base::Status installRoutesLocked();
  base::Result<windowsroute::Plan> buildRoutePlan();
  int64_t nextRung(base::Time now);
  void rerouteLocked(const std::string& why);
  struct Discovered {
    Discovery disc;
    base::Error err;
    bool valid = false;
    bool stored = false;  // served by the stored document, no synchronisation run
  };
  // Releases mu_ while the control port works; an invalid result is the machine having moved
  // on meanwhile.
  Discovered discoverUnlocked(int64_t rung, bool road);
  void renumberedLocked(int64_t skipped);
  void applyLANLocked(bool allow, const std::string& why);
  bool permitNodeWithLANLocked(windowswfp::Applied& out);
  void lanInstalledLocked(std::string_view why, bool allow, const windowswfp::Applied& a);
  base::Status raiseTunnelLocked();
  void applyTunnelDNSLocked();
  // Cuts short a configuration sync in flight; syncCancel stays set until its discovery returns.
  void cancelSyncLocked() {
    if (road_.sync_cancel) road_.sync_cancel();
  }
  base::Status failAttempt(const std::string& why);
  base::Status failRung(const std::string& why);
  base::Status enterRecovering(const std::string& why);
  base::Status enterBlocked(const std::string& fault);
  void chargePassLocked();
  void resetCampaignLocked() { steps_ = {"bootstrap", "arm-protection", "repair"}; }
  int64_t rungLocked() const { return road_.rung; }
  int64_t attemptLocked() const { return road_.attempt; }
  base::MonoTime nextAttemptAtLocked() const { return road_.next_attempt_at; }
  const Discovery& discoveryLocked() const { return road_.disc; }
  const windowsroute::Plan& planLocked() const { return road_.plan; }
  // The carry proofs, with mu_ held.
  std::string carryKeyLocked() const;
  base::Duration carryTickLocked(base::MonoTime now);
  void carryStopLocked();
  std::optional<windowsipc::CarryStatus> carryStatusLocked();
  const carryTrack& carryLocked() const { return carry_.track; }
  clientladder::Memory& ladderMemoryLocked() { return mem_; }
  void settleSuspectLocked();

  // The stored-document pass and the UDP-dark verdict, with mu_ held.
  void noteStoredRungFailedLocked();
  bool storedLooksDarkLocked(base::MonoTime now);
  bool storedScoutDarkLocked(int64_t answered, int64_t dark, int64_t refused, int64_t unjudged);
  base::Status rewalkLocked();
  bool resumeStoredPassLocked(const Discovery& d);
  void endStoredPassLocked();
  void noteAWGSilentLocked(base::MonoTime now);
  bool udpDarkLocked(base::MonoTime now);
  void clearUDPDarkLocked();
  std::string currentDoorLocked() const;
  bool xhttpBackLocked() const { return stored_.xhttp_back; }
  int64_t silentAWGLocked() const { return stored_.silent_awg; }

  // The pass plan and the scout, with mu_ held.
  // The plan of this pass, or null: no scout port, or a ladder it could not describe.
  passPlan* loadPassLocked();
  bool scoutBeginLocked(const Discovery& d);
  std::pair<base::Duration, bool> scoutTickLocked();
  void scoutLaunchLocked(base::MonoTime now);
  void scoutFinishLocked(base::MonoTime now);
  void scoutAbortLocked();
  void clearPassPlanLocked();
  bool passStartLocked();
  int64_t pickStartLocked();
  std::pair<int64_t, bool> pickNextLocked(const std::vector<int64_t>& candidates);
  void noteRungJudgedLocked();
  int doorReachLocked(const std::string& door);
  int rungReachLocked(const passPlan& plan, int64_t i);
  bool ownDarkLocked(const passPlan& plan, int64_t i);
  bool placeDarkLocked(const passPlan& plan);
  std::pair<int, int> rankLocked(const passPlan& plan, int64_t i);
  std::vector<rankedRung> rankAllLocked(const passPlan& plan,
                                        const std::vector<int64_t>& candidates);
  int famRankLocked(const RungHop& h) const;
  const std::optional<passPlan>& passPlanLocked() const { return pass_.pass_plan; }
  void notePassRungLocked(int64_t rung);

  Machine(Config cfg, Firewall* fw, Control* ctl, DataPlane* dp, base::Clock* clock, LogFunc log,
          ObserverFunc observer, windowsnet::Coalescer* events, TestHooks hooks);
  void record(const std::string& kind, const std::string& detail, base::MonoTime at = {});
  void say(const std::string& line) { log_(line); }
  // Where the monotonic instant at falls on the wall clock as it reads now: the engine stamps
  // handshakes by the wall clock, so they are compared with this after a step of it.
  base::Time onWallLocked(base::MonoTime at, base::Time now) {
    return now.Add(-(clock_->Monotonic() - at));
  }
  void observe(Observation o);
  void carryResetLocked(const std::string& key, base::MonoTime now);
  void carryLaunchLocked(carryJob job, int64_t round);
  void carryApplyLocked(base::MonoTime now, const carryResult& r);
  void stopCarryTasks();
  struct dataPlaneStop;
  bool stopDataPlaneLocked(const std::string& why, bool routes, bool adapter,
                           const base::Context& bound);

  Config cfg_;
  Firewall* fw_;
  Control* ctl_;
  DataPlane* dp_;
  base::Clock* clock_;
  LogFunc log_;
  ObserverFunc observer_;
  IntentStore store_;
  std::unique_ptr<windowsnet::Coalescer> own_events_;
  windowsnet::Coalescer* events_;

  Doorbell bell_;
  const std::map<State, StepFunc> state_steps_;  // the test's, in place of the machine's own
  std::mutex mu_;  // guards every field below
  State state_ = STOPPED;
  base::Time since_;
  Protection desired_ = kOff;
  // desired_ was read from the file (or set by a command): before that its "off" means nothing.
  bool intent_known_ = false;
  std::vector<Step> steps_;
  // From a connect's persisted intent to CONNECTED: when it began and when each step began.
  std::optional<base::MonoTime> connect_t0_;
  std::vector<std::pair<Step, base::MonoTime>> connect_steps_;
  std::deque<std::string> journal_;
  uint64_t op_gen_ = 0;
  std::string last_err_;
  std::atomic<std::shared_ptr<const windowsipc::Status>> published_;
  State pub_state_;
  base::MonoTime pub_at_;
  base::Time session_at_;
  clientladder::Memory mem_;
  struct WakeSuspect {
    int64_t rung = 0;
    clientladder::Candidate cand;
    int64_t epoch = 0;
    bool pass_free = false;
  };
  struct lastProven {
    base::Time at;
    int64_t rung = 0;
  };
  struct acceptanceSeen {
    std::string key, verdict;
    std::map<std::string, std::string> checks;
    int64_t span = 0;
  };

  // The connect road's own (road.cpp): the rung walked and its attempt, the bootstrap and the
  // discovery it holds, the route plan, the adapter and the permits it raised. Guarded by mu_.
  struct roadState {
    windowsfsm::Bootstrap boot;
    Discovery disc;
    bool lan = false;
    windowsroute::Plan plan;
    bool have_plan = false;
    bool installed = false;
    base::MonoTime next_attempt_at;  // zero: none
    std::string fault;
    Adapter adapter;
    bool have_adapt = false;
    bool tunnel_permit = false;
    int64_t attempt = 0;
    int64_t rung = 0;
    int64_t rungs = 1;
    int64_t start_rung = 0;
    int64_t last_good = 0;
    int64_t lg_lead_awg = 0;
    int64_t skipped = 0;
    std::vector<int64_t> pass_tried;
    bool policy_owed = false;
    base::CancelFunc sync_cancel;  // the sync a discovery is running, while mu_ is released
    // The split that belongs to the policy the firewall holds: routes must agree with it.
    splitcore::Plan installed_split;
    std::string pass_fail;  // the first failure of the pass, reported when it ends in RECOVERING
  };
  // Watching a connected path (watch.cpp): the engine's counters and handshakes, the network's
  // epochs, the wake proof, the grace of a degraded path and the narrowed permits. Guarded by mu_.
  struct watchState {
    windowsfsm::Sample last;
    windowsfsm::Sample counters;
    base::MonoTime woke_at;  // zero: no wake to prove
    int64_t woke_rx = 0;
    base::MonoTime self_change_at;
    int64_t net_epoch = 0;
    int64_t path_epoch = 0;
    base::MonoTime terminal_at;
    base::Time applied_at;  // the carry key's and the observer's
    base::MonoTime applied_mono;
    int64_t rx_at_apply = 0;
    int64_t hs_stamp = 0;  // the engine's last handshake stamp seen, and when it was
    base::MonoTime hs_at;
    int64_t epoch_at_apply = 0;
    base::MonoTime last_refresh;
    base::MonoTime degraded_at;
    bool regraced = false;
    std::vector<windowswfp::Endpoint> pending_narrow;
    std::vector<base::IPAddr> probation_pins;
    int64_t wake_waits = 0;
    std::optional<WakeSuspect> suspect;
    int64_t last_good_path = 0;
  };
  // The carry proofs (carry.cpp): the track of the current path, the prober and what was
  // proven. Guarded by mu_.
  struct carryState {
    CarryProber* prober = nullptr;
    carryTrack track;
    std::shared_ptr<carryResults> results;  // made once, kept across resets and stops
    std::optional<lastProven> proven;  // never cleared
    std::optional<acceptanceSeen> acceptance;
  };
  // The pass plan and the first-hop scout (pass.cpp). Guarded by mu_.
  struct passState {
    Scout* scout = nullptr;
    std::optional<passPlan> pass_plan;
    bool scout_cohort = false;
    bool scout_permitted = false;  // the scout replaced the node permit with the first hops
    // The stored discovery the scout began from: its rung and the operation it belongs to.
    struct scoutedFrom {
      int64_t rung = 0;
      uint64_t gen = 0;
    };
    std::optional<scoutedFrom> scouted_from;
  };
  // The stored-document pass and the UDP-dark verdict (stored.cpp). Guarded by mu_.
  struct storedState {
    // The stored-document bookkeeping of the connect road's discoveries.
    bool sync_owed = false;
    bool walk_next = false;
    bool rewalked = false;
    bool early_walk = false;
    base::MonoTime stored_since;
    std::set<std::string> stored_dark;  // rungs (in decimal) that failed while sync_owed
    std::optional<rewalkMemo> rewalk;
    int64_t xhttp_fails = 0;
    bool xhttp_back = false;
    std::optional<udpDarkMemo> udp_dark;
    int64_t silent_awg = 0;
    // The stored document is given up for this pass: the next discovery walks the doors for a
    // newer one, once.
    void askNewerDocument() {
      sync_owed = false;
      walk_next = rewalked = early_walk = true;
      stored_dark.clear();
      stored_since = base::MonoTime{};
    }
  };
  roadState road_;
  watchState watch_;
  carryState carry_;
  passState pass_;
  storedState stored_;

  // The carry tests and a bounded teardown's data-plane stop; cancelled and joined before the
  // machine goes.
  base::TaskGroup tasks_;
  std::shared_ptr<dataPlaneStop> stopping_;  // a stop nobody waited for to its end
};

// One line describing the firewall's status, for the repair command.
std::string describeWFP(const windowswfp::Status& s);

}  // namespace numir::windowsfsm
