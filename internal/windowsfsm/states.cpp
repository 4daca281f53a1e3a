#include "internal/windowsfsm/states.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/format.h"

namespace numir::windowsfsm {

namespace {

struct StateTables {
  std::vector<State> states;
  std::map<std::string, Invariant, std::less<>> inv;
  std::map<std::string, std::vector<State>, std::less<>> edges;
  std::vector<Step> connect;
  std::vector<Step> teardown;
  std::map<std::string, int, std::less<>> rank;
};

const StateTables& statesTables() {
  static const StateTables t = [] {
    StateTables t;
    t.states = {STOPPED, STARTING, PROTECTING, DISCOVERING, CONNECTING, CONNECTED,
                DEGRADED, FAILING_OVER, RECOVERING, BLOCKED, STOPPING};
    auto row = [&](const State& s, bool a, bool tp, bool ad, bool ro, const char* phase,
                   const char* retry) { t.inv[s] = Invariant{a, tp, ad, ro, retry, phase}; };
    row(STOPPED, 0, 0, 0, 0, "disconnected",
        "none \u2014 the user's intent is OFF, or the service is not running");
    row(STARTING, 0, 0, 0, 0, "connecting",
        "none \u2014 Repair() reconciles whatever a previous life left behind");
    row(PROTECTING, 1, 0, 0, 0, "connecting", "immediate \u2014 this is the doorway to Discovering");
    row(DISCOVERING, 1, 0, 0, 0, "connecting", "clientladder.DelayMs on the attempt counter");
    row(CONNECTING, 1, 1, 1, 0, "connecting", "one handshake window per rung; then the ladder");
    row(CONNECTED, 1, 1, 1, 1, "connected", "none \u2014 the machine watches instead");
    row(DEGRADED, 1, 1, 1, 1, "recovering",
        "a short re-check, so a two-second stumble is not a failover");
    row(FAILING_OVER, 1, 1, 1, 1, "recovering",
        "one candidate at a time, old and new both permitted");
    row(RECOVERING, 1, 0, 0, 0, "recovering",
        "clientladder.DelayMs, then DormantMs once the ladder is exhausted");
    row(BLOCKED, 1, 0, 0, 0, "blocked",
        "none \u2014 a terminal fault needs the user, and the machine stays closed");
    row(STOPPING, 1, 0, 0, 0, "disconnected", "none");
    t.edges[STOPPED] = {STARTING};
    t.edges[STARTING] = {STOPPED, PROTECTING, BLOCKED, STOPPING};
    t.edges[PROTECTING] = {DISCOVERING, RECOVERING, BLOCKED, STOPPING};
    t.edges[DISCOVERING] = {CONNECTING, RECOVERING, BLOCKED, PROTECTING, STOPPING};
    t.edges[CONNECTING] = {CONNECTED, FAILING_OVER, RECOVERING, BLOCKED, STOPPING};
    t.edges[CONNECTED] = {DEGRADED, RECOVERING, STOPPING};
    t.edges[DEGRADED] = {CONNECTED, FAILING_OVER, RECOVERING, STOPPING};
    t.edges[FAILING_OVER] = {CONNECTING, RECOVERING, BLOCKED, STOPPING};
    t.edges[RECOVERING] = {DISCOVERING, BLOCKED, PROTECTING, STOPPING};
    t.edges[BLOCKED] = {DISCOVERING, PROTECTING, STOPPING};
    t.edges[STOPPING] = {STOPPED};
    t.connect = {"bootstrap",      "arm-protection",   "repair",           "discover",
                 "update-policy",  "permit-node",      "create-adapter",   "permit-tunnel",
                 "configure-engine", "handshake",      "install-routes",   "settle-publication",
                 "declare-connected"};
    t.teardown = {"install-routes", "configure-engine", "create-adapter", "permit-tunnel",
                  "arm-protection"};
    for (size_t i = 0; i < t.connect.size(); ++i) t.rank[t.connect[i]] = static_cast<int>(i);
    return t;
  }();
  return t;
}

}  // namespace

std::string TransitionError::Text() const {
  return base::Sprintf("windowsfsm: %s -> %s is not an edge in this machine (%s)", From, To, Why);
}

const std::vector<State>& States() { return statesTables().states; }
const std::vector<Step>& ConnectOrdering() { return statesTables().connect; }
const std::vector<Step>& TeardownOrdering() { return statesTables().teardown; }

const std::vector<State>& Edges(std::string_view from) {
  static const std::vector<State> none;
  const auto& e = statesTables().edges;
  auto it = e.find(from);
  return it == e.end() ? none : it->second;
}

bool Valid(std::string_view s) { return statesTables().inv.contains(s); }

Invariant Invariants(std::string_view s) {
  const auto& inv = statesTables().inv;
  auto it = inv.find(s);
  return it == inv.end() ? Invariant{} : it->second;
}

std::string Phase(std::string_view s) { return Valid(s) ? Invariants(s).Phase : "error"; }

bool Armed(std::string_view s) { return Invariants(s).Armed; }

bool CanTransition(std::string_view from, std::string_view to) {
  if (from == to) return Valid(from);
  const auto& e = Edges(from);
  return std::find(e.begin(), e.end(), to) != e.end();
}

std::string stepsString(const std::vector<Step>& steps) {
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i) out += " -> ";
    out += steps[i];
  }
  return out;
}

