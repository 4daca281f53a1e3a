// A journal cut anywhere in its last line, and file calls that fail at every step of an
// append, a compaction and a marks write: the journal and the marks always read back
// whole, old or new, and nothing is counted twice.
#include <filesystem>
#include <set>

#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/diagjournal/journal_testing.h"

namespace numir::diagjournal {
namespace crash_test {

using base::testing::IsOk;

std::vector<std::string> Stages(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.stage + "/" + std::to_string(e.event_seq));
  return out;
}

class CrashTest : public JournalTest {
 protected:
  // An attempt of three events; returns the file and where its last line starts.
  std::pair<std::string, size_t> ThreeEvents(Journal& j) {
    EXPECT_THAT(j.Begin(Id(1), "service", UserHeader()), IsOk());
    EXPECT_THAT(j.Add(Id(1), TestEvent("TCP_START")), IsOk());
    EXPECT_THAT(j.Add(Id(1), TestEvent("TCP_END")), IsOk());
    std::string whole = ReadJournal();
    size_t last = whole.rfind('\n', whole.size() - 2) + 1;
    return {whole, last};
  }
};

// The cut lands inside the last line while the journal is open: the next append starts
// on a line of its own and the new event is counted once.
TEST_F(CrashTest, CutLastLineWhileOpen) {
  std::string whole;
  size_t last = 0;
  {
    auto j = OpenJournal();
    std::tie(whole, last) = ThreeEvents(*j);
  }
  const std::string lastLine = whole.substr(last, whole.size() - last - 1);
  for (size_t cut = last + 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut - last) + " of " + std::to_string(whole.size() - last));
    std::filesystem::remove(JournalPath());
    std::filesystem::remove(MarksPath());
    auto j = OpenJournal();
    ThreeEvents(*j);
    PutJournal(whole.substr(0, cut));
    ASSERT_THAT(j->Add(Id(1), TestEvent("TLS_START")), IsOk());
    const std::string after = ReadJournal();
    ASSERT_EQ(after.substr(0, cut + 1), whole.substr(0, cut) + "\n");
    auto all = j->readAll();
    ASSERT_THAT(all, IsOk());
    const bool keptWhole = cut == whole.size() - 1;  // only the line feed was lost
    std::vector<std::string> want = {"ATTEMPT_START/1", "TCP_START/2"};
    if (keptWhole) want.push_back("TCP_END/3");
    want.push_back(keptWhole ? "TLS_START/4" : "TLS_START/3");
    EXPECT_EQ(Stages(*all), want);
    auto idx = j->indexForTesting();
    EXPECT_EQ(idx.events(Id(1)), keptWhole ? 4 : 3);
    EXPECT_EQ(idx.size, static_cast<int64_t>(after.size()));
    EXPECT_EQ(idx.corrupt, keptWhole ? 0 : 1);
    EXPECT_TRUE(idx.tail_ok);
    // Reading the file afresh agrees with the index.
    auto fresh = OpenJournal();
    auto read = fresh->attempts();
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->events.at(Id(1)).size(), static_cast<size_t>(idx.events(Id(1))));
  }
}

// The cut is found at open, as after a crash: retention drops the torn bytes and keeps
// every complete line.
TEST_F(CrashTest, CutLastLineBeforeOpen) {
  std::string whole;
  size_t last = 0;
  {
    auto j = OpenJournal();
    std::tie(whole, last) = ThreeEvents(*j);
  }
  for (size_t cut = last; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut - last));
    PutJournal(whole.substr(0, cut));
    auto j = OpenJournal();
    EXPECT_EQ(ReadJournal(), whole.substr(0, last));
    auto idx = j->indexForTesting();
    EXPECT_TRUE(idx.tail_ok);
    EXPECT_EQ(idx.events(Id(1)), 2);
    ASSERT_THAT(j->Add(Id(1), TestEvent("TLS_START")), IsOk());
    auto all = j->readAll();
    ASSERT_THAT(all, IsOk());
    EXPECT_EQ(Stages(*all), (std::vector<std::string>{"ATTEMPT_START/1", "TCP_START/2", "TLS_START/3"}));
  }
}

