// A simulated platform for the machine: the real guard over the stand-in filtering engine,
// a manual clock, and scripted control and data-plane ports. A restart is a new machine,
// guard and session over the same platform state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/iphelper/memtable/memtable.h"
#include "internal/windowsroute/install.h"
#include "internal/windowsroute/ledger.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/ports.h"
#include "internal/windowsfsm/sim/probe.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/guard.h"

namespace numir::windowsfsm::sim {

// The calls the machine made through its ports, in order, by operation name; before, when set,
// is told each operation before it runs (a test kills the service there).
// A discovery runs outside the machine's lock, so its port calls can come from another task
// while the test's thread commands the machine: the appends are serialised.
struct Trail : std::vector<std::string> {
  std::function<void(const std::string&)> before;
  void push_back(std::string op) {
    if (before) before(op);
    std::lock_guard lock(appends());
    std::vector<std::string>::push_back(std::move(op));
  }
  static std::mutex& appends() {
    static std::mutex mu;
    return mu;
  }
};

// The machine's firewall port over a guard, forwarding and adding nothing; an operation named
// in refuse fails with that error before it reaches the guard.
class GuardFirewall : public Firewall, public LANPolicy {
 public:
  GuardFirewall(windowswfp::Guard& g, Trail& trail) : g_(g), trail_(trail) {}
  windowswfp::Applied Apply(const windowswfp::Intent& in) override {
    if (auto r = Refused("Apply")) return *r;
    return g_.Apply(in);
  }
  windowswfp::Applied Disarm() override {
    ++disarms;
    if (auto r = Refused("Disarm")) return *r;
    return g_.DisableProtection();
  }
  windowswfp::Applied Repair() override {
    if (auto r = Refused("Repair")) return *r;
    return g_.Repair();
  }
  windowswfp::Applied SetNodeEndpoints(const std::vector<windowswfp::Endpoint>& e) override {
    if (auto r = Refused("SetNodeEndpoints")) return *r;
    return g_.SetNodeEndpoints(e);
  }
  windowswfp::Applied SetTunnel(uint64_t luid) override {
    if (auto r = Refused("SetTunnel")) return *r;
    return g_.SetTunnel(luid);
  }
  windowswfp::Status Status() override { return g_.Status(); }
  windowswfp::Applied UpdatePolicy(const windowswfp::PolicyView& p) override {
    if (auto r = Refused("UpdatePolicy")) return *r;
    return g_.UpdatePolicy(p);
  }
  windowswfp::Applied SetAllowLAN(bool allow) override {
    if (auto r = Refused("SetAllowLAN")) return *r;
    return g_.SetAllowLAN(allow);
  }
  base::Result<bool> Protected() override { return g_.Protected(); }

  int disarms = 0;
  std::map<std::string, base::Error> refuse;

 private:
  std::optional<windowswfp::Applied> Refused(const std::string& op) {
    trail_.push_back(op);
    auto it = refuse.find(op);
    if (it == refuse.end()) return std::nullopt;
    windowswfp::Applied a;
    a.Err = it->second;
    return a;
  }
  windowswfp::Guard& g_;
  Trail& trail_;
};

// The same firewall without the LAN operation, as a firewall that cannot change it alone.
class NoLANFirewall : public Firewall {
 public:
  explicit NoLANFirewall(Firewall& f) : f_(f) {}
  windowswfp::Applied Apply(const windowswfp::Intent& in) override { return f_.Apply(in); }
  windowswfp::Applied Disarm() override { return f_.Disarm(); }
  windowswfp::Applied Repair() override { return f_.Repair(); }
  windowswfp::Applied SetNodeEndpoints(const std::vector<windowswfp::Endpoint>& e) override {
    return f_.SetNodeEndpoints(e);
  }
  windowswfp::Applied SetTunnel(uint64_t luid) override { return f_.SetTunnel(luid); }
  windowswfp::Status Status() override { return f_.Status(); }
  windowswfp::Applied UpdatePolicy(const windowswfp::PolicyView& p) override {
    return f_.UpdatePolicy(p);
  }
  base::Result<bool> Protected() override { return f_.Protected(); }

 private:
  Firewall& f_;
};

class FakeControl : public Control {
 public:
  explicit FakeControl(Trail& trail) : trail_(trail) {}
  base::Status Applied() override { return base::Ok(); }
  base::Result<bool> AttemptFailed(const std::string& reason) override {
    attempts_failed.push_back(reason);
    return false;
  }
  base::Result<windowsfsm::Bootstrap> Bootstrap() override {
    ++bootstraps;
    if (bootstrap_err) return base::Fail(bootstrap_err);
    return boot;
  }
  base::Result<Discovery> Discover(int64_t rung) override;
  base::Status Settle(const ProofInput&) override { return base::Ok(); }

