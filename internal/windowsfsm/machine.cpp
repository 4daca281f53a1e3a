/*
 * Drives the tunnel's state machine. Startup loads the bootstrap, settles the user's intent and
 * arms the filters when it is on; Run then repeats Advance, which drains network events and runs
 * the current state's step, until cancellation or a fatal error. Connect and Disconnect save the
 * intent and adjust state under mu_, leaving the slow work to a later Advance, while Shutdown
 * tears down within its own call. State changes here go through to(), which checks and journals
 * them. Teardown removes routes, adapter and tunnel permit before it considers the filters, and
 * Status falls back on a published snapshot when mu_ is busy.
 */
#include "internal/windowsfsm/machine.h"

#include <algorithm>

#include "internal/base/format.h"

namespace numir::windowsfsm {

Config DefaultConfig() {
  Config c;
  c.AdapterName = "NUMIR";
  c.Routes = "full";
  c.ProofTarget = *base::ParseAddr("1.1.1.1");
  c.ProofTimeout = 12 * base::Second;
  c.MaxRoutes = 12288;
  c.WatchInterval = 10 * base::Second;
  c.DegradeTolerance = 8 * base::Second;
  c.RefreshInterval = 30 * base::Minute;
  c.Judge = DefaultJudge();
  return c;
}

// Empty, zero or invalid means unset, so a caller cannot ask for a zero timeout or route limit.
// KeepaliveSec is left alone because zero has its own meaning in Judge::Watch.
void fill(Config& cfg) {
  Config d = DefaultConfig();
  if (cfg.AdapterName.empty()) cfg.AdapterName = d.AdapterName;
  if (cfg.Salt.empty()) cfg.Salt = std::string(kDefaultSalt);
  if (cfg.Routes.empty()) cfg.Routes = d.Routes;
  if (!cfg.ProofTarget.IsValid()) cfg.ProofTarget = d.ProofTarget;
  if (cfg.ProofTimeout == base::Duration{}) cfg.ProofTimeout = d.ProofTimeout;
  if (cfg.MaxRoutes == 0) cfg.MaxRoutes = d.MaxRoutes;
  if (cfg.WatchInterval == base::Duration{}) cfg.WatchInterval = d.WatchInterval;
  if (cfg.DegradeTolerance == base::Duration{}) cfg.DegradeTolerance = d.DegradeTolerance;
  if (cfg.RefreshInterval == base::Duration{}) cfg.RefreshInterval = d.RefreshInterval;
  if (cfg.Judge.Grace == base::Duration{}) cfg.Judge.Grace = d.Judge.Grace;
  if (cfg.Judge.PeerGrace == base::Duration{}) cfg.Judge.PeerGrace = d.Judge.PeerGrace;
  if (cfg.Judge.DeadAfter == base::Duration{}) cfg.Judge.DeadAfter = d.Judge.DeadAfter;
  if (cfg.Judge.WakeGrace == base::Duration{}) cfg.Judge.WakeGrace = d.Judge.WakeGrace;
  // Comes last so that in scoped mode the lab destination wins over the default target and over
  // one the caller set.
  if (cfg.Routes == "scoped" && cfg.LabDest.IsValid()) cfg.ProofTarget = cfg.LabDest;
}

// Carries ErrFatal beside the cause: Run recognises the first and ends, and the cause stays
// available to whoever receives the error.
base::Error fatal(const base::Error& err) {
  return base::Error("windowsfsm: fatal: " + err.message(), {ErrFatal, err});
}

Machine::Machine(Config cfg, Firewall* fw, Control* ctl, DataPlane* dp, base::Clock* clock,
                 LogFunc log, ObserverFunc observer, windowsnet::Coalescer* events, TestHooks hooks)
    : cfg_(std::move(cfg)),
      fw_(fw),
      ctl_(ctl),
      dp_(dp),
      clock_(clock != nullptr ? clock : &base::SystemClock()),
      log_(log ? std::move(log) : [](const std::string&) {}),
      observer_(std::move(observer)),
      store_(IntentStore::In(cfg_.StateDir)),
      events_(events),
      state_steps_(std::move(hooks.steps)),
      mem_(cfg_.Salt) {
  // events_ is the pointer the other methods use, whoever owns the coalescer; own_events_ only
  // keeps the private one alive.
  if (events_ == nullptr) {
    own_events_ = std::make_unique<windowsnet::Coalescer>(windowsnet::kDefaultQuiet,
                                                          windowsnet::kDefaultMax, *clock_);
    events_ = own_events_.get();
  }
  since_ = clock_->Now();
  windowsipc::Status s;
  s.v = 1;
  s.phase = Phase(STOPPED);
  s.build = cfg_.Build;
  s.handshakeAgeSec = -1;
  // Startup holds mu_ throughout, so this first snapshot is what Status can answer with while it
  // runs.
  published_.store(std::make_shared<const windowsipc::Status>(std::move(s)));
  // The callback only rings the bell, so a handshake reported from another thread does not have to
  // wait for mu_.
  if (auto* r = dynamic_cast<HandshakeRing*>(dp_)) r->OnHandshake([bell = &bell_] { bell->Kick(); });
}

Machine::~Machine() {
  // The callback holds a plain pointer to bell_ and must be withdrawn before the members are
  // destroyed. The data plane therefore has to outlive the machine.
  if (auto* r = dynamic_cast<HandshakeRing*>(dp_)) r->OnHandshake({});
  stopCarryTasks();
}

// The ports are kept as plain pointers and stay the caller's to own. A null clock means the system
// clock, and null events a private coalescer.
base::Result<std::unique_ptr<Machine>> Machine::New(Config cfg, Firewall* fw, Control* ctl,
                                                    DataPlane* dp, base::Clock* clock, LogFunc log,
                                                    ObserverFunc observer,
                                                    windowsnet::Coalescer* events, TestHooks hooks) {
  fill(cfg);
  if (fw == nullptr || ctl == nullptr || dp == nullptr)
    return base::Fail(base::NewError("windowsfsm: the machine needs all three ports"));
  if (cfg.StateDir.empty())
    return base::Fail(base::NewError("windowsfsm: the machine needs a state directory"));
  return std::unique_ptr<Machine>(
      new Machine(std::move(cfg), fw, ctl, dp, clock, std::move(log), std::move(observer), events,
                  std::move(hooks)));
}

State Machine::state() {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<Step> Machine::Steps() {
  std::lock_guard lock(mu_);
  return steps_;
}

std::vector<std::string> Machine::Journal() {
  std::lock_guard lock(mu_);
  return {journal_.begin(), journal_.end()};
}

Protection Machine::desired() {
  std::lock_guard lock(mu_);
  return desired_;
}

// Fills in the time, rung, counters and node, so callers set only what is particular to the event.
// The observer runs while the machine's lock is held: a slow one holds up Connect, Disconnect and
// Advance.
void Machine::observe(Observation o) {
  if (!observer_) return;
  o.At = clock_->Now();
  o.Rung = road_.rung;
  o.Rungs = road_.rungs;
  o.AppliedAt = watch_.applied_at;
  o.Rx = watch_.last.Rx;
  o.Tx = watch_.last.Tx;
  o.NodeID = road_.disc.NodeID;
  o.TransportID = road_.disc.TransportID;
  o.OuterKind = road_.disc.OuterKind;
  o.Doc = road_.disc.Doc;
  try {
    observer_(o);
  } catch (...) {
    // An observer's failure is not the machine's.
  }
}

// A refused move changes nothing and returns the error. A move to the state already held, once
// CanTransition accepts it, succeeds without a journal line, an observation or a new since_.
base::Status Machine::to(const State& target, const std::string& why) {
  if (!CanTransition(state_, target)) {
    TransitionError te{state_, target, why};
    say("FSM REFUSED: " + te.Text());
    return base::Fail(te.Err());
  }
  if (target == state_) return base::Ok();
  base::Time now = clock_->Now();
  std::string line = base::Sprintf("%s %s -> %s (%s)",
                                   now.UTC().Truncate(base::Second).FormatRFC3339(), state_,
                                   target, why);
  State from = state_;
  state_ = target;
  ++op_gen_;
  // Set only when empty, so coming back to RECOVERING does not move a mark that an earlier round
  // or a network change left.
  if (target == RECOVERING && watch_.terminal_at == base::MonoTime{}) watch_.terminal_at = clock_->Monotonic();
  if (target != CONNECTED && target != DEGRADED) carryStopLocked();
  if (from == DISCOVERING) scoutAbortLocked();
  if (target == STOPPED) {
    watch_.terminal_at = base::MonoTime{};
    watch_.suspect.reset();
    watch_.wake_waits = 0;
  }
  if (target == CONNECTED && session_at_ == base::Time{}) session_at_ = now;
  if (target == CONNECTED && connect_t0_) {
    const base::MonoTime t1 = clock_->Monotonic();
    std::string parts;
    // Each step's time is what led up to it since the step before (the intent, for the first).
    base::MonoTime prev = *connect_t0_;
    // Steps reached 100 ms and 250 ms after the intent print as 100 ms and 150 ms; what follows
    // the last step shows only in the total.
    for (size_t i = 0; i < connect_steps_.size(); ++i) {
      parts += base::Sprintf("%s%s %d ms", i ? ", " : "", connect_steps_[i].first,
                             (connect_steps_[i].second - prev).Milliseconds());
      prev = connect_steps_[i].second;
    }
    say(base::Sprintf("connect time: %d ms from the intent to CONNECTED (%s)", (t1 - *connect_t0_).Milliseconds(),
                      parts));
    connect_t0_.reset();
    connect_steps_.clear();
  }
  // The session's start survives degradation and a failover through CONNECTING, so the user sees
  // one session across them; every other state ends it.
  if (target != CONNECTED && target != DEGRADED && target != CONNECTING &&
      target != FAILING_OVER)
    session_at_ = base::Time{};
  since_ = now;
  journal_.push_back(line);
  while (journal_.size() > static_cast<size_t>(kJournalLines)) journal_.pop_front();
  say("state: " + line);
  observe(Observation{{}, "transition", from, target, why, {}});
  return base::Ok();
}

// The step is appended before the order is checked, so steps_ includes the one that broke it. A
// violation is fatal and ends Run.
base::Status Machine::step(const Step& s) {
  steps_.push_back(s);
  if (connect_t0_) connect_steps_.emplace_back(s, clock_->Monotonic());
  if (base::Status st = CheckOrder(steps_); !st)
    return base::Fail(fatal(base::Errorf("the connect ordering was violated: %v", st.error())));
  observe(Observation{{}, "step", {}, {}, {}, s});
  return base::Ok();
}

// The status is published after a failed start too, so readers see where it stopped.
base::Status Machine::Startup() {
  std::lock_guard lock(mu_);
  base::Status st = startupLocked();
  publishOnExitLocked();
  return st;
}

base::Status Machine::startupLocked() {
  NUMIR_TRY_STATUS(to(STARTING, "the service is starting"));
  steps_.clear();
  NUMIR_TRY_STATUS(step("bootstrap"));
  // A missing bootstrap ends the start before the firewall is touched, so filters left by an
  // earlier life stay exactly as they were.
  base::Result<windowsfsm::Bootstrap> boot = ctl_->Bootstrap();
  if (!boot)
    return base::Fail(fatal(base::Errorf(
        "this device holds no usable bootstrap (%v); a fail-closed policy with no door would "
        "close the only channel that can repair it, and windowswfp refuses to compile one",
        boot.error())));
  road_.boot = std::move(*boot);
  for (const std::string& l : road_.boot.Provenance) say("bootstrap: " + l);
  windowswfp::Status st = fw_->Status();
  say(base::Sprintf("firewall on entry: state=%s protecting=%v installed=%d session=%s drift=%q",
                    st.State, st.Protecting, st.Installed, st.Session, st.Drift));
  // Resolved by what the engine lists: this life's guard has recorded nothing yet.
  Resolution res = LoadAndResolve(store_, fw_->Protected(), clock_->Now(), log_, *clock_);
  desired_ = res.protection;
  // Tells a later teardown that desired_ is settled; until then teardownLocked resolves the intent
  // itself.
  intent_known_ = true;
  if (On(desired_)) {
    NUMIR_TRY_STATUS(armLocked("service start"));
    steps_ = {"bootstrap", "arm-protection", "repair"};
    return to(PROTECTING, "fail-closed is armed and there is no tunnel yet");
  }
  // A failed removal is only logged: with the intent off, the start still goes on to STOPPED.
  if (st.Installed > 0) {
    windowswfp::Applied a = fw_->Disarm();
    if (a.Err)
      say("the user's intent is OFF and NUMIR's filters could not be removed yet (" +
          a.Err.message() + "); retrying from STOPPED");
    else
      say("removed " + a.Result.String() + " left by a previous life (intent is OFF)");
  }
  // Routes are removed whatever became of the filters, because a life that was killed while
  // connected may have left some behind.
  if (base::Status rs = dp_->RemoveRoutes(); !rs)
    say("route cleanup at start: " + rs.error().message());
  road_.plan = windowsroute::Plan{};
  road_.have_plan = false;
  road_.installed = false;
  return to(STOPPED, "the user's intent is OFF");
}

// Closes the machine before any tunnel exists, then verifies the result. Failure of either
// firewall call is fatal, so the service does not run on with protection it could not install.
base::Status Machine::armLocked(const std::string& reason) {
  NUMIR_TRY_STATUS(step("arm-protection"));
  road_.lan = cfg_.AllowLAN;
  windowswfp::PolicyView view;
  // The discovered policy wins over the bootstrap's, and the split is taken from the same source
  // so that the two match. With neither, the source is \"none\" and the split is empty.
  if (!road_.disc.Policy.Source.empty()) {
    view = road_.disc.Policy;
    road_.installed_split = road_.disc.Split;
  } else if (!road_.boot.Policy.Source.empty()) {
    view = road_.boot.Policy;
    road_.installed_split = road_.boot.Split;
  } else {
    view.Source = "none";
    road_.installed_split = splitcore::Plan{};
  }
  windowswfp::Intent in;
  in.State = "protecting";
  in.Persistent = true;
  // Zero means no tunnel, as in SetTunnel(0): arming grants no tunnel permit.
  in.TunnelLUID = 0;
  in.Policy = view;
  in.Bootstrap = road_.boot.Doors;
  in.AllowLAN = road_.lan;
  in.ServiceAppID = cfg_.ServiceAppID;
  windowswfp::Applied a = fw_->Apply(in);
  if (a.Err)
    return base::Fail(fatal(base::Errorf(
        "the fail-closed layer could not be armed (%v); a VPN service that cannot close a "
        "machine must not run on it",
        a.Err)));
  say(base::Sprintf("armed (%s): %s", reason, a.Result.String()));
  NUMIR_TRY_STATUS(step("repair"));
  // Runs straight after a successful Apply, when nothing should be left to add or remove; any
  // other count is logged loudly as a sign of interference.
  windowswfp::Applied r = fw_->Repair();
  if (r.Err) return base::Fail(fatal(base::Errorf("Repair() failed at service start: %v", r.Err)));
  if (r.Result.Added == 0 && r.Result.Removed == 0)
    say("repair: converged, nothing to change (" + r.Result.String() + ")");
  else
    say(base::Sprintf("REPAIR CHANGED THE MACHINE: %s \u2014 something else is competing for "
                      "NUMIR's filter objects",
                      r.Result.String()));
  return base::Ok();
}

// Gives Status fresher byte counts without touching watch_.last, which NoteResume and drainEvents
// use as their baseline. Outside CONNECTED and DEGRADED the last sample is returned as it is.
windowsfsm::Sample Machine::liveCountersLocked(base::Time now) {
  if (state_ != CONNECTED && state_ != DEGRADED) return watch_.last;
  if (watch_.counters.At < watch_.last.At) watch_.counters = watch_.last;
  // Limits how often status calls reach the engine: with counters taken at 0 ms, a call at 500 ms
  // reuses them and one at 1000 ms samples again.
  if (now.Sub(watch_.counters.At) >= 900 * base::Millisecond) {
    windowsfsm::Sample fresh = dp_->Sample(now);
    watch_.counters.Rx = fresh.Rx;
    watch_.counters.Tx = fresh.Tx;
    watch_.counters.At = fresh.At;
  }
  return watch_.counters;
}

// Builds, redacts and publishes in one go, so a direct caller and a reader of the snapshot get the
// same redacted form. protected_ needs both a plan that protects and filters that the firewall
// itself reports as protecting.
windowsipc::Status Machine::statusLocked() {
  windowswfp::Status fw = fw_->Status();
  base::Time now = clock_->Now();
  windowsipc::Status s;
  s.v = 1;
  s.phase = Phase(state_);
  s.desiredOn = On(desired_);
  // The firewall's protecting is read from the filters it just listed: one walk per status.
  s.protected_ = road_.have_plan && road_.plan.Protects() && fw.Protecting;
  s.node = road_.disc.NodeID;
  s.transport = road_.disc.TransportID;
  s.since = since_.UTC().Truncate(base::Second).FormatRFC3339();
  s.lastError = last_err_;
  s.policySource = fw.PolicySource;
  s.policyRevision = fw.PolicyRevision;
  s.build = cfg_.Build;
  s.handshakeAgeSec = -1;
  if (state_ == CONNECTING || state_ == CONNECTED || state_ == DEGRADED) {
    s.handshakeAgeSec = HandshakeAge(watch_.last);
    if (session_at_ != base::Time{}) s.sessionStartUnixMs = session_at_.UnixMilli();
    windowsfsm::Sample c = liveCountersLocked(now);
    s.rxBytes = c.Rx;
    s.txBytes = c.Tx;
    if (c.At != base::Time{}) s.countersAtUnixMs = c.At.UnixMilli();
  }
  // Adds one to the whole seconds so that a pending attempt does not show as zero: 400 ms left
  // gives 1, 2.4 s gives 3, and exactly 2 s also gives 3.
  if (base::MonoTime mono = clock_->Monotonic();
      road_.next_attempt_at != base::MonoTime{} && road_.next_attempt_at > mono)
    s.nextAttemptInSec = (road_.next_attempt_at - mono).ns / base::Second.ns + 1;
  s.carry = carryStatusLocked();
  // A fault that needs somebody to act replaces the last ordinary error, which would hide it.
  if (!road_.fault.empty()) s.lastError = "this device cannot connect until somebody acts: " + road_.fault;
  auto pub = std::make_shared<const windowsipc::Status>(windowsipc::Redact(std::move(s)));
  published_.store(pub);
  return *pub;
}

// Building a status lists the filters, so an unchanged state is republished here only once 5 s
// have passed; a new state is published at once.
void Machine::publishOnExitLocked() {
  base::MonoTime now = clock_->Monotonic();
  if (state_ == pub_state_ && now - pub_at_ < 5 * base::Second) return;
  pub_state_ = state_;
  pub_at_ = now;
  (void)statusLocked();  // published as it is built
}

// When mu_ is taken the caller gets the last snapshot, which may be a little old, instead of
// waiting behind a long step or teardown. It blocks only if nothing has been published.
windowsipc::Status Machine::Status() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (auto pub = published_.load()) return *pub;
    lock.lock();
  }
  return statusLocked();
}

