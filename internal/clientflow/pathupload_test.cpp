/*
 * Runs report upload and policy fetching against a fake network that records each call by door and
 * path. A test sets fake.handler to script the answers, then checks the result, the calls made or
 * the JSON body sent. Unless a test calls Register, no identity is stored, which is how the order
 * of the early checks is proved. The issuer doors are door-a and door-b, asked in that order, so
 * expected call lists and the "last" error depend on it.
 */
#include "internal/clientflow/pathupload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/clientflow/docs_fixture_test.h"
#include "internal/clientflow/pathfetch.h"

namespace numir::clientflow {
namespace pathupload_test {

using base::testing::ErrIs;
using docstest::Answer;
using docstest::Call;
using docstest::kNow;
using docstest::NoAnswer;
using docstest::Nonce;
using ::testing::ElementsAre;

// Has the form that validation accepts: the delivered-authorities test keeps the entry with this
// pin and loses the one with "md5/nope".
const std::string kPin = "sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Reports of exactly size bytes.
std::string ReportsOf(size_t size) {
  // The head is 9 bytes and the tail 3, so size 262144 gets 262132 fill characters. A size below
  // 12 would wrap the unsigned subtraction.
  const std::string head = R"([{"pad":")";
  const std::string tail = R"("}])";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class PathReports : public docstest::DocsTest {
 protected:
  // Answers both steps of an upload. The count n is whatever the test chooses and is not derived
  // from the reports sent.
  void Accepting(int64_t n) {
    fake.handler = [n](const Call& call) {
      if (call.path == "/v1/clientgen/challenge") return Nonce();
      if (call.path == "/v1/paths/report") return Answer(200, base::Sprintf(R"({"accepted":%d})", n));
      return Answer(404);
    };
  }
};

TEST_F(PathReports, SizeAndEmptinessAreJudgedBeforeAnythingElse) {
  // No identity is stored: these outcomes come before it is read.
  struct Case {
    std::string reports;
    std::optional<std::string> err;  // none: 0 reports, no error
  } cases[] = {
      {"", std::nullopt},
      {"[]", std::nullopt},
      {ReportsOf(262145), "clientflow: 262145 bytes of reports, limit 262144"},
  };
  // Had the identity been read first, each case would fail as not registered instead.
  for (const Case& tc : cases) {
    auto got = c.UploadPathReports(tc.reports);
    if (tc.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *tc.err);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, 0);
    }
  }
  EXPECT_TRUE(fake.Calls().empty());

  Register();
  Accepting(1);
  // Exactly the limit passes and one byte more, above, fails, which pins the comparison as
  // "greater than".
  auto at_limit = c.UploadPathReports(ReportsOf(262144));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(*at_limit, 1);
}

TEST_F(PathReports, BothNetworkKeyHashesAreRemovedAndNothingElse) {
  Register();
  Accepting(3);
  // h1 and h3 sit on elements and h2 in a "report" object, so they go. The hash under "nested"
  // stays, as do the plain 7 and the "report" that is text and not an object.
  const std::string in =
      R"([{"networkKeyHash":"h1","report":{"networkKeyHash":"h2","rttMs":12}},)"
      R"({"kind":"probe","networkKeyHash":"h3","nested":{"networkKeyHash":"kept"}},7,{"report":"text"}])";
  auto got = c.UploadPathReports(in);
  ASSERT_TRUE(got) << got.error().message();
  // The 3 is the fake's answer, although four elements were sent.
  EXPECT_EQ(*got, 3);
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // calls[0] is the challenge, calls[1] the signed post.
  auto body = base::json::Parse(calls[1].body).value();
  std::vector<std::string> keys;
  for (const auto& m : body.members()) keys.push_back(m.key);
  // The keys come out sorted, though the code lists nonce before items.
  EXPECT_THAT(keys, ElementsAre("clientId", "items", "nonce", "sig"));
  EXPECT_EQ(base::json::WriteGeneric(*body.Find("items")).value(),
            R"([{"report":{"rttMs":12}},{"kind":"probe","nested":{"networkKeyHash":"kept"}},7,{"report":"text"}])");
}

