#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/testutil_test.h"

namespace numir::clientflow {
namespace status_test {

using base::testing::IsOk;

const base::Time kT0 = base::Time::FromUnix(1800000000);

std::vector<uint8_t> Body(std::string_view node, base::Time expires) {
  clientgen::Document d;
  d.ServerIdentity.NodeID = std::string(node);
  d.ExpiresAt = expires;
  auto text = base::json::Marshal(d);
  return std::vector<uint8_t>(text->begin(), text->end());
}

struct Dir {
  testutil::TempDir dir;
  Client c{clientSettings{.Dir = dir.path(), .Now = [] { return kT0; }}};
  void identity(base::Time peer_ready = base::Time()) {
    Identity id;
    id.ClientID = "c_ABCDEFGHJKMNPQRS";
    id.DeviceKeyPrivate = "c2VlZA==";
    id.TunnelKeyPrivate = "dHVu";
    id.NodeID = "node-id";
    id.PeerReadyAt = peer_ready;
    ASSERT_THAT(writeJSONPrivate(dir.Join("identity.json"), id), IsOk());
  }
  void adopted(std::string_view file, uint64_t gen, uint64_t rev, std::vector<uint8_t> body) {
    Adopted a;
    a.Generation = gen;
    a.Revision = rev;
    a.Body = std::move(body);
    ASSERT_THAT(writeJSONPrivate(dir.Join(file), a), IsOk());
  }
};

TEST(StatusRecord, KeyOrderAndOmissions) {
  const base::Time exp = base::Time::FromUnix(1800086400, 500000000);
  struct Case {
    const char* what;
    std::function<void(Dir&)> setup;
    std::string want;
  } cases[] = {
      {"no identity", [](Dir&) {},
       R"({"registered":false,"hasConfig":false,"expiresAt":"0001-01-01T00:00:00Z","durableRevision":0})"},
      {"registered without configuration, peer pending",
       [](Dir& d) { d.identity(kT0.Add(base::Second)); },
       R"({"registered":true,"clientId":"c_ABCDEFGHJKMNPQRS","nodeId":"node-id","hasConfig":false,)"
       R"("expiresAt":"0001-01-01T00:00:00Z","peerPending":true,"durableRevision":0})"},
      {"durable configuration names the node",
       [&](Dir& d) {
         d.identity(kT0);
         d.adopted("adopted.json", 2, 9, Body("node-doc", exp));
       },
       R"({"registered":true,"clientId":"c_ABCDEFGHJKMNPQRS","nodeId":"node-doc","generation":2,"revision":9,)"
       R"("hasConfig":true,"expiresAt":"2027-01-16T08:00:00.5Z","durableRevision":9})"},
      {"on trial",
       [&](Dir& d) {
         d.identity();
         d.adopted("adopted.json", 2, 9, Body("node-doc", exp));
         d.adopted("adopted-candidate.json", 2, 11, Body("", exp));
       },
       R"({"registered":true,"clientId":"c_ABCDEFGHJKMNPQRS","nodeId":"node-id","generation":2,"revision":11,)"
       R"("hasConfig":true,"expiresAt":"2027-01-16T08:00:00.5Z","onTrial":true,"durableRevision":9})"},
      {"staged body that does not decode",
       [&](Dir& d) {
         d.identity();
         std::string junk = "[1,2]";
         d.adopted("adopted-candidate.json", 1, 4, std::vector<uint8_t>(junk.begin(), junk.end()));
       },
       R"({"registered":true,"clientId":"c_ABCDEFGHJKMNPQRS","nodeId":"node-id","generation":1,"revision":4,)"
       R"("hasConfig":true,"expiresAt":"0001-01-01T00:00:00Z","onTrial":true,"durableRevision":0})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Dir d;
    tc.setup(d);
    EXPECT_EQ(d.c.StatusJSON(), tc.want);
  }
}

TEST(StatusRecord, ActiveDocument) {
  Dir d;
  EXPECT_EQ(d.c.ActiveDocument().error().message(), "this device holds no configuration yet");
  d.adopted("adopted.json", 1, 1, {});
  EXPECT_EQ(d.c.ActiveDocument().error().message(), "this device holds no configuration yet");
  std::string junk = "{\"expiresAt\":5}";
  d.adopted("adopted.json", 1, 1, std::vector<uint8_t>(junk.begin(), junk.end()));
  auto bad = d.c.ActiveDocument();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("the stored configuration will not parse: json: "));
  d.adopted("adopted.json", 1, 1, Body("node-x", kT0));
  auto doc = d.c.ActiveDocument();
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(doc->ServerIdentity.NodeID, "node-x");
}

}  // namespace
}  // namespace numir::clientflow
