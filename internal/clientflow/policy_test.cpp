#include "internal/clientflow/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/clientflow/docs_fixture_test.h"
#include "internal/clientflow/mirror.h"
#include "internal/clientflow/notice_fetch.h"
#include "internal/docmirror/docmirror.h"

namespace numir::clientflow {
namespace policy_test {

using base::testing::ErrIs;
using docstest::Answer;
using docstest::Call;
using docstest::kNow;
using docstest::NoAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An overlay artifact whose header names its revision and its body's digest.
std::string Overlay(std::string_view rev) {
  const std::string body = "77.88.0.0/18\n5.255.255.0/24";
  const base::Sha256Digest sum = base::Sha256(body);
  return base::Sprintf("# numir-overlay rev=%s sha256=%s\n", rev,
                       base::HexEncode(std::span<const uint8_t>(sum.data(), sum.size()))) +
         body + "\n";
}

// A mirror answering GETs from a map of object key to (status, body, ETag); it records
// every key and the If-None-Match it was asked with.
class FakeMirror : public base::http::RoundTripper {
 public:
  struct Object {
    int status = 200;
    std::string body;
    std::string etag;
  };
  std::map<std::string, Object> objects;
  std::vector<std::string> asked;  // "key inm"

  base::Result<base::http::Response> RoundTrip(const base::http::Request& req) override {
    const std::string key = req.url->path.substr(1);
    asked.push_back(key + " " + req.header.Get("If-None-Match"));
    base::http::Response r;
    auto it = objects.find(key);
    if (it == objects.end()) {
      r.status_code = 404;
      return r;
    }
    const std::string inm = req.header.Get("If-None-Match");
    if (!inm.empty() && inm == it->second.etag) {
      r.status_code = 304;
      return r;
    }
    r.status_code = it->second.status;
    r.body = it->second.body;
    if (!it->second.etag.empty()) r.header.Set("ETag", it->second.etag);
    return r;
  }
};

class SideDocs : public docstest::DocsTest {
 protected:
  SideDocs()
      : DocsTest(testHooks{.docMirrorsHook = [this] { return mirrors(); }},
                 [this](clientSettings& s) { s.Log = [this](const std::string& line) { logs.push_back(line); }; }),
        policy_(docstest::MakeKeys("k-policy-2026-08-a", 11)),
        notice_(docstest::MakeKeys("k-notice-2026-10-a", 12)) {}
  // The mirrors the client is given.
  std::function<std::vector<std::pair<std::string, std::shared_ptr<docmirror::Mirror>>>()> mirrors;
  void SetUp() override {
    DocsTest::SetUp();
    setPolicyTrustForTest(policy_.json);
    setNoticeTrustForTest(notice_.json);
    for (auto* m : {&m1, &m2}) m->objects.clear();
    mirrors = [this] {
      std::vector<std::pair<std::string, std::shared_ptr<docmirror::Mirror>>> out;
      int i = 0;
      for (auto* fake_mirror : {&m1, &m2}) {
        auto m = std::make_shared<docmirror::Mirror>();
        m->BaseURL = base::Sprintf("https://mirror-%d.test", ++i);
        m->Transport = std::shared_ptr<base::http::RoundTripper>(fake_mirror, [](base::http::RoundTripper*) {});
        out.emplace_back(base::Sprintf("m%d", i), std::move(m));
      }
      return out;
    };
  }
  void TearDown() override {
    setPolicyTrustForTest(std::nullopt);
    setNoticeTrustForTest(std::nullopt);
  }
  std::string Sign(const docstest::Keys& k, std::string_view payload) {
    return k.signer.Sign(payload, kNow.Add(-base::Hour)).value();
  }
  void MirrorPolicy(FakeMirror& m, std::string_view rev) {
    const std::string art = Overlay(rev);
    m.objects[docmirror::CurrentKey(mirrorEnv(), "rupolicy").value()] = {200, art, ""};
    m.objects[docmirror::CurrentKey(mirrorEnv(), "rupolicy-sig").value()] = {200, Sign(policy_, art), ""};
  }
  std::string NoticeDoc(base::Time issued, base::Time expires) {
    return base::Sprintf(R"({"kind":"numir.notice","schema":1,"issuedAt":"%s","expiresAt":"%s","notices":[]})",
                         issued.FormatRFC3339(), expires.FormatRFC3339());
  }
  void MirrorNotice(FakeMirror& m, const std::string& doc, std::string etag) {
    m.objects[docmirror::CurrentKey(mirrorEnv(), "notice").value()] = {200, doc, std::move(etag)};
    m.objects[docmirror::CurrentKey(mirrorEnv(), "notice-sig").value()] = {200, Sign(notice_, doc), ""};
  }
  std::string NoticeKey() { return docmirror::CurrentKey(mirrorEnv(), "notice").value(); }

