#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace numir::base {
namespace context_test {

using namespace std::chrono_literals;

// Upper bound for things that should happen promptly; only reached when a test fails.
constexpr auto kPatience = 10s;

inline const ContextKey<std::string> kName{"name"};
inline const ContextKey<int> kCount{"count"};
inline const ContextKey<int> kOtherCount{"count"};  // same name, different key

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_TRUE(bg.Cause().ok());
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.CanEnd());
  EXPECT_FALSE(WithValue(bg, kCount, 1).CanEnd());
  EXPECT_TRUE(WithValue(WithCancel(bg).ctx, kCount, 1).CanEnd());
  EXPECT_FALSE(bg.GetDeadline().has_value());
  EXPECT_FALSE(bg.Done().IsSet());
  EXPECT_FALSE(WaitFor(bg, 1ms));
  EXPECT_EQ(bg.Value(kName), nullptr);
  std::atomic<bool> ran{false};
  auto stop = AfterFunc(bg, [&] { ran = true; });
  EXPECT_TRUE(stop.Stop());
  EXPECT_FALSE(ran);
}

// A tree: root -> a -> value -> b, and root -> c. Cancelling a node ends it and everything
// under it, with its error and cause, and nothing above or beside it.
TEST(Context, CancelPropagatesDownOnly) {
  const Error my_cause = NewError("test: tunnel is starting");
  struct Case {
    const char* cancel;
    Error cause;
    std::vector<std::string> ended;
    Error want_cause;
  } cases[] = {
      {"root", Error(), {"root", "a", "value", "b", "c"}, ErrCanceled},
      {"root", my_cause, {"root", "a", "value", "b", "c"}, my_cause},
      {"a", my_cause, {"a", "value", "b"}, my_cause},
      {"b", Error(), {"b"}, ErrCanceled},
      {"c", Error(), {"c"}, ErrCanceled},
  };
  for (const auto& tc : cases) {
    auto [root, cancel_root] = WithCancel(Background());
    auto [a, cancel_a] = WithCancel(root);
    Context value = WithValue(a, kCount, 7);
    auto [b, cancel_b] = WithCancel(value);
    auto [c, cancel_c] = WithCancel(root);
    std::map<std::string, std::pair<Context, CancelFunc>> nodes = {
        {"root", {root, cancel_root}}, {"a", {a, cancel_a}}, {"value", {value, CancelFunc()}},
        {"b", {b, cancel_b}},          {"c", {c, cancel_c}},
    };
    nodes[tc.cancel].second(tc.cause);
    for (auto& [name, node] : nodes) {
      bool want = std::find(tc.ended.begin(), tc.ended.end(), name) != tc.ended.end();
      const Context& ctx = node.first;
      EXPECT_EQ(ctx.IsDone(), want) << "cancel " << tc.cancel << ", check " << name;
      EXPECT_EQ(ctx.Done().IsSet(), want) << name;
      if (want) {
        EXPECT_TRUE(ctx.Err().same(ErrCanceled)) << name << ": " << ctx.Err().message();
        EXPECT_TRUE(ctx.Cause().same(tc.want_cause)) << name << ": " << ctx.Cause().message();
        EXPECT_TRUE(Wait(ctx).same(ErrCanceled));
      } else {
        EXPECT_TRUE(ctx.Err().ok()) << name;
        EXPECT_TRUE(ctx.Cause().ok()) << name;
      }
    }
  }
}

TEST(Context, FirstCancelWinsAndLateChildrenInheritIt) {
  const Error first = NewError("test: first"), second = NewError("test: second");
  auto [ctx, cancel] = WithCancel(Background());
  cancel(first);
  cancel(second);
  EXPECT_TRUE(ctx.Cause().same(first));
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(child.Err().same(ErrCanceled));
  EXPECT_TRUE(child.Cause().same(first));
  auto [timed, cancel_timed] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(timed.Err().same(ErrCanceled));
  EXPECT_EQ(ErrCanceled.message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.message(), "context deadline exceeded");
}

