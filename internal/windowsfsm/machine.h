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
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/time.h"
#include "internal/windowsfsm/desired.h"
#include "internal/windowsfsm/loop.h"
#include "internal/windowsfsm/netwatch.h"
#include "internal/windowsfsm/ports.h"
#include "internal/windowsfsm/states.h"
#include "internal/windowsipc/proto.h"
#include "internal/windowsnet/coalescer.h"

namespace numir::windowsfsm {

struct Config {
  std::string StateDir;
  std::string AdapterName;
  std::string Salt;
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

struct Observation {
  base::Time At;
  std::string Kind;
  State From, To;
  std::string Why;
  std::string Step;  // a Step
  bool Invalidating = false;
};

class Machine {
 public:
  using LogFunc = std::function<void(const std::string&)>;
  using ObserverFunc = std::function<void(const Observation&)>;

  static base::Result<std::unique_ptr<Machine>> New(Config cfg, Firewall* fw, Control* ctl,
                                                    DataPlane* dp, base::Clock* clock, LogFunc log,
                                                    ObserverFunc observer = nullptr,
                                                    windowsnet::Coalescer* events = nullptr);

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
  base::Status Shutdown();
  base::Result<std::string> Repair();
  void NoteResume(base::Time at);
  void NoteSuspend(base::Time at);
  void Wake(const std::string& detail);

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
  base::Status teardownLocked();
  void drainEvents();
  void noteSelfChangeLocked() { self_change_at_ = clock_->Monotonic(); }
  void tearDownDataPlaneLocked(const std::string& reason);
  void publishLocked() { (void)statusLocked(); }
  std::mutex& mu() { return mu_; }

 private:
  Machine(Config cfg, Firewall* fw, Control* ctl, DataPlane* dp, base::Clock* clock, LogFunc log,
          ObserverFunc observer, windowsnet::Coalescer* events);
  void record(const std::string& kind, const std::string& detail, base::MonoTime at = {});
  void say(const std::string& line) { log_(line); }
  void observe(Observation o);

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
  std::mutex mu_;
  State state_ = STOPPED;
  base::Time since_;
  Protection desired_ = kOff;
  std::vector<Step> steps_;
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
  base::Time next_attempt_at_;
  std::string last_err_;
  std::string fault_;
  std::atomic<std::shared_ptr<const windowsipc::Status>> published_;
  State pub_state_;
  base::Time pub_at_;
  Adapter adapter_;
  bool have_adapt_ = false;
  bool tunnel_permit_ = false;
  int64_t attempt_ = 0;
  base::Time woke_at_;
  int64_t woke_rx_ = 0;
  base::MonoTime self_change_at_;
  int64_t net_epoch_ = 0;
  int64_t path_epoch_ = 0;
  base::Time terminal_at_;
  base::Time session_at_;
};

// One line describing the firewall's status, for the repair command.
std::string describeWFP(const windowswfp::Status& s);

}  // namespace numir::windowsfsm
