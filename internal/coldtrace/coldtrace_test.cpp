#include "internal/coldtrace/coldtrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/stacks.h"

namespace numir::coldtrace {
namespace coldtrace_test {

using base::Second;

class ColdTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    DisableWatchdogForTest();
    ResetForTest();
    SetEnabled(true);
    SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    SetSink(nullptr);
    SetEnabled(false);
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  static size_t Count(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The line with its two time stamps blanked, which are the only parts that vary.
std::string Blank(const std::string& line) {
  std::string out = line;
  for (const char* key : {" t=", " d="}) {
    size_t p = out.find(key);
    if (p == std::string::npos) continue;
    size_t end = out.find(' ', p + 3);
    out.replace(p + 3, end - p - 3, "*");
  }
  return out;
}

TEST(Seconds, Format) {
  struct Case {
    base::Duration d;
    const char* want;
  };
  const Case cases[] = {
      {base::Duration(0), "0.000s"},
      {1234 * base::Millisecond, "1.234s"},
      {-250 * base::Millisecond, "-0.250s"},
      {-(3 * Second + 5 * base::Millisecond), "-3.005s"},
      {base::Duration(999999), "0.001s"},
      {base::Duration(-400000), "0.000s"},
      {13 * Second, "13.000s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Seconds(c.d), c.want) << c.d.String();
}

TEST_F(ColdTrace, SpanLines) {
  Span root = Root("sync", "", 5 * Second);
  Span child = Child(root.ID(), "door probe", "d1", Second);
  EXPECT_EQ(root.ID(), "sync#1");
  EXPECT_EQ(child.ID(), "sync#1/door#2");
  child.Mark("dial", "addr", "198.51.100.5:443", "try", 2);
  child.Mark("odd", "err", "", "alone");
  child.Mark("bare");
  child.End(base::NewError("refused"));
  child.End();
  root.End();
  Point("clock", "skew 3s");
  Span lead = Child("", " lead", "", Second);
  EXPECT_EQ(lead.ID(), " lead#3");
  const std::vector<std::string> want = {
      "R96 sync#1 t=* d=* sync enter",
      "R96 sync#1/door#2 t=* d=* door probe enter [d1]",
      "R96 sync#1/door#2 t=* d=* door probe dial [d1] addr=198.51.100.5:443 try=2",
      "R96 sync#1/door#2 t=* d=* door probe odd [d1] err= alone",
      "R96 sync#1/door#2 t=* d=* door probe bare [d1]",
      "R96 sync#1/door#2 t=* d=* door probe exit [d1] err=refused",
      "R96 sync#1 t=* d=* sync exit ok",
      "R96 . t=* d=* clock point [skew 3s]",
      "R96  lead#3 t=* d=*  lead enter",
  };
  std::vector<std::string> raw = Take(), got;
  for (const std::string& l : raw) got.push_back(Blank(l));
  EXPECT_EQ(got, want);
  ASSERT_EQ(raw.size(), want.size());
  EXPECT_NE(raw[7].find(" d=0ms clock point"), std::string::npos) << raw[7];
}

TEST_F(ColdTrace, OffMeansNothing) {
  SetEnabled(false);
  Span s = Root("sync", "x", Second);
  EXPECT_FALSE(s);
  EXPECT_EQ(s.ID(), "");
  s.Mark("stage", "k", 1);
  s.End();
  Point("p", "x");
  Tick(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(Open().empty());

  // Switched off after opening: marks and the end of a live span are silent too.
  SetEnabled(true);
  Span live = Root("walk", "", Second);
  Take();
  SetEnabled(false);
  live.Mark("late");
  live.End();
  EXPECT_TRUE(Take().empty());
}

TEST_F(ColdTrace, NoSinkDropsLines) {
  SetSink(nullptr);
  Span s = Root("race", "", Second);
  s.Mark("x");
  Dump("manual");
  s.End();
  EXPECT_TRUE(Take().empty());
}

TEST_F(ColdTrace, StallsReportedOnceWithAtMostThreeDumps) {
  const Instant t0 = std::chrono::steady_clock::now();
  Span unwatched = Root("sync", "", base::Duration(0));
  Span negative = Root("sync", "", -Second);
  std::vector<Span> watched;
  for (int i = 0; i < 4; ++i) watched.push_back(Root("door", "d" + std::to_string(i), 5 * Second));
  Take();

  Sweep(t0 + std::chrono::seconds(12));
  EXPECT_TRUE(Take().empty());

  Sweep(t0 + std::chrono::seconds(14));
  std::vector<std::string> lines = Take();
  EXPECT_EQ(Count(lines, "R96 STALL "), 4u);
  EXPECT_EQ(Count(lines, "R96 DUMP begin stall:door#"), 3u);
  EXPECT_EQ(Count(lines, "R96 DUMP end stall:door#"), 3u);
  for (const std::string& l : lines) {
    if (!l.starts_with("R96 STALL ")) continue;
    EXPECT_NE(l.find(" door has been open "), std::string::npos) << l;
    EXPECT_NE(l.find("(bound 5.000s); last stage \"enter\" "), std::string::npos) << l;
  }
  for (const std::string& l : lines) {
    if (!l.starts_with("R96 DUMP begin")) continue;
    EXPECT_NE(l.find(" tasks="), std::string::npos) << l;
    EXPECT_NE(l.find(" bytes="), std::string::npos) << l;
  }
  EXPECT_GT(Count(lines, "R96 DUMP| "), 0u);

  Sweep(t0 + std::chrono::hours(5));
  EXPECT_TRUE(Take().empty());
  Dump("manual");
  EXPECT_TRUE(Take().empty());
}

TEST_F(ColdTrace, StallLineQuotesTheLastStage) {
  const Instant t0 = std::chrono::steady_clock::now();
  Span s = Root("dial", "", Second);
  s.Mark("tls \"hello\"");
  Take();
  Sweep(t0 + std::chrono::seconds(30));
  std::vector<std::string> lines = Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("R96 STALL dial#1 dial has been open ")) << lines[0];
  EXPECT_NE(lines[0].find("last stage \"tls \\\"hello\\\"\" "), std::string::npos) << lines[0];
}

// The dump of a stall names the task that is stuck, marks it among all tasks, and shows
// its stack as it was when it marked the stage it is stuck in.
TEST_F(ColdTrace, StallDumpShowsTheStalledTask) {
  const Instant t0 = std::chrono::steady_clock::now();
  std::mutex m;
  std::condition_variable cv;
  bool marked = false, release = false;
  uint64_t task = 0;
  Span s;
  std::thread stuck([&] {
    Span mine = Root("walk", "configuration", Second);
    mine.Mark("waiting for the door");
    std::unique_lock lk(m);
    task = base::CurrentThreadID();
    s = mine;
    marked = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return marked; });
  }
  Take();
  Sweep(t0 + std::chrono::seconds(30));
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  stuck.join();
  s.End();

  std::vector<std::string> pieces;
  for (const std::string& l : Take()) {
    if (!l.starts_with("R96 DUMP| ")) continue;
    std::string_view rest = std::string_view(l).substr(10);
    for (size_t sep; (sep = rest.find(" ~ ")) != std::string_view::npos; rest = rest.substr(sep + 3))
      pieces.emplace_back(rest.substr(0, sep));
    pieces.emplace_back(rest);
  }
  ASSERT_FALSE(pieces.empty());
  const std::string tid = std::to_string(task);
  EXPECT_TRUE(pieces[0].starts_with("stalled task: thread " + tid + ", span walk#1, last stage \"waiting for the door\" "))
      << pieces[0];
  EXPECT_TRUE(pieces[0].ends_with("s ago")) << pieces[0];
  auto at = [&](std::string_view text) {
    return std::find_if(pieces.begin(), pieces.end(), [&](const std::string& p) { return p.starts_with(text); }) -
           pieces.begin();
  };
  const auto stack = at("its stack when it marked that stage:");
  const auto threads = at("threads:");
  const auto caller = at("caller:");
  ASSERT_LT(caller, std::ssize(pieces));
  EXPECT_EQ(stack, 1);
  EXPECT_GT(threads, stack + 1) << "the stalled task's stack is empty";
  EXPECT_GT(caller, threads);
  std::vector<std::string> marked_lines;
  for (auto i = threads + 1; i < caller; ++i) {
    if (pieces[size_t(i)].find("<- stalled") != std::string::npos) marked_lines.push_back(pieces[size_t(i)]);
  }
  ASSERT_EQ(marked_lines.size(), 1u);
  EXPECT_TRUE(marked_lines[0].starts_with("thread " + tid + " ")) << marked_lines[0];
  EXPECT_TRUE(marked_lines[0].ends_with(" <- stalled: walk#1")) << marked_lines[0];
}

TEST_F(ColdTrace, HeartbeatEveryFifthTickWhileSpansAreOpen) {
  Instant now = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) Tick(now);  // nothing open: no beat
  EXPECT_TRUE(Take().empty());
  Span s = Root("walk", "", base::Duration(0));
  Take();
  for (int i = 0; i < 4; ++i) Tick(now);
  EXPECT_TRUE(Take().empty());
  Tick(now);
  std::vector<std::string> lines = Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("R96 BEAT t=")) << lines[0];
  EXPECT_NE(lines[0].find(" open=1 tasks="), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], lines[0] + " (via the app's own logger)");
  s.End();
}

TEST_F(ColdTrace, OpenListsUnendedSpans) {
  Span a = Root("sync", "first", 5 * Second);
  Span b = Child(a.ID(), "door", "", Second);
  b.Mark("dial");
  b.End();
  std::vector<std::string> open = Open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].starts_with("sync#1 sync open=")) << open[0];
  EXPECT_NE(open[0].find(" bound=5.000s last=enter ("), std::string::npos) << open[0];
  EXPECT_TRUE(open[0].ends_with(" ago) [first]")) << open[0];
}

