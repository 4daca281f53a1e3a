#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/awginproc/testutil_test.h"
#include "internal/base/json.h"
#include "mobile/core.h"
#include "mobile/internal.h"
#include "mobile/testutil_test.h"
#include "mobile/tunnel.h"

namespace numir::mobile {
namespace outer_test {

const base::MonoTime kT0{base::Hour.ns};
base::MonoTime At(int64_t ms) { return kT0 + ms * base::Millisecond; }

struct FakeNtls : ntlsLink {
  std::atomic<bool> up{false}, proven{false}, exhausted{false};
  std::string report;
  bool Up() override { return up; }
  bool Proven() override { return proven; }
  bool FirstPassExhausted() override { return exhausted; }
  std::string FirstPassReport() override { return report; }
  std::string Remote() override { return "192.0.2.7:443"; }
  std::string LocalAddr() override { return "127.0.0.1:40001"; }
  std::string StatusJSON() override { return "{}"; }
  base::Status Close() override { return base::Ok(); }
};

struct Ntls {
  FakeNtls* link;
  std::shared_ptr<ntlsCarrier> carrier;
  int nudges = 0;
  std::vector<std::string> lines;
  explicit Ntls(int64_t endpoints) {
    auto l = std::make_unique<FakeNtls>();
    link = l.get();
    carrier = std::make_shared<ntlsCarrier>(
        std::move(l), kT0, endpoints, [this] { return int64_t(nudges++ * 0); },
        [this](const std::string& s) { lines.push_back(s); });
  }
};

TEST(NtlsLiveness, AllowancesByEndpointCount) {
  struct Case {
    int64_t endpoints, at_ms;
    std::string want;
  };
  const Case cases[] = {
      {1, 3999, ""},
      {1, 4000, "connect:ntls session did not come up within 4000ms"},
      {0, 4000, "connect:ntls session did not come up within 4000ms"},
      {2, 9499, ""},
      {2, 9500, "connect:ntls session did not come up within 9500ms on 2 endpoints"},
      {3, 13999, ""},
      {3, 14000, "connect:ntls session did not come up within 14000ms on 3 endpoints"},
  };
  for (const auto& c : cases) {
    Ntls n(c.endpoints);
    EXPECT_EQ(n.carrier->doomedAt(At(c.at_ms)), c.want) << c.endpoints << " " << c.at_ms;
    EXPECT_EQ(n.carrier->pending(At(c.at_ms)), c.want.empty()) << c.endpoints << " " << c.at_ms;
  }
}

TEST(NtlsLiveness, AnExhaustedFirstPassIsDoomedAtOnce) {
  Ntls n(3);
  n.link->exhausted = true;
  n.link->report = "connect:all 3 addresses refused the connection";
  EXPECT_EQ(n.carrier->doomedAt(At(10)), "connect:all 3 addresses refused the connection (ntls first pass)");
  n.link->report = "";
  EXPECT_EQ(n.carrier->doomedAt(At(10)),
            "connect:ntls session did not come up on any of 3 endpoints (each given 4000ms)");
  // One endpoint is judged by its allowance alone.
  Ntls one(1);
  one.link->exhausted = true;
  one.link->report = "connect:x";
  EXPECT_EQ(one.carrier->doomedAt(At(10)), "");
}

TEST(NtlsLiveness, ProvenOnceIsNeverDoomedAndTheNudgeIsSentOnce) {
  Ntls n(1);
  n.link->up = true;
  EXPECT_EQ(n.carrier->doomedAt(At(1000)), "");  // first seen up
  EXPECT_EQ(n.carrier->doomedAt(At(1499)), "");
  EXPECT_EQ(n.nudges, 0);
  EXPECT_EQ(n.carrier->doomedAt(At(1500)), "");
  EXPECT_EQ(n.nudges, 1);
  EXPECT_EQ(n.lines, std::vector<std::string>{
                         "ntls session up 500ms (on 192.0.2.7:443) with no tunnel handshake: handshake re-sent for 0 peer(s)"});
  EXPECT_EQ(n.carrier->doomedAt(At(5000)), "");
  EXPECT_EQ(n.nudges, 1);

  // Up but never proven: a later check that finds it down judges the allowance again.
  n.link->up = false;
  EXPECT_EQ(n.carrier->doomedAt(At(6000)), "connect:ntls session did not come up within 4000ms");
  n.link->up = true;
  n.link->proven = true;
  EXPECT_EQ(n.carrier->doomedAt(At(6001)), "");
  n.link->up = false;
  n.link->exhausted = true;
  EXPECT_EQ(n.carrier->doomedAt(At(600000)), "");
  EXPECT_FALSE(n.carrier->pending(At(600000)));
}

struct FakeAdapter : adapterLink {
  std::string reached, failure;
  std::string Reached() override { return reached; }
  std::string FailureReason() override { return failure; }
  std::string LocalAddr() override { return "127.0.0.1:40002"; }
  bool Up() override { return reached == "transport"; }
  std::string StatusJSON() override {
    return R"({"running":true,"kind":"web","failure":"session:id 123e4567-e89b-12d3-a456-426614174000"})";
  }
  base::Status Close() override { return base::Ok(); }
};

TEST(AdapterLiveness, AllowancesAndMaskedReasons) {
  auto link = std::make_shared<FakeAdapter>();
  adapterCarrier c(link, kT0);
  EXPECT_EQ(c.doomedAt(At(2499)), "");
  EXPECT_TRUE(c.pending(At(2499)));
  EXPECT_EQ(c.doomedAt(At(2500)), "connect:first hop did not connect within 2500ms");
  EXPECT_FALSE(c.pending(At(2500)));
  link->reached = "connect";
  EXPECT_EQ(c.doomedAt(At(3499)), "");
  EXPECT_EQ(c.doomedAt(At(3500)), "transport:first hop connected and its handshake did not complete within 3500ms");
  link->failure = "transport:uuid 123e4567-e89b-12d3-a456-426614174000 refused";
  EXPECT_EQ(c.doomedAt(At(1)), "transport:uuid <uuid> refused");
  link->reached = "transport";
  EXPECT_EQ(c.doomedAt(At(100000)), "");
  EXPECT_FALSE(c.pending(At(1)));
  EXPECT_EQ(c.StatusJSON(), R"({"running":true,"kind":"web","failure":"session:id <uuid>"})");
}

TEST(SubstituteOuterEndpoint, PlaceholdersAndCarriersMustAgree) {
  const std::string ph(core::OuterPlaceholder());
  auto cfg = [&](std::vector<std::string> endpoints) {
    TunnelConfig c;
    for (auto& e : endpoints) c.Peers.push_back(PeerJSON{"pk", {"0.0.0.0/0"}, e, 0});
    return c;
  };
  Ntls n(1);
  TunnelConfig mixed = cfg({ph, "192.0.2.1:51820", ph});
  ASSERT_TRUE(substituteOuterEndpoint(mixed, n.carrier.get()));
  EXPECT_EQ(mixed.Peers[0].Endpoint, "127.0.0.1:40001");
  EXPECT_EQ(mixed.Peers[1].Endpoint, "192.0.2.1:51820");
  EXPECT_EQ(mixed.Peers[2].Endpoint, "127.0.0.1:40001");

  const std::string direct =
      "a carrier is running and this configuration names a direct endpoint; refusing to raise a tunnel that would "
      "bypass it";
  TunnelConfig none = cfg({});
  EXPECT_EQ(substituteOuterEndpoint(none, n.carrier.get()).error().message(), direct);
  TunnelConfig plain = cfg({"192.0.2.1:51820"});
  EXPECT_EQ(substituteOuterEndpoint(plain, n.carrier.get()).error().message(), direct);
  EXPECT_TRUE(substituteOuterEndpoint(plain, nullptr));
  TunnelConfig carried = cfg({ph});
  EXPECT_EQ(substituteOuterEndpoint(carried, nullptr).error().message(),
            "this configuration carries its datagrams inside a carrier and no carrier is running; refusing to send "
            "them as plain UDP instead");
  ntlsCarrier empty(nullptr, kT0, 1, nullptr, nullptr);
  EXPECT_EQ(substituteOuterEndpoint(carried, &empty).error().message(),
            "the carrier holds no local address to point the engine at");
}

// A carrier the tunnel's start hands back, noting when it was closed.
struct Recorded : outerCarrier {
  std::atomic<int> closes{0};
  std::function<void()> on_close;
  base::Status Close() override {
    closes++;
    if (on_close) on_close();
    return base::Ok();
  }
  std::string LocalAddr() override { return "127.0.0.1:40003"; }
  std::string StatusJSON() override { return R"({"running":true})"; }
  bool Up() override { return true; }
  std::string doomedAt(base::MonoTime) override { return ""; }
  bool pending(base::MonoTime) override { return false; }
};

TEST(StartOuter, TheConfigurationIsDecodedStrictlyToItsEnd) {
  auto t = NewTunnel("numirtest2", nullptr);
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {R"({"kind":"web","endpoint":"127.0.0.1:1","extra":1})", R"(carrier configuration: json: unknown field "extra")"},
      {R"({"kind":"ntls","ntls":{"version":2,"endpoints":[],"bogus":true}})",
       R"(carrier configuration: json: unknown field "bogus")"},
      {R"({"kind":"web","endpoint":"127.0.0.1:1"} {"kind":"ntls"})",
       "carrier configuration: invalid character after top-level value"},
      {R"({"kind":"ntls","ntls":{"psk":00ff}})", "carrier configuration: invalid character after object key:value pair"},
      {R"({"kind":"ntls"})", "the profile names a ntls carrier and carries no configuration for it"},
      {R"({"kind":"nope","endpoint":"127.0.0.1:1"})",
       R"(this build cannot raise a "nope" carrier: carrier: family not in this build: nope)"},
  };
  for (const auto& c : cases) {
    auto st = t->StartOuterJSON(c.json);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message(), c.want) << c.json;
    EXPECT_EQ(t->OuterStatusJSON(), R"({"running":false})") << c.json;
  }
}

