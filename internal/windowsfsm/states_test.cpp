#include "internal/windowsfsm/states.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace numir::windowsfsm {
namespace states_test {

TEST(States, EveryStateHasARowAndEdgesOnlyToStates) {
  ASSERT_EQ(States().size(), 11u);
  for (const State& s : States()) {
    EXPECT_TRUE(Valid(s)) << s;
    EXPECT_TRUE(CanTransition(s, s)) << s;
    EXPECT_FALSE(Invariants(s).Phase.empty()) << s;
    for (const State& to : Edges(s)) EXPECT_TRUE(Valid(to)) << s << " -> " << to;
  }
  for (std::string_view bad : {"stopped", "", "CONNECTED ", "Reboot"}) {
    EXPECT_FALSE(Valid(bad)) << bad;
    EXPECT_FALSE(CanTransition(bad, bad)) << bad;
    EXPECT_EQ(Phase(bad), "error") << bad;
    EXPECT_FALSE(Armed(bad)) << bad;
    EXPECT_EQ(Invariants(bad), Invariant{}) << bad;
    EXPECT_TRUE(Edges(bad).empty()) << bad;
  }
}

TEST(States, InvariantRowsAndRetryTexts) {
  struct Row {
    State s;
    bool armed, permit, adapter, routes;
    const char* phase;
  };
  const Row rows[] = {
      {STOPPED, 0, 0, 0, 0, "disconnected"},  {STARTING, 0, 0, 0, 0, "connecting"},
      {PROTECTING, 1, 0, 0, 0, "connecting"}, {DISCOVERING, 1, 0, 0, 0, "connecting"},
      {CONNECTING, 1, 1, 1, 0, "connecting"}, {CONNECTED, 1, 1, 1, 1, "connected"},
      {DEGRADED, 1, 1, 1, 1, "recovering"},   {FAILING_OVER, 1, 1, 1, 1, "recovering"},
      {RECOVERING, 1, 0, 0, 0, "recovering"}, {BLOCKED, 1, 0, 0, 0, "blocked"},
      {STOPPING, 1, 0, 0, 0, "disconnected"},
  };
  for (const Row& r : rows) {
    Invariant i = Invariants(r.s);
    EXPECT_EQ(i.Armed, r.armed) << r.s;
    EXPECT_EQ(i.TunnelPermit, r.permit) << r.s;
    EXPECT_EQ(i.Adapter, r.adapter) << r.s;
    EXPECT_EQ(i.Routes, r.routes) << r.s;
    EXPECT_EQ(i.Phase, r.phase) << r.s;
    EXPECT_EQ(Phase(r.s), r.phase) << r.s;
    EXPECT_EQ(Armed(r.s), r.armed) << r.s;
  }
  // The dashes are em dashes between blanks, byte for byte.
  EXPECT_EQ(Invariants(STOPPED).Retry,
            "none \xE2\x80\x94 the user's intent is OFF, or the service is not running");
  EXPECT_EQ(Invariants(BLOCKED).Retry,
            "none \xE2\x80\x94 a terminal fault needs the user, and the machine stays closed");
  EXPECT_EQ(Invariants(STOPPING).Retry, "none");
  EXPECT_EQ(Invariants(RECOVERING).Retry,
            "clientladder.DelayMs, then DormantMs once the ladder is exhausted");
}

TEST(States, EdgeCases) {
  struct Case {
    State from, to;
    bool want;
  };
  const Case cases[] = {
      {STOPPED, STARTING, true},       {STOPPED, PROTECTING, false},
      {CONNECTED, FAILING_OVER, false}, {CONNECTING, FAILING_OVER, true},
      {DEGRADED, FAILING_OVER, true},  {BLOCKED, STOPPED, false},
      {FAILING_OVER, BLOCKED, true},   {CONNECTED, BLOCKED, false},
      {DEGRADED, BLOCKED, false},      {BLOCKED, DISCOVERING, true},
      {BLOCKED, PROTECTING, true},     {BLOCKED, STOPPING, true},
      {STOPPING, STOPPED, true},       {STARTING, STOPPED, true},
      {"reboot", STOPPED, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CanTransition(c.from, c.to), c.want) << c.from << " -> " << c.to;
  // Only STARTING (intent off at start-up) and STOPPING lead to STOPPED.
  for (const State& s : States()) {
    if (s == STOPPED) continue;
    bool to_stopped = CanTransition(s, STOPPED);
    EXPECT_EQ(to_stopped, s == STOPPING || s == STARTING) << s;
  }
  EXPECT_EQ((TransitionError{CONNECTED, FAILING_OVER, "a test"}).Text(),
            "windowsfsm: CONNECTED -> FAILING_OVER is not an edge in this machine (a test)");
}

TEST(States, CheckOrder) {
  const std::string full =
      "bootstrap -> arm-protection -> repair -> discover -> update-policy -> permit-node -> "
      "create-adapter -> permit-tunnel -> configure-engine -> handshake -> install-routes -> "
      "settle-publication -> declare-connected";
  EXPECT_EQ(stepsString(ConnectOrdering()), full);
  std::vector<Step> without_settle;
  for (const Step& s : ConnectOrdering())
    if (s != "settle-publication") without_settle.push_back(s);
  struct Case {
    std::vector<Step> steps;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {{}, ""},
      {{"bootstrap", "bootstrap"}, ""},
      {ConnectOrdering(), ""},
      {without_settle, ""},
      {{"bootstrap", "arm-protection", "repair", "bootstrap"},
       "windowsfsm: bootstrap came after repair; the connect ordering is " + full},
      {{"bootstrap", "discover", "repair"},
       "windowsfsm: repair came after discover; the connect ordering is " + full},
      {{"create-adapter"}, "windowsfsm: an adapter was created before the machine was armed"},
      {{"install-routes"}, "windowsfsm: routes were installed before any handshake was proved"},
      {{"declare-connected"}, "windowsfsm: the machine declared CONNECTED without arm-protection"},
      {{"arm-protection", "permit-node", "create-adapter", "permit-tunnel", "configure-engine",
        "handshake", "declare-connected"},
       "windowsfsm: the machine declared CONNECTED without install-routes"},
      {{"bootstrap", "reboot"}, "windowsfsm: \"reboot\" is not a step in the connect ordering"},
      // The not-a-step rule wins over an ordering fault found later.
      {{"discover", "repair", "reboot"},
       "windowsfsm: repair came after discover; the connect ordering is " + full},
      // The declared-CONNECTED rule is checked before the adapter rule.
      {{"create-adapter", "declare-connected"},
       "windowsfsm: the machine declared CONNECTED without arm-protection"},
  };
  for (const Case& c : cases) {
    base::Status st = CheckOrder(c.steps);
    if (c.want.empty())
      EXPECT_THAT(st, base::testing::IsOk()) << stepsString(c.steps);
    else
      EXPECT_EQ(st.error().message(), c.want) << stepsString(c.steps);
  }
}

TEST(States, TablesPrintEveryTable) {
  std::string t = Tables();
  for (const State& s : States()) EXPECT_NE(t.find(s), std::string::npos) << s;
  EXPECT_NE(t.find(stepsString(TeardownOrdering())), std::string::npos);
  EXPECT_NE(t.find("STOPPING     -> STOPPED\n"), std::string::npos) << t;
  EXPECT_NE(t.find("12 declare-connected"), std::string::npos) << t;
  EXPECT_NE(t.find(Invariants(CONNECTING).Retry), std::string::npos);
}

}  // namespace states_test
}  // namespace numir::windowsfsm
