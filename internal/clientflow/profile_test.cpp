#include "internal/clientflow/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/clientflow/vault.h"
#include "internal/logx/logx.h"

namespace numir::clientflow {
namespace profile_test {

using base::testing::IsOk;
using clientgen::EngineParams;
using clientgen::TransportRef;

const EngineParams kEngine{4, 40, 70, 15, 20, 1001, 2002, 3003, 4004, 0, 0};
const std::string kPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPSK = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTEyMzQ=";
const base::Time kT0 = base::Time::FromUnix(1800000000);

class VisionAdapter : public carrier::Adapter {
 public:
  std::string Family() const override { return "vision"; }
  std::string L4() const override { return "tcp"; }
  base::Result<std::shared_ptr<carrier::Carrier>> Start(const base::Context&, const carrier::Spec&) override {
    return base::Fail(carrier::ErrStartFailed);
  }
  base::Status Validate(const base::json::Raw&) override { return base::Ok(); }
};

TransportRef Plain(std::string id, int64_t order, std::string node = "", std::string key = "") {
  TransportRef r;
  r.ID = std::move(id);
  r.Kind = "awg";
  r.Order = order;
  r.Ingress = {"v4", "192.0.2.1", 51820, ""};
  r.Engine = kEngine;
  r.NodeID = std::move(node);
  r.PublicKey = std::move(key);
  return r;
}

struct Fixture {
  testutil::TempDir dir;
  carrier::Registry reg;
  Client c;
  Accepted acc;
  Identity id;

