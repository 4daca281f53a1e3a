#include <string>

#include "cmd/numir-windows-service/commands.h"
#include "cmd/numir-windows-service/dir.h"
#include "internal/base/format.h"
#include "internal/windowsfsm/states.h"

namespace numir::service {

namespace {

std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

const char* flagText(bool b) { return b ? "true" : "false"; }

}  // namespace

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
