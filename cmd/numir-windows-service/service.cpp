/*
 * Builds the Windows service from a table of pieces and runs it for the service control manager.
 * newService secures the directory, opens the log and the firewall, then makes the ports, the
 * machine, the request handler and the flows, and opens the pipe once a handler can answer it.
 * Execute runs the machine on its own task while its loop takes the manager's requests, and the
 * two meet in the wake channel and a queue for the exit code. After Execute, close() ends the pipe
 * first and the log last.
 */
#include "cmd/numir-windows-service/service.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/numir-windows-service/diag.h"
#include "cmd/numir-windows-service/diagexport.h"
#include "cmd/numir-windows-service/place.h"
#include "cmd/numir-windows-service/platform.h"
#include "internal/base/ascii.h"
#include "internal/base/json.h"
#include "mobile/mobile.h"
#include "cmd/numir-windows-service/dir.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/boundedlog/boundedlog.h"

namespace numir::service {

namespace {

}  // namespace

base::Result<std::unique_ptr<serviceFirewall>> openServiceFirewall(const Pieces& pieces, const siteConfig& site,
                                                                   const LogFunc& log) {
  // The laboratory firewall is bound to one address, so a lab_dest that does not parse stops the
  // build here, before any firewall is opened.
  if (site.labFirewall()) {
    auto addr = base::ParseAddr(site.lab_dest);
    if (!addr) {
      return base::Fail(base::NewError(
          "the laboratory firewall needs one destination address (labDest in service.json, or NUMIR_LAB_DEST): the "
          "only address any filter this run installs may name"));
    }
    return pieces.openLabFirewall(*addr, log);
  }
  return pieces.openFirewall(log);
}

// Only "none" and "scoped", in any letter case, reduce the routes. Every other value, a misspelt
// one included, gives "full", so a typing error cannot leave the machine without its routes.
std::string routePolicyFromSite(const siteConfig& site, const LogFunc& log) {
  std::string r = base::LowerASCII(site.routes);
  if (r == "none") {
    log("ROUTE POLICY IS NONE: the route stage will run and install nothing. THIS MACHINE IS NOT PROTECTED.");
    return "none";
  }
  if (r == "scoped") {
    log("ROUTE POLICY IS SCOPED: one address and one host route will be installed, on an adapter that ceases to "
        "exist when the tunnel stops. THIS MACHINE IS NOT PROTECTED.");
    return "scoped";
  }
  return "full";
}

// Steps differ in what a failure means. The directory, log, firewall, state directory, machine and
// pipe are required, and each ends the build with an error. The application id, network watch and
// event log are not: the build goes on without them. Once the log and firewall are open, a failing
// step has to close both before it returns.
base::Result<std::unique_ptr<service>> newService(const Pieces& pieces, const std::string& data_dir,
                                                  const BuildOptions& opts) {
  // 1. The data directory, taken over whoever made it, and the files it must not trust.
  if (auto s = pieces.ensureDir(data_dir, kDataDirSDDL); !s) {
    return base::Fail(base::Errorf("the service's data directory could not be secured: %w", s.error()));
  }
  // Done before the log is opened, because service.log may itself be one of the files set aside.
  // The names are kept and logged once there is a log.
  auto removed = pieces.removeForeign(data_dir);
  if (!removed) return base::Fail(base::Errorf("the service's data directory could not be secured: %w", removed.error()));

  // 2, 3. The log and the function every piece logs through.
  NUMIR_TRY(std::unique_ptr<LogSink> logw, pieces.openLog(base::Join(data_dir, "service.log")));
  auto s = std::make_unique<service>();
  s->data_dir = data_dir;
  s->shutdown_limit = opts.shutdown_limit;
  // A plain pointer, since the service owns the sink. Every copy of the log function uses it, so
  // none may be called after the service is gone.
  LogSink* sink = logw.get();
  auto echo = opts.console ? pieces.echo : std::function<void(std::string_view)>();
  s->log = [sink, echo](std::string_view line) {
    sink->Line(line);
    // A caller's reason reaches the administrator's console as cleaned as in the file.
    if (echo) echo(boundedlog::lineText(line));
  };
  s->logw = std::move(logw);
  LogFunc log = s->log;
  log(base::Sprintf("=== numir-windows-service %s starting ===", NUMIR_VERSION));
  for (const auto& name : *removed) {
    log(base::Sprintf("set %s aside in the data directory: another account owned it", name));
  }

  // The site configuration, read once for the whole build.
  s->site = loadSiteConfig(data_dir, opts.console ? opts.env : siteOverrides{});
  // Overrides from the environment count only in console mode; under the service manager
  // loadSiteConfig gets an empty set. Each one in use is announced in the log.
  if (opts.console) {
    for (const auto& w : overrideWarnings(opts.env)) log(w);
  }

  // 4. Firewall.
  auto fw = openServiceFirewall(pieces, s->site, log);
  if (!fw) {
    s->logw->Close();
    return base::Fail(base::Errorf(
        "the Windows Filtering Platform could not be opened (%w); this command needs Administrator", fw.error()));
  }
  s->fw = std::move(*fw);
  // For the required steps after the ports are made. The firewall closes before the log, so that
  // anything it writes while closing still has somewhere to go.
  auto failAfterFirewall = [&](base::Error e) -> base::Result<std::unique_ptr<service>> {
    (void)s->fw->Close();  // the build's own error is the one to report
    s->logw->Close();
    return base::Fail(std::move(e));
  };

  // 5. The service's own application identity.
  std::vector<uint8_t> app_id;
  // app_id stays empty when either lookup fails, and it reaches the machine's configuration like
  // that.
  if (auto exe = pieces.executable()) {
    if (auto id = pieces.appIDForFile(*exe)) {
      app_id = *id;
      log(base::Sprintf("service identity: %d-byte WFP application id for %s", static_cast<int64_t>(app_id.size()),
                        *exe));
    } else {
      log("the service's WFP application id could not be resolved (" + id.error().message() +
          "); the node permit will name the machine rather than this service");
    }
  }

  // 6. State directory.
  auto core = pieces.ensureStateDir(data_dir, log);
  if (!core) {
    s->logw->Close();
    (void)s->fw->Close();  // the table closes the log alone here; the firewall is ours all the same
    return base::Fail(base::Errorf("the client core's state directory could not be secured: %w", core.error()));
  }
  s->core = *core;

  // 7 to 11. Ports.
  s->ctl = pieces.newControl(s->core, log);
  s->diag = pieces.openServiceDiag(data_dir, log);
  auto store = pieces.newRouteStore(base::Join(data_dir, "routes.json"));
  if (s->site.engineTrace()) log("site config: trace=\"engine\": the tunnel engine logs its first packets");
  DataPlanePort dp = pieces.newDataPlane(log, store, s->site.engineTrace());
  auto coalescer = pieces.newCoalescer();

  // 12. Configuration.
  MachineConfig cfg;
  cfg.state_dir = data_dir;
  cfg.adapter_name = "NUMIR";
  cfg.salt = pieces.deviceSalt(data_dir);
  cfg.judge = kServiceJudge;
  log(s->site.String());
  cfg.routes = routePolicyFromSite(s->site, log);
  if (cfg.routes == "scoped") {
    if (auto a = base::ParseAddr(s->site.lab_dest)) cfg.lab_dest = *a;
  }
  // Dereferenced without a check because the text is a fixed, valid address.
  cfg.proof_target = *base::ParseAddr("9.9.9.9");
  cfg.proof_timeout = 12 * base::Second;
  cfg.max_routes = 12288;
  cfg.service_app_id = app_id;
  cfg.allow_lan = false;
  cfg.build = NUMIR_VERSION;
  cfg.watch_interval = 10 * base::Second;
  cfg.degrade_tolerance = 8 * base::Second;
  cfg.refresh_interval = 30 * base::Minute;

  // 13, 14. The machine.
  MachinePorts ports{s->fw.get(), s->ctl, dp, coalescer, s->diag, dp, s->ctl, log};
  // The control port and the data plane each fill two places in ports. The firewall goes in as a
  // plain pointer and stays owned by the service, so it must outlive the machine.
  auto m = pieces.newMachine(cfg, ports);
  if (!m) return failAfterFirewall(m.error());
  s->m = std::move(*m);

  // 15. The record and the wake channel.
  s->wake = std::make_shared<WakeChannel>(8);
  // Weak, so that a kick held by someone else does not keep the channel alive; once the service is
  // gone the lock fails and the kick does nothing.
  std::weak_ptr<WakeChannel> wake = s->wake;
  Parts parts;
  parts.m = s->m.get();
  parts.has_control_port = s->ctl != nullptr;
  if (pieces.portableClient && s->ctl) s->client = pieces.portableClient(s->ctl);
  // Null when the table has no portable client or there is no control port.
  parts.client = s->client.get();
  parts.clockState = clockState;
  parts.noteUserConnect = [] { noteUserConnect(base::SystemClock().Now()); };
  parts.note = [sink](std::string_view line) { sink->Line(line); };
  parts.kick = [wake] {
    if (auto w = wake.lock()) (void)w->TrySend(Signal{});  // a full channel drops the signal
  };
  // The callbacks below keep this pointer. It stays right when the unique_ptr is returned to the
  // caller, since moving that does not move the service itself.
  service* self = s.get();
  s->diagX = std::make_unique<diagExportCache>(base::SystemClock(), [self] { return self->makeDiagExport(); },
                                               [sink](std::string_view line) { sink->Line(line); });
  parts.diagExportChunk = [self](int64_t chunk) { return self->diagX->chunk(chunk); };
  parts.event_error = [self](uint32_t id, std::string_view text) { self->event(1, id, text); };
  s->handler = std::make_unique<Service>(std::move(parts));

  // The route checks, before any flow can start one.
  if (pieces.routeChecks) {
    if (Opaque w = pieces.routeChecks(s->fw.get(), s->ctl, dp, log)) s->flows.push_back(std::move(w));
  }

  // 16 to 20. The flows.
  for (const auto& [name, start] : pieces.flows) start(*s, log);

  // 21. Network changes.
  if (auto w = pieces.startWatch(coalescer)) {
    s->watch = std::move(*w);
  } else {
    log("network change notifications are unavailable (" + w.error().message() +
        "); the machine will notice changes on its own timer instead");
  }

  // 22. The pipe.
  Service* h = s->handler.get();
  // The pipe opens after the handler and machine exist, because a request can arrive as soon as it
  // does. It holds a plain pointer to the handler, which is why close() shuts the pipe first.
  auto ipc = pieces.servePipe([h](const ipc::Request& r, const ipc::Role& role) { return h->handleIPC(r, role); }, log,
                              kPipeSDDL);
  if (!ipc) return failAfterFirewall(ipc.error());
  s->ipc = std::move(*ipc);

  // 23. Event log; without one the service runs all the same.
  if (auto ev = pieces.openEventLog(kServiceName)) s->evlog = std::move(*ev);
  return s;
}

// The run task works on this object's members, so it has to end before any of them is destroyed.
// Execute must have cancelled it by then, or this waits for as long as the machine runs.
service::~service() {
  if (run_task.joinable()) run_task.join();
}

base::Result<std::string> service::makeDiagExport() {
  std::string journal;
  if (diag) {
    // Flushed first, so that the export below also holds the entries still waiting to be written.
    diag->flush();
    journal = mobile::DiagExportJSON();
    // The journal can come back as an error document, for example {"error":{"message":"m"}}. The
    // whole export then fails with that message, and no bundle is built around it.
    if (auto v = base::json::Parse(journal); v && v->is_object()) {
      if (const auto* e = v->Find("error"); e && e->is_object()) {
        const auto* m = e->Find("message");
        return base::Fail(base::Errorf("diagnostics: the journal's bundle was withheld: %s",
                                       m && m->is_string() ? m->text() : std::string()));
      }
    }
  }
  // Without a handler or client the status or the summary is empty, and the export is still built
  // from the rest.
  ipc::Status st = handler ? handler->status() : ipc::Status{};
  std::string summary = client ? client->LastDocumentJSON() : std::string();
  return buildWinDiagExport(base::SystemClock().Now(), summary, journal, boundaryScan,
                            winDiagBuildFrom(mobile::ProvenanceJSON()), winDiagStatusFrom(st, osBuildString()));
}

// The order matters. The pipe and the watch stop first, so nothing new comes in. The run task is
// joined next because it still writes to the event log and the log, which therefore close after
// it. A call from the run task itself skips the join, since a thread cannot wait for its own end.
// Each part is checked, so a service built only halfway can be closed too.
void service::close() {
  if (ipc) ipc->Close();
  if (watch) watch->Close();
  // The run task reports its end to the event log; it ends once Execute has cancelled it.
  if (run_task.joinable() && run_task.get_id() != std::this_thread::get_id()) run_task.join();
  if (evlog) evlog->Close();
  if (fw) (void)fw->Close();  // nothing is left to tell
  if (logw) logw->Close();
}

void service::placeTick() {
  if (place && m) place->tick(m->Status());
}

// Does nothing when no event log was opened, so callers need not check.
void service::event(uint16_t type, uint32_t id, std::string_view text) {
  if (evlog) evlog->report(type, id, text);
}

namespace {

// START_PENDING every 3 s until stopped; the machine's progress calls change nothing.
class checkpointer final : public Progress {
 public:
  explicit checkpointer(windowsscm::Reporter& rep) : rep_(rep) {}
  ~checkpointer() { stop(); }
  void Checkpoint(std::string_view) override {}
  // The task keeps its own copy of the context, so the caller's may go out of scope first.
  void start(const base::Context& ctx) {
    t_ = std::jthread([this, ctx] { tick(ctx); });
  }
  // May be called more than once: Execute does so twice and the destructor once more. The flag is
  // set under the lock so that tick cannot miss it between testing it and going to sleep.
  void stop() {
    {
      std::lock_guard lock(mu_);
      on_ = true;
    }
    cv_.notify_all();
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
  }

