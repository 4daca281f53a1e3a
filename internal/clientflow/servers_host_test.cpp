// The catalogue and split-policy fetches over the real door transport, against the test
// control plane's document routes (tools/testcp/routes_docs.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/testing.h"
#include "internal/clientflow/docs_fixture_test.h"
#include "internal/clientflow/policy.h"
#include "internal/clientflow/servers.h"
#include "internal/clientflow/transport.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::clientflow {
namespace servers_host_test {

using base::testing::ErrIs;

// One control plane process shared by the whole suite, with a port for each scenario and a single
// pin for all of them. ok turns true only after both have been read from the port file.
struct LiveDocsPlane {
  testutil::TempDir dir;
  std::unique_ptr<tlsclient::testing::Peer> peer;
  std::string pin;
  std::map<std::string, int> ports;
  bool ok = false;
};

// Created and deleted by the suite hooks, so tests may use it only between them. Deleting it also
// destroys the Peer that runs the server.
LiveDocsPlane* plane = nullptr;

// Runs the document fixture over real connections and real time. The server is started once for
// the suite, while each test gets its own client and its own log lines.
class LiveDocs : public docstest::DocsTest {
 protected:
  // The real door transport for the control plane's doors; the bundle's own doors (no
  // bundle may name a loopback door) fail at once.
  static base::Result<docDoor> liveDoor(const attempt& a, const door::Door& d) {
    if (d.Addr != "127.0.0.1") return base::Fail(base::NewError("not a door of this test"));
    NUMIR_TRY(std::shared_ptr<DoorClient> client, doorClient(a.Ctx, a.Connect, a.Request, a.TraceID, d));
    return transportDocDoor(std::move(client));
  }
  LiveDocs()
      : DocsTest(testHooks{.docDoorHook = liveDoor}, [this](clientSettings& s) {
          s.Now = nullptr;  // the control plane stamps its documents with the real time
          s.Log = [this](const std::string& line) { logs.push_back(line); };
        }) {}
  static void SetUpTestSuite() {
    plane = new LiveDocsPlane;
    const std::string port_file = plane->dir.Join("ports.json");
    plane->peer = std::make_unique<tlsclient::testing::Peer>(std::vector<std::string>{
        "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--dir", plane->dir.path(),
        "--port-file", port_file});
    // Polls up to 200 times, 50 ms apart, so the server has about ten seconds to come up. A file
    // that is missing, half written or without both keys is simply read again on the next round.
    for (int i = 0; i < 200 && !plane->ok; i++) {
      if (auto text = base::ReadFile(port_file)) {
        auto v = base::json::Parse(*text);
        if (v && v->Find("pin") && v->Find("ports")) {
          plane->pin = v->Find("pin")->text();
          for (const auto& m : v->Find("ports")->members()) plane->ports[m.key] = int(m.value.Int64().value_or(0));
          plane->ok = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static void TearDownTestSuite() {
    delete plane;
    plane = nullptr;
  }
  void SetUp() override {
    // A machine without the Python parts skips these tests instead of failing them. The check
    // comes before the base SetUp and returns at once.
    if (!plane->ok) GTEST_SKIP() << "tools/testcp did not start (needs python3 and python3-cryptography)";
    DocsTest::SetUp();
  }
  // The doors of the held door set, asked before the bundle's.
  void Held(std::vector<door::Door> doors) {
    // Starts from a fresh state, so a second call in one test does not carry over the doors of the
    // first.
    door::State st = door::State::New();
    door::Set set;
    // The window is set around the real clock because the client under test runs on it too.
    set.IssuedAt = base::SystemClock().Now().Add(-base::Hour);
    set.ExpiresAt = base::SystemClock().Now().Add(24 * base::Hour);
    set.Doors = std::move(doors);
    st.Set = set;
    ASSERT_TRUE(door::Store{c.dir()}.Save(st));
  }
  // Both parts must occur in the same line. An empty second part matches any line, which leaves
  // the first as the only condition.
  bool Logged(const std::string& a, const std::string& b) {
    for (const std::string& l : logs) {
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> logs;
  // The scenario name picks the port and also becomes part of the door ID, which is how the log
  // checks name a door: main gives door-main. An unknown scenario throws at the port lookup.
  door::Door Live(const std::string& scenario) {
    door::Door d = docstest::IssuerDoor("door-" + scenario, "127.0.0.1");
    d.Port = plane->ports.at(scenario);
    d.TLSPin = plane->pin;
    d.NotBefore = base::SystemClock().Now().Add(-base::Hour);
    d.NotAfter = base::SystemClock().Now().Add(24 * base::Hour);
    return d;
  }
};

// Each half pairs a door that does not serve the catalogue with one that does, so the walk has to
// get past the first kind and the other door decides the result.
TEST_F(LiveDocs, CatalogueSizeLimitOverTheWire) {
  Register();
  Held({Live("docs-catalogue-absent"), Live("docs-catalogue-over")});
  auto over = c.FetchServers(base::Background(), base::SystemClock().Now());
  ASSERT_FALSE(over);
  EXPECT_TRUE(Logged("door door-docs-catalogue-over unusable", "clientflow: the catalogue answer is too large"));
  EXPECT_FALSE(Logged("door door-docs-catalogue-absent unusable", ""));  // not serving is no failure

  // The limit itself must be accepted: postRaw refuses only a body longer than the limit.
  Held({Live("docs-catalogue-absent"), Live("docs-catalogue-exact")});
  auto exact = c.FetchServers(base::Background(), base::SystemClock().Now());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Revision, 41u);
  EXPECT_EQ(exact->Locations.size(), 1u);
}

TEST_F(LiveDocs, SplitPolicyAndItsHeldRevision) {
  // The policy trust is set outside the fixture, so it is put back at the end to keep later tests
  // from inheriting this key.
  setPolicyTrustForTest(docstest::MakeKeys("k-policy-2026-08-a", 11).json);
  Held({Live("main")});
  auto got = c.FetchPolicyOverlay(base::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Rev, "2026.11.5");
  // The door compares the quoted revision it is sent and answers 304.
  EXPECT_THAT(c.FetchPolicyOverlayIfNewer(base::Background(), "2026.11.5"), ErrIs(ErrPolicyCurrent));
  // A device that holds an older revision gets the document itself, not the 304.
  EXPECT_TRUE(c.FetchPolicyOverlayIfNewer(base::Background(), "2026.11.4"));
  setPolicyTrustForTest(std::nullopt);
}

}  // namespace
}  // namespace numir::clientflow
