#include "internal/clientflow/health.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include <unistd.h>

#include "internal/clientflow/client.h"
#include "internal/door/testutil_test.h"

namespace numir::clientflow {
namespace health_test {

using base::Second;
using door::testutil::MakeDoor;
using door::testutil::T;

std::vector<std::string> IDs(const std::vector<door::Door>& doors) {
  std::vector<std::string> ids;
  for (const auto& d : doors) ids.push_back(d.ID);
  return ids;
}

TEST(DoorHealth, HoldsDoubleToTheCapWithJitter) {
  struct Case {
    int failures;
    base::Duration base;
  } cases[] = {{1, 15 * Second},  {2, 30 * Second},  {3, 60 * Second},  {4, 120 * Second},
               {5, 240 * Second}, {6, 300 * Second}, {7, 300 * Second}, {12, 300 * Second}};
  const base::Time now = T("2026-05-01T10:00:00Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    doorHealth h("/var/state");
    doorHealth same("/var/state");
    base::Time until, again;
    for (int i = 0; i < c.failures; i++) {
      until = h.fail("d1", now, "x");
      again = same.fail("d1", now, "x");
    }
    const base::Duration hold = until.Sub(now);
    EXPECT_GE(hold, c.base);
    EXPECT_LT(hold, c.base + c.base / 4);
    EXPECT_EQ(until, again);  // the same door of the same directory gets the same fraction
    EXPECT_TRUE(h.held("d1", now));
    EXPECT_TRUE(h.held("d1", until.Add(-base::Nanosecond)));
    EXPECT_FALSE(h.held("d1", until));
  }
  // The salt and the door take part in the fraction.
  doorHealth a("/a"), b("/b");
  std::set<int64_t> holds;
  for (const char* id : {"d1", "d2", "d3"}) {
    holds.insert(a.fail(id, now, "x").Sub(now).ns);
    holds.insert(b.fail(id, now, "x").Sub(now).ns);
  }
  EXPECT_EQ(holds.size(), 6u);
}

TEST(DoorHealth, SuccessResetsTheCountAndHandshakesNeverFreeAHeldDoor) {
  const base::Time now = T("2026-05-01T10:00:00Z");
  doorHealth h("/s");
  for (int i = 0; i < 5; i++) h.fail("d1", now, "the walk could not reach it: refused");
  doorRecord r;
  ASSERT_TRUE(h.record("d1", &r));
  EXPECT_EQ(r.consecutive, 5);
  EXPECT_EQ(r.reason, "the walk could not reach it: refused");

  h.handshook("d1", now.Add(Second));  // held: ignored
  EXPECT_FALSE(h.live("d1", now.Add(Second)));
  ASSERT_TRUE(h.record("d1", &r));
  EXPECT_TRUE(r.lastHandshake.IsZero());

  const base::Time ok_at = now.Add(2 * Second);
  h.succeed("d1", ok_at);
  ASSERT_TRUE(h.record("d1", &r));
  EXPECT_EQ(r.consecutive, 0);
  EXPECT_TRUE(r.until.IsZero());
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.lastOK, ok_at);
  EXPECT_EQ(r.lastFail, now);  // kept
  EXPECT_FALSE(h.held("d1", ok_at));
  EXPECT_TRUE(h.live("d1", ok_at.Add(59 * Second)));
  EXPECT_FALSE(h.live("d1", ok_at.Add(60 * Second)));

  const base::Duration hold = h.fail("d1", ok_at, "x").Sub(ok_at);
  EXPECT_GE(hold, 15 * Second);
  EXPECT_LT(hold, 18750 * base::Millisecond);
  ASSERT_TRUE(h.record("d1", &r));
  EXPECT_TRUE(r.lastOK.IsZero());
  EXPECT_TRUE(r.lastHandshake.IsZero());