TEST_F(ColdTrace, DumpFraming) {
  Dump("why");
  std::vector<std::string> lines = Take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.front().starts_with("R96 DUMP begin why tasks=")) << lines.front();
  EXPECT_EQ(lines.back(), "R96 DUMP end why");
  std::string stacks = Stacks();
  EXPECT_NE(stacks.find("thread "), std::string::npos);
  EXPECT_LE(stacks.size(), kDumpBytes);
  size_t pieces = static_cast<size_t>(std::count(stacks.begin(), stacks.end(), '\n')) + 1;
  EXPECT_EQ(lines.size() - 2, (pieces + 7) / 8);
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("R96 DUMP| ")) << lines[i];
}

TEST(ColdTraceContext, IDsAndDeadlines) {
  base::Context bg = base::Background();
  EXPECT_EQ(IDOf(bg), "");
  EXPECT_TRUE(WithID(bg, "").same(bg));
  EXPECT_EQ(IDOf(WithID(bg, "sync#1")), "sync#1");
  EXPECT_EQ(Deadline(bg), "none");
  auto soon = base::WithTimeout(bg, 30 * Second);
  std::string left = Deadline(soon.ctx);
  EXPECT_TRUE(left.starts_with("29.") || left == "30.000s") << left;
  auto past = base::WithDeadline(bg, std::chrono::steady_clock::now() - std::chrono::seconds(2));
  EXPECT_TRUE(Deadline(past.ctx).starts_with("-2.")) << Deadline(past.ctx);
}

}  // namespace
}  // namespace numir::coldtrace
