/*
 * Builds the service from factories that write into one shared record, then compares that record
 * with the exact order of steps, closes, reports and log lines expected. A test sets up its Rig,
 * changes a factory, a failing step or the site file where it needs to, and only then calls
 * newService, because the build reads all of these. The control loop tests put requests in a queue
 * and let Execute work through them against a recording reporter. Closing and destroying are
 * checked apart, since some pieces end only when the service object goes. The last test swaps the
 * fake machine for the real one over simulated ports, to time a stop that hangs.
 */
#include "cmd/numir-windows-service/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cmd/numir-windows-service/commands.h"
#include "cmd/numir-windows-service/dir.h"
#include "cmd/numir-windows-service/machine.h"
#include "cmd/numir-windows-service/stubfirewall_test.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/windowsfsm/sim/road.h"
#include "internal/windowsnet/coalescer.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"

namespace numir::service {
namespace service_test {

// Every piece notes what happens to it in one record, in order.
struct Record {
  // Guards both vectors, because the machine's run and carry tasks log and report from their own
  // threads while the test thread records closes.
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> lines;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Answers a copy, so a test can search and compare a list that stays still even if a task adds
  // to the record meanwhile.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Log text goes to lines and only the close goes to events, so the comparisons of build and close
// order are not disturbed by what the service logs.
struct RecLog : LogSink {
  Record& r;
  explicit RecLog(Record& r) : r(r) {}
  void Line(std::string_view t) override {
    std::lock_guard lock(r.mu);
    r.lines.emplace_back(t);
  }
  void Close() override { r.add("log.Close"); }
};
// The hook runs after the close is recorded and with the record's lock free, so whatever the hook
// sets going can only record itself after this close.
struct RecCloser : Closer {
  Record& r;
  std::string name;
  std::function<void()> on_close;
  RecCloser(Record& r, std::string n, std::function<void()> on_close = nullptr)
      : r(r), name(std::move(n)), on_close(std::move(on_close)) {}
  void Close() override {
    r.add(name + ".Close");
    if (on_close) on_close();
  }
};
// Flattens a report into one string, for example id 2, type 1 and text "NUMIR stopped: late"
// become "event 2 type 1: NUMIR stopped: late".
struct RecEvents : EventSink {
  Record& r;
  explicit RecEvents(Record& r) : r(r) {}
  void report(uint16_t type, uint32_t id, std::string_view text) override {
    r.add("event " + std::to_string(id) + " type " + std::to_string(type) + ": " + std::string(text));
  }
  void Close() override { r.add("evlog.Close"); }
};
// The hook keeps a reference to the record, so the record must outlive the firewall; tests get
// this by declaring the Rig before the service.
std::unique_ptr<serviceFirewall> recFirewall(Record& r) {
  auto f = std::make_unique<stubfirewall_test::StubFirewall>();
  f->on_close = [&r] { r.add("fw.Close"); };
  return f;
}

// A machine that records the calls the control loop makes and otherwise answers with empty or
// successful results. Tests change its behaviour through run, shutdown_err and startCarry, from
// the Rig's shape hook.
struct FakeMachine : StateMachine {
  Record& r;
  // By default the run lasts until its context is cancelled and then ends without error, so the
  // control loop stops only because a request told it to.
  std::function<base::Status(const base::Context&)> run = [](const base::Context& ctx) {
    (void)base::Wait(ctx);  // until cancelled
    return base::Ok();
  };
  // Left at its default it counts as success; a test sets it to make Shutdown fail.
  base::Error shutdown_err;
  // A copy of what the build handed over. The firewall in it is a plain pointer, so this machine
  // must be destroyed before the firewall.
  MachinePorts ports;
  // Work in flight, as the machine's carry tasks are: it logs and touches the firewall until
  // the machine goes, and once more on its way out.
  std::jthread carry;
  // Needs ports to be filled already, as the thread uses the log and the firewall at once.
  void startCarry() {
    carry = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        ports.log("carry: still working");
        (void)ports.firewall->Status();
        std::this_thread::yield();
      }
    });
  }
  explicit FakeMachine(Record& r) : r(r) {}
  // Stops and joins the thread by hand so that the last log line and firewall call come after the
  // loop has ended. Both use ports during destruction, which is what shows that the log and the
  // firewall are still alive. Without startCarry nothing is logged here, and exact comparisons of
  // lines still hold.
  ~FakeMachine() override {
    if (!carry.joinable()) return;
    carry.request_stop();
    carry.join();
    ports.log("carry: stopped");
    (void)ports.firewall->Status();
  }
  ipc::Status Status() override { return {}; }
  base::Status Connect(std::string_view why) override {
    r.add("Connect " + std::string(why));
    return base::Ok();
  }
  base::Status Disconnect(std::string_view) override { return base::Ok(); }
  RepairResult Repair() override { return {}; }
  void RerouteNoCarry(std::string_view) override {}
  base::Status Run(const base::Context& ctx, WakeChannel&, Progress*) override { return run(ctx); }
  // The time left when Shutdown was called; empty if it was never called or its context had no
  // deadline.
  std::optional<base::Duration> shutdown_within;
  base::Status Shutdown(const base::Context& ctx) override {
    if (auto d = ctx.GetDeadline()) {
      // A deadline zero from now is the present moment, so the difference is what remains of the
      // limit: slightly under 25 s when 25 s was granted.
      shutdown_within = base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(*d - base::DeadlineAfter(base::Duration{})));
    }
    // Recorded before the outcome is chosen, so a failing shutdown leaves the same trace as a
    // successful one.
    r.add("Shutdown");
    if (!shutdown_err.ok()) return base::Fail(shutdown_err);
    return base::Ok();
  }
  void Wake(std::string_view d) override { r.add("Wake " + std::string(d)); }
  void Reroute(std::string_view why) override { r.add("Reroute " + std::string(why)); }
  void NoteResume(base::Time) override { r.add("NoteResume"); }
  void NoteSuspend(base::Time) override { r.add("NoteSuspend"); }
  std::vector<std::string> Journal() override { return {"j1"}; }
  std::vector<std::string> Steps() override { return {"s1"}; }
};

