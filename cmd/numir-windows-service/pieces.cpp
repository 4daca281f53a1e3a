#include "cmd/numir-windows-service/service.h"

#include <cstdio>

#include "cmd/numir-windows-service/accept.h"
#include "cmd/numir-windows-service/catalogue.h"
#include "cmd/numir-windows-service/checks.h"
#include "cmd/numir-windows-service/control.h"
#include "cmd/numir-windows-service/dataplane.h"
#include "cmd/numir-windows-service/diag.h"
#include "cmd/numir-windows-service/dir.h"
#include "cmd/numir-windows-service/machine.h"
#include "cmd/numir-windows-service/noticeflow.h"
#include "cmd/numir-windows-service/place.h"
#include "cmd/numir-windows-service/platform.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/boundedlog/boundedlog.h"
#include "internal/serverdir/serverdir.h"
#include "internal/windowsnet/coalescer.h"
#include "internal/windowsnet/watch.h"
#include "internal/windowsroute/install.h"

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

// The portable client's run, over the control port that holds the client.
class clientRunner final : public acceptanceRunner {
 public:
  explicit clientRunner(Opaque ctl, mobile::Client& c) : ctl_(std::move(ctl)), c_(c) {}
  mobile::WindowsFullCarryRun WindowsFullCarry(const base::Context& ctx,
                                               std::shared_ptr<mobile::WindowsFullCarryPlatform> platform,
                                               std::string_view attempt_id) override {
    return c_.WindowsFullCarry(ctx, std::move(platform), attempt_id);
  }

 private:
  const Opaque ctl_;  // holds c_
  mobile::Client& c_;
};

// Without the machine's paths or the portable client the service has no flow, and the pipe
// says so to a caller of "full-carry".
void wireAcceptance(service& s, const LogFunc& log) {
  auto* paths = dynamic_cast<acceptancePaths*>(s.m.get());
  auto* ctl = dynamic_cast<realControl*>(s.ctl.get());
  if (!paths || !ctl || !s.handler) return;
  std::function<std::string()> attempt;
  if (s.diag) {
    attempt = [w = s.diag] { return w->currentAttempt(); };
  }
  mobile::Client* c = ctl->client();
  if (!c) return;
  auto flow = std::make_shared<acceptanceFlow>(*paths, std::make_shared<clientRunner>(s.ctl, *c),
                                               std::move(attempt), log, base::SystemClock());
  s.handler->setAcceptance(flow.get());
  s.flows.push_back(flow);
}

// The catalogue requests and the tasks they run on; the control port's hook goes first, then
// the tasks.
struct catalogueFlow {
  ~catalogueFlow() {
    if (ctl) ctl->setAfterSync(nullptr);
  }
  realControl* ctl = nullptr;
  std::unique_ptr<catalogueAsk> ask;
  base::TaskGroup tasks;
};

void wireCatalogue(service& s, const LogFunc& log) {
  auto* ctl = dynamic_cast<realControl*>(s.ctl.get());
  if (!ctl || !s.handler) return;
  mobile::Client* c = ctl->client();
  if (!c) return;
  auto flow = std::make_shared<catalogueFlow>();
  Service* h = s.handler.get();
  catalogueFlow* f = flow.get();
  flow->ask = std::make_unique<catalogueAsk>(
      base::SystemClock(), [c](const base::Context& ctx, base::Time now) { return c->AskCatalogue(ctx, now); },
      [dir = s.core] {
        serverdir::Store st;
        st.Dir = dir;
        return autoChoice(st.Selection().ID);
      },
      [h] { h->srv().invalidate(); }, log,
      [f](std::function<void(const base::Context&)> fn) { f->tasks.Go(std::move(fn)); });
  ctl->setAfterSync([a = flow->ask.get()] { a->afterSync(); });
  flow->ctl = ctl;
  s.handler->setCatalogue(flow->ask.get());
  s.flows.push_back(flow);
}

// The place flow and the tasks of its put-off moves and its ticker; the tasks end first.
struct placeWiring {
  std::unique_ptr<placeFlow> flow;
  base::TaskGroup tasks;
};

