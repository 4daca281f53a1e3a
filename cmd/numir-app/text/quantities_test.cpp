/*
 * Checks the number, date and clock formatters at their unit and rounding limits in both
 * languages, then drives the session meter through hand-made readings. Dates use a fixed zone
 * three hours east, so results do not depend on the machine. The meter tests pass explicit reading
 * times, so the elapsed time is set by the status and not by the now argument. Their steps build
 * on one another: the state left by one reading is the input to the next.
 */
#include "cmd/numir-app/text/quantities.h"

#include <gtest/gtest.h>

namespace numir::app {
namespace quantities_test {

TEST(Sizes, BytesDecimalSpeedAndClock) {
  lang en("en"), ru("ru");
  struct Case {
    int64_t n;
    std::string en, ru;
  } sizes[] = {
      {0, "0 KB", "0 КБ"},
      {512, "0 KB", "0 КБ"},  // half to even
      {1536, "2 KB", "2 КБ"},
      {1048576, "1 MB", "1 МБ"},
      {1572864, "1.5 MB", "1,5 МБ"},
      {104857600, "100 MB", "100 МБ"},
      {157286400, "150 MB", "150 МБ"},
      {1073741824, "1 GB", "1 ГБ"},
      {1610612736, "1.5 GB", "1,5 ГБ"},
      {-5, "0 KB", "0 КБ"},
      {INT64_MIN, "0 KB", "0 КБ"},
      {INT64_MAX, "8589934592 GB", "8589934592 ГБ"},
  };
  // The rows sit on the switching points: 1048576 is the first value in megabytes, 104857600 the
  // first without a decimal, 1073741824 the first in gigabytes. Negative sizes down to INT64_MIN
  // read as 0 KB.
  for (const auto& c : sizes) {
    EXPECT_EQ(bytes(en, c.n), c.en) << c.n;
    EXPECT_EQ(bytes(ru, c.n), c.ru) << c.n;
  }
  struct Dec {
    double x;
    std::string en, ru;
  } decs[] = {{2.96, "3", "3"}, {0.04, "0", "0"}, {12.25, "12.2", "12,2"}, {1.25, "1.2", "1,2"},
              {0.0, "0", "0"},  {7.0, "7", "7"},  {-0.04, "0", "0"}};
  // 12.25 and 1.25 are exact in binary, so they are real ties and go to the even digit. 2.96
  // rounds to 3.0 and loses its ".0", and -0.04 must not show a minus sign.
  for (const auto& c : decs) {
    EXPECT_EQ(decimal(en, c.x), c.en) << c.x;
    EXPECT_EQ(decimal(ru, c.x), c.ru) << c.x;
  }
  // One byte under the megabyte limit is still counted in kilobytes, and 1023.999 rounds up to
  // 1024.
  EXPECT_EQ(speed(en, 1048575), (std::pair<std::string, std::string>{"1024", "KB/s"}));
  EXPECT_EQ(speed(en, 1048576), (std::pair<std::string, std::string>{"1", "MB/s"}));
  EXPECT_EQ(speed(ru, 1572864), (std::pair<std::string, std::string>{"1,5", "МБ/с"}));
  EXPECT_EQ(speed(en, -10), (std::pair<std::string, std::string>{"0", "KB/s"}));
  // The 999 ms are cut off, not rounded, and hours run past 99 without wrapping into days.
  EXPECT_EQ(clock(100 * base::Hour + 2 * base::Minute + 3 * base::Second + 999 * base::Millisecond), "100:02:03");
  EXPECT_EQ(clock(-base::Second), "00:00:00");
  // The largest duration is 9223372036 whole seconds: 2562047 hours, 47 minutes and 16 seconds.
  EXPECT_EQ(clock(base::Duration(INT64_MAX)), "2562047:47:16");
}

TEST(Dates, WordsInBothLanguagesAndRelativeChecks) {
  lang en("en"), ru("ru");
  // A zone three hours east of UTC, as Moscow.
  zoneFn msk = [](base::Time t) { return t.WithOffset(3 * 3600); };
  int64_t ms = base::Time::Date(2026, 3, 4, 22, 30, 0, 0, 0).UnixMilli();  // 5 March 01:30 in that zone
  EXPECT_EQ(dateIn(en, ms, false, msk), "March 5");
  EXPECT_EQ(dateIn(en, ms, true, msk), "March 5, 2026");
  EXPECT_EQ(dateIn(ru, ms, true, msk), "5 марта 2026");
  EXPECT_EQ(dateIn(ru, ms, false, msk), "5 марта");
  EXPECT_EQ(dateIn(en, 0, true, msk), "");
  EXPECT_EQ(dateIn(en, -5, true, msk), "");
  // One minute past midnight in the test zone, so that a check two minutes earlier falls on
  // another calendar day while the day itself is still "today" at 00:00.
  base::Time now = base::Time::Date(2026, 3, 10, 0, 1, 0, 0, 3 * 3600);
  struct Case {
    base::Time t;
    std::string en, ru;
  } cases[] = {
      {base::Time(), "", ""},
      {base::Time::Date(2026, 3, 10, 0, 0, 0, 0, 3 * 3600), "today at 00:00", "сегодня в 00:00"},
      {base::Time::Date(2026, 3, 9, 23, 59, 0, 0, 3 * 3600), "yesterday at 23:59", "вчера в 23:59"},
      // 47 hours ago fell on the day before yesterday and still reads "yesterday".
      {now.Add(-47 * base::Hour), "yesterday at 01:01", "вчера в 01:01"},
      {base::Time::Date(2026, 3, 7, 9, 5, 0, 0, 3 * 3600), "March 7, 2026", "7 марта 2026"},
      // Later than now on another day: the date.
      {base::Time::Date(2026, 3, 11, 9, 5, 0, 0, 3 * 3600), "March 11, 2026", "11 марта 2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whenChecked(en, c.t, now, msk), c.en);
    EXPECT_EQ(whenChecked(ru, c.t, now, msk), c.ru);
  }
}

// Leaving at_ms at 0 makes observe time the reading by its now argument instead.
windowsipc::Status connected(int64_t start, int64_t rx, int64_t tx, int64_t at_ms = 0) {
  windowsipc::Status st;
  st.phase = "connected";
  st.sessionStartUnixMs = start;
  st.rxBytes = rx;
  st.txBytes = tx;
  st.countersAtUnixMs = at_ms;
  return st;
}

// Used both as the session identity and as the origin of reading times, so it must not be 0, which
// observe takes as no session.
constexpr int64_t kStart = 1767225600000;

// The now value stays fixed while the reading times advance, which shows that the meter measures
// by the service's own time.
TEST(Meter, TotalKeepsRisingAcrossACounterDrop) {
  sessionMeter m;
  base::Time now = base::Time::FromUnixMilli(kStart + 5000);
  m.observe(now, connected(kStart, 1000, 0, kStart + 1000));
  m.observe(now, connected(kStart, 5000, 0, kStart + 2000));
  EXPECT_EQ(m.total(), 5000);
  m.observe(now, connected(kStart, 300, 0, kStart + 3000));  // the engine restarted its counters
  EXPECT_EQ(m.total(), 5300);
  EXPECT_GE(m.rate, 0);
  // After the drop from 5000 to 300 the sample counts the 300 new bytes over one second, not a
  // fall of 4700.
  EXPECT_EQ(m.rate, 300);
  m.observe(now, connected(kStart, 400, 0, kStart + 3000));  // the same reading time again
  EXPECT_EQ(m.total(), 5300);
  // A start that differs by one millisecond is already a new session, so the old 5300 bytes are
  // gone and the first reading yields no rate sample.
  m.observe(now, connected(kStart + 1, 10, 0, kStart + 4000));  // a new session
  EXPECT_EQ(m.total(), 10);
  EXPECT_EQ(m.n, 0);
  windowsipc::Status off;
  off.phase = "disconnected";
  m.observe(now, off);
  EXPECT_EQ(m.total(), 0);
  EXPECT_TRUE(m.idle());
  EXPECT_EQ(m.start, 0);
}

// Follows one session from its first reading: a gap too short to sample, one fast sample, three
// slow ones, and a fast one again.
TEST(Meter, ShortGapsWaitForTheLongerIntervalAndQuietNeedsThreeSlowSamples) {
  sessionMeter m;
  base::Time now;
  m.observe(now, connected(kStart, 0, 0, kStart + 1000));
  m.observe(now, connected(kStart, 100000, 0, kStart + 1400));  // 0.4 s: no sample
  EXPECT_EQ(m.n, 0);
  EXPECT_EQ(m.last, 100000);
  // The 0.4 s reading left the sample origin at 1000 ms, so this one spans 2 s: 200000 bytes over
  // 2 s is 100000 a second, above kQuietRate.
  m.observe(now, connected(kStart, 200000, 0, kStart + 3000));  // over 2 s since the previous sample
  ASSERT_EQ(m.n, 1);
  EXPECT_DOUBLE_EQ(m.rate, 100000);
  EXPECT_FALSE(m.idle());
  int64_t total = 200000;
  // 1000 bytes a second is far below kQuietRate of 65536, yet quiet turns true at the third such
  // sample and not before.
  for (int i = 1; i <= 3; ++i) {
    total += 1000;
    m.observe(now, connected(kStart, total, 0, kStart + 3000 + i * 1000));
    EXPECT_EQ(m.quiet, i == 3) << i;
  }
  total += 70000;
  // 70000 is over the limit, so this single sample ends the quiet state. It is the fifth in all,
  // which puts the first one, 100000, four places before the back at index 11.
  m.observe(now, connected(kStart, total, 0, kStart + 7000));
  EXPECT_FALSE(m.quiet);
  EXPECT_EQ(m.n, 5);
  EXPECT_DOUBLE_EQ(m.hist[15], 70000);
  EXPECT_DOUBLE_EQ(m.hist[11], 100000);
  // Counters at the edges of the integer range stay defined.
  m.observe(now, connected(kStart, INT64_MAX, INT64_MAX, kStart + 9000));
  // The two sums wrap: twice INT64_MAX becomes -2 and twice INT64_MIN becomes 0. The first looks
  // like a counter drop and moves 273000 into base; its rate of -1 is raised to 0.
  m.observe(now, connected(kStart, INT64_MIN, INT64_MIN, kStart + 11000));
  EXPECT_GE(m.rate, 0);
}

}  // namespace quantities_test
}  // namespace numir::app
