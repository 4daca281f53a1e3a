// Path policies, path reports, the full-carry acceptance request, the split policy and the
// notices over the real door transport and a real mirror: the test control plane's path
// authorities and acceptance doors (tools/testcp/routes_paths.py, routes_accept.py), which
// check the device's signatures and nonces with python3-cryptography, and the loopback
// mirror (tools/testcp/mirror.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"
#include "internal/clientflow/authority.h"
#include "internal/clientflow/docs_fixture_test.h"
#include "internal/clientflow/fullcarry_accept.h"
#include "internal/clientflow/mirror.h"
#include "internal/clientflow/notice_fetch.h"
#include "internal/clientflow/pathfetch.h"
#include "internal/clientflow/pathupload.h"
#include "internal/clientflow/policy.h"
#include "internal/clientflow/transport.h"
#include "internal/docmirror/docmirror.h"
#include "internal/signing/signing.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::clientflow {
namespace docrig_host_test {

using base::testing::ErrIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Value = base::json::Value;

base::Time Now() { return base::SystemClock().Now(); }

struct Rig {
  testutil::TempDir dir;
  std::unique_ptr<tlsclient::testing::Peer> plane, mirror;
  std::string pin;
  std::map<std::string, int> ports;
  int mirror_port = 0;
  std::string mirror_ca;
  bool ok = false;
  std::string why;
};
Rig* rig = nullptr;

std::optional<Value> ReadJSON(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto v = base::json::Parse(*text);
  if (!v) return std::nullopt;
  return *v;
}

void StartRig() {
  rig = new Rig;
  const std::string plane_ports = rig->dir.Join("ports.json"), mirror_port = rig->dir.Join("mirror.json");
  rig->plane = std::make_unique<tlsclient::testing::Peer>(std::vector<std::string>{
      "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--dir", rig->dir.path(), "--port-file",
      plane_ports});
  ASSERT_TRUE(base::MkdirAll(rig->dir.Join("objects"), 0700));
  rig->mirror = std::make_unique<tlsclient::testing::Peer>(std::vector<std::string>{
      "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/mirror.py", "--root", rig->dir.Join("objects"),
      "--dir", rig->dir.Join("mirror"), "--port-file", mirror_port, "--prefix", "/bucket", "--prefix", "/web"});
  for (int i = 0; i < 300; i++) {
    auto p = ReadJSON(plane_ports);
    auto m = ReadJSON(mirror_port);
    if (p && m && p->Find("ports") && p->Find("ports")->Find("paths-a") && p->Find("ports")->Find("accept-a")) {
      rig->pin = p->Find("pin")->text();
      for (const auto& e : p->Find("ports")->members()) rig->ports[e.key] = int(e.value.Int64().value_or(0));
      rig->mirror_port = int(m->Find("port")->Int64().value_or(0));
      rig->mirror_ca = m->Find("ca")->text();
      rig->ok = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  rig->why = "tools/testcp or its mirror did not start (needs python3 and python3-cryptography)";
}

class DocRig : public docstest::DocsTest {
 protected:
  // The real door transport for the control plane's doors; the bundle's own doors fail
  // at once (no bundle may name a loopback door).
  static base::Result<docDoor> liveDoor(const attempt& a, const door::Door& d) {
    if (d.Addr != "127.0.0.1") return base::Fail(base::NewError("not a door of this test"));
    NUMIR_TRY(std::shared_ptr<DoorClient> client, doorClient(a.Ctx, a.Connect, a.Request, a.TraceID, d));
    return transportDocDoor(std::move(client));
  }
  explicit DocRig(testHooks hooks = {})
      : DocsTest(withLiveDoors(std::move(hooks)), [this](clientSettings& s) {
          s.Now = nullptr;  // the rig stamps what it signs with the real time
          s.Timeout = 3 * base::Second;
          s.Log = [this](const std::string& line) {
            std::lock_guard<std::mutex> g(logMu);
            logs.push_back(line);
          };
        }) {}
  static testHooks withLiveDoors(testHooks hooks) {
    hooks.docDoorHook = liveDoor;
    return hooks;
  }
  static void SetUpTestSuite() { StartRig(); }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override {
    if (!rig->ok) GTEST_SKIP() << rig->why;
    DocsTest::SetUp();
    for (const char* d : {"paths-a", "paths-b"}) Control("/testcp/paths/control", d, R"("reset":true)");
    for (const char* d : {"accept-a", "accept-b"}) Control("/testcp/accept/control", d, R"("reset":true)");
    (void)base::RemoveAll(rig->dir.Join("objects"));
    (void)base::RemoveAll(rig->dir.Join("mirror/requests.jsonl"));
  }

  // A door of the control plane by listener name.
  static door::Door Live(const std::string& listener) {
    door::Door d = docstest::IssuerDoor("door-" + listener, "127.0.0.1");
    d.Port = rig->ports.at(listener);
    d.TLSPin = rig->pin;
    d.NotBefore = Now().Add(-base::Hour);
    d.NotAfter = Now().Add(24 * base::Hour);
    return d;
  }
  static PathsAuthority Authority(const std::string& listener) {
    return PathsAuthority{"127.0.0.1", rig->ports.at(listener), rig->pin};
  }
  // POST to a control route of the plane; the answer's JSON.
  static Value Post(const std::string& path, const std::string& body) {
    door::Door d = Live("main");
    auto client = doorClient(base::Background(), 4 * base::Second, 20 * base::Second, "", d);
    EXPECT_TRUE(client);
    if (!client) return Value();
    std::string answer;
    postResult r = postJSON(**client, d.URL() + path, body, [&](std::string_view b) {
      answer = std::string(b);
      return base::Status();
    });
    EXPECT_EQ(r.status, 200) << path << " " << body << ": " << r.err.message();
    auto v = base::json::Parse(answer);
    return v ? *v : Value();
  }
  static void Control(const std::string& route, const std::string& door, const std::string& controls) {
    (void)Post(route, R"({"door":")" + door + "\"," + controls + "}");
  }
  // What a listener received, as "path status" lines, and the signed requests themselves.
  static std::vector<std::string> Asked(const std::string& route, const std::string& door,
                                        std::vector<Value>* requests = nullptr) {
    Value log = Post(route, R"({"door":")" + door + "\"}");
    std::vector<std::string> out;
    if (const Value* rs = log.Find("requests")) {
      for (const Value& r : rs->items()) {
        out.push_back(r.Find("path")->text() + " " + std::to_string(r.Find("status")->Int64().value_or(-1)));
        if (requests != nullptr && r.Find("request") && r.Find("request")->is_object()) requests->push_back(*r.Find("request"));
      }
    }
    return out;
  }
  // The registered identity, known to the rig's doors too.
  Identity Known() {
    Identity id = Register();
    (void)Post("/testcp/devices",
               R"({"clientId":")" + id.ClientID + R"(","deviceKeyPublic":")" + id.DeviceKeyPublic + "\"}");
    return id;
  }
  void Held(std::vector<door::Door> doors) {
    door::State st = door::State::New();
    door::Set set;
    set.IssuedAt = Now().Add(-base::Hour);
    set.ExpiresAt = Now().Add(24 * base::Hour);
    set.Doors = std::move(doors);
    st.Set = set;
    ASSERT_TRUE(door::Store{c.dir()}.Save(st));
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> g(logMu);
    return logs;
  }
  void ClearLogs() {
    std::lock_guard<std::mutex> g(logMu);
    logs.clear();
  }

