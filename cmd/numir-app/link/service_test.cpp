#include "cmd/numir-app/link/service.h"

#include <deque>
#include <future>

#include <gtest/gtest.h>

namespace numir::app {
namespace service_test {

using windowsipc::Request;
using windowsipc::Response;
using windowsipc::Status;

Response answer(std::string phase, bool ok = true) {
  Response r;
  r.v = 1;
  r.ok = ok;
  r.status.phase = std::move(phase);
  return r;
}

// A scripted service: each call takes the next answer (the last one repeats); no answer
// left means the pipe is not there.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Result<Response>> answers;
  std::vector<Request> seen;
  bool down = false;
  bool gate = false;  // while set, a call waits, as for a slow service

  Transport transport() {
    return [this](const base::Context&, const Request& req) -> base::Result<Response> {
      std::unique_lock lock(mu);
      seen.push_back(req);
      cv.notify_all();
      cv.wait(lock, [&] { return !gate; });
      if (down || answers.empty()) return base::Fail(base::NewError("windowsipc: the NUMIR service is not running"));
      auto r = answers.front();
      if (answers.size() > 1) answers.pop_front();
      return r;
    };
  }
  size_t calls() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  void setDown(bool d) {
    std::lock_guard lock(mu);
    down = d;
  }
  void setGate(bool g) {
    std::lock_guard lock(mu);
    gate = g;
    cv.notify_all();
  }
  // Waits (on the test's behalf, in real time) until n calls were made.
  bool waitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
  }
};

Request statusReq() {
  Request r;
  r.op = "status";
  r.reason = "app";
  return r;
}

TEST(Reach, NeverAnsweredIsUnreachableAtOnceAndGraceFollowsASuccess) {
  base::ManualClock clock;
  reachMemo m;
  EXPECT_FALSE(m.read(false, clock.Monotonic()));
  clock.Advance(10 * base::Second);
  EXPECT_FALSE(m.read(false, clock.Monotonic()));
  EXPECT_TRUE(m.read(true, clock.Monotonic()));
  EXPECT_TRUE(m.read(false, clock.Monotonic()));
  EXPECT_TRUE(m.failing());
  clock.Advance(4999 * base::Millisecond);
  EXPECT_TRUE(m.read(false, clock.Monotonic()));
  clock.Advance(base::Millisecond);
  EXPECT_FALSE(m.read(false, clock.Monotonic()));
  EXPECT_TRUE(m.read(true, clock.Monotonic()));
  EXPECT_FALSE(m.failing());
}

TEST(Call, ARefusalLeavesTheStatusAndCountsAsAnAnswer) {
  base::ManualClock clock;
  Script s;
  ServiceLink link(clock, s.transport(), "en");
  Response minimal;
  minimal.v = 1;
  minimal.status = windowsipc::MinimalStatus();
  s.answers = {answer("connected"), minimal};
  Response first = link.call(base::Background(), statusReq());
  EXPECT_EQ(first.status.phase, "connected");
  Response refused = link.call(base::Background(), statusReq());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status.phase, "error");  // the caller still sees the answer
  view v = link.snap();
  EXPECT_EQ(v.st.phase, "connected");
  EXPECT_TRUE(v.reachable);
  s.setDown(true);
  Response failed = link.call(base::Background(), statusReq());
  EXPECT_EQ(failed, Response{});
  EXPECT_EQ(link.snap().st.phase, "connected");
}

// The service refuses a command with its whole status (a connect while blocked, say): the app
// shows it rather than the one before.
TEST(Call, ARefusalWithTheServicesStatusIsTaken) {
  base::ManualClock clock;
  Script s;
  ServiceLink link(clock, s.transport(), "en");
  Response refused = answer("blocked", /*ok=*/false);
  refused.status.v = 1;
  refused.status.lastError = "enrolment is not answered";
  s.answers = {answer("connected"), refused};
  (void)link.call(base::Background(), statusReq());
  (void)link.call(base::Background(), statusReq());
  EXPECT_EQ(link.snap().st.phase, "blocked");
  EXPECT_EQ(link.snap().st.lastError, "enrolment is not answered");
}

