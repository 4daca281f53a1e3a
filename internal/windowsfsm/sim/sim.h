// A simulated platform for the machine: the real guard over the stand-in filtering engine,
// a manual clock, and scripted control and data-plane ports. A restart is a new machine,
// guard and session over the same platform state.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/ports.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/guard.h"

namespace numir::windowsfsm::sim {

// The machine's firewall port over a guard, forwarding and adding nothing.
class GuardFirewall : public Firewall, public LANPolicy {
 public:
  explicit GuardFirewall(windowswfp::Guard& g) : g_(g) {}
  windowswfp::Applied Apply(const windowswfp::Intent& in) override { return g_.Apply(in); }
  windowswfp::Applied Disarm() override {
    ++disarms;
    return g_.DisableProtection();
  }
  windowswfp::Applied Repair() override { return g_.Repair(); }
  windowswfp::Applied SetNodeEndpoints(const std::vector<windowswfp::Endpoint>& e) override {
    return g_.SetNodeEndpoints(e);
  }
  windowswfp::Applied SetTunnel(uint64_t luid) override { return g_.SetTunnel(luid); }
  windowswfp::Status Status() override { return g_.Status(); }
  windowswfp::Applied UpdatePolicy(const windowswfp::PolicyView& p) override {
    return g_.UpdatePolicy(p);
  }
  windowswfp::Applied SetAllowLAN(bool allow) override { return g_.SetAllowLAN(allow); }
  base::Result<bool> Protected() override { return g_.Protected(); }

  int disarms = 0;

 private:
  windowswfp::Guard& g_;
};

class FakeControl : public Control {
 public:
  base::Status Applied() override { return base::Ok(); }
  base::Result<bool> AttemptFailed(const std::string&) override { return false; }
  base::Result<windowsfsm::Bootstrap> Bootstrap() override {
    ++bootstraps;
    if (bootstrap_err) return base::Fail(bootstrap_err);
    return boot;
  }
  base::Result<Discovery> Discover(int64_t rung) override;
  base::Status Settle(const ProofInput&) override { return base::Ok(); }

  windowsfsm::Bootstrap boot;
  base::Error bootstrap_err;
  std::vector<Discovery> rungs;
  int bootstraps = 0;
};

class FakeDataPlane : public DataPlane {
 public:
  base::Status ApplyRoutes(const windowsroute::Plan&) override { return base::Ok(); }
  base::Result<windowsroute::Hop> BestHop(const base::IPAddr&, uint64_t) override;
  base::Status Carrier(const std::string&) override { return base::Ok(); }
  base::Status Configure(const std::string&) override { return base::Ok(); }
  base::Result<std::vector<windowsroute::Route>> InstalledRoutes(uint64_t) override {
    return std::vector<windowsroute::Route>{};
  }
  ProbeResult Probe(const std::string&, const std::vector<base::IPPrefix>&,
                    base::Duration) override {
    return {};
  }
  base::Status RemoveRoutes() override {
    ++route_removals;
    if (remove_routes_err) return base::Fail(remove_routes_err);
    return base::Ok();
  }
  windowsfsm::Sample Sample(base::Time now) override {
    windowsfsm::Sample s;
    s.At = now;
    return s;
  }
  base::Result<Adapter> StartAdapter(const std::string& name, int64_t) override {
    return Adapter{name, 0x1000, 7};
  }
  base::Status StopAdapter() override { return base::Ok(); }

  int route_removals = 0;
  base::Error remove_routes_err;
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
  std::unique_ptr<windowswfp::WinEngine> engine;
  std::unique_ptr<windowswfp::Guard> guard;
  std::unique_ptr<GuardFirewall> fw;
  FakeControl ctl;
  FakeDataPlane dp;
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

  windowswfp::fakefwp::Platform platform;
  base::ManualClock clock;
  std::string state_dir;
  windowsfsm::Bootstrap boot;

 private:
  std::unique_ptr<Life> life_;
  int pid_ = 0;
};

// A bootstrap with one door and no policy of its own.
windowsfsm::Bootstrap DefaultBootstrap();

}  // namespace numir::windowsfsm::sim
