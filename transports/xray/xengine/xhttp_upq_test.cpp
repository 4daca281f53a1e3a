// packet-up's uplink queue on its own: the window in number and in bytes, whole writes
// dropped and counted when the queue is full, and the pace: at once while nothing is out,
// the floor while something is.
#include "transports/xray/xengine/xhttp_upq.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "internal/base/testing.h"

namespace numir::xengine::detail {
namespace xhttp_upq_test {

using base::testing::IsOk;

std::vector<uint8_t> Unit(size_t n, uint8_t mark) { return std::vector<uint8_t>(n, mark); }

TEST(UploadQueue, WindowHoldsItsNumberAndItsBytes) {
  struct Case {
    std::string name;
    UploadLimits l;
    size_t writes, write_bytes;
    size_t taken_until_full;
  } cases[] = {
      // The public server holds 30 out of order: the 31st waits for an answer.
      {"at the server's reorder limit", {{10, 10}, {0, 0}, 1 << 20, 1 << 20, kServerReorderLimit}, 40, 10, 30},
      // Three uploads of 40 pass 100 bytes: the fourth waits.
      {"in bytes", {{40, 40}, {0, 0}, 1 << 20, 100, 100}, 10, 40, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    UploadQueue q(c.l, clock);
    for (size_t i = 0; i < c.writes; i++) ASSERT_THAT(q.Push(Unit(c.write_bytes, uint8_t(i))), IsOk());
    std::vector<size_t> sizes;
    for (size_t i = 0; i < c.taken_until_full; i++) {
      auto u = q.TryTake();
      ASSERT_TRUE(u) << i;
      EXPECT_EQ(u->seq, int64_t(i));
      sizes.push_back(u->data.size());
    }
    EXPECT_FALSE(q.TryTake());
    EXPECT_EQ(q.in_flight(), c.taken_until_full);
    q.Done(sizes.front());
    auto next = q.TryTake();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, int64_t(c.taken_until_full));
    EXPECT_EQ(q.dropped(), 0u);
  }
}

// The writer is never held: a write that would pass the bound is dropped whole and counted,
// what is kept comes out in order with no write cut short, and a write larger than the
// bound into an empty queue (the first, with the request in front) is kept.
TEST(UploadQueue, FullQueueDropsWholeWritesAndCountsThem) {
  base::ManualClock clock;
  UploadLimits l{{1000, 1000}, {0, 0}, 100, 1 << 20, kServerReorderLimit};
  UploadQueue q(l, clock);
  ASSERT_THAT(q.Push(Unit(150, 'a')), IsOk());  // larger than the bound, but alone
  ASSERT_THAT(q.Push(Unit(30, 'b')), IsOk());   // dropped: 180 would pass 100
  auto first = q.TryTake();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, std::string(150, 'a'));
  for (char m : std::string("cdefg")) ASSERT_THAT(q.Push(Unit(30, uint8_t(m))), IsOk());  // c, d, e kept
  EXPECT_EQ(q.dropped(), 3u);
  auto rest = q.TryTake();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->seq, 1);
  EXPECT_EQ(rest->data, std::string(30, 'c') + std::string(30, 'd') + std::string(30, 'e'));

  q.Fail(base::Error("xengine: xhttp upload 1: HTTP 500"));
  auto w = q.Push(Unit(1, 'h'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "xengine: xhttp upload 1: HTTP 500");
  EXPECT_FALSE(q.Take());
}

// Nothing out: the next upload goes at once, however recent the last. Something out: what
// comes gathers until the floor has passed on the engine's clock, or until the uploads out
// are all answered.
TEST(UploadQueue, PostsAtOnceWhileNoneIsOutAndPacesWhileSomeAre) {
  base::ManualClock clock;
  UploadLimits l{{1000, 1000}, {50, 50}, 1 << 20, 1 << 20, kServerReorderLimit};
  UploadQueue q(l, clock);
  ASSERT_THAT(q.Push(Unit(5, 'a')), IsOk());
  auto a = q.TryTake();
  ASSERT_TRUE(a);
  ASSERT_THAT(q.Push(Unit(5, 'b')), IsOk());
  EXPECT_FALSE(q.TryTake());  // one out, no time passed
  clock.Advance(50 * base::Millisecond);
  ASSERT_THAT(q.Push(Unit(5, 'c')), IsOk());
  auto bc = q.TryTake();
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->data, "bbbbbccccc");  // gathered while one was out
  q.Done(a->data.size());
  q.Done(bc->data.size());
  ASSERT_THAT(q.Push(Unit(5, 'd')), IsOk());
  EXPECT_TRUE(q.TryTake());  // none out: at once

