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
  e.result->proof_kind = std::string(kind);
  e.result->carry_proof = carry;
  e.result->checks = checks;
  return e;
}

CarryChecks Checks(std::string small, std::string dns) {
  CarryChecks c;
  c.small_https = std::move(small);
  c.dns_tunnel = std::move(dns);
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
  EXPECT_EQ(other.result->carry_level, "");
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
  m.wall_time_coarse = "2026-03-07T14:05Z";
  m.attempt_id = "at_abcdefghijklmnopqrst";
  m.elapsed_ms = 700'000'000;
  m.elapsed_wall_ms = -5;
  m.elapsed_source = "wall_legacy";
  m.proof_kind = "win_fast_64k";
  m.carry_level = "operational";
  m.door_id = "n-abcdefghijklmnop";
  m.region = "NL";
  m.transport_family = "xray";
  m.candidate_index = 1001;
  m.candidate_source = "v2";
  m.config_revision = 123'456'789'012ULL;
  m.doc_digest = "0123456789ABCDEF";
  m.network_changes_before = 10'001;
  auto s = sanitizePathMark(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->elapsed_ms, kSevenDaysMs);
  EXPECT_EQ(s->elapsed_wall_ms, 0);
  EXPECT_EQ(s->region, "nl");
  EXPECT_EQ(s->candidate_index, 0);
  EXPECT_EQ(s->network_changes_before, 0);
  EXPECT_EQ(s->doc_digest, "");
  EXPECT_EQ(s->config_revision, 123'456'789'012ULL);
  EXPECT_EQ(s->transport_family, "xray");
  EXPECT_EQ(m.region, "NL") << "the input is left alone";

  struct Case {
    std::string field, value;
  } dropped[] = {{"wallTimeCoarse", "2026-03-07 14:05"}, {"attemptId", "at_short"}, {"elapsedSource", "wall"},
                 {"proofKind", "magic"},                 {"carryLevel", "full!"},   {"transportFamily", "quic"},
                 {"candidateSource", "user"},            {"region", "n1"}};
  for (const Case& c : dropped) {
    PathMark y = *s;
    if (c.field == "wallTimeCoarse") y.wall_time_coarse = c.value;
    if (c.field == "attemptId") y.attempt_id = c.value;
    if (c.field == "elapsedSource") y.elapsed_source = c.value;
    if (c.field == "proofKind") y.proof_kind = c.value;
    if (c.field == "carryLevel") y.carry_level = c.value;
    if (c.field == "transportFamily") y.transport_family = c.value;
    if (c.field == "candidateSource") y.candidate_source = c.value;
    if (c.field == "region") y.region = c.value;
    auto z = sanitizePathMark(y);
    ASSERT_TRUE(z) << c.field;
    PathMark want = *s;
    if (c.field == "wallTimeCoarse") want.wall_time_coarse = "";
    if (c.field == "attemptId") want.attempt_id = "";
    if (c.field == "elapsedSource") want.elapsed_source = "";
    if (c.field == "proofKind") want.proof_kind = "";
    if (c.field == "carryLevel") want.carry_level = "";
    if (c.field == "transportFamily") want.transport_family = "";
    if (c.field == "candidateSource") want.candidate_source = "";
    if (c.field == "region") want.region = "";
    EXPECT_EQ(*z, want) << c.field;
  }
  // Without a time, a door or a family there is no mark at all.
  PathMark empty;
  empty.attempt_id = "at_abcdefghijklmnopqrst";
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
  sync.config->doc_digest = "0123456789abcdef";
  ASSERT_THAT(j->Add(Id(1), sync), IsOk());
  EXPECT_FALSE(std::filesystem::exists(MarksPath())) << "nothing to remember yet";

  Event connected = TestEvent("CONNECTED");
  connected.path = Path{};
  connected.path->door_id = "n-abcdefghijklmnop";
  connected.path->region = "nl";
  connected.path->transport_family = "awg";
  connected.path->candidate_index = 2;
  connected.path->candidate_source = "ladder";
  connected.result = ResultRec{};
  connected.result->proof_kind = "win_fast_64k";
  mono_ += 2000;
  ASSERT_THAT(j->Add(Id(1), connected), IsOk());
  EXPECT_EQ(ReadPath(MarksPath()),
            R"({"lastCommitted":{"wallTimeCoarse":"2026-03-07T14:05Z","attemptId":")" + Id(1) +
                R"(","elapsedMs":2000,"doorId":"n-abcdefghijklmnop","region":"nl","transportFamily":"awg","candidateIndex":2,"candidateSource":"ladder","configRevision":42,"docDigest":"0123456789abcdef"},"clock":"boot_monotonic"})");

  // A proof that does not show operational carry changes nothing.
  ASSERT_THAT(j->Add(Id(1), Proof("v2_sustain", true)), IsOk());
  auto m = j->marks();
  ASSERT_THAT(m, IsOk());
  EXPECT_FALSE(m->last_proven_carry);

  Event proof = Proof("watch_carry", true, Checks("PASS", ""));
  proof.path = connected.path;
  ASSERT_THAT(j->Add(Id(1), proof), IsOk());
  m = j->marks();
  ASSERT_THAT(m, IsOk());
  ASSERT_TRUE(m->last_committed);
  EXPECT_EQ(m->last_committed->proof_kind, "");
  ASSERT_TRUE(m->last_proven_carry);
  EXPECT_EQ(m->last_proven_carry->proof_kind, "watch_carry");
  EXPECT_EQ(m->last_proven_carry->carry_level, "operational");
  EXPECT_EQ(m->last_proven_carry->config_revision, 42u);
  EXPECT_EQ(m->clock, "boot_monotonic");
  // The journal line itself holds no carry level.
  auto all = j->readAll();
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->back().result->carry_level, "");
  EXPECT_EQ(ReadJournal().find("carryLevel"), std::string::npos);
}

TEST_F(MarksTest, ReadingTheMarksFile) {
  auto j = OpenJournal();
  struct Case {
    std::string what, file;
    bool committed, proven;
    std::string committed_source;
    int64_t committed_wall_ms;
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
    EXPECT_EQ(m->last_committed.has_value(), c.committed);
    EXPECT_EQ(m->last_proven_carry.has_value(), c.proven);
    if (c.committed) {
      EXPECT_EQ(m->last_committed->elapsed_source, c.committed_source);
      EXPECT_EQ(m->last_committed->elapsed_wall_ms, c.committed_wall_ms);
    }
    if (c.proven) {
      EXPECT_EQ(m->last_proven_carry->elapsed_source, "wall_other_boot");
    }
  }
  // A file that cannot be decoded is replaced by the next mark (there is nothing to keep).
  ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  Event connected = TestEvent("CONNECTED");
  connected.path = Path{};
  connected.path->transport_family = "awg";
  ASSERT_THAT(j->Add(Id(1), connected), IsOk());
  auto m = j->marks();
  ASSERT_THAT(m, IsOk());
  EXPECT_TRUE(m->last_committed);
}

}  // namespace
}  // namespace numir::diagjournal
