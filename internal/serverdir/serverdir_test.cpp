// Designated initialisers name only the members a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/serverdir/serverdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/durable/durable_testing.h"

namespace numir::serverdir {
namespace serverdir_test {

using base::testing::ErrIs;
using base::testing::IsOk;

const base::Time kNow = base::Time::Date(2026, 6, 1);

signing::TrustStore Trust() {
  auto t = signing::ParseTrustStore(base::testing::ReadTestdata("store.json"));
  EXPECT_TRUE(t.has_value()) << base::testing::ErrorChain(base::ErrorOf(t));
  return t ? *t : signing::TrustStore{};
}

class TempDir {
 public:
  TempDir() {
    auto d = base::MkdirTemp("", base::Sprintf("serverdir-%d-*", ::getpid()));
    EXPECT_TRUE(d.has_value());
    path_ = d ? *d : "";
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Catalogue Base() {
  Catalogue c;
  c.SchemaVersion = 2;
  c.Kind = "numir.servers";
  c.IssuedAt = kNow;
  c.ExpiresAt = kNow.Add(base::Hour);
  return c;
}

Location Loc(std::string id, std::string country, int64_t n, std::vector<std::string> nodes = {}) {
  Location l;
  l.ID = std::move(id);
  l.Country = std::move(country);
  l.N = n;
  l.Nodes = std::move(nodes);
  l.Available = true;
  return l;
}

TEST(Valid, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Catalogue&)> edit;
    const char* want;  // "" is valid
  };
  const std::vector<Case> cases = {
      {"one DE unnumbered", [](Catalogue& c) { c.Locations = {Loc("loc_a", "DE", 0)}; }, ""},
      {"one DE numbered", [](Catalogue& c) { c.Locations = {Loc("loc_a", "DE", 1)}; },
       "serverdir: DE has one door and numbers it"},
      {"two DE 1 2", [](Catalogue& c) { c.Locations = {Loc("loc_a", "DE", 1), Loc("loc_b", "DE", 2)}; }, ""},
      {"two DE 0 1", [](Catalogue& c) { c.Locations = {Loc("loc_a", "DE", 0), Loc("loc_b", "DE", 1)}; },
       "serverdir: DE has 2 doors and no door 2"},
      {"two DE 1 1", [](Catalogue& c) { c.Locations = {Loc("loc_a", "DE", 1), Loc("loc_b", "DE", 1)}; },
       "serverdir: location loc_b repeats or misnumbers DE's door 1"},
      {"negative", [](Catalogue& c) { c.Locations = {Loc("loc_a", "DE", -1)}; },
       "serverdir: location loc_a repeats or misnumbers DE's door -1"},
      // Two countries fail: the one that appears first is reported, whatever their names.
      {"first country first",
       [](Catalogue& c) { c.Locations = {Loc("loc_a", "SE", 1), Loc("loc_b", "AT", 1)}; },
       "serverdir: SE has one door and numbers it"},
      {"schema", [](Catalogue& c) { c.SchemaVersion = 1; }, "serverdir: schema version 1, want 2"},
      {"kind", [](Catalogue& c) { c.Kind = "servers"; }, "serverdir: kind \"servers\", want \"numir.servers\""},
      {"expires equal", [](Catalogue& c) { c.ExpiresAt = c.IssuedAt; }, ""},
      {"expires earlier", [](Catalogue& c) { c.ExpiresAt = c.IssuedAt.Add(-base::Second); },
       "serverdir: the catalogue expires before it was issued"},
      {"blank id", [](Catalogue& c) { c.Locations = {Loc(" \t", "DE", 0)}; }, "serverdir: a location with no id"},
      {"auto", [](Catalogue& c) { c.Locations = {Loc("auto", "DE", 0)}; },
       "serverdir: a location may not be called auto; that word is the absence of a choice"},
      {"AUTO is a name", [](Catalogue& c) { c.Locations = {Loc("AUTO", "DE", 0)}; }, ""},
      {"country", [](Catalogue& c) { c.Locations = {Loc("loc_a", "DEU", 0)}; },
       "serverdir: location loc_a has country \"DEU\", want ISO 3166-1 alpha-2"},
      {"twice", [](Catalogue& c) { c.Locations = {Loc("loc_a", "DE", 0), Loc("loc_a", "NL", 0)}; },
       "serverdir: location loc_a appears twice"},
      {"node in two",
       [](Catalogue& c) { c.Locations = {Loc("loc_a", "DE", 0, {"x", "y"}), Loc("loc_b", "NL", 0, {"y"})}; },
       "serverdir: node y is in both loc_a and loc_b"},
      {"node twice in one", [](Catalogue& c) { c.Locations = {Loc("loc_a", "DE", 0, {"x", "x"})}; },
       "serverdir: node x is in both loc_a and loc_a"},
  };
  for (const Case& tc : cases) {
    Catalogue c = Base();
    tc.edit(c);
    auto st = c.Valid();
    if (std::string(tc.want).empty()) {
      EXPECT_THAT(st, IsOk()) << tc.name;
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().message(), tc.want) << tc.name;
      EXPECT_TRUE(base::Is(st.error(), ErrInvalid)) << tc.name;
    }
  }
  EXPECT_EQ(Valid(nullptr).error().message(), "serverdir: no catalogue");
}

base::Result<Catalogue> OpenAnswer(const std::string& name, const signing::TrustStore* trust, base::Time now = kNow) {
  auto env = base::json::Decode<Signed>(base::testing::ReadTestdata("answer." + name + ".json"));
  if (!env) return base::Fail(env.error());
  return Open(env->CatalogueB64, env->Signature, trust, now);
}

TEST(Open, SignedFixtures) {
  const signing::TrustStore trust = Trust();
  struct Case {
    const char* name;
    base::Error sentinel;  // no error: opens
    const char* text;      // the whole message, or its start when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"good", {}, ""},
      {"spaced", {}, ""},
      {"maxrev", {}, ""},
      {"nulllocations", {}, ""},
      {"tampered", ErrDoesNotVerify, "serverdir: the catalogue does not verify: ..."},
      {"stranger", ErrDoesNotVerify, "serverdir: the catalogue does not verify: ..."},
      {"notbase64", ErrNotBase64, "serverdir: catalogue is not base64: ..."},
      {"unknowntop", ErrDoesNotParse, "serverdir: the catalogue does not parse: json: unknown field \"extra\""},
      {"unknownnested", ErrDoesNotParse, "serverdir: the catalogue does not parse: json: unknown field \"weight\""},
      {"duplicate", ErrDoesNotParse, "serverdir: the catalogue does not parse: json: duplicate member \"revision\""},
      {"overflow", ErrDoesNotParse, "serverdir: the catalogue does not parse: ..."},
      {"trailing", ErrTrailingData, "serverdir: trailing data after the catalogue"},
      {"future", ErrFuture, "serverdir: the catalogue claims to be issued at 2026-06-01T00:10:01Z, in the future"},
      {"misnumbered", ErrInvalid, "serverdir: DE has 2 doors and no door 2"},
      {"expired", {}, ""},  // Open does not judge expiry
  };
  for (const Case& tc : cases) {
    auto c = OpenAnswer(tc.name, &trust);
    if (!tc.sentinel) {
      EXPECT_THAT(c, IsOk()) << tc.name;
      continue;
    }
    ASSERT_THAT(c, ErrIs(tc.sentinel)) << tc.name;
    std::string want = tc.text;
    if (want.ends_with("...")) {
      EXPECT_THAT(c.error().message(), testing::StartsWith(want.substr(0, want.size() - 3))) << tc.name;
    } else {
      EXPECT_EQ(c.error().message(), want) << tc.name;
    }
  }
  auto max = OpenAnswer("maxrev", &trust);
  ASSERT_THAT(max, IsOk());
  EXPECT_EQ(max->Revision, UINT64_MAX);
  auto empty = OpenAnswer("nulllocations", &trust);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->Locations.empty());
  EXPECT_THAT(base::json::Marshal(*empty).value(), testing::HasSubstr("\"locations\":[]"));