TEST(Call, TheExchangeRunsOutsideTheLock) {
  base::ManualClock clock;
  ServiceLink* self = nullptr;
  bool snapped = false;
  ServiceLink link(clock, [&](const base::Context&, const Request&) -> base::Result<Response> {
    auto f = std::async(std::launch::async, [&] { return self->snap(); });
    snapped = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return answer("connected");
  }, "en");
  self = &link;
  (void)link.call(base::Background(), statusReq());
  EXPECT_TRUE(snapped);
}

TEST(Call, IntervalsIgnoreWallClockJumps) {
  base::ManualClock clock;
  Script s;
  ServiceLink link(clock, s.transport(), "en");
  s.answers = {answer("connected")};
  (void)link.call(base::Background(), statusReq());
  link.markBusy();
  clock.SetWall(clock.Now().Add(-base::Hour));
  EXPECT_TRUE(link.snap().busy);
  clock.Advance(1200 * base::Millisecond);
  EXPECT_FALSE(link.snap().busy);
  EXPECT_TRUE(link.busyRecently());
  clock.SetWall(clock.Now().Add(2 * base::Hour));
  EXPECT_TRUE(link.busyRecently());
  clock.Advance(10 * base::Second);
  EXPECT_FALSE(link.busyRecently());
  s.setDown(true);
  (void)link.call(base::Background(), statusReq());
  clock.SetWall(clock.Now().Add(-base::Hour));
  clock.Advance(4 * base::Second);
  (void)link.call(base::Background(), statusReq());
  EXPECT_TRUE(link.snap().reachable);
}

TEST(Plan, FollowsTheWindowThePageAndWhatIsUnderWay) {
  base::Time t = base::Time::FromUnixMilli(1767225600400 + 500);  // 0.5 s into a session started at .400
  struct Case {
    std::string name;
    planInput in;
    base::Duration tick, poll;
  } cases[] = {
      {"hidden", {false, 0, kKindConnected, true, 1767225600400, t}, base::Duration(0), 4 * base::Second},
      {"connected home", {true, 0, kKindConnected, true, 1767225600400, t}, 530 * base::Millisecond, base::Second},
      {"connected, settings", {true, 2, kKindConnected, true, 0, t}, base::Second, base::Second},
      {"under way", {true, 0, kKindOff, true, 0, t}, base::Second, base::Second},
      {"idle", {true, 0, kKindOff, false, 0, t}, base::Duration(0), 2 * base::Second},
      // A command's answer often still carries the old phase: ask again soon, so the page
      // follows the service within a fraction of a second.
      {"a command's busy window", {true, 0, kKindOff, true, 0, t, true}, base::Second, 200 * base::Millisecond},
      {"busy, connected home", {true, 0, kKindConnected, true, 1767225600400, t, true}, 530 * base::Millisecond,
       200 * base::Millisecond},
      {"busy, hidden", {false, 0, kKindOff, true, 0, t, true}, base::Duration(0), 4 * base::Second},
  };
  for (const auto& c : cases) {
    auto [tick, poll] = tickPlan(c.in);
    EXPECT_EQ(tick, c.tick) << c.name;
    EXPECT_EQ(poll, c.poll) << c.name;
  }
}

