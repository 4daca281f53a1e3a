#include <string>

#include "cmd/numir-windows-service/commands.h"
#include "cmd/numir-windows-service/dir.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/door/door.h"
#include "internal/windowsfsm/ports.h"
#include "internal/windowsfsm/states.h"
#include "internal/windowsroute/plan.h"
#include "internal/windowswfp/compile.h"

namespace numir::service {

namespace {

std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

const char* flagText(bool b) { return b ? "true" : "false"; }

// A text of whole lines, each ending in a newline, line by line.
void outLines(Env& env, std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) nl = text.size();
    env.out(text.substr(0, nl));
    text.remove_prefix(std::min(text.size(), nl + 1));
  }
}

// Why the state directory cannot be read, if it cannot: an account that is not an
// administrator may not list it or open the door state inside it. A directory that does
// not exist yet holds nothing to miss.
base::Error stateUnreadable(const std::string& dir) {
  if (auto l = base::ReadDir(dir); !l) return base::Is(l.error(), base::ErrNotExist) ? base::Error() : l.error();
  if (auto f = base::ReadFile(base::Join(dir, door::kStateFile)); !f && !base::Is(f.error(), base::ErrNotExist)) {
    return f.error();
  }
  return base::Error();
}

}  // namespace

base::Status planReport(Env& env, bool full) {
  const std::string state = base::Join(env.data_dir, "state");
  if (base::Error why = stateUnreadable(state)) {
    env.out(base::Sprintf(
        "WARNING: the state directory %s could not be read (%s); what follows is built from the doors and lists "
        "built into this program, not from what this device holds. Run plan as an administrator to see that.",
        state, base::WithoutPath(why).message()));
  }
  ControlPort port = env.pieces.newControl(state, [](std::string_view) {});
  windowsfsm::Control* ctl = port.get();
  if (!ctl) return base::Fail(base::NewError("this build has no control port"));
  NUMIR_TRY(windowsfsm::Bootstrap b, ctl->Bootstrap());

  env.out("== WHAT THIS DEVICE WOULD ENFORCE ==");
  for (const auto& l : b.Provenance) env.out("  " + l);

  windowswfp::Intent in;
  in.State = windowswfp::kStateProtecting;
  in.Persistent = true;
  in.TunnelLUID = 0;
  in.Policy = b.Policy;
  in.Bootstrap = b.Doors;
  in.AllowLAN = false;
  NUMIR_TRY(windowswfp::Set set, windowswfp::Compile(in));
  env.out("");
  env.out(base::Sprintf("firewall : %d filters, digest %s, protects=%v", static_cast<int64_t>(set.Rules.size()),
                        set.Digest(), set.Protects()));

  windowsroute::Input ri;
  ri.TunnelLUID = 0xFFFF000000000001ull;
  ri.TunnelIndex = 65535;
  ri.Inner = {*base::ParsePrefix("10.7.0.5/32")};
  ri.Split = b.Split;
  ri.V4Hop = windowsroute::Hop{0x0001000000000004ull, 4, *base::ParseAddr("192.168.1.1")};
  for (const auto& d : b.Doors) ri.Pins.push_back(d.Addr);
  ri.MaxRoutes = 8192;
  env.out("");
  if (auto plan = windowsroute::Build(ri)) {
    outLines(env, plan->String());
  } else {
    env.out("routes   : the plan does not build: " + plan.error().message());
  }

  if (full) {
    env.out("");
    env.out("-- every filter, in the order WFP arbitrates --");
    outLines(env, set.String());
  }
  env.out("");
  env.out("NOTHING WAS INSTALLED. This command needs no privilege and touches no firewall, no adapter and no route.");
  return base::Ok();
}

void tablesReport(Env& env) {
  using namespace windowsfsm;
  auto row = [](const std::vector<std::string>& cells) {
    static constexpr size_t kWidths[] = {13, 6, 7, 8, 7, 13};
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) line += " ";
      line += i < std::size(kWidths) ? padded(cells[i], kWidths[i]) : cells[i];
    }
    return line;
  };
  env.out("== THE STATES, AND WHAT MUST BE TRUE IN EACH ==");
  env.out(row({"STATE", "ARMED", "TUNNEL", "ADAPTER", "ROUTES", "USER SEES", "WHAT IT DOES ABOUT TIME"}));
  for (const State& s : States()) {
    Invariant i = Invariants(s);
    env.out(row({s, flagText(i.Armed), flagText(i.TunnelPermit), flagText(i.Adapter), flagText(i.Routes), i.Phase,
                 i.Retry}));
  }

  env.out("");
  env.out("== THE EDGES ==");
  for (const State& s : States()) {
    std::string to;
    for (const State& e : Edges(s)) to += (to.empty() ? "" : ", ") + e;
    env.out(padded(s, 13) + " -> " + (to.empty() ? "(none)" : to));
  }

  auto ordering = [&](std::string_view heading, const std::vector<Step>& steps) {
    env.out("");
    env.out(heading);
    for (size_t i = 0; i < steps.size(); ++i) env.out(base::Sprintf("  %2d. %s", static_cast<int64_t>(i + 1), steps[i]));
  };
  ordering("== THE CONNECT ORDERING ==", ConnectOrdering());
  ordering("== THE TEARDOWN ORDERING ==", TeardownOrdering());

  env.out("");
  env.out("== WHAT THE INSTALLER REGISTERS ==");
  if (auto exe = env.pieces.executable()) {
    windowsscm::Spec sp = spec(false, windowsscm::CommandLine(*exe, {"run"}));
    if (sp.Validate()) env.out(sp.String());
  }

  env.out("");
  env.out("== THE CONTROL PIPE ==");
  env.out("  name : " + (env.pipe.address.empty() ? windowsipc::DefaultAddress() : env.pipe.address));
  env.out("  DACL : " + std::string(kPipeSDDL));
  env.out("  who may do what:");
  for (std::string_view op : {ipc::kOpStatus, ipc::kOpConnect, ipc::kOpDisconnect, ipc::kOpRepair}) {
    std::string roles;
    for (std::string_view role : {ipc::kRoleInteractive, ipc::kRoleAdmin, ipc::kRoleSystem, ipc::kRoleUnknown}) {
      if (ipc::Authorize(op, role).ok()) roles += (roles.empty() ? "" : ", ") + std::string(role);
    }
    env.out("    " + padded(op, 11) + " " + roles);
  }

  env.out("");
  env.out("== THE DATA DIRECTORY ==");
  env.out("  path : " + env.data_dir);
  env.out("  DACL : " + std::string(kDataDirSDDL));

  env.out("");
  env.out("== THE VIABILITY JUDGE ==");
  const Judge& j = kServiceJudge;
  env.out("  first handshake must arrive within        " + j.grace.String());
  env.out("  and " + j.peer_grace.String() + " longer while the node may not");
  env.out("      yet hold this device's key");
  env.out("  a handshake older than this is dead       " + j.dead_after.String());
  env.out("  after a wake, re-prove within             " + j.wake_grace.String());
}

}  // namespace numir::service