void Machine::record(const std::string& kind, const std::string& detail, base::MonoTime at) {
  windowsnet::Event e;
  e.Kind = kind;
  e.At = at;
  e.Detail = detail;
  (void)events_->Observe(e);
}

base::Status Machine::Connect(const std::string& reason) {
  std::lock_guard lock(mu_);
  // Asking again while already on leaves a sync in progress alone; it is cancelled only when the
  // request comes from off or BLOCKED.
  if (!On(desired_) || state_ == BLOCKED) {
    ++op_gen_;
    cancelSyncLocked();
  }
  watch_.suspect.reset();
  watch_.wake_waits = 0;
  // Saved before desired_ changes: if the write fails, the machine does not start acting on an
  // intent that a restart would not find.
  if (base::Status st = store_.Save(kOn, reason, clock_->Now(), *clock_); !st) {
    publishLocked();
    return st;
  }
  desired_ = kOn;
  intent_known_ = true;
  connect_t0_ = clock_->Monotonic();
  connect_steps_.clear();
  road_.fault.clear();
  // A request from the user starts with a clean slate, so it does not wait out the delay that
  // earlier failures had built up.
  road_.attempt = 0;
  road_.next_attempt_at = base::MonoTime{};
  mem_.Forget();
  road_.policy_owed = false;
  stored_.sync_owed = false;
  stored_.walk_next = false;
  road_.pass_fail.clear();
  road_.pass_tried.clear();
  clearPassPlanLocked();
  endStoredPassLocked();
  record(windowsnet::kManual, reason);
  // BLOCKED has to be left here, because Advance only idles in that state for as long as the
  // intent is on.
  if (state_ == BLOCKED) {
    // The block may have ended a session that had carried: the road starts over.
    resetCampaignLocked();
    (void)to(DISCOVERING, "the user asked again");  // a refusal is logged
  }
  say("Connect: " + reason);
  publishLocked();
  return base::Ok();
}

