#include "internal/clientflow/fullcarry_accept.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/clientflow/authority.h"
#include "internal/clientflow/docs_fixture_test.h"

namespace numir::clientflow {
namespace fullcarry_accept_test {

using docstest::Answer;
using docstest::Call;
using docstest::kNow;
using docstest::NoAnswer;
using docstest::Nonce;
using ::testing::ElementsAre;

const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(TunnelRefValidate, BoundsAndDigestForm) {
  struct Case {
    TunnelRef ref;
    bool ok;
  } cases[] = {
      {{1, 1, kDigest}, true},
      {{kMaxTunnelRefNumber, kMaxTunnelRefNumber, kDigest}, true},
      {{0, 1, kDigest}, false},
      {{1, 0, kDigest}, false},
      {{kMaxTunnelRefNumber + 1, 1, kDigest}, false},
      {{1, kMaxTunnelRefNumber + 1, kDigest}, false},
      {{1, 1, "sha256:" + std::string(64, 'A')}, false},
      {{1, 1, "sha256:" + std::string(63, 'a')}, false},
      {{1, 1, "sha512:" + std::string(64, 'a')}, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.ref.Validate().has_value(), tc.ok) << tc.ref.Generation << "/" << tc.ref.Revision << " " << tc.ref.Digest;
  }
}

TEST(AcceptanceOutcome, ReasonsToVerdicts) {
  struct Case {
    std::string reason, verdict, kept;
  } cases[] = {
      {"acceptance_moved", "INCONCLUSIVE", "acceptance_moved"},
      {"acceptance_window", "INCONCLUSIVE", "acceptance_window"},
      {"acceptance_expired", "INCONCLUSIVE", "acceptance_expired"},
      {"acceptance_invalid", "NOT_TESTED", "acceptance_invalid"},
      {"acceptance_refused", "NOT_TESTED", "acceptance_refused"},
      {"acceptance_mismatch", "NOT_TESTED", "acceptance_mismatch"},
      {"acceptance_unavailable", "NOT_TESTED", "acceptance_unavailable"},
      {"something_new", "NOT_TESTED", "acceptance_invalid"},
      {"", "NOT_TESTED", "acceptance_invalid"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(acceptanceOutcome(tc.reason), std::make_pair(tc.verdict, tc.kept)) << tc.reason;
  }
  for (int status : {400, 401, 403, 409}) EXPECT_EQ(HTTPOutcome(status).Reason, "acceptance_refused") << status;
  for (int status : {0, 404, 429, 500, 503}) EXPECT_EQ(HTTPOutcome(status).Reason, "acceptance_unavailable") << status;
}

TEST(RequestFields, ExactObjectAndRefusals) {
  auto o = RequestFields("c_1", "n-1", "2.0.8", TunnelRef{3, 7, kDigest});
  ASSERT_TRUE(o);
  EXPECT_EQ(base::json::WriteGeneric(*o).value(),
            R"({"capabilities":["fullcarry.v1"],"clientId":"c_1","clientVersion":"2.0.8","nonce":"n-1",)"
            R"("op":"numir.fullcarry.acceptance.request","schemaVersion":1,"tunnelDocument":{"digest":")" + kDigest +
                R"(","generation":3,"revision":7}})");
  EXPECT_EQ(RequestFields("", "n-1", "2.0.8", TunnelRef{3, 7, kDigest}).error().message(), "carryaccept: request identity");
  EXPECT_EQ(RequestFields("c_1", "", "2.0.8", TunnelRef{3, 7, kDigest}).error().message(), "carryaccept: request identity");
  EXPECT_EQ(RequestFields("c_1", "n-1", "2.0.8", TunnelRef{0, 7, kDigest}).error().message(),
            "carryaccept: tunnel document reference");
}

// A stand-in acceptance component: the document is JSON naming what it accepts.
class FakeDocument : public acceptanceDocument {
 public:
  bool short_lived = false;
};
class FakeSession : public acceptanceSession {};

