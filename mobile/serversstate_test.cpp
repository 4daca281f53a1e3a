#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "mobile/servers.h"

namespace numir::mobile {
namespace serversstate_test {

const base::Time kT0 = base::Time::FromUnix(1767225600);

TEST(ServersCtxParse, UnusableTextIsTheEmptyContextAndPhasesAreNormalised) {
  struct Case {
    std::string text;
    bool empty;
    std::string phase, live;
  };
  const std::vector<Case> cases = {
      {"", true, "off", ""},
      {"  null \n", true, "off", ""},
      {R"({"phase":"connected","liveNo)", true, "off", ""},
      {R"([{"phase":"connected"}])", true, "off", ""},
      {R"({"phase":"sleeping","liveNode":"n1"})", false, "moving", "n1"},
      {R"({"liveNode":"n1"})", false, "moving", "n1"},
      {R"({"phase":"off","liveNode":"n1"})", false, "off", ""},
      {R"({"phase":"connected","liveNode":"n1","other":[1,2]})", false, "connected", "n1"},
  };
  for (const Case& k : cases) {
    auto [sc, empty] = parseServersCtx(k.text);
    EXPECT_EQ(empty, k.empty) << k.text;
    EXPECT_EQ(sc.phase, k.phase) << k.text;
    EXPECT_EQ(sc.liveNode, k.live) << k.text;
  }
  auto [sc, empty] = parseServersCtx(R"({"facts":{"transport":"wifi","netId":"f-1"},"validated":true})");
  EXPECT_EQ(sc.attachment(), "f-1");
  EXPECT_TRUE(sc.validated);
  std::tie(sc, empty) = parseServersCtx(R"({"facts":{"transport":"wifi","netId":"f-1"},"netId":"p-1"})");
  EXPECT_EQ(sc.attachment(), "p-1");
}

TEST(ServersCtxParse, TheNetworkPartOfAKey) {
  EXPECT_EQ(statusNet("t=wifi;w=abc;att=123456;e=abcdef"), "t=wifi;w=abc");
  EXPECT_EQ(statusNet("t=wifi;w=abc;e=abcdef"), "t=wifi;w=abc");
  EXPECT_EQ(statusNet("t=cellular;att=1;e=x;e=y"), "t=cellular");
  EXPECT_EQ(statusNet("t=wired"), "t=wired");
}

serversCtx ctxOf(std::string phase, std::string live = "") {
  serversCtx sc;
  sc.phase = std::move(phase);
  sc.liveNode = std::move(live);
  return sc;
}

TEST(ServersDirObserve, KeysLeftNetworksAndTheConnectedPhase) {
  serversDirState st;
  st.observe("t=wifi;w=a;e=1", kT0, ctxOf("connected", "n1"));
  EXPECT_TRUE(st.keySince.IsZero());
  EXPECT_TRUE(st.connectedSince.IsZero());  // the first observation was already connected
  EXPECT_FALSE(st.left);
  {
    std::lock_guard g(st.mu);
    EXPECT_TRUE(st.restartRead("t=wifi;w=a;e=1"));
    EXPECT_FALSE(st.restartRead("t=wifi;w=a;e=2"));  // the last observation was another key of it
    EXPECT_TRUE(st.restartRead("t=wifi;w=b;e=1"));
  }
  st.mem.emplace();
  st.memKey = "t=wifi;w=a;e=1";
  st.observe("t=wifi;w=b;e=1", kT0.Add(base::Second), ctxOf("moving"));
  EXPECT_EQ(st.keySince, kT0.Add(base::Second));
  ASSERT_TRUE(st.left);
  EXPECT_EQ(*st.left, std::set<std::string>{"t=wifi;w=a"});
  EXPECT_FALSE(st.mem);
  EXPECT_TRUE(st.memKey.empty());
  {
    std::lock_guard g(st.mu);
    EXPECT_FALSE(st.restartRead("t=wifi;w=a;e=9"));  // the device left that network
  }
  st.observe("t=wifi;w=b;e=1", kT0.Add(2 * base::Second), ctxOf("connected", "n2"));
  EXPECT_EQ(st.connectedSince, kT0.Add(2 * base::Second));
  st.observe("t=wifi;w=b;e=1", kT0.Add(3 * base::Second), ctxOf("off"));
  EXPECT_TRUE(st.connectedSince.IsZero());

  // Past 64 networks left every network counts as left.
  for (int i = 0; i < 63; ++i) st.observe("t=wifi;w=x" + std::to_string(i), kT0, ctxOf("off"));
  EXPECT_FALSE(st.leftAll);
  EXPECT_EQ(st.left->size(), 64u);
  st.observe("t=wired", kT0, ctxOf("off"));
  EXPECT_TRUE(st.leftAll);
  EXPECT_FALSE(st.left);
  std::lock_guard g(st.mu);
  EXPECT_FALSE(st.restartRead("t=wired"));
  EXPECT_FALSE(st.restartRead("t=cellular;op=1"));
}

TEST(ServersDirObserve, AChangeOfKeyPhaseOrLiveNodeSupersedesTheSweep) {
  struct Case {
    std::string key, phase, live;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"t=wired", "connected", "n1", false},
      {"t=wired;e=2", "connected", "n1", true},
      {"t=wired", "moving", "n1", true},
      {"t=wired", "connected", "n2", true},
  };
  for (const Case& k : cases) {
    serversDirState st;
    auto run = newSweepRun("t=wired", "auto");
    run->phase = "connected";
    run->live = "n1";
    ASSERT_TRUE(registerSweep(st, run));
    st.observe(k.key, kT0, ctxOf(k.phase, k.live));
    EXPECT_EQ(superseded(*run), k.cancelled) << k.key << " " << k.phase << " " << k.live;
    if (k.cancelled) EXPECT_EQ(run->scope.ctx.Cause().message(), kSweepChanged);
    EXPECT_EQ(st.sweep, run);  // registered until it finishes
    auto [last, empty] = st.lastCtx();
    EXPECT_FALSE(empty);
    EXPECT_EQ(last.phase, k.phase);
    finish(st, run);
  }
  serversDirState fresh;
  auto [last, empty] = fresh.lastCtx();
  EXPECT_TRUE(empty);
  EXPECT_EQ(last.phase, "off");
}

}  // namespace serversstate_test
}  // namespace numir::mobile
