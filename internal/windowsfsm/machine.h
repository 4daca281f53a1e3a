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

  static base::Result<std::unique_ptr<Machine>> New(Config cfg, Firewall* fw, Control* ctl,
                                                    DataPlane* dp, base::Clock* clock, LogFunc log,
                                                    ObserverFunc observer = nullptr,
                                                    windowsnet::Coalescer* events = nullptr);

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
  // A state's step, run by Advance with the lock held: the delay before the next step.
  using StepFunc = std::function<base::Result<base::Duration>(const base::Context&)>;
  // The steps of the connect road are given by their owners; a state without one waits.
  void SetStateStep(const State& s, StepFunc f);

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

  // With mu_ held; exposed for the steps of the states and for tests.
  base::Status to(const State& target, const std::string& why);
  base::Status step(const Step& s);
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
  void noteSelfChangeLocked() { self_change_at_ = clock_->Monotonic(); }
  // False when the routes and the adapter were still being removed as bound ended.
  bool tearDownDataPlaneLocked(const std::string& reason,
                               const base::Context& bound = base::Background());
  void publishLocked() { (void)statusLocked(); }
  std::mutex& mu() { return mu_; }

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
  };
  // Releases mu_ while the control port works; an invalid result is the machine having moved
  // on meanwhile.
  Discovered discoverUnlocked(int64_t rung, bool road);
  void renumberedLocked(int64_t skipped);
  void applyLANLocked(bool allow, const std::string& why);
  base::Status raiseTunnelLocked();
  void applyTunnelDNSLocked();
  // Cuts short a configuration sync in flight; syncCancel stays set until its discovery returns.
  void cancelSyncLocked() {
    if (sync_cancel_) sync_cancel_();
  }
  base::Status failAttempt(const std::string& why);
  base::Status failRung(const std::string& why);
  base::Status enterRecovering(const std::string& why);
  base::Status enterBlocked(const std::string& fault);
  void chargePassLocked();
  void resetCampaignLocked() { steps_ = {"bootstrap", "arm-protection", "repair"}; }
  int64_t rungLocked() const { return rung_; }
  int64_t attemptLocked() const { return attempt_; }
  base::MonoTime nextAttemptAtLocked() const { return next_attempt_at_; }
  const Discovery& discoveryLocked() const { return disc_; }
  const windowsroute::Plan& planLocked() const { return plan_; }
  const Config& config() const { return cfg_; }
  // The carry proofs, with mu_ held.
  std::string carryKeyLocked() const;
  base::Duration carryTickLocked(base::MonoTime now);
  void carryStopLocked();
  std::optional<windowsipc::CarryStatus> carryStatusLocked();
  const carryTrack& carryLocked() const { return carry_; }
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
  bool xhttpBackLocked() const { return xhttp_back_; }
  int64_t silentAWGLocked() const { return silent_awg_; }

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
  const std::optional<passPlan>& passPlanLocked() const { return pass_plan_; }
  void notePassRungLocked(int64_t rung);

 private:
  Machine(Config cfg, Firewall* fw, Control* ctl, DataPlane* dp, base::Clock* clock, LogFunc log,
          ObserverFunc observer, windowsnet::Coalescer* events);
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
  std::map<State, StepFunc> state_steps_;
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
  windowsfsm::Bootstrap boot_;
  Discovery disc_;
  bool lan_ = false;
  windowsroute::Plan plan_;
  bool have_plan_ = false;
  bool installed_ = false;
  windowsfsm::Sample last_;
  windowsfsm::Sample counters_;
  base::MonoTime next_attempt_at_;  // zero: none
  std::string last_err_;
  std::string fault_;
  std::atomic<std::shared_ptr<const windowsipc::Status>> published_;
  State pub_state_;
  base::MonoTime pub_at_;
  Adapter adapter_;
  bool have_adapt_ = false;
  bool tunnel_permit_ = false;
  int64_t attempt_ = 0;
  base::MonoTime woke_at_;  // zero: no wake to prove
  int64_t woke_rx_ = 0;
  base::MonoTime self_change_at_;
  int64_t net_epoch_ = 0;
  int64_t path_epoch_ = 0;
  base::MonoTime terminal_at_;
  base::Time session_at_;
  clientladder::Memory mem_;
  int64_t rung_ = 0;
  int64_t rungs_ = 1;
  int64_t start_rung_ = 0;
  int64_t last_good_ = 0;
  int64_t lg_lead_awg_ = 0;
  int64_t skipped_ = 0;
  std::vector<int64_t> pass_tried_;
  base::Time applied_at_;  // the carry key's and the observer's
  base::MonoTime applied_mono_;
  int64_t rx_at_apply_ = 0;
  int64_t hs_stamp_ = 0;  // the engine's last handshake stamp seen, and when it was
  base::MonoTime hs_at_;
  int64_t epoch_at_apply_ = 0;
  base::MonoTime last_refresh_;
  bool policy_owed_ = false;
  // The stored-document bookkeeping of the connect road's discoveries.
  bool sync_owed_ = false;
  bool walk_next_ = false;
  bool rewalked_ = false;
  bool early_walk_ = false;
  base::MonoTime stored_since_;
  std::set<std::string> stored_dark_;  // rungs (in decimal) that failed while sync_owed_
  std::optional<rewalkMemo> rewalk_;
  int64_t xhttp_fails_ = 0;
  bool xhttp_back_ = false;
  std::optional<udpDarkMemo> udp_dark_;
  int64_t silent_awg_ = 0;
  Scout* scout_ = nullptr;
  std::optional<passPlan> pass_plan_;
  bool scout_cohort_ = false;
  bool scout_permitted_ = false;  // the scout replaced the node permit with the first hops
  base::CancelFunc sync_cancel_;  // the sync a discovery is running, while mu_ is released
  // The split that belongs to the policy the firewall holds: routes must agree with it.
  splitcore::Plan installed_split_;
  base::MonoTime degraded_at_;
  bool regraced_ = false;
  std::vector<windowswfp::Endpoint> pending_narrow_;
  std::vector<base::IPAddr> probation_pins_;
  int64_t wake_waits_ = 0;
  struct WakeSuspect {
    int64_t rung = 0;
    clientladder::Candidate cand;
    int64_t epoch = 0;
    bool pass_free = false;
  };
  std::optional<WakeSuspect> suspect_;
  int64_t last_good_path_ = 0;
  std::string pass_fail_;  // the first failure of the pass, reported when it ends in RECOVERING
  CarryProber* prober_ = nullptr;
  carryTrack carry_;
  std::shared_ptr<carryResults> results_;  // made once, kept across resets and stops
  struct lastProven {
    base::Time at;
    int64_t rung = 0;
  };
  std::optional<lastProven> proven_;  // never cleared
  struct acceptanceSeen {
    std::string key, verdict;
    std::map<std::string, std::string> checks;
    int64_t span = 0;
  };
  std::optional<acceptanceSeen> acceptance_;

  // The carry tests and a bounded teardown's data-plane stop; cancelled and joined before the
  // machine goes.
  base::TaskGroup tasks_;
  std::shared_ptr<dataPlaneStop> stopping_;  // a stop nobody waited for to its end
};

// One line describing the firewall's status, for the repair command.
std::string describeWFP(const windowswfp::Status& s);

}  // namespace numir::windowsfsm
