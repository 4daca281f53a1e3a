#include "mobile/bookkeeping.h"

#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/durable/durable_testing.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace bookkeeping_test {

using base::Second;

const base::Time kNow = base::Time::FromUnix(1767225600);
const int64_t kNowMs = kNow.UnixMilli();

routecheck::Result res(std::string family, std::string outcome) {
  routecheck::Result r;
  r.Door = "n-1";
  r.Key = "k-" + family;
  r.Family = std::move(family);
  r.Outcome = std::move(outcome);
  return r;
}

doorResult door(std::vector<routecheck::Result> rs, std::vector<std::string> families, int64_t at = kNowMs - 1000) {
  return doorResult{std::move(rs), at, std::move(families)};
}

struct Book {
  testutil::TempDir tmp;
  std::shared_ptr<serversDirState> st = serversStateOf(tmp.path());
  std::vector<std::string> lines;
  serversBoard b;

  explicit Book(bool durable = true, bool validated = true) {
    b.key = "t=wifi;w=abc;e=ep1";
    b.durable = durable;
    b.sc.validated = validated;
    b.cell = false;
    serversCtx sc;
    st->observe(b.key, base::MonoTime{kNow.UnixNano()}, sc);
  }
  bookInputs in() {
    return bookInputs{tmp.path(), st, [] { return kNow; },
                      [this](std::string_view l) { lines.push_back(std::string(l)); }, nullptr};
  }
  serverstatus::Book read() {
    auto text = base::ReadFile(tmp.Join(serverstatus::kBookFile));
    return text ? serverstatus::Parse(*text) : serverstatus::Book{};
  }
  bool written() { return bool(base::ReadFile(tmp.Join(serverstatus::kBookFile))); }
};

TEST(SweepBook, SpendsVerdictsAndConfirms) {
  Book bk;
  std::map<std::string, doorResult> results = {
      {"n-unsup", door({res("ntls", "unsupported"), res("awg", "error")}, {"ntls", "awg"})},
      {"n-ok", door({res("ntls", "no-answer"), res("awg", "ok")}, {"ntls", "awg"})},
      {"n-partial", door({res("ntls", "no-data")}, {"ntls", "awg"})},
  };
  // Spends only: nothing answered, nothing written.
  recordSpends(bk.in(), bk.b, {{"n-unsup", results["n-unsup"]}});
  EXPECT_FALSE(bk.written());

  recordSweep(bk.in(), bk.b, "enter", results, false, false, kNow.Add(-5 * Second));
  serverstatus::Book got = bk.read();
  EXPECT_EQ(got.Spent.size(), 2u);
  serverstatus::Context& ctx = got.Contexts[bk.b.key];
  EXPECT_EQ(ctx.LastSweep, kNowMs - 5000);
  EXPECT_EQ(ctx.LastUser, 0);
  const serverstatus::Door& ok = ctx.Doors["n-ok"];
  EXPECT_EQ(ok.OKAt, kNowMs - 1000);
  EXPECT_EQ(ok.Fails, 0);
  // A failure that did not cover every family gives no verdict: its rung is kept and a
  // confirm is scheduled.
  const serverstatus::Door& partial = ctx.Doors["n-partial"];
  EXPECT_EQ(partial.Rungs.size(), 1u);
  EXPECT_EQ(partial.ConfirmAt,
            kNowMs + serverstatus::ConfirmJitter(bk.b.key + "|n-partial").Milliseconds());
  EXPECT_TRUE(bk.lines.empty());
}

TEST(SweepBook, SweepMarksByReason) {
  struct Case {
    std::string reason;
    bool cut;
    int64_t previous_ago_ms;
    bool moves_sweep, moves_user;
  };
  for (const Case& k : {Case{"user", false, 5000, true, true}, Case{"enter", false, 30000, false, false},
                        Case{"enter", false, 61000, true, false}, Case{"network", false, 0, true, false},
                        Case{"confirm", false, 61000, false, false}, Case{"user", true, 61000, false, false}}) {
    Book bk;
    const int64_t previous = k.previous_ago_ms ? kNowMs - k.previous_ago_ms : 0;
    {
      serverstatus::Book seed;
      auto& c = seed.Contexts[bk.b.key];
      c.Since = c.Seen = kNowMs - 100000;
      c.LastSweep = previous;
      ASSERT_TRUE(base::WriteFile(bk.tmp.Join(serverstatus::kBookFile), seed.Marshal(), 0600));
    }
    recordSweep(bk.in(), bk.b, k.reason, {}, false, k.cut, kNow);
    serverstatus::Context c = bk.read().Contexts[bk.b.key];
    EXPECT_EQ(c.LastSweep, k.moves_sweep ? kNowMs : previous) << k.reason << " " << k.previous_ago_ms;
    EXPECT_EQ(c.LastUser, k.moves_user ? kNowMs : 0) << k.reason << " " << k.cut;
    EXPECT_EQ(c.Seen, kNowMs);
  }
}

