/*
 * Builds the connection machine from the service's configuration and ports, and wraps it in the
 * interface the service calls. newFsmMachine translates the configuration, creates the machine
 * over raw port pointers, attaches the prober and the scout, then passes machine and pieces to
 * adoptMachine. The wrapper mostly forwards, so connection state stays in the wrapped machine, and
 * whatever that machine points into has to outlive it. A data plane without a tunnel is here too;
 * its route removal goes through retractLedger, which works from the stored ledger.
 */
#include "cmd/numir-windows-service/machine.h"

#include "cmd/numir-windows-service/carryprober.h"
#include "cmd/numir-windows-service/control.h"
#include "cmd/numir-windows-service/scout.h"

#include <thread>

#include "cmd/numir-windows-service/accept.h"
#include "cmd/numir-windows-service/diag.h"
#include "internal/base/format.h"
#include "internal/windowsroute/install.h"

namespace numir::service {

namespace {

const base::Error ErrNoTunnel = base::NewError("this build carries no tunnel");

class standinDataPlane final : public windowsfsm::DataPlane {
 public:
  standinDataPlane(std::shared_ptr<windowsroute::Store> store, LogFunc log)
      : store_(std::move(store)), log_(std::move(log)) {}
  base::Status ApplyRoutes(const windowsroute::Plan&) override { return base::Fail(ErrNoTunnel); }
  // A real lookup through the IP helper: finding a hop needs no tunnel, so this call works where
  // the adapter calls refuse.
  base::Result<windowsroute::Hop> BestHop(const base::IPAddr& dest, uint64_t avoid_luid) override {
    windowsroute::IPHelper helper;
    return helper.BestHopTo(dest, avoid_luid);
  }
  base::Status Carrier(const std::string&) override { return base::Fail(ErrNoTunnel); }
  base::Status Configure(const std::string&) override { return base::Fail(ErrNoTunnel); }
  // ApplyRoutes refuses, so this plane has no routes of its own to list. Routes left in the ledger
  // do not show up here.
  base::Result<std::vector<windowsroute::Route>> InstalledRoutes(uint64_t) override {
    return std::vector<windowsroute::Route>{};
  }
  // The result type has no error channel, so the refusal travels as text in Why and the other
  // fields keep their defaults.
  windowsfsm::ProbeResult Probe(const std::string&, const std::vector<base::IPPrefix>&, base::Duration) override {
    windowsfsm::ProbeResult r;
    r.Why = ErrNoTunnel.message();
    return r;
  }
  // What a previous life left in the ledger is retracted all the same.
  base::Status RemoveRoutes() override {
    // An empty ledger gives empty text and no error, which counts as success and logs nothing.
    auto [text, err] = retractLedger(*store_);
    if (!err.ok()) return base::Fail(err);
    if (!text.empty() && log_) log_("retracted the route ledger: " + text);
    return base::Ok();
  }
  windowsfsm::Sample Sample(base::Time now) override {
    windowsfsm::Sample s;
    s.At = now;
    return s;
  }
  base::Result<windowsfsm::Adapter> StartAdapter(const std::string&, int64_t) override {
    return base::Fail(ErrNoTunnel);
  }
  // Succeeds although no adapter can have started, so a teardown is not held up by this step.
  base::Status StopAdapter() override { return base::Ok(); }

 private:
  std::shared_ptr<windowsroute::Store> store_;
  const LogFunc log_;
};

// The service's view of the machine. Its run forwards the service's wake channel to the
// machine's doorbell for as long as it runs.
class fsmMachine final : public StateMachine, public acceptancePaths {
 public:
  fsmMachine(std::unique_ptr<windowsfsm::Machine> m, machinePieces held) : held_(std::move(held)), m_(std::move(m)) {}
  // The machine and its carry tests go before the ports they point into.
  ~fsmMachine() override { m_.reset(); }
  ipc::Status Status() override { return m_->Status(); }
  base::Status Connect(std::string_view reason) override { return m_->Connect(std::string(reason)); }
  base::Status Disconnect(std::string_view reason) override { return m_->Disconnect(std::string(reason)); }
  RepairResult Repair() override {
    auto r = m_->Repair();
    if (!r) return {"firewall repair FAILED: " + r.error().message(), r.error()};
    return {*r, base::Error()};
  }
  // Charged to the rung and moved on only when the path is connected and unproven; the machine
  // decides that under its own lock.
  void RerouteNoCarry(std::string_view why) override { m_->RerouteNoCarry(std::string(why)); }
  base::Status Run(const base::Context& ctx, WakeChannel& wake, Progress* progress) override {
    // The forwarder gets its own child context because the machine's run may return while ctx is
    // still live.
    auto fwd = base::WithCancel(ctx);
    // A received signal only rings the doorbell; its content is not passed on.
    std::jthread forward([this, &wake, c = fwd.ctx] {
      while (wake.Receive(c)) m_->WakeLoop();
    });
    windowsfsm::SystemWaiter waiter;
    auto r = m_->Run(ctx, waiter, [progress](const windowsfsm::State& s) {
      if (progress) progress->Checkpoint(s);
    });
    // The jthread joins when this scope ends, and its loop watches only this context, not a stop
    // token. Without the cancel the join could wait forever on an idle wake channel.
    fwd.cancel();
    return r;
  }
  base::Status Shutdown(const base::Context& ctx) override { return m_->Shutdown(ctx); }
  void Wake(std::string_view detail) override { m_->Wake(std::string(detail)); }
  void Reroute(std::string_view why) override { m_->Reroute(std::string(why)); }
  void NoteResume(base::Time at) override { m_->NoteResume(at); }
  void NoteSuspend(base::Time at) override { m_->NoteSuspend(at); }
  std::vector<std::string> Journal() override { return m_->Journal(); }
  std::vector<std::string> Steps() override { return m_->Steps(); }
  std::pair<windowsfsm::AcceptancePath, bool> AcceptancePath() override { return m_->AcceptancePath(); }
  bool AcceptanceDone(const std::string& key, const windowsfsm::AcceptanceRecord& rec) override {
    return m_->AcceptanceDone(key, rec);
  }