// Every file call of an append fails in turn: the journal holds the old lines or the old
// lines and the new one, and after the fault is gone the next append is counted once.
TEST_F(CrashTest, AppendFailuresKeepTheJournalWhole) {
  for (std::string op : {"open", "stat", "read", "seek", "write", "close"}) {
    SCOPED_TRACE(op);
    std::filesystem::remove(JournalPath());
    auto j = OpenJournal();
    ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
    ASSERT_THAT(j->Add(Id(1), TestEvent("TCP_START")), IsOk());
    const std::string before = ReadJournal();
    const std::string journal = JournalPath();
    base::SetOSFaultHookForTesting([&](std::string_view o, std::string_view path) -> base::Error {
      return o == op && path == journal ? base::OSError(5) : base::Error();
    });
    auto st = j->Add(Id(1), TestEvent("TCP_END"));
    base::SetOSFaultHookForTesting({});
    const std::string after = ReadJournal();
    ASSERT_TRUE(after == before || after.starts_with(before)) << after;
    const bool written = after != before;
    if (op != "read" && op != "seek") {
      // Reading and seeking are not reached: the index is current.
      EXPECT_FALSE(st) << "the failure is reported";
    }
    ASSERT_THAT(j->Add(Id(1), TestEvent("TLS_START")), IsOk());
    auto all = j->readAll();
    ASSERT_THAT(all, IsOk());
    std::vector<std::string> want = {"ATTEMPT_START/1", "TCP_START/2"};
    if (written) want.push_back("TCP_END/3");
    want.push_back(written ? "TLS_START/4" : "TLS_START/3");
    EXPECT_EQ(Stages(*all), want);
    EXPECT_EQ(j->indexForTesting().events(Id(1)), static_cast<int64_t>(want.size()));
  }
}

// A compaction whose file calls fail in turn: the journal is either the old file or the
// rewritten one, never empty; the temporary is gone; a later operation compacts again. A
// failed flush of the temporary or of the directory does not stop the rewrite.
TEST_F(CrashTest, CompactionFailuresKeepTheJournal) {
  const std::string tmp = JournalPath() + ".tmp";
  for (std::string op : {"open", "write", "fsync", "close", "rename", "sync"}) {
    SCOPED_TRACE(op);
    std::filesystem::remove(JournalPath());
    {
      auto j = OpenJournal();
      ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
      ASSERT_THAT(j->Add(Id(1), TestEvent("TCP_START")), IsOk());
    }
    const std::string good = ReadJournal();
    const std::string damaged = good + "0000dead {not json}\n";
    PutJournal(damaged);
    const std::string journal = JournalPath();
    base::SetOSFaultHookForTesting([&](std::string_view o, std::string_view path) -> base::Error {
      const bool onTemp = path == tmp || (o == "sync" && path == dir_);
      return o == op && onTemp ? base::OSError(5) : base::Error();
    });
    auto j = OpenJournal();  // opening compacts the damaged file
    base::SetOSFaultHookForTesting({});
    ASSERT_NE(j, nullptr);
    const std::string after = ReadJournal();
    if (op == "fsync" || op == "sync") {
      EXPECT_EQ(after, good);  // rewritten; only a flush failed
    } else {
      EXPECT_EQ(after, damaged);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp));
    auto idx = j->indexForTesting();
    EXPECT_EQ(idx.events(Id(1)), 2);
    // The next operation tries retention again and succeeds now.
    ASSERT_THAT(j->Add(Id(1), TestEvent("TCP_END")), IsOk());
    auto all = j->readAll();
    ASSERT_THAT(all, IsOk());
    EXPECT_EQ(Stages(*all), (std::vector<std::string>{"ATTEMPT_START/1", "TCP_START/2", "TCP_END/3"}));
    EXPECT_EQ(j->indexForTesting().corrupt, 0);
    EXPECT_EQ(FileLines().size(), 3u);
  }
}