// The fixture: a temporary data directory, the record and a full set of factories. The factories
// hold pointers into this object, so it must stay where it was built and outlive the service made
// from it.
struct Rig {
  Record rec;
  std::string dir;
  // Compared with the step names below. It has an effect only where the factory passes the step's
  // status on; factories such as "control" or "diag" drop the status and merely record.
  std::string fail;  // the step that fails
  MachineConfig cfg;
  // Called on each fake machine just before it is handed to the build, which is the tests' chance
  // to alter it or keep a pointer to it.
  std::function<void(FakeMachine&)> shape;
  std::string served_sddl;
  std::function<void()> on_ipc_close;
  windowsfsm::sim::Trail trail;  // what the stand-in ports are asked; nothing here reads it
  Pieces p;

  Rig() {
    dir = *base::MkdirTemp(base::TempDir(), "service-*");
    // Records the name first and fails second, so a failing step still appears in the events. With
    // fail set to "log" the step is recorded and its error reads "log failed".
    auto step = [this](const std::string& name) -> base::Status {
      rec.add(name);
      if (fail == name) return base::Fail(base::NewError(name + " failed"));
      return base::Ok();
    };
    p.ensureDir = [=](std::string_view, std::string_view) { return step("dataDir"); };
    // Finds nothing to remove and records nothing, so it has no entry in the expected build order;
    // the same goes for executable and deviceSalt.
    p.removeForeign = [](std::string_view) -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    p.openLog = [=, this](std::string_view) -> base::Result<std::unique_ptr<LogSink>> {
      NUMIR_TRY_STATUS(step("log"));
      return std::make_unique<RecLog>(rec);
    };
    p.openFirewall = [=, this](const LogFunc&) -> base::Result<std::unique_ptr<serviceFirewall>> {
      NUMIR_TRY_STATUS(step("firewall"));
      return recFirewall(rec);
    };
    // Logs its own warning through the log it is given, which lets the start-line test check where
    // that line falls and which address reached the factory.
    p.openLabFirewall = [=, this](base::IPAddr a, const LogFunc& log) -> base::Result<std::unique_ptr<serviceFirewall>> {
      NUMIR_TRY_STATUS(step("labFirewall"));
      log("LABORATORY FIREWALL: every filter this service installs will name " + a.String() +
          " and nothing else. THIS MACHINE IS NOT PROTECTED.");
      return recFirewall(rec);
    };
    p.executable = [] { return base::Result<std::string>("C:\\NUMIR\\svc.exe"); };
    // The size matters more than the content: ten bytes is what the "10-byte WFP application id"
    // line and the check on service_app_id expect.
    p.appIDForFile = [=](std::string_view) -> base::Result<std::vector<uint8_t>> {
      NUMIR_TRY_STATUS(step("appID"));
      return std::vector<uint8_t>(10, 1);
    };
    p.ensureStateDir = [=](std::string_view d, const LogFunc&) -> base::Result<std::string> {
      NUMIR_TRY_STATUS(step("stateDir"));
      return base::Join(d, "state");
    };
    p.newControl = [=, this](std::string_view, const LogFunc&) -> ControlPort {
      (void)step("control");
      return std::make_shared<windowsfsm::sim::FakeControl>(trail);
    };
    // Null stands for no diagnostics writer, so the machine is built without an observer.
    p.openServiceDiag = [=](std::string_view, const LogFunc&) -> std::shared_ptr<diagWriter> {
      (void)step("diag");
      return nullptr;
    };
    p.newRouteStore = [=](std::string_view path) {
      (void)step("routeStore");
      return std::make_shared<windowsroute::Store>(std::string(path));
    };
    p.newDataPlane = [=, this](const LogFunc&, std::shared_ptr<windowsroute::Store>, bool) -> DataPlanePort {
      (void)step("dataPlane");
      return std::make_shared<windowsfsm::sim::FakeDataPlane>(trail);
    };
    p.newCoalescer = [=] {
      (void)step("coalescer");
      return std::make_shared<windowsnet::Coalescer>(750 * base::Millisecond, 3 * base::Second);
    };
    p.deviceSalt = [](std::string_view) { return std::string("win-1-2"); };
    // Keeps the configuration for the test to inspect. The ports are set before shape runs,
    // because shape may call startCarry, which uses them immediately.
    p.newMachine = [=, this](const MachineConfig& c, const MachinePorts& ports) -> base::Result<std::unique_ptr<StateMachine>> {
      NUMIR_TRY_STATUS(step("machine"));
      cfg = c;
      auto m = std::make_unique<FakeMachine>(rec);
      m->ports = ports;
      if (shape) shape(*m);
      return m;
    };
    // Answers a non-null handle whose deleter records "routeChecks.end". That entry marks the
    // moment the service lets go of its last reference, which is not a call to close.
    p.routeChecks = [=, this](serviceFirewall* fw, const ControlPort&, const DataPlanePort&, const LogFunc&) -> Opaque {
      EXPECT_NE(fw, nullptr);
      (void)step("routeChecks");
      return std::shared_ptr<void>(new int(1), [this](void* v) {
        rec.add("routeChecks.end");
        delete static_cast<int*>(v);
      });
    };
    // One flow for each name, added in the order the build is expected to run them; each only
    // records that it was called.
    for (const char* f : {"acceptance", "catalogue", "place", "placeTicker", "notice"}) {
      p.flows.emplace_back(f, [=](service&, const LogFunc&) { (void)step(f); });
    }
    p.startWatch = [=, this](std::shared_ptr<windowsnet::Coalescer>) -> base::Result<std::unique_ptr<Closer>> {
      NUMIR_TRY_STATUS(step("watch"));
      return std::make_unique<RecCloser>(rec, "watch");
    };
    p.servePipe = [=, this](windowsipc::Handler, const LogFunc&, std::string_view sddl) -> base::Result<std::unique_ptr<Closer>> {
      // The pipe server's own descriptor: interactive users may not add instances of the pipe.
      EXPECT_EQ(sddl, "O:SYG:SYD:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)");
      served_sddl = std::string(sddl);
      NUMIR_TRY_STATUS(step("pipe"));
      // Looks up on_ipc_close when the pipe closes, not when it is served, so a test may set the
      // hook at any time before the close.
      return std::make_unique<RecCloser>(rec, "ipc", [this] {
        if (on_ipc_close) on_ipc_close();
      });
    };
    p.openEventLog = [=, this](std::string_view src) -> base::Result<std::unique_ptr<EventSink>> {
      EXPECT_EQ(src, "NumirService");
      NUMIR_TRY_STATUS(step("eventLog"));
      return std::make_unique<RecEvents>(rec);
    };
  }
  ~Rig() { (void)base::RemoveAll(dir); }  // best effort
  // Must be called before newService, which reads the file. A failed write marks the test as
  // failed but returns only from this helper.
  void site(std::string_view body) { ASSERT_TRUE(base::WriteFile(base::Join(dir, "service.json"), body, 0644)); }
};