TEST(StartOuter, ASecondCarrierIsRefusedAndTheRaceClosesTheLoser) {
  auto lines = std::make_shared<testutil::Lines>();
  auto t = NewTunnel("numirtest3", lines);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<std::shared_ptr<Recorded>> made;
  t->SetCarrierStarterForTesting([&](std::string_view) -> base::Result<std::shared_ptr<outerCarrier>> {
    auto c = std::make_shared<Recorded>();
    std::unique_lock g(mu);
    made.push_back(c);
    arrived++;
    cv.notify_all();
    // Both calls passed the slot test before either records its carrier.
    cv.wait(g, [&] { return arrived >= 2; });
    return std::shared_ptr<outerCarrier>(c);
  });
  base::Status a, b;
  {
    std::jthread ta([&] { a = t->StartOuterJSON(R"({"kind":"fake","profileId":"p1"})"); });
    std::jthread tb([&] { b = t->StartOuterJSON(R"({"kind":"fake","profileId":"p2"})"); });
  }
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(bool(a), bool(b));
  EXPECT_EQ((a ? b : a).error().message(), "a carrier is already running");
  EXPECT_EQ(made[0]->closes + made[1]->closes, 1) << "the loser's carrier is closed, the winner's is not";
  EXPECT_EQ(t->OuterLocalAddr(), "127.0.0.1:40003");
  EXPECT_THAT(lines->Joined(), ::testing::HasSubstr("carrier: fake profile p"));

  // With the slot filled a further start is refused before anything is raised.
  EXPECT_EQ(t->StartOuterJSON(R"({"kind":"fake"})").error().message(), "a carrier is already running");
  EXPECT_EQ(made.size(), 2u);
  t->StopOuter();
  EXPECT_EQ(made[0]->closes + made[1]->closes, 2);
  EXPECT_EQ(t->OuterStatusJSON(), R"({"running":false})");
}