// A rewrite that keeps failing (another program holds the temporary, the rename is
// refused) leaves the journal as it was, and every Begin still records its attempt; once
// the cause is gone the next Begin rewrites.
TEST_F(CrashTest, LastingRewriteFaultStillRecordsEachBegin) {
  constexpr int64_t kHourMs = 3'600'000;
  const std::string tmp = JournalPath() + ".tmp";
  // What makes the rewrite due: 74 attempts older than 72 hours, a journal over its size
  // limit, or the first Begin's own line taking it over.
  enum Due { kExcess, kOverSize, kCrossed };
  struct Case {
    std::string what;
    std::string op;  // fails on the temporary
    Due due;
  } cases[] = {
      {"temporary held, excess attempts", "open", kExcess},
      {"rename refused, excess attempts", "rename", kExcess},
      {"temporary held, over the size limit", "open", kOverSize},
      {"rename refused, over the size limit", "rename", kOverSize},
      {"rename refused, the size limit crossed by Begin", "rename", kCrossed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(JournalPath());
    const bool bySize = c.due != kExcess;
    const int old = bySize ? 20 : 74;
    const int64_t first = wall_ - (bySize ? kHourMs : 80 * kHourMs);
    std::string file;
    for (int i = 0; i < old; ++i) {
      const std::string id = Id(100 + i);
      const int64_t t = first + i * 60'000;
      file += Frame(base::Sprintf(
          R"({"schemaVersion":4,"attemptId":"%s","eventSeq":1,"elapsedMs":0,"wallTimeCoarse":"2026-03-07T14:05Z","stage":"ATTEMPT_START","header":{"trigger":"user"},"t":%d,"m":100000})",
          id, t));
    }
    Limits l;
    if (bySize) l.max_file_bytes = static_cast<int64_t>(file.size()) + (c.due == kCrossed ? 10 : -1);
    {
      auto j = OpenJournal(l);
      ASSERT_NE(j, nullptr);
      base::SetOSFaultHookForTesting([&](std::string_view o, std::string_view path) -> base::Error {
        return o == c.op && path == tmp ? base::OSError(32) : base::Error();
      });
      PutJournal(file);
      std::vector<std::string> want;
      for (int i = 0; i < old; ++i) want.push_back(Id(100 + i));
      for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE("begin " + std::to_string(n));
        wall_ += 1000;
        ASSERT_THAT(j->Begin(Id(n), "service", UserHeader()), IsOk());
        want.push_back(Id(n));
        EXPECT_EQ(j->indexForTesting().order, want);
        EXPECT_TRUE(ReadJournal().starts_with(file));
        EXPECT_FALSE(std::filesystem::exists(tmp));
      }
      EXPECT_EQ(FileLines().size(), static_cast<size_t>(old + 12));

      base::SetOSFaultHookForTesting({});
      wall_ += 1000;
      ASSERT_THAT(j->Begin(Id(50), "service", UserHeader()), IsOk());
      const std::vector<std::string> order = j->indexForTesting().order;
      ASSERT_FALSE(order.empty());
      EXPECT_EQ(order.back(), Id(50));
      const std::string after = ReadJournal();
      EXPECT_FALSE(after.starts_with(file)) << "the oldest attempts are gone";
      EXPECT_NE(after.find(Id(12)), std::string::npos);
      if (bySize) {
        EXPECT_LE(static_cast<int64_t>(after.size()), l.max_file_bytes);
      } else {
        // The newest 49 of the 86 attempts and the one begun.
        ASSERT_EQ(order.size(), 50u);
        EXPECT_EQ(order.front(), Id(100 + 74 + 12 - 49));
      }
    }
  }
}