  explicit Fixture(std::function<void(const std::string&)> log = {})
      : c(clientSettings{.Dir = dir.path(), .Log = std::move(log), .Now = [] { return kT0; }}) {
    reg.Register(std::make_shared<VisionAdapter>());
    c.Carriers = &reg;
    clientgen::Document& d = acc.Verified.Doc;
    d.Generation = 3;
    d.Revision = 7;
    d.ClientIdentity.Addresses = {"10.8.0.2/32", "fd00::2/128"};
    d.ServerIdentity.PublicKey = "c2VydmVy";
    d.ServerIdentity.NodeID = "node-a";
    d.DNS = {"custom", {"10.8.0.1"}};
    d.Transports = std::vector<TransportRef>{Plain("r1", 0)};
    acc.Fresh = true;
    id.ClientID = "c_0000000000000000";
    id.TunnelKeyPrivate = "dHVubmVs";
  }
  std::vector<TransportRef>& rungs() { return *acc.Verified.Doc.Transports; }
  base::Result<Profile> at(int64_t i, const serverdir::Constraint& con = {}) {
    return c.profileUnder(&acc, i, id, true, false, con);
  }
};

TEST(ProfileJSON, PlainRungByteExact) {
  Fixture f;
  auto p = f.at(0);
  ASSERT_THAT(p, IsOk());
  auto text = p->JSON();
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text,
            R"({"addresses":["10.8.0.2/32","fd00::2/128"],"dns":["10.8.0.1"],"mtu":1380,"tunnel":{"privateKey":"dHVubmVs",)"
            R"("jc":4,"jmin":40,"jmax":70,"s1":15,"s2":20,"h1":1001,"h2":2002,"h3":3003,"h4":4004,"peers":[{)"
            R"("publicKey":"c2VydmVy","allowedIPs":["0.0.0.0/0","::/0"],"endpoint":"192.0.2.1:51820","keepalive":25}]},)"
            R"("nodeId":"node-a","endpointLabel":"192.0.2.1:51820","transportId":"r1","engineProfileId":"legacy",)"
            R"("generation":3,"revision":7,"alternatives":0,"fresh":true})");
}

TEST(ProfileJSON, OuterCarriersAndPayloads) {
  Fixture f;
  TransportRef n = Plain("n1", 1);
  n.Kind = "ntls";
  n.RequiredCapabilities = {"ntls.v2"};
  n.OpaqueConfig.bytes = base::Sprintf(
      R"({"version":2,"profileId":"np","endpoints":[{"id":"relay-1","addr":"192.0.2.10","port":443,"certSha256":%q},)"
      R"({"addr":"2001:db8::1","port":8443,"certSha256":%q}],"psk":%q})",
      kPin, kPin, kPSK);
  TransportRef x = Plain("x1", 2, "node-a", "eHJheQ==");
  x.Kind = "xray";
  x.RequiredCapabilities = {"xray.v1"};
  x.Ingress = {"v6", "2001:db8::7", 443, "tcp"};
  const std::string params =
      R"({"uuid":"3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c","serverName":"www.example.com",)"
      R"("publicKey":"Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE","shortId":"0123abcd","fingerprint":"chrome_2609",)"
      R"("flow":"xtls-rprx-vision","target":"127.0.0.1:10443"})";
  x.OpaqueConfig.bytes = R"({"version":1,"profileId":"xp","family":"vision","params":)" + params + "}";
  TransportRef o = Plain("o1", 3);
  o.RequiredCapabilities = {"awg.opaque.v1"};
  o.OpaqueConfig.bytes =
      R"({"version":2,"params":{"jc":4,"jmin":40,"jmax":70,"s1":15,"s2":20,"s3":9,"h1":1001,"h2":2002,"h3":3003,"h4":4004,"hWidth":7}})";
  f.rungs() = {Plain("r1", 0), n, x, o};
  f.acc.Verified.Doc.DNS.Mode = "system";  // servers listed, but the system's resolvers are used

  std::map<std::string, Profile> by;
  for (int i = 0; i < 4; ++i) {
    auto p = f.at(i);
    ASSERT_THAT(p, IsOk());
    by[p->TransportID] = *p;
  }
  auto json = [](const Profile& p) { return *p.JSON(); };
  EXPECT_THAT(json(by["r1"]), ::testing::Not(::testing::HasSubstr("\"dns\"")));
  EXPECT_THAT(json(by["n1"]),
              ::testing::HasSubstr(
                  R"j("endpoint":"outer.carrier.invalid:0","keepalive":25}]},"nodeId":"node-a","endpointLabel":"192.0.2.10:443 (ntls)",)j"
                  R"("transportId":"n1","outer":{"kind":"ntls","profileId":"np","label":"relay-1","ntls":{"version":2,"profileId":"np",)"));
  EXPECT_THAT(json(by["n1"]), ::testing::HasSubstr(R"("carrier":"ntls","firstHopAddrs":2,"engineProfileId":"legacy",)"));
  EXPECT_THAT(json(by["n1"]), ::testing::Not(::testing::HasSubstr("handshakeBudgetMs")));
  EXPECT_THAT(json(by["x1"]),
              ::testing::HasSubstr(R"j("endpointLabel":"[2001:db8::7]:443 (xray/vision)","transportId":"x1",)j"
                                   R"("outer":{"kind":"vision","profileId":"xp","label":"[2001:db8::7]:443",)"
                                   R"("endpoint":"[2001:db8::7]:443","params":)" +
                                   params + R"(},"carrier":"xray-vision","handshakeBudgetMs":5000,)"
                                            R"("engineProfileId":"legacy",)"));
  EXPECT_THAT(json(by["x1"]), ::testing::HasSubstr(R"("publicKey":"eHJheQ==")"));
  EXPECT_THAT(json(by["x1"]), ::testing::Not(::testing::HasSubstr("firstHopAddrs")));
  EXPECT_THAT(json(by["o1"]), ::testing::HasSubstr(R"("s2":20,"h1":1001,"h2":2002,"h3":3003,"h4":4004,"hWidth":7,"s3":9,"peers")"));
  EXPECT_EQ(by["o1"].EngineProfileID, "opaque.v2");
  EXPECT_EQ(by["r1"].Alternatives, 3);
}

// A rung this build cannot climb is logged through the redacting logger: what the
// document put in the rung's id or the reason reaches the log without its secrets.
TEST(ProfileLadder, AnUnclimbableRungIsLoggedRedacted) {
  std::vector<std::string> emitted;
  logx::SetSinkForTest([&](std::string_view line) { emitted.emplace_back(line); });
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "logged");
    emitted.clear();
    std::vector<std::string> logged;
    Fixture f([&](const std::string& l) { logged.push_back(l); });
    TransportRef odd = Plain("https://ops:hunter2@rungs.example/r?token=s3cr3t", 0);
    odd.Kind = "wg";
    f.rungs() = {odd, Plain("r1", 1)};
    auto p = f.c.profileUnder(&f.acc, 0, f.id, quiet, false, {});
    ASSERT_THAT(p, IsOk());
    EXPECT_EQ(p->TransportID, "r1");
    if (quiet) {
      EXPECT_TRUE(emitted.empty()) << emitted.front();
    } else {
      EXPECT_EQ(emitted, std::vector<std::string>{
                             "info msg=\"a rung of this document is not one this build can climb\" "
                             "rung=https://rungs.example/r?<redacted> why=\"this build raises tunnels of kind awg, ntls "
                             "and xray, and the rung is kind wg\"\n"});
    }
    for (const auto& l : logged) {
      EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
      EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    }
  }
  logx::SetSinkForTest(nullptr);
}

