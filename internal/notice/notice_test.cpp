// Designated initialisers name only the members a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/notice/notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"

namespace numir::notice {
namespace notice_test {

using base::testing::ErrIs;
using base::testing::IsOk;

const base::Time kIssued = base::Time::Date(2026, 5, 31);

Notice Good() {
  Notice n;
  n.ID = "n-1";
  n.Severity = "info";
  n.Title = {"Заголовок", "Title"};
  n.Body = {"Текст", "Body"};
  n.EndsAt = kIssued.Add(24 * base::Hour);
  return n;
}

Document Doc(std::vector<Notice> notices) {
  Document d;
  d.Kind = "numir.notice";
  d.Schema = 1;
  d.IssuedAt = kIssued;
  d.ExpiresAt = kIssued.Add(10 * 24 * base::Hour);
  d.Notices = std::move(notices);
  return d;
}

std::string Validated(const Document& d) {
  auto st = d.Validate();
  if (st) return "";
  EXPECT_TRUE(base::Is(st.error(), ErrInvalid));
  return st.error().message();
}

TEST(Validate, DocumentRules) {
  struct Case {
    const char* name;
    std::function<void(Document&)> edit;
    const char* want;
  };
  const std::string pre = "notice: invalid: ";
  const std::vector<Case> cases = {
      {"good", [](Document&) {}, ""},
      {"empty list withdraws", [](Document& d) { d.Notices = std::vector<Notice>{}; }, ""},
      {"missing list", [](Document& d) { d.Notices.reset(); },
       "notices is missing (an empty list withdraws everything; absent is a mistake)"},
      {"kind", [](Document& d) { d.Kind = "x"; }, "kind \"x\", want \"numir.notice\""},
      {"schema", [](Document& d) { d.Schema = 2; }, "schema 2, want 1"},
      {"issued", [](Document& d) { d.IssuedAt = {}; }, "issuedAt is missing"},
      {"expires equal", [](Document& d) { d.ExpiresAt = d.IssuedAt; }, "expiresAt must be after issuedAt"},
      {"expires 30d", [](Document& d) { d.ExpiresAt = d.IssuedAt.Add(720 * base::Hour); }, ""},
      {"expires 30d+1s", [](Document& d) { d.ExpiresAt = d.IssuedAt.Add(720 * base::Hour + base::Second); },
       "expiresAt is more than 720h0m0s after issuedAt"},
      {"four", [](Document& d) { d.Notices = std::vector<Notice>(4, Good()); }, "4 notices, at most 3"},
      {"duplicate id", [](Document& d) { d.Notices = std::vector<Notice>(2, Good()); }, "duplicate notice id \"n-1\""},
      {"bad notice",
       [](Document& d) {
         d.Notices->push_back(Good());
         d.Notices->back().ID = "N";
       },
       "notice 1 (\"N\"): notice: invalid: id must match [a-z0-9-]{1,40}"},
      // Two bad entries: the first in byte order of the platform names is reported.
      {"update order",
       [](Document& d) {
         d.Update["windows"] = Update{.LatestVersion = 1};
         d.Update["android"] = Update{.LatestVersion = 0};
       },
       "update.android.latestVersion must be positive"},
      {"update platform", [](Document& d) { d.Update["windows"] = Update{.LatestVersion = 1}; },
       "update for unknown platform \"windows\""},
      {"update min", [](Document& d) { d.Update["ios"] = Update{.LatestVersion = 1, .MinSupportedVersion = -1}; },
       "update.ios.minSupportedVersion is negative"},
      {"update importance", [](Document& d) { d.Update["ios"] = Update{.LatestVersion = 1, .Importance = "urgent"}; },
       "update.ios.importance \"urgent\""},
      {"update name long",
       [](Document& d) { d.Update["ios"] = Update{.LatestVersion = 1, .LatestVersionName = std::string(33, 'a')}; },
       "update.ios.latestVersionName is too long"},
      {"update name break",
       [](Document& d) { d.Update["ios"] = Update{.LatestVersion = 1, .LatestVersionName = "2.0\n8"}; },
       "update.ios.latestVersionName: 1 line breaks, at most 0"},
      {"update empty name", [](Document& d) { d.Update["ios"] = Update{.LatestVersion = 1}; }, ""},
  };
  for (const Case& tc : cases) {
    Document d = Doc({Good()});
    tc.edit(d);
    const std::string want = std::string(tc.want).empty() ? "" : pre + tc.want;
    EXPECT_EQ(Validated(d), want) << tc.name;
  }
}

TEST(Validate, NoticeRules) {
  struct Case {
    const char* name;
    std::function<void(Notice&)> edit;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"id long", [](Notice& n) { n.ID = std::string(41, 'a'); }, "id must match [a-z0-9-]{1,40}"},
      {"id 40", [](Notice& n) { n.ID = std::string(40, 'a'); }, ""},
      {"severity", [](Notice& n) { n.Severity = "Info"; }, "severity \"Info\" (info, warning or critical)"},
      {"title blank", [](Notice& n) { n.Title.EN = " \n"; }, "title.en is empty (both languages are required)"},
      {"title 48 cyrillic", [](Notice& n) { n.Title.RU = [] { std::string s; for (int i = 0; i < 48; ++i) s += "ж"; return s; }(); }, ""},
      {"title 49 cyrillic", [](Notice& n) { n.Title.RU = [] { std::string s; for (int i = 0; i < 49; ++i) s += "ж"; return s; }(); },
       "title.ru is 49 characters, at most 48"},
      {"title break", [](Notice& n) { n.Title.RU = "a\nb"; }, "title.ru: 1 line breaks, at most 0"},
      {"body two breaks", [](Notice& n) { n.Body.EN = "a\nb\nc"; }, ""},
      {"body three breaks", [](Notice& n) { n.Body.EN = "a\nb\nc\nd"; }, "body.en: 3 line breaks, at most 2"},
      {"tab", [](Notice& n) { n.Body.RU = "a\tb"; }, "body.ru: control character U+0009"},
      {"cr", [](Notice& n) { n.Body.RU = "a\r\nb"; }, "body.ru: control character U+000D"},
      {"c1", [](Notice& n) { n.Body.RU = "a\u0085b"; }, "body.ru: control character U+0085"},
      {"zwsp", [](Notice& n) { n.Body.RU = "a\u200Bb"; }, "body.ru: invisible character U+200B"},
      {"bom", [](Notice& n) { n.Body.RU = "a\uFEFFb"; }, "body.ru: invisible character U+FEFF"},
      {"soft hyphen", [](Notice& n) { n.Body.RU = "a\u00ADb"; }, "body.ru: invisible character U+00AD"},
      {"word joiner", [](Notice& n) { n.Body.RU = "a\u2060b"; }, "body.ru: invisible character U+2060"},
      {"arabic mark", [](Notice& n) { n.Body.RU = "a\u061Cb"; }, "body.ru: invisible character U+061C"},
      {"tag", [](Notice& n) { n.Body.RU = "a\U000E0041b"; }, "body.ru: invisible character U+E0041"},
      {"rlm", [](Notice& n) { n.Body.RU = "a\u200Fb"; }, "body.ru: bidirectional control U+200F"},
      {"isolate", [](Notice& n) { n.Body.RU = "a\u2068b"; }, "body.ru: bidirectional control U+2068"},
      {"private", [](Notice& n) { n.Body.RU = "a\uE000b"; }, "body.ru: private-use character U+E000"},
      {"private plane", [](Notice& n) { n.Body.RU = "a\U00100000b"; }, "body.ru: private-use character U+100000"},
      {"trailing space", [](Notice& n) { n.Body.EN = "Body "; }, "body.en: leading or trailing whitespace"},
      {"bad utf8", [](Notice& n) { n.Body.EN = "a\xff"; }, "body.en: not valid UTF-8"},
      {"HTTP", [](Notice& n) { n.Body.EN = "see HTTP docs"; }, "body.en: contains \"http\" \u2014 a notice is plain text, without links or markup"},
      {"gt", [](Notice& n) { n.Body.EN = "a > b"; }, "body.en: contains \">\" \u2014 a notice is plain text, without links or markup"},
      {"link", [](Notice& n) { n.Body.EN = "[a](b)"; }, "body.en: contains \"](\" \u2014 a notice is plain text, without links or markup"},
      // Several fragments: the first of the list that occurs wins, not the first in the text.
      {"order", [](Notice& n) { n.Body.EN = "www.x http <"; }, "body.en: contains \"<\" \u2014 a notice is plain text, without links or markup"},
      {"ends missing", [](Notice& n) { n.EndsAt = {}; }, "endsAt is required"},
      {"ends at start", [](Notice& n) { n.EndsAt = kIssued; }, "endsAt is not after startsAt"},
      {"14 days", [](Notice& n) { n.EndsAt = kIssued.Add(336 * base::Hour); }, ""},
      {"14 days+1s", [](Notice& n) { n.EndsAt = kIssued.Add(336 * base::Hour + base::Second); },
       "a notice may run at most 336h0m0s"},
      {"zero start is issuedAt", [](Notice& n) { n.StartsAt = base::Time(); n.EndsAt = kIssued.Add(336 * base::Hour); }, ""},
      {"own start", [](Notice& n) { n.StartsAt = kIssued.Add(base::Hour); n.EndsAt = kIssued.Add(base::Hour); },
       "endsAt is not after startsAt"},
      {"platform", [](Notice& n) { n.Platforms = {"windows"}; }, "unknown platform \"windows\""},
      {"platform twice", [](Notice& n) { n.Platforms = {"ios", "ios"}; }, "platform \"ios\" listed twice"},
      {"builds ok", [](Notice& n) { n.Builds["ios"] = {10, 0}; }, ""},
      {"builds min above", [](Notice& n) { n.Builds["ios"] = {10, 5}; }, "builds.ios.min is above max"},
      {"builds negative", [](Notice& n) { n.Builds["android"] = {-1, 5}; }, "builds.android has a negative bound"},
      {"builds order",
       [](Notice& n) {
         n.Builds["windows"] = {1, 1};
         n.Builds["android"] = {-1, 1};
       },
       "builds.android has a negative bound"},
      {"audience", [](Notice& n) { n.Audience = "beta"; }, "audience \"beta\" (all or test)"},
      {"action", [](Notice& n) { n.Action = "open"; }, "action \"open\" is not one of none, help, update, servers"},
      {"warning pinned", [](Notice& n) { n.Severity = "warning"; n.Dismissible = false; },
       "only a critical notice may be non-dismissible"},
      {"critical pinned", [](Notice& n) { n.Severity = "critical"; n.Dismissible = false; }, ""},
  };
  for (const Case& tc : cases) {
    Notice n = Good();
    tc.edit(n);
    const std::string want = std::string(tc.want).empty() ? "" : "notice: invalid: " + std::string(tc.want);
    std::string got;
    if (auto st = validateNotice(n, Doc({})); !st) got = st.error().message();
    EXPECT_EQ(got, want) << tc.name;
  }
}

TEST(Parse, LenientAndBounded) {
  auto d = Parse(R"({"kind":"numir.notice","schema":1,"other":{"x":1},"notices":[]} trailing bytes })");
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->Kind, "numir.notice");
  ASSERT_TRUE(d->Notices.has_value());
  EXPECT_TRUE(d->Notices->empty());
  auto null_list = Parse(R"({"notices":null})");
  ASSERT_THAT(null_list, IsOk());
  EXPECT_FALSE(null_list->Notices.has_value());

