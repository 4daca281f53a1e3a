#include "internal/base/sync.h"

#include "internal/base/abandon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace numir::base {
namespace sync_test {

using namespace std::chrono_literals;

// Upper bound for things that should happen promptly; only reached when a test fails.
constexpr Duration kPatience = 10 * Second;

TEST(BoundedQueue, FifoWithinCapacity) {
  BoundedQueue<int> q(3);
  EXPECT_EQ(q.Capacity(), 3u);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.Send(Background(), 2).has_value());
  EXPECT_TRUE(q.TrySend(3));
  EXPECT_FALSE(q.TrySend(4));  // full: dropped, not queued
  EXPECT_EQ(q.Size(), 3u);
  for (int want : {1, 2, 3}) {
    auto v = q.Receive(Background());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, want);
  }
  EXPECT_FALSE(q.TryReceive().has_value());
  EXPECT_EQ(BoundedQueue<int>(0).Capacity(), 1u);
}

TEST(BoundedQueue, BlockedSendProceedsWhenSpaceFrees) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  Event sent;
  std::thread t([&] {
    EXPECT_TRUE(q.Send(Background(), 2).has_value());
    sent.Set();
  });
  auto first = q.Receive(Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1);
  EXPECT_TRUE(sent.WaitFor(kPatience));
  auto second = q.ReceiveFor(kPatience);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2);
  t.join();
}

// Each blocked operation gives up with the context's error when its context ends, and a
// send that gave up leaves nothing behind.
TEST(BoundedQueue, BlockedCallsEndWithTheirContext) {
  struct Case {
    const char* name;
    bool send;  // a send on a full queue, or a receive on an empty one
    bool deadline;
  } cases[] = {
      {"send cancelled", true, false},
      {"send deadline", true, true},
      {"receive cancelled", false, false},
      {"receive deadline", false, true},
  };
  for (const auto& c : cases) {
    BoundedQueue<int> q(1);
    if (c.send) {
      ASSERT_TRUE(q.TrySend(1));
    }
    CancelableContext cc = c.deadline ? WithTimeout(Background(), 10 * Millisecond) : WithCancel(Background());
    std::thread canceller;
    if (!c.deadline) canceller = std::thread([cancel = cc.cancel] { cancel(); });
    Error err;
    if (c.send) {
      err = ErrorOf(q.Send(cc.ctx, 2));
      EXPECT_EQ(q.Size(), 1u) << c.name;
    } else {
      err = ErrorOf(q.Receive(cc.ctx));
    }
    EXPECT_TRUE(err.same(c.deadline ? ErrDeadlineExceeded : ErrCanceled)) << c.name << ": " << err.message();
    if (canceller.joinable()) canceller.join();
  }
}

TEST(BoundedQueue, CloseDrainsThenRefuses) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TrySend(1));
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TrySend(2));
  EXPECT_TRUE(Is(ErrorOf(q.Send(Background(), 2)), ErrQueueClosed));
  auto v = q.Receive(Background());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 1);
  EXPECT_TRUE(Is(ErrorOf(q.Receive(Background())), ErrQueueClosed));
  EXPECT_FALSE(q.ReceiveFor(kPatience).has_value());  // closed and empty: returns at once
}

TEST(BoundedQueue, CloseWakesBlockedSendersAndReceivers) {
  BoundedQueue<int> empty(1), full(1);
  ASSERT_TRUE(full.TrySend(0));
  std::vector<std::thread> threads;
  std::atomic<int> closed_errors{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (Is(ErrorOf(empty.Receive(Background())), ErrQueueClosed)) ++closed_errors;
    });
    threads.emplace_back([&] {
      if (Is(ErrorOf(full.Send(Background(), 1)), ErrQueueClosed)) ++closed_errors;
    });
  }
  empty.Close();
  full.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(closed_errors, 6);
}

TEST(BoundedQueue, ReceiveForTimesOutWhenEmpty) {
  BoundedQueue<int> q(1);
  EXPECT_FALSE(q.ReceiveFor(5 * Millisecond).has_value());
  EXPECT_FALSE(q.ReceiveFor(-Second).has_value());
  ASSERT_TRUE(q.TrySend(9));
  EXPECT_EQ(q.ReceiveFor(Duration()), 9);
}

TEST(BoundedQueue, MoveOnlyItemsAndManyProducersAndConsumers) {
  BoundedQueue<std::unique_ptr<int>> q(4);
  constexpr int kProducers = 4, kPerProducer = 500;
  std::vector<std::thread> producers, consumers;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Send(Background(), std::make_unique<int>(p * kPerProducer + i)));
    });
  }
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        auto v = q.Receive(Background());
        if (!v) return;
        sum += **v;
        ++received;
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  const int n = kProducers * kPerProducer;
  EXPECT_EQ(received, n);
  EXPECT_EQ(sum, long(n) * (n - 1) / 2);
}