base::Status Machine::Disconnect(const std::string& reason) {
  std::lock_guard lock(mu_);
  connect_t0_.reset();
  connect_steps_.clear();
  ++op_gen_;
  cancelSyncLocked();
  watch_.suspect.reset();
  watch_.wake_waits = 0;
  // If the intent cannot be saved, the state, the tunnel and the protection stay as they are and
  // the caller gets the error.
  if (base::Status st = store_.Save(kOff, reason, clock_->Now(), *clock_); !st) {
    publishLocked();
    return st;
  }
  desired_ = kOff;
  intent_known_ = true;
  record(windowsnet::kManual, reason);
  // Only the state changes here; a later Advance does the teardown, so the call does not wait for
  // the adapter.
  if (state_ != STOPPED && state_ != STOPPING)
    (void)to(STOPPING, "the user turned NUMIR off: " + reason);  // a refusal is logged
  say("Disconnect: " + reason);
  publishLocked();
  return base::Ok();
}

// Leaves the intent as it is: when it is on, the teardown that follows keeps the filters
// installed.
void Machine::Stop(const std::string& why) {
  std::lock_guard lock(mu_);
  cancelSyncLocked();
  if (state_ != STOPPED && state_ != STOPPING) (void)to(STOPPING, why);  // a refusal is logged
  publishLocked();
}