void wirePlace(service& s, const LogFunc& log) {
  auto* ctl = dynamic_cast<realControl*>(s.ctl.get());
  if (!ctl || !s.handler || !s.m) return;
  mobile::Client* c = ctl->client();
  if (!c) return;
  auto w = std::make_shared<placeWiring>();
  Service* h = s.handler.get();
  StateMachine* m = s.m.get();
  std::weak_ptr<WakeChannel> wake = s.wake;
  placeWiring* pw = w.get();
  placeFlow::hooks hk;
  hk.core = [c](std::string_view live, std::string_view ctx) { return c->PlaceReturnJSON(live, ctx); };
  hk.net = [] {
    windowsroute::IPHelper ip;
    return placeNetSign(ip);
  };
  hk.reroute = [h, m, wake](std::string_view why) {
    h->srv().invalidate();
    m->Reroute(why);
    if (auto ch = wake.lock()) (void)ch->TrySend(Signal{});  // a full channel drops the signal
  };
  hk.later = [pw](base::Duration d, std::function<void()> fn) {
    pw->tasks.Go([d, fn = std::move(fn)](const base::Context& ctx) {
      if (!base::WaitFor(ctx, d)) fn();
    });
  };
  hk.log = log;
  w->flow = std::make_unique<placeFlow>(base::SystemClock(), std::move(hk));
  h->setPlace(w->flow.get(), [dir = s.core] {
    serverdir::Store st;
    st.Dir = dir;
    serverdir::Selection sel = st.Selection();
    return storedSelection{sel.ID, sel.Country};
  });
  s.place = w->flow.get();
  s.flows.push_back(w);
}

// The ticker runs over the place flow that wirePlace hung on the service, for the life of the
// service.
void wirePlaceTicker(service& s, const LogFunc&) {
  auto t = std::make_shared<base::TaskGroup>();
  service* self = &s;
  t->Go([self](const base::Context& ctx) {
    if (base::WaitFor(ctx, kPlaceTickFirst)) return;
    do {
      self->placeTick();
    } while (!base::WaitFor(ctx, kPlaceTickEvery));
  });
  s.flows.push_back(t);
}

// The notice flow and the task of its loop; the task ends first.
struct noticeFlowTask {
  std::unique_ptr<noticeFlow> flow;
  base::TaskGroup tasks;
};

void wireNotices(service& s, const LogFunc& log) {
  auto* ctl = dynamic_cast<realControl*>(s.ctl.get());
  if (!ctl || !s.handler) return;
  mobile::Client* c = ctl->client();
  if (!c) return;
  auto t = std::make_shared<noticeFlowTask>();
  t->flow = std::make_unique<noticeFlow>(
      [c](std::string_view etag, int64_t floor) { return c->NoticeIfNewerJSON(etag, floor); }, s.core, log);
  noticeFlow* f = t->flow.get();
  s.handler->setNoticeCards([f] { return f->cards(base::SystemClock().Now()); });
  t->tasks.Go([f](const base::Context& ctx) { f->loop(ctx); });
  s.flows.push_back(t);
}

}  // namespace