 private:
  void tick(const base::Context& ctx) {
    for (;;) {
      std::unique_lock lock(mu_);
      // False only after three full seconds with neither a stop nor a cancel, so a start that
      // takes less reports nothing. stop() wakes the wait at once, but cancelling the context does
      // not signal it and is noticed at the next timeout.
      if (cv_.wait_for(lock, std::chrono::seconds(3), [&] { return on_ || ctx.IsDone(); })) return;
      ++n_;
      // The number is copied out so that Report runs without the lock. It rises by one each time,
      // which is how the service manager sees that a pending start is still moving.
      uint32_t n = n_;
      lock.unlock();
      (void)rep_.Report(windowsscm::State::kStartPending, n, 30 * base::Second);  // ignored by design
    }
  }

  windowsscm::Reporter& rep_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t n_ = 0;
  bool on_ = false;
  std::jthread t_;
};

}  // namespace

// Returns 0 after a requested stop. When the machine ends by itself it returns what the run task
// left in done, which is 1 for an error or for an end nobody asked for. The run task is not joined
// here; close() or the destructor does that.
uint32_t service::Execute(const std::vector<std::string>&, base::BoundedQueue<windowsscm::Request>& requests,
                          windowsscm::Reporter& reporter) {
  using windowsscm::Control;
  auto run = base::WithCancel(base::Background());
  // Shared with the run task, which may call it after Execute has returned.
  auto cp = std::make_shared<checkpointer>(reporter);
  cp->start(run.ctx);
  // Room for one is enough: each of the run task's three endings sends exactly one code, so
  // TrySend finds space.
  auto done = std::make_shared<base::BoundedQueue<uint32_t>>(1);
  // The run task may outlive the loop by its last step; it holds what it touches.
  run_task = std::jthread([this, ctx = run.ctx, done, cp] {
    auto r = m->Run(ctx, *wake, cp.get());
    if (!r) {
      log("the machine stopped: " + r.error().message());
      // Any end the manager did not ask for is a failure, so that its recovery restarts us.
      event(windowsscm::kEventError, 2, "NUMIR stopped: " + r.error().message());
      (void)done->TrySend(1);
    } else if (!ctx.IsDone()) {
      log("the machine stopped: its run ended without being asked to");
      event(windowsscm::kEventError, 2, "NUMIR stopped: the machine's run ended without being asked to");
      (void)done->TrySend(1);
    } else {
      (void)done->TrySend(0);
    }
  });
  // Joins the reporting task before RUNNING is sent; otherwise a late START_PENDING could follow
  // it and put the service back into starting.
  cp->stop();
  reporter.Accept(kAcceptedControls);
  (void)reporter.Report(windowsscm::State::kRunning, 0, base::Duration{});  // ignored by design
  event(windowsscm::kEventInformation, 1, base::Sprintf("NUMIR service started (%s)", NUMIR_VERSION));
  log("service RUNNING");

  uint32_t code = 0;
  bool leave = false;
  while (!leave) {
    // Looked at first on every turn. With the 50 ms limit on the wait below, the machine's own end
    // is noticed soon even when no request comes.
    if (auto c = done->TryReceive()) {
      code = *c;
      break;
    }
    auto req = requests.ReceiveFor(50 * base::Millisecond);
    if (!req) {
      // Closed and empty means no stop can arrive any more, so the loop waits without a limit for
      // the machine to end and takes its code.
      if (requests.Closed() && requests.Size() == 0) {
        auto c = done->Receive(base::Background());
        code = c ? *c : 0;
        break;
      }
      continue;
    }
    switch (req->control) {
      // Only leaves the loop. The shutdown itself is done below, where every way out of the loop
      // passes.
      case Control::kStop:
      case Control::kShutdown:
      case Control::kPreShutdown:
        log("SCM asked to " + windowsscm::Name(req->control));
        code = 0;
        leave = true;
        break;
      case Control::kParamChange:
        log("param-change: re-evaluating");
        m->Wake("param-change");
        (void)wake->TrySend(Signal{});  // dropped when full
        break;
      case Control::kPowerEvent: {
        auto ev = static_cast<windowsscm::PowerEvent>(req->event_type);
        log("power: " + windowsscm::Name(ev));
        // Four event types count as a resume and also wake the machine, while type 4 is only noted
        // as a suspend. Both pass the request's own time, because the loop may get to it later.
        switch (req->event_type) {
          case 6:
          case 7:
          case 8:
          case 18:
            m->NoteResume(req->at);
            (void)wake->TrySend(Signal{});  // dropped when full
            break;
          case 4:
            m->NoteSuspend(req->at);
            break;
          default:
            break;
        }
        break;
      }
      default:
        break;
    }
  }

  // Further controls are refused and STOP_PENDING goes out before the slow part, so the manager
  // knows of the stop while the machine is still working on it.
  reporter.Accept(0);
  (void)reporter.Report(windowsscm::State::kStopPending, 1, 30 * base::Second);  // ignored by design
  run.cancel();
  // Made from a fresh background context and not from run, which was cancelled just above: a
  // context derived from it would be done before Shutdown began.
  auto limit = base::WithTimeout(base::Background(), shutdown_limit);
  // A failed or late shutdown is logged and noted as a warning, but the exit code stays as it was.
  // A requested stop still returns 0, so it does not look like a crash to the manager.
  if (auto r = m->Shutdown(limit.ctx); !r) {
    log("shutdown: " + r.error().message());
    event(windowsscm::kEventWarning, 3, "NUMIR shutdown: " + r.error().message());
  }
  log(base::Sprintf("service STOPPED (exit %d)", static_cast<int64_t>(code)));
  limit.cancel();
  cp->stop();
  run.cancel();
  return code;
}

}  // namespace numir::service