// Tears down in this call, within ctx. If time runs out the state stays STOPPING, and a second
// call waits for the same unfinished stop instead of starting another.
base::Status Machine::Shutdown(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  cancelSyncLocked();
  if (state_ == STOPPED) return base::Ok();
  if (state_ != STOPPING) NUMIR_TRY_STATUS(to(STOPPING, "the service is shutting down"));
  return teardownLocked(ctx);
}

// Shared between the task and its waiter, so a task that outlasts the wait still has valid memory
// to write to. The results may be read only once done is set.
struct Machine::dataPlaneStop {
  base::Event done;  // set after the results
  base::Status routes = base::Ok();
  base::Status adapter = base::Ok();
};

// The removal runs on a task that touches only the data plane, so that a stop that hangs
// holds neither the machine nor the service past the bound. It is started even when the bound
// is already over: nobody waits for it then, but the adapter still goes.
bool Machine::stopDataPlaneLocked(const std::string& why, bool routes, bool adapter,
                                  const base::Context& bound) {
  // One stop at a time: a new one does not begin until the earlier has finished, or two tasks
  // would work on the same routes and adapter at once.
  if (stopping_) {
    if (!stopping_->done.Wait(bound)) {
      say("the data plane is still stopping from an earlier teardown (" + why + ")");
      return false;
    }
    stopping_.reset();
  }
  if (!routes && !adapter) return true;
  auto job = std::make_shared<dataPlaneStop>();
  tasks_.Go([job, dp = dp_, routes, adapter](const base::Context&) {
    if (routes) job->routes = dp->RemoveRoutes();
    if (adapter) job->adapter = dp->StopAdapter();
    job->done.Set();
  });
  if (!job->done.Wait(bound)) {
    // Kept so that the next teardown waits for this job first.
    stopping_ = job;
    say(base::Sprintf("the data plane did not stop within the limit (%s: %v); its stop goes on "
                      "without the machine",
                      why, bound.Err()));
    return false;
  }
  if (!job->routes) say("route retraction (" + why + "): " + job->routes.error().message());
  if (!job->adapter) say("adapter removal (" + why + "): " + job->adapter.error().message());
  return true;
}

