#include "cmd/numir-windows-service/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/base/sync.h"
#include "internal/base/testing.h"

namespace catalogue_test {

using namespace numir;
using namespace numir::service;

// The request's tasks are held until the test runs them, so "running" lasts as long as the
// test wants.
struct rig {
  base::ManualClock clock;
  std::deque<std::function<void(const base::Context&)>> tasks;
  std::vector<base::Time> asked;
  std::vector<std::string> lines;
  int done = 0;
  std::pair<std::string, base::Error> answer{"ok", base::Error()};
  std::optional<std::string> stored;  // none: the wiring has no way to read it
  catalogueAsk ask;

  rig()
      : ask(
            clock,
            [this](const base::Context&, base::Time now) {
              asked.push_back(now);
              return answer;
            },
            [this] { return autoChoice(*stored); }, [this] { ++done; },
            [this](std::string_view l) { lines.emplace_back(l); },
            [this](std::function<void(const base::Context&)> f) { tasks.push_back(std::move(f)); }) {}

  void runTasks() {
    while (!tasks.empty()) {
      auto f = std::move(tasks.front());
      tasks.pop_front();
      f(base::Background());
    }
  }
  ipc::Status status(std::string phase, int64_t session) {
    ipc::Status s;
    s.phase = std::move(phase);
    s.sessionStartUnixMs = session;
    return s;
  }
};

// Requests are five minutes apart, counted from the start of the last one, failed or not; one
// under way refuses every other; a clock set back does not hold the next one back.
TEST(CatalogueAsk, Spacing) {
  rig r;
  base::Time t0 = r.clock.Now();
  r.ask.windowOpened();
  r.runTasks();
  r.clock.Advance(1 * base::Minute);
  r.ask.windowOpened();
  EXPECT_TRUE(r.tasks.empty());
  r.clock.Advance(4 * base::Minute);
  r.answer = {"", base::NewError("dial tcp: i/o timeout")};
  EXPECT_TRUE(r.ask.request("window opened"));
  r.runTasks();
  EXPECT_EQ(r.asked, (std::vector<base::Time>{t0, t0.Add(5 * base::Minute)}));
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "servers: the catalogue was asked (window opened): ok",
                         "servers: the catalogue was asked (window opened) and not received: dial tcp: i/o timeout"}));
  EXPECT_EQ(r.done, 1);

  // The failed one counts.
  r.answer = {"ok", base::Error()};
  r.clock.Advance(4 * base::Minute);
  EXPECT_FALSE(r.ask.request("window opened"));
  r.clock.Advance(1 * base::Minute);
  ASSERT_TRUE(r.ask.request("window opened"));
  // Under way: refused however long it takes.
  r.clock.Advance(6 * base::Minute);
  EXPECT_FALSE(r.ask.request("window opened"));
  EXPECT_EQ(r.tasks.size(), 1u);
  r.runTasks();
  EXPECT_TRUE(r.ask.request("window opened"));
  r.runTasks();

  r.clock.SetWall(r.clock.Now().Add(-1 * base::Hour));
  EXPECT_TRUE(r.ask.request("window opened"));
  r.runTasks();
  EXPECT_EQ(r.asked.size(), 5u);
  EXPECT_EQ(r.lines.size(), 5u);  // refusals are silent
}

// A new connected session asks once; the same session seen again does not.
TEST(CatalogueAsk, AfterConnect) {
  rig r;
  r.ask.observe(r.status("connecting", 0));
  EXPECT_TRUE(r.tasks.empty());
  r.ask.observe(r.status("connected", 1000));
  r.runTasks();
  // A new session within five minutes of the last request is refused, and seen all the same.
  r.clock.Advance(1 * base::Minute);
  r.ask.observe(r.status("connected", 2000));
  EXPECT_TRUE(r.tasks.empty());
  r.clock.Advance(5 * base::Minute);
  r.ask.observe(r.status("connected", 2000));
  EXPECT_TRUE(r.tasks.empty());
  // Back to connected after a drop, the session unchanged, is due again.
  r.ask.observe(r.status("reconnecting", 2000));
  r.ask.observe(r.status("connected", 2000));
  r.runTasks();
  r.clock.Advance(6 * base::Minute);
  r.ask.observe(r.status("connected", 3000));
  r.runTasks();
  EXPECT_EQ(r.lines, (std::vector<std::string>{"servers: the catalogue was asked (after connect): ok",
                                               "servers: the catalogue was asked (after connect): ok",
                                               "servers: the catalogue was asked (after connect): ok"}));
}

// Only an automatic choice asks after a sync; a manual one is asked for by the client itself.
TEST(CatalogueAsk, AfterSync) {
  struct Case {
    std::optional<std::string> stored;
    bool asks;
  };
  for (const Case& c : std::vector<Case>{
           {"auto", true}, {"", true}, {" auto\n", true}, {std::nullopt, true}, {"de-fra", false}, {"Auto", false}}) {
    SCOPED_TRACE(c.stored.value_or("(no reader)"));
    rig r;
    r.stored = c.stored;
    if (!c.stored) {
      catalogueAsk bare(r.clock, [&](const base::Context&, base::Time) { return r.answer; }, {}, {},
                        [&](std::string_view l) { r.lines.emplace_back(l); },
                        [&](std::function<void(const base::Context&)> f) { f(base::Background()); });
      bare.afterSync();
    } else {
      r.ask.afterSync();
      r.runTasks();
    }
    EXPECT_EQ(r.lines, c.asks ? std::vector<std::string>{"servers: the catalogue was asked (after sync): ok"}
                              : std::vector<std::string>{});
  }
}

// What the control plane's client answers goes into one log line, whatever it holds.
TEST(CatalogueAsk, AnswerTextStaysOnOneLine) {
  struct Case {
    std::pair<std::string, base::Error> answer;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {{"paused\n2026-01-01T00:00:00.000Z forged line", base::Error()},
            "servers: the catalogue was asked (window opened): paused?2026-01-01T00:00:00.000Z forged line"},
           {{"", base::NewError("catalogue: bad answer \"a\r\nb\" \xE2\x80\xA8")},
            "servers: the catalogue was asked (window opened) and not received: catalogue: bad answer \"a??b\" ?"},
       }) {
    rig r;
    r.answer = c.answer;
    r.ask.windowOpened();
    r.runTasks();
    EXPECT_EQ(r.lines, std::vector<std::string>{c.line});
  }
}

// A request under way when the service stops ends with its task's context, so that joining
// the tasks at exit waits for no network.
TEST(CatalogueAsk, ARequestUnderWayEndsWhenItsTasksAreJoined) {
  base::ManualClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  base::Event started;
  auto tasks = std::make_unique<base::TaskGroup>();
  catalogueAsk ask(
      clock,
      [&](const base::Context& ctx, base::Time) -> std::pair<std::string, base::Error> {
        started.Set();
        // Blocks until cancelled; the bound only keeps a broken build from hanging the suite.
        if (!base::WaitFor(ctx, 60 * base::Second)) return {"ok", base::Error()};
        return {"", ctx.Err()};
      },
      nullptr, nullptr,
      [&](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
      },
      [&](std::function<void(const base::Context&)> f) { tasks->Go(std::move(f)); });
  ASSERT_TRUE(ask.request("window opened"));
  ASSERT_TRUE(started.WaitFor(10 * base::Second));
  tasks.reset();  // cancels and joins
  EXPECT_EQ(lines, std::vector<std::string>{
                       "servers: the catalogue was asked (window opened) and not received: context canceled"});
}

}  // namespace catalogue_test
