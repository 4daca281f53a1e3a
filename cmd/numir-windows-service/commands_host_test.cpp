/*
 * Drives the program's entry point, Main, in process on the host and checks exit codes, printed
 * text and what is left on disk. A fixture builds an Env from the system's pieces, then swaps in
 * captured output, a private folder and pipe address, and a counting firewall. Tests replace
 * single pieces before a run to force a case, such as a taken pipe or a service reported as
 * running. The service manager platform is process-wide, so a test that replaces it must have it
 * restored before the next one. The later tests cover full-carry against a scripted pipe server,
 * the tables report, and a real console run with its control pipe.
 */
#include "cmd/numir-windows-service/commands.h"

#include <gtest/gtest.h>

#include "cmd/numir-windows-service/diag.h"
#include "cmd/numir-windows-service/dir.h"
#include "cmd/numir-windows-service/doorstate_test.h"
#include "cmd/numir-windows-service/stubfirewall_test.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace numir::service {
namespace commands_host_test {

// The program against this system's pieces, in a data directory of its own and with a pipe
// address nobody else serves.
struct Rig {
  // out and err hold the text of the latest command only, because run() empties them first; root
  // is the temporary folder that everything else lives under.
  std::string root, out, err;
  Env env;
  std::vector<std::string> removed;  // what the firewall was asked to remove
  // The count the stub firewall reports as removed; it is where the 3 in "removed 3 filter
  // objects" comes from.
  int64_t fw_objects = 3;

