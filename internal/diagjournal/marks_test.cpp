#include "internal/diagjournal/marks.h"

#include <filesystem>
#include <fstream>

#include "internal/base/testing.h"
#include "internal/diagjournal/journal_testing.h"

namespace numir::diagjournal {
namespace marks_test {

using base::testing::IsOk;

Event Proof(std::string_view kind, std::optional<bool> carry, std::optional<CarryChecks> checks = std::nullopt) {
  Event e;
  e.stage = "CARRY_PROOF";
  e.result = ResultRec{};
  e.result->proofKind = std::string(kind);
  e.result->carryProof = carry;
  e.result->checks = checks;
  return e;
}

CarryChecks Checks(std::string small, std::string dns) {
  CarryChecks c;
  c.smallHttps = std::move(small);
  c.dnsTunnel = std::move(dns);
  return c;
}

TEST(CarryRules, OperationalCarryByKindAndChecks) {
  struct Case {
    std::string what;
    Event e;
    bool carried, operational;
  } cases[] = {
      {"windows fast proof needs no checks", Proof("win_fast_64k", true), true, true},
      {"full carry needs no checks", Proof("win_full_carry", true), true, true},
      {"race kinds are never operational", Proof("v2_sustain", true, Checks("PASS", "PASS")), true, false},
      {"watch proof with small HTTPS", Proof("watch_carry", true, Checks("PASS", "")), true, true},
      {"watch proof without checks", Proof("watch_carry", true), true, false},
      {"probe needs DNS through the tunnel too", Proof("probe_64k", true, Checks("PASS", "FAIL")), true, false},
      {"probe with both", Proof("probe_64k", true, Checks("PASS", "PASS")), true, true},
      {"trial proof with both", Proof("trial_proof", true, Checks("PASS", "PASS")), true, true},
      {"first carry without DNS", Proof("first_carry", true, Checks("PASS", "")), true, true},
      {"not carry capable", Proof("tcp_gate", true), true, false},
      {"unknown kind", Proof("", true), true, false},
      {"carry false", Proof("win_fast_64k", false), false, false},
      {"carry absent", Proof("win_fast_64k", std::nullopt), false, false},
  };
  for (Case& c : cases) {
    EXPECT_EQ(carried(c.e), c.carried) << c.what;
    EXPECT_EQ(OperationalCarry(c.e), c.operational) << c.what;
    EXPECT_EQ(carryLevelOf(c.e), c.operational ? "operational" : "none") << c.what;
  }
  Event neutral = Proof("win_fast_64k", true);
  neutral.result->neutral = true;
  EXPECT_FALSE(carried(neutral));
  Event failed = Proof("win_fast_64k", true);
  failed.result->success = false;
  EXPECT_FALSE(carried(failed));
  Event other = Proof("win_fast_64k", true);
  other.stage = "CONNECTED";
  EXPECT_FALSE(carried(other));
  EXPECT_EQ(carryLevelOf(other), "");
  stampCarryLevel(other);
  EXPECT_EQ(other.result->carryLevel, "");
  Event noResult = TestEvent("CARRY_PROOF");
  EXPECT_EQ(carryLevelOf(noResult), "");
}

TEST(CarryRules, FullCarryRequiredNamesWhatIsMissing) {
  EXPECT_EQ(FullCarryRequired(std::nullopt).missing, std::vector<std::string>{"checks"});
  CarryChecks all{"PASS", "PASS", "PASS", "PASS", "PASS", "CUT_OFF", "PASS", "PASS"};
  EXPECT_TRUE(FullCarryRequired(all).complete);
  CarryChecks some{"PASS", "FAIL", "", "PASS", "PASS", "LEAK", "", "PASS"};
  auto r = FullCarryRequired(some);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.missing, (std::vector<std::string>{"body64KiB", "body1MiB", "egressV6", "recheck60s"}));
  CarryChecks into = Checks("FAIL", "PASS");
  merge(into, Checks("PASS", ""));
  EXPECT_EQ(into, Checks("PASS", "PASS"));
}

TEST(PathMarks, SanitizeKeepsOnlyKnownShapes) {
  PathMark m;
  m.wallTimeCoarse = "2026-03-07T14:05Z";
  m.attemptId = "at_abcdefghijklmnopqrst";
  m.elapsedMs = 700'000'000;
  m.elapsedWallMs = -5;
  m.elapsedSource = "wall_legacy";
  m.proofKind = "win_fast_64k";
  m.carryLevel = "operational";
  m.doorId = "n-abcdefghijklmnop";
  m.region = "NL";
  m.transportFamily = "xray";
  m.candidateIndex = 1001;
  m.candidateSource = "v2";
  m.configRevision = 123'456'789'012ULL;
  m.docDigest = "0123456789ABCDEF";
  m.networkChangesBefore = 10'001;
  auto s = sanitizePathMark(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->elapsedMs, kSevenDaysMs);
  EXPECT_EQ(s->elapsedWallMs, 0);
  EXPECT_EQ(s->region, "nl");
  EXPECT_EQ(s->candidateIndex, 0);
  EXPECT_EQ(s->networkChangesBefore, 0);
  EXPECT_EQ(s->docDigest, "");
  EXPECT_EQ(s->configRevision, 123'456'789'012ULL);
  EXPECT_EQ(s->transportFamily, "xray");
  EXPECT_EQ(m.region, "NL") << "the input is left alone";

  struct Case {
    std::string field, value;
  } dropped[] = {{"wallTimeCoarse", "2026-03-07 14:05"}, {"attemptId", "at_short"}, {"elapsedSource", "wall"},
                 {"proofKind", "magic"},                 {"carryLevel", "full!"},   {"transportFamily", "quic"},
                 {"candidateSource", "user"},            {"region", "n1"}};
  for (const Case& c : dropped) {
    PathMark y = *s;
    if (c.field == "wallTimeCoarse") y.wallTimeCoarse = c.value;
    if (c.field == "attemptId") y.attemptId = c.value;
    if (c.field == "elapsedSource") y.elapsedSource = c.value;
    if (c.field == "proofKind") y.proofKind = c.value;
    if (c.field == "carryLevel") y.carryLevel = c.value;
    if (c.field == "transportFamily") y.transportFamily = c.value;
    if (c.field == "candidateSource") y.candidateSource = c.value;
    if (c.field == "region") y.region = c.value;
    auto z = sanitizePathMark(y);
    ASSERT_TRUE(z) << c.field;
    PathMark want = *s;
    if (c.field == "wallTimeCoarse") want.wallTimeCoarse = "";
    if (c.field == "attemptId") want.attemptId = "";
    if (c.field == "elapsedSource") want.elapsedSource = "";
    if (c.field == "proofKind") want.proofKind = "";
    if (c.field == "carryLevel") want.carryLevel = "";
    if (c.field == "transportFamily") want.transportFamily = "";
    if (c.field == "candidateSource") want.candidateSource = "";
    if (c.field == "region") want.region = "";
    EXPECT_EQ(*z, want) << c.field;
  }
  // Without a time, a door or a family there is no mark at all.
  PathMark empty;
  empty.attemptId = "at_abcdefghijklmnopqrst";
  empty.region = "nl";
  EXPECT_FALSE(sanitizePathMark(empty));
  EXPECT_FALSE(sanitizePathMark(std::nullopt));
}

class MarksTest : public JournalTest {};

TEST_F(MarksTest, CommitAndProvenCarryAreRemembered) {
  auto j = OpenJournal();
  ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  Event sync = TestEvent("CONFIG_SYNC_END");
  sync.config = Config{};
  sync.config->revision = 42;
  sync.config->docDigest = "0123456789abcdef";
  ASSERT_THAT(j->Add(Id(1), sync), IsOk());
  EXPECT_FALSE(std::filesystem::exists(MarksPath())) << "nothing to remember yet";

  Event connected = TestEvent("CONNECTED");
  connected.path = Path{};
  connected.path->doorId = "n-abcdefghijklmnop";
  connected.path->region = "nl";
  connected.path->transportFamily = "awg";
  connected.path->candidateIndex = 2;
  connected.path->candidateSource = "ladder";
  connected.result = ResultRec{};
  connected.result->proofKind = "win_fast_64k";
  mono_ += 2000;
  ASSERT_THAT(j->Add(Id(1), connected), IsOk());
  EXPECT_EQ(ReadPath(MarksPath()),
            R"({"lastCommitted":{"wallTimeCoarse":"2026-03-07T14:05Z","attemptId":")" + Id(1) +
                R"(","elapsedMs":2000,"doorId":"n-abcdefghijklmnop","region":"nl","transportFamily":"awg","candidateIndex":2,"candidateSource":"ladder","configRevision":42,"docDigest":"0123456789abcdef"},"clock":"boot_monotonic"})");

  // A proof that does not show operational carry changes nothing.
  ASSERT_THAT(j->Add(Id(1), Proof("v2_sustain", true)), IsOk());
  auto m = j->marks();
  ASSERT_THAT(m, IsOk());
  EXPECT_FALSE(m->lastProvenCarry);

  Event proof = Proof("watch_carry", true, Checks("PASS", ""));
  proof.path = connected.path;
  ASSERT_THAT(j->Add(Id(1), proof), IsOk());
  m = j->marks();
  ASSERT_THAT(m, IsOk());
  ASSERT_TRUE(m->lastCommitted);
  EXPECT_EQ(m->lastCommitted->proofKind, "");
  ASSERT_TRUE(m->lastProvenCarry);
  EXPECT_EQ(m->lastProvenCarry->proofKind, "watch_carry");
  EXPECT_EQ(m->lastProvenCarry->carryLevel, "operational");
  EXPECT_EQ(m->lastProvenCarry->configRevision, 42u);
  EXPECT_EQ(m->clock, "boot_monotonic");
  // The journal line itself holds no carry level.
  auto all = j->readAll();
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->back().result->carryLevel, "");
  EXPECT_EQ(ReadJournal().find("carryLevel"), std::string::npos);
}