  // A hold that ran out leaves the count: the next failure holds longer, and a handshake
  // now counts.
  const base::Time later = ok_at.Add(hold);
  h.handshook("d1", later);
  EXPECT_TRUE(h.live("d1", later));
  EXPECT_GE(h.fail("d1", later, "x").Sub(later), 30 * Second);
}

door::Door OnNode(std::string id, std::string host, std::string node) {
  door::Door d = MakeDoor(std::move(id), {"issuer"}, std::move(host));
  d.NodeID = std::move(node);
  return d;
}

TEST(DoorHealth, OrderClassesAndSoonestFree) {
  const base::Time now = T("2026-05-01T10:00:00Z");
  struct Case {
    std::string name;
    std::function<void(doorHealth&)> setup;
    std::vector<door::Door> doors;
    std::vector<std::string> want;
  } cases[] = {
      {"held last in soonest-free order, neighbours of a held door next",
       [&](doorHealth& h) {
         // A is held longer than B.
         for (int i = 0; i < 3; i++) h.fail("A", now.Add(-10 * Second), "x");
         h.fail("B", now.Add(-10 * Second), "x");
       },
       {MakeDoor("A", {"issuer"}, "192.0.2.1"), MakeDoor("B", {"issuer"}, "198.51.100.1"),
        MakeDoor("C", {"issuer"}, "192.0.2.77"), MakeDoor("D", {"issuer"}, "203.0.113.5")},
       {"D", "C", "B", "A"}},
      {"a recent success keeps its place beside a held neighbour",
       [&](doorHealth& h) {
         h.fail("A", now, "x");
         h.succeed("C", now.Add(-30 * Second));
       },
       {MakeDoor("C", {"issuer"}, "192.0.2.77"), MakeDoor("A", {"issuer"}, "192.0.2.1"),
        MakeDoor("D", {"issuer"}, "203.0.113.5")},
       {"C", "D", "A"}},
      {"a success a minute old no longer protects",
       [&](doorHealth& h) {
         h.fail("A", now, "x");
         h.succeed("C", now.Add(-60 * Second));
       },
       {MakeDoor("C", {"issuer"}, "192.0.2.77"), MakeDoor("A", {"issuer"}, "192.0.2.1"),
        MakeDoor("D", {"issuer"}, "203.0.113.5")},
       {"D", "C", "A"}},
      {"an expired hold is clean again",
       [&](doorHealth& h) { h.fail("A", now.Add(-int64_t(20) * Second), "x"); },
       {MakeDoor("A", {"issuer"}, "192.0.2.1"), MakeDoor("C", {"issuer"}, "192.0.2.7")},
       {"A", "C"}},
      {"doors of one node form one domain",
       [&](doorHealth& h) { h.fail("H1", now, "x"); },
       {OnNode("H1", "a.example", "X"), OnNode("H2", "b.example", "X"), OnNode("N", "c.example", "Y")},
       {"N", "H2", "H1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    doorHealth h("/s");
    c.setup(h);
    EXPECT_EQ(IDs(h.order(c.doors, now)), c.want);
    EXPECT_EQ(c.doors.size(), c.want.size());
  }
}

TEST(DoorHealth, FailureDomains) {
  struct Case {
    std::string addr, node, want;
  } cases[] = {
      {"192.0.2.9", "", "192.0.2.0/24"},
      {"::ffff:192.0.2.9", "", "192.0.2.0/24"},
      {"2001:db8:1:2::5", "n1", "2001:db8:1::/48"},
      {"fe80::1%eth0", "", "fe80::/48"},
      {"door.example", "N", "node:N"},
      {"door.example", "", "addr:door.example"},
  };
  for (const auto& c : cases) {
    door::Door d = MakeDoor("d", {"issuer"}, c.addr);
    d.NodeID = c.node;
    EXPECT_EQ(failureDomain(d), c.want) << c.addr;
  }
}

TEST(DoorHealth, EvictsTheLeastRecentlyTouchedAtTheLimit) {
  doorHealth h("/s");
  const base::Time t0 = T("2026-05-01T10:00:00Z");
  for (size_t i = 0; i < kDoorHealthRecords; i++) h.fail("d" + std::to_string(i), t0.Add(int64_t(i) * Second), "x");
  // d0 is the oldest, but touching it (even a handshake that changes nothing) saves it.
  h.handshook("d0", t0.Add(10000 * Second));
  EXPECT_FALSE(h.live("d1", t0.Add(10000 * Second)));  // reading touches nothing
  h.succeed("new", t0.Add(10001 * Second));
  EXPECT_EQ(h.size(), kDoorHealthRecords);
  doorRecord r;
  EXPECT_TRUE(h.record("d0", &r));
  EXPECT_FALSE(h.record("d1", &r));
  EXPECT_TRUE(h.record("new", &r));

  EXPECT_EQ(h.forget(), int64_t(kDoorHealthRecords));
  EXPECT_EQ(h.forget(), 0);
  EXPECT_EQ(h.size(), 0u);
}

TEST(DoorHealth, HeldIDsCoverEveryRecordInByteOrder) {
  doorHealth h("/s");
  const base::Time now = T("2026-05-01T10:00:00Z");
  for (const char* id : {"b", "B", "a", "c"}) h.fail(id, now, "x");
  h.succeed("c", now);
  EXPECT_EQ(h.heldIDs(now), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(h.heldIDs(now.Add(int64_t(19) * Second)).empty());
}

TEST(DoorHealth, OneMemoryPerDirectoryForTheProcess) {
  const std::string dir = "/tmp/clientflow-health-" + std::to_string(::getpid());
  auto a = memoryFor(dir + "//x/./");
  auto b = memoryFor(dir + "/x");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->door.salt(), dir + "//x/./");  // as first given
  EXPECT_NE(memoryFor("").get(), memoryFor("").get());
  EXPECT_EQ(memoryFor("")->door.salt(), "");

  Client c1{clientSettings{.Dir = dir + "/y"}}, c2{clientSettings{.Dir = dir + "/y/"}};
  c1.access().health().fail("d1", T("2026-05-01T10:00:00Z"), "x");
  EXPECT_TRUE(c2.access().health().held("d1", T("2026-05-01T10:00:01Z")));
  c1.access().raceMem().note("d1", base::Millisecond);
  EXPECT_EQ(c2.access().raceMem().read().second, "d1");
  EXPECT_EQ(&c1.access().health(), &c1.access().health());
}

TEST(DoorHealth, ConcurrentOutcomesAndOrders) {
  Client c{clientSettings{.Dir = "/tmp/clientflow-health-threads-" + std::to_string(::getpid())}};
  std::vector<door::Door> doors;
  for (int i = 0; i < 20; i++) doors.push_back(MakeDoor("d" + std::to_string(i), {"issuer"}, "192.0.2." + std::to_string(i)));
  const base::Time now = T("2026-05-01T10:00:00Z");
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        const std::string& id = doors[size_t((i + t) % 20)].ID;
        if (i % 3 == 0) c.access().health().fail(id, now, "x");
        if (i % 3 == 1) c.access().health().succeed(id, now);
        if (i % 3 == 2) c.access().health().handshook(id, now);
        EXPECT_EQ(c.access().health().order(doors, now).size(), doors.size());
        (void)c.access().health().heldIDs(now);
      }
    });
  }
  ts.clear();
  EXPECT_EQ(c.access().health().size(), 20u);
}

}  // namespace
}  // namespace numir::clientflow