acceptanceComponent FakeComponent() {
  acceptanceComponent c;
  c.verify = [](std::string_view doc, std::string_view sig, const signing::TrustStore&, std::string_view client_id,
                std::string_view nonce, const TunnelRef& ref,
                base::Time) -> std::pair<std::shared_ptr<acceptanceDocument>, std::string> {
    auto v = base::json::Parse(doc);
    if (!v || sig != "sig") return {nullptr, "acceptance_invalid"};
    auto text = [&](const char* k) { return v->Find(k) ? v->Find(k)->text() : std::string(); };
    if (text("clientId") != client_id || text("nonce") != nonce || text("digest") != ref.Digest) {
      return {nullptr, "acceptance_mismatch"};
    }
    if (!text("reason").empty()) return {nullptr, text("reason")};
    auto d = std::make_shared<FakeDocument>();
    d->short_lived = text("life") == "short";
    return {d, ""};
  };
  c.open = [](std::shared_ptr<acceptanceDocument> doc, base::Time, base::Duration, std::function<base::Duration()>,
              std::function<std::optional<TunnelRef>()> active) -> std::pair<std::shared_ptr<acceptanceSession>, std::string> {
    if (static_cast<FakeDocument*>(doc.get())->short_lived) return {nullptr, "acceptance_window"};
    if (!active()) return {nullptr, "acceptance_moved"};
    return {std::make_shared<FakeSession>(), ""};
  };
  return c;
}

class FullCarry : public docstest::DocsTest {
 public:  // the case table's arrangements call these
  FullCarry() : DocsTest({}, [this](clientSettings& s) {
    s.Log = [this](const std::string& line) { logs.push_back(line); };
  }) {}
  void SetUp() override {
    DocsTest::SetUp();
    installAcceptanceComponent(FakeComponent());
  }
  void TearDown() override { installAcceptanceComponent(std::nullopt); }

  void Hold(uint64_t gen, uint64_t rev, bool matching = true) {
    const std::string body = base::Sprintf(R"({"generation":%d,"revision":%d,"kind":"numir.clientgen"})", gen, rev);
    Adopted rec;
    rec.Generation = gen;
    rec.Revision = rev;
    rec.Body.assign(body.begin(), body.end());
    rec.Digest = matching ? signing::Digest(body) : kDigest;
    ASSERT_TRUE(writeJSONPrivate(base::Join(c.dir(), kAdoptedFile), rec));
  }
  void Minted(std::string door) {
    authorityState a;
    a.Mints[door] = kNow.Add(-base::Hour);
    a.Relays["door-a"] = kNow.Add(-base::Minute);
    a.dirty = true;
    c.access().saveAuthority(&a);
  }
  // What the minter answers: the challenge, then the acceptance with a document built
  // from the request it got.
  void Minter(std::function<rawAnswer(const base::json::Value& req)> accept, rawAnswer challenge = Nonce("n-9")) {
    fake.handler = [accept, challenge](const Call& call) {
      if (call.path == "/v1/clientgen/challenge") return challenge;
      if (call.path == "/v1/fullcarry/acceptance") return accept(base::json::Parse(call.body).value());
      return Answer(404);
    };
  }
  static rawAnswer Accept(const base::json::Value& req, std::string extra = "") {
    const base::json::Value* td = req.Find("tunnelDocument");
    const std::string doc = base::Sprintf(R"({"clientId":"%s","nonce":"%s","digest":"%s"%s})", req.Find("clientId")->text(),
                                          req.Find("nonce")->text(), td->Find("digest")->text(), extra);
    return Answer(200, R"({"document":" )" + base::Base64Std.Encode(base::AsBytes(doc)) + R"( ","signature":")" +
                           base::Base64Std.Encode(base::AsBytes("sig")) + "\"}");
  }

  std::vector<std::string> logs;
};