Pieces SystemPieces() {
  Pieces p;
  p.ensureDir = [](std::string_view path, std::string_view sddl) { return ensureDirSDDL(path, sddl); };
  p.removeForeign = [](std::string_view d) { return removeForeignFiles(d); };
  p.openLog = [](std::string_view path) -> base::Result<std::unique_ptr<LogSink>> {
    NUMIR_TRY(auto w, boundedlog::Open(path));
    return std::make_unique<boundedSink>(std::move(w));
  };
  p.openFirewall = [](const LogFunc&) -> base::Result<std::unique_ptr<serviceFirewall>> {
    NUMIR_TRY(auto api, filteringPlatform());
    NUMIR_TRY(auto fw, openFirewall(api));
    return std::unique_ptr<serviceFirewall>(std::move(fw));
  };
  p.openLabFirewall = [](base::IPAddr a, const LogFunc& log) -> base::Result<std::unique_ptr<serviceFirewall>> {
    NUMIR_TRY(auto api, filteringPlatform());
    NUMIR_TRY(auto fw, openLabFirewall(api, a, [log](const std::string& l) { log(l); }));
    return std::unique_ptr<serviceFirewall>(std::move(fw));
  };
  p.executable = [] { return windowsscm::SystemPlatform().executable(); };
  p.appIDForFile = [](std::string_view path) -> base::Result<std::vector<uint8_t>> {
    NUMIR_TRY(auto api, filteringPlatform());
    // A session of its own, read-only and gone with this call.
    NUMIR_TRY(auto eng, windowswfp::WinEngine::Open(api, true, true, "NUMIR service (application id)"));
    auto id = eng->AppIDForFile(std::string(path));
    (void)eng->Close();  // the identifier is the answer either way
    return id;
  };
  p.ensureStateDir = [](std::string_view d, const LogFunc& log) -> base::Result<std::string> {
    std::vector<std::string> removed;
    NUMIR_TRY(auto path, EnsureStateDir(d, &removed));
    for (const auto& name : removed) {
      log(base::Sprintf("set %s aside in the state directory: another account owned it", name));
    }
    return path;
  };
  p.newControl = [](std::string_view state_dir, const LogFunc& log) -> ControlPort {
    return newControl(std::string(state_dir), log);
  };
  p.portableClient = [](const ControlPort& control) -> std::unique_ptr<PortableClient> {
    auto* ctl = dynamic_cast<realControl*>(control.get());
    if (!ctl) return nullptr;
    return portableClientOf(*ctl);
  };
  p.openServiceDiag = [](std::string_view d, const LogFunc& log) { return openServiceDiag(d, log); };
  p.newRouteStore = [](std::string_view path) { return std::make_shared<windowsroute::Store>(std::string(path)); };
  p.newDataPlane = [](const LogFunc& log, std::shared_ptr<windowsroute::Store> store, bool engine_trace) -> DataPlanePort {
    dataPlaneHooks h;
    if (engine_trace) {
      h.newTunnel = [](std::string_view name, LogFunc l) { return newPortableTunnel(name, std::move(l), true); };
    }
    return std::make_shared<realDataPlane>(std::move(store), log, std::move(h));
  };
  p.newCoalescer = [] { return std::make_shared<windowsnet::Coalescer>(750 * base::Millisecond, 3 * base::Second); };
  p.deviceSalt = [](std::string_view d) { return deviceSalt(d); };
  p.routeChecks = [](serviceFirewall* fw, const ControlPort& control, const DataPlanePort& data_plane,
                     const LogFunc& log) -> Opaque {
    auto* ctl = dynamic_cast<realControl*>(control.get());
    auto* dp = dynamic_cast<realDataPlane*>(data_plane.get());
    if (!fw || !ctl || !ctl->client() || !dp) return nullptr;
    protectorHooks h;
    h.tunnel = [dp] { return dp->LUID(); };
    h.bestHop = [dp](const base::IPAddr& dest, uint64_t avoid) { return dp->BestHop(dest, avoid); };
    h.bind = [](int64_t fd, uint32_t index) { return base::BindNativeToInterface(base::NativeSocket(fd), index); };
    return wireRouteChecks(fw, ctl->client(), std::move(h), [log](const std::string& l) { log(l); },
                           {control, data_plane});
  };
  p.newMachine = [](const MachineConfig& cfg, const MachinePorts& ports) { return newFsmMachine(cfg, ports); };
  p.startWatch = [](std::shared_ptr<windowsnet::Coalescer> coalescer) -> base::Result<std::unique_ptr<Closer>> {
    NUMIR_TRY(auto w, windowsnet::Start(coalescer.get()));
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
  p.flows.emplace_back("acceptance", wireAcceptance);
  p.flows.emplace_back("catalogue", wireCatalogue);
  p.flows.emplace_back("place", wirePlace);
  p.flows.emplace_back("placeTicker", wirePlaceTicker);
  p.flows.emplace_back("notices", wireNotices);
  return p;
}

}  // namespace numir::service
