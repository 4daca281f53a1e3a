#include "internal/windowsfsm/netwatch.h"

#include <gtest/gtest.h>

namespace numir::windowsfsm {
namespace netwatch_test {

TEST(SelfInflicted, OwnAdapterOrTheWindowAfterTheMachinesChange) {
  const base::MonoTime change{100 * base::Second.ns};
  auto burst = [](base::MonoTime first, std::vector<uint64_t> luids, bool anonymous) {
    windowsnet::Burst b;
    b.Kinds = {windowsnet::kRoute};
    b.First = first;
    b.Last = first + base::Second;
    b.LUIDs = std::move(luids);
    b.Anonymous = anonymous;
    return b;
  };
  struct Case {
    const char* name;
    windowsnet::Burst b;
    uint64_t adapter;
    base::MonoTime self;
    bool want;
  };
  const Case cases[] = {
      {"only our adapter", burst(change - base::Minute, {7}, false), 7, {}, true},
      {"our adapter and another", burst(change - base::Minute, {7, 9}, false), 7, {}, false},
      {"our adapter and an unnamed event", burst(change - base::Minute, {7}, true), 7, {}, false},
      {"no change recorded", burst(change, {9}, false), 0, {}, false},
      {"at the change", burst(change, {9}, false), 0, change, true},
      {"inside the window", burst(change + 4 * base::Second, {9}, false), 0, change, true},
      {"at the window's end", burst(change + 5 * base::Second, {9}, false), 0, change, false},
      // A burst the machine's first change began, still open at its later change.
      {"a second before the change", burst(change - base::Second, {9}, false), 0, change, true},
      {"long before the change", burst(change - base::Hour, {9}, false), 0, change, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(selfInflicted(c.b, c.adapter, c.self), c.want) << c.name;
}

}  // namespace netwatch_test
}  // namespace numir::windowsfsm
