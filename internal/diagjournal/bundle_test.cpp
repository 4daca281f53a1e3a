#include "internal/diagjournal/bundle.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/ascii.h"
#include "internal/base/testing.h"
#include "internal/diagjournal/ids.h"
#include "internal/diagjournal/journal_testing.h"
#include "internal/diagjournal/scan.h"

namespace numir::diagjournal {
namespace bundle_test {

using base::testing::IsOk;

class BundleTest : public JournalTest {
 protected:
  // A connected attempt with a carry proof, then a failed one.
  void TwoAttempts(Journal& j) {
    ASSERT_THAT(j.Begin(Id(1), "service", UserHeader()), IsOk());
    Event sync = TestEvent("CONFIG_SYNC_END");
    sync.config = Config{};
    sync.config->revision = 42;
    sync.config->generation = 3;
    sync.config->doc_digest = "0123456789abcdef";
    sync.config->verification = "verified";
    ASSERT_THAT(j.Add(Id(1), sync), IsOk());
    Event cand = TestEvent("CANDIDATE_START");
    cand.path = Path{};
    cand.path->door_id = "n-abcdefghijklmnop";
    cand.path->transport_family = "awg";
    cand.path->candidate_source = "ladder";
    cand.path->candidate_index = 1;
    cand.detail = "dial 203.0.113.7 failed <x> & more";
    mono_ += 500;
    ASSERT_THAT(j.Add(Id(1), cand), IsOk());
    Event connected = cand;
    connected.stage = "CONNECTED";
    connected.detail.clear();
    mono_ += 1500;
    ASSERT_THAT(j.Add(Id(1), connected), IsOk());
    Event proof = connected;
    proof.stage = "CARRY_PROOF";
    proof.result = ResultRec{};
    proof.result->proof_kind = "win_fast_64k";
    proof.result->carry_proof = true;
    mono_ += 1000;
    ASSERT_THAT(j.Add(Id(1), proof), IsOk());

    wall_ += 600'000;
    mono_ += 600'000;
    ASSERT_THAT(j.Begin(Id(2), "service", UserHeader("auto")), IsOk());
    Event tcp = TestEvent("TCP_END");
    tcp.path = cand.path;
    tcp.result = ResultRec{};
    tcp.result->success = false;
    tcp.result->failure_class = "TCP_TIMEOUT";
    tcp.result->duration_ms = 5000;
    mono_ += 5000;
    ASSERT_THAT(j.Add(Id(2), tcp), IsOk());
    Event end = TestEvent("ATTEMPT_END");
    end.result = ResultRec{};
    end.result->outcome = "failed";
    ASSERT_THAT(j.Add(Id(2), end), IsOk());
  }
  std::string Golden(const std::string& name) { return base::testing::ReadTestdata(name); }
  // Compares with a checked-in file; NUMIR_REGENERATE_GOLDEN=1 rewrites it instead.
  void ExpectGolden(const std::string& name, const std::string& got) {
    if (base::Getenv("NUMIR_REGENERATE_GOLDEN") == "1") {
      std::ofstream(base::testing::Testdata(name), std::ios::binary | std::ios::trunc) << got;
      return;
    }
    EXPECT_EQ(got, Golden(name)) << name;
  }
};

TEST_F(BundleTest, EmptyJournal) {
  auto j = OpenJournal();
  auto text = j->BundleJSONWith(nullptr, std::nullopt);
  ASSERT_THAT(text, IsOk());
  ExpectGolden("bundle_empty.json", *text);
}

TEST_F(BundleTest, GoldenBundleFromAFixtureJournal) {
  auto j = OpenJournal();
  TwoAttempts(*j);
  BuildInfo build;
  build.platform = "windows";
  build.app_version = "2.0.8";
  build.build_number = 20008;
  build.app_revision = "0123456789abcdef";
  build.capabilities = {"xray.v1"};
  std::map<std::string, std::string> facts{{"phase", "connected"}, {"unknownKey", "x"}};
  auto text = j->BundleJSONWith(&facts, build);
  ASSERT_THAT(text, IsOk());
  ExpectGolden("bundle_two_attempts.json", *text);
  // The journal those operations wrote is checked in beside the bundle.
  ExpectGolden("journal_two_attempts.jsonl", ReadJournal());
  EXPECT_TRUE(ScanJSON(*text).empty());
  EXPECT_EQ(text->find('<'), std::string::npos);
  EXPECT_NE(text->find("\\u003cip4\\u003e"), std::string::npos);
}

TEST_F(BundleTest, GoldenBundleFromAWallClockJournal) {
  PutJournal(Golden("journal_wall_clock.jsonl"));
  auto j = OpenJournal();
  auto b = j->Bundle();
  ASSERT_THAT(b, IsOk());
  ASSERT_EQ(b->attempts.size(), 1u);
  const AttemptRecord& r = b->attempts[0];
  EXPECT_EQ(r.fingerprint.elapsed_source, "wall_legacy");
  EXPECT_EQ(r.fingerprint.total_ms, 0);
  EXPECT_EQ(r.fingerprint.total_wall_ms, 2000);
  auto text = j->BundleJSONWith(nullptr, std::nullopt);
  ASSERT_THAT(text, IsOk());
  ExpectGolden("bundle_wall_clock.json", *text);
}

TEST_F(BundleTest, RecordsThatTripTheScannerBecomeStubs) {
  auto j = OpenJournal();
  TwoAttempts(*j);
  Event sync = TestEvent("CONFIG_SYNC_END");
  sync.config = Config{};
  sync.config->revision = 123'456'789'012ULL;  // kept as it is, and a long number to the scanner
  ASSERT_THAT(j->Add(Id(2), sync), IsOk());
  auto b = j->Bundle();
  ASSERT_THAT(b, IsOk());
  ASSERT_EQ(b->attempts.size(), 2u);
  const AttemptRecord& stub = b->attempts[0];
  EXPECT_EQ(stub.attempt_id, Id(2));
  EXPECT_TRUE(stub.withheld);
  EXPECT_EQ(stub.fingerprint.outcome, "WITHHELD");
  EXPECT_TRUE(stub.events.empty());
  EXPECT_FALSE(stub.header);
  EXPECT_EQ(b->manifest.withheld_attempts, 1);
  EXPECT_EQ(b->manifest.event_count, static_cast<int64_t>(b->attempts[1].events.size()));
  EXPECT_EQ(*encodeRecord(stub),
            R"({"attemptId":")" + Id(2) +
                R"(","fingerprint":{"outcome":"WITHHELD","totalMs":0,"carrierAvailable":false,"networkChanges":0,"v2Ran":false,"v2Eligible":0,"v2Winner":false,"v2FallbackToLadder":false,"candidates":[],"fallbacks":0,"tunnelUp":false,"carryProof":false,"memoryInfluence":false,"dormant":false,"configCharged":false,"neutralStops":0,"dialed":0},"withheld":true})");
  EXPECT_EQ(b->summary[0], "Attempt: " + ShortID(Id(2)) + " (withheld by the privacy check)");
}