bool Machine::tearDownDataPlaneLocked(const std::string& why, const base::Context& bound) {
  // Routes, then the engine and adapter, then the tunnel permit.
  watch_.probation_pins.clear();
  // Stamped before the routes go, because drainEvents compares network events with self_change_at
  // to tell the machine's own changes from a new network.
  noteSelfChangeLocked();
  // A plan counts even when installed is false, so routes from an installation that did not finish
  // are retracted as well.
  bool routes = road_.installed || road_.have_plan;
  bool adapter = road_.have_adapt;
  bool in_time = true;
  // With nothing to end the wait the stop runs here; a stop an earlier teardown left running
  // is waited for too.
  if (stopping_ || (!bound.same(base::Background()) && (routes || adapter))) {
    in_time = stopDataPlaneLocked(why, routes, adapter, bound);
  } else {
    if (routes)
      if (base::Status st = dp_->RemoveRoutes(); !st)
        say("route retraction (" + why + "): " + st.error().message());
    if (adapter)
      if (base::Status st = dp_->StopAdapter(); !st)
        say("adapter removal (" + why + "): " + st.error().message());
  }
  // Cleared even when the stop ran out of time: from then on stopping_ tracks the removal, and
  // these flags would only start a second one.
  road_.installed = false;
  road_.have_plan = false;
  road_.plan = windowsroute::Plan{};
  road_.have_adapt = false;
  road_.adapter = Adapter{};
  // Always: a permit a killed life left behind is withdrawn too.
  if (windowswfp::Applied a = fw_->SetTunnel(0); a.Err)
    say("withdrawing the tunnel permit (" + why + "): " + a.Err.message());
  road_.tunnel_permit = false;
  watch_.pending_narrow.clear();
  watch_.applied_at = base::Time{};
  return in_time;
}