TEST(Context, Deadlines) {
  const Error budget = NewError("test: budget ran out");
  auto now = ContextClock::now();
  {
    // Already past: ended on return, with the deadline error and the given cause.
    auto [ctx, cancel] = WithDeadline(Background(), now - 1ms, budget);
    EXPECT_TRUE(ctx.Err().same(ErrDeadlineExceeded));
    EXPECT_TRUE(ctx.Cause().same(budget));
  }
  for (Duration d : {Duration(), -Second, kMinDuration}) {
    auto [ctx, cancel] = WithTimeout(Background(), d);
    EXPECT_TRUE(ctx.Err().same(ErrDeadlineExceeded)) << d.String();
    EXPECT_TRUE(ctx.Cause().same(ErrDeadlineExceeded)) << d.String();
  }
  {
    // The longest timeout saturates rather than wrapping into the past.
    auto [ctx, cancel] = WithTimeout(Background(), kMaxDuration);
    EXPECT_FALSE(ctx.IsDone());
    EXPECT_GT(*ctx.GetDeadline(), now + 24h * 365 * 100);
  }
  {
    // A sooner parent deadline wins over a later one asked for by the child.
    auto [parent, cancel_parent] = WithDeadline(Background(), now + 1h);
    auto [later, cancel_later] = WithDeadline(parent, now + 2h);
    auto [sooner, cancel_sooner] = WithDeadline(parent, now + 30min);
    EXPECT_EQ(*parent.GetDeadline(), now + 1h);
    EXPECT_EQ(*later.GetDeadline(), now + 1h);
    EXPECT_EQ(*sooner.GetDeadline(), now + 30min);
    EXPECT_EQ(*WithValue(sooner, kCount, 1).GetDeadline(), now + 30min);
    // Cancelling before the deadline reports cancellation, not the deadline.
    cancel_parent();
    EXPECT_TRUE(later.Err().same(ErrCanceled));
    EXPECT_TRUE(sooner.Err().same(ErrCanceled));
  }
  {
    // A deadline in the near future fires on its own and wakes waiters and AfterFuncs.
    auto [parent, cancel_parent] = WithTimeout(Background(), 20ms, budget);
    auto [child, cancel_child] = WithCancel(parent);
    std::promise<void> fired;
    auto stop = AfterFunc(child, [&] { fired.set_value(); });
    EXPECT_TRUE(child.Done().WaitFor(kPatience));
    EXPECT_TRUE(child.Err().same(ErrDeadlineExceeded));
    EXPECT_TRUE(child.Cause().same(budget));
    EXPECT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_GE(ContextClock::now(), *parent.GetDeadline());
  }
}

TEST(Context, ValuesByTypedKey) {
  Context base = WithValue(Background(), kName, "outer");
  Context shadow = WithValue(base, kName, std::string("inner"));
  auto [cancellable, cancel] = WithCancel(shadow);
  Context counted = WithValue(cancellable, kCount, 3);

  ASSERT_NE(counted.Value(kName), nullptr);
  EXPECT_EQ(*counted.Value(kName), "inner");  // nearest wins
  EXPECT_EQ(*base.Value(kName), "outer");
  ASSERT_NE(counted.Value(kCount), nullptr);
  EXPECT_EQ(*counted.Value(kCount), 3);
  EXPECT_EQ(counted.Value(kOtherCount), nullptr);  // keys are identities, not names
  EXPECT_EQ(shadow.Value(kCount), nullptr);        // values do not flow upwards
  cancel();
  EXPECT_EQ(*counted.Value(kName), "inner");  // still readable after the end
  EXPECT_TRUE(counted.Err().same(ErrCanceled));
}

TEST(Context, AfterFuncRunsOnceOffTheCancellingThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::mutex mu;
  std::promise<std::thread::id> ran;
  std::atomic<int> calls{0};
  auto stop = AfterFunc(WithValue(ctx, kCount, 1), [&] {
    // The canceller holds mu while cancelling; running inline would deadlock here.
    std::lock_guard<std::mutex> g(mu);
    ++calls;
    ran.set_value(std::this_thread::get_id());
  });
  {
    std::lock_guard<std::mutex> g(mu);
    cancel();
    cancel();
  }
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_FALSE(stop.StopAndWait());
  EXPECT_EQ(calls, 1);
}

