/*
 * Carries out the command line of the service program. Main picks a function by the first word,
 * each function answers with an Outcome, and Main turns that into printed text and an exit code.
 * The commands take one of three paths: through the Service Control Manager, through the control
 * pipe to the running service, or directly to the filters, route ledger and identity on this
 * machine. Those that touch the machine directly need the service to be stopped or gone first,
 * because it works on the same objects. What differs between a real machine and another setting
 * comes in through Env.
 */
#include "cmd/numir-windows-service/commands.h"

#include <chrono>
#include <map>
#include <thread>

#include "cmd/numir-windows-service/control.h"
#include "cmd/numir-windows-service/dir.h"
#include "cmd/numir-windows-service/flags.h"
#include "cmd/numir-windows-service/machine.h"
#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/base/os.h"
#include "internal/windowsroute/ledger.h"

// windows.h spells these as macros of its own functions; ours keep their names.
#undef OpenEventLog
#undef RegisterEventSource
#undef ReportEvent

namespace numir::service {

// Printed through env.err when no command or an unknown one is given, with exit code 2. A new
// command needs a line here as well as a branch in Main.
const std::string_view kUsage =
    "numir-windows-service \u2014 the privileged half of NUMIR on Windows\n"
    "\n"
    "  run                 the Service Control Manager's entry point\n"
    "  console             run the same machine in this console (needs Administrator)\n"
    "  install [-manual]   register the service (automatic start, BFE dependency,\n"
    "                      restart-on-failure policy)\n"
    "  uninstall           stop it, delete it, and leave nothing behind\n"
    "  start | stop        drive it through the SCM\n"
    "  status              what the SCM and the service itself say\n"
    "  connect | disconnect   the product's two verbs, through the control pipe\n"
    "  repair              reconcile the firewall and retract stale rows (admin only)\n"
    "  full-carry          one B full-carry acceptance run against the NUMIR carry\n"
    "                      endpoint the signed acceptance names (admin only; 60 s+)\n"
    "  plan                print the policy this device WOULD enforce; installs\n"
    "                      nothing, needs no privilege\n"
    "  tables              print the state machine's own tables: states, invariants,\n"
    "                      transitions, the connect ordering, the SCM specification\n"
    "  reset -yes          forget this device's identity and start again as a new one\n"
    "  remove-protection -yes\n"
    "                      the way out of a machine whose service will not start:\n"
    "                      remove every NUMIR filter object and every route row the\n"
    "                      ledger names, WITHOUT the service. Administrator only.\n"
    "  version\n";

namespace {

// The longest that start, stop and uninstall wait for the Service Control Manager.
constexpr base::Duration kSCMLimit = 60 * base::Second;

// A sub-command's end: an error for the dispatcher, or an exit code of the flag parser.
struct Outcome {
  base::Error err;
  // When set, it is the program's exit code and err is not looked at.
  std::optional<int> exit;
};
Outcome ok() { return {}; }
Outcome fail(base::Error e) { return {std::move(e), std::nullopt}; }

// The words come back with one space between them: {"back", "home"} gives "back home", and no
// words give an empty string.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += " ";
    out += a;
  }
  return out;
}

std::string indentedStatus(const ipc::Status& st) {
  auto j = base::json::MarshalIndent(st, "", "  ");
  // A status that cannot be encoded prints as an empty object, so the command still goes on to its
  // own result.
  return j ? *j : std::string("{}");
}

// While the service runs it holds the objects these commands would change under it.
base::Status refuseWhileRunning(std::string_view what) {
  auto [st, err] = windowsscm::Query(kServiceName);
  // A query that fails does not stop the command. That covers a service that is not installed,
  // where there is nothing running to contradict.
  if (!err.ok() || st.state == windowsscm::State::kStopped) return base::Ok();
  return base::Fail(base::Errorf(
      "the service is %s; %s would leave it reporting what is no longer true. Run `numir-windows-service stop` first",
      windowsscm::Name(st.state), what));
}

// The product's own objects, whatever the site configuration names.
Outcome removeObjects(Env& env, serviceFirewall& fw, bool report_route_failure) {
  windowswfp::Removed n = fw.RemoveEverything();
  if (n.Err) {
    (void)fw.Close();  // the removal's error is the one to report
    return fail(base::Errorf("removing NUMIR's filters: %w", n.Err));
  }
  env.out(base::Sprintf("removed %d filter objects", n.Count));
  auto [text, err] = retractLedger(windowsroute::Store(base::Join(env.data_dir, "routes.json")));
  if (!err.ok()) {
    // remove-protection asks for this line and uninstall does not.
    if (report_route_failure) env.out("the route ledger could not be retracted: " + err.message());
  } else if (!text.empty()) {
    env.out("retracted the route ledger: " + text);
  }
  return ok();
}

