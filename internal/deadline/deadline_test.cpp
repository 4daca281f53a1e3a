#include "internal/deadline/deadline.h"

#include <gtest/gtest.h>

namespace numir::deadline {
namespace deadline_test {

using base::Hour;
using base::Minute;
using base::Second;

base::Time Ts(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time{};
}

TEST(Window, Extension) {
  const base::Time issued = Ts("2026-05-01T10:00:00Z");
  struct Case {
    base::Duration lifetime, want;
  } cases[] = {
      {base::Duration(0), Hour},
      {-5 * Hour, Hour},
      {Second, Hour},
      {75 * Second, Hour},           // 48 x 75 s is exactly one hour
      {76 * Second, 76 * 48 * Second},
      {60 * Second, Hour},           // 48 minutes raised to the floor
      {10 * Minute, 8 * Hour},
      {30 * Minute, 24 * Hour},
      {29 * Minute, 29 * 48 * Minute},
      {Hour, 24 * Hour},
      {40 * 24 * Hour, 24 * Hour},
      {base::kMaxDuration, 24 * Hour},  // no overflow
  };
  for (const auto& c : cases) {
    Window w{issued, issued.Add(c.lifetime)};
    EXPECT_EQ(w.Extension(), c.want) << c.lifetime.String();
  }
  Window w{issued, issued.Add(Hour)};
  EXPECT_EQ(w.Lifetime(), Hour);
  EXPECT_EQ(w.RefreshAfter(), issued.Add(Hour));
  EXPECT_EQ(w.SurvivalUntil(), issued.Add(25 * Hour));
}

TEST(Window, StateAtTheEdges) {
  const Window hour{Ts("2026-05-01T10:00:00Z"), Ts("2026-05-01T11:00:00Z")};
  const Window noon{Ts("2026-05-01T12:00:00Z"), Ts("2026-05-01T13:00:00Z")};
  const Window instant{Ts("2026-05-01T10:00:00Z"), Ts("2026-05-01T10:00:00Z")};
  struct Case {
    Window w;
    std::string now;
    State want;
  } cases[] = {
      {noon, "2026-05-01T11:58:30Z", Fresh},  // 90 seconds ahead is tolerated
      {noon, "2026-05-01T11:58:29.999Z", NotYetValid},
      {noon, "2026-05-01T13:58:29+02:00", NotYetValid},  // the same instant in another zone
      {hour, "2026-05-01T10:59:59.999999999Z", Fresh},
      {hour, "2026-05-01T11:00:00Z", RefreshDue},
      {hour, "2026-05-02T10:59:59.999999999Z", RefreshDue},
      {hour, "2026-05-02T11:00:00Z", Dead},
      {instant, "2026-05-01T10:00:00Z", RefreshDue},
      {instant, "2026-05-01T10:59:59Z", RefreshDue},
      {instant, "2026-05-01T11:00:00Z", Dead},
  };
  for (const auto& c : cases) {
    State s = c.w.At(Ts(c.now));
    EXPECT_EQ(s, c.want) << c.now << ": " << s.String();
    EXPECT_EQ(s.Usable(), c.want == Fresh || c.want == RefreshDue) << c.now;
  }
  EXPECT_FALSE(State("").Usable());
}

TEST(Window, Describe) {
  const Window hour{Ts("2026-05-01T10:00:00Z"), Ts("2026-05-01T11:00:00+00:00")};
  const Window zoned{Ts("2026-05-01T12:00:00+02:00"), Ts("2026-05-01T13:00:00+02:00")};
  struct Case {
    Window w;
    std::string now, want;
  } cases[] = {
      {hour, "2026-05-01T13:00:00Z",
       "STALE: refresh was due 2h0m0s ago and is now mandatory; still usable for another 22h0m0s (survival ends "
       "2026-05-02T11:00:00Z)"},
      {hour, "2026-05-01T10:15:29.5Z", "fresh; refresh due in 44m31s, survives until 2026-05-02T11:00:00Z"},
      {hour, "2026-05-01T10:15:29.4Z", "fresh; refresh due in 44m31s, survives until 2026-05-02T11:00:00Z"},
      {hour, "2026-05-01T10:15:29.6Z", "fresh; refresh due in 44m30s, survives until 2026-05-02T11:00:00Z"},
      {zoned, "2026-05-01T09:00:00+01:00",
       "not valid until 2026-05-01T10:00:00Z; this device's clock reads 2026-05-01T08:00:00Z"},
      {hour, "2026-05-03T12:30:00.5Z", "DEAD: survival ended 25h30m1s ago at 2026-05-02T11:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.w.Describe(Ts(c.now)), c.want) << c.now;
}

}  // namespace
}  // namespace numir::deadline