  docstest::Keys policy_, notice_;
  FakeMirror m1, m2;
  std::vector<std::string> logs;
};

TEST_F(SideDocs, OverlayFromADoorWithTheHeldRevisionInQuotes) {
  const std::string art = Overlay("2026.11.2");
  const std::string sig = Sign(policy_, art);
  fake.handler = [&](const Call& call) {
    if (call.path == "/v1/policy/split") return Answer(200, art);
    if (call.path == "/v1/policy/split.sig") return Answer(200, sig);
    return Answer(404);
  };
  auto got = c.FetchPolicyOverlayIfNewer(base::Background(), "2026.11.1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Rev, "2026.11.2");
  EXPECT_EQ(got->Body, art);
  EXPECT_EQ(got->SignedAt, kNow.Add(-base::Hour));
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].inm, "\"2026.11.1\"");
  EXPECT_EQ(calls[1].inm, "");  // the signature is asked without it
  EXPECT_EQ(calls[0].method, "GET");
}

TEST_F(SideDocs, OverlayOutcomesByWhatDoorsAndMirrorsAnswer) {
  struct Case {
    const char* name;
    std::string held;
    std::function<rawAnswer(const Call&)> doors;
    bool mirror_serves;  // m1 serves revision 2026.11.1
    std::string want_error;
    bool mirrors_asked;
  } cases[] = {
      {"304 to a held revision", "2026.11.1", [](const Call&) { return Answer(304); },
       true, "the split policy the device holds is the one published", false},
      {"304 without a held revision", "", [](const Call&) { return Answer(304); }, false,
       "no door could serve the split policy: door door-b: policy status 304", true},
      {"one 404 and one unreachable", "",
       [](const Call& call) { return call.door == "door-a" ? Answer(404) : NoAnswer(); }, true,
       "no NUMIR server publishes a split policy yet", false},
      {"every door unreachable, the mirror holds the same revision", "2026.11.1",
       [](const Call&) { return NoAnswer(); }, true, "the split policy the device holds is the one published", true},
      {"every door unreachable and no mirror can serve", "", [](const Call&) { return NoAnswer(); }, false,
       "no door could serve the split policy: door door-b: dial tcp: connection refused", true},
      {"signature not served", "",
       [](const Call& call) { return call.path == "/v1/policy/split" ? Answer(200, "x") : Answer(500); }, false,
       "no door could serve the split policy: door door-b: policy signature status 500 err ", true},
  };
  for (const Case& tc : cases) {
    m1.objects.clear();
    m1.asked.clear();
    if (tc.mirror_serves) MirrorPolicy(m1, "2026.11.1");
    fake.handler = tc.doors;
    auto got = c.FetchPolicyOverlayIfNewer(base::Background(), tc.held);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(tc.want_error)) << tc.name;
    EXPECT_EQ(!m1.asked.empty(), tc.mirrors_asked) << tc.name;
  }
}

TEST_F(SideDocs, OverlayThatDoesNotVerifyStopsTheSearch) {
  const std::string art = Overlay("2026.11.2");
  fake.handler = [&](const Call& call) {
    if (call.path == "/v1/policy/split") return Answer(200, art);
    return Answer(200, Sign(notice_, art));  // a key the policy trust does not hold
  };
  auto got = c.FetchPolicyOverlay(base::Background());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("door door-a served a split policy that does not verify: "));
  EXPECT_EQ(fake.Calls().size(), 2u);

  // From a mirror when no door answers.
  fake.handler = [](const Call&) { return NoAnswer(); };
  MirrorPolicy(m2, "2026.11.3");
  auto from_mirror = c.FetchPolicyOverlayIfNewer(base::Background(), "2026.11.1");
  ASSERT_TRUE(from_mirror) << from_mirror.error().message();
  EXPECT_EQ(from_mirror->Rev, "2026.11.3");
  EXPECT_THAT(logs, ::testing::Contains(HasSubstr("split policy rev=2026.11.3 fetched from MIRROR m2")));
}