TEST_F(FullCarry, EveryRefusalIsAVerdictWithItsReason) {
  Register();
  struct Case {
    const char* name;
    std::function<void(FullCarry&)> arrange;
    std::string verdict, reason;
    bool doors_asked;
  } cases[] = {
      {"no adopted configuration", [](FullCarry&) {}, "NOT_TESTED", "acceptance_mismatch", false},
      {"adopted body does not match its digest", [](FullCarry& f) { f.Hold(3, 7, false); }, "NOT_TESTED",
       "acceptance_mismatch", false},
      {"no door minted",
       [](FullCarry& f) {
         f.Hold(3, 7);
         f.Minted("door-zz");
       },
       "NOT_TESTED", "acceptance_unavailable", false},
      {"challenge refused with 403",
       [](FullCarry& f) {
         f.Hold(3, 7);
         f.Minted("door-b");
         f.Minter([](const base::json::Value& r) { return Accept(r); }, Answer(403));
       },
       "NOT_TESTED", "acceptance_refused", true},
      {"challenge answered 503",
       [](FullCarry& f) { f.Minter([](const base::json::Value& r) { return Accept(r); }, Answer(503)); }, "NOT_TESTED",
       "acceptance_unavailable", true},
      {"minter unreachable",
       [](FullCarry& f) { f.Minter([](const base::json::Value& r) { return Accept(r); }, NoAnswer()); }, "NOT_TESTED",
       "acceptance_unavailable", true},
      {"acceptance refused with 409",
       [](FullCarry& f) { f.Minter([](const base::json::Value&) { return Answer(409); }); }, "NOT_TESTED",
       "acceptance_refused", true},
      {"document not base64",
       [](FullCarry& f) {
         f.Minter([](const base::json::Value&) { return Answer(200, R"({"document":"%%%","signature":"c2ln"})"); });
       },
       "NOT_TESTED", "acceptance_invalid", true},
      {"answer not JSON", [](FullCarry& f) { f.Minter([](const base::json::Value&) { return Answer(200, "<html>"); }); },
       "NOT_TESTED", "acceptance_invalid", true},
      {"verification gives a reason of its own",
       [](FullCarry& f) {
         f.Minter([](const base::json::Value& r) { return Accept(r, R"(,"reason":"acceptance_expired")"); });
       },
       "INCONCLUSIVE", "acceptance_expired", true},
      {"verification gives an unknown reason",
       [](FullCarry& f) { f.Minter([](const base::json::Value& r) { return Accept(r, R"(,"reason":"bad_suite")"); }); },
       "NOT_TESTED", "acceptance_invalid", true},
      {"promoted between request and verification",
       [](FullCarry& f) {
         f.Minter([&f](const base::json::Value& r) {
           f.Hold(3, 8);  // a newer configuration becomes the active one meanwhile
           return Accept(r);
         });
       },
       "NOT_TESTED", "acceptance_mismatch", true},
      {"document expires too soon for the recheck",
       [](FullCarry& f) {
         f.Hold(3, 7);
         f.Minter([](const base::json::Value& r) { return Accept(r, R"(,"life":"short")"); });
       },
       "INCONCLUSIVE", "acceptance_window", true},
  };
  for (const Case& tc : cases) {
    const size_t before = fake.Calls().size();
    logs.clear();
    tc.arrange(*this);
    acceptanceResult got = c.FullCarryAcceptance(base::Background());
    EXPECT_EQ(got.session, nullptr) << tc.name;
    EXPECT_EQ(got.verdict, tc.verdict) << tc.name;
    EXPECT_EQ(got.reason, tc.reason) << tc.name;
    EXPECT_EQ(fake.Calls().size() > before, tc.doors_asked) << tc.name;
    EXPECT_THAT(logs, ElementsAre("full-carry acceptance: " + tc.verdict + " " + tc.reason)) << tc.name;
  }
}

