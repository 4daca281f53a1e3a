#include "cmd/numir-windows-service/pieces.h"

#include <cstdio>
#include <mutex>

#include "cmd/numir-windows-service/dir.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/boundedlog/boundedlog.h"
#include "internal/windowsnet/coalescer.h"
#include "internal/windowsnet/watch.h"

// windows.h spells these as macros of its own functions; ours keep their names.
#undef OpenEventLog
#undef RegisterEventSource
#undef ReportEvent

namespace numir::service {

namespace {

class boundedSink final : public LogSink {
 public:
  explicit boundedSink(std::unique_ptr<boundedlog::Writer> w) : w_(std::move(w)) {}
  void Line(std::string_view text) override { w_->Line(text); }
  void Close() override { (void)w_->Close(); }  // a log that cannot close has nobody to tell

 private:
  std::unique_ptr<boundedlog::Writer> w_;
};

class eventSink final : public EventSink {
 public:
  explicit eventSink(std::unique_ptr<windowsscm::EventLog> ev) : ev_(std::move(ev)) {}
  void report(uint16_t type, uint32_t id, std::string_view text) override {
    (void)ev_->report(type, id, text);  // a failed event is ignored
  }
  void Close() override { ev_->Close(); }

 private:
  std::unique_ptr<windowsscm::EventLog> ev_;
};

class pipeCloser final : public Closer {
 public:
  explicit pipeCloser(std::unique_ptr<windowsipc::Server> s) : s_(std::move(s)) {}
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<windowsipc::Server> s_;
};

class watchCloser final : public Closer {
 public:
  explicit watchCloser(std::unique_ptr<windowsnet::Watch> w) : w_(std::move(w)) {}
  void Close() override { w_->Stop(); }

 private:
  std::unique_ptr<windowsnet::Watch> w_;
};

class standinMachine final : public StateMachine {
 public:
  standinMachine(MachineConfig cfg, LogFunc log) : cfg_(std::move(cfg)), log_(std::move(log)) {}
  ipc::Status Status() override {
    std::lock_guard lock(mu_);
    ipc::Status st;
    st.v = 1;
    st.phase = "disconnected";
    st.desiredOn = on_;
    st.build = cfg_.build;
    st.lastError = "this build carries no state machine yet";
    return st;
  }
  base::Status Connect(std::string_view reason) override {
    note("Connect: " + std::string(reason));
    std::lock_guard lock(mu_);
    on_ = true;
    return base::Ok();
  }
  base::Status Disconnect(std::string_view reason) override {
    note("Disconnect: " + std::string(reason));
    std::lock_guard lock(mu_);
    on_ = false;
    return base::Ok();
  }
  RepairResult Repair() override { return {"firewall repair FAILED: no state machine in this build", base::NewError("no state machine in this build")}; }
  void RerouteNoCarry(std::string_view) override {}
  base::Status Run(const base::Context& ctx, WakeChannel&, Progress*) override {
    (void)base::Wait(ctx);  // only cancellation ends it
    return base::Ok();
  }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  void Wake(std::string_view detail) override { note("wake: " + std::string(detail)); }
  void NoteResume(base::Time at) override {
    note("the machine resumed at " + at.FormatRFC3339() +
         "; whatever the tunnel proved before this, it has to prove again");
  }
  void NoteSuspend(base::Time) override { note("the machine is suspending; protection is persistent and stays installed"); }
  std::vector<std::string> Journal() override {
    std::lock_guard lock(mu_);
    return journal_;
  }
  std::vector<std::string> Steps() override { return {}; }

 private:
  void note(std::string line) {
    log_(line);
    std::lock_guard lock(mu_);
    journal_.push_back(std::move(line));
  }
  const MachineConfig cfg_;
  const LogFunc log_;
  std::mutex mu_;
  bool on_ = false;
  std::vector<std::string> journal_;
};

}  // namespace

std::unique_ptr<StateMachine> newStandinMachine(const MachineConfig& cfg, const LogFunc& log) {
  return std::make_unique<standinMachine>(cfg, log);
}

Pieces SystemPieces() {
  Pieces p;
  p.ensureDir = [](std::string_view path, std::string_view sddl) { return ensureDirSDDL(path, sddl); };
  p.removeForeign = [](std::string_view d) { return removeForeignFiles(d); };
  p.openLog = [](std::string_view path) -> base::Result<std::unique_ptr<LogSink>> {
    NUMIR_TRY(auto w, boundedlog::Open(path));
    return std::make_unique<boundedSink>(std::move(w));
  };
  p.openFirewall = [](const LogFunc& log) { return openPlatformFirewall("NUMIR service", log); };
  p.openLabFirewall = [](base::IPAddr a, const LogFunc& log) -> base::Result<std::unique_ptr<platformFirewall>> {
    NUMIR_TRY(auto fw, openPlatformFirewall("NUMIR service (laboratory, one address)", log));
    log("LABORATORY FIREWALL: every filter this service installs will name " + a.String() +
        " and nothing else. THIS MACHINE IS NOT PROTECTED.");
    return fw;
  };
  p.executable = [] { return windowsscm::SystemPlatform().executable(); };
  p.appIDForFile = [](std::string_view) -> base::Result<std::vector<uint8_t>> {
    return base::Fail(base::NewError("this build carries no filtering-layer application ids yet"));
  };
  p.ensureStateDir = [](std::string_view d) { return EnsureStateDir(d); };
  p.newControl = [](std::string_view, const LogFunc&) -> Opaque { return std::make_shared<int>(0); };
  p.openServiceDiag = [](std::string_view, const LogFunc&) -> Opaque { return nullptr; };
  p.newRouteStore = [](std::string_view) -> Opaque { return nullptr; };
  p.newDataPlane = [](const LogFunc&, Opaque) -> Opaque { return nullptr; };
  p.newCoalescer = []() -> Opaque {
    return std::make_shared<windowsnet::Coalescer>(750 * base::Millisecond, 3 * base::Second);
  };
  p.deviceSalt = [](std::string_view d) { return deviceSalt(d); };
  p.newMachine = [](const MachineConfig& cfg, const MachinePorts& ports) -> base::Result<std::unique_ptr<StateMachine>> {
    if (!ports.firewall) return base::Fail(base::NewError("windowsfsm: the machine needs all three ports"));
    if (cfg.state_dir.empty()) return base::Fail(base::NewError("windowsfsm: the machine needs a state directory"));
    return newStandinMachine(cfg, ports.log);
  };
  p.startWatch = [](Opaque coalescer) -> base::Result<std::unique_ptr<Closer>> {
    NUMIR_TRY(auto w, windowsnet::Start(static_cast<windowsnet::Coalescer*>(coalescer.get())));
    return std::make_unique<watchCloser>(std::move(w));
  };
  p.servePipe = [](windowsipc::Handler h, const LogFunc& log, std::string_view sddl) -> base::Result<std::unique_ptr<Closer>> {
    NUMIR_TRY(auto s, windowsipc::Serve(std::move(h), log, std::string(sddl)));
    return std::make_unique<pipeCloser>(std::move(s));
  };
  p.openEventLog = [](std::string_view src) -> base::Result<std::unique_ptr<EventSink>> {
    NUMIR_TRY(auto ev, windowsscm::OpenEventLog(src));
    return std::make_unique<eventSink>(std::move(ev));
  };
  p.echo = [](std::string_view line) {
    std::string l(line);
    l.push_back('\n');
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fflush(stdout);
  };
  return p;
}

}  // namespace numir::service