// Everything that can be refused without touching the machine comes first: the flags, then the
// path and permissions of the program file. The data directory is prepared next, the site
// configuration is written into it, and the service is registered last, so it is not registered
// when an earlier step fails.
Outcome cmdInstall(Env& env, const std::vector<std::string>& args) {
  FlagSet fs("install");
  bool manual = false;
  std::string lab, routes, note;
  fs.Bool(&manual, "manual", "register for manual start instead of automatic");
  fs.String(&lab, "lab-firewall",
            "install with a LABORATORY firewall naming ONLY this address (a development machine whose network "
            "belongs to somebody else)");
  fs.String(&routes, "routes", "route policy: full (default), scoped, none");
  fs.String(&note, "note", "a note for whoever finds the site configuration");
  std::string ferr;
  // A code from the parser ends the command at once. Its text is printed here, because Main
  // returns the code without printing anything more.
  if (auto code = fs.Parse(args, ferr)) {
    env.err(ferr);
    return {base::Error(), code};
  }
  auto exe = env.pieces.executable();
  if (!exe) return fail(exe.error());
  // LocalSystem will run this file: nobody but an administrator may be able to replace it.
  if (auto s = env.imageSafe(*exe); !s) return fail(s.error());
  // The registered command line is this same file with "run" as its argument, which brings the
  // Service Control Manager to cmdRun.
  windowsscm::Spec sp = spec(manual, windowsscm::CommandLine(*exe, {"run"}));
  // The directory must exist with its access rules before saveSiteConfig puts a file in it.
  if (auto s = env.pieces.ensureDir(env.data_dir, kDataDirSDDL); !s) return fail(s.error());
  if (auto r = env.pieces.removeForeign(env.data_dir); !r) return fail(r.error());
  // Either flag alone causes a configuration to be written. With neither, an existing one is left
  // as it is, and -note on its own writes nothing.
  if (!lab.empty() || !routes.empty()) {
    // Tested before anything is saved, so a mistyped address does not replace the configuration
    // already there.
    if (!lab.empty() && !base::ParseAddr(lab)) return fail(base::Errorf("-lab-firewall %q is not an address", lab));
    siteConfig c;
    c.firewall = lab.empty() ? "" : "lab";
    c.lab_dest = lab;
    // Lowered so that "Scoped" and "scoped" are stored alike.
    c.routes = base::LowerASCII(routes);
    c.note = note;
    if (auto s = saveSiteConfig(env.data_dir, c); !s) return fail(s.error());
    env.out(c.String());
    env.out("THIS MACHINE WILL NOT BE PROTECTED. The service will say so in every status it reports.");
  }
  env.out(sp.String());
  if (auto s = windowsscm::Install(sp); !s) {
    // Finding the service already there is not a failure: the same specification is applied to it,
    // so install can be repeated to bring an old registration up to date.
    if (!base::Is(s.error(), windowsscm::ErrAlreadyInstalled)) return fail(s.error());
    env.out("already installed; applying the description and recovery policy");
    if (auto r = windowsscm::Reconfigure(sp); !r) return fail(r.error());
  } else {
    env.out("installed");
  }
  // The service can run without its event source, so a failure here is told to the user and the
  // install still counts as done.
  if (auto s = windowsscm::RegisterEventSource(kServiceName); !s) {
    env.out("the Event Log source could not be registered: " + s.error().message());
  }
  return ok();
}

// The service is removed before its filters, since a running one holds the same objects. A service
// that was not installed does not end the command, so filters and routes left behind by an earlier
// one are still cleared.
Outcome cmdUninstall(Env& env, const std::vector<std::string>&) {
  if (auto s = windowsscm::Uninstall(kServiceName, kSCMLimit); !s) {
    if (!base::Is(s.error(), windowsscm::ErrNotInstalled)) return fail(s.error());
    env.out("not installed");
  } else {
    env.out("service removed");
  }
  (void)windowsscm::UnregisterEventSource(kServiceName);  // a missing source is no failure here
  auto fw = env.pieces.openFirewall([](std::string_view) {});
  // The service itself is gone by this point, so an engine that cannot be opened gives a warning
  // and exit code 0.
  if (!fw) {
    env.out("WARNING: the filter engine could not be opened to remove NUMIR's objects: " + fw.error().message());
    return ok();
  }
  Outcome o = removeObjects(env, **fw, false);
  if (!o.err.ok()) return o;
  env.out("NOTE: the data directory " + env.data_dir +
          " is left in place. It holds this device's identity and its desired state, and removing it would make a "
          "reinstall a new device.");
  (void)(*fw)->Close();  // done with it
  return ok();
}