TEST_F(BundleTest, FittingDropsEventsOldestFirstThenAttempts) {
  auto j = OpenJournal();
  for (int n = 1; n <= 6; ++n) {
    wall_ += 60'000;
    ASSERT_THAT(j->Begin(Id(n), "service", UserHeader()), IsOk());
    for (int k = 0; k < 5; ++k) ASSERT_THAT(j->Add(Id(n), TestEvent("TCP_START")), IsOk());
  }
  auto b = j->Bundle();
  ASSERT_THAT(b, IsOk());
  const int64_t full = static_cast<int64_t>(marshalBundle(*b)->size());
  diagjournal::Bundle bare = *b;
  trimBundle(bare, 0, 6);
  const int64_t allBare = static_cast<int64_t>(marshalBundle(bare)->size());
  struct Case {
    std::string what;
    int64_t budget;
    size_t min_events, max_events, min_attempts, max_attempts;
  } cases[] = {
      {"no budget", 0, 6, 6, 6, 6},
      {"fits", full, 6, 6, 6, 6},
      {"just below", full - 1, 1, 5, 6, 6},
      {"only bare records", allBare + 1024, 0, 0, 6, 6},
      {"oldest attempts dropped", allBare - 1, 0, 0, 1, 5},
      {"nothing fits", 100, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    diagjournal::Bundle copy = *b;
    auto text = fit(copy, c.budget);
    ASSERT_THAT(text, IsOk());
    EXPECT_EQ(*text, *marshalBundle(copy));
    if (c.budget > 100) {
      EXPECT_LE(static_cast<int64_t>(text->size()), c.budget);
    }
    size_t withEvents = 0;
    for (const AttemptRecord& r : copy.attempts) withEvents += r.events.empty() ? 0 : 1;
    EXPECT_GE(withEvents, c.min_events);
    EXPECT_LE(withEvents, c.max_events);
    EXPECT_GE(copy.attempts.size(), c.min_attempts);
    EXPECT_LE(copy.attempts.size(), c.max_attempts);
    EXPECT_EQ(copy.manifest.attempt_count, static_cast<int64_t>(copy.attempts.size()));
    EXPECT_EQ(copy.manifest.omitted_attempts, static_cast<int64_t>(6 - copy.attempts.size()));
    EXPECT_EQ(copy.manifest.events_omitted_attempts, static_cast<int64_t>(copy.attempts.size() - withEvents));
    int64_t events = 0;
    for (size_t i = 0; i < copy.attempts.size(); ++i) {
      EXPECT_EQ(copy.attempts[i].attempt_id, Id(6 - static_cast<int>(i))) << "the newest are kept";
      if (i > 0 && copy.attempts[i - 1].events.empty()) {
        EXPECT_TRUE(copy.attempts[i].events.empty());
      }
      events += static_cast<int64_t>(copy.attempts[i].events.size());
    }
    EXPECT_EQ(copy.manifest.event_count, events);
  }
  // A budget that not even an empty list meets: the text goes out over it.
  diagjournal::Bundle copy = *b;
  auto over = fit(copy, 100);
  ASSERT_THAT(over, IsOk());
  EXPECT_GT(over->size(), 100u);
  EXPECT_TRUE(copy.attempts.empty());
}

// The marks an export carries are the ones the file held when its attempts were read:
// an attempt connected while the export is built never shows in the marks without
// showing among the attempts.
TEST_F(BundleTest, MarksAndAttemptsComeFromOneMoment) {
  auto j = OpenJournal();
  std::atomic<bool> done = false;
  std::jthread writer([&] {
    for (int n = 1; n <= 40; ++n) {
      EXPECT_THAT(j->Begin(Id(n), "service", UserHeader()), IsOk());
      Event c = TestEvent("CONNECTED");
      c.path = Path{};
      c.path->door_id = "n-abcdefghijklmnop";
      EXPECT_THAT(j->Add(Id(n), c), IsOk());
    }
    done = true;
  });
  bool last = false;
  while (!last) {
    last = done;
    auto b = j->Bundle();
    ASSERT_THAT(b, IsOk());
    if (last) {
      ASSERT_TRUE(b->last_committed);
      EXPECT_EQ(b->last_committed->attempt_id, Id(40));
      EXPECT_EQ(b->attempts.size(), 40u);
    }
    if (!b->last_committed) continue;
    std::set<std::string> ids;
    for (const AttemptRecord& r : b->attempts) ids.insert(r.attempt_id);
    ASSERT_TRUE(ids.contains(b->last_committed->attempt_id))
        << b->last_committed->attempt_id << " marked but not among " << ids.size() << " attempts";
  }
}

TEST_F(BundleTest, FactsAndMarksInTheFinalScan) {
  auto j = OpenJournal();
  TwoAttempts(*j);
  std::map<std::string, std::string> nothing{{"ssid", "HomeNet"}};
  auto b = j->BundleJSONWith(&nothing, std::nullopt);
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->find("reli1"), std::string::npos) << "facts that sanitize to nothing leave no trace";

  // A mark that trips the scanner withholds the whole export.
  {
    std::ofstream out(MarksPath(), std::ios::binary | std::ios::trunc);
    out << R"({"lastCommitted":{"transportFamily":"awg","candidateIndex":0,"configRevision":123456789012},"clock":"boot_monotonic"})";
  }
  auto withheld = j->BundleJSONWith(nullptr, std::nullopt);
  ASSERT_FALSE(withheld);
  EXPECT_EQ(withheld.error().message(),
            "diagjournal: export withheld, privacy scan: 1 finding(s), first $.lastCommitted.configRevision: long_number");
}