  std::mutex logMu;
  std::vector<std::string> logs;
};

// ---- path policy and path reports ------------------------------------------------------

TEST_F(DocRig, PathPolicyFromAnAuthorityIsSignedForThisRequest) {
  const Identity id = Known();
  pathpub::Request req;
  req.Accepts = {"v2"};
  req.Families = {"ntls", "xray"};
  req.Platform = "windows";
  req.Build = "2.0.8";
  req.Slots = {pathpub::SlotOffer{"s1", "pk-1", {"192.0.2.10"}}, pathpub::SlotOffer{"s2", "pk-2", {}}};
  auto got = c.FetchPathPolicy(base::Background(), {Authority("paths-a")}, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Mode, "v2");
  EXPECT_EQ(got->Revision, 17);
  // The envelope comes back as served: its policy verifies under the paths key and names
  // the nonce of the challenge this walk asked for.
  auto parts = got->DecodeUnverified();
  ASSERT_TRUE(parts) << parts.error().message();
  const std::string policy(parts->first.begin(), parts->first.end());
  const std::string sig(parts->second.begin(), parts->second.end());
  EXPECT_TRUE(signing::Verify(policy, sig, docstest::MakeKeys("k-paths", 13).store, Now()));
  auto pv = base::json::Parse(policy).value();
  EXPECT_EQ(pv.Find("clientId")->text(), id.ClientID);
  EXPECT_EQ(pv.Find("platform")->text(), "windows");

  std::vector<Value> requests;
  EXPECT_THAT(Asked("/testcp/paths/log", "paths-a", &requests),
              ElementsAre("/v1/clientgen/challenge 200", "/v1/paths/policy 200"));
  ASSERT_EQ(requests.size(), 1u);
  const Value& r = requests[0];
  EXPECT_EQ(r.Find("nonce")->text(), pv.Find("nonce")->text());
  EXPECT_EQ(r.Find("deviceKey")->text(), id.DeviceKeyPublic);
  EXPECT_EQ(base::json::WriteGeneric(*r.Find("slots")).value(),
            R"([{"addresses":["192.0.2.10"],"id":"s1","publicKey":"pk-1"},{"addresses":null,"id":"s2","publicKey":"pk-2"}])");
  EXPECT_EQ(base::json::WriteGeneric(*r.Find("families")).value(), R"(["ntls","xray"])");
}