  // While held, a discovery waits (with no lock of the test's) until Release.
  void Hold();
  void Release();
  // Waits (at most a minute of real time) until a discovery is waiting at the hold.
  bool AwaitHeld();

  windowsfsm::Bootstrap boot;
  base::Error bootstrap_err;
  std::vector<Discovery> rungs;
  // A rung's discovery fails with its error instead; an empty error is no failure.
  std::map<int64_t, base::Error> discover_err;
  int bootstraps = 0;
  int discoveries = 0;
  std::vector<std::string> attempts_failed;  // the reasons reported, in order

 private:
  Trail& trail_;
  std::mutex mu_;  // guards held_, waiting_
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

// The control port with the optional sync, policy-later and stored-first operations: it
// forwards the plain ones to the fake and answers the others as scripted, leaving the
// operation's name in the trail.
class SyncingControl : public Control, public ContextSync, public PolicyLater, public StoredFirst {
 public:
  explicit SyncingControl(FakeControl& ctl, Trail& trail) : ctl_(ctl), trail_(trail) {}
  base::Status Applied() override { return ctl_.Applied(); }
  base::Result<bool> AttemptFailed(const std::string& r) override { return ctl_.AttemptFailed(r); }
  base::Result<windowsfsm::Bootstrap> Bootstrap() override { return ctl_.Bootstrap(); }
  base::Result<Discovery> Discover(int64_t rung) override { return ctl_.Discover(rung); }
  base::Status Settle(const ProofInput& p) override { return ctl_.Settle(p); }
  // Blocks while sync_blocks is set, until ctx ends (a minute of real time at most).
  base::Status SyncContext(const base::Context& ctx) override;
  // The scripted discovery of the rung, marked owed.
  base::Result<Discovery> DiscoverPolicyLater(int64_t rung) override;
  // Available only for the rungs in `stored`.
  StoredDiscovery DiscoverStored(int64_t rung) override;
  // Waits (a minute of real time at most) until a sync is blocked.
  bool AwaitSync();

  std::map<int64_t, StoredDiscovery> stored;
  bool sync_blocks = false;
  base::Error sync_err;
  std::function<void()> during_stored;  // runs while the machine's lock is released
  std::function<void()> during_sync;    // the same, at each sync
  std::vector<base::Error> sync_ends;   // the context's error as each sync returned
  std::vector<int64_t> sync_bounds;     // milliseconds each sync's context had left, -1 none

 private:
  FakeControl& ctl_;
  Trail& trail_;
  std::mutex mu_;  // guards blocked_
  std::condition_variable cv_;
  int blocked_ = 0;
};

// The data plane installs its routes into the platform's IP Helper table when it has one.
class FakeDataPlane : public DataPlane, public HandshakeRing {
 public:
  explicit FakeDataPlane(Trail& trail) : trail_(trail) {}
  void OnHandshake(std::function<void()> r) override { ring = std::move(r); }
  std::function<void()> ring;  // what the machine asked to be called with a handshake
  base::Status ApplyRoutes(const windowsroute::Plan& plan) override;
  // The physical hops of the simulated machine; an invalid one is a family without a path.
  base::Result<windowsroute::Hop> BestHop(const base::IPAddr& dest, uint64_t avoid) override;
  base::Status Carrier(const std::string&) override {
    trail_.push_back("Carrier");
    if (carrier_err) return base::Fail(carrier_err);
    return base::Ok();
  }
  base::Status Configure(const std::string&) override {
    trail_.push_back("Configure");
    if (configure_err) return base::Fail(configure_err);
    sample.Running = true;
    if (during_configure) during_configure();
    return base::Ok();
  }
  base::Result<std::vector<windowsroute::Route>> InstalledRoutes(uint64_t) override {
    return std::vector<windowsroute::Route>{};
  }
  ProbeResult Probe(const std::string&, const std::vector<base::IPPrefix>&,
                    base::Duration) override {
    trail_.push_back("Probe");
    return {};
  }
  base::Status RemoveRoutes() override;
  // The engine's counters as the test scripts them, at the time asked.
  windowsfsm::Sample Sample(base::Time now) override {
    ++samples;
    windowsfsm::Sample s = sample;
    s.At = now;
    return s;
  }
  base::Result<Adapter> StartAdapter(const std::string& name, int64_t) override {
    trail_.push_back("StartAdapter");
    if (start_adapter_err) return base::Fail(start_adapter_err);
    adapter_up = true;
    return Adapter{name, kAdapterLUID, 7};
  }
  base::Status StopAdapter() override {
    trail_.push_back("StopAdapter");
    if (during_stop) during_stop();
    adapter_up = false;
    sample = windowsfsm::Sample{};  // a new engine counts from zero
    return base::Ok();
  }
  // The engine runs, the peer answered at `at`, and `rx` more bytes arrived.
  void Handshake(base::Time at, int64_t rx) {
    sample.Running = true;
    sample.LastHandshakeUnixMs = at.UnixMilli();
    sample.Rx += rx;
  }