// The full record of a successful build. Factories that do not call step are absent, and so is
// "labFirewall", which takes the place of "firewall" only when the site asks for it.
const std::vector<std::string> kBuildOrder = {
    "dataDir", "log", "firewall", "appID", "stateDir", "control", "diag", "routeStore", "dataPlane", "coalescer",
    "machine", "routeChecks", "acceptance", "catalogue", "place", "placeTicker", "notice", "watch", "pipe", "eventLog"};

// Also pins the defaults that reach the machine's configuration when there is no site file: full
// routes, the adapter name and the judge's limits.
TEST(NewService, BuildsInOrderAndClosesInOrder) {
  Rig rig;
  auto s = newService(rig.p, rig.dir, {});
  ASSERT_THAT(s, base::testing::IsOk());
  EXPECT_EQ(rig.rec.snapshot(), kBuildOrder);
  // The machine gets the data directory itself, not the "state" directory below it that
  // ensureStateDir answered.
  EXPECT_EQ(rig.cfg.state_dir, rig.dir);
  EXPECT_EQ(rig.cfg.adapter_name, "NUMIR");
  EXPECT_EQ(rig.cfg.salt, "win-1-2");
  EXPECT_EQ(rig.cfg.routes, "full");
  EXPECT_EQ(rig.cfg.max_routes, 12288);
  EXPECT_EQ(rig.cfg.service_app_id.size(), 10u);
  EXPECT_EQ(rig.cfg.judge.dead_after, 180 * base::Second);
  EXPECT_EQ(rig.cfg.build, NUMIR_VERSION);
  rig.rec.events.clear();
  (*s)->close();
  // The comparison is exact, so it also shows that close() does not call the machine's Shutdown;
  // that call belongs to Execute.
  EXPECT_EQ(rig.rec.snapshot(), (std::vector<std::string>{"ipc.Close", "watch.Close", "evlog.Close", "fw.Close", "log.Close"}));
  // The route checks are unwired when the service goes, while its firewall is still there.
  rig.rec.events.clear();
  s->reset();
  auto gone = rig.rec.snapshot();
  // Only the first entry after the close is pinned; anything the destructor records later is left
  // open.
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.front(), "routeChecks.end");
}