TEST_F(SideDocs, BuiltInTrustStoresHaveTheirFixedForm) {
  setPolicyTrustForTest(std::nullopt);
  setNoticeTrustForTest(std::nullopt);
  EXPECT_EQ(builtinPolicyTrust().size(), 860u);
  EXPECT_EQ(builtinNoticeTrust().size(), 579u);
  auto p = policyTrust();
  auto n = noticeTrust();
  ASSERT_TRUE(p && n);
  EXPECT_EQ(p->Version, 2u);
  EXPECT_EQ(n->Version, 1u);
  std::vector<std::string> keys;
  for (const auto& k : p->Keys) keys.push_back(k.KeyID + "=" + k.Status.String());
  for (const auto& k : n->Keys) keys.push_back(k.KeyID + "=" + k.Status.String());
  EXPECT_THAT(keys, ElementsAre("k-policy-2026-08-a=active", "k-policy-2026-08-b=next", "k-policy-2026-09-a=next",
                                "k-notice-2026-10-a=active", "k-notice-2026-10-b=next"));
  setPolicyTrustForTest("{");
  EXPECT_THAT(policyTrust().error().message(),
              ::testing::StartsWith("the embedded policy trust bundle does not parse — this build cannot accept any policy: "));
}

TEST_F(SideDocs, NoticesNewerByIssuedAtAndTheETagOnlyToTheFirstMirror) {
  const base::Time held = kNow.Add(-24 * base::Hour);
  struct Case {
    const char* name;
    std::optional<base::Time> m1_issued, m2_issued;  // none: not published
    std::string want_status, want_etag, want_source;
  } cases[] = {
      {"newer at the first", kNow.Add(-base::Hour), std::nullopt, "new", "e1", "m1"},
      {"equal at the first", held, std::nullopt, "same", "e1", "m1"},
      {"older at the first, newer at the second", held.Add(-base::Hour), kNow.Add(-base::Hour), "new", "e2", "m2"},
      {"older everywhere", held.Add(-base::Hour), held.Add(-2 * base::Hour), "same", "held-etag", ""},
      {"published nowhere", std::nullopt, std::nullopt, "none", "", ""},
      {"expired at the first, none at the second", kNow.Add(-20 * 24 * base::Hour), std::nullopt, "none", "", ""},
  };
  for (const Case& tc : cases) {
    m1.objects.clear();
    m2.objects.clear();
    m1.asked.clear();
    m2.asked.clear();
    if (tc.m1_issued) MirrorNotice(m1, NoticeDoc(*tc.m1_issued, tc.m1_issued->Add(10 * 24 * base::Hour)), "e1");
    if (tc.m2_issued) MirrorNotice(m2, NoticeDoc(*tc.m2_issued, tc.m2_issued->Add(10 * 24 * base::Hour)), "e2");
    auto got = c.FetchNoticeIfNewer(base::Background(), "held-etag", held);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().message();
    EXPECT_EQ(got->Status, tc.want_status) << tc.name;
    EXPECT_EQ(got->ETag, tc.want_etag) << tc.name;
    EXPECT_EQ(got->Source, tc.want_source) << tc.name;
    EXPECT_EQ(got->Doc.has_value(), tc.want_status == "new") << tc.name;
    ASSERT_FALSE(m1.asked.empty());
    EXPECT_EQ(m1.asked[0], NoticeKey() + " held-etag") << tc.name;
    if (!m2.asked.empty()) {
      EXPECT_EQ(m2.asked[0], NoticeKey() + " ") << tc.name;
    }
  }
}

TEST_F(SideDocs, NoticeNotModifiedAndRefusals) {
  MirrorNotice(m1, NoticeDoc(kNow.Add(-base::Hour), kNow.Add(base::Hour)), "held-etag");
  auto same = c.FetchNoticeIfNewer(base::Background(), "held-etag", base::Time());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Status, "same");
  EXPECT_EQ(same->ETag, "held-etag");
  EXPECT_EQ(same->Source, "m1");

  // A notice that does not verify ends the search at once.
  const std::string doc = NoticeDoc(kNow.Add(-base::Hour), kNow.Add(base::Hour));
  m1.objects[NoticeKey()] = {200, doc, "e1"};
  m1.objects[docmirror::CurrentKey(mirrorEnv(), "notice-sig").value()] = {200, Sign(policy_, doc), ""};
  MirrorNotice(m2, doc, "e2");
  m2.asked.clear();
  auto bad = c.FetchNoticeIfNewer(base::Background(), "", base::Time());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("mirror m1 served a notice that does not verify: "));
  EXPECT_TRUE(m2.asked.empty());

  // Failing mirrors.
  m1.objects.clear();
  m2.objects.clear();
  m1.objects[NoticeKey()] = {500, "", ""};
  auto failed = c.FetchNoticeIfNewer(base::Background(), "", base::Time());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("no mirror could serve the notice: mirror m1: "));

  mirrors = [] { return std::vector<std::pair<std::string, std::shared_ptr<docmirror::Mirror>>>{}; };
  EXPECT_THAT(c.FetchNoticeIfNewer(base::Background(), "", base::Time()), ErrIs(docmirror::ErrNoMirror));
}

}  // namespace
}  // namespace numir::clientflow