  static constexpr uint64_t kAdapterLUID = 0x1000;
  int route_removals = 0;
  int samples = 0;
  bool adapter_up = false;
  windowsfsm::Sample sample;
  base::Error remove_routes_err, start_adapter_err, carrier_err, configure_err, apply_routes_err;
  std::function<void()> during_stop;  // runs as the adapter is being removed
  std::function<void()> during_configure;  // runs as the engine takes its configuration
  windowsroute::Hop v4_hop{5, 5, *base::ParseAddr("192.168.1.1")};
  windowsroute::Hop v6_hop;
  windowsroute::Plan routes;  // the last plan applied
  windowsroute::IPHelper* table = nullptr;

 private:
  Trail& trail_;
};

// The data plane with the door probe: it forwards everything to the plain one and answers the
// probe as scripted, counting the probes and the doors asked.
class DoorReachingPlane : public DataPlane, public DoorReach {
 public:
  explicit DoorReachingPlane(FakeDataPlane& dp) : dp_(dp) {}
  base::Status ApplyRoutes(const windowsroute::Plan& p) override { return dp_.ApplyRoutes(p); }
  base::Result<windowsroute::Hop> BestHop(const base::IPAddr& d, uint64_t a) override {
    return dp_.BestHop(d, a);
  }
  base::Status Carrier(const std::string& o) override { return dp_.Carrier(o); }
  base::Status Configure(const std::string& c) override { return dp_.Configure(c); }
  base::Result<std::vector<windowsroute::Route>> InstalledRoutes(uint64_t l) override {
    return dp_.InstalledRoutes(l);
  }
  ProbeResult Probe(const std::string& t, const std::vector<base::IPPrefix>& i,
                    base::Duration d) override {
    return dp_.Probe(t, i, d);
  }
  base::Status RemoveRoutes() override { return dp_.RemoveRoutes(); }
  windowsfsm::Sample Sample(base::Time now) override { return dp_.Sample(now); }
  base::Result<Adapter> StartAdapter(const std::string& n, int64_t m) override {
    return dp_.StartAdapter(n, m);
  }
  base::Status StopAdapter() override { return dp_.StopAdapter(); }
  bool ReachDoor(const base::Context& ctx, const std::vector<windowswfp::Endpoint>& eps) override {
    ++probes;
    asked = eps;
    if (during) during();
    return reached && !ctx.IsDone();
  }

  bool reached = true;
  int probes = 0;
  std::vector<windowswfp::Endpoint> asked;
  std::function<void()> during;  // runs while the machine's lock is released

 private:
  FakeDataPlane& dp_;
};

// The data plane that sets the tunnel's resolvers: forwards everything else to the plain one.
class ResolvingPlane : public DataPlane, public TunnelDNS {
 public:
  explicit ResolvingPlane(FakeDataPlane& dp, Trail& trail) : dp_(dp), trail_(trail) {}
  base::Status ApplyRoutes(const windowsroute::Plan& p) override { return dp_.ApplyRoutes(p); }
  base::Result<windowsroute::Hop> BestHop(const base::IPAddr& d, uint64_t a) override {
    return dp_.BestHop(d, a);
  }
  base::Status Carrier(const std::string& o) override { return dp_.Carrier(o); }
  base::Status Configure(const std::string& c) override { return dp_.Configure(c); }
  base::Result<std::vector<windowsroute::Route>> InstalledRoutes(uint64_t l) override {
    return dp_.InstalledRoutes(l);
  }
  ProbeResult Probe(const std::string& t, const std::vector<base::IPPrefix>& i,
                    base::Duration d) override {
    return dp_.Probe(t, i, d);
  }
  base::Status RemoveRoutes() override { return dp_.RemoveRoutes(); }
  windowsfsm::Sample Sample(base::Time now) override { return dp_.Sample(now); }
  base::Result<Adapter> StartAdapter(const std::string& n, int64_t m) override {
    return dp_.StartAdapter(n, m);
  }
  base::Status StopAdapter() override { return dp_.StopAdapter(); }
  base::Status SetTunnelDNS(const std::vector<base::IPAddr>& servers) override {
    trail_.push_back("SetTunnelDNS");
    sets.push_back(servers);
    if (during) during();
    if (err) return base::Fail(err);
    return base::Ok();
  }