TEST(Context, AfterFuncStop) {
  {
    // Stopped before the end: never runs; a second Stop reports nothing prevented.
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> ran{false};
    auto stop = AfterFunc(ctx, [&] { ran = true; });
    EXPECT_TRUE(stop.Stop());
    EXPECT_FALSE(stop.Stop());
    cancel();
    // Give a wrongly dispatched call the chance to show itself through a later one.
    std::promise<void> later;
    auto stop2 = AfterFunc(ctx, [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(kPatience), std::future_status::ready);
    stop.WaitFinished();
    EXPECT_FALSE(ran);
  }
  {
    // Registered on an ended context: runs at once, Stop cannot prevent it.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    std::promise<void> ran;
    auto stop = AfterFunc(ctx, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
    stop.WaitFinished();
    EXPECT_FALSE(stop.Stop());
  }
  {
    // StopAndWait on a running call returns only after the call has returned.
    auto [ctx, cancel] = WithCancel(Background());
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    auto stop = AfterFunc(ctx, [&, released] {
      started.set_value();
      released.wait();
      finished = true;
    });
    cancel();
    ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
    std::thread stopper([&] {
      EXPECT_FALSE(stop.StopAndWait());
      EXPECT_TRUE(finished);
    });
    release.set_value();
    stopper.join();
  }
  {
    // A callback that blocks does not hold up the others.
    auto [ctx, cancel] = WithCancel(Background());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> second;
    auto s1 = AfterFunc(ctx, [released] { released.wait(); });
    auto s2 = AfterFunc(ctx, [&] { second.set_value(); });
    cancel();
    EXPECT_EQ(second.get_future().wait_for(kPatience), std::future_status::ready);
    release.set_value();
    s1.WaitFinished();
  }
}

TEST(Context, AfterDelay) {
  std::promise<void> fired;
  auto start = ContextClock::now();
  auto stop = AfterDelay(10 * Millisecond, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_GE(ContextClock::now() - start, 10ms);
  stop.WaitFinished();
  EXPECT_FALSE(stop.Stop());

  std::atomic<bool> ran{false};
  auto track = std::make_shared<int>(0);
  std::weak_ptr<int> weak = track;
  auto stopped = AfterDelay(Hour, [&ran, track] { ran = true; });
  track.reset();
  EXPECT_FALSE(weak.expired());  // held by the pending call
  EXPECT_TRUE(stopped.Stop());
  EXPECT_TRUE(weak.expired());  // and let go once stopped
  EXPECT_FALSE(ran);
}

// Parents hold their children weakly: a child that nobody holds any more is freed with
// everything it captured, even while its parent lives on.
TEST(Context, DroppedAndEndedChildrenAreNotRetained) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto tracker = std::make_shared<int>(1);
  std::weak_ptr<int> weak = tracker;
  static const ContextKey<std::shared_ptr<int>> kTracker{"tracker"};
  for (int i = 0; i < 100; ++i) {
    auto [child, cancel_child] = WithTimeout(WithValue(parent, kTracker, tracker), 1h);
    auto [grandchild, cancel_grandchild] = WithCancel(child);
    auto stop = AfterFunc(grandchild, [tracker] {});
    EXPECT_TRUE(stop.Stop());
    if (i % 2 == 0) cancel_child();  // ended and dropped, or just dropped
  }
  tracker.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(parent.IsDone());
}

TEST(Context, WaitConditionWakesOnPredicateOrEnd) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread t([&] {
      std::lock_guard<std::mutex> g(mu);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(WaitCondition(ctx, lk, cv, [&] { return ready; }));
    lk.unlock();
    t.join();
  }
  {
    ready = false;
    auto [ctx, cancel] = WithCancel(Background());
    std::thread t([cancel = cancel] { cancel(); });
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_FALSE(WaitCondition(ctx, lk, cv, [&] { return ready; }));
    EXPECT_TRUE(ctx.IsDone());
    lk.unlock();
    t.join();
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_FALSE(WaitConditionUntil(Background(), lk, cv, ContextClock::now() + 5ms, [&] { return ready; }));
  }
}

// Cancellation racing the waiter's own check must never be lost.
TEST(Context, WaitConditionNeverMissesACancel) {
  for (int i = 0; i < 100; ++i) {
    auto mu = std::make_unique<std::mutex>();
    auto cv = std::make_unique<std::condition_variable>();
    auto [ctx, cancel] = WithCancel(Background());
    std::thread t([cancel = cancel] { cancel(); });
    {
      std::unique_lock<std::mutex> lk(*mu);
      EXPECT_FALSE(WaitCondition(ctx, lk, *cv, [] { return false; }));
    }
    t.join();
    // Freed right away: the wake-up must be done with them.
    cv.reset();
    mu.reset();
  }
}

TEST(Context, ConcurrentCancelAndDerive) {
  auto [root, cancel_root] = WithCancel(Background());
  // Callbacks may still run after the test body returns, so they own what they touch.
  auto ended = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto [c, cancel] = WithCancel(root);
        auto stop = AfterFunc(c, [ended] { ended->fetch_add(1); });
        if ((i + t) % 3 == 0) cancel();
        if ((i + t) % 5 == 0) stop.Stop();
      }
    });
  }
  std::thread canceller([cancel = cancel_root] { cancel(); });
  for (auto& th : threads) th.join();
  canceller.join();
  EXPECT_TRUE(root.Err().same(ErrCanceled));
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(late.IsDone());
}

}  // namespace
}  // namespace numir::base