TEST_F(DocRig, PathPolicyWalkOverAuthoritiesAndIssuerDoors) {
  Known();
  Held({Live("paths-b")});
  const std::string url_a = Live("paths-a").URL();
  struct Case {
    const char* name;
    std::string a, b;  // controls of the two authorities
    std::vector<PathsAuthority> authorities;
    std::string err;                 // empty: a policy comes back
    std::vector<std::string> asked_a, asked_b;
  } cases[] = {
      {"the first does not serve, the second does", R"("policy":404)", "", {Authority("paths-a"), Authority("paths-b")},
       "", {"/v1/clientgen/challenge 200", "/v1/paths/policy 404"},
       {"/v1/clientgen/challenge 200", "/v1/paths/policy 200"}},
      {"neither serves", R"("policy":404)", R"("policy":404)", {Authority("paths-a"), Authority("paths-b")},
       "clientflow: no reachable door publishes numir.paths (doors=2 asked=2 notServed=2 authority=true)",
       {"/v1/clientgen/challenge 200", "/v1/paths/policy 404"},
       {"/v1/clientgen/challenge 200", "/v1/paths/policy 404"}},
      {"a challenge that is not served is still the last error", R"("policy":404)", R"("challenge":404)",
       {Authority("paths-a"), Authority("paths-b")},
       "challenge at paths-authority-1: " + Live("paths-b").URL() +
           R"(/v1/clientgen/challenge: HTTP 404 {"reason":"refused-by-testcp"} (doors=2 asked=2 authority=true))",
       {"/v1/clientgen/challenge 200", "/v1/paths/policy 404"}, {"/v1/clientgen/challenge 404"}},
      {"a refusal stays the last error after a door that does not serve", R"("policy":500)", R"("policy":404)",
       {Authority("paths-a"), Authority("paths-b")},
       url_a + R"(/v1/paths/policy: HTTP 500 {"reason":"refused-by-testcp"} (doors=2 asked=2 authority=true))",
       {"/v1/clientgen/challenge 200", "/v1/paths/policy 500"},
       {"/v1/clientgen/challenge 200", "/v1/paths/policy 404"}},
      {"authorities given: the held issuer door is not asked though they fail", R"("challenge":503)", "",
       {Authority("paths-a")},
       "challenge at paths-authority-0: " + url_a +
           R"(/v1/clientgen/challenge: HTTP 503 {"reason":"refused-by-testcp"} (doors=1 asked=1 authority=true))",
       {"/v1/clientgen/challenge 503"}, {}},
      {"no authority: the issuer doors", R"("policy":500)", "", {}, "", {}, 
       {"/v1/clientgen/challenge 200", "/v1/paths/policy 200"}},
      {"an address that is not an IP literal fails before any request", "", "",
       {Authority("paths-a"), PathsAuthority{"paths.example", 443, "sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
       "clientflow: paths authority 1 address \"paths.example\"", {}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Control("/testcp/paths/control", "paths-a", std::string(R"("reset":true)") + (tc.a.empty() ? "" : "," + tc.a));
    Control("/testcp/paths/control", "paths-b", std::string(R"("reset":true)") + (tc.b.empty() ? "" : "," + tc.b));
    auto got = c.FetchPathPolicy(base::Background(), tc.authorities, pathpub::Request{});
    if (tc.err.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.err);
    }
    EXPECT_EQ(Asked("/testcp/paths/log", "paths-a"), tc.asked_a);
    EXPECT_EQ(Asked("/testcp/paths/log", "paths-b"), tc.asked_b);
  }
}

TEST_F(DocRig, PathPolicyUnderAnotherDeviceKeyIsRefused) {
  const Identity id = Known();
  // The authority knows this client id under another key: the signature does not verify.
  (void)Post("/testcp/devices", R"({"clientId":")" + id.ClientID +
                                    R"(","deviceKeyPublic":"ikeBiPoY39OU8QKK5dinaDNhyIoutn31WusoB06N8RU="})");
  auto got = c.FetchPathPolicy(base::Background(), {Authority("paths-a")}, pathpub::Request{});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr(R"(/v1/paths/policy: HTTP 401 {"reason":"bad-signature"})"));
}