  auto good = OpenAnswer("good", &trust);
  ASSERT_THAT(good, IsOk());
  EXPECT_EQ(good->Locations.size(), 3u);
  EXPECT_EQ(good->Locations[0].City, "frankfurt");
}

TEST(Open, BoundsBeforeDecoding) {
  const signing::TrustStore trust = Trust();
  EXPECT_THAT(Open("", "", nullptr, kNow), ErrIs(ErrNoTrustStore));
  // Oversized texts are refused even though they are not base64 at all.
  EXPECT_THAT(Open(std::string(131073, '*'), "", &trust, kNow), ErrIs(ErrTooLarge));
  EXPECT_THAT(Open("", std::string(65537, '*'), &trust, kNow), ErrIs(ErrTooLarge));
  EXPECT_THAT(Open(std::string(131072, '*'), "", &trust, kNow), ErrIs(ErrNotBase64));
  auto env = base::json::Decode<Signed>(base::testing::ReadTestdata("answer.good.json")).value();
  EXPECT_THAT(Open(env.CatalogueB64, "!!", &trust, kNow), ErrIs(ErrSignatureNotBase64));
  // issuedAt 12:00 on May 31: ten minutes before that still opens, one second more does not.
  const base::Time issued = base::Time::Date(2026, 5, 31, 12);
  EXPECT_THAT(Open(env.CatalogueB64, env.Signature, &trust, issued.Add(-10 * base::Minute)), IsOk());
  EXPECT_THAT(Open(env.CatalogueB64, env.Signature, &trust, issued.Add(-10 * base::Minute - base::Second)),
              ErrIs(ErrFuture));
}