TEST(Plan, TicksLandThirtyMillisecondsPastTheSessionSeconds) {
  const int64_t start = 1767225600400;  // 12:00:00.400 of some day
  base::Time now = base::Time::FromUnixMilli(start + 17);
  for (int i = 1; i <= 3; ++i) {
    now = now.Add(sessionSecondEdge(start, now));
    EXPECT_EQ(now.UnixMilli(), start + i * 1000 + 30) << i;
  }
  EXPECT_EQ(sessionSecondEdge(start, base::Time::FromUnixMilli(start + 1000)), 1030 * base::Millisecond);
  EXPECT_EQ(sessionSecondEdge(start, base::Time::FromUnixMilli(start + 999)), 31 * base::Millisecond);
  EXPECT_EQ(sessionSecondEdge(0, now), base::Second);
  EXPECT_EQ(sessionSecondEdge(-5, now), base::Second);
  EXPECT_EQ(sessionSecondEdge(start + 5000, base::Time::FromUnixMilli(start)), base::Second);
  EXPECT_EQ(sessionSecondEdge(INT64_MAX, now), base::Second);
}

TEST(Plan, UnderWayChecksBusyReachKindPhaseAndUpdater) {
  view v;
  v.reachable = true;
  v.st.phase = "connected";
  EXPECT_FALSE(underWay(false, v, kKindConnected, ""));
  EXPECT_TRUE(underWay(true, v, kKindConnected, ""));
  for (bKind k : {kKindConnecting, kKindHeld, kKindNoService}) EXPECT_TRUE(underWay(false, v, k, "")) << k;
  for (std::string u : {"checking", "downloading", "verifying"}) EXPECT_TRUE(underWay(false, v, kKindOff, u)) << u;
  EXPECT_FALSE(underWay(false, v, kKindOff, "must"));
  for (std::string p : {"connecting", "recovering"}) {
    view w = v;
    w.st.phase = p;
    EXPECT_TRUE(underWay(false, w, kKindOff, "")) << p;
  }
  view down = v;
  down.reachable = false;
  EXPECT_TRUE(underWay(false, down, kKindOff, ""));
}

TEST(Wake, TwoWakesLeaveOneMessage) {
  WakeQueue q;
  EXPECT_TRUE(q.TryPush());
  EXPECT_FALSE(q.TryPush());
  EXPECT_TRUE(q.TryPop());
  EXPECT_FALSE(q.TryPop());
}

struct Rig {
  base::ManualClock clock;
  Script script;
  ServiceLink link{clock, script.transport(), "en"};
  std::atomic<int64_t> every{0};
  std::atomic<int> posts{0};
  std::mutex mu;
  std::condition_variable cv;
  // Each wait's deadline, with the number of calls made before it.
  std::vector<std::pair<size_t, base::MonoTime>> waits;
  std::unique_ptr<Poller> poller;

  void start() {
    PollerHooks hooks;
    hooks.postStatus = [this] { ++posts; };
    hooks.onWait = [this](base::MonoTime d) {
      size_t n = script.calls();
      std::lock_guard lock(mu);
      waits.emplace_back(n, d);
      cv.notify_all();
    };
    poller = std::make_unique<Poller>(link, every, clock.Monotonic(), hooks, base::Millisecond);
    poller->Start();
  }
  // The deadline of the wait that follows the calls made so far, once the poller waits
  // (the poll before it is then wholly done).
  base::MonoTime pending() {
    size_t n = script.calls();
    std::unique_lock lock(mu);
    auto has = [&] { return !waits.empty() && waits.back().first == n; };
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), has)) << "no wait after call " << n;
    return has() ? waits.back().second : clock.Monotonic();
  }
  void waitPending() { (void)pending(); }
  // Lets the poller's timer run out and returns how long its wait was.
  base::Duration fire() {
    base::MonoTime d = pending();
    base::Duration left = d - clock.Monotonic();
    if (left > base::Duration(0)) clock.Advance(left);
    return left;
  }
};