// Reports of exactly size bytes.
std::string ReportsOf(size_t size) {
  const std::string head = R"([{"networkKeyHash":"h0","pad":")";
  const std::string tail = R"("}])";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(DocRig, PathReportsUploadEndToEnd) {
  Known();
  auto got = c.UploadPathReports(
      R"([{"networkKeyHash":"h1","report":{"networkKeyHash":"h2","rttMs":12}},{"kind":"probe"}])",
      {Authority("paths-a")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 2);
  std::vector<Value> requests;
  EXPECT_THAT(Asked("/testcp/paths/log", "paths-a", &requests),
              ElementsAre("/v1/clientgen/challenge 200", "/v1/paths/report 200"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(base::json::WriteGeneric(*requests[0].Find("items")).value(),
            R"([{"report":{"rttMs":12}},{"kind":"probe"}])");

  // The limit, over the wire: the largest accepted size reaches the authority, one byte
  // more is refused before any door is asked.
  Control("/testcp/paths/control", "paths-a", R"("reset":true)");
  auto at_limit = c.UploadPathReports(ReportsOf(262144), {Authority("paths-a")});
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(*at_limit, 1);
  Control("/testcp/paths/control", "paths-a", R"("reset":true)");
  auto over = c.UploadPathReports(ReportsOf(262145), {Authority("paths-a")});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "clientflow: 262145 bytes of reports, limit 262144");
  auto bad_address = c.UploadPathReports(R"([{"a":1}])", {PathsAuthority{"paths.example", 443, rig->pin}});
  ASSERT_FALSE(bad_address);
  EXPECT_EQ(bad_address.error().message(), "clientflow: paths authority 0 address \"paths.example\"");
  EXPECT_TRUE(Asked("/testcp/paths/log", "paths-a").empty());

  // The first authority takes no reports: the upload stops there.
  Control("/testcp/paths/control", "paths-a", R"("report":404)");
  auto refused = c.UploadPathReports(R"([{"a":1}])", {Authority("paths-a"), Authority("paths-b")});
  EXPECT_THAT(refused, ErrIs(ErrReportsNotAccepted));
  EXPECT_TRUE(Asked("/testcp/paths/log", "paths-b").empty());
}

// ---- full-carry acceptance -------------------------------------------------------------

class AcceptRig : public DocRig {
 protected:
  void SetUp() override {
    DocRig::SetUp();
    if (IsSkipped()) return;
    id = Known();
    Hold(3, 7);
    Held({Live("accept-a")});
    authorityState a;
    a.Mints["door-accept-a"] = Now().Add(-base::Hour);
    a.dirty = true;
    c.access().saveAuthority(&a);
  }
  void Hold(uint64_t gen, uint64_t rev) {
    const std::string body = base::Sprintf(R"({"generation":%d,"revision":%d,"kind":"numir.clientgen"})", gen, rev);
    Adopted rec;
    rec.Generation = gen;
    rec.Revision = rev;
    rec.Body.assign(body.begin(), body.end());
    rec.Digest = signing::Digest(body);
    ASSERT_TRUE(writeJSONPrivate(base::Join(c.dir(), kAdoptedFile), rec));
  }
  Identity id;
};

TEST_F(AcceptRig, VerifiedAcceptanceOpensASession) {
  acceptanceResult got = c.FullCarryAcceptance(base::Background());
  ASSERT_NE(got.session, nullptr) << got.verdict << " " << got.reason;
  EXPECT_EQ(got.verdict, "");
  EXPECT_THAT(Logs(), ElementsAre("full-carry acceptance: verified"));
  std::vector<Value> requests;
  EXPECT_THAT(Asked("/testcp/accept/log", "accept-a", &requests),
              ElementsAre("/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 200"));
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = R"({"generation":3,"revision":7,"kind":"numir.clientgen"})";
  EXPECT_EQ(base::json::WriteGeneric(*requests[0].Find("tunnelDocument")).value(),
            R"({"digest":")" + signing::Digest(body) + R"(","generation":3,"revision":7})");
  EXPECT_EQ(requests[0].Find("clientId")->text(), id.ClientID);
  auto* s = dynamic_cast<carrySession*>(got.session.get());
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->session->Begin().OK());
}