base::Status CheckOrder(const std::vector<Step>& steps) {
  const auto& rank = statesTables().rank;
  int prev = -1;
  const Step* prev_step = nullptr;
  std::set<std::string, std::less<>> seen;
  for (const Step& s : steps) {
    auto it = rank.find(s);
    if (it == rank.end())
      return base::Fail(base::Errorf("windowsfsm: %q is not a step in the connect ordering", s));
    if (it->second < prev)
      return base::Fail(base::Errorf("windowsfsm: %s came after %s; the connect ordering is %s", s,
                          *prev_step, stepsString(ConnectOrdering())));
    prev = it->second;
    prev_step = &s;
    seen.insert(s);
  }
  if (seen.contains("declare-connected")) {
    for (const char* need : {"arm-protection", "permit-node", "create-adapter", "permit-tunnel",
                             "configure-engine", "handshake", "install-routes"}) {
      if (!seen.contains(need))
        return base::Fail(base::Errorf("windowsfsm: the machine declared CONNECTED without %s", need));
    }
  }
  if (seen.contains("create-adapter") && !seen.contains("arm-protection"))
    return base::Fail(base::NewError("windowsfsm: an adapter was created before the machine was armed"));
  if (seen.contains("install-routes") && !seen.contains("handshake"))
    return base::Fail(base::NewError("windowsfsm: routes were installed before any handshake was proved"));
  return {};
}

std::string Tables() {
  std::string out = "states and their invariants:\n";
  auto flag = [](bool b) { return b ? "1" : "0"; };
  for (const State& s : States()) {
    Invariant i = Invariants(s);
    out += base::Sprintf("  %-12s armed=%s tunnelPermit=%s adapter=%s routes=%s phase=%s retry=%s\n",
                         s, flag(i.Armed), flag(i.TunnelPermit), flag(i.Adapter), flag(i.Routes),
                         i.Phase, i.Retry);
  }
  out += "edges:\n";
  for (const State& s : States()) {
    std::string to;
    for (const State& e : Edges(s)) to += (to.empty() ? "" : ", ") + e;
    out += base::Sprintf("  %-12s -> %s\n", s, to);
  }
  out += "connect ordering:\n";
  for (size_t i = 0; i < ConnectOrdering().size(); ++i)
    out += base::Sprintf("  %2d %s\n", static_cast<int>(i), ConnectOrdering()[i]);
  out += "teardown ordering:\n  " + stepsString(TeardownOrdering()) + "\n";
  return out;
}

}  // namespace numir::windowsfsm
