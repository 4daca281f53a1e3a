#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/clientflow/adopted.h"
#include "mobile/internal.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace sync_test {

using testutil::TempDir;

base::Time T(std::string_view s) { return base::ParseRFC3339(s).value(); }

clientflow::Accepted Answer(uint64_t gen, uint64_t rev, std::string door, bool fresh) {
  clientflow::Accepted a;
  a.Verified.Doc.Generation = gen;
  a.Verified.Doc.Revision = rev;
  a.Verified.Digest = "sha256:" + std::string(64, 'A');
  a.Door = std::move(door);
  a.Fresh = fresh;
  return a;
}

TEST(CataloguePause, LastsSixHoursInclusiveAndNeverForAFutureMarker) {
  TempDir dir;
  const base::Time now = T("2026-03-01T12:00:00Z");
  struct Case {
    const char* name;
    std::string marker;  // empty: no file
    bool paused;
    std::string why;
  };
  auto at = [&](base::Duration ago) { return R"({"at":")" + now.Add(base::Duration(-ago.ns)).FormatRFC3339Nano() + "\"}"; };
  const Case cases[] = {
      {"5h59m ago", at(5 * base::Hour + 59 * base::Minute), true,
       "every issuer door said the catalogue is not served 21540s ago"},
      {"a fraction is dropped", at(90 * base::Second + 700 * base::Millisecond), true,
       "every issuer door said the catalogue is not served 90s ago"},
      {"exactly 6h", at(6 * base::Hour), true, "every issuer door said the catalogue is not served 21600s ago"},
      {"6h and a second", at(6 * base::Hour + base::Second), false, ""},
      {"a minute in the future", at(base::Duration(-base::Minute.ns)), false, ""},
      {"invalid JSON", "{\"at\":", false, ""},
      {"no at", "{}", false, ""},
      {"no file", "", false, ""},
  };
  for (const auto& c : cases) {
    (void)base::Remove(dir.Join(kNotServedFile));
    if (!c.marker.empty()) {
      ASSERT_TRUE(base::WriteFile(dir.Join(kNotServedFile), c.marker, 0600));
    }
    auto [why, paused] = cataloguePaused(dir.path(), now);
    EXPECT_EQ(paused, c.paused) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  // A marker that did not pause is left where it was.
  EXPECT_FALSE(base::Stat(dir.Join(kNotServedFile)));
  ASSERT_TRUE(base::WriteFile(dir.Join(kNotServedFile), at(7 * base::Hour), 0600));
  (void)cataloguePaused(dir.path(), now);
  EXPECT_TRUE(base::Stat(dir.Join(kNotServedFile)));
}

TEST(CataloguePause, TheMarkerIsWrittenPrivatelyAndPauses) {
  TempDir dir;
  const base::Time now = T("2026-03-01T12:00:00.5+03:00");
  pauseCatalogue(dir.path(), now);
  EXPECT_TRUE(testutil::PrivateFile(dir.Join(kNotServedFile)));
  EXPECT_EQ(base::ReadFile(dir.Join(kNotServedFile)).value(), R"({"at":"2026-03-01T09:00:00.5Z"})");
  auto [why, paused] = cataloguePaused(dir.path(), now.Add(10 * base::Second));
  EXPECT_TRUE(paused);
  EXPECT_EQ(why, "every issuer door said the catalogue is not served 10s ago");
}

TEST(AskCatalogue, APausedDirectoryAsksNothingAndAFailureKeepsTheMarker) {
  TempDir dir;
  base::ManualClock clock(T("2026-03-01T12:00:00Z"));
  auto c = NewClient(dir.path(), nullptr, &clock);
  pauseCatalogue(dir.path(), clock.Now().Add(-5 * base::Hour));
  auto [answer, err] = c->AskCatalogue(base::Background(), clock.Now());
  EXPECT_EQ(answer, "paused: every issuer door said the catalogue is not served 18000s ago");
  EXPECT_FALSE(err);
  // Past the pause the core is asked: this device is not registered, and the old marker stays.
  const std::string marker = base::ReadFile(dir.Join(kNotServedFile)).value();
  clock.Advance(2 * base::Hour);
  auto [failed, why] = c->AskCatalogue(base::Background(), clock.Now());
  EXPECT_EQ(failed, "failed");
  EXPECT_EQ(why.message(), "this device is not registered");
  EXPECT_EQ(base::ReadFile(dir.Join(kNotServedFile)).value(), marker);
}