  EXPECT_EQ(Parse("").error().message(), "notice: invalid: empty document");
  EXPECT_EQ(Parse(std::string(65537, ' ')).error().message(), "notice: invalid: document is 65537 bytes, over the 65536 cap");
  auto bad = Parse("{\"schema\":\"one\"}");
  ASSERT_THAT(bad, ErrIs(ErrInvalid));
  EXPECT_THAT(bad.error().message(), testing::StartsWith("notice: invalid: does not parse: json: cannot unmarshal"));
}

signing::TrustStore Trust() { return signing::ParseTrustStore(base::testing::ReadTestdata("store.json")).value(); }

TEST(Check, SignedFixtures) {
  const signing::TrustStore trust = Trust();
  const base::Time now = base::Time::Date(2026, 6, 1);
  struct Case {
    const char* name;
    base::Error sentinel;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"good", {}, ""},
      {"tampered", ErrSignature, "notice signature: signing: digest does not match payload"},
      {"stranger", ErrSignature, "notice signature: signing: unknown key id"},
      {"invalid", ErrInvalid, "notice: invalid: schema 2, want 1"},
      {"expired", ErrExpired, "notice: the document has expired: expired 2026-05-20T00:00:00Z"},
  };
  for (const Case& tc : cases) {
    const std::string doc = base::testing::ReadTestdata(std::string("notice.") + tc.name + ".json");
    const std::string sig = base::testing::ReadTestdata(std::string("notice.") + tc.name + ".sig");
    auto r = Check(doc, sig, &trust, now);
    if (!tc.sentinel) {
      ASSERT_THAT(r, IsOk()) << tc.name;
      EXPECT_EQ(r->Sig.KeyID, "k-catalogue");
      continue;
    }
    ASSERT_THAT(r, ErrIs(tc.sentinel)) << tc.name;
    EXPECT_THAT(r.error().message(), testing::StartsWith(tc.prefix)) << tc.name;
  }
  const std::string doc = base::testing::ReadTestdata("notice.good.json");
  const std::string sig = base::testing::ReadTestdata("notice.good.sig");
  // Expired at the instant expiresAt itself.
  EXPECT_THAT(Check(doc, sig, &trust, base::Time::Date(2026, 6, 10)), ErrIs(ErrExpired));
  EXPECT_THAT(Check(doc, sig, nullptr, now), ErrIs(ErrNoTrust));
  // An empty document fails on its signature, not as an empty document.
  auto empty = Check("", sig, &trust, now);
  ASSERT_THAT(empty, ErrIs(ErrSignature));
  EXPECT_THAT(empty, ErrIs(signing::ErrEmptyPayload));
  EXPECT_EQ(Check(std::string(65537, ' '), sig, &trust, now).error().message(),
            "notice: invalid: document is 65537 bytes, over the 65536 cap");
}