TEST(SweepBook, FailuresOnAnUnvalidatedNetworkAreHeldBack) {
  const std::map<std::string, doorResult> fails = {{"n-1", door({res("awg", "no-answer")}, {"awg"})},
                                                   {"n-2", door({res("awg", "no-data")}, {"awg"})}};
  {
    Book bk(true, false);
    recordSweep(bk.in(), bk.b, "enter", fails, false, false, kNow);
    EXPECT_EQ(bk.lines, (std::vector<std::string>{"every door checked failed on an unvalidated network: not recorded"}));
    serverstatus::Book got = bk.read();
    EXPECT_EQ(got.Spent.size(), 2u);
    for (const char* d : {"n-1", "n-2"}) {
      const serverstatus::Door& rec = got.Contexts[bk.b.key].Doors[d];
      EXPECT_EQ(rec.Fails, 0) << d;
      EXPECT_NE(rec.ConfirmAt, 0) << d;
    }
  }
  // Known good, or one door answering, and the failures count.
  for (bool known_good : {true, false}) {
    Book bk(true, false);
    auto results = fails;
    if (!known_good) results["n-3"] = door({res("awg", "ok")}, {"awg"});
    recordSweep(bk.in(), bk.b, "enter", results, known_good, false, kNow);
    EXPECT_TRUE(bk.lines.empty());
    EXPECT_EQ(bk.read().Contexts[bk.b.key].Doors["n-1"].Fails, 1) << known_good;
  }
}

TEST(SweepBook, WhatIsNotWrittenToTheFile) {
  const std::map<std::string, doorResult> results = {{"n-1", door({res("awg", "ok")}, {"awg"})}};
  {
    // The network changed while the sweep ran: the spends only.
    Book bk;
    bk.st->observe("t=wired", base::MonoTime{kNow.UnixNano()}, serversCtx{});
    recordSweep(bk.in(), bk.b, "user", results, false, false, kNow);
    EXPECT_EQ(bk.lines, (std::vector<std::string>{"the network changed during the sweep: not recorded"}));
    serverstatus::Book got = bk.read();
    EXPECT_EQ(got.Spent.size(), 1u);
    EXPECT_TRUE(got.Contexts.empty());
  }
  {
    // A network without an id keeps its record in memory, where the next board finds it.
    Book bk(false);
    recordSweep(bk.in(), bk.b, "user", results, false, false, kNow);
    EXPECT_TRUE(bk.read().Contexts.empty());
    std::lock_guard g(bk.st->mu);
    ASSERT_TRUE(bk.st->mem);
    EXPECT_EQ(bk.st->memKey, bk.b.key);
    EXPECT_EQ(bk.st->mem->Doors["n-1"].OKAt, kNowMs - 1000);
    EXPECT_EQ(bk.st->mem->LastUser, kNowMs);
  }
  {
    // A save that fails is logged.
    Book bk;
    durable::SetStepHookForTesting([](durable::Step, const std::string&) { return base::NewError("disk full"); });
    recordSweep(bk.in(), bk.b, "user", results, false, false, kNow);
    ASSERT_EQ(bk.lines.size(), 1u);
    EXPECT_TRUE(bk.lines[0].starts_with("check results not saved: ")) << bk.lines[0];
    bk.lines.clear();
    recordSpends(bk.in(), bk.b, results);
    durable::SetStepHookForTesting({});
    ASSERT_EQ(bk.lines.size(), 1u);
    EXPECT_TRUE(bk.lines[0].starts_with("check spends not saved: ")) << bk.lines[0];
    EXPECT_FALSE(bk.written());
  }
  for (const char* how : {"a read that fails", "a directory in its place"}) {
    // A book that exists but cannot be read now is not saved over: its verdicts and the
    // hourly allowance stay for the next read.
    SCOPED_TRACE(how);
    Book bk;
    const std::string path = bk.tmp.Join(serverstatus::kBookFile);
    const bool dir = std::string_view(how).starts_with("a directory");
    if (dir) {
      ASSERT_TRUE(base::MkdirAll(path, 0700));
    } else {
      recordSweep(bk.in(), bk.b, "user", results, false, false, kNow);
      ASSERT_TRUE(bk.written());
      bk.lines.clear();
    }
    auto before = base::ReadFile(path);
    base::SetOSFaultHookForTesting([](std::string_view op, std::string_view p) {
      return op == "read" && p.ends_with(serverstatus::kBookFile) ? base::NewError("input/output error") : base::Error();
    });
    recordSweep(bk.in(), bk.b, "user", results, false, false, kNow);
    recordSpends(bk.in(), bk.b, results);
    base::SetOSFaultHookForTesting({});
    ASSERT_EQ(bk.lines.size(), 2u);
    EXPECT_TRUE(bk.lines[0].starts_with("check results not saved: serverstatus: reading the status book")) << bk.lines[0];
    EXPECT_TRUE(bk.lines[1].starts_with("check spends not saved: serverstatus: reading the status book")) << bk.lines[1];
    if (!dir) EXPECT_EQ(base::ReadFile(path).value(), before.value());
  }
  {
    // A network without an id still keeps its record in memory when the book cannot be read.
    Book bk(false);
    ASSERT_TRUE(base::MkdirAll(bk.tmp.Join(serverstatus::kBookFile), 0700));
    recordSweep(bk.in(), bk.b, "user", results, false, false, kNow);
    std::lock_guard g(bk.st->mu);
    ASSERT_TRUE(bk.st->mem);
    EXPECT_EQ(bk.st->mem->Doors["n-1"].OKAt, kNowMs - 1000);
  }
}

}  // namespace bookkeeping_test
}  // namespace numir::mobile