Outcome cmdRemoveProtection(Env& env, const std::vector<std::string>& args) {
  FlagSet fs("remove-protection");
  bool yes = false;
  fs.Bool(&yes, "yes", "confirm: this machine will no longer be fail-closed");
  std::string ferr;
  if (auto code = fs.Parse(args, ferr)) {
    env.err(ferr);
    return {base::Error(), code};
  }
  // Consent is asked for before the service is queried or the firewall opened, so the command
  // without -yes changes nothing.
  if (!yes) {
    return fail(base::NewError(
        "this removes NUMIR's kill switch from this machine. Foreign traffic will leave directly until the service "
        "runs again. Pass -yes if that is what you want"));
  }
  if (auto s = refuseWhileRunning("removing its protection"); !s) return fail(s.error());
  auto fw = env.pieces.openFirewall([&](std::string_view l) { env.out("  " + std::string(l)); });
  // Here an engine that does not open is an error, unlike in uninstall, because removing the
  // filters is the whole purpose of the command.
  if (!fw) return fail(fw.error());
  Outcome o = removeObjects(env, **fw, true);
  if (!o.err.ok()) return o;
  env.out("this machine is no longer fail-closed. The desired state is UNCHANGED, so the service will arm again the "
          "next time it starts.");
  (void)(*fw)->Close();  // done with it
  return ok();
}

Outcome cmdReset(Env& env, const std::vector<std::string>& args) {
  FlagSet fs("reset");
  bool yes = false;
  fs.Bool(&yes, "yes", "confirm: this device's identity is discarded");
  std::string ferr;
  if (auto code = fs.Parse(args, ferr)) {
    env.err(ferr);
    return {base::Error(), code};
  }
  if (!yes) {
    return fail(base::NewError(
        "this discards the device's identity: the device registers again as a new one and loses what was bound to "
        "it. Pass -yes if that is what you want"));
  }
  // The identity lives in the state directory that the running service also uses, so it has to be
  // stopped before the reset.
  if (auto s = refuseWhileRunning("forgetting its identity"); !s) return fail(s.error());
  auto ctl = newControl(base::Join(env.data_dir, "state"), [&](std::string_view l) { env.out("  " + std::string(l)); });
  if (auto s = ctl->Reset(); !s) return fail(s.error());
  env.out("this device's identity has been discarded");
  return ok();
}

// Two separate answers are printed, one from the Service Control Manager and one from the service
// over the pipe. Either may fail, and the failure is itself part of the report, so the exit code
// is 0 in all cases.
Outcome cmdStatus(Env& env, const std::vector<std::string>&) {
  auto [st, err] = windowsscm::Query(kServiceName);
  if (base::Is(err, windowsscm::ErrNotInstalled)) {
    env.out("SCM: not installed");
  } else if (!err.ok()) {
    env.out("SCM: " + err.message());
  } else {
    env.out("SCM: " + st.String());
  }
  ipc::Request req;
  req.v = 1;
  req.op = std::string(ipc::kOpStatus);
  req.reason = "status";
  auto r = windowsipc::CallReq(base::Background(), req, env.pipe);
  if (!r) {
    env.out("service: " + r.error().message());
  } else {
    env.out("service: " + indentedStatus(r->status));
  }
  return ok();
}

Outcome cmdPipe(Env& env, std::string_view op, const std::vector<std::string>& args) {
  ipc::Request req;
  req.v = 1;
  req.op = std::string(op);
  // Words after the verb become the reason sent with the request: "disconnect back home" sends
  // "back home". Without them the reason is "command line".
  req.reason = args.empty() ? std::string("command line") : joined(args);
  auto r = windowsipc::CallReq(base::Background(), req, env.pipe);
  if (!r) return fail(r.error());
  // Printed before ok is examined, so a request the service turned down still shows the state it
  // was in.
  env.out(indentedStatus(r->status));
  if (!r->ok) return fail(base::NewError(r->error));
  return ok();
}