TEST_F(PathReports, RefusalsAndTheDoorsAsked) {
  Register();
  EXPECT_THAT(c.UploadPathReports(R"({"a":1})").error().message(),
              ::testing::StartsWith("clientflow: reports are not a JSON array: "));
  EXPECT_THAT(c.UploadPathReports("[1,").error().message(),
              ::testing::StartsWith("clientflow: reports are not a JSON array: "));

  // The first door does not take reports: no other door is asked.
  fake.handler = [](const Call& call) { return call.path == "/v1/clientgen/challenge" ? Nonce() : Answer(404); };
  // With the challenge answered and the post refused by 404, the upload stops at door-a.
  EXPECT_THAT(c.UploadPathReports(R"([{"a":1}])"), ErrIs(ErrReportsNotAccepted));
  EXPECT_THAT(fake.Seen(), ElementsAre("door-a /v1/clientgen/challenge", "door-a /v1/paths/report"));

  // Every door failing gives the last door's error.
  fake.handler = [](const Call& call) {
    if (call.door == "door-b") return NoAnswer();
    // door-a gives an empty nonce, which already counts as a failure, so its 500 is not reached.
    // door-b then refuses the connection and its error replaces door-a's.
    return call.path == "/v1/clientgen/challenge" ? Nonce("") : Answer(500);
  };
  auto all = c.UploadPathReports(R"([{"a":1}])");
  ASSERT_FALSE(all);
  // No "challenge at door-b" prefix here: the upload returns the door's error as it is, unlike
  // FetchPathPolicy.
  EXPECT_EQ(all.error().message(), "dial tcp: connection refused");
}

TEST_F(PathReports, AuthoritiesReplaceTheIssuerDoors) {
  Register();
  // A host name instead of an address fails before any request.
  auto bad = c.UploadPathReports(R"([{"a":1}])", {PathsAuthority{"paths.example", 443, kPin}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "clientflow: paths authority 0 address \"paths.example\"");
  EXPECT_TRUE(fake.Calls().empty());

  fake.handler = [](const Call&) { return NoAnswer(); };
  auto failed = c.UploadPathReports(R"([{"a":1}])", {PathsAuthority{"198.51.100.7", 8443, kPin}});
  ASSERT_FALSE(failed);
  // A single call shows that the issuer doors are not tried after the given authority fails.
  EXPECT_THAT(fake.Seen(), ElementsAre("paths-authority-0 /v1/clientgen/challenge"));
}

// Checks the doors built from addresses directly, without a client or a network. The second entry
// is IPv6, so index, family and the fixed validity window can all be checked on it.
TEST(AuthorityDoors, OneIssuerDoorPerAddress) {
  auto doors = authorityDoors({PathsAuthority{"198.51.100.7", 8443, kPin}, PathsAuthority{"2001:db8::7", 443, kPin}},
                              kNow);
  ASSERT_TRUE(doors);
  ASSERT_EQ(doors->size(), 2u);
  const door::Door& v6 = (*doors)[1];
  EXPECT_EQ((*doors)[0].ID, "paths-authority-0");
  EXPECT_EQ((*doors)[0].Family, "v4");
  EXPECT_EQ(v6.ID, "paths-authority-1");
  EXPECT_EQ(v6.Family, "v6");
  EXPECT_EQ(v6.Addr, "2001:db8::7");
  EXPECT_EQ(v6.Port, 443);
  EXPECT_EQ(v6.TLSPin, kPin);
  EXPECT_THAT(v6.roles(), ElementsAre("issuer"));
  EXPECT_EQ(v6.NotBefore, base::Time::FromUnix(0));
  EXPECT_EQ(v6.NotAfter, kNow.Add(36525 * 24 * base::Hour));
  // Fields that an authority does not supply stay empty.
  EXPECT_TRUE(v6.NodeID.empty() && v6.Proto.empty() && v6.ServerName.empty());

  // One bad address fails the whole list even though entry 0 is valid, and the message carries the
  // index of the bad one.
  auto bad = authorityDoors({PathsAuthority{"198.51.100.7", 443, kPin}, PathsAuthority{"host.example", 443, kPin}}, kNow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "clientflow: paths authority 1 address \"host.example\"");
}

class PathPolicy : public docstest::DocsTest {};

TEST_F(PathPolicy, SignedRequestCarriesEveryMemberAndTheAnswerAsItCame) {
  const Identity id = Register();
  fake.handler = [](const Call& call) {
    if (call.path == "/v1/clientgen/challenge") return Nonce("n-7");
    // door-a gives a nonce but answers 404 to the policy request, so the walk has to go on to
    // door-b.
    if (call.door == "door-a") return Answer(404);
    return Answer(200, R"({"mode":"v2","reason":"","cohort":"c1","policy":"cA==","signature":"cw==","revision":9,)"
                       R"("expiresAt":"2026-11-03T00:00:00Z","dropped":[]})");
  };
  pathpub::Request req;
  // Must not show up in the body; the expected clientId is the registered one.
  req.ClientID = "ignored-client-id";
  req.Families = {"ntls"};
  req.Slots = {pathpub::SlotOffer{"s1", "pk1", {}}, pathpub::SlotOffer{"s2", "pk2", {"192.0.2.9"}}};
  auto got = c.FetchPathPolicy(base::Background(), {}, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Revision, 9);
  EXPECT_EQ(got->Cohort, "c1");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 4u);
  // Two calls went to door-a and two to door-b, so index 3 is the policy request that was
  // answered.
  auto body = base::json::Parse(calls[3].body).value();
  ASSERT_TRUE(body.Find("sig") != nullptr);
  // The signature is checked for presence only and then removed, so the remaining members can be
  // compared as fixed text.
  std::erase_if(body.members(), [](const base::json::Member& m) { return m.key == "sig"; });
  // Lists left empty appear as null and unset strings as "", and none of the members is omitted.
  EXPECT_EQ(base::json::WriteGeneric(body).value(),
            R"({"accepts":null,"build":"","clientId":")" + id.ClientID + R"(","deviceKey":")" + id.DeviceKeyPublic +
                R"(","families":["ntls"],"nonce":"n-7","platform":"",)"
                R"("slots":[{"addresses":null,"id":"s1","publicKey":"pk1"},)"
                R"({"addresses":["192.0.2.9"],"id":"s2","publicKey":"pk2"}]})");
}