// Needed when Startup ended before settling the intent, for instance on an unusable bootstrap.
// Without it the teardown would act on desired_ as it was before anything had been read.
void Machine::resolveIntentLocked() {
  base::Result<bool> listed = fw_->Protected();
  // Filters that cannot be listed may be protecting: only the file's own "off" removes them.
  bool protects = !listed || *listed;
  base::Result<Intent> loaded = store_.Load();
  Resolution res = Resolve(loaded ? *loaded : Intent{}, base::ErrorOf(loaded), protects);
  desired_ = res.protection;
  intent_known_ = true;
  say("desired state at the teardown of an unfinished start: " + res.protection + " \u2014 " +
      res.explanation);
}

// The filters are considered last and removed only with the intent off, so there is no moment when
// routes or adapter are still being taken down without them. An overrun returns early and leaves
// the filters and the STOPPING state in place.
base::Status Machine::teardownLocked(const base::Context& bound) {
  if (!intent_known_) resolveIntentLocked();
  if (!tearDownDataPlaneLocked("shutdown", bound)) {
    // The adapter may still be up: the filters stay whatever the intent, and the next start
    // finishes the teardown from what it finds.
    say(base::Sprintf("the teardown ran out of time: %d filters stay installed, this machine "
                      "stays closed",
                      fw_->Status().Installed));
    base::Error why = bound.Err();
    if (!why) why = base::NewError("an earlier stop is still running");
    return base::Fail(base::Errorf(
        "windowsfsm: the data plane did not stop within the shutdown's limit: %v", why));
  }
  if (On(desired_)) {
    say(base::Sprintf("the service is stopping and the user's intent is ON: %d filters stay "
                      "installed, this machine stays closed",
                      fw_->Status().Installed));
  } else {
    windowswfp::Applied a = fw_->Disarm();
    if (a.Err)
      say("the fail-closed layer could not be removed: " + a.Err.message());
    else
      say("protection removed at the user's request: " + a.Result.String());
  }
  return to(STOPPED, "shutdown complete");
}