  // A floor of an hour on a clock that does not move ends when the one out is answered.
  base::ManualClock still;
  UploadQueue slow(UploadLimits{{1000, 1000}, {3600000, 3600000}, 1 << 20, 1 << 20, kServerReorderLimit}, still);
  ASSERT_THAT(slow.Push(Unit(5, 'x')), IsOk());
  auto x = slow.TryTake();
  ASSERT_TRUE(x);
  ASSERT_THAT(slow.Push(Unit(5, 'y')), IsOk());
  auto taker = std::async(std::launch::async, [&] { return slow.Take(); });
  EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  slow.Done(x->data.size());
  if (taker.wait_for(std::chrono::seconds(20)) != std::future_status::ready) slow.Stop();
  auto y = taker.get();
  ASSERT_TRUE(y);
  EXPECT_EQ(y->data, "yyyyy");
}

// The byte window follows the path: twice what it delivered in its shortest round trip, never
// under the floor nor over the ceiling, growing as the path shows it carries more.
TEST(UploadQueue, ByteWindowFollowsThePath) {
  base::ManualClock clock;
  UploadLimits l{{10000, 10000}, {0, 0}, 1 << 20, 1 << 20, kServerReorderLimit, 20000};
  UploadQueue q(l, clock);
  for (int i = 0; i < 100; i++) ASSERT_THAT(q.Push(Unit(1000, uint8_t(i))), IsOk());
  EXPECT_EQ(q.window(), size_t(1) << 20);  // before anything is answered: the first window
  auto takeAll = [&] {
    std::vector<UploadQueue::Upload> out;
    while (auto u = q.TryTake()) out.push_back(std::move(*u));
    return out;
  };
  // 10 kB answered after 10 ms: 1 MB/s, 10 kB in the round trip, a window of 20 kB.
  auto first = q.TryTake();
  ASSERT_TRUE(first);
  clock.Advance(10 * base::Millisecond);
  q.Answered(first->seq, first->data.size());
  EXPECT_EQ(q.window(), 20000u);
  auto round = takeAll();
  EXPECT_EQ(round.size(), 2u) << "uploads out past the path's window";
  // Both answered within the next 10 ms: twice the rate, twice the window.
  clock.Advance(10 * base::Millisecond);
  for (auto& u : round) q.Answered(u.seq, u.data.size());
  EXPECT_EQ(q.window(), 40000u);
  EXPECT_EQ(takeAll().size(), 4u);

  // One answer says the path carries what that upload held in its round trip: twice that,
  // held between the floor and the ceiling.
  struct Case {
    int64_t bytes;
    size_t ceiling, want;
  };
  for (const Case& c : {Case{100, 1 << 20, 20000}, Case{20000, 30000, 30000}, Case{15000, 1 << 20, 30000}}) {
    SCOPED_TRACE(c.bytes);
    base::ManualClock c2;
    UploadQueue q2(UploadLimits{{c.bytes, c.bytes}, {0, 0}, 1 << 20, c.ceiling, kServerReorderLimit, 20000}, c2);
    ASSERT_THAT(q2.Push(Unit(size_t(c.bytes), 1)), IsOk());
    auto u = q2.TryTake();
    ASSERT_TRUE(u);
    c2.Advance(5 * base::Millisecond);
    q2.Answered(u->seq, u->data.size());
    EXPECT_EQ(q2.window(), c.want);
  }
}

// The queue holds what the path delivers while it waits for the next upload: twice the
// uploads' smoothed round trip (not the shortest: an upload's own bytes lengthen it), or the
// pace's floor when shorter; never under the configured floor nor past one upload's most.
TEST(UploadQueue, QueueBoundFollowsTheWaitForTheNextUpload) {
  struct Case {
    std::string name;
    Range interval_ms;
    std::vector<std::pair<size_t, int>> answered;  // bytes of each upload, its round trip in ms
    size_t want;
  } cases[] = {
      {"10 kB/s for 10 ms", {0, 0}, {{100, 10}}, 200},
      {"the pace's floor is the shorter wait", {15, 15}, {{100, 10}}, 150},
      {"never under the floor", {5, 5}, {{100, 10}}, 100},
      {"capped at one upload's most", {0, 0}, {{1000, 1}}, 1000},
      // 50 kB/s at best; round trips of 2 ms then 10 ms smooth to 3 ms, where the shortest is 2.
      {"smoothed, not the shortest", {0, 0}, {{100, 2}, {100, 10}}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    UploadQueue q(UploadLimits{{1000, 1000}, c.interval_ms, 100, 1 << 20, kServerReorderLimit, 100}, clock);
    EXPECT_EQ(q.queue_bound(), 100u);  // nothing answered yet: the floor
    for (auto [bytes, ms] : c.answered) {
      ASSERT_THAT(q.Push(Unit(bytes, 1)), IsOk());
      auto u = q.TryTake();
      ASSERT_TRUE(u);
      clock.Advance(ms * base::Millisecond);
      q.Answered(u->seq, u->data.size());
    }
    EXPECT_EQ(q.queue_bound(), c.want);
    // Writes of 50 into the empty queue: kept while they fit the bound, the rest dropped.
    for (int i = 0; i < 30; i++) ASSERT_THAT(q.Push(Unit(50, 2)), IsOk());
    EXPECT_EQ(q.dropped(), 30 - c.want / 50);
  }
}

}  // namespace xhttp_upq_test
}  // namespace numir::xengine::detail