  std::vector<std::vector<base::IPAddr>> sets;  // every list asked for, in order
  base::Error err;
  std::function<void()> during;  // what happens while the resolvers are being set

 private:
  FakeDataPlane& dp_;
  Trail& trail_;
};

// A carry prober whose tests block until the test releases them with an outcome (or "throw"),
// or until their context is cancelled. Every call and every cancellation is counted.
class ScriptedProber : public CarryProber {
 public:
  struct Call {
    bool fast = true;
    int64_t seed = 0;
    wincarry::Path path;
  };
  wincarry::FastResult Fast(const base::Context& ctx, const wincarry::Path& path,
                            int64_t seed) override {
    std::optional<std::string> out = run(ctx, Call{true, seed, path});
    if (!out) return {"FAIL", 0, 0, "cancelled", ""};
    if (*out == "throw") throw std::runtime_error("the test broke");
    return {*out, 12, 1024, *out == "PASS" ? "" : "why-" + *out, "target-a"};
  }
  wincarry::Step Recheck(const base::Context& ctx, const wincarry::Path& path) override {
    std::optional<std::string> out = run(ctx, Call{false, 0, path});
    if (!out) return {"FAIL", 0, 0, "cancelled"};
    if (*out == "throw") throw std::runtime_error("the test broke");
    return {*out, 30, 0, ""};
  }
  // Finishes the running test with this outcome; false when none started within 10 s.
  bool Release(const std::string& outcome) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return running_ > 0; })) return false;
    --running_;
    outcomes_.push_back(outcome);
    cv_.notify_all();
    return true;
  }
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits (10 s at most) until n tests are running.
  bool WaitRunning(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return running_ >= n; });
  }
  // Waits (10 s at most) until n tests ended by their cancellation.
  bool WaitCancelled(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return cancelled_ >= n; });
  }
  int cancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
  }

 private:
  std::optional<std::string> run(const base::Context& ctx, Call c) {
    std::unique_lock lk(mu_);
    calls_.push_back(std::move(c));
    ++running_;
    cv_.notify_all();
    if (!base::WaitCondition(ctx, lk, cv_, [&] { return !outcomes_.empty(); })) {
      --running_;
      ++cancelled_;
      cv_.notify_all();
      return std::nullopt;
    }
    std::string out = outcomes_.front();
    outcomes_.pop_front();
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::deque<std::string> outcomes_;
  int running_ = 0;
  int cancelled_ = 0;
};

// A scout whose ladder description and dials are scripted: a first hop's dial decides its
// verdict once the manual clock reaches its start plus the answer's delay; a first hop with no
// answer never decides. Every dial and every cancellation is recorded.
class ScriptedScout : public Scout {
 public:
  struct Answer {
    Reach v = ReachAnswered;
    base::Duration after;
  };
  struct DialRecord {
    std::string key;  // the endpoint's key
    base::Time at;
    base::Duration timeout;
    bool cancelled = false;
    bool decided = false;  // a verdict was handed out before any cancel
    std::function<void()> ring;  // what the machine asked to be called with a verdict
  };
  explicit ScriptedScout(base::ManualClock& clock) : clock_(clock) {}
  std::shared_ptr<ScoutDial> Dial(const windowswfp::Endpoint& ep, base::Duration timeout) override;
  base::Result<LadderHops> Hops() override {
    ++hops_asked;
    if (hops_err) return base::Fail(hops_err);
    return hops;
  }
  // The dials still open: started, undecided and not cancelled.
  int Open();

  LadderHops hops;
  base::Error hops_err;
  std::map<std::string, Answer> answers;  // by endpoint key
  std::vector<std::shared_ptr<DialRecord>> dials;
  int hops_asked = 0;
  std::function<void()> on_dial;  // runs as each dial starts, under the machine's lock

 private:
  base::ManualClock& clock_;
};