TEST(StartOuter, TheCarrierCarriesThePlaceholderPeerAndStopClosesItFirst) {
  auto t = NewTunnel("numirtest4", nullptr);
  t->SetTUNForTesting([]() -> base::Result<awginproc::TunPtr> {
    return awginproc::TunPtr(std::make_shared<awginproc::MemTUN>("numirtest4", 1280, 64));
  });
  ASSERT_TRUE(t->Start(3));
  auto carrier = std::make_shared<Recorded>();
  bool engine_up_at_close = false;
  carrier->on_close = [&] { engine_up_at_close = t->Running(); };
  t->SetCarrierStarterForTesting(
      [&](std::string_view) -> base::Result<std::shared_ptr<outerCarrier>> { return std::shared_ptr<outerCarrier>(carrier); });
  ASSERT_TRUE(t->StartOuterJSON(R"({"kind":"ntls","profileId":"p"})"));
  const auto own = awginproc::testutil::NewKeys(), peer = awginproc::testutil::NewKeys();
  EXPECT_EQ(t->ApplyPeerDeltaJSON(R"({"remove":[")" + peer.pub + R"("]})").error().message(),
            "peer delta refused: an outer carrier (ntls) is armed and a direct peer endpoint would put this device on "
            "the wrong wire");
  ASSERT_TRUE(t->ApplyJSON(R"({"privateKey":")" + own.priv + R"(","peers":[{"publicKey":")" + peer.pub +
                           R"(","allowedIPs":["10.9.0.2/32"],"endpoint":")" + std::string(core::OuterPlaceholder()) +
                           R"("}]})"));
  auto status = base::json::Parse(t->StatusJSON());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Find("peers")->items()[0].Find("endpoint")->text(), "127.0.0.1:40003");
  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(carrier->closes, 1);
  EXPECT_TRUE(engine_up_at_close) << "the carrier is closed before the engine stops";
  EXPECT_FALSE(t->Running());
}

}  // namespace outer_test
}  // namespace numir::mobile
