#include "cmd/numir-windows-service/checks.h"

#include <gtest/gtest.h>

#include "cmd/numir-windows-service/control.h"
#include "cmd/numir-windows-service/dataplane.h"
#include "cmd/numir-windows-service/service.h"
#include "cmd/numir-windows-service/stubfirewall_test.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/clientflow/transport.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/intents.h"

namespace numir::service {
namespace checks_test {

using base::testing::IsOk;

// Peers arrive as ready JSON objects joined by commas, so a row can list several by writing
// peer(a) + "," + peer(b).
std::string awgProfile(const std::string& peers) {
  return R"({"addresses":["10.9.0.7/24"],"tunnel":{"privateKey":"k","peers":[)" + peers + "]}}";
}
std::string peer(const std::string& endpoint) {
  return R"({"publicKey":"p","allowedIPs":["0.0.0.0/0"],"endpoint":")" + endpoint + R"("})";
}

// Besides collecting the keys it checks the role and source of each endpoint, so the tests that
// compare keys cover those two fields as well.
std::vector<std::string> keys(const std::vector<windowswfp::Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) {
    EXPECT_EQ(e.Role, "node");
    EXPECT_EQ(e.Src, "signed-document");
    out.push_back(e.Key());
  }
  return out;
}

TEST(CheckEndpoints, WhatARungDials) {
  const struct {
    const char* name;
    std::string profile;
    std::vector<std::string> want;
  } rows[] = {
      {"peers over udp, each once",
       awgProfile(peer("203.0.113.9:51820") + "," + peer("[2001:db8::9]:443") + "," + peer("203.0.113.9:51820")),
       {"v4/203.0.113.9/udp/51820", "v6/2001:db8::9/udp/443"}},
      {"a name, the placeholder and a port of 0 give nothing",
       awgProfile(peer("door.example:51820") + "," + peer("outer.carrier.invalid:0") + "," + peer("203.0.113.9:0")),
       {}},
      {"a v4-mapped peer is given as v4", awgProfile(peer("[::ffff:203.0.113.9]:51820")), {"v4/203.0.113.9/udp/51820"}},
      {"the outer endpoint and the ntls doors over tcp",
       R"({"addresses":["10.9.0.7/24"],"carrier":"ntls","tunnel":{"privateKey":"k","peers":[)" +
           peer("outer.carrier.invalid:0") +
           R"(]},"outer":{"kind":"ntls","endpoint":"198.51.100.4:443","ntls":{"version":2,"psk":"x","endpoints":[)"
           R"({"addr":"198.51.100.4","port":443},{"addr":"198.51.100.5","port":8443},{"addr":"door.example","port":443}]}}})",
       {"v4/198.51.100.4/tcp/443", "v4/198.51.100.5/tcp/8443"}},
      {"no profile", "", {}},
      {"not a profile", "[1,2]", {}},
  };
  // The order in want counts too: endpoints are compared in the order they were first seen, with
  // the peers ahead of the outer endpoint and the ntls doors.
  for (const auto& r : rows) {
    EXPECT_EQ(keys(checkEndpoints(routecheck::Rung{"door", "key", "awg", r.profile})), r.want) << r.name;
  }
}

// A firewall that records what the checks hold.
struct holdingFirewall : stubfirewall_test::StubFirewall {
  std::vector<std::vector<std::string>> held;  // by id - 1
  std::vector<int64_t> released;
  // A text here makes HoldCheck fail with it; empty lets holds through.
  std::string refuse;
  base::Result<int64_t> HoldCheck(const std::vector<windowswfp::Endpoint>& eps) override {
    if (!refuse.empty()) return base::Fail(base::NewError(refuse));
    held.push_back(keys(eps));
    // The id is the count after the push, so the first hold is 1 and its endpoints are held[0].
    return int64_t(held.size());
  }
  windowswfp::Applied ReleaseCheck(int64_t id) override {
    released.push_back(id);
    return {};
  }
};

// Stands in for the awg method: says what the firewall held while it ran.
struct seeingMethod : routecheck::Method {
  holdingFirewall* fw;
  int calls = 0;
  size_t heldDuring = 0, releasedDuring = 0;
  explicit seeingMethod(holdingFirewall* fw) : fw(fw) {}
  routecheck::Result Check(const base::Context&, const routecheck::Rung&, const routecheck::Env&) override {
    ++calls;
    // The counts are copied while the check is running. One hold and no release at this moment
    // shows that the permit came before the check and had not yet been taken back.
    heldDuring = fw->held.size();
    releasedDuring = fw->released.size();
    routecheck::Result r;
    r.Outcome = "ok";
    r.Stage = "data";
    return r;
  }
  std::string Family() const override { return "awg"; }
  bool Light() const override { return false; }
};

// The stand-ins point into the test; what was registered before comes back, or the plain
// method where there was none.
struct registryRestore {
  std::shared_ptr<routecheck::Method> awg = routecheck::lookup("awg");
  ~registryRestore() { routecheck::register_(awg ? awg : std::make_shared<routecheck::awgMethod>()); }
};

TEST(CheckPermits, TheDoorsAreHeldForTheLengthOfTheCheck) {
  registryRestore restore;
  holdingFirewall fw;
  auto seen = std::make_shared<seeingMethod>(&fw);
  routecheck::register_(seen);
  auto gate = std::make_shared<checkGate>(&fw, nullptr);
  RegisterCheckPermits(gate);
  // Were the wrappers nested, the single check below would leave two entries in fw.held.
  RegisterCheckPermits(gate);  // a second call wraps the method once
  ASSERT_EQ(routecheck::lookup("awg")->Family(), "awg");
  // Family and Light are answered by the wrapped method, so wrapping must not change what the
  // registry sees.
  EXPECT_FALSE(routecheck::lookup("awg")->Light());

  const routecheck::Rung rung{"door-b", "t1", "awg", awgProfile(peer("203.0.113.9:51820"))};
  std::vector<std::string> lines;
  routecheck::Env env;
  env.Log = [&](const std::string& l) { lines.push_back(l); };
  routecheck::Result r = routecheck::Check(base::Background(), rung, env);
  EXPECT_EQ(r.Outcome, "ok");
  ASSERT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->heldDuring, 1u) << "the check ran before its doors were permitted";
  EXPECT_EQ(seen->releasedDuring, 0u);
  ASSERT_EQ(fw.held.size(), 1u);
  EXPECT_EQ(fw.held[0], std::vector<std::string>{"v4/203.0.113.9/udp/51820"});
  // The id handed back is the one HoldCheck gave, and it is released once.
  EXPECT_EQ(fw.released, std::vector<int64_t>{1}) << "the permit outlived its check";