  // The lambdas below capture this, so a Rig has to stay where it was built: a copied or moved one
  // would go on writing into the first.
  Rig() {
    root = *base::MkdirTemp(base::TempDir(), "commands-*");
    env.out = [this](std::string_view l) { out += std::string(l) + "\n"; };
    env.err = [this](std::string_view t) { err += t; };
    env.pieces = SystemPieces();
    // Only a name at this point. The folder is not created here, so a test can tell from its
    // absence that a command touched nothing.
    env.data_dir = base::Join(root, "NUMIR");
    env.pipe.address = base::Join(root, "pipe");
    // Copied so that the server lambda owns its address. Clients take theirs from env.pipe, and
    // the two must be equal for a sub-command to reach a service started here.
    std::string addr = env.pipe.address;
    env.pieces.servePipe = [addr](windowsipc::Handler h, const LogFunc& log, std::string_view sddl)
        -> base::Result<std::unique_ptr<Closer>> {
      windowsipc::ServerOptions o;
      o.address = addr;
      NUMIR_TRY(auto s, windowsipc::Serve(std::move(h), log, std::string(sddl), o));
      // Adapts the pipe server to the Closer interface that the service's pieces deal in. It owns
      // the server, so the pipe lives as long as the Closer that was handed out.
      struct C : Closer {
        std::unique_ptr<windowsipc::Server> s;
        void Close() override { s->Close(); }
      };
      auto c = std::make_unique<C>();
      c->s = std::move(s);
      return std::unique_ptr<Closer>(std::move(c));
    };
    // Change notifications are refused in every test here, and the console test still expects exit
    // code 0, so a run has to get by without them.
    env.pieces.startWatch = [](std::shared_ptr<windowsnet::Coalescer>) -> base::Result<std::unique_ptr<Closer>> {
      return base::Fail(base::NewError("no notifications in this test"));
    };
    // Echoed lines go into the same string as standard output, in order of arrival, which lets a
    // test look for log lines and the final report in one text.
    env.pieces.echo = [this](std::string_view l) { out += std::string(l) + "\n"; };
    env.pieces.openFirewall = [this](const LogFunc&) -> base::Result<std::unique_ptr<serviceFirewall>> {
      auto f = std::make_unique<stubfirewall_test::StubFirewall>();
      // Removal is recorded as well as answered, so a test can prove that a refused command never
      // reached the firewall. The empty error in the result stands for success.
      f->on_remove = [this] {
        removed.push_back("everything");
        return windowswfp::Removed{fw_objects, base::Error()};
      };
      return std::unique_ptr<serviceFirewall>(std::move(f));
    };
    // Accepts any image by default, since a test binary's folder would not have to pass the real
    // check; the install test replaces this to see a refusal.
    env.imageSafe = [](std::string_view) { return base::Ok(); };
    // Overrides are honoured but every variable reads as empty, so the environment of the machine
    // running the tests cannot change a result.
    env.overrides = {.honour = true, .getenv = [](std::string_view) { return std::string(); }};
    // One second in place of the 25 second default, so that a shutdown that hangs does not hold up
    // the suite for long.
    env.shutdown_limit = base::Second;
  }
  ~Rig() {
    // Done in the destructor because a failed ASSERT returns from the test early; without this a
    // fake service manager would leak into the tests that follow.
    windowsscm::SetPlatformForTesting(std::nullopt);
    (void)base::RemoveAll(root);  // best effort
  }
  // Both buffers are emptied first, so each expectation sees one command's text. The removed list
  // is not emptied and adds up over the whole test.
  int run(std::vector<std::string> args) {
    out.clear();
    err.clear();
    return Main(args, env);
  }
};

TEST(Entry, UsageExitCodesAndFlags) {
  Rig r;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // err: a prefix
  };
  // No argument, a word in the wrong case and "help" all give code 2 with the usage text on
  // standard error, whereas -h on a sub-command gives 0. Parse errors give 2, and a missing
  // confirmation gives 1 because the flags themselves were fine.
  const Case cases[] = {
      {{}, 2, "", std::string(kUsage)},
      {{"Run"}, 2, "", std::string(kUsage)},
      {{"help"}, 2, "", std::string(kUsage)},
      {{"version", "ignored"}, 0, "2.0.8\n", ""},
      {{"console", "-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of console:\n"},
      {{"console", "-for", "ten"}, 2, "", "invalid value \"ten\" for flag -for: parse error\n"},
      {{"console", "-for"}, 2, "", "flag needs an argument: -for\n"},
      {{"install", "-h"}, 0, "", "Usage of install:\n  -lab-firewall string\n"},
      {{"reset", "-yes=maybe"}, 2, "", "invalid boolean value \"maybe\" for -yes: parse error\n"},
      // Parsing stops at the first argument that is not a flag: -yes after it is not read.
      {{"remove-protection", "now", "-yes"}, 1, "", "numir-windows-service: this removes NUMIR's kill switch"},
      {{"reset"}, 1, "", "numir-windows-service: this discards the device's identity"},
      {{"plan", "-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of plan:\n  -full\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.run(c.args), c.code) << c.args.size();
    // Standard output is compared whole, while standard error is only matched from its start,
    // because flag listings and longer explanations follow the part given in the table.
    EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // Confirmations refused: nothing was touched.
  EXPECT_TRUE(r.removed.empty());
  // The table includes remove-protection and reset without a usable -yes, so a missing folder
  // shows that neither the refusals nor the parse errors create the data directory.
  EXPECT_FALSE(base::Stat(r.env.data_dir).has_value());
  // The count is in bytes: 21 for the name, a space, three for the UTF-8 dash and a final space
  // make 26.
  EXPECT_EQ(kUsage.substr(0, 26), "numir-windows-service \xe2\x80\x94 ");
  EXPECT_TRUE(kUsage.ends_with("\n  version\n"));
}

TEST(Entry, RunFromAConsole) {
  Rig r;
  // The pieces are the host's own here, so the build of the service succeeds and the refusal comes
  // from the dispatcher, which finds no service manager behind the process.
  EXPECT_EQ(r.run({"run"}), 1);
  EXPECT_EQ(r.err,
            "numir-windows-service: this process was not started by the Service Control Manager. Use `console` to run "
            "the same machine here, or `install` and `start` to run it as a service\n");
}

// A local user who holds the pipe's name keeps the service from starting; the event log, the
// one place anybody reads for a service, names the holder.
TEST(Entry, RunThatCannotTakeThePipeSaysWhoHoldsIt) {
  Rig r;
  const std::string why =
      "windowsipc: CreateNamedPipeW(\\\\.\\pipe\\numir-service) as the FIRST instance failed (Access is denied.); "
      "if the name is already taken, something else on this machine is serving NUMIR's control pipe and this service "
      "will not run beside it; the name is held by process 4242 (C:\\Users\\u\\squat.exe)";
  // The failure is injected at the pipe, with the text a real clash would give, so the test can
  // follow that one string to both the event log and standard error.
  r.env.pieces.servePipe = [why](windowsipc::Handler, const LogFunc&, std::string_view)
      -> base::Result<std::unique_ptr<Closer>> { return base::Fail(base::NewError(why)); };
  // Writes into a vector owned by the test instead of keeping its own list, because the program
  // owns the sink and may destroy it before the expectations run.
  struct Events : EventSink {
    std::vector<std::string>* got;
    void report(uint16_t type, uint32_t id, std::string_view text) override {
      got->push_back(base::Sprintf("%d %d %s", type, id, text));
    }
    void Close() override { got->push_back("closed"); }
  };
  std::vector<std::string> events;
  r.env.pieces.openEventLog = [&](std::string_view) -> base::Result<std::unique_ptr<EventSink>> {
    auto e = std::make_unique<Events>();
    e->got = &events;
    return std::unique_ptr<EventSink>(std::move(e));
  };
  EXPECT_EQ(r.run({"run"}), 1);
  // Comparing the whole vector proves three things: one event was reported, it carries the cause
  // unshortened, and the log was closed after the report. Type 1 is Windows' error event.
  EXPECT_EQ(events, (std::vector<std::string>{"1 5 NUMIR could not start: " + why, "closed"}));
  EXPECT_EQ(r.err, "numir-windows-service: " + why + "\n");
}

TEST(SubCommands, InstallAndUninstall) {
  Rig r;
  // A fixed path makes the printed registration predictable wherever the test binary happens to
  // be.
  r.env.pieces.executable = [] { return base::Result<std::string>("C:\\Program Files\\NUMIR\\numir-windows-service.exe"); };
  // start=demand comes from -manual, which every successful install below passes; the tables test
  // passes no such flag and expects start=auto.
  std::string spec_text =
      "NumirService (\"NUMIR\") start=demand delayed=false deps=BFE account=LocalSystem sid=1\n"
      "  image: \"C:\\Program Files\\NUMIR\\numir-windows-service.exe\" run\n"
      "  recovery: reset after 24h0m0s; failure 1: restart after 5s; failure 2: restart after 20s; failure 3+: restart "
      "after 2m0s; count non-crash exits=true\n";
  // A bad address fails after the data directory, before anything is registered.
  EXPECT_EQ(r.run({"install", "-lab-firewall", "nowhere"}), 1);
  EXPECT_EQ(r.err, "numir-windows-service: -lab-firewall \"nowhere\" is not an address\n");
  EXPECT_TRUE(base::Stat(r.env.data_dir).has_value());
  EXPECT_TRUE(base::Is(windowsscm::Query("NumirService").second, windowsscm::ErrNotInstalled));

  // A note by itself is not a site setting, so no site configuration file may appear and the
  // output carries no warning about protection.
  EXPECT_EQ(r.run({"install", "-manual", "-note", "only a note"}), 0) << r.err;
  EXPECT_EQ(r.out, spec_text + "installed\n");
  EXPECT_FALSE(base::Stat(siteConfigPath(r.env.data_dir)).has_value());

  // The value is given in capitals and reported as "full", so its case is folded. The service
  // exists by now, and a second install updates it and exits 0 rather than failing.
  EXPECT_EQ(r.run({"install", "-manual", "-routes", "FULL"}), 0) << r.err;
  EXPECT_EQ(r.out, "site config: firewall=\"\" labDest=\"\" routes=\"full\"  \n"
                   "THIS MACHINE WILL NOT BE PROTECTED. The service will say so in every status it reports.\n" +
                       spec_text + "already installed; applying the description and recovery policy\n");

  // Uninstall removes the product's objects even where the site configuration names the lab.
  ASSERT_THAT(saveSiteConfig(r.env.data_dir, {"lab", "192.0.2.1", "", ""}), base::testing::IsOk());
  EXPECT_EQ(r.run({"uninstall"}), 0) << r.err;
  std::string note = "NOTE: the data directory " + r.env.data_dir +
                     " is left in place. It holds this device's identity and its desired state, and removing it "
                     "would make a reinstall a new device.\n";
  EXPECT_EQ(r.out, "service removed\nremoved 3 filter objects\n" + note);
  // Uninstalling twice is not an error. The firewall objects are removed again even with no
  // service registered, so leftovers can be cleaned up after a partial removal.
  EXPECT_EQ(r.run({"uninstall"}), 0);
  EXPECT_EQ(r.out, "not installed\nremoved 3 filter objects\n" + note);

  // An image others could replace is never registered.
  r.env.imageSafe = [](std::string_view p) {
    return base::Status(base::Fail(base::Errorf("%s may be changed by an account that is not an administrator", p)));
  };
  EXPECT_EQ(r.run({"install"}), 1);
  // The earlier uninstall left nothing registered, so finding nothing here shows that the refused
  // image stopped the install before registration.
  EXPECT_TRUE(base::Is(windowsscm::Query("NumirService").second, windowsscm::ErrNotInstalled));
}

TEST(SubCommands, NothingIsRemovedUnderARunningService) {
  Rig r;
  // Starts from the system's platform and replaces only the calls needed to make a service look
  // installed and running.
  windowsscm::Platform p = windowsscm::SystemPlatform();
  // Returns 0, the Win32 success code, with a made-up handle. Closing is replaced by a no-op below
  // because that handle belongs to nobody.
  p.open_service = [](windowsscm::Handle, const std::string&, uint32_t, windowsscm::Handle* h) {
    *h = 9;
    return 0u;
  };
  p.close_service_handle = [](windowsscm::Handle) {};
  p.query_status = [](windowsscm::Handle, windowsscm::Status* st) {
    *st = {windowsscm::State::kRunning, 333, 0, 0, 0, 0, 42};
    return 0u;
  };
  windowsscm::SetPlatformForTesting(p);
  // Both commands are given -yes, so the refusal can only come from the running service and not
  // from a missing confirmation.
  for (const char* cmd : {"remove-protection", "reset"}) {
    EXPECT_EQ(r.run({cmd, "-yes"}), 1) << cmd;
    EXPECT_NE(r.err.find("Run `numir-windows-service stop` first"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(r.removed.empty());
  windowsscm::SetPlatformForTesting(std::nullopt);
  // The same command succeeds once the fake is gone, which shows that the running state alone was
  // holding it back.
  EXPECT_EQ(r.run({"remove-protection", "-yes"}), 0) << r.err;
  EXPECT_EQ(r.out,
            "removed 3 filter objects\nthis machine is no longer fail-closed. The desired state is UNCHANGED, so the "
            "service will arm again the next time it starts.\n");
}

TEST(SubCommands, ResetForgetsTheIdentityAndNothingElse) {
  Rig r;
  std::string state = base::Join(r.env.data_dir, "state");
  ASSERT_THAT(base::MkdirAll(state, 0700), base::testing::IsOk());
  // The files tied to the device's identity, which a reset has to delete together. Two other files
  // are written next as witnesses that the deletion goes no further.
  const char* bound[] = {"identity.json", "adopted.json", "doors.json", "fleet-state.json", "policy-lkg.txt"};
  for (const char* f : bound) ASSERT_TRUE(base::WriteFile(base::Join(state, f), "{}", 0600)) << f;
  ASSERT_TRUE(base::WriteFile(base::Join(state, "selection.json"), "{}", 0600));
  ASSERT_TRUE(base::WriteFile(base::Join(r.env.data_dir, "desired.json"), "{}", 0644));

  EXPECT_EQ(r.run({"reset"}), 1);  // unconfirmed: nothing goes
  for (const char* f : bound) EXPECT_TRUE(base::Stat(base::Join(state, f)).has_value()) << f;

  EXPECT_EQ(r.run({"reset", "-yes"}), 0) << r.err;
  EXPECT_EQ(r.out, "this device's identity has been discarded\n");
  for (const char* f : bound) EXPECT_FALSE(base::Stat(base::Join(state, f)).has_value()) << f;
  // The user's place choice and the service's intent are not the identity's.
  EXPECT_TRUE(base::Stat(base::Join(state, "selection.json")).has_value());
  EXPECT_TRUE(base::Stat(base::Join(r.env.data_dir, "desired.json")).has_value());
  // A device with nothing to forget is reset all the same.
  EXPECT_EQ(r.run({"reset", "-yes"}), 0) << r.err;
}

// full-carry against a service that answers from a script: the start, then status polls
// two seconds apart on a manual clock.
TEST(SubCommands, FullCarryWaitsForTheRecord) {
  struct Case {
    const char* what;
    std::string start_error;                                     // the start refused
    // An empty optional is an answer without any record, which is how a service that restarted
    // during the run looks to the client.
    std::vector<std::optional<ipc::AcceptanceStatus>> statuses;  // the polls' records; the last repeats
    int code;
    std::string err;
    bool printed;
  };
  ipc::AcceptanceStatus running, offline, pass;
  running.state = "running";
  offline.state = "done";
  offline.error = "NUMIR is not connected";
  pass.state = "done";
  pass.ran = true;
  pass.verdict = "PASS";
  pass.recorded = true;
  const Case cases[] = {
      {"not connected", "", {running, offline}, 1, "numir-windows-service: NUMIR is not connected\n", true},
      {"passed", "", {running, running, pass}, 0, "", true},
      {"refused", "full-carry needs an administrator", {}, 1,
       "numir-windows-service: full-carry needs an administrator\n", false},
      {"the service restarted", "", {running, std::nullopt}, 1,
       "numir-windows-service: the service no longer shows the run: it was restarted while the run was under way\n",
       false},
      {"never done", "", {running}, 1, "numir-windows-service: the run did not finish in time\n", false},
  };
  for (const auto& c : cases) {
    Rig r;
    // Time moves only when the command sleeps, so the case that waits ten minutes finishes at once
    // and its number of polls is exact.
    base::ManualClock clock;
    r.env.clock = &clock;
    int polls = 0;
    r.env.sleep = [&](base::Duration d) { clock.Advance(d); };
    std::vector<std::string> ops;
    windowsipc::ServerOptions o;
    o.address = r.env.pipe.address;
    auto server = windowsipc::Serve(
        [&](const ipc::Request& req, const ipc::Role&) {
          // Operation and reason are kept together, so the checks below cover the order of the
          // requests and the reason that each one carries.
          ops.push_back(req.op + ": " + req.reason);
          ipc::Status st;
          st.v = 1;
          if (req.op == ipc::kOpFullCarry) {
            if (!c.start_error.empty()) return ipc::Fail(st, c.start_error);
            st.acceptance = running;
            return ipc::OK(st);
          }
          // Clamps to the last entry so that it repeats: with two records, polls 0, 1 and 2 read
          // entries 0, 1 and 1. A case that gets as far as polling needs at least one record; the
          // refused one has none because its start fails first.
          size_t i = std::min<size_t>(polls++, c.statuses.size() - 1);
          st.acceptance = c.statuses[i];
          return ipc::OK(st);
        },
        nullptr, std::string(windowsipc::kPipeSDDL), o);
    ASSERT_THAT(server, base::testing::IsOk());
    EXPECT_EQ(r.run({"full-carry"}), c.code) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // The record is printed whenever the run reached "done", even with exit code 1, as in the "not
    // connected" case. Runs that were refused, lost or timed out print none.
    EXPECT_EQ(r.out.find("\"state\": \"done\"") != std::string::npos, c.printed) << c.what << r.out;
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0], "full-carry: command line: full-carry acceptance") << c.what;
    // A refused start leaves a single request in the list, so the second is looked at only when
    // polling began.
    if (ops.size() > 1) {
      EXPECT_EQ(ops[1], "status: command line: full-carry acceptance") << c.what;
    }
    if (std::string(c.what) == "never done") {
      EXPECT_EQ(polls, 300);  // every 2 s for 10 min
    }
    (*server)->Close();
  }
}

TEST(SubCommands, StatusWithoutServiceOrPipe) {
  Rig r;
  // A missing service is a valid answer to status, hence code 0, while connect needs the service
  // and fails with the same message on standard error.
  EXPECT_EQ(r.run({"status"}), 0);
  EXPECT_EQ(r.out, "SCM: not installed\nservice: windowsipc: the NUMIR service is not running on this machine\n");
  EXPECT_EQ(r.run({"connect", "for", "a", "test"}), 1);
  EXPECT_EQ(r.err, "numir-windows-service: windowsipc: the NUMIR service is not running on this machine\n");
}

// The support engineer's report, byte for byte: column widths, orderings, the pipe's real
// access list and roles, the judge's lines.
TEST(Reports, Tables) {
  Rig r;
  r.env.pieces.executable = [] { return base::Result<std::string>("C:\\Program Files\\NUMIR\\numir-windows-service.exe"); };
  // Built from raw pieces joined with the pipe address and data directory, which differ in each
  // run; the rest is compared literally, trailing spaces and line ends included.
  const std::string want = std::string(R"(== THE STATES, AND WHAT MUST BE TRUE IN EACH ==
STATE         ARMED  TUNNEL  ADAPTER  ROUTES  USER SEES     WHAT IT DOES ABOUT TIME
STOPPED       false  false   false    false   disconnected  none — the user's intent is OFF, or the service is not running
STARTING      false  false   false    false   connecting    none — Repair() reconciles whatever a previous life left behind
PROTECTING    true   false   false    false   connecting    immediate — this is the doorway to Discovering
DISCOVERING   true   false   false    false   connecting    clientladder.DelayMs on the attempt counter
CONNECTING    true   true    true     false   connecting    one handshake window per rung; then the ladder
CONNECTED     true   true    true     true    connected     none — the machine watches instead
DEGRADED      true   true    true     true    recovering    a short re-check, so a two-second stumble is not a failover
FAILING_OVER  true   true    true     true    recovering    one candidate at a time, old and new both permitted
RECOVERING    true   false   false    false   recovering    clientladder.DelayMs, then DormantMs once the ladder is exhausted
BLOCKED       true   false   false    false   blocked       none — a terminal fault needs the user, and the machine stays closed
STOPPING      true   false   false    false   disconnected  none

== THE EDGES ==
STOPPED       -> STARTING
STARTING      -> STOPPED, PROTECTING, BLOCKED, STOPPING
PROTECTING    -> DISCOVERING, RECOVERING, BLOCKED, STOPPING
DISCOVERING   -> CONNECTING, RECOVERING, BLOCKED, PROTECTING, STOPPING
CONNECTING    -> CONNECTED, FAILING_OVER, RECOVERING, BLOCKED, STOPPING
CONNECTED     -> DEGRADED, RECOVERING, STOPPING
DEGRADED      -> CONNECTED, FAILING_OVER, RECOVERING, STOPPING
FAILING_OVER  -> CONNECTING, RECOVERING, BLOCKED, STOPPING
RECOVERING    -> DISCOVERING, BLOCKED, PROTECTING, STOPPING
BLOCKED       -> DISCOVERING, PROTECTING, STOPPING
STOPPING      -> STOPPED

== THE CONNECT ORDERING ==
   1. bootstrap
   2. arm-protection
   3. repair
   4. discover
   5. update-policy
   6. permit-node
   7. create-adapter
   8. permit-tunnel
   9. configure-engine
  10. handshake
  11. install-routes
  12. settle-publication
  13. declare-connected

== THE TEARDOWN ORDERING ==
   1. install-routes
   2. configure-engine
   3. create-adapter
   4. permit-tunnel
   5. arm-protection

== WHAT THE INSTALLER REGISTERS ==
)") + "NumirService (\"NUMIR\") start=auto delayed=false deps=BFE account=LocalSystem sid=1\n"
        "  image: \"C:\\Program Files\\NUMIR\\numir-windows-service.exe\" run\n"
        "  recovery: reset after 24h0m0s; failure 1: restart after 5s; failure 2: restart after 20s; failure 3+: "
        "restart after 2m0s; count non-crash exits=true\n"
        "\n== THE CONTROL PIPE ==\n"
        "  name : " + r.env.pipe.address + "\n" + R"(  DACL : O:SYG:SYD:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)
  who may do what:
    status      interactive, admin, system
    connect     interactive, admin, system
    disconnect  interactive, admin, system
    repair      admin, system

== THE DATA DIRECTORY ==
)" + "  path : " + r.env.data_dir + "\n" + R"(  DACL : D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)

== THE VIABILITY JUDGE ==
  first handshake must arrive within        25s
  and 30s longer while the node may not
      yet hold this device's key
  a handshake older than this is dead       3m0s
  after a wake, re-prove within             20s
)";
  EXPECT_EQ(r.run({"tables", "-full", "whatever"}), 0) << r.err;  // arguments are not read
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(base::Stat(r.env.data_dir).has_value());  // nothing was made

  // Without the executable's path the registration section has no body.
  r.env.pieces.executable = [] { return base::Result<std::string>(base::Fail(base::NewError("no path"))); };
  // Failing to learn the executable's path does not fail the report: the heading stays, its body
  // is left out and the code is still 0.
  EXPECT_EQ(r.run({"tables"}), 0);
  EXPECT_NE(r.out.find("== WHAT THE INSTALLER REGISTERS ==\n\n== THE CONTROL PIPE =="), std::string::npos) << r.out;
}

TEST(Console, RunsForAWhileAndReports) {
  if (::geteuid() != 0) GTEST_SKIP() << "the data directory is handed to root";
  Rig r;
  // Replaces the stub, so this test exercises the real guard code together with the rest of the
  // service.
  r.env.pieces.openFirewall = SystemPieces().openFirewall;  // the guard over this build's platform model
  r.env.onInterrupt = nullptr;
  // Without a known door a run that is turned on ends with a fatal error, as the later part of
  // this test shows by deleting doors.json.
  doorstate_test::SeedDoorState(base::Join(r.env.data_dir, "state"));
  EXPECT_EQ(r.run({"console", "-for", "200ms"}), 0) << r.err;
  // Looks in r.out by reference, so each call searches the output of the latest run.
  auto at = [&](std::string_view s) { return r.out.find(s); };
  ASSERT_NE(at("=== numir-windows-service 2.0.8 starting ==="), std::string::npos) << r.out;
  // The machine's own journal: it started, found the intent off and stopped.
  size_t j = at("\n\n--- journal ---\n  ");
  // The pattern spans the headings, so it also pins that "bootstrap" was the only step taken and
  // that the status follows directly after it.
  size_t s = at("--- steps ---\n  bootstrap\n--- status ---\n{\n  \"v\": 1,");
  ASSERT_NE(j, std::string::npos) << r.out;
  ASSERT_NE(s, std::string::npos) << r.out;
  EXPECT_LT(j, s);
  // The search starts at the journal, so the same transition echoed earlier in the log cannot
  // satisfy it.
  EXPECT_NE(r.out.find("Z STOPPED -> STARTING (the service is starting)\n", j), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Z STARTING -> STOPPED (the user's intent is OFF)\n", j), std::string::npos) << r.out;
  EXPECT_NE(at("\"desiredOn\": false"), std::string::npos);

  // Ctrl+C ends the run the way -for does: shut down and reported.
  std::function<void()> cancel;
  // Cancels while the interrupt is still being installed, the earliest moment possible. This
  // console run has no -for, so a cancellation that got lost would leave it running without end.
  r.env.onInterrupt = [&](std::function<void()> c) {
    cancel = c;
    c();  // pressed at once
    return std::function<void()>([] {});
  };
  EXPECT_EQ(r.run({"console"}), 0) << r.err;
  EXPECT_NE(r.out.find("--- status ---"), std::string::npos);
  r.env.onInterrupt = nullptr;

  // Turned on with no door known, the machine is not closed: a fail-closed policy would shut
  // out the only channel that could repair it, so the run ends and says why.
  ASSERT_THAT(base::Remove(base::Join({r.env.data_dir, "state", "doors.json"})), base::testing::IsOk());
  // The run ends with code 1 because of the fatal error, not because the five seconds are up.
  EXPECT_EQ(r.run({"console", "-connect", "-for", "5s"}), 1);
  EXPECT_TRUE(r.err.starts_with("numir-windows-service: windowsfsm: fatal: this device holds no usable bootstrap ("))
      << r.err;
  EXPECT_NE(r.err.find("this device holds no door at all"), std::string::npos) << r.err;
  // A fatal end still prints the report: the intent was recorded as on, yet the machine says that
  // it is not protected.
  EXPECT_NE(at("Connect: console"), std::string::npos) << r.out;
  EXPECT_NE(at("\"desiredOn\": true"), std::string::npos) << r.out;
  EXPECT_NE(at("\"protected\": false"), std::string::npos) << r.out;
  // The -connect run left the intent switched on in this file; removing it lets the next service
  // start with the intent off.
  ASSERT_THAT(base::Remove(base::Join(r.env.data_dir, "desired.json")), base::testing::IsOk());

  // A second console while one serves the pipe fails at the build and prints no report.
  BuildOptions opts;
  opts.console = true;
  // Built in this process and kept open until the end of the test: it first blocks the second
  // console, then answers the sub-commands below over the real pipe.
  auto first = newService(r.env.pieces, r.env.data_dir, opts);
  ASSERT_THAT(first, base::testing::IsOk());
  EXPECT_EQ(r.run({"console", "-for", "1s"}), 1);
  EXPECT_EQ(r.out.find("--- journal ---"), std::string::npos);

  // The running one answers the verbs; a reason far past the pipe's limits is refused whole.
  EXPECT_EQ(r.run({"connect", "from", "the", "test"}), 0) << r.err;
  EXPECT_NE(r.out.find("\"desiredOn\": true"), std::string::npos) << r.out;
  // The status carries the portable client's clock judgement.
  EXPECT_NE(r.out.find("\"clock\": {"), std::string::npos) << r.out;
  // The user's request is what the next attempt's trigger is judged by.
  EXPECT_EQ(diagTrigger(base::SystemClock().Now()), "user");
  // The diagnostics export through the pipe: one chunk, its digest, the document's kind.
  ipc::Request dx;
  dx.v = 1;
  dx.op = std::string(ipc::kOpDiagExport);
  dx.chunk = 0;
  auto chunk = windowsipc::CallReq(base::Background(), dx, r.env.pipe);
  // Two levels can fail: the call itself, checked here, and the service's own answer, checked by
  // ok on the next line.
  ASSERT_THAT(chunk, base::testing::IsOk());
  ASSERT_TRUE(chunk->ok) << chunk->error;
  ASSERT_TRUE(chunk->diag.has_value());
  auto bytes = base::Base64Std.Decode(chunk->diag->data);
  ASSERT_THAT(bytes, base::testing::IsOk());
  std::string doc(bytes->begin(), bytes->end());
  EXPECT_EQ(chunk->diag->count, 1);
  // The digest is taken over the decoded document, not its Base64 text. With a chunk count of 1,
  // the decoded bytes are the whole document.
  EXPECT_EQ(chunk->diag->sha256, base::HexEncode(base::Sha256(doc)));
  EXPECT_TRUE(doc.starts_with("{\n \"kind\": \"numir.windows.diagnostics\",\n \"schemaVersion\": 1,")) << doc;
  EXPECT_NE(doc.find("\"desiredOn\": true"), std::string::npos) << doc;
  // Disconnected, the run is accepted and ends at once; the sub-command prints its record.
  EXPECT_EQ(r.run({"full-carry"}), 1);
  EXPECT_EQ(r.err, "numir-windows-service: NUMIR is not connected\n");
  EXPECT_NE(r.out.find("\"state\": \"done\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"error\": \"NUMIR is not connected\""), std::string::npos) << r.out;
  // A reason of 1 << 20, or 1048576, characters is refused with an error instead of being cut to
  // fit.
  EXPECT_EQ(r.run({"disconnect", std::string(1 << 20, 'x')}), 1);
  EXPECT_EQ(r.err, "numir-windows-service: windowsipc: the request is larger than the protocol allows\n");
  (*first)->close();
}

}  // namespace commands_host_test
}  // namespace numir::service