TEST_F(AcceptRig, RefusalsAreVerdictsWithTheirReasons) {
  struct Case {
    const char* name;
    std::string controls;
    std::string verdict, reason;
    std::vector<std::string> asked;
  } cases[] = {
      {"challenge refused with 403", R"("challenge":403)", "NOT_TESTED", "acceptance_refused",
       {"/v1/clientgen/challenge 403"}},
      {"challenge answered 503", R"("challenge":503)", "NOT_TESTED", "acceptance_unavailable",
       {"/v1/clientgen/challenge 503"}},
      {"acceptance refused with 409", R"("status":409)", "NOT_TESTED", "acceptance_refused",
       {"/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 409"}},
      {"acceptance answered 500", R"("status":500)", "NOT_TESTED", "acceptance_unavailable",
       {"/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 500"}},
      {"the door stalls past the request limit", R"("stall":10)", "NOT_TESTED", "acceptance_unavailable",
       {"/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 0"}},
      {"document not base64", R"("document":"not-base64")", "NOT_TESTED", "acceptance_invalid",
       {"/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 200"}},
      {"document changed after signing", R"("document":"tampered")", "NOT_TESTED", "acceptance_invalid",
       {"/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 200"}},
      {"signed by a key the trust store does not hold", R"("signer":"other")", "NOT_TESTED", "acceptance_invalid",
       {"/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 200"}},
      {"another nonce", R"("nonce":"n-other")", "NOT_TESTED", "acceptance_mismatch",
       {"/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 200"}},
      {"another configuration", R"("revision":8)", "NOT_TESTED", "acceptance_mismatch",
       {"/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 200"}},
      {"expired", R"("issuedAgo":700,"life":600)", "INCONCLUSIVE", "acceptance_window",
       {"/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 200"}},
      {"too little left for the recheck", R"("life":299)", "INCONCLUSIVE", "acceptance_window",
       {"/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 200"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Control("/testcp/accept/control", "accept-a", R"("reset":true,)" + tc.controls);
    ClearLogs();
    acceptanceResult got = c.FullCarryAcceptance(base::Background());
    EXPECT_EQ(got.session, nullptr);
    EXPECT_EQ(got.verdict, tc.verdict);
    EXPECT_EQ(got.reason, tc.reason);
    EXPECT_THAT(Logs(), ElementsAre("full-carry acceptance: " + tc.verdict + " " + tc.reason));
    EXPECT_EQ(Asked("/testcp/accept/log", "accept-a"), tc.asked);
  }
}

TEST_F(AcceptRig, ADeviceTheDoorDoesNotKnowIsRefused) {
  // Another device key under the same client id: the door's signature check refuses it.
  (void)Post("/testcp/devices", R"({"clientId":")" + id.ClientID +
                                    R"(","deviceKeyPublic":"ikeBiPoY39OU8QKK5dinaDNhyIoutn31WusoB06N8RU="})");
  acceptanceResult got = c.FullCarryAcceptance(base::Background());
  EXPECT_EQ(got.verdict, "NOT_TESTED");
  EXPECT_EQ(got.reason, "acceptance_refused");
  EXPECT_THAT(Asked("/testcp/accept/log", "accept-a"),
              ElementsAre("/v1/clientgen/challenge 200", "/v1/fullcarry/acceptance 401"));
}