Outcome cmdRun(Env& env, const std::vector<std::string>&) {
  BuildOptions opts;
  opts.shutdown_limit = env.shutdown_limit;
  // The whole service is built before the Service Control Manager is contacted, so a build error
  // is found, logged and returned without Run being called.
  auto s = newService(env.pieces, env.data_dir, opts);
  if (!s) {
    // Under the service manager nobody reads standard error: the event log says why, and names
    // whoever holds the pipe's name when that is the cause.
    if (auto ev = env.pieces.openEventLog(kServiceName)) {
      (*ev)->report(windowsscm::kEventError, 5, "NUMIR could not start: " + s.error().message());
      (*ev)->Close();
    }
    return fail(s.error());
  }
  // The handler is given a reference to the service, which is therefore closed after Run has
  // returned and not before.
  serviceHandler h(**s);
  auto r = windowsscm::Run(kServiceName, h);
  (*s)->close();
  if (!r && base::Is(r.error(), windowsscm::ErrNotUnderSCM)) {
    return fail(base::NewError(
        "this process was not started by the Service Control Manager. Use `console` to run the same machine here, "
        "or `install` and `start` to run it as a service"));
  }
  if (!r) return fail(r.error());
  return ok();
}

Outcome cmdConsole(Env& env, const std::vector<std::string>& args) {
  FlagSet fs("console");
  bool connect = false;
  base::Duration dur;
  fs.Bool(&connect, "connect", "turn NUMIR on before running");
  fs.Duration(&dur, "for", "stop after this long (zero: until Ctrl+C)");
  std::string ferr;
  if (auto code = fs.Parse(args, ferr)) {
    env.err(ferr);
    return {base::Error(), code};
  }
  BuildOptions opts;
  opts.console = true;
  // The overrides are passed on here and not in cmdRun, so a service started by the Service
  // Control Manager does not get them.
  opts.env = env.overrides;
  opts.shutdown_limit = env.shutdown_limit;
  auto built = newService(env.pieces, env.data_dir, opts);
  if (!built) return fail(built.error());
  service& s = **built;
  auto run = base::WithCancel(base::Background());
  base::AfterFuncStop timer;
  // The cancel function is copied into the callback, which may run on another thread and needs
  // nothing from this stack frame.
  if (dur > base::Duration{}) timer = base::AfterDelay(dur, [c = run.cancel] { c(); });
  // Ctrl+C ends the run like -for does, so the machine is shut down and the report printed.
  std::function<void()> unhook;
  if (env.onInterrupt) unhook = env.onInterrupt([c = run.cancel] { c(); });
  // Stops the timer, waiting for a callback in progress, then takes out the interrupt hook and
  // cancels the context. It is called before s.close on both ways out once the context exists.
  auto finish = [&] {
    timer.StopAndWait();
    if (unhook) unhook();
    run.cancel();
  };
  if (connect) {
    // The wish to connect is recorded before the loop starts, so Run begins with it. If it is
    // refused, the loop is not entered and no report is printed.
    if (auto c = s.m->Connect("console"); !c) {
      finish();
      s.close();
      return fail(c.error());
    }
  }
  // Blocks until the context is cancelled or the machine stops by itself. The result is kept until
  // the end, so a failed run is still shut down and reported.
  auto r = s.m->Run(run.ctx, *s.wake, nullptr);
  // Shutdown gets a context of its own with a time limit, since run.ctx is usually cancelled by
  // now and could not bound the work.
  auto limit = base::WithTimeout(base::Background(), s.shutdown_limit);
  (void)s.m->Shutdown(limit.ctx);  // the report shows what it left
  limit.cancel();
  env.out("");
  env.out("--- journal ---");
  for (const auto& l : s.m->Journal()) env.out("  " + l);
  env.out("--- steps ---");
  for (const auto& l : s.m->Steps()) env.out("  " + l);
  env.out("--- status ---");
  env.out(indentedStatus(s.m->Status()));
  finish();
  s.close();
  if (!r) return fail(r.error());
  return ok();
}

// Starts one acceptance run in the service and waits for its record.
Outcome cmdFullCarry(Env& env, const std::vector<std::string>&) {
  ipc::Request req;
  req.v = 1;
  req.op = std::string(ipc::kOpFullCarry);
  req.reason = "command line: full-carry acceptance";
  auto started = windowsipc::CallReq(base::Background(), req, env.pipe);
  if (!started) return fail(started.error());
  if (!started->ok) return fail(base::NewError(started->error));
  // Env can supply both the clock and the sleep, which lets the ten-minute wait pass without real
  // time.
  base::Clock& clock = env.clock ? *env.clock : base::SystemClock();
  auto sleep = env.sleep ? env.sleep : [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.ns)); };
  const base::MonoTime since = clock.Monotonic();
  // The same request is used again for polling with its operation changed; its reason stays the
  // one given at the start.
  req.op = std::string(ipc::kOpStatus);
  for (;;) {
    // Measured on the monotonic clock, so setting the system time does not alter the limit. With
    // instant replies the polls come at 2, 4 and so on up to 600 seconds, and the test after the
    // 300th ends the wait.
    if (clock.Monotonic() - since >= 10 * base::Minute) return fail(base::NewError("the run did not finish in time"));
    sleep(2 * base::Second);
    auto st = windowsipc::CallReq(base::Background(), req, env.pipe);
    if (!st) return fail(st.error());
    const auto& acc = st->status.acceptance;
    // The service that took the run would show it until the next one: one that shows none
    // is a new life of the service, and the run is gone with the old one.
    if (!acc) {
      return fail(base::NewError(
          "the service no longer shows the run: it was restarted while the run was under way"));
    }
    // Any other state means the run is still under way, so the loop sleeps and asks again.
    if (acc->state != "done") continue;
    auto j = base::json::MarshalIndent(*acc, "", "  ");
    // The record is printed before its error is turned into the exit code, so a failed run shows
    // its details too.
    env.out(j ? *j : std::string("{}"));
    if (!acc->error.empty()) return fail(base::NewError(acc->error));
    return ok();
  }
}