TEST(Poller, PeriodFollowsPlanAndFastRetryOnlyAfterASuccess) {
  Rig r;
  r.start();
  // Never answered: the normal period (2 s before any plan), never 400 ms.
  EXPECT_EQ(r.fire(), 2 * base::Second);
  ASSERT_TRUE(r.script.waitCalls(1));
  EXPECT_EQ(r.fire(), 2 * base::Second);
  ASSERT_TRUE(r.script.waitCalls(2));
  EXPECT_FALSE(r.link.snap().reachable);
  {
    std::lock_guard lock(r.script.mu);
    r.script.answers = {answer("connected")};
  }
  r.every = (4 * base::Second).Nanoseconds();
  EXPECT_EQ(r.fire(), 2 * base::Second);  // planned before the plan changed
  ASSERT_TRUE(r.script.waitCalls(3));
  r.script.setDown(true);
  EXPECT_EQ(r.fire(), 4 * base::Second);
  ASSERT_TRUE(r.script.waitCalls(4));
  // Answered before, failing now: every 400 ms, reachable through the grace.
  for (size_t i = 5; i <= 17; ++i) {
    EXPECT_EQ(r.fire(), 400 * base::Millisecond) << i;
    ASSERT_TRUE(r.script.waitCalls(i));
  }
  r.waitPending();
  EXPECT_FALSE(r.link.snap().reachable);  // 5.2 s of failures
  r.script.setDown(false);
  EXPECT_EQ(r.fire(), 400 * base::Millisecond);
  ASSERT_TRUE(r.script.waitCalls(18));
  EXPECT_EQ(r.fire(), 4 * base::Second);  // back on the plan
  r.poller->Stop();
  for (const Request& q : r.script.seen) EXPECT_EQ(q, statusReq());
}

TEST(Poller, AWakeAsksAtOnceAndUnchangedStatusIsPostedOncePerMinute) {
  Rig r;
  {
    std::lock_guard lock(r.script.mu);
    r.script.answers = {answer("connected")};
  }
  r.every = (4 * base::Second).Nanoseconds();
  r.start();
  r.script.setGate(true);
  EXPECT_EQ(r.fire(), 4 * base::Second);
  ASSERT_TRUE(r.script.waitCalls(1));
  // Two wakes while the poller is busy leave one message: one more poll, not two.
  r.poller->Wake();
  r.poller->Wake();
  r.script.setGate(false);
  ASSERT_TRUE(r.script.waitCalls(2));  // at once, without the clock moving
  r.waitPending();
  EXPECT_EQ(r.posts.load(), 1);  // the same status again is not posted
  EXPECT_EQ(r.script.calls(), 2u);
  EXPECT_EQ(r.fire(), 4 * base::Second);
  ASSERT_TRUE(r.script.waitCalls(3));
  r.every = (10 * base::Second).Nanoseconds();
  base::Duration since_post = 4 * base::Second;
  size_t calls = 3;
  while (r.posts.load() < 2 && since_post < 120 * base::Second) {
    since_post += r.fire();
    ASSERT_TRUE(r.script.waitCalls(++calls));
    r.waitPending();
  }
  EXPECT_EQ(r.posts.load(), 2);
  EXPECT_GE(since_post, 60 * base::Second);
  EXPECT_LT(since_post, 70 * base::Second);
  r.poller->Stop();
  EXPECT_FALSE(r.poller->Running());
}

TEST(Poller, StopEndsACallThatIsBlocked) {
  base::ManualClock clock;
  std::promise<void> entered;
  std::atomic<bool> returned{false};
  ServiceLink link(clock, [&](const base::Context& ctx, const Request&) -> base::Result<Response> {
    entered.set_value();
    // Blocks until the poller is stopped, as a pipe read without an answer would.
    while (!ctx.IsDone()) std::this_thread::yield();
    returned = true;
    return base::Fail(ctx.Err());
  }, "en");
  std::atomic<int64_t> every{base::Millisecond.Nanoseconds()};
  std::atomic<int> posts{0};
  {
    Poller p(link, every, clock.Monotonic(), PollerHooks{.postStatus = [&] { ++posts; }}, base::Millisecond);
    p.Start();
    clock.Advance(base::Second);
    entered.get_future().wait();
  }  // the owner goes: the call ends and the task is joined first
  EXPECT_TRUE(returned);
  EXPECT_EQ(posts.load(), 0);
}

}  // namespace service_test
}  // namespace numir::app
