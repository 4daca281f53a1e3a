#include "internal/diagjournal/clock.h"

#include "internal/base/testing.h"

namespace numir::diagjournal {
namespace clock_test {

constexpr int64_t kW = 1'741'356'300'000;  // 2025-03-07T14:05:00Z
constexpr int64_t kD = 50'000'000;

JournalClocks Fake(int64_t wall, MonoReading mono) {
  return JournalClocks{[wall] { return wall; }, [mono] { return mono; }};
}

TEST(Stamp, ChoosesReadings) {
  struct Case {
    const char* name;
    MonoReading mono;
    int64_t start, caller_t, caller_m;
    Readings want;
  } cases[] = {
      {"no caller time", {kD, true}, 0, 0, 0, {kW, kD}},
      {"caller 11 s in the past", {kD, true}, 0, kW - 11'000, 0, {kW, kD}},
      {"caller 2 s in the future", {kD, true}, 0, kW + 2000, 0, {kW, kD}},
      {"caller at the window's edges", {kD, true}, 0, kW - 10'000, 0, {kW - 10'000, 0}},
      {"caller 1 s ahead", {kD, true}, 0, kW + 1000, kD, {kW + 1000, kD}},
      {"caller time, no caller reading", {kD, true}, 0, kW - 5000, 0, {kW - 5000, 0}},
      {"caller reading within range", {kD, true}, 0, kW - 5000, kD - 10'000, {kW - 5000, kD - 10'000}},
      {"caller reading too new", {kD, true}, 0, kW - 5000, kD + 1001, {kW, kD}},
      {"caller reading too old", {kD, true}, 0, kW - 5000, kD - 10'001, {kW, kD}},
      {"caller time before the start", {kD, true}, kW - 1000, kW - 2000, 0, {kW, kD}},
      {"no monotonic reading", {0, false}, 0, 0, 0, {kW, 0}},
      {"invalid reading counts as none", {kD, false}, 0, 0, 0, {kW, 0}},
      {"caller reading without our own", {0, false}, 0, kW - 5000, kD, {kW, 0}},
      {"negative caller reading", {kD, true}, 0, kW, -4, {kW, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stamp(Fake(kW, c.mono), c.start, c.caller_t, c.caller_m), c.want) << c.name;
  }
}

TEST(StampEnvelope, LabelsAndElapsedTimes) {
  const AttemptStart start{kW - 60'000, kD - 60'000};
  struct Case {
    const char* name;
    int64_t wall;
    MonoReading mono;
    bool first;
    int64_t caller_t, caller_m;
    int64_t elapsed_ms, elapsed_wall_ms;
    std::string source;
  } cases[] = {
      {"first event", kW, {kD, true}, true, 0, 0, 0, 0, ""},
      {"first event without monotonic", kW, {0, false}, true, 0, 0, 0, 0, "wall_no_monotonic"},
      {"later event", kW, {kD, true}, false, 0, 0, 60'000, 0, ""},
      {"other boot", kW, {1000, true}, false, 0, 0, 0, 60'000, "wall_other_boot"},
      {"no monotonic later", kW, {0, false}, false, 0, 0, 0, 60'000, "wall_no_monotonic"},
      {"caller time without reading", kW, {kD, true}, false, kW - 3000, 0, 0, 57'000,
       "wall_no_monotonic"},
      {"wall clock went backwards", kW - 120'000, {1000, true}, false, 0, 0, 0, 0,
       "wall_other_boot"},
      {"longer than seven days", kW + 8LL * 86'400'000, {kD + 8LL * 86'400'000, true}, false, 0,
       0, 604'800'000, 0, ""},
      {"seven days on the wall scale", kW + 8LL * 86'400'000, {0, false}, false, 0, 0, 0,
       604'800'000, "wall_no_monotonic"},
  };
  for (const auto& c : cases) {
    Event e;
    e.stage = c.first ? "ATTEMPT_START" : "TCP_END";
    e.t = c.caller_t;
    e.m = c.caller_m;
    stampEnvelope(Fake(c.wall, c.mono), e, c.first ? nullptr : &start);
    EXPECT_EQ(e.elapsed_ms, c.elapsed_ms) << c.name;
    EXPECT_EQ(e.elapsed_wall_ms, c.elapsed_wall_ms) << c.name;
    EXPECT_EQ(e.elapsed_source, c.source) << c.name;
    EXPECT_EQ(e.wall_time_coarse, coarse(e.t)) << c.name;
  }
}

TEST(Coarse, MinuteInUTC) {
  EXPECT_EQ(coarse(kW), "2025-03-07T14:05Z");
  EXPECT_EQ(coarse(kW + 59'999), "2025-03-07T14:05Z");
  EXPECT_EQ(coarse(0), "1970-01-01T00:00Z");
  EXPECT_EQ(coarse(951'782'400'000), "2000-02-29T00:00Z");
  EXPECT_EQ(coarse(-1), "1969-12-31T23:59Z");
}

TEST(WallScale, LegacyAndLabelledAttempts) {
  Event start;
  start.schema_version = 3;
  start.stage = "ATTEMPT_START";
  start.elapsed_ms = 0;
  Event legacy;
  legacy.schema_version = 3;
  legacy.stage = "TCP_END";
  legacy.elapsed_ms = 4500;
  std::vector<Event> events = {start, legacy};
  EXPECT_EQ(attemptScale(events), "wall_legacy");
  onWallScale(events, "wall_legacy");
  EXPECT_EQ(events[1].elapsed_ms, 4500);
  EXPECT_EQ(events[1].elapsed_wall_ms, 4500);
  EXPECT_EQ(events[1].elapsed_source, "wall_legacy");

  Event a, b, c;
  a.schema_version = b.schema_version = c.schema_version = 4;
  a.stage = "ATTEMPT_START";
  a.t = kW;
  b.t = kW + 2500;
  b.elapsed_ms = 99;
  c.elapsed_wall_ms = 700;
  c.elapsed_source = "wall_other_boot";
  std::vector<Event> labelled = {a, b, c};
  EXPECT_EQ(attemptScale(labelled), "wall_other_boot");
  onWallScale(labelled, "wall_other_boot");
  EXPECT_EQ(labelled[1].elapsed_ms, 2500);
  EXPECT_EQ(labelled[2].elapsed_ms, 700);
  for (const auto& e : labelled) EXPECT_EQ(e.elapsed_source, "wall_other_boot");
  EXPECT_EQ(attemptScale({a, b}), "");
}

uint64_t Zero() { return 0; }
uint64_t Ticks() { return 123456; }

TEST(BootClock, ReadingsAndBinding) {
  EXPECT_FALSE(ReadTicks(nullptr).valid);
  EXPECT_FALSE(ReadTicks(&Zero).valid);
  EXPECT_EQ(ReadTicks(&Ticks).ms, 123456);
  EXPECT_TRUE(ReadTicks(&Ticks).valid);
  // The real clock on this machine (the boot clock, or the tick count under Wine).
  MonoReading r = BootMonotonic();
  EXPECT_TRUE(r.valid);
  EXPECT_GT(r.ms, 0);
  EXPECT_LE(r.ms, BootMonotonic().ms);
}

}  // namespace
}  // namespace numir::diagjournal