TEST(ProfileLadder, RefusalsAndDefaults) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    int64_t index;
    std::string err;  // empty: a profile, checked by check
    std::function<void(const Profile&)> check;
  } cases[] = {
      {"no rung climbable",
       [](Fixture& f) {
         f.rungs() = {Plain("a", 0), Plain("b", 1), Plain("c", 2)};
         for (auto& r : f.rungs()) r.Kind = "wg";
       },
       0, "the configuration offers 3 transport(s) and this build can climb none of them", nullptr},
      {"past the end",
       [](Fixture& f) { f.rungs() = {Plain("a", 0), Plain("b", 1), Plain("c", 2), Plain("d", 3)}; }, 4,
       "no transport 4: this configuration offers 4", nullptr},
      {"below zero",
       [](Fixture& f) { f.rungs() = {Plain("a", 0), Plain("b", 1), Plain("c", 2), Plain("d", 3)}; }, -1,
       "no transport -1: this configuration offers 4", nullptr},
      {"node without key", [](Fixture& f) { f.rungs() = {Plain("a", 0, "node-b")}; }, 0,
       "transport a names node node-b but no key to handshake with it; a rung that changes the machine must also "
       "change the peer identity",
       nullptr},
      {"no engine", [](Fixture& f) { f.rungs()[0].Engine.reset(); }, 0, "transport r1 carries no engine parameters",
       nullptr},
      {"no server key", [](Fixture& f) { f.acc.Verified.Doc.ServerIdentity.PublicKey.clear(); }, 0,
       "the configuration names no server key to handshake with", nullptr},
      {"no address", [](Fixture& f) { f.acc.Verified.Doc.ClientIdentity.Addresses.clear(); }, 0,
       "the configuration assigns this device no tunnel address", nullptr},
      {"equal order keeps document order",
       [](Fixture& f) { f.rungs() = {Plain("a", 1), Plain("b", 1), Plain("c", 0)}; }, 2, "",
       [](const Profile& p) { EXPECT_EQ(p.TransportID, "b"); }},
      {"mtu and keepalive given",
       [](Fixture& f) {
         f.acc.Verified.Doc.MTU.Value = 1280;
         f.rungs()[0].Engine->Keepalive = 30;
       },
       0, "",
       [](const Profile& p) {
         EXPECT_EQ(p.MTU, 1280);
         EXPECT_EQ(p.Tunnel.Peers.at(0).Keepalive, 30);
       }},
      {"negative keepalive", [](Fixture& f) { f.rungs()[0].Engine->Keepalive = -4; }, 0, "",
       [](const Profile& p) { EXPECT_EQ(p.Tunnel.Peers.at(0).Keepalive, 25); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Fixture f;
    tc.change(f);
    auto p = f.at(tc.index);
    if (!tc.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), tc.err);
      continue;
    }
    ASSERT_THAT(p, IsOk());
    tc.check(*p);
  }
  Fixture f;
  f.rungs() = {Plain("a", 0), Plain("b", 1), Plain("c", 2), Plain("d", 3)};
  auto past = f.at(4);
  ASSERT_FALSE(past);
  const auto* nt = base::As<noTransportError>(past.error());
  ASSERT_NE(nt, nullptr);
  EXPECT_EQ(nt->which, 4);
  EXPECT_EQ(nt->of, 4);
}