// ---- split policy and notices: doors, then the real mirror ------------------------------

std::string Overlay(std::string_view rev) {
  const std::string body = "77.88.0.0/18\n5.255.255.0/24";
  const base::Sha256Digest sum = base::Sha256(body);
  return base::Sprintf("# numir-overlay rev=%s sha256=%s\n", rev,
                       base::HexEncode(std::span<const uint8_t>(sum.data(), sum.size()))) +
         body + "\n";
}

class MirrorRig : public DocRig {
 protected:
  MirrorRig()
      : DocRig(testHooks{.docMirrorsHook =
                             [this] {
                               std::vector<std::pair<std::string, std::shared_ptr<docmirror::Mirror>>> out;
                               for (const char* name : {"bucket", "web"}) out.emplace_back(name, Mirror(name));
                               return out;
                             }}),
        policy_(docstest::MakeKeys("k-policy-2026-08-a", 11)),
        notice_(docstest::MakeKeys("k-notice-2026-10-a", 12)) {}
  void SetUp() override {
    DocRig::SetUp();
    if (IsSkipped()) return;
    setPolicyTrustForTest(policy_.json);
    setNoticeTrustForTest(notice_.json);
    roots_ = std::make_shared<tlsclient::RootPool>();
    ASSERT_TRUE(roots_->AddPEM(base::ReadFile(rig->mirror_ca).value()));
  }
  void TearDown() override {
    setPolicyTrustForTest(std::nullopt);
    setNoticeTrustForTest(std::nullopt);
  }
  // The mirror under its own host name, reached on loopback, its chain checked.
  std::shared_ptr<docmirror::Mirror> Mirror(const std::string& prefix) {
    auto m = std::make_shared<docmirror::Mirror>();
    m->BaseURL = base::Sprintf("https://mirror.numir.test:%d/%s", rig->mirror_port, prefix);
    m->TLSRoots = roots_;
    m->Timeout = 3 * base::Second;
    m->ConnectTimeout = 2 * base::Second;
    const int port = rig->mirror_port;
    m->Dial = [port](const base::Context& ctx, std::string_view network, std::string_view) {
      return base::Dial(ctx, network, base::Sprintf("127.0.0.1:%d", port));
    };
    return m;
  }
  // Publishes an object of a kind at one mirror, with optional controls.
  void Put(const std::string& mirror, const std::string& kind, const std::string& body, const std::string& ctl = "") {
    const std::string key = docmirror::CurrentKey(mirrorEnv(), kind).value();
    const std::string path = rig->dir.Join("objects/" + mirror + "/" + key);
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0700));
    ASSERT_TRUE(base::WriteFile(path, body, 0600));
    if (!ctl.empty()) {
      ASSERT_TRUE(base::WriteFile(path + ".ctl", ctl, 0600));
    }
  }
  std::string Sign(const docstest::Keys& k, std::string_view payload) {
    return k.signer.Sign(payload, Now().Add(-base::Hour)).value();
  }
  void PublishPolicy(const std::string& mirror, std::string_view rev, const std::string& ctl = "") {
    const std::string art = Overlay(rev);
    Put(mirror, "rupolicy", art, ctl);
    Put(mirror, "rupolicy-sig", Sign(policy_, art));
  }
  void PublishNotice(const std::string& mirror, base::Time issued, const std::string& ctl = "") {
    const std::string doc =
        base::Sprintf(R"({"kind":"numir.notice","schema":1,"issuedAt":"%s","expiresAt":"%s","notices":[]})",
                      issued.UTC().FormatRFC3339(), issued.Add(10 * 24 * base::Hour).UTC().FormatRFC3339());
    Put(mirror, "notice", doc, ctl);
    Put(mirror, "notice-sig", Sign(notice_, doc));
  }
  // The mirror's requests as "path If-None-Match status".
  std::vector<std::string> MirrorAsked() {
    std::vector<std::string> out;
    auto text = base::ReadFile(rig->dir.Join("mirror/requests.jsonl"));
    if (!text) return out;
    size_t at = 0;
    while (at < text->size()) {
      size_t nl = text->find('\n', at);
      if (nl == std::string::npos) nl = text->size();
      auto v = base::json::Parse(std::string_view(*text).substr(at, nl - at));
      at = nl + 1;
      if (!v) continue;
      out.push_back(v->Find("path")->text() + " " + v->Find("ifNoneMatch")->text() + " " +
                    std::to_string(v->Find("status")->Int64().value_or(-1)));
    }
    return out;
  }
  static door::Door Dark() {
    door::Door d = Live("main");
    d.ID = "door-dark";
    d.Port = tlsclient::testing::FreePort();
    return d;
  }
  std::string Key(const std::string& kind) { return docmirror::CurrentKey(mirrorEnv(), kind).value(); }

  docstest::Keys policy_, notice_;
  std::shared_ptr<tlsclient::RootPool> roots_;
};