TEST(Lookups, ByIDPlaceNode) {
  const signing::TrustStore trust = Trust();
  Catalogue c = OpenAnswer("good", &trust).value();
  EXPECT_TRUE(c.ByID("loc_nl").second);
  EXPECT_FALSE(c.ByID("LOC_NL").second);
  EXPECT_EQ(c.ByPlace("DE", "frankfurt").first.ID, "loc_de1");
  EXPECT_EQ(c.ByPlace("DE", "").first.ID, "loc_de2");  // an empty city matches only an empty city
  EXPECT_FALSE(c.ByPlace("de", "frankfurt").second);
  EXPECT_FALSE(c.ByPlace("", "").second);
  EXPECT_EQ(c.LocationOf("n-de-3").first.ID, "loc_de2");
  EXPECT_FALSE(c.LocationOf("n-xx").second);
  EXPECT_EQ(c.NodesOf("loc_de1"), std::make_pair(std::vector<std::string>{"n-de-1"}, true));
  EXPECT_FALSE(c.NodesOf("loc_de2").second);  // not available
  c.Locations.push_back(c.Locations[2]);
  c.Locations.back().ID = "loc_nl2";
  EXPECT_FALSE(c.ByPlace("NL", "amsterdam").second);  // two such locations
  // Fresh up to and including expiresAt, usable seven days beyond.
  EXPECT_TRUE(c.Fresh(c.ExpiresAt));
  EXPECT_FALSE(c.Fresh(c.ExpiresAt.Add(base::Nanosecond)));
  EXPECT_TRUE(c.Usable(c.ExpiresAt.Add(7 * 24 * base::Hour)));
  EXPECT_FALSE(c.Usable(c.ExpiresAt.Add(7 * 24 * base::Hour + base::Nanosecond)));
}