// Each case fixes the whole message, because its suffix tells how far the walk got: doors is the
// number in the walk, asked how many were tried, and authority whether the caller gave a list.
TEST_F(PathPolicy, FailuresSayWhoWasAskedAndWhetherAuthoritiesWereGiven) {
  Register();
  struct Case {
    const char* name;
    std::vector<PathsAuthority> authorities;
    std::function<rawAnswer(const Call&)> doors;
    std::string want;
  } cases[] = {
      {"no door serves it",
       {},
       [](const Call& call) { return call.path == "/v1/clientgen/challenge" ? Nonce() : Answer(404); },
       "clientflow: no reachable door publishes numir.paths (doors=2 asked=2 notServed=2 authority=false)"},
      {"a failure outranks not serving",
       {},
       [](const Call& call) {
         // door-a's 404 comes first and door-b's refusal second; the refusal sets the message and
         // notServed disappears from it.
         if (call.door == "door-b") return NoAnswer();
         return call.path == "/v1/clientgen/challenge" ? Nonce() : Answer(404);
       },
       "challenge at door-b: dial tcp: connection refused (doors=2 asked=2 authority=false)"},
      {"authorities failing leave the issuer doors unasked",
       {PathsAuthority{"198.51.100.7", 443, kPin}},
       [](const Call&) { return NoAnswer(); },
       "challenge at paths-authority-0: dial tcp: connection refused (doors=1 asked=1 authority=true)"},
  };
  for (const Case& tc : cases) {
    fake.handler = tc.doors;
    auto got = c.FetchPathPolicy(base::Background(), tc.authorities, pathpub::Request{});
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().message(), tc.want) << tc.name;
  }
  // The address is rejected before a walk exists, so this message has no counts.
  EXPECT_EQ(c.FetchPathPolicy(base::Background(), {PathsAuthority{"paths.example", 443, kPin}}, pathpub::Request{}).error().message(),
            "clientflow: paths authority 0 address \"paths.example\"");
}

TEST_F(PathPolicy, NotRegistered) {
  auto got = c.FetchPathPolicy(base::Background(), {}, pathpub::Request{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "clientflow: this device is not registered");
  EXPECT_TRUE(base::Is(got.error(), ErrNotRegistered));
  // The reports must not be empty here: "[]" would return 0 before the identity is looked at.
  EXPECT_EQ(c.UploadPathReports(R"([{"a":1}])").error().message(), "clientflow: this device is not registered");
}

TEST_F(PathPolicy, DeliveredAuthoritiesAndTrust) {
  // Nothing has been saved yet, so there is no set to read, and an empty directory name gives none
  // either.
  EXPECT_FALSE(c.DeliveredPathsAuthorities().has_value());
  EXPECT_FALSE(DeliveredPathsTrustIn("").has_value());
  door::State st = door::State::New();
  door::Set set;
  // Only the first entry is valid: the second has a pin of the wrong kind and the third has port
  // 0.
  set.PathsAuthority = {door::PathsAuthority{"198.51.100.7", 443, kPin, 4},
                        door::PathsAuthority{"198.51.100.8", 443, "md5/nope", 4},
                        door::PathsAuthority{"198.51.100.9", 0, kPin, 4}};
  const std::string trust = R"({"kind":"numir.truststore"})";
  set.PathsTrust.assign(trust.begin(), trust.end());
  st.Set = set;
  ASSERT_TRUE(door::Store{c.dir()}.Save(st));
  // The client sees the saved set at once, since it loads the store on every call.
  auto got = c.DeliveredPathsAuthorities();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(PathsAuthority{"198.51.100.7", 443, kPin}));
  EXPECT_EQ(c.DeliveredPathsTrust().value_or(""), trust);
}

}  // namespace
}  // namespace numir::clientflow