TEST(View, DefaultsKeysAndOrder) {
  Notice all = Good();
  Notice ios = Good();
  ios.ID = "n-2";
  ios.Platforms = {"ios"};
  ios.Severity = "critical";
  ios.Dismissible = false;
  ios.Action = "update";
  ios.Audience = "test";
  ios.Builds["ios"] = {1, 2};
  ios.StartsAt = kIssued.Add(base::Hour);
  Document d = Doc({all, ios});
  const std::string json = base::json::Marshal(d.View()).value();
  const std::string key1 = DismissKey(all);
  EXPECT_EQ(json,
            "{\"issuedAtMs\":1780185600000,\"expiresMs\":1781049600000,\"notices\":["
            "{\"id\":\"n-1\",\"key\":\"" + key1 + "\",\"severity\":\"info\","
            "\"title\":{\"ru\":\"Заголовок\",\"en\":\"Title\"},\"body\":{\"ru\":\"Текст\",\"en\":\"Body\"},"
            "\"startsMs\":1780185600000,\"endsMs\":1780272000000,\"platforms\":[\"android\",\"ios\"],\"builds\":{},"
            "\"audience\":\"all\",\"action\":\"none\",\"dismissible\":true,\"forAll\":true},"
            "{\"id\":\"n-2\",\"key\":\"" + DismissKey(ios) + "\",\"severity\":\"critical\","
            "\"title\":{\"ru\":\"Заголовок\",\"en\":\"Title\"},\"body\":{\"ru\":\"Текст\",\"en\":\"Body\"},"
            "\"startsMs\":1780189200000,\"endsMs\":1780272000000,\"platforms\":[\"ios\"],\"builds\":{\"ios\":{\"min\":1,\"max\":2}},"
            "\"audience\":\"test\",\"action\":\"update\",\"dismissible\":false}],\"update\":{}}");
  EXPECT_EQ(base::json::Marshal(Doc({}).View()).value(),
            "{\"issuedAtMs\":1780185600000,\"expiresMs\":1781049600000,\"notices\":[],\"update\":{}}");
}

TEST(DismissKey, DigestOfTheWording) {
  Notice n = Good();
  // The key is computed here from its definition, by an independent path (SHA-256 of the
  // joined texts), and must change with each of the five parts.
  const base::Sha256Digest sum = base::Sha256(std::string("info|Заголовок|Текст|Title|Body"));
  EXPECT_EQ(DismissKey(n), "n-1:" + base::HexEncode(std::span<const uint8_t>(sum.data(), 6)));
  std::set<std::string> keys = {DismissKey(n)};
  for (auto edit : std::vector<std::function<void(Notice&)>>{
           [](Notice& x) { x.Severity = "warning"; }, [](Notice& x) { x.Title.RU = "X"; },
           [](Notice& x) { x.Body.RU = "X"; }, [](Notice& x) { x.Title.EN = "X"; }, [](Notice& x) { x.Body.EN = "X"; }}) {
    Notice m = Good();
    edit(m);
    keys.insert(DismissKey(m));
  }
  EXPECT_EQ(keys.size(), 6u);
  Notice other = Good();
  other.Platforms = {"ios"};  // not part of the wording
  EXPECT_EQ(DismissKey(other), DismissKey(n));
}

}  // namespace
}  // namespace numir::notice