TEST(ProfileLadder, ChosenPlace) {
  Fixture f;
  f.rungs() = {Plain("home", 0), Plain("away", 1, "node-b", "YXdheQ==")};
  serverdir::Constraint lead;
  lead.Manual = true;
  lead.Location = {"loc-1", "DE", "", {"node-b"}, true, 0};
  serverdir::Constraint none = lead;
  none.Location.Nodes = {"node-z"};

  struct Case {
    const char* what;
    serverdir::Constraint con;
    std::vector<std::string> order;
    std::string state;
    std::vector<bool> in_place;
  } cases[] = {
      {"a climbable rung on the place leads", lead, {"away", "home"}, "lead", {true, false}},
      {"no rung on the place", none, {"home", "away"}, "unavailable", {false, false}},
      {"automatic", serverdir::Constraint{}, {"home", "away"}, "", {false, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    for (size_t i = 0; i < tc.order.size(); ++i) {
      auto p = f.at(static_cast<int64_t>(i), tc.con);
      ASSERT_THAT(p, IsOk());
      EXPECT_EQ(p->TransportID, tc.order[i]);
      EXPECT_EQ(p->PlaceState, tc.state);
      EXPECT_EQ(p->PlaceID, tc.state.empty() ? "" : "loc-1");
      EXPECT_EQ(p->InPlace, tc.in_place[i]);
      if (tc.state.empty()) {
        EXPECT_THAT(*p->JSON(), ::testing::Not(::testing::HasSubstr("place")));
        EXPECT_THAT(*p->JSON(), ::testing::Not(::testing::HasSubstr("inPlace")));
      }
    }
  }

  // The rungs of one node; a node without one is refused as the place would be.
  f.id.DeviceKeyPrivate = "c2VlZA==";
  ASSERT_THAT(writeJSONPrivate(f.dir.Join("identity.json"), f.id), IsOk());
  auto one = f.c.DoorProfiles(&f.acc, "node-b");
  ASSERT_THAT(one, IsOk());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at(0).TransportID, "away");
  EXPECT_EQ(one->at(0).PlaceState, "");
  auto gone = f.c.DoorProfiles(&f.acc, "node-z");
  ASSERT_FALSE(gone);
  const auto* ce = base::As<CodeError>(gone.error());
  ASSERT_NE(ce, nullptr) << gone.error().message();
  EXPECT_EQ(ce->Reason, "server-no-path");
  EXPECT_EQ(f.c.DoorProfiles(&f.acc, "  ").error().message(), "no door");
  EXPECT_EQ(f.c.DoorProfiles(nullptr, "node-b").error().message(), "no configuration");
}

TEST(PeerReadiness, Table) {
  Identity id;
  id.NodeID = "node-a";
  id.EnrolledAt = kT0.Add(-100 * base::Second);
  id.PeerReadyAt = kT0.Add(20500 * base::Millisecond);
  Identity late = id;
  late.PeerReadyAt = id.EnrolledAt.Add(10 * base::Minute);
  Identity no_wait = id;
  no_wait.PeerReadyAt = base::Time();
  struct Case {
    const char* what;
    Identity id;
    std::string node;
    base::Time at;
    bool pending;
    int64_t ready_in;
    bool settling;
    int64_t settle_in;
  } cases[] = {
      {"enrolment node, peer ready ahead", id, "node-a", kT0, true, 21, false, 0},
      {"an empty profile node is the enrolment node", id, "", kT0, true, 21, false, 0},
      {"another node settles", id, "node-b", kT0, false, 0, true, 141},
      {"ready time capped at 240 s after enrolment", late, "node-a", kT0, true, 141, false, 0},
      {"no delay given", no_wait, "node-a", kT0, false, 0, false, 0},
      {"clock before the enrolment", id, "node-b", id.EnrolledAt.Add(-base::Second), false, 0, false, 0},
      {"the window is over", id, "node-b", id.EnrolledAt.Add(240 * base::Second), false, 0, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Profile p;
    p.NodeID = tc.node;
    markPeerReadinessAt(p, tc.id, tc.at);
    EXPECT_EQ(p.PeerPending, tc.pending);
    EXPECT_EQ(p.PeerReadyInSec, tc.ready_in);
    EXPECT_EQ(p.PeerSettling, tc.settling);
    EXPECT_EQ(p.PeerSettleInSec, tc.settle_in);
  }
}

TEST(Readmission, WindowOnProfiles) {
  testutil::TempDir dir;
  Client c{clientSettings{.Dir = dir.path()}};
  struct Case {
    const char* what;
    base::Duration ago;  // of the readmission
    int64_t already;     // PeerSettleInSec before; 0: not settling
    int64_t want;        // 0: not settling
  } cases[] = {
      {"just readmitted", base::Duration(0), 0, 241},
      {"100 s ago", 100 * base::Second, 0, 141},
      {"the window closed", 240 * base::Second, 0, 0},
      {"a longer enrolment window stays", 100 * base::Second, 200, 200},
      {"a shorter one is raised", 100 * base::Second, 20, 141},
      {"a readmission in the future", -5 * base::Second, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    c.noteReadmission(kT0.Add(-tc.ago), "the service registered this device again");
    Profile p;
    p.PeerSettling = tc.already > 0;
    p.PeerSettleInSec = tc.already;
    c.markReadmissionAt(p, kT0);
    EXPECT_EQ(p.PeerSettling, tc.want > 0);
    EXPECT_EQ(p.PeerSettleInSec, tc.want);
  }
  auto text = base::ReadFile(dir.Join("readmitted.json"));
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({"at":"2027-01-15T08:00:05Z","why":"the service registered this device again"})");
}

TEST(KeyText, DecodeSeedAndB64) {
  const std::string s32 = base::Base64Std.Encode(base::Bytes(32, 7));
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {s32, true},
      {" \t" + s32 + "\n", true},
      {base::Base64Std.Encode(base::Bytes(31, 7)), false},
      {base::Base64Std.Encode(base::Bytes(33, 7)), false},
      {"not base64!", false},
      {s32.substr(0, s32.size() - 1), false},  // padding required
      {"", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto seed = decodeSeed(tc.text);
    EXPECT_EQ(seed.has_value(), tc.ok);
    if (!tc.ok) {
      EXPECT_EQ(seed.error().message(), "this device's key material is malformed");
    }
  }
  auto raw = b64("  aGVsbG8=\n");
  ASSERT_THAT(raw, IsOk());
  EXPECT_EQ(std::string(raw->begin(), raw->end()), "hello");
  EXPECT_FALSE(b64("aGVsbG8"));
}

}  // namespace
}  // namespace numir::clientflow