TEST_F(MarksTest, ReadingTheMarksFile) {
  auto j = OpenJournal();
  struct Case {
    std::string what, file;
    bool committed, proven;
    std::string committedSource;
    int64_t committedWallMs;
  } cases[] = {
      {"legacy file moves to the wall scale",
       R"({"lastCommitted":{"wallTimeCoarse":"2026-03-07T14:05Z","elapsedMs":1500,"candidateIndex":0},"lastProvenCarry":{"wallTimeCoarse":"2026-03-07T14:05Z","carryLevel":"operational","elapsedMs":9,"elapsedSource":"wall_other_boot","candidateIndex":0}})",
       true, true, "wall_legacy", 1500},
      {"current file", R"({"lastCommitted":{"transportFamily":"awg","elapsedMs":1500,"candidateIndex":0},"clock":"boot_monotonic","extra":1})",
       true, false, "", 0},
      {"proven mark without a level is dropped",
       R"({"lastProvenCarry":{"transportFamily":"awg","carryLevel":"none","candidateIndex":0},"clock":"boot_monotonic"})",
       false, false, "", 0},
      {"not JSON", "{", false, false, "", 0},
      {"too long", R"({"clock":"boot_monotonic")" + std::string(16384, ' ') + "}", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(MarksPath(), std::ios::binary | std::ios::trunc);
      out << c.file;
    }
    auto m = j->marks();
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->lastCommitted.has_value(), c.committed);
    EXPECT_EQ(m->lastProvenCarry.has_value(), c.proven);
    if (c.committed) {
      EXPECT_EQ(m->lastCommitted->elapsedSource, c.committedSource);
      EXPECT_EQ(m->lastCommitted->elapsedWallMs, c.committedWallMs);
    }
    if (c.proven) {
      EXPECT_EQ(m->lastProvenCarry->elapsedSource, "wall_other_boot");
    }
  }
  // A file that cannot be decoded is replaced by the next mark (there is nothing to keep).
  ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  Event connected = TestEvent("CONNECTED");
  connected.path = Path{};
  connected.path->transportFamily = "awg";
  ASSERT_THAT(j->Add(Id(1), connected), IsOk());
  auto m = j->marks();
  ASSERT_THAT(m, IsOk());
  EXPECT_TRUE(m->lastCommitted);
}

}  // namespace
}  // namespace numir::diagjournal