TEST(Store, SaveCatalogue) {
  const signing::TrustStore trust = Trust();
  TempDir dir;
  Store s{.Dir = dir.path()};
  const std::string file = base::Join(dir.path(), "servers.catalogue.json");

  auto none = s.Catalogue(&trust, kNow);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());

  // Refusals write nothing.
  for (const char* name : {"expired", "tampered", "future", "duplicate"}) {
    EXPECT_FALSE(s.SaveCatalogue(base::testing::ReadTestdata(std::string("answer.") + name + ".json"), &trust, kNow))
        << name;
    EXPECT_FALSE(base::Stat(file).has_value()) << name;
  }
  auto expired = s.SaveCatalogue(base::testing::ReadTestdata("answer.expired.json"), &trust, kNow);
  ASSERT_THAT(expired, ErrIs(ErrExpired));
  EXPECT_EQ(expired.error().message(), "serverdir: this catalogue has already expired (expired 2026-05-31T00:00:00Z)");
  EXPECT_THAT(s.SaveCatalogue(std::string(196609, ' '), &trust, kNow), ErrIs(ErrAnswerTooLarge));
  EXPECT_THAT(s.SaveCatalogue("[", &trust, kNow), ErrIs(ErrAnswerDoesNotParse));

  // Held revision 7: 7 replaces (a different catalogue), 6 is refused and the file stays.
  const std::string good = base::testing::ReadTestdata("answer.good.json");
  ASSERT_THAT(s.SaveCatalogue(good, &trust, kNow), IsOk());
  const std::string stored = base::ReadFile(file).value();
  auto env = base::json::Decode<Signed>(good).value();
  EXPECT_EQ(stored, base::json::Marshal(env).value());  // compact, texts as received, no newline
  ASSERT_THAT(s.SaveCatalogue(base::testing::ReadTestdata("answer.rev7b.json"), &trust, kNow), IsOk());
  EXPECT_EQ(s.Catalogue(&trust, kNow).value()->Locations[0].ID, "loc_fi");
  const std::string before = base::ReadFile(file).value();
  auto older = s.SaveCatalogue(base::testing::ReadTestdata("answer.rev6.json"), &trust, kNow);
  ASSERT_THAT(older, ErrIs(ErrOlder));
  EXPECT_EQ(older.error().message(), "serverdir: this catalogue is older than the one already held: revision 6, holding 7");
  EXPECT_EQ(base::ReadFile(file).value(), before);

  // A held file that no longer verifies does not stop an older answer.
  signing::TrustStore other = trust;
  ASSERT_THAT(base::WriteFile(file, "{\"catalogue\":\"e30=\",\"signature\":\"e30=\",\"x\":1}", 0600), IsOk());
  EXPECT_FALSE(s.Catalogue(&trust, kNow).has_value());
  EXPECT_THAT(s.SaveCatalogue(base::testing::ReadTestdata("answer.rev6.json"), &trust, kNow), IsOk());

  // An expired held catalogue still opens and stays usable for seven days.
  ASSERT_THAT(base::WriteFile(file, base::testing::ReadTestdata("answer.expired.json"), 0600), IsOk());
  auto held = s.Catalogue(&trust, kNow);
  ASSERT_THAT(held, IsOk());
  ASSERT_TRUE(held->has_value());
  EXPECT_FALSE((*held)->Fresh(kNow));
  EXPECT_TRUE((*held)->Usable(kNow));
}

TEST(Store, WriteHookAndFailures) {
  const signing::TrustStore trust = Trust();
  std::vector<std::tuple<std::string, std::string, uint32_t>> writes;
  Store hooked{.Dir = "/nonexistent-dir", .Write = [&](std::string_view p, std::string_view d, uint32_t m) {
                 writes.emplace_back(std::string(p), std::string(d), m);
                 return base::Ok();
               },
               .CatalogueFile = "cat.json"};
  ASSERT_THAT(hooked.SaveCatalogue(base::testing::ReadTestdata("answer.good.json"), &trust, kNow), IsOk());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(std::get<0>(writes[0]), base::Join("/nonexistent-dir", "cat.json"));
  EXPECT_EQ(std::get<2>(writes[0]), 0600u);

  Store blank{.Dir = "  "};
  EXPECT_THAT(blank.SaveCatalogue(base::testing::ReadTestdata("answer.good.json"), &trust, kNow),
              ErrIs(ErrNoDirectory));

  // A write that never replaced the file is an error, and the old file stays.
  TempDir dir;
  Store s{.Dir = dir.path()};
  ASSERT_THAT(s.SaveCatalogue(base::testing::ReadTestdata("answer.rev6.json"), &trust, kNow), IsOk());
  const std::string before = base::ReadFile(base::Join(dir.path(), "servers.catalogue.json")).value();
  durable::SetStepHookForTesting([](durable::Step step, const std::string&) -> base::Error {
    if (step == durable::StepRename) return base::OSError(5);
    return {};
  });
  auto r = s.SaveCatalogue(base::testing::ReadTestdata("answer.good.json"), &trust, kNow);
  durable::SetStepHookForTesting({});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(base::ReadFile(base::Join(dir.path(), "servers.catalogue.json")).value(), before);
}

}  // namespace
}  // namespace numir::serverdir
