#include "internal/clientladder/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/testing.h"

namespace numir::clientladder {
namespace memory_test {

// Values computed by testdata/make_vectors.py with Python's hashlib.
TEST(Jitter, MatchesAnIndependentComputation) {
  auto rows = base::testing::TabLines(base::testing::ReadWholeFile(base::testing::Testdata("vectors.tsv")));
  ASSERT_GT(rows.size(), 50u);
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 5u);
    const std::string& kind = r[0];
    const std::string& label = r[1];
    int64_t n = std::strtoll(r[3].c_str(), nullptr, 10);
    SCOPED_TRACE(kind + " " + label + " " + r[2] + " " + r[3]);
    if (kind == "unit") {
      double want = std::strtod(r[4].c_str(), nullptr);
      EXPECT_EQ(Unit(label, n), want);
      continue;
    }
    int64_t want = std::strtoll(r[4].c_str(), nullptr, 10);
    if (kind == "cooldown") {
      EXPECT_EQ(Memory(label).CooldownMs(r[2], n), want);
    } else if (kind == "delay") {
      EXPECT_EQ(DelayMs(n, label), want);
    } else if (kind == "dormant") {
      EXPECT_EQ(DormantMs(n, label), want);
    } else {
      ADD_FAILURE() << "unknown kind";
    }
  }
}

TEST(Jitter, SchedulesStayWithinTheirBands) {
  struct Case {
    const char* name;
    int64_t (*f)(int64_t, std::string_view);
    int64_t n, lo, hi;
  } cases[] = {
      {"delay 0", DelayMs, 0, 0, 0},
      {"delay 1", DelayMs, 1, 0, 0},
      {"delay 2", DelayMs, 2, 500, 624},
      {"delay 3", DelayMs, 3, 1000, 1249},
      {"delay 7", DelayMs, 7, 16000, 19999},
      {"delay 8", DelayMs, 8, 30000, 37499},
      {"delay 40", DelayMs, 40, 30000, 37499},
      {"dormant 1", DormantMs, 1, 15000, 18749},
      {"dormant 3", DormantMs, 3, 15000, 18749},
      {"dormant 4", DormantMs, 4, 30000, 37499},
      {"dormant 5", DormantMs, 5, 60000, 74999},
      {"dormant 9", DormantMs, 9, 120000, 149999},
  };
  for (const auto& c : cases) {
    for (const char* label : {"a", "b", "machine"}) {
      int64_t v = c.f(c.n, label);
      EXPECT_GE(v, c.lo) << c.name << " " << label;
      EXPECT_LE(v, c.hi) << c.name << " " << label;
      EXPECT_EQ(v, c.f(c.n, label)) << "deterministic";
    }
  }
  // Attempts 1 to 3 share the dormant base but not the jitter.
  EXPECT_NE(DormantMs(2, "a"), DormantMs(3, "a"));
}

const Candidate A{"node-a", "udp", "1.1.1.1:443"}, B{"node-b", "udp", "2.2.2.2:443"}, C{"node-c", "tcp", "3.3.3.3:443"},
    D{"node-d", "tcp", "4.4.4.4:443"};

TEST(Memory, CoolDownGrowsAndResets) {
  Memory m("salt");
  EXPECT_EQ(A.Key(), "node-a/udp@1.1.1.1:443");
  struct Step {
    int64_t lo, hi;
  } steps[] = {{30000, 37499}, {60000, 74999}, {120000, 149999}, {240000, 299999}, {300000, 374999}, {300000, 374999}};
  int64_t now = 1000;
  int64_t i = 1;
  for (const auto& s : steps) {
    int64_t until = m.Fail(A, now, "timeout");
    EXPECT_GE(until - now, s.lo) << i;
    EXPECT_LE(until - now, s.hi) << i;
    EXPECT_EQ(until, now + m.CooldownMs(A.Key(), i));
    EXPECT_EQ(m.Consecutive(A), i);
    i++;
  }
  m.Succeed(A);
  EXPECT_EQ(m.Consecutive(A), 0);
  int64_t until = m.Fail(A, now, "again");
  EXPECT_EQ(m.Consecutive(A), 1);
  EXPECT_LE(until - now, 37499);
  // Other salts give other cool-downs (for these inputs), the same salt the same one.
  EXPECT_NE(Memory("salt").CooldownMs(A.Key(), 1), Memory("other").CooldownMs(A.Key(), 1));
  EXPECT_EQ(Memory("salt").CooldownMs(A.Key(), 3), Memory("salt").CooldownMs(A.Key(), 3));
}

TEST(Memory, HeldUntilIsExclusiveAtItsEnd) {
  Memory m("s");
  int64_t until = m.Fail(B, 0, "x");
  EXPECT_EQ(m.HeldUntil(B, until - 1), (std::pair<int64_t, bool>{until, true}));
  EXPECT_EQ(m.HeldUntil(B, until), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(m.Order({A, B}, until), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(m.Order({B, A}, until - 1), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(m.Consecutive(B), 1);  // a free candidate keeps its count
  m.Forget();
  EXPECT_EQ(m.Consecutive(B), 0);
  EXPECT_EQ(m.HeldUntil(A, 0).second, false);
}

// Holds a candidate until an exact time by failing it at the right moment.
void HoldUntil(Memory& m, const Candidate& c, int64_t until) {
  int64_t cd = m.CooldownMs(c.Key(), m.Consecutive(c) + 1);
  ASSERT_EQ(m.Fail(c, until - cd, "x"), until);
}

TEST(Memory, OrderAndChoose) {
  Memory m("s");
  std::vector<Candidate> cs = {A, B, C, D};
  EXPECT_EQ(m.Choose({}, 0), (std::pair<int64_t, bool>{-1, false}));
  EXPECT_TRUE(m.Order({}, 0).empty());
  EXPECT_EQ(m.Order(cs, 10), (std::vector<int64_t>{0, 1, 2, 3}));
  HoldUntil(m, A, 50);
  HoldUntil(m, C, 40);
  EXPECT_EQ(m.Order(cs, 10), (std::vector<int64_t>{1, 3, 2, 0}));
  EXPECT_EQ(m.Choose(cs, 10), (std::pair<int64_t, bool>{1, false}));
  HoldUntil(m, B, 45);
  HoldUntil(m, D, 40);
  EXPECT_EQ(m.Choose(cs, 10), (std::pair<int64_t, bool>{2, true}));  // C and D tie: the earlier one
  EXPECT_EQ(m.Order(cs, 10), (std::vector<int64_t>{2, 3, 1, 0}));
  EXPECT_EQ(m.Order(cs, 40), (std::vector<int64_t>{2, 3, 1, 0}));  // C and D free at 40
  EXPECT_EQ(m.Choose(cs, 45), (std::pair<int64_t, bool>{1, false}));
}

}  // namespace
}  // namespace numir::clientladder
