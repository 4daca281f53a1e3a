#include "internal/clientflow/servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/docs_fixture_test.h"
#include "internal/clientflow/servers_local.h"

namespace numir::clientflow {
namespace servers_test {

using base::testing::ErrIs;
using docstest::Answer;
using docstest::Call;
using docstest::kNow;
using docstest::NoAnswer;
using docstest::Nonce;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

bool Exists(const std::string& path) { return base::ReadFile(path).has_value(); }

// A signed catalogue answer, padded with white space inside the envelope to size bytes.
std::string CatalogueAnswer(const docstest::Keys& k, uint64_t rev, size_t size = 0) {
  serverdir::Catalogue cat;
  cat.SchemaVersion = 2;
  cat.Kind = "numir.servers";
  cat.Revision = rev;
  cat.IssuedAt = kNow.Add(-base::Hour);
  cat.ExpiresAt = kNow.Add(23 * base::Hour);
  serverdir::Location l;
  l.ID = serverdir::PublicID(serverdir::PublicIDKey, "DE", "Frankfurt");
  l.Country = "DE";
  l.City = "Frankfurt";
  l.Nodes = {"n-de-1"};
  l.Available = true;
  cat.Locations = {l};
  const std::string json = base::json::Marshal(cat).value();
  const std::string sig = k.signer.Sign(json, kNow.Add(-base::Hour)).value();
  std::string out = R"({"catalogue":")" + base::Base64Std.Encode(base::AsBytes(json)) + R"(","signature":")" +
                    base::Base64Std.Encode(base::AsBytes(sig)) + "\"";
  if (size > out.size() + 1) out.append(size - out.size() - 1, ' ');
  return out + "}";
}

class ServersFetch : public docstest::DocsTest {
 protected:
  // door id -> what its challenge and catalogue routes answer
  void Doors(std::map<std::string, std::pair<rawAnswer, rawAnswer>> answers) {
    fake.handler = [answers](const Call& call) {
      auto it = answers.find(call.door);
      if (it == answers.end()) return Answer(404);
      if (call.path == "/v1/clientgen/challenge") return it->second.first;
      if (call.path == "/v1/servers/catalogue") return it->second.second;
      return Answer(404);
    };
  }
};

TEST_F(ServersFetch, FailedWalksSayWhetherTheDoorsServeTheCatalogue) {
  Register();
  const std::string too_big = CatalogueAnswer(config(), 5, kCatalogueAnswerLimit + 1);
  ASSERT_EQ(too_big.size(), 196609u);
  struct Case {
    const char* name;
    std::map<std::string, std::pair<rawAnswer, rawAnswer>> doors;
    std::string want_prefix;  // the error's text starts with it
    std::string want_suffix;
    bool not_served;  // the "no issuer serves" error, which pauses asks
  } cases[] = {
      {"both 404",
       {{"door-a", {Nonce(), Answer(404)}}, {"door-b", {Nonce(), Answer(404)}}},
       "clientflow: no issuer serves the servers catalogue",
       " (doors=2 asked=2 notServed=2)",
       true},
      {"404 then 500",
       {{"door-a", {Nonce(), Answer(404)}}, {"door-b", {Nonce(), Answer(500, "oops")}}},
       "servers: HTTP 500",
       " (doors=2 asked=2)",
       false},
      {"404 then unreachable",
       {{"door-a", {Nonce(), Answer(404)}}, {"door-b", {NoAnswer(), Answer(500)}}},
       "clientflow: no issuer serves the servers catalogue",
       " (doors=2 asked=2 notServed=1)",
       true},
      {"challenge 404 is a status error",
       {{"door-a", {Answer(404), Answer(500)}}, {"door-b", {Nonce(), Answer(404)}}},
       "challenge at door-a: ",
       " (doors=2 asked=2)",
       false},
      {"answer one byte over the limit",
       {{"door-a", {Nonce(), Answer(200, too_big)}}, {"door-b", {Nonce(), Answer(404)}}},
       "clientflow: the catalogue answer is too large",
       " (doors=2 asked=2)",
       false},
      {"empty nonce",
       {{"door-a", {Nonce(""), Answer(200)}}, {"door-b", {Nonce(), Answer(404)}}},
       "challenge at door-a: challenge returned no nonce",
       " (doors=2 asked=2)",
       false},
  };
  for (const Case& tc : cases) {
    Doors(tc.doors);
    auto got = c.FetchServers(base::Background(), kNow);
    ASSERT_FALSE(got) << tc.name;
    const std::string text = got.error().message();
    EXPECT_THAT(text, ::testing::StartsWith(tc.want_prefix)) << tc.name;
    EXPECT_THAT(text, ::testing::EndsWith(tc.want_suffix)) << tc.name;
    EXPECT_EQ(base::Is(got.error(), ErrNoIssuerServesServers), tc.not_served) << tc.name;
    EXPECT_FALSE(Exists(base::Join(c.dir(), serverdir::kCatalogueFile))) << tc.name;
  }
}

TEST_F(ServersFetch, AnAnswerOfExactlyTheLimitIsStored) {
  const Identity id = Register();
  const std::string exact = CatalogueAnswer(config(), 7, kCatalogueAnswerLimit);
  ASSERT_EQ(exact.size(), 196608u);
  Doors({{"door-a", {Nonce("n-42"), Answer(200, exact)}}});
  auto got = c.FetchServers(base::Background(), kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Revision, 7u);
  auto held = c.Servers().catalogue(&config().store, kNow);
  ASSERT_TRUE(held && held->has_value());
  EXPECT_EQ((*held)->Revision, 7u);

  // The request: the challenge with the client id, then the signed catalogue request.
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"clientId":")" + id.ClientID + R"("})");
  auto req = base::json::Parse(calls[1].body).value();
  std::vector<std::string> keys;
  for (const auto& m : req.members()) keys.push_back(m.key);
  EXPECT_THAT(keys, ElementsAre("clientId", "nonce", "schema", "sig"));
  EXPECT_EQ(req.Find("nonce")->text(), "n-42");
  EXPECT_EQ(req.Find("schema")->Int64().value(), 2);
}