base::Result<std::string> Machine::Repair() {
  std::lock_guard lock(mu_);
  std::string report;
  windowswfp::Applied r = fw_->Repair();
  report = r.Err ? "firewall repair FAILED: " + r.Err.message() : "firewall: " + r.Result.String();
  // Done only while no routes are installed; otherwise the clean-up would cut the routes of a live
  // tunnel.
  if (!road_.installed) {
    base::Status st = dp_->RemoveRoutes();
    report += st ? std::string("; stale routes retracted from the ledger")
                 : "; stale route retraction: " + st.error().message();
  }
  report += "; now: " + describeWFP(fw_->Status());
  say("Repair: " + report);
  // Only the firewall's failure makes the call fail. A failed route retraction appears in the
  // report, and the report is logged either way.
  if (r.Err) return base::Fail(r.Err);
  return report;
}

void Machine::NoteResume(base::Time at) {
  std::lock_guard lock(mu_);
  if (at == base::Time{}) at = clock_->Now();
  // The stamp is the wall clock's: one in the future is now.
  base::Duration ago = std::max(clock_->Now().Sub(at), base::Duration{});
  // Moves the wall-clock stamp onto the monotonic clock by its distance from now: a resume stamped
  // 3 s ago becomes the monotonic time less 3 s, and later clock changes cannot shift it.
  watch_.woke_at = clock_->Monotonic() - ago;
  watch_.woke_rx = watch_.last.Rx;
  say("the machine resumed at " + at.UTC().Truncate(base::Second).FormatRFC3339() +
      "; whatever the tunnel proved before this, it has to prove again");
  record(windowsnet::kPower, "resume", watch_.woke_at);
}

void Machine::NoteSuspend(base::Time) {
  std::lock_guard lock(mu_);
  say("the machine is suspending; protection is persistent and stays installed");
}

// Nothing here rings bell_, so a caller who wants Run to notice before its present sleep ends
// follows this with WakeLoop.
void Machine::Wake(const std::string& detail) {
  std::lock_guard lock(mu_);
  record(windowsnet::kManual, detail, clock_->Monotonic());
}

// Takes every burst that is due and sorts it: insignificant ones are only logged, while those that
// invalidate the path reset what the tunnel has proved and may bring the next attempt forward.
void Machine::drainEvents() {
  base::MonoTime mono = clock_->Monotonic();
  for (;;) {
    auto [b, ok] = events_->Take(mono);
    if (!ok) return;
    say("network: " + b.String());
    if (!b.Significant()) continue;
    bool kinds = b.HasKind(windowsnet::kPower) || b.HasKind(windowsnet::kRoute) ||
                 b.HasKind(windowsnet::kInterface);
    // The machine's own route and adapter changes raise the same kinds of event. Counting them
    // would make a connection discard its proof because of its own set-up.
    bool invalidating =
        kinds && !selfInflicted(b, road_.have_adapt ? road_.adapter.LUID : 0, watch_.self_change_at);
    Observation o;
    o.Kind = "network";
    o.Invalidating = invalidating;
    observe(o);
    if (invalidating) {
      // A change of interface parameters alone moves net_epoch but neither the wake mark nor
      // path_epoch, so the tunnel does not have to prove itself again.
      if (!b.InterfaceParamsOnly) {
        watch_.woke_at = mono;
        watch_.woke_rx = watch_.last.Rx;
        // Counted from now: the last sample may be seconds old, and the bytes since then came
        // over the path that has just changed.
        if (state_ == CONNECTED || state_ == DEGRADED) watch_.woke_rx = dp_->Sample(clock_->Now()).Rx;
      }
      ++watch_.net_epoch;
      if (!b.InterfaceParamsOnly) {
        ++watch_.path_epoch;
        if ((state_ == CONNECTED || state_ == DEGRADED) && watch_.terminal_at == base::MonoTime{})
          watch_.terminal_at = mono;
      }
    }
    // An attempt 40 s away moves to 5 s from now, while one 3 s away keeps its time; this step
    // never postpones an attempt.
    if ((b.HasKind(windowsnet::kManual) || invalidating) && state_ == RECOVERING &&
        road_.next_attempt_at - mono > 5 * base::Second) {
      road_.next_attempt_at = mono + 5 * base::Second;
      say(base::Sprintf("a new network appeared; the next attempt is pulled forward to %s from now",
                        (5 * base::Second).String()));
    }
  }
}

