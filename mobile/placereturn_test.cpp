#include "mobile/placereturn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

#include "internal/clientladder/memory.h"

namespace numir::mobile {
namespace placereturn_test {

using base::Second;

constexpr std::string_view kJitter = "salt-1|place-return";

// Background checks wait here until the test lets them finish with a verdict of its choice.
struct Harness {
  std::shared_ptr<placeReturnState> st = std::make_shared<placeReturnState>();
  std::deque<std::function<void()>> tasks;
  std::string next_verdict = "failed";
  int checks = 0, forgiven = 0;
  std::vector<std::string> lines;
  base::Time t0 = base::Time::FromUnix(1767225600);

  placeReturnHooks hooks() {
    placeReturnHooks h;
    h.jitterKey = std::string(kJitter);
    h.forgive = [this] {
      ++forgiven;
      return 3;
    };
    h.log = [this](const std::string& l) { lines.push_back(l); };
    h.check = [this] {
      ++checks;
      return next_verdict;
    };
    h.background = [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    return h;
  }
  placeReturnView call(base::Duration at, placeSituation s, std::string state = "fallback") {
    placeReturnView v;
    v.state = state;
    placeReturnStep(st, v, s, t0.Add(at), hooks());
    return v;
  }
  void finish(std::string verdict) {
    ASSERT_FALSE(tasks.empty());
    next_verdict = std::move(verdict);
    auto fn = std::move(tasks.front());
    tasks.pop_front();
    fn();
  }
};

const placeSituation kAway{"node-b", "wifi:abc", "loc_de_1", false};

int64_t ceilSeconds(double ns) { return static_cast<int64_t>(std::ceil(std::trunc(ns) / 1e9)); }

TEST(PlaceReturnSchedule, ChecksRunOnTheJitteredScheduleOneAtATime) {
  Harness h;
  const double u0 = clientladder::Unit(kJitter, 0), u1 = clientladder::Unit(kJitter, 1);
  auto v = h.call(base::Duration(), kAway);
  EXPECT_EQ(v.checkInS, ceilSeconds(120e9 + 30e9 * u0));
  EXPECT_GE(v.checkInS, 120);
  EXPECT_LE(v.checkInS, 150);
  EXPECT_FALSE(v.checking);

  // A blank context never starts a check, even when it is due.
  auto blank = kAway;
  blank.blank = true;
  v = h.call(200 * Second, blank);
  EXPECT_FALSE(v.checking);
  EXPECT_EQ(v.checkInS, 0);
  EXPECT_TRUE(h.tasks.empty());

  v = h.call(200 * Second, kAway);
  EXPECT_TRUE(v.checking);
  ASSERT_EQ(h.tasks.size(), 1u);
  // While it runs no second check starts.
  v = h.call(400 * Second, kAway);
  EXPECT_TRUE(v.checking);
  EXPECT_EQ(v.checkInS, 0);
  EXPECT_EQ(h.tasks.size(), 1u);

  h.finish("failed");
  v = h.call(201 * Second, kAway);
  EXPECT_FALSE(v.checking);
  EXPECT_FALSE(v.return_);
  EXPECT_EQ(v.checkInS, ceilSeconds(300e9 + 75e9 * u1) - 1);
  EXPECT_EQ(h.forgiven, 0);
}

TEST(PlaceReturnSchedule, AVerdictOfACheckStartedBeforeAResetIsIgnored) {
  Harness h;
  (void)h.call(base::Duration(), kAway);
  ASSERT_TRUE(h.call(200 * Second, kAway).checking);
  // The connection dropped (no live node): the memory is reset.
  auto gone = kAway;
  gone.live.clear();
  auto v = h.call(210 * Second, gone);
  EXPECT_EQ(v.checkInS, 0);
  EXPECT_FALSE(v.checking);
  // The same fallback again is a new situation; the old check ends only now.
  v = h.call(220 * Second, kAway);
  EXPECT_FALSE(v.checking);
  h.finish("available");

  v = h.call(230 * Second, kAway);
  EXPECT_FALSE(v.return_);
  EXPECT_FALSE(v.checking);
  EXPECT_GE(v.checkInS, 110);  // its own first check is not yet due
  EXPECT_EQ(h.forgiven, 0);
}

TEST(PlaceReturnSchedule, ReturnsHoldTheNextCheckLongerEachTimeInARow) {
  Harness h;
  base::Duration now;
  (void)h.call(now, kAway);
  const std::vector<int64_t> holds{900, 1800, 3600, 3600};
  for (size_t i = 0; i < holds.size(); ++i) {
    SCOPED_TRACE(i);
    now += 4000 * Second;  // past any due time and hold
    ASSERT_TRUE(h.call(now, kAway).checking);
    h.finish("available");
    now += Second;
    auto v = h.call(now, kAway);
    EXPECT_TRUE(v.return_);
    EXPECT_EQ(v.checkInS, holds[i]);
    // The connection is still away: the next check waits out the hold from the return.
    v = h.call(now, kAway);
    EXPECT_FALSE(v.return_);
    EXPECT_FALSE(v.checking);
    EXPECT_EQ(v.checkInS, holds[i]);
    v = h.call(now + base::Duration(holds[i] * Second.Nanoseconds() - 1), kAway);
    EXPECT_FALSE(v.checking);
    EXPECT_EQ(v.checkInS, 1);
  }
  EXPECT_EQ(h.forgiven, 4);
  ASSERT_EQ(h.lines.size(), 4u);
  EXPECT_EQ(h.lines[0], "nsf1: the chosen place's door answers again; relocating (holds forgiven: 3)");
}

TEST(PlaceReturnSchedule, OnlyAChangeOfLiveNodeKeepsTheHold) {
  struct Case {
    const char* name;
    placeSituation next;
    bool kept;
  };
  const std::vector<Case> cases{
      {"live node", {"node-c", kAway.key, kAway.place, false}, true},
      {"network", {kAway.live, "cell:xyz", kAway.place, false}, false},
      {"place", {kAway.live, kAway.key, "loc_fr_2", false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    (void)h.call(base::Duration(), kAway);
    ASSERT_TRUE(h.call(200 * Second, kAway).checking);
    h.finish("available");
    ASSERT_TRUE(h.call(201 * Second, kAway).return_);
    auto v = h.call(202 * Second, c.next);
    EXPECT_FALSE(v.return_);
    if (c.kept) {
      EXPECT_EQ(v.checkInS, 899);
    } else {
      EXPECT_GE(v.checkInS, 120);
      EXPECT_LE(v.checkInS, 150);
    }
  }
}

TEST(PlaceReturnSchedule, AnyStateButFallbackWithALiveNodeResetsTheMemory) {
  for (std::string state : {"auto", "home", "unavailable"}) {
    SCOPED_TRACE(state);
    Harness h;
    (void)h.call(base::Duration(), kAway);
    ASSERT_TRUE(h.call(200 * Second, kAway).checking);
    auto v = h.call(210 * Second, kAway, state);
    EXPECT_EQ(v.state, state);
    EXPECT_EQ(v.checkInS, 0);
    EXPECT_FALSE(v.checking);
    // The schedule starts again.
    h.finish("available");
    v = h.call(220 * Second, kAway);
    EXPECT_FALSE(v.return_);
    EXPECT_FALSE(v.checking);
    EXPECT_GE(v.checkInS, 120);
  }
}

TEST(PlaceReturnView, KeysInOrderAndEmptyFieldsLeftOut) {
  placeReturnView v;
  EXPECT_EQ(encodeJSON(v), R"({"state":"auto","checkInS":0,"return":false})");
  v.state = "fallback";
  v.placeId = "loc_de_1";
  v.placeCountry = "DE";
  v.placeN = 1;
  v.liveCountry = "NL";
  v.liveN = 2;
  v.checkInS = 900;
  v.checking = true;
  v.return_ = true;
  EXPECT_EQ(encodeJSON(v),
            R"({"state":"fallback","placeId":"loc_de_1","placeCountry":"DE","placeN":1,"liveCountry":"NL","liveN":2,)"
            R"("checkInS":900,"checking":true,"return":true})");
}

TEST(PlaceReturnState, OnePerDirectory) {
  auto a = placeReturnStateOf("/state/one");
  EXPECT_EQ(a, placeReturnStateOf("/state/one"));
  EXPECT_NE(a, placeReturnStateOf("/state/two"));
}

}  // namespace placereturn_test
}  // namespace numir::mobile