TEST_F(ServersFetch, BusyDoorStopsTheWalkAndHoldsLaterAsks) {
  Register();
  rawAnswer busy = Answer(429, R"({"reason":"issuer-busy"})");
  busy.header.Set("Retry-After", "120");
  Doors({{"door-a", {busy, Answer(200)}}, {"door-b", {Nonce(), Answer(404)}}});
  auto got = c.FetchServers(base::Background(), kNow);
  ASSERT_FALSE(got);
  const CodeError* ce = base::As<CodeError>(got.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_THAT(ce->Message, ::testing::StartsWith("servers: door door-a: "));
  EXPECT_THAT(fake.Seen(), ElementsAre("door-a /v1/clientgen/challenge"));
  EXPECT_TRUE(Exists(base::Join(c.dir(), kIssuerBusyFile)));

  // The note holds the next ask: no door is asked at all.
  auto again = c.FetchServers(base::Background(), kNow);
  ASSERT_FALSE(again);
  ce = base::As<CodeError>(again.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_THAT(ce->Message, ::testing::StartsWith("servers: not asked: "));
  EXPECT_EQ(fake.Calls().size(), 1u);
}

TEST_F(ServersFetch, NothingIsAskedWithoutIdentityOrDoors) {
  EXPECT_THAT(c.FetchServers(base::Background(), kNow), ErrIs(ErrNotRegistered));
  Register();
  door::Door fleet_only = docstest::IssuerDoor("door-f", "192.0.2.5");
  fleet_only.Roles = std::vector<door::Role>{"fleet"};
  WriteBundle({fleet_only});
  auto got = c.FetchServers(base::Background(), kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "clientflow: no issuer serves the servers catalogue (no issuer door)");
  EXPECT_TRUE(base::Is(got.error(), ErrNoIssuerServesServers));
  EXPECT_TRUE(fake.Calls().empty());
}

class ServerChoice : public docstest::DocsTest {
 protected:
  void Choose(std::string_view json) {
    ASSERT_TRUE(base::WriteFile(base::Join(c.dir(), serverdir::kSelectionFile), json, 0600));
  }
  void HoldRungOn(std::string node) {
    Adopted rec;
    const std::string body = R"({"transports":[{"id":"t_aw_1","kind":"awg","order":0,"nodeId":")" + node + R"("}]})";
    rec.Body.assign(body.begin(), body.end());
    ASSERT_TRUE(writeJSONPrivate(base::Join(c.dir(), kAdoptedFile), rec));
  }
};

TEST_F(ServerChoice, AutomaticUnheldAndUnverifiableChoices) {
  HoldRungOn("n-de-1");
  for (std::string_view json : {R"({"id":" auto ","at":"2026-11-01T00:00:00Z"})",
                                R"({"id":"","at":"2026-11-01T00:00:00Z"})"}) {
    Choose(json);
    serverdir::Constraint k = ServerConstraintIn(c.dir(), kNow);
    EXPECT_FALSE(k.Manual) << json;
    EXPECT_FALSE(k.Err) << json;
  }
  // Neither issued to this device nor in any catalogue: the choice is ignored.
  Choose(R"({"id":")" + serverdir::DoorID(serverdir::PublicIDKey, "n-elsewhere") +
         R"(","country":"FR","at":"2026-11-01T00:00:00Z"})");
  EXPECT_FALSE(ServerConstraintIn(c.dir(), kNow).Manual);

  // A build whose bundle cannot be read, with a choice the issuance holds.
  const std::string id = serverdir::DoorID(serverdir::PublicIDKey, "n-de-1");
  Choose(R"({"id":")" + id + R"(","country":"DE","city":"Frankfurt","n":2,"at":"2026-11-01T00:00:00Z"})");
  env.emplace(std::string(kBootstrapEnv), tmp.Join("no-such-bundle.json"));
  serverdir::Constraint k = ServerConstraintIn(c.dir(), kNow);
  EXPECT_TRUE(k.Manual);
  EXPECT_THAT(k.Err, ErrIs(serverdir::ErrNoUsableCatalogue));
  EXPECT_EQ(k.Location.ID, id);
  EXPECT_EQ(k.Location.Country, "DE");
  EXPECT_EQ(k.Location.City, "Frankfurt");
  EXPECT_EQ(k.Location.N, 2);
  EXPECT_TRUE(k.Location.Nodes.empty());
  EXPECT_FALSE(k.Location.Available);
}

TEST(LocationRefusal, ReasonOfTheErrorOrCatalogueUnavailable) {
  serverdir::Location loc;
  loc.Country = "DE";
  struct Case {
    base::Error err;
    std::string reason;
  } cases[] = {
      {serverdir::ErrNoSuchLocation, serverdir::ReasonOf(serverdir::ErrNoSuchLocation)},
      {serverdir::ErrNoPath, serverdir::ReasonOf(serverdir::ErrNoPath)},
      {base::NewError("something else"), "server-catalogue-unavailable"},
  };
  for (const Case& tc : cases) {
    base::Error e = locationRefusal(tc.err, loc);
    const CodeError* ce = base::As<CodeError>(e);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Reason, tc.reason);
    EXPECT_EQ(ce->Message, "the chosen location (DE) cannot be used right now: " + tc.err.message());
    EXPECT_TRUE(base::Is(e, tc.err));
  }
  EXPECT_NE(serverdir::ReasonOf(serverdir::ErrNoSuchLocation), "");
}

}  // namespace
}  // namespace numir::clientflow