TEST_F(BundleTest, SecretsNeverReachTheBundle) {
  const std::vector<std::string> secrets = {
      "203.0.113.7", "2001:db8::1", "api.example.com", "https://x.example/p?q=1", "user@example.org",
      "aa:bb:cc:dd:ee:ff", "9f86d081884c7d659a2feaa0c55ad015", "123456789012", "+79161234567", "dev_9f8a7b6c",
  };
  auto j = OpenJournal();
  int n = 0;
  for (const std::string& s : secrets) {
    const std::string id = Id(++n);
    Header h = UserHeader(s);
    h.place = s;
    ASSERT_THAT(j->Begin(id, s, h), IsOk());
    Event e = TestEvent("CONNECTED");
    e.detail = "via " + s;
    e.network = Network{s, s, s, true, s, 1, false, {}, {}, {}, {}, {}};
    e.path = Path{s, s, "xray", 443, s, 1, 2, "ladder", s, s, s, false};
    e.result = ResultRec{};
    e.result->why = s;
    e.result->failure_class = s;
    e.v2 = V2{};
    e.v2->last_good_door = s;
    e.v2->policy_source = s;
    ASSERT_THAT(j->Add(id, e), IsOk());
  }
  std::map<std::string, std::string> facts;
  for (const std::string& s : secrets) facts["phase"] += s + " ";
  BuildInfo build;
  build.xray_core = secrets[0];
  build.carriers = secrets;
  auto text = j->BundleJSONWith(&facts, build);
  ASSERT_THAT(text, IsOk());
  const std::string lower = base::LowerASCII(*text);
  for (const std::string& s : secrets) {
    std::string escaped = *json::Marshal(s);
    escaped = escaped.substr(1, escaped.size() - 2);
    EXPECT_EQ(lower.find(base::LowerASCII(s)), std::string::npos) << s;
    EXPECT_EQ(lower.find(base::LowerASCII(escaped)), std::string::npos) << s;
  }
  EXPECT_TRUE(ScanJSON(*text).empty());
}

}  // namespace
}  // namespace numir::diagjournal