// Flushes that keep failing (of the temporary, of the directory after the rename) do not
// stop retention: the journal stays under its size limit and no append reports a fault.
TEST_F(CrashTest, FailingFlushesLeaveRetentionWorking) {
  const std::string tmp = JournalPath() + ".tmp";
  for (std::string op : {"fsync", "sync"}) {
    SCOPED_TRACE(op);
    std::filesystem::remove(JournalPath());
    Limits l;
    l.max_file_bytes = 4000;
    auto j = OpenJournal(l);
    base::SetOSFaultHookForTesting([&](std::string_view o, std::string_view path) -> base::Error {
      const bool hit = o == "fsync" ? path == tmp : path == dir_;
      return o == op && hit ? base::OSError(5) : base::Error();
    });
    for (int n = 1; n <= 30; ++n) {
      SCOPED_TRACE("attempt " + std::to_string(n));
      wall_ += 1000;
      ASSERT_THAT(j->Begin(Id(n), "service", UserHeader()), IsOk());
      ASSERT_THAT(j->Add(Id(n), TestEvent("TCP_START")), IsOk());
      ASSERT_THAT(j->Add(Id(n), TestEvent("ATTEMPT_END")), IsOk());
      EXPECT_LE(static_cast<int64_t>(ReadJournal().size()), l.max_file_bytes);
    }
    base::SetOSFaultHookForTesting({});
    EXPECT_EQ(j->indexForTesting().order.back(), Id(30));
    EXPECT_EQ(j->indexForTesting().events(Id(30)), 3);
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
}

// A journal whose status or content cannot be read at open is kept, not deleted.
TEST_F(CrashTest, OpenKeepsAJournalItCannotRead) {
  {
    auto j = OpenJournal();
    ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  }
  const std::string good = ReadJournal();
  const std::string journal = JournalPath();
  for (std::string op : {"open", "stat", "read"}) {
    SCOPED_TRACE(op);
    base::SetOSFaultHookForTesting([&](std::string_view o, std::string_view path) -> base::Error {
      return o == op && path == journal ? base::OSError(5) : base::Error();
    });
    auto j = OpenJournal();
    base::SetOSFaultHookForTesting({});
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(ReadJournal(), good);
    ASSERT_THAT(j->Add(Id(1), TestEvent("TCP_START")), IsOk());
    EXPECT_EQ(FileLines().size(), 2u);
    PutJournal(good);
  }
}

// Marks written while file calls fail in turn: marks.json reads back as the old marks or
// the new ones, never empty; after a failed read nothing is written at all.
TEST_F(CrashTest, MarksFailuresKeepTheMarksFile) {
  const std::string marks = MarksPath();
  const std::string tmp = marks + ".tmp";
  for (std::string op : {"open", "read", "write", "fsync", "close", "rename", "sync"}) {
    SCOPED_TRACE(op);
    std::filesystem::remove(JournalPath());
    std::filesystem::remove(marks);
    auto j = OpenJournal();
    ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
    Event connected = TestEvent("CONNECTED");
    connected.path = Path{};
    connected.path->transport_family = "awg";
    ASSERT_THAT(j->Add(Id(1), connected), IsOk());
    const std::string before = ReadPath(marks);
    ASSERT_NE(before, "");

    Event proof = TestEvent("CARRY_PROOF");
    proof.result = ResultRec{};
    proof.result->carry_proof = true;
    proof.result->proof_kind = "win_fast_64k";
    proof.path = Path{};
    proof.path->transport_family = "xray";
    const bool onRead = op == "open" || op == "read";
    base::SetOSFaultHookForTesting([&](std::string_view o, std::string_view path) -> base::Error {
      const bool hit = onRead ? path == marks : (path == tmp || (o == "sync" && path == dir_));
      return o == op && hit ? base::OSError(5) : base::Error();
    });
    ASSERT_THAT(j->Add(Id(1), proof), IsOk());  // the event is appended whatever the marks do
    base::SetOSFaultHookForTesting({});
    const std::string after = ReadPath(marks);
    EXPECT_FALSE(std::filesystem::exists(tmp));
    auto got = j->marks();
    ASSERT_THAT(got, IsOk());
    ASSERT_TRUE(got->last_committed);
    EXPECT_EQ(got->last_committed->transport_family, "awg");
    if (op == "sync") {
      ASSERT_TRUE(got->last_proven_carry);  // renamed; only the directory flush failed
      EXPECT_EQ(got->last_proven_carry->transport_family, "xray");
    } else {
      EXPECT_EQ(after, before);
      EXPECT_FALSE(got->last_proven_carry);
    }
    EXPECT_EQ(j->readAll()->size(), 3u);
  }
}

}  // namespace
}  // namespace numir::diagjournal
