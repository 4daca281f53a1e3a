// A fresh installation enrols against the test control plane and then syncs its
// configuration through the same plane's configuration doors (tools/testcp/routes_enrol.py
// and routes_sync.py), which check the device's signatures with python3-cryptography and
// sign what they serve under the configuration fixture's trust store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/clientflow/docs_fixture_test.h"
#include "internal/clientflow/enrolment.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/transport.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::clientflow {
namespace enrol_sync_host_test {

using base::testing::IsOk;
using Value = base::json::Value;

TEST(EnrolThenSync, TheEnrolledDeviceSyncsTheConfigurationMintedForIt) {
  testutil::TempDir work;
  const std::string port_file = work.Join("ports.json");
  tlsclient::testing::Peer plane(std::vector<std::string>{"python3",
                                                          std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py",
                                                          "--dir", work.path(), "--port-file", port_file});
  std::optional<Value> info;
  for (int i = 0; i < 300 && !info; i++) {
    if (auto text = base::ReadFile(port_file)) {
      if (auto v = base::json::Parse(*text); v && v->Find("syncBundle") && v->Find("ports")->Find("enrol-a")) info = *v;
    }
    if (!info) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!info) GTEST_SKIP() << "tools/testcp did not start (needs python3 and python3-cryptography)";
  const std::string pin = info->Find("pin")->text();
  auto door = [&](const std::string& name, std::vector<door::Role> roles) {
    door::Door d;
    d.ID = name;
    d.Roles = std::move(roles);
    d.Family = "v4";
    d.Addr = "127.0.0.1";
    d.Port = info->Find("ports")->Find(name)->Int64().value_or(0);
    d.Proto = "tcp";
    d.TLSPin = pin;
    d.NotBefore = base::SystemClock().Now().Add(-base::Hour);
    d.NotAfter = base::SystemClock().Now().Add(24 * base::Hour);
    return d;
  };
  auto control = [&](const std::string& path, const std::string& body) {
    const door::Door d = door("main", {});
    auto client = doorClient(base::Background(), 4 * base::Second, 10 * base::Second, "", d);
    EXPECT_THAT(client, IsOk());
    std::string got;
    postResult r = postJSON(**client, d.URL() + path, body, [&](std::string_view t) {
      got = std::string(t);
      return base::Status();
    });
    EXPECT_FALSE(r.err) << path << ": " << r.err.message();
    auto v = base::json::Parse(got);
    return v ? *v : Value();
  };

  // The bundle carries the plane's configuration trust store; its one door is a
  // documentation address (no bundle may name a loopback door) that is never reached.
  const std::string bundle_path = work.Join("bundle.json");
  ASSERT_TRUE(base::WriteFile(
      bundle_path,
      R"({"doors":[{"id":"doc-door","roles":["issuer"],"family":"v4","addr":"192.0.2.1","port":443,"proto":"tcp",)"
      R"("tlsPin":")" + pin + R"(","notBefore":"2026-01-01T00:00:00Z","notAfter":"2036-01-01T00:00:00Z"}],"trust":)" +
          base::json::Write(*info->Find("syncBundle")->Find("trust")) + "}",
      0600));
  docstest::EnvVar env(std::string(kBootstrapEnv), bundle_path);

  std::mutex mu;
  std::vector<std::string> lines;
  Client c(clientSettings{.Dir = work.Join("state"),
                          .Timeout = 5 * base::Second,
                          .DialTimeout = 2 * base::Second,
                          .RaceDisabled = true,
                          .Log =
                              [&](const std::string& l) {
                                std::lock_guard<std::mutex> g(mu);
                                lines.push_back(l);
                              }},
           testHooks{.enrolDoorsHook = [&](std::string_view) -> base::Result<std::vector<door::Door>> {
             return std::vector<door::Door>{door("enrol-a", {"issuer"}), door("sync-0", {"issuer"})};
           }});
  ASSERT_TRUE(base::MkdirAll(c.dir(), 0700));

  // Enrolment: the first enrolment door is busy and the walk moves on to a configuration
  // door, which registers the device under the client id its key derives.
  control("/testcp/enrol/reset", "{}");
  control("/testcp/enrol/script",
          base::Sprintf(R"({"port":%d,"answers":[{"status":503,"body":"busy"}]})", door("enrol-a", {}).Port));
  auto [enrolled, err] = c.Enrol("test laptop", "windows");
  ASSERT_TRUE(enrolled) << err.message();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(enrolled->NodeID, "node-fra-1");
  EXPECT_TRUE(enrolled->ClientID.starts_with("c_")) << enrolled->ClientID;
  Value enrol_log = control("/testcp/enrol/log", base::Sprintf(R"({"port":%d})", door("enrol-a", {}).Port));
  ASSERT_EQ(enrol_log.Find("requests")->items().size(), 1u);
  EXPECT_TRUE(enrol_log.Find("requests")->items()[0].Find("sigOk")->boolean());

  Identity on_disk;
  ASSERT_THAT(readJSON(base::Join(c.dir(), "identity.json"), on_disk), IsOk());
  EXPECT_EQ(on_disk.ClientID, enrolled->ClientID);
  EXPECT_EQ(on_disk.DeviceKeyPublic, enrolled->DeviceKeyPublic);
  EXPECT_EQ(on_disk.TunnelKeyPublic, enrolled->TunnelKeyPublic);
  enrolledAs as;
  ASSERT_THAT(readJSON(base::Join(c.dir(), kEnrolledAsFile), as), IsOk());
  EXPECT_EQ(as.Label, "test laptop");
  EXPECT_EQ(as.Platform, "windows");

  // The sync asks the held door set's configuration doors.
  door::State st = door::State::New();
  door::Set set;
  set.IssuedAt = base::SystemClock().Now().Add(-base::Hour);
  set.ExpiresAt = base::SystemClock().Now().Add(24 * base::Hour);
  set.Doors = {door("sync-0", {"issuer", "fleet"}), door("sync-1", {"issuer", "fleet"})};
  st.Set = set;
  ASSERT_TRUE(door::Store{c.dir()}.Save(st));
  control("/testcp/sync/control", R"({"door":"sync-0","reset":true})");

  auto synced = c.Sync(base::Background());
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_TRUE(synced->Fresh);
  EXPECT_EQ(synced->Door, "sync-0");
  EXPECT_TRUE(synced->Minted);
  const clientgen::Document& doc = synced->Verified.Doc;
  EXPECT_EQ(doc.ClientID, enrolled->ClientID);
  EXPECT_EQ(doc.ClientIdentity.PublicKey, enrolled->TunnelKeyPublic);

  // The configuration the device now holds is the one the door signed for it.
  Adopted held;
  const bool staged = base::ReadFile(base::Join(c.dir(), kStagedFile)).has_value();
  ASSERT_THAT(readJSON(base::Join(c.dir(), staged ? kStagedFile : kAdoptedFile), held), IsOk());
  EXPECT_EQ(held.Body, synced->Body);
  EXPECT_EQ(held.Generation, doc.Generation);
  EXPECT_EQ(held.Revision, doc.Revision);

  // The door verified the device's signature and nonce: it logged one fetch, from this
  // client id, answered 200.
  Value fetches = control("/testcp/sync/log", "{}");
  ASSERT_TRUE(fetches.is_array());
  ASSERT_EQ(fetches.items().size(), 1u);
  EXPECT_EQ(fetches.items()[0].Find("door")->text(), "sync-0");
  EXPECT_EQ(fetches.items()[0].Find("request")->Find("clientId")->text(), enrolled->ClientID);
  EXPECT_EQ(fetches.items()[0].Find("status")->Int64().value_or(0), 200);

  // Enrolled once: asking again sends nothing and keeps the identity.
  auto [again, again_err] = c.Enrol("test laptop", "windows");
  EXPECT_TRUE(base::Is(again_err, ErrAlreadyRegistered)) << again_err.message();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ClientID, enrolled->ClientID);
}

}  // namespace
}  // namespace numir::clientflow