TEST_F(MirrorRig, SplitPolicyDoorFirstThenTheMirrors) {
  // A door that answers: the mirrors are not asked.
  Held({Live("main")});
  PublishPolicy("bucket", "2026.12.1");
  auto from_door = c.FetchPolicyOverlayIfNewer(base::Background(), "");
  ASSERT_TRUE(from_door) << from_door.error().message();
  EXPECT_EQ(from_door->Rev, "2026.11.5");
  EXPECT_TRUE(MirrorAsked().empty());

  // No door can be reached: the first mirror that serves the overlay gives it.
  Held({Dark()});
  PublishPolicy("bucket", "2026.12.1", R"({"status":500})");
  PublishPolicy("web", "2026.12.2");
  auto from_mirror = c.FetchPolicyOverlayIfNewer(base::Background(), "2026.11.5");
  ASSERT_TRUE(from_mirror) << from_mirror.error().message();
  EXPECT_EQ(from_mirror->Rev, "2026.12.2");
  EXPECT_EQ(from_mirror->Body, Overlay("2026.12.2"));
  EXPECT_THAT(MirrorAsked(), ElementsAre("/bucket/" + Key("rupolicy") + "  500", "/web/" + Key("rupolicy") + "  200",
                                         "/web/" + Key("rupolicy-sig") + "  200"));
  EXPECT_THAT(Logs(), ::testing::Contains(HasSubstr("split policy rev=2026.12.2 fetched from MIRROR web")));

  // The mirror holds the revision the device holds.
  EXPECT_THAT(c.FetchPolicyOverlayIfNewer(base::Background(), "2026.12.2"), ErrIs(ErrPolicyCurrent));

  // One door says it publishes none and another cannot be reached: not published, and no
  // mirror is asked.
  (void)base::RemoveAll(rig->dir.Join("mirror/requests.jsonl"));
  Control("/testcp/paths/control", "paths-a", R"("split":404)");
  Held({Live("paths-a"), Dark()});
  EXPECT_THAT(c.FetchPolicyOverlayIfNewer(base::Background(), "2026.11.5"), ErrIs(ErrPolicyNotPublished));
  EXPECT_TRUE(MirrorAsked().empty());
  EXPECT_THAT(Asked("/testcp/paths/log", "paths-a"), ElementsAre("/v1/policy/split 404"));

  // An overlay whose signature does not verify ends the search at the mirror that served it.
  Held({Dark()});
  Put("web", "rupolicy-sig", Sign(notice_, Overlay("2026.12.2")));
  auto forged = c.FetchPolicyOverlayIfNewer(base::Background(), "");
  ASSERT_FALSE(forged);
  EXPECT_THAT(forged.error().message(), ::testing::StartsWith("mirror web served a split policy that does not verify: "));
}

