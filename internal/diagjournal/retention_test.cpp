/*
 * Checks which attempts a journal still holds once the limits on age, count and file size have
 * been applied. Frames are written straight into the journal file or made by Begin; the trimming
 * is then reached through opening, Begin or attempts(), and the ids left are compared. Ages come
 * from the frames' t against the fixture's wall_, so nothing has to wait. The order of OpenJournal
 * and PutJournal matters: opening trims too, so a test of another trigger puts its attempts in
 * afterwards.
 */
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/diagjournal/journal_testing.h"

namespace numir::diagjournal {
namespace retention_test {

using base::testing::IsOk;

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 24 * kHourMs;

// The age of an attempt is set by t alone; wallTimeCoarse and m are the same in each frame. The
// trigger "auto" makes the attempt one that thinning may remove.
std::string StartAt(const std::string& id, int64_t t, std::string_view trigger = "user") {
  return Frame(base::Sprintf(
      R"({"schemaVersion":4,"attemptId":"%s","eventSeq":1,"elapsedMs":0,"wallTimeCoarse":"2026-03-07T14:05Z","stage":"ATTEMPT_START","header":{"platform":"windows","appVersion":"2.0.8","buildNumber":20008,"osVersion":"10.0.19045","trigger":"%s"},"t":%d,"m":100000})",
      id, trigger, t));
}

std::string EventAt(const std::string& id, std::string_view stage, int seq, int64_t t) {
  return Frame(base::Sprintf(
      R"({"schemaVersion":4,"attemptId":"%s","eventSeq":%d,"elapsedMs":10,"wallTimeCoarse":"2026-03-07T14:05Z","stage":"%s","t":%d,"m":100010})",
      id, seq, stage, t));
}

// The bytes retention counts for a line: its frame as the encoder writes it now.
int64_t Counted(const std::string& framed) {
  // Decode gets the line without its line feed, hence the last byte is cut off.
  DecodedLine d = LineFile::Decode(std::string_view(framed).substr(0, framed.size() - 1));
  EXPECT_EQ(d.kind, LineKind::kValid);
  return static_cast<int64_t>(LineFile::Encode(d.event, 2048)->size());
}

// Each line, the last one included, must end in a line feed, because the next position is taken
// from the one found.
int64_t CountedAll(const std::string& file) {
  int64_t n = 0;
  for (size_t at = 0; at < file.size();) {
    const size_t lf = file.find('\n', at);
    n += Counted(file.substr(at, lf + 1 - at));
    at = lf + 1;
  }
  return n;
}

class RetentionTest : public JournalTest {
 protected:
  // n attempts with one TCP_START each, the first starting at first and one minute apart.
  std::string Attempts(int from, int n, int64_t first, std::string_view trigger = "user") {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const int64_t t = first + i * 60'000;
      // The start comes first: a compaction skips events of an attempt whose ATTEMPT_START it has
      // not yet put.
      out += StartAt(Id(from + i), t, trigger) + EventAt(Id(from + i), "TCP_START", 2, t + 10);
    }
    return out;
  }
  // Reads through attempts(), which trims before it returns, so this is the export's view and not
  // just a look at the index.
  std::vector<std::string> Kept(Journal& j) {
    auto read = j.attempts();
    EXPECT_THAT(read, IsOk());
    return read ? read->order : std::vector<std::string>{};
  }
  std::vector<std::string> Ids(int from, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(Id(from + i));
    return out;
  }
};

// Begin keeps room for the attempt it adds, so 49 of the 50 places are left for old ones. With 73
// old attempts the excess is 24 and nothing goes, giving 74; with 74 it is 25, all of them go at
// once, and 49 + 1 = 50 stay.
TEST_F(RetentionTest, BeginWaitsForTwentyFiveExcessAttempts) {
  struct Case {
    std::string what;
    int attempts;
    int64_t age;  // of the newest attempt
    size_t after_begin;
  } cases[] = {
      {"60 young attempts stay", 60, 1 * kHourMs, 61},
      {"24 excess attempts older than 72 hours stay", 73, 73 * kHourMs, 74},
      {"25 excess attempts older than 72 hours go", 74, 73 * kHourMs, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(JournalPath());
    // Opened while there is no file, because opening trims at the first excess attempt and would
    // leave Begin nothing to decide.
    auto j = OpenJournal();
    const int64_t newest = wall_ - c.age;
    PutJournal(Attempts(100, c.attempts, newest - (c.attempts - 1) * 60'000));
    ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
    auto idx = j->indexForTesting();
    EXPECT_EQ(idx.order.size(), c.after_begin);
    EXPECT_EQ(idx.order.back(), Id(1));
    if (c.after_begin == 50) {
      // The newest 49 survive: for 74 attempts numbered from 100 these are 125 to 173.
      std::vector<std::string> want = Ids(100 + c.attempts - 49, 49);
      want.push_back(Id(1));
      EXPECT_EQ(idx.order, want);
    }
  }
}

TEST_F(RetentionTest, ExportAndOpenTrimAtTheFirstExcessAttempt) {
  auto j = OpenJournal();
  // The starts lie between 80 and a little over 79 hours back, all past the 72 hours, so the two
  // beyond 50 go: 100 and 101.
  PutJournal(Attempts(100, 52, wall_ - 80 * kHourMs));
  EXPECT_EQ(Kept(*j), Ids(102, 50));
  // Attempts younger than 72 hours survive the count limit.
  std::filesystem::remove(JournalPath());
  PutJournal(Attempts(100, 52, wall_ - kHourMs));
  auto k = OpenJournal();
  EXPECT_EQ(k->indexForTesting().order.size(), 52u);
}

TEST_F(RetentionTest, AttemptsPastTheAgeCutGoAtTheNextChance) {
  const std::string file = StartAt(Id(100), wall_ - 8 * kDayMs) + Attempts(101, 2, wall_ - kHourMs);
  struct Case {
    std::string what;
    std::function<std::vector<std::string>()> run;
  } cases[] = {
      {"open", [&] { return OpenJournal()->indexForTesting().order; }},
      {"begin",
       [&] {
         auto j = OpenJournal();
         // Opening has already trimmed the file put by the loop below, so it is put back whole for
         // Begin to meet the old attempt itself.
         PutJournal(file);
         EXPECT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
         return j->indexForTesting().order;
       }},
      {"export",
       [&] {
         auto j = OpenJournal();
         PutJournal(file);
         return Kept(*j);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(JournalPath());
    PutJournal(file);
    std::vector<std::string> got = c.run();
    ASSERT_FALSE(got.empty());
    // Just the first two are compared, since the Begin case has its own new attempt after them.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2), Ids(101, 2));
    // The id must be gone from the file's bytes as well, not merely from the index.
    EXPECT_EQ(ReadJournal().find(Id(100)), std::string::npos);
  }
}

// Over budget, a run of automatic attempts that never connected keeps its first two and
// last three before anything else goes; then the oldest attempts go.
TEST_F(RetentionTest, ChurnIsThinnedBeforeOlderAttemptsGo) {
  const int64_t first = wall_ - kHourMs;
  const std::string user = StartAt(Id(100), first) + EventAt(Id(100), "TCP_START", 2, first + 10);
  const std::string churn = Attempts(101, 10, first + 60'000, "auto");
  const int64_t u = Counted(StartAt(Id(100), first)) + Counted(EventAt(Id(100), "TCP_START", 2, first + 10));
  // The size of one automatic attempt, used as the unit for the budgets below.
  const int64_t c = Counted(StartAt(Id(101), first, "auto")) + Counted(EventAt(Id(101), "TCP_START", 2, first));
  int64_t total = u;
  for (int i = 0; i < 10; ++i) {
    const int64_t t = first + 60'000 + i * 60'000;
    const int64_t ci = Counted(StartAt(Id(101 + i), t, "auto")) + Counted(EventAt(Id(101 + i), "TCP_START", 2, t + 10));
    // The budgets are the total less multiples of c, so they hit exact attempt borders only if all
    // ten weigh the same.
    ASSERT_EQ(ci, c);
    total += ci;
  }

  struct Case {
    std::string what;
    int64_t budget;  // three quarters of the file limit
    std::vector<std::string> kept;
  } cases[] = {
      {"five thinned", total - 5 * c, {Id(100), Id(101), Id(102), Id(108), Id(109), Id(110)}},
      {"four thinned", total - 4 * c, {Id(100), Id(101), Id(102), Id(107), Id(108), Id(109), Id(110)}},
      {"then the oldest", total - 5 * c - 1, {Id(101), Id(102), Id(108), Id(109), Id(110)}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    std::filesystem::remove(JournalPath());
    PutJournal(user + churn);
    Limits l;
    // The added 1 makes up for the rounding down: a budget of 100 gives 134, and 134 * 3 / 4 is
    // 100 again, while 133 would give 99.
    l.max_file_bytes = cs.budget * 4 / 3 + 1;
    ASSERT_EQ(l.max_file_bytes * 3 / 4, cs.budget);
    auto j = OpenJournal(l);
    EXPECT_EQ(j->indexForTesting().order, cs.kept);
  }

  // A connected attempt or a user attempt ends a run: runs of five or fewer lose nothing.
  std::filesystem::remove(JournalPath());
  std::string mixed = Attempts(101, 5, first, "auto") + StartAt(Id(106), first + 400'000) +
                      EventAt(Id(106), "TCP_START", 2, first + 400'010) + Attempts(107, 5, first + 500'000, "auto");
  PutJournal(mixed + "0000dead {}\n");  // the damaged line makes opening compact
  Limits l;
  // The budget is one attempt short of the eleven, so exactly one has to go. The limit itself is
  // about 13 attempts, above the file's size, which is why the damaged line is needed to start the
  // compaction.
  l.max_file_bytes = (CountedAll(mixed) - c) * 4 / 3 + 1;
  auto j = OpenJournal(l);
  // Nothing to thin: the oldest attempt goes instead.
  EXPECT_EQ(j->indexForTesting().order, Ids(102, 10));
}

TEST_F(RetentionTest, DroppedCountsSurviveACompaction) {
  Limits l;
  l.max_events_per_attempt = 3;
  l.max_file_bytes = 4000;
  auto j = OpenJournal(l);
  ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  for (int i = 0; i < 4; ++i) ASSERT_THAT(j->Add(Id(1), TestEvent("TCP_START")), IsOk());
  // The start counts toward the limit of 3, so two of the four events are stored and two are
  // dropped.
  EXPECT_EQ(j->indexForTesting().dropped(Id(1)), 2);
  // Fill the file with other attempts until the size limit compacts it.
  for (int n = 2; n < 30; ++n) {
    wall_ += 1000;
    ASSERT_THAT(j->Begin(Id(n), "service", UserHeader()), IsOk());
  }
  auto idx = j->indexForTesting();
  ASSERT_LE(idx.size, 4000 * 3 / 4 + 400);
  // The index answers -1 for an attempt it does not hold.
  ASSERT_EQ(idx.events(Id(1)), -1) << "the first attempt was removed by the size limit";
  // An attempt that survives keeps its count: begin one, drop events, compact, end it.
  ASSERT_THAT(j->Begin(Id(40), "service", UserHeader()), IsOk());
  for (int i = 0; i < 4; ++i) ASSERT_THAT(j->Add(Id(40), TestEvent("TCP_START")), IsOk());
  PutJournal(ReadJournal() + "0000dead {}\n");  // a damaged line makes the next open compact
  ASSERT_THAT(j->attempts(), IsOk());
  EXPECT_EQ(j->indexForTesting().corrupt, 0);
  // Compaction builds its new index from the file's lines and then restores the counts saved from
  // the old one; without that step this would be 0.
  EXPECT_EQ(j->indexForTesting().dropped(Id(40)), 2);
  // The end is accepted although the attempt already holds its three events, and it carries the
  // dropped count into the file.
  ASSERT_THAT(j->Add(Id(40), TestEvent("ATTEMPT_END")), IsOk());
  auto read = j->attempts();
  ASSERT_THAT(read, IsOk());
  const Event& end = read->events.at(Id(40)).back();
  EXPECT_EQ(end.stage, "ATTEMPT_END");
  ASSERT_TRUE(end.result);
  EXPECT_EQ(end.result->dropped_events, 2);
}

// With a zero min_keep_age neither youth nor the batch of 25 delays the trimming. Begin leaves
// room for itself, so two old attempts stay beside the new one: the fourth Begin removes 1 and the
// fifth removes 2.
TEST_F(RetentionTest, WithoutMinKeepAgeEveryExcessAttemptGoes) {
  Limits l;
  l.max_attempts = 3;
  l.min_keep_age = base::Duration{0};
  auto j = OpenJournal(l);
  for (int n = 1; n <= 5; ++n) {
    wall_ += 60'000;
    ASSERT_THAT(j->Begin(Id(n), "service", UserHeader()), IsOk());
  }
  EXPECT_EQ(j->indexForTesting().order, (std::vector<std::string>{Id(3), Id(4), Id(5)}));
}

}  // namespace
}  // namespace numir::diagjournal