  // A rung that names no address runs without a hold.
  r = routecheck::Check(base::Background(), routecheck::Rung{"door-b", "t2", "awg", awgProfile(peer("d.example:1"))},
                        env);
  EXPECT_EQ(seen->calls, 2);
  EXPECT_EQ(fw.held.size(), 1u);

  // A refused permit is no verdict on the door, and the check does not run into the block.
  fw.refuse = "windowswfp: the engine is gone";
  r = routecheck::Check(base::Background(), rung, env);
  // Still 2: the inner method was not reached.
  EXPECT_EQ(seen->calls, 2);
  EXPECT_EQ(r.Outcome, "unsupported");
  EXPECT_EQ(r.Stage, "tcp");
  EXPECT_EQ(r.Why, "protect-refused");
  // The wrapper leaves Door unset in a refusal, so the name has to be filled in on the way back
  // through routecheck::Check.
  EXPECT_EQ(r.Door, "door-b");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "routecheck awg: tcp protect-refused (windowswfp: the engine is gone)");
  // With the firewall willing again, the next refusal can come from nothing but the closed gate,
  // and the logged line tells the two apart.
  fw.refuse.clear();
  gate->close();
  r = routecheck::Check(base::Background(), rung, env);
  EXPECT_EQ(seen->calls, 2);
  EXPECT_EQ(r.Why, "protect-refused");
  EXPECT_EQ(lines.back(), "routecheck awg: tcp protect-refused (service: the route checks' firewall is closed)");
}

TEST(CheckProtector, BindsToTheUplinkWhileTheTunnelIsUp) {
  const uint64_t tun = 0x77;
  const struct {
    const char* name;
    uint64_t tunnel;
    base::Result<windowsroute::Hop> hop;
    base::Status bind;
    std::string want;
    // The "bind refused" row expects 4 although it fails, because bind was called with that index
    // before it returned its error.
    uint32_t bound;  // 0: not bound
  } rows[] = {
      {"no tunnel: nothing to keep out of", 0, windowsroute::Hop{0x10, 4, {}}, base::Ok(), "", 0},
      {"the uplink", tun, windowsroute::Hop{0x10, 4, {}}, base::Ok(), "", 4},
      {"only the tunnel", tun, windowsroute::Hop{tun, 9, {}}, base::Ok(), "no uplink outside the tunnel", 0},
      {"no hop", tun, windowsroute::Hop{}, base::Ok(), "no uplink outside the tunnel", 0},
      {"no route", tun, base::Fail(base::NewError("windowsroute: no default route")), base::Ok(),
       "no uplink outside the tunnel: windowsroute: no default route", 0},
      {"bind refused", tun, windowsroute::Hop{0x10, 4, {}}, base::Fail(base::NewError("setsockopt: denied")),
       "the socket could not be bound to interface 4: setsockopt: denied", 4},
  };
  for (const auto& r : rows) {
    uint32_t bound = 0;
    // The hooks write into these three, so each row shows which socket was bound, to which
    // interface, and which adapter bestHop was told to avoid.
    int64_t bound_fd = 0;
    uint64_t avoided = 0;
    protectorHooks h;
    h.tunnel = [&] { return r.tunnel; };
    h.bestHop = [&](const base::IPAddr&, uint64_t avoid) {
      avoided = avoid;
      return r.hop;
    };
    h.bind = [&](int64_t fd, uint32_t index) {
      bound = index;
      bound_fd = fd;
      return r.bind;
    };
    checkProtector p(h);
    // 33 is handed on to the bind hook untouched; nothing here opens a real socket.
    EXPECT_EQ(p.ProtectControl(33), r.want) << r.name;
    EXPECT_EQ(bound, r.bound) << r.name;
    if (r.bound != 0) EXPECT_EQ(bound_fd, 33) << r.name;
    if (r.tunnel != 0) EXPECT_EQ(avoided, tun) << r.name;
    EXPECT_EQ(p.TunnelActive(), r.tunnel != 0) << r.name;
  }
  // With no hooks at all the missing tunnel hook is read as no tunnel, so the absent bestHop and
  // bind are not reached and the answer is success.
  EXPECT_EQ(checkProtector(protectorHooks{}).ProtectControl(3), "");
  EXPECT_FALSE(checkProtector(protectorHooks{}).TunnelActive());
}