 private:
  const machinePieces held_;  // the machine points into these, so they go after it
  std::unique_ptr<windowsfsm::Machine> m_;
};

}  // namespace

std::pair<std::string, base::Error> retractLedger(const windowsroute::Store& store) {
  auto l = store.Load();
  // A ledger that fails to load gets the same answer as an empty one: no text, no error.
  if (!l || l->Routes.empty()) return {};
  auto plan = l->Plan();
  if (!plan) return {"", plan.error()};
  windowsroute::IPHelper helper;
  auto [res, err] = helper.Remove(*plan);
  // Leaving before Clear keeps the ledger, so a failed removal can be tried again from the same
  // routes.
  if (!err.ok()) return {"", err};
  (void)store.Clear();  // a ledger left behind is retracted again next time
  return {res.String(), base::Error()};
}

std::unique_ptr<windowsfsm::DataPlane> newStandinDataPlane(std::shared_ptr<windowsroute::Store> store, LogFunc log) {
  return std::make_unique<standinDataPlane>(std::move(store), std::move(log));
}

windowsfsm::Config machineConfig(const MachineConfig& cfg) {
  windowsfsm::Config c;
  c.StateDir = cfg.state_dir;
  c.AdapterName = cfg.adapter_name;
  c.Salt = cfg.salt;
  // Filled by position, and the first four are all durations, so a swapped pair would still
  // compile. Judge values of 11, 12, 13 and 14 seconds and 15 must arrive as Grace, PeerGrace,
  // DeadAfter, WakeGrace and KeepaliveSec.
  c.Judge = {cfg.judge.grace, cfg.judge.peer_grace, cfg.judge.dead_after, cfg.judge.wake_grace, cfg.judge.keepalive_sec};
  c.Routes = cfg.routes;
  if (cfg.lab_dest) c.LabDest = *cfg.lab_dest;
  c.ProofTarget = cfg.proof_target;
  c.ProofTimeout = cfg.proof_timeout;
  c.MaxRoutes = cfg.max_routes;
  c.ServiceAppID = cfg.service_app_id;
  c.AllowLAN = cfg.allow_lan;
  c.Build = cfg.build;
  c.WatchInterval = cfg.watch_interval;
  c.DegradeTolerance = cfg.degrade_tolerance;
  c.RefreshInterval = cfg.refresh_interval;
  return c;
}

base::Result<std::unique_ptr<StateMachine>> newFsmMachine(const MachineConfig& cfg, const MachinePorts& ports) {
  windowsfsm::Control* ctl = ports.control.get();
  LogFunc log = ports.log;
  windowsfsm::Machine::ObserverFunc observe;
  if (ports.observer) {
    // Captured by value, so the observer function shares ownership of the writer.
    auto w = ports.observer;
    observe = [w](const windowsfsm::Observation& o) { w->Observe(o); };
    // The control port tells the same writer of every sync.
    if (auto* rc = dynamic_cast<realControl*>(ctl)) rc->setDiag(w);
  }
  // A missing required port is refused here and the error goes straight back to the caller, before
  // a prober or scout is made.
  NUMIR_TRY(auto m, windowsfsm::Machine::New(machineConfig(cfg), ports.firewall, ctl, ports.data_plane.get(),
                                             &base::SystemClock(),
                                             [log](const std::string& l) {
                                               if (log) log(l);
                                             },
                                             std::move(observe), ports.events.get()));
  // The carry prober runs over the data plane handed as ports.carry; the wiring holds it.
  machinePieces held{ports};
  if (ports.carry) {
    // A carry port that does not offer AdapterLUID leaves this null, and the prober is then told
    // 0. The LUID is read on each call, not fixed at wiring time.
    auto* a = dynamic_cast<AdapterLUID*>(ports.carry.get());
    held.prober = std::make_shared<carryProber>([a]() -> uint64_t { return a ? a->adapterLUID() : 0; });
    m->SetCarryProber(held.prober.get());
  }
  // The scout reads the ladder through the control port handed as ports.scout.
  if (auto* rc = dynamic_cast<realControl*>(ports.scout.get())) {
    // The scout keeps a reference to the control port, which the copy of ports in held keeps
    // alive. With no such port the machine runs without a scout.
    held.scout = std::make_shared<realScout>(*rc);
    m->SetScout(held.scout.get());
  }
  // Moving held moves the shared pointers, not the objects behind them, so the raw pointers
  // already given to the machine stay valid.
  return adoptMachine(std::move(m), std::move(held));
}

// The machine must not be null, since the wrapper dereferences it unchecked. Empty pieces are fine
// when the caller keeps the ports alive itself.
std::unique_ptr<StateMachine> adoptMachine(std::unique_ptr<windowsfsm::Machine> m, machinePieces held) {
  return std::make_unique<fsmMachine>(std::move(m), std::move(held));
}

}  // namespace numir::service