TEST_F(FullCarry, VerifiedDocumentOpensASessionBoundToTheActiveConfiguration) {
  const Identity id = Register();
  Hold(3, 7);
  Minted("door-b");
  Minter([](const base::json::Value& r) { return Accept(r); });
  acceptanceResult got = c.FullCarryAcceptance(base::Background());
  ASSERT_NE(got.session, nullptr) << got.verdict << " " << got.reason;
  EXPECT_EQ(got.verdict, "");
  EXPECT_EQ(got.reason, "");
  EXPECT_THAT(logs, ElementsAre("full-carry acceptance: verified"));
  // Only the minter is asked, and the request names the active configuration.
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].door, "door-b");
  auto req = base::json::Parse(calls[1].body).value();
  EXPECT_EQ(req.Find("clientId")->text(), id.ClientID);
  EXPECT_EQ(req.Find("nonce")->text(), "n-9");
  EXPECT_EQ(req.Find("clientVersion")->text(), "2.0.8");
  EXPECT_EQ(req.Find("tunnelDocument")->Find("revision")->Uint64().value(), 7u);
  EXPECT_NE(req.Find("sig"), nullptr);
  auto ref = c.ActiveTunnelRef();
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->Revision, 7u);
}

TEST_F(FullCarry, EndedContextAndMissingComponent) {
  Register();
  Hold(3, 7);
  Minted("door-b");
  Minter([](const base::json::Value& r) { return Accept(r); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  acceptanceResult ended = c.FullCarryAcceptance(ctx);
  EXPECT_EQ(std::make_pair(ended.verdict, ended.reason), std::make_pair(std::string("NOT_TESTED"), std::string("acceptance_unavailable")));
  EXPECT_TRUE(fake.Calls().empty());

  // Without a stand-in the acceptance component itself checks: an unsigned document fails.
  installAcceptanceComponent(std::nullopt);
  acceptanceResult none = c.FullCarryAcceptance(base::Background());
  EXPECT_EQ(none.session, nullptr);
  EXPECT_EQ(none.reason, "acceptance_invalid");
}

// A suite the acceptance component accepts.
std::string SuiteJSON() {
  auto ep = [](std::string url, std::string kind, std::string extra = "") {
    return R"({"url":")" + url + R"(","kind":")" + kind + "\"" + extra + "}";
  };
  auto exact = [](std::string n, const std::string& digest) {
    return R"(,"bytes":)" + n + R"(,"sha256":")" + digest + R"(","contentType":"application/octet-stream")";
  };
  return R"({"version":1,"status":"DEPLOYED","smallHttps":)" + ep("https://probe.example.net/v1/small", "small") +
         R"(,"body64KiB":)" +
         ep("https://probe.example.net/v1/bytes/65536", "exact_bytes", exact("65536", carryaccept::Body64KiBDigest())) +
         R"(,"body1MiB":)" +
         ep("https://probe.example.net/v1/bytes/1048576", "exact_bytes", exact("1048576", carryaccept::Body1MiBDigest())) +
         R"(,"dnsName":"check.example.net","egressV4":)" + ep("https://v4.example.net/v1/egress", "trace") +
         R"(,"egressV6":)" + ep("https://v6.example.net/v1/egress", "trace") +
         R"(,"egressRegistry":"egressreg:0123456789abcdef","dnsLeak":{"zone":"leak.example.net","verdict":)" +
         ep("https://leak.example.net/v1/leak", "json") +
         R"(},"dnsRegistry":"dnsreg:0123456789abcdef","recheckAfterMs":60000})";
}

// The minter's answer: a real acceptance document for what the request named, signed.
struct signedDoc {
  const signing::Signer* signer;
  int64_t life_s = 600;
  int64_t issued_ago_s = 0;
  std::string nonce;     // empty: the request's
  uint64_t revision = 0;  // 0: the request's
};
rawAnswer SignedAccept(const base::json::Value& req, const signedDoc& d) {
  const base::json::Value* td = req.Find("tunnelDocument");
  const base::Time issued = kNow.Add(base::Second * -d.issued_ago_s);
  const std::string doc =
      base::Sprintf(R"({"kind":"numir.fullcarry.acceptance","schemaVersion":1,"clientId":"%s","nonce":"%s",)"
                    R"("issuedAt":"%s","notBefore":"%s","expiresAt":"%s",)"
                    R"("tunnelDocument":{"generation":%d,"revision":%d,"digest":"%s"},"spec":%s})",
                    req.Find("clientId")->text(), d.nonce.empty() ? req.Find("nonce")->text() : d.nonce,
                    issued.FormatRFC3339(), issued.FormatRFC3339(), issued.Add(base::Second * d.life_s).FormatRFC3339(),
                    td->Find("generation")->Uint64().value(),
                    d.revision != 0 ? d.revision : td->Find("revision")->Uint64().value(), td->Find("digest")->text(),
                    SuiteJSON());
  const std::string sig = d.signer->Sign(doc, kNow).value();
  return Answer(200, R"({"document":")" + base::Base64Std.Encode(base::AsBytes(doc)) + R"(","signature":")" +
                         base::Base64Std.Encode(base::AsBytes(sig)) + "\"}");
}