TEST(Event, SetOnceWakesEveryWaiter) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitFor(Millisecond));
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        e.Wait();
      } else {
        EXPECT_TRUE(e.Wait(Background()).has_value());
      }
      ++woke;
    });
  }
  e.Set();
  e.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.WaitFor(Duration()));
}

TEST(Event, WaitEndsWithContext) {
  Event e;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_TRUE(ErrorOf(e.Wait(ctx)).same(ErrCanceled));
  t.join();
  // Already set wins over an ended context.
  e.Set();
  EXPECT_TRUE(e.Wait(ctx).has_value());
}

TEST(WaitGroup, WaitsForEveryDoneAndIsReusable) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(Duration()));  // zero from the start
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    wg.Add(5);
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&] {
        ++finished;
        wg.Done();
      });
    }
    wg.Wait();
    EXPECT_EQ(finished, 5);
    for (auto& t : threads) t.join();
  }
}

TEST(WaitGroup, BoundedWaits) {
  WaitGroup wg;
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(5 * Millisecond));
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Millisecond);
  EXPECT_TRUE(ErrorOf(wg.Wait(ctx)).same(ErrDeadlineExceeded));
  std::thread t([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(kPatience));
  EXPECT_TRUE(wg.Wait(Background()).has_value());
  t.join();
}

#ifndef _WIN32
TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative WaitGroup counter");
}
#endif

TEST(TaskGroup, DestructionCancelsAndJoins) {
  std::atomic<int> ended{0};
  const Error why = NewError("test: owner closing");
  Error seen;
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i) {
      g.Go([&](const Context& ctx) {
        Wait(ctx);
        ++ended;
      });
    }
    g.Go([&](const Context& ctx) {
      Wait(ctx);
      seen = ctx.Cause();
    });
    g.Cancel(why);
  }
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(seen.same(why));
  {
    TaskGroup g;
    g.Go([&](const Context& ctx) {
      Wait(ctx);
      ++ended;
    });
  }  // no explicit cancel: destruction ends the context itself
  EXPECT_EQ(ended, 4);
}

TEST(TaskGroup, WaitJoinsTasksStartedByTasks) {
  TaskGroup g;
  std::atomic<int> ran{0};
  g.Go([&](const Context&) {
    ++ran;
    g.Go([&](const Context&) { ++ran; });
  });
  g.Wait();
  EXPECT_EQ(ran, 2);
  // Finished tasks are reaped as new ones start.
  for (int i = 0; i < 50; ++i) g.Go([&](const Context&) { ++ran; });
  g.Wait();
  EXPECT_EQ(ran, 52);
  EXPECT_FALSE(g.context().IsDone());
}

// A task group whose parent ends sees the end too.
TEST(TaskGroup, ParentEndReachesTasks) {
  auto [parent, cancel] = WithCancel(Background());
  TaskGroup g(parent);
  Event done;
  g.Go([&](const Context& ctx) {
    Wait(ctx);
    done.Set();
  });
  cancel();
  EXPECT_TRUE(done.WaitFor(kPatience));
}

// The wait ends with its context although the work does not; the work's late value goes to
// discard, and a value that comes first is returned and never discarded.
TEST(AwaitOrAbandon, ContextEndAbandonsLateValue) {
  TaskGroup g;
  auto [ctx, cancel] = WithCancel(Background());
  Event release, discarded;
  std::atomic<int> late{0};
  auto r = AwaitOrAbandon<int>(
      ctx,
      g,
      [&, cancel = cancel] {
        cancel();  // ends the wait while the work still runs
        release.Wait();
        return 7;
      },
      [&](int& v) {
        late = v;
        discarded.Set();
      });
  EXPECT_FALSE(r.has_value());
  release.Set();
  ASSERT_TRUE(discarded.WaitFor(kPatience));
  EXPECT_EQ(late, 7);

  std::atomic<bool> dropped{false};
  auto prompt = AwaitOrAbandon<int>(Background(), g, [] { return 9; }, [&](int&) { dropped = true; });
  g.Wait();
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(*prompt, 9);
  EXPECT_FALSE(dropped);

  // A context over before the wait starts nothing, however fast the work would be.
  auto [over, end] = WithCancel(Background());
  end();
  std::atomic<bool> ran{false};
  auto none = AwaitOrAbandon<int>(over, g, [&] { ran = true; return 1; }, [](int&) {});
  g.Wait();
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace numir::base