// Run's waiter on the manual clock: a sleep ends when the test moves the clock past it (and
// pokes the doorbell), at a ring, or at cancellation.
class ManualWaiter : public Waiter {
 public:
  explicit ManualWaiter(base::ManualClock& clock) : clock_(clock) {}
  void Wait(const base::Context& ctx, base::Duration d, Doorbell& bell) override;
  // Blocks (for at most a minute of real time) until the loop begins its next sleep and
  // returns the delay it asked for; a negative duration when it did not sleep in time.
  base::Duration NextWait();

 private:
  base::ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Duration> waits_;
  size_t seen_ = 0;
};

// One life of the service: its engine session, guard, ports and machine.
struct Life {
  Trail trail;
  std::unique_ptr<windowswfp::WinEngine> engine;
  std::unique_ptr<windowswfp::Guard> guard;
  std::unique_ptr<GuardFirewall> fw;
  std::unique_ptr<NoLANFirewall> no_lan;  // the machine's port when the world offers no LAN port
  std::unique_ptr<DoorReachingPlane> reach;  // the machine's port when the world probes doors
  std::unique_ptr<ResolvingPlane> resolving;  // the machine's port when the world sets resolvers
  std::unique_ptr<SyncingControl> syncing;    // the machine's port when the world syncs
  std::unique_ptr<ScriptedScout> scout;       // the machine's scout when the world has one
  FakeControl ctl{trail};
  FakeDataPlane dp{trail};
  std::unique_ptr<windowsnet::Coalescer> events;
  std::unique_ptr<Machine> machine;
  std::vector<std::string> log;
  std::vector<Observation> observations;
};

class World {
 public:
  World();
  ~World();

  // Ends the running life, if any, as a kill would, and starts a new one; its machine is built
  // but not started. The control port's bootstrap is the one given to SetBootstrap.
  Life& Restart();
  Life& life() { return *life_; }

  // Whether the filters the platform holds close the machine: they protect as listed through
  // a new session, and no packet of the corpus leaves outside the tunnel.
  bool Closed();
  // The corpus's packets the platform lets out: none of them is a permitted escape (not
  // loopback, not a door, not DHCP or NDP, not the tunnel), so each one is a leak.
  std::vector<std::string> Leaks() const;
  // What the oracle of permitted escapes needs to know: the settings as the test expects
  // them installed, never read back from the firewall.
  struct Expect {
    bool allow_lan = false;
    std::vector<base::IPPrefix> direct;
    std::vector<windowswfp::Endpoint> nodes;
    std::vector<uint8_t> service_app;
  };
  // The probe corpus, each packet sent by the route the data plane installed (the physical
  // interface when no route of the plan takes it) and again bound to the physical interface,
  // judged by the stand-in classifier: the probes that leave on the physical interface and
  // that the oracle does not allow.
  std::vector<std::string> RoadLeaks(const FakeDataPlane& dp, const Expect& e);
  // The physical interface of the simulated machine.
  uint64_t physical_luid = 5;
  // Another vendor's sublayer above ours with an ordinary (soft) permit-all on every layer.
  void AddForeignPermit();

  windowswfp::fakefwp::Platform platform;
  base::ManualClock clock;
  std::string state_dir;
  windowsfsm::Bootstrap boot;
  // Whether the next life's firewall port offers the LAN operation.
  bool lan_port = true;
  // The steps the next Restart's machine runs in place of its own.
  Machine::TestHooks hooks;
  // The control port offers the sync, policy-later and stored-first operations.
  bool control_ports = false;
  // The data plane offers SetTunnelDNS.
  bool dns_port = false;
  // The machine has a scout.
  bool scout_port = false;
  // The machine's IP Helper table: the physical interface with its default routes, and the
  // tunnel adapter. Routes the data plane installs land here and decide a packet's egress.
  iphelper::memtable::Table routing;
  windowsroute::IPHelper ip_helper{routing, clock, [](base::Duration) {}};
  // A physical interface with an IPv4 default route; an IPv6 default route on it.
  void AddPhysical(uint64_t luid);
  void AddDefaultV6(uint64_t luid);
  // The machine moved to another physical interface: the old one's default route is gone.
  void MovePhysical(uint64_t luid);
  // Whether the next life's data plane offers the door probe.
  bool door_port = false;
  // The next life's configuration; its state directory is the world's.
  Config cfg;

 private:
  std::unique_ptr<Life> life_;
  int pid_ = 0;
};

// A bootstrap with one door and no policy of its own.
windowsfsm::Bootstrap DefaultBootstrap();

}  // namespace numir::windowsfsm::sim