// Stands in for the awg method over the real firewall: what the installed node permits were
// while it ran.
struct platformMethod : routecheck::Method {
  windowswfp::fakefwp::Platform& platform;
  std::vector<std::string> during;
  explicit platformMethod(windowswfp::fakefwp::Platform& p) : platform(p) {}
  routecheck::Result Check(const base::Context&, const routecheck::Rung&, const routecheck::Env&) override {
    // Emptied at the start of a run, so the names seen belong to the latest check alone.
    during.clear();
    for (const auto& f : platform.Filters()) {
      if (f.Name.find("[permit/node/") != std::string::npos) during.push_back(f.Name);
    }
    routecheck::Result r;
    // An outcome the permit wrapper does not produce, so a test that gets it back knows that this
    // method ran.
    r.Outcome = "no-answer";
    return r;
  }
  std::string Family() const override { return "awg"; }
  bool Light() const override { return false; }
};

// The service's own piece: the methods hold their doors in the service's firewall, the portable
// client dials through the protector, and both end with what the piece answered.
TEST(RouteChecksWiring, TheServicesPieceHoldsDoorsAndProtectsUntilItGoes) {
  registryRestore restore;
  windowswfp::fakefwp::Platform platform;
  auto fw = openFirewall(windowswfp::fakefwp::Platform::Api());
  ASSERT_THAT(fw, IsOk());
  // A policy is in force before the check starts, so the test sees the door's permits come and go
  // on top of installed filters rather than in an empty engine.
  ASSERT_THAT((*fw)->Apply(windowswfp::fakefwp::ConnectedIntent()).Err, IsOk());
  auto seen = std::make_shared<platformMethod>(platform);
  // Registered before routeChecks is called, since the wiring wraps whatever method it finds in
  // the registry at that moment.
  routecheck::register_(seen);

  std::string dir = *base::MkdirTemp(base::TempDir(), "checks-*");
  ControlPort control = newControl(base::Join(dir, "state"), nullptr);
  DataPlanePort dp =
      std::make_shared<realDataPlane>(std::make_shared<windowsroute::Store>(base::Join(dir, "routes.json")), nullptr);
  std::vector<std::string> lines;
  Opaque wired = SystemPieces().routeChecks(fw->get(), control, dp, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_NE(wired, nullptr);
  EXPECT_TRUE(clientflow::dialHooks().controlDialContext) << "the control plane dials without the protector";

  const routecheck::Rung rung{"door-b", "t1", "awg", awgProfile(peer("203.0.113.9:51820"))};
  routecheck::Result r = routecheck::Check(base::Background(), rung, routecheck::Env{});
  EXPECT_EQ(r.Outcome, "no-answer");
  size_t held = 0;
  // Each comparison adds 0 or 1. One door is expected to give two filters with its address, port
  // and protocol in their names.
  for (const auto& name : seen->during) held += name.find("203.0.113.9/udp/51820") != std::string::npos;
  EXPECT_EQ(held, 2u) << "the checked door was not permitted on both its layers during the check";
  // The check has returned by now, so its release must have removed both filters from the
  // platform.
  for (const auto& f : platform.Filters()) {
    EXPECT_EQ(f.Name.find("203.0.113.9"), std::string::npos) << "left behind: " << f.Name;
  }

  // The last reference goes here while fw is still open. The refusal that follows therefore comes
  // from the closed gate and not from a firewall that has been destroyed.
  wired.reset();
  EXPECT_FALSE(clientflow::dialHooks().controlDialContext) << "the protector outlived the service";
  r = routecheck::Check(base::Background(), rung, routecheck::Env{});
  EXPECT_EQ(r.Why, "protect-refused") << "a check ran unheld after the service's firewall went";
  (void)base::RemoveAll(dir);  // best effort
}

}  // namespace checks_test
}  // namespace numir::service