Outcome cmdPlan(Env& env, const std::vector<std::string>& args) {
  FlagSet fs("plan");
  bool full = false;
  fs.Bool(&full, "full", "print every rule and every route");
  std::string ferr;
  if (auto code = fs.Parse(args, ferr)) {
    env.err(ferr);
    return {base::Error(), code};
  }
  // The printing is done by planReport; this function adds the flag and the exit code.
  if (auto s = planReport(env, full); !s) return fail(s.error());
  return ok();
}

}  // namespace

// Builds the registration that install uses for both a new service and an existing one. The image
// is the full command line, arguments included.
windowsscm::Spec spec(bool manual, std::string image) {
  windowsscm::Spec s;
  s.name = std::string(kServiceName);
  s.display_name = "NUMIR";
  s.description = "Keeps this computer's connection to NUMIR up, and keeps traffic from leaving it outside the tunnel "
                  "while it is on.";
  s.image_path = std::move(image);
  s.start_type = manual ? windowsscm::StartType::kDemand : windowsscm::StartType::kAuto;
  // BFE is the Base Filtering Engine, which the Windows Filtering Platform needs. The dependency
  // makes Windows start it before this service.
  s.dependencies = {"BFE"};
  s.sid_type = 1;
  // The first failure is followed by a restart after 5 seconds, the second after 20 and the third
  // after 120. The Service Control Manager repeats the last action for failures beyond the third.
  s.recovery = {24 * base::Hour,
                {{windowsscm::ActionType::kRestart, 5 * base::Second},
                 {windowsscm::ActionType::kRestart, 20 * base::Second},
                 {windowsscm::ActionType::kRestart, 120 * base::Second}},
                true};
  return s;
}

// Returns 0 for success, 1 for an error that was printed, 2 for a missing or unknown command, or
// the code the flag parser chose.
int Main(const std::vector<std::string>& args, Env& env) {
  if (args.empty()) {
    env.err(kUsage);
    return 2;
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Starts as a success, so the branches that assign nothing to it, such as tables and version,
  // end with 0.
  Outcome o;
  if (cmd == "run") {
    o = cmdRun(env, rest);
  } else if (cmd == "console") {
    o = cmdConsole(env, rest);
  } else if (cmd == "install") {
    o = cmdInstall(env, rest);
  } else if (cmd == "uninstall") {
    o = cmdUninstall(env, rest);
  } else if (cmd == "start") {
    if (auto s = windowsscm::Start(kServiceName, {}, kSCMLimit); !s) o = fail(s.error());
  } else if (cmd == "stop") {
    if (auto s = windowsscm::Stop(kServiceName, kSCMLimit); !s) o = fail(s.error());
  } else if (cmd == "status") {
    o = cmdStatus(env, rest);
  } else if (cmd == "connect" || cmd == "disconnect" || cmd == "repair") {
    // The three words are also the operation names sent over the pipe, so renaming one here would
    // change the request.
    o = cmdPipe(env, cmd, rest);
  } else if (cmd == "tables") {
    tablesReport(env);
  } else if (cmd == "full-carry") {
    o = cmdFullCarry(env, rest);
  } else if (cmd == "plan") {
    o = cmdPlan(env, rest);
  } else if (cmd == "reset") {
    o = cmdReset(env, rest);
  } else if (cmd == "remove-protection") {
    o = cmdRemoveProtection(env, rest);
  } else if (cmd == "version") {
    env.out(NUMIR_VERSION);
  } else {
    env.err(kUsage);
    return 2;
  }
  // Looked at before the error, because the parser's message has been printed already.
  if (o.exit) return *o.exit;
  if (!o.err.ok()) {
    env.err("numir-windows-service: " + o.err.message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace numir::service