// The tables report names the access list the pipe is really served with.
TEST(NewService, TablesPrintTheServedPipeDescriptor) {
  Rig rig;
  auto s = newService(rig.p, rig.dir, {});
  ASSERT_THAT(s, base::testing::IsOk());
  ASSERT_FALSE(rig.served_sddl.empty());
  Env env;
  std::vector<std::string> lines;
  env.out = [&](std::string_view l) { lines.emplace_back(l); };
  env.pieces = rig.p;
  env.data_dir = rig.dir;
  tablesReport(env);
  auto pipe = std::find(lines.begin(), lines.end(), "== THE CONTROL PIPE ==");
  ASSERT_NE(pipe, lines.end());
  // Guards the index below: the descriptor is expected two lines after the heading, so the report
  // must not end before that.
  ASSERT_LT(pipe + 2, lines.end());
  EXPECT_EQ(pipe[2], "  DACL : " + rig.served_sddl);
  (*s)->close();
}

// Runs one build per failing step and checks both the message the caller sees and the pieces
// closed on the way out.
TEST(NewService, EachFailureClosesWhatItsRowSays) {
  struct Case {
    const char* step;
    std::vector<std::string> closed;
    std::string error;
  };
  // The closes are compared in order, so a row also says which goes first: after "stateDir" the
  // log closes before the firewall, after "machine" the firewall closes before the log.
  const Case cases[] = {
      {"dataDir", {}, "the service's data directory could not be secured: dataDir failed"},
      {"log", {}, "log failed"},
      {"firewall", {"log.Close"},
       "the Windows Filtering Platform could not be opened (firewall failed); this command needs Administrator"},
      {"stateDir", {"log.Close", "fw.Close"}, "the client core's state directory could not be secured: stateDir failed"},
      {"machine", {"fw.Close", "log.Close"}, "machine failed"},
      {"pipe", {"fw.Close", "log.Close"}, "pipe failed"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.fail = c.step;
    auto s = newService(rig.p, rig.dir, {});
    ASSERT_FALSE(s.has_value()) << c.step;
    EXPECT_EQ(s.error().message(), c.error) << c.step;
    std::vector<std::string> closed;
    for (const auto& e : rig.rec.snapshot()) {
      // Drops the build steps and "routeChecks.end", which does not carry the suffix and would
      // otherwise show up in the later rows.
      if (e.ends_with(".Close")) closed.push_back(e);
    }
    EXPECT_EQ(closed, c.closed) << c.step;
  }
  // What does not stop the build.
  for (const char* step : {"appID", "watch", "eventLog"}) {
    Rig rig;
    rig.fail = step;
    auto s = newService(rig.p, rig.dir, {});
    ASSERT_THAT(s, base::testing::IsOk()) << step;
    (*s)->close();
  }
}

TEST(NewService, StartLinesInOrderFromOneReading) {
  Rig rig;
  rig.site(R"({"firewall":"LAB","labDest":"192.0.2.9","routes":"Scoped"})");
  // The file changes after the firewall was chosen: the rest of the build still sees the first reading.
  auto open_lab = rig.p.openLabFirewall;
  // Rewrites the site file in the middle of the build and then calls the factory saved above. The
  // saved copy is needed because the name being assigned would otherwise lead back to this same
  // lambda.
  rig.p.openLabFirewall = [&](base::IPAddr a, const LogFunc& log) {
    (void)base::WriteFile(base::Join(rig.dir, "service.json"), R"({"routes":"none"})", 0644);
    return open_lab(a, log);
  };
  auto s = newService(rig.p, rig.dir, {});
  ASSERT_THAT(s, base::testing::IsOk());
  // "Scoped" in the file becomes "scoped" for the machine, while the log line below still shows
  // the spelling of the file. A second reading would have given "none".
  EXPECT_EQ(rig.cfg.routes, "scoped");
  ASSERT_TRUE(rig.cfg.lab_dest.has_value());
  EXPECT_EQ(rig.cfg.lab_dest->String(), "192.0.2.9");
  std::vector<std::string> want = {
      "=== numir-windows-service " NUMIR_VERSION " starting ===",
      "LABORATORY FIREWALL: every filter this service installs will name 192.0.2.9 and nothing else. THIS MACHINE "
      "IS NOT PROTECTED.",
      "service identity: 10-byte WFP application id for C:\\NUMIR\\svc.exe",
      "site config: firewall=\"LAB\" labDest=\"192.0.2.9\" routes=\"Scoped\"  ",
      "ROUTE POLICY IS SCOPED: one address and one host route will be installed, on an adapter that ceases to exist "
      "when the tunnel stops. THIS MACHINE IS NOT PROTECTED.",
  };
  EXPECT_EQ(rig.rec.lines, want);
  (*s)->close();

  // A laboratory firewall without a destination stops the build, and its reason is wrapped in the
  // same sentence as any other failure to open the firewall.
  Rig bad;
  bad.site(R"({"firewall":"lab"})");
  auto s2 = newService(bad.p, bad.dir, {});
  ASSERT_FALSE(s2.has_value());
  EXPECT_EQ(s2.error().message(),
            "the Windows Filtering Platform could not be opened (the laboratory firewall needs one destination address "
            "(labDest in service.json, or NUMIR_LAB_DEST): the only address any filter this run installs may name); "
            "this command needs Administrator");
}

TEST(NewService, EnvironmentMovesNothingOutsideTheConsole) {
  Rig rig;
  BuildOptions opts;
  // Answers one variable and an empty string for the rest. With honour false the "none" must not
  // get through, so the routes stay "full".
  opts.env = {.honour = false, .getenv = [](std::string_view n) { return n == "NUMIR_ROUTES" ? std::string("none") : std::string(); }};
  auto s = newService(rig.p, rig.dir, opts);
  ASSERT_THAT(s, base::testing::IsOk());
  EXPECT_EQ(rig.cfg.routes, "full");
  (*s)->close();

  Rig con;
  std::vector<std::string> echoed;
  con.p.echo = [&](std::string_view l) { echoed.emplace_back(l); };
  opts.console = true;
  opts.env.honour = true;
  auto s2 = newService(con.p, con.dir, opts);
  ASSERT_THAT(s2, base::testing::IsOk());
  EXPECT_EQ(con.cfg.routes, "none");
  // The warning is the second line echoed; at() makes a shorter list fail the test instead of
  // reading past its end.
  EXPECT_EQ(echoed.at(1), "WARNING: NUMIR_ROUTES=\"none\" overrides the site configuration for this run");
  (*s2)->close();
}

// An empty body means no site file is written at all, and "wire" stands for a value other than the
// one that turns the trace on; both must leave it off.
TEST(NewService, TheEngineTraceIsTheSitesChoiceAndOffByDefault) {
  for (const char* body : {"", R"({"trace":"engine"})", R"({"trace":"wire"})"}) {
    Rig rig;
    if (*body) rig.site(body);
    // Stays empty if the factory is never called, so the comparison below tells "not asked" from
    // "asked with false".
    std::optional<bool> traced;
    rig.p.newDataPlane = [&](const LogFunc&, std::shared_ptr<windowsroute::Store>, bool engine_trace) -> DataPlanePort {
      traced = engine_trace;
      return std::make_shared<windowsfsm::sim::FakeDataPlane>(rig.trail);
    };
    auto s = newService(rig.p, rig.dir, {});
    ASSERT_THAT(s, base::testing::IsOk());
    const bool on = std::string_view(body).find("engine") != std::string_view::npos;
    EXPECT_EQ(traced, on) << body;
    const auto said = std::count(rig.rec.lines.begin(), rig.rec.lines.end(),
                                 "site config: trace=\"engine\": the tunnel engine logs its first packets");
    EXPECT_EQ(said, on ? 1 : 0) << body;
    (*s)->close();
  }
}

TEST(NewService, TheConsoleSeesLinesCleanedAsTheLogDoes) {
  // A caller's reason with terminal escapes reaches the console as it reaches the file.
  Rig con;
  std::vector<std::string> echoed;
  con.p.echo = [&](std::string_view l) { echoed.emplace_back(l); };
  BuildOptions opts;
  opts.console = true;
  auto s = newService(con.p, con.dir, opts);
  ASSERT_THAT(s, base::testing::IsOk());
  (*s)->log("Connect: ipc: \x1b]0;owned\x07\x1b[2J\r\nforged line\xE2\x80\xA8" + std::string(5000, 'r'));
  // Each control byte becomes one question mark, and the three-byte line separator becomes a
  // single one too. The cleaned text before the run of r's is 42 bytes long, so 4096 - 42 = 4054
  // of the 5000 r's fit before the cut, and the ellipsis comes on top of the 4096.
  EXPECT_EQ(echoed.back(), "Connect: ipc: ?]0;owned??[2J??forged line?" + std::string(4096 - 42, 'r') + "\xE2\x80\xA6");
  (*s)->close();
}

// The manager's side of Execute.
struct FakeReporter : windowsscm::Reporter {
  Record& r;
  // Holds the last mask given to Accept and is printed with each report. "accepts=0" beside
  // stop-pending therefore means the loop withdrew its controls before it reported.
  uint32_t accepts = 0;
  explicit FakeReporter(Record& r) : r(r) {}
  void Accept(uint32_t c) override { accepts = c; }
  base::Status Report(windowsscm::State st, uint32_t cp, base::Duration hint) override {
    r.add("report " + windowsscm::Name(st) + " accepts=" + std::to_string(accepts) + " cp=" + std::to_string(cp) +
          " hint=" + hint.String());
    return base::Ok();
  }
};

windowsscm::Request req(windowsscm::Control c, uint32_t type = 0) { return {c, type, 0, base::Time()}; }

// The requests are queued before Execute starts, so it serves them in order on the test's own
// thread. Each row ends with a request that stops the service, without which Execute would not
// return.
TEST(ControlLoop, ControlsAndTheirEffects) {
  using windowsscm::Control;
  struct Case {
    const char* what;
    std::vector<windowsscm::Request> reqs;
    std::vector<std::string> want;  // between RUNNING and the stop
    std::vector<std::string> lines;
  };
  // In the power row, types 7 and 18 lead to NoteResume and type 4 to NoteSuspend. Types 9 and
  // 0x8013 are only logged, and the session change leaves neither an event nor a line.
  const Case cases[] = {
      {"stop", {req(Control::kStop)}, {}, {"SCM asked to stop"}},
      {"pre-shutdown", {req(Control::kPreShutdown)}, {}, {"SCM asked to pre-shutdown"}},
      {"param-change", {req(Control::kParamChange), req(Control::kShutdown)}, {"Wake param-change"},
       {"param-change: re-evaluating", "SCM asked to shutdown"}},
      {"power",
       {req(Control::kPowerEvent, 7), req(Control::kPowerEvent, 18), req(Control::kPowerEvent, 4),
        req(Control::kPowerEvent, 9), req(Control::kPowerEvent, 0x8013), req(Control::kSessionChange), req(Control::kStop)},
       {"NoteResume", "NoteResume", "NoteSuspend"},
       {"power: resume-suspend", "power: resume-automatic", "power: suspend", "power: battery-low",
        "power: power-setting-change", "SCM asked to stop"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    FakeMachine* machine = nullptr;
    // The pointer is good only while the service lives, so it is read before the service goes out
    // of scope.
    rig.shape = [&](FakeMachine& m) { machine = &m; };
    auto s = newService(rig.p, rig.dir, {});
    ASSERT_THAT(s, base::testing::IsOk());
    rig.rec.events.clear();
    rig.rec.lines.clear();
    base::BoundedQueue<windowsscm::Request> q(16);
    for (const auto& r : c.reqs) ASSERT_TRUE(q.TrySend(r));
    FakeReporter rep(rig.rec);
    EXPECT_EQ((*s)->Execute({}, q, rep), 0u) << c.what;
    std::vector<std::string> want = {"report running accepts=333 cp=0 hint=0s",
                                     "event 1 type 4: NUMIR service started (" NUMIR_VERSION ")"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    // The manager is told to expect up to 30 s, more than the 25 s the machine is given, which
    // leaves room for the rest of the stop.
    want.push_back("report stop-pending accepts=0 cp=1 hint=30s");
    want.push_back("Shutdown");
    // An exact match, so Execute itself reports no stopped state, and a run that ends cleanly
    // after a requested stop adds no event.
    EXPECT_EQ(rig.rec.snapshot(), want) << c.what;
    std::vector<std::string> lines = {"service RUNNING"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back("service STOPPED (exit 0)");
    EXPECT_EQ(rig.rec.lines, lines) << c.what;
    // The machine is given 25 s to shut down.
    ASSERT_TRUE(machine->shutdown_within.has_value());
    // The remainder is measured inside Shutdown, after some time has passed, hence a range: at
    // most the limit, and no more than a second below it.
    EXPECT_GT(*machine->shutdown_within, 24 * base::Second);
    EXPECT_LE(*machine->shutdown_within, 25 * base::Second);
    (*s)->close();
  }
}

// The queue stays empty and the run fails at once, so the end of the run is the only thing that
// can bring Execute back. The exit code must then be 1.
TEST(ControlLoop, AnEndNobodyAskedForIsAFailure) {
  struct Case {
    const char* what;
    base::Error err;
    base::Error shutdown_err;
  };
  // A default error counts as none, so the first row's shutdown succeeds, while the second row
  // fails both in the run and in the shutdown.
  const Case cases[] = {
      {"fatal", base::Errorf("%w: the adapter vanished", ErrFatal), base::Error()},
      // A failed start-up reconciliation: the manager's recovery acts only on non-zero exits.
      {"reconciliation", base::NewError("reconcile: firewall refused"), base::NewError("teardown: stuck")},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.shape = [&](FakeMachine& m) {
      m.run = [e = c.err](const base::Context&) { return base::Status(base::Fail(e)); };
      m.shutdown_err = c.shutdown_err;
    };
    auto s = newService(rig.p, rig.dir, {});
    ASSERT_THAT(s, base::testing::IsOk());
    rig.rec.events.clear();
    rig.rec.lines.clear();
    base::BoundedQueue<windowsscm::Request> q(16);
    FakeReporter rep(rig.rec);
    EXPECT_EQ((*s)->Execute({}, q, rep), 1u) << c.what;
    auto ev = rig.rec.snapshot();
    EXPECT_NE(std::find(ev.begin(), ev.end(), "event 2 type 1: NUMIR stopped: " + c.err.message()), ev.end()) << c.what;
    bool has3 = std::find(ev.begin(), ev.end(), "event 3 type 2: NUMIR shutdown: teardown: stuck") != ev.end();
    // The shutdown warning must appear exactly when the shutdown failed: not in the first row, but
    // in the second.
    EXPECT_EQ(has3, !c.shutdown_err.ok()) << c.what;
    EXPECT_EQ(rig.rec.lines.back(), "service STOPPED (exit 1)") << c.what;
    (*s)->close();
  }
}

TEST(ControlLoop, TheRunTaskEndsBeforeTheEventLogCloses) {
  // The run returns only after the service has begun to close, and then reports its end.
  Rig rig;
  base::Event closing;
  // The pipe's close is recorded before this hook runs, so the report of the run it releases
  // always lands after "ipc.Close".
  rig.on_ipc_close = [&] { closing.Set(); };
  rig.shape = [&](FakeMachine& m) {
    m.run = [&](const base::Context& ctx) {
      (void)base::Wait(ctx);
      (void)closing.WaitFor(10 * base::Second);  // the bound only keeps a broken build from hanging
      // An error is returned because a clean end would leave no event, and the test needs the
      // run's report in order to place it.
      return base::Status(base::Fail(base::NewError("late")));
    };
  };
  auto s = newService(rig.p, rig.dir, {});
  ASSERT_THAT(s, base::testing::IsOk());
  base::BoundedQueue<windowsscm::Request> q(16);
  ASSERT_TRUE(q.TrySend(req(windowsscm::Control::kStop)));
  FakeReporter rep(rig.rec);
  // Comes back while the run is still held, since only close() releases it; the stop was asked
  // for, so the code is 0.
  EXPECT_EQ((*s)->Execute({}, q, rep), 0u);
  rig.rec.events.clear();
  (*s)->close();
  // The run task reports while the rest closes, so only the order that matters is pinned: the
  // report after the pipe's close and before the event log's.
  const std::vector<std::string> got = rig.rec.snapshot();
  // The index of an entry, or the size of the list if it is absent.
  auto at = [&](const std::string& e) { return std::find(got.begin(), got.end(), e) - got.begin(); };
  const auto report = at("event 2 type 1: NUMIR stopped: late");
  // The pipe, the watch, the run's report, the event log, the firewall and the log. A missing
  // report would make it five and stop the test before the order is compared.
  ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
  EXPECT_LT(at("ipc.Close"), report);
  EXPECT_LT(report, at("evlog.Close"));
  EXPECT_LT(at("watch.Close"), at("evlog.Close"));
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
            (std::vector<std::string>{"evlog.Close", "fw.Close", "log.Close"}));
}

TEST(NewService, GoesWithWorkInFlight) {
  // The machine's tasks log and use the firewall until the machine has gone; the firewall and
  // the log outlive it (ASan finds the fault otherwise).
  Rig rig;
  rig.shape = [](FakeMachine& m) { m.startCarry(); };
  auto s = newService(rig.p, rig.dir, {});
  ASSERT_THAT(s, base::testing::IsOk());
  // Destroys the service without calling close() first, so the destructor alone has to end things
  // in a workable order.
  s->reset();
  // Nothing may be logged after the machine's own last line, which its destructor writes.
  std::lock_guard lock(rig.rec.mu);
  EXPECT_EQ(rig.rec.lines.back(), "carry: stopped");
}

// The data plane of the simulated machine, whose adapter removal hangs until released.
struct HangingStop : windowsfsm::DataPlane {
  // Borrowed, so the simulated plane must outlive this wrapper. Every call is passed on to it;
  // only StartAdapter and StopAdapter add signals.
  windowsfsm::sim::FakeDataPlane& in;
  base::Event started, stopping, release;
  explicit HangingStop(windowsfsm::sim::FakeDataPlane& in) : in(in) {}
  base::Status ApplyRoutes(const windowsroute::Plan& p) override { return in.ApplyRoutes(p); }
  base::Result<windowsroute::Hop> BestHop(const base::IPAddr& d, uint64_t avoid) override { return in.BestHop(d, avoid); }
  base::Status Carrier(const std::string& j) override { return in.Carrier(j); }
  base::Status Configure(const std::string& j) override { return in.Configure(j); }
  base::Result<std::vector<windowsroute::Route>> InstalledRoutes(uint64_t luid) override { return in.InstalledRoutes(luid); }
  windowsfsm::ProbeResult Probe(const std::string& t, const std::vector<base::IPPrefix>& inner, base::Duration d) override {
    return in.Probe(t, inner, d);
  }
  base::Status RemoveRoutes() override { return in.RemoveRoutes(); }
  windowsfsm::Sample Sample(base::Time now) override { return in.Sample(now); }
  base::Result<windowsfsm::Adapter> StartAdapter(const std::string& name, int64_t mtu) override {
    auto a = in.StartAdapter(name, mtu);
    // Set once the inner call has returned, so a test that waits for it knows the start has been
    // carried out.
    started.Set();
    return a;
  }
  base::Status StopAdapter() override {
    // Signalled before the wait, so the test can tell that the removal has begun and is now
    // hanging.
    stopping.Set();
    (void)release.WaitFor(60 * base::Second);  // the bound only keeps a broken build from hanging
    return in.StopAdapter();
  }
};

// The control loop over the real machine and its service adapter: a stop while the adapter's
// removal hangs still ends within the service's shutdown limit.
TEST(ControlLoop, TheShutdownLimitHoldsOverTheRealMachine) {
  // Declared before the Rig and the service, as are the trail and the plane, so that all of them
  // outlive the firewall and the machine that use them.
  windowswfp::fakefwp::Platform platform;
  windowsfsm::sim::Trail trail;
  auto ctl = std::make_shared<windowsfsm::sim::FakeControl>(trail);
  ctl->boot = windowsfsm::sim::DefaultBootstrap();
  ctl->boot.Policy = windowsfsm::sim::Policy("A", windowsfsm::sim::DirectOf("A"));
  ctl->boot.Split = windowsfsm::sim::Split(windowsfsm::sim::DirectOf("A"));
  ctl->rungs = {windowsfsm::sim::Road::Rung(0, 1, "A")};
  windowsfsm::sim::FakeDataPlane plane(trail);
  auto dp = std::make_shared<HangingStop>(plane);

  Rig rig;
  // The service's own firewall code over a fake platform, in place of the recording stub, so no
  // real filters are touched.
  rig.p.openFirewall = [](const LogFunc&) -> base::Result<std::unique_ptr<serviceFirewall>> {
    NUMIR_TRY(auto fw, openFirewall(windowswfp::fakefwp::Platform::Api()));
    return std::unique_ptr<serviceFirewall>(std::move(fw));
  };
  rig.p.newControl = [ctl](std::string_view, const LogFunc&) -> ControlPort { return ctl; };
  rig.p.openServiceDiag = [](std::string_view, const LogFunc&) -> std::shared_ptr<diagWriter> { return nullptr; };
  rig.p.newDataPlane = [dp](const LogFunc&, std::shared_ptr<windowsroute::Store>, bool) -> DataPlanePort { return dp; };
  rig.p.newCoalescer = [] { return std::make_shared<windowsnet::Coalescer>(750 * base::Millisecond, 3 * base::Second); };
  rig.p.newMachine = [](const MachineConfig& c, const MachinePorts& ports) { return newFsmMachine(c, ports); };
  // Written before the build because the test never calls Connect and relies on the machine
  // raising its adapter by itself.
  ASSERT_THAT(base::WriteFile(base::Join(rig.dir, "desired.json"), windowsfsm::sim::kOnFile, 0644), base::testing::IsOk());
  BuildOptions opts;
  // The times are kept far apart: a limit of 2 s, a wait of 15 s for Execute to return, and a hang
  // of up to 60 s. A stop that waited for the adapter would miss the 15 s.
  opts.shutdown_limit = 2 * base::Second;
  auto s = newService(rig.p, rig.dir, opts);
  ASSERT_THAT(s, base::testing::IsOk());

  base::BoundedQueue<windowsscm::Request> q(16);
  FakeReporter rep(rig.rec);
  // Starts at a value Execute is not expected to answer, so a missing result cannot pass for 0.
  std::atomic<uint32_t> code{99};
  base::Event left;
  // Execute blocks until the stop is done, so it gets its own thread while the test plays the
  // service manager.
  std::jthread loop([&] {
    code = (*s)->Execute({}, q, rep);
    left.Set();
  });
  // A stop sent earlier could find no adapter to remove, and the hang would never be reached.
  ASSERT_TRUE(dp->started.WaitFor(30 * base::Second)) << "the machine never raised its adapter";
  ASSERT_TRUE(q.TrySend(req(windowsscm::Control::kStop)));
  ASSERT_TRUE(dp->stopping.WaitFor(30 * base::Second)) << "the shutdown never removed the adapter";
  // Far less than the hang, well past the limit.
  EXPECT_TRUE(left.WaitFor(15 * base::Second)) << "the stop waited for the hung adapter";
  // Lets the pending removal finish before the service is closed and destroyed, so that the
  // cleanup does not wait out the 60 s bound.
  dp->release.Set();
  loop.join();
  // The stop was asked for, so the exit code is 0 even though the adapter's removal outlasted the
  // limit.
  EXPECT_EQ(code.load(), 0u);
  (*s)->close();
  s->reset();
}

}  // namespace service_test
}  // namespace numir::service