TEST_F(FullCarry, SignedDocumentsThroughTheAcceptanceComponent) {
  installAcceptanceComponent(std::nullopt);
  Register();
  Hold(3, 7);
  Minted("door-b");
  const signing::Signer* config_key = &config().signer;
  const signing::Signer* fleet_key = &fleetKeys().signer;  // not a configuration signer
  struct Case {
    const char* name;
    signedDoc doc;
    std::string verdict, reason;  // both empty: a session opens
  } cases[] = {
      {"verified", {config_key, 600, 0, "", 0}, "", ""},
      {"signed by a key the bootstrap trust does not hold", {fleet_key, 600, 0, "", 0}, "NOT_TESTED", "acceptance_invalid"},
      {"another nonce", {config_key, 600, 0, "n-other", 0}, "NOT_TESTED", "acceptance_mismatch"},
      {"another configuration", {config_key, 600, 0, "", 8}, "NOT_TESTED", "acceptance_mismatch"},
      {"already expired", {config_key, 300, 400, "", 0}, "INCONCLUSIVE", "acceptance_window"},
      {"too little left for the recheck", {config_key, 299, 0, "", 0}, "INCONCLUSIVE", "acceptance_window"},
  };
  for (const Case& tc : cases) {
    logs.clear();
    Minter([&tc](const base::json::Value& r) { return SignedAccept(r, tc.doc); });
    acceptanceResult got = c.FullCarryAcceptance(base::Background());
    EXPECT_EQ(got.verdict, tc.verdict) << tc.name;
    EXPECT_EQ(got.reason, tc.reason) << tc.name;
    if (!tc.reason.empty()) {
      EXPECT_EQ(got.session, nullptr) << tc.name;
      EXPECT_THAT(logs, ElementsAre("full-carry acceptance: " + tc.verdict + " " + tc.reason)) << tc.name;
      continue;
    }
    auto* s = dynamic_cast<carrySession*>(got.session.get());
    ASSERT_NE(s, nullptr) << tc.name;
    // The session follows the active configuration: a promotion moves it.
    EXPECT_TRUE(s->session->Begin().OK());
    EXPECT_EQ(s->session->Spec().RecheckAfterMs, 60000);
    EXPECT_EQ(s->session->Guard(), "");
    {
      // A sync holds the device-state lock across its exchanges: the check answers at once.
      auto sync = c.cfgSync.holdState(base::Background());
      auto guard = std::async(std::launch::async, [&] { return s->session->Guard(); });
      const bool prompt = guard.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      sync->release();
      EXPECT_TRUE(prompt) << "Guard waited for the sync";
      EXPECT_EQ(guard.get(), "");
    }
    Hold(3, 8);
    EXPECT_EQ(s->session->Guard(), "document");
    EXPECT_EQ(s->session->Voided(), "acceptance_moved");
    Hold(3, 7);
  }
}

}  // namespace
}  // namespace numir::clientflow