std::pair<base::Duration, base::Error> Machine::Advance(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // Declared after the lock and so destroyed before it: every return below publishes the status
  // while mu_ is still held.
  struct Publish {
    Machine* m;
    ~Publish() { m->publishOnExitLocked(); }
  } publish{this};
  if (ctx.IsDone()) return {base::Duration{}, ctx.Err()};
  drainEvents();
  // Seen only after a Startup that failed, since Startup holds mu_ until it has left this state or
  // given up.
  if (state_ == STARTING) return {base::Second, {}};
  if (state_ == BLOCKED) {
    if (On(desired_)) return {base::Minute, {}};
    return {base::Duration{}, base::ErrorOf(to(STOPPING, "the user turned NUMIR off"))};
  }
  // No limit applies here: routes and adapter are removed on this thread with mu_ held, and a stop
  // left over from an earlier teardown is waited for.
  if (state_ == STOPPING) return {base::Duration{}, base::ErrorOf(teardownLocked(base::Background()))};
  if (!Valid(state_))
    return {base::Second, base::Errorf("windowsfsm: the machine is in state %q", state_)};
  base::Result<base::Duration> d = base::Duration{};
  // Read before the step, so a pass that has only just reached CONNECTED does not run the carry
  // tick as well.
  bool ran_connected = state_ == CONNECTED;
  // A hook replaces the built-in step of its state. STARTING, BLOCKED and STOPPING have returned
  // above, so a hook for one of them has no effect.
  if (auto it = state_steps_.find(state_); it != state_steps_.end())
    d = it->second(ctx);
  else if (state_ == STOPPED)
    d = advanceStopped(ctx);
  else if (state_ == PROTECTING)
    d = advanceProtecting(ctx);
  else if (state_ == DISCOVERING)
    d = advanceDiscovering(ctx);
  else if (state_ == RECOVERING)
    d = advanceRecovering(ctx);
  else if (state_ == CONNECTING)
    d = advanceConnecting(ctx);
  else if (state_ == CONNECTED)
    d = advanceConnected(ctx);
  else if (state_ == DEGRADED)
    d = advanceDegraded(ctx);
  else if (state_ == FAILING_OVER)
    d = advanceFailingOver(ctx);
  else
    return {base::Minute, {}};
  if (!d) return {base::Duration{}, d.error()};
  if (state_ == CONNECTED && ran_connected) {
    base::Duration c = carryTickLocked(clock_->Monotonic());
    // The shorter delay wins: 10 s from the step and 2 s from the tick give 2 s. A zero from the
    // step also gives way to a positive tick.
    if (c > base::Duration{} && (*d <= base::Duration{} || c < *d)) return {c, {}};
  }
  return {*d, {}};
}

// An ordinary error is logged and retried after a second, a fatal one ends the loop and is
// returned, and cancellation ends it with success. A failed Startup returns before the loop
// begins.
base::Status Machine::Run(const base::Context& ctx, Waiter& waiter,
                          const std::function<void(const State&)>& progress) {
  NUMIR_TRY_STATUS(Startup());
  while (!ctx.IsDone()) {
    auto [delay, err] = Advance(ctx);
    if (err) {
      // Tested before the fatal check because cancellation reaches Advance as an error and must
      // not be reported as a failure.
      if (ctx.IsDone()) return base::Ok();
      if (base::Is(err, ErrFatal)) return base::Fail(err);
      {
        std::lock_guard lock(mu_);
        say("advance: " + err.message());
      }
      delay = base::Second;
    }
    State st;
    bool off;
    {
      std::lock_guard lock(mu_);
      st = state_;
      off = st == STOPPED && !On(desired_);
    }
    if (progress) progress(st);
    // Read after the step, so that a burst recorded while Advance was running can still shorten
    // this sleep.
    auto [deadline, pending] = events_->Deadline();
    delay = loopDelay(off, delay, pending, deadline, clock_->Monotonic());
    if (delay <= base::Duration{}) continue;
    // mu_ is not held during the sleep, so Connect and the others can get in. Take then clears the
    // rings so far; one that comes during the next pass stays pending and ends the following wait
    // at once.
    waiter.Wait(ctx, delay, bell_);
    (void)bell_.Take();
  }
  return base::Ok();
}

std::string describeWFP(const windowswfp::Status& s) {
  return base::Sprintf(
      "state=%s protecting=%v scoped=%v session=%s rules=%d installed=%d policy=%s/%s/%s "
      "direct=%d nodes=%d doors=%d tunnelLuid=%#x digest=%s drift=%q",
      s.State, s.Protecting, s.Scoped, s.Session, s.Rules, s.Installed, s.PolicySource,
      s.PolicyMode, s.PolicyRevision, s.DirectPrefixes, s.NodeEndpoints, s.Bootstrap,
      s.TunnelLUID, s.Digest, s.Drift);
}

}  // namespace numir::windowsfsm