TEST(SyncReached, WrittenOnlyForADocumentFromADoorOrFreshAndClearsTheOldFiles) {
  const char* olds[] = {"connect-sync-owed.json", "connect-sync-owed-asked.json", "connect-sync-debt-paid.json"};
  struct Case {
    const char* name;
    clientflow::Accepted acc;
    std::string want;  // empty: no record, old files kept
  };
  clientflow::Accepted no_doc;
  no_doc.Door = "door-1";
  const Case cases[] = {
      {"stored fallback", Answer(4, 9, "", false), ""},
      {"no document", no_doc, ""},
      {"served by a door", Answer(4, 9, "door-1", false),
       R"({"at":"2026-03-01T09:00:00.25Z","generation":4,"revision":9,"door":"door-1"})"},
      {"fresh without a door", Answer(5, 1, "", true), R"({"at":"2026-03-01T09:00:00.25Z","generation":5,"revision":1})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* f : olds) ASSERT_TRUE(base::WriteFile(dir.Join(f), "{}", 0600));
    noteSyncReached(dir.path(), &c.acc, T("2026-03-01T12:00:00.25+03:00"));
    auto text = base::ReadFile(dir.Join(kSyncReachedFile));
    if (c.want.empty()) {
      EXPECT_FALSE(text) << c.name;
      for (const char* f : olds) EXPECT_TRUE(base::Stat(dir.Join(f))) << c.name << " " << f;
      continue;
    }
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
    EXPECT_TRUE(testutil::PrivateFile(dir.Join(kSyncReachedFile))) << c.name;
    for (const char* f : olds) EXPECT_FALSE(base::Stat(dir.Join(f))) << c.name << " " << f;
  }
}

TEST(LastDocument, RecordsTheLaterAnswerCoarselyInUTC) {
  EXPECT_EQ(lastDocumentJSON(), "{}");
  clientflow::Accepted a = Answer(3, 7, "door-a", true);
  a.Verified.Doc.PublicationRevision = 12;
  a.Minted = true;
  a.Verified.SkippedRungs = {{"z-rung", {"kind:odd"}}, {"a-rung", {"xray.v1", "kind:x"}}};
  noteAccepted(&a, T("2026-03-01T14:59:59+03:00"));
  EXPECT_EQ(lastDocumentJSON(),
            R"({"generation":3,"revision":7,"publicationRevision":12,"digestPrefix":"aaaaaaaaaaaa",)"
            R"("signatureVerified":true,"fresh":true,"minted":true,"relayed":false,)"
            R"("skippedRungs":{"a-rung":["xray.v1","kind:x"],"z-rung":["kind:odd"]},)"
            R"("acceptedAtCoarse":"2026-03-01T11:00:00Z"})");
  clientflow::Accepted b = Answer(4, 1, "", false);
  b.Verified.Digest = "sha256:12345678901";
  b.Relayed = true;
  noteAccepted(&b, T("2026-03-01T14:59:59Z"));
  EXPECT_EQ(lastDocumentJSON(),
            R"({"generation":4,"revision":1,"signatureVerified":true,"fresh":false,"minted":false,"relayed":true,)"
            R"("acceptedAtCoarse":"2026-03-01T14:00:00Z"})");
  // An answer without a document leaves the record.
  clientflow::Accepted none;
  noteAccepted(&none, T("2026-03-02T00:00:00Z"));
  noteAccepted(nullptr, T("2026-03-02T00:00:00Z"));
  EXPECT_THAT(lastDocumentJSON(), ::testing::HasSubstr(R"("generation":4)"));
}

TEST(DocumentDigests, PrefixesOfTwelveAndSixteen) {
  const std::string upper = "sha256:" + std::string("0123456789ABCDEF") + std::string(48, 'E');
  struct Case {
    std::string digest, want12, want16;
  };
  const Case cases[] = {
      {upper, "0123456789ab", "0123456789abcdef"},
      {"sha256:" + std::string(11, 'a'), "", ""},
      {"sha256:" + std::string(15, 'a'), "aaaaaaaaaaaa", ""},
      {"sha256:abcdefabcdeg", "", ""},
      {"sha256:abcdefabcdefabcg", "abcdefabcdef", ""},
      {"0123456789abcdef", "0123456789ab", "0123456789abcdef"},
      {"sha256", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digestPrefix(c.digest), c.want12) << c.digest;
    EXPECT_EQ(docDigest16(c.digest), c.want16) << c.digest;
  }
}

}  // namespace sync_test
}  // namespace numir::mobile