TEST_F(MirrorRig, NoticesWithTheETagOnlyToTheFirstMirror) {
  const base::Time held = Now().Add(-24 * base::Hour);
  PublishNotice("bucket", Now().Add(-base::Hour));
  auto fresh = c.FetchNoticeIfNewer(base::Background(), "", held);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->Status, "new");
  EXPECT_EQ(fresh->Source, "bucket");
  ASSERT_FALSE(fresh->ETag.empty());

  // The ETag the first mirror gave makes it answer 304.
  auto same = c.FetchNoticeIfNewer(base::Background(), fresh->ETag, held);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->Status, "same");
  EXPECT_EQ(same->ETag, fresh->ETag);

  // The first mirror fails; the second is asked without the held ETag, so it serves the
  // document, whose issuedAt equals the held one: "same" with the second's ETag.
  (void)base::RemoveAll(rig->dir.Join("mirror/requests.jsonl"));
  const base::Time issued = Now().Add(-2 * base::Hour).Truncate(base::Second);  // as the document states it
  PublishNotice("bucket", issued, R"({"status":500})");
  PublishNotice("web", issued, R"({"etag":"\"web-1\""})");
  auto second = c.FetchNoticeIfNewer(base::Background(), "\"web-1\"", issued);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Status, "same");
  EXPECT_EQ(second->ETag, "\"web-1\"");
  EXPECT_EQ(second->Source, "web");
  EXPECT_THAT(MirrorAsked(), ElementsAre("/bucket/" + Key("notice") + " \"web-1\" 500", "/web/" + Key("notice") + "  200",
                                         "/web/" + Key("notice-sig") + "  200"));

  // Published nowhere: "none".
  (void)base::RemoveAll(rig->dir.Join("objects"));
  auto none = c.FetchNoticeIfNewer(base::Background(), "", held);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->Status, "none");
}

}  // namespace
}  // namespace numir::clientflow
