/*
 * Pins the clock judgement to exact verdicts, file contents and log lines. Most tests drive a
 * ClockFixture: a client on its own temporary directory, with a clock that the test moves by hand
 * and a list that collects what is logged. A test notes observations through the client's access
 * object, moves the time, and then reads the state back through Clock or straight from the file.
 * The Date reader and the set-back hook are process-wide, so a test that replaces one has to
 * restore it.
 */
#include "internal/clientflow/clock.h"

#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/door/testutil_test.h"
#include "internal/durable/durable.h"

namespace numir::clientflow {
namespace clock_test {

using base::Millisecond;
using base::Second;
using door::testutil::T;
using testutil::TempDir;

// In Unix seconds this is 1777629600, so an "at" of 1777629602 below means two seconds later.
const base::Time kT0 = T("2026-05-01T10:00:00Z");

// Leaves BodySkewS unset, which makes no difference to the verdict: clockVerdict reads the
// disagree flag and not the body's skew.
ClockWitness W(std::string door, int64_t skew, int64_t at, bool disagree = false, bool cert = false) {
  ClockWitness w;
  w.Door = std::move(door);
  w.SkewS = skew;
  w.At = at;
  w.Disagree = disagree;
  w.Cert = cert;
  return w;
}

TEST(DeviceClock, Verdict) {
  const int64_t t = kT0.Unix();
  // The rows sit on the edges of the rule. 300 s is inside the limit and -301 s is outside; a good
  // witness clears what is as old as itself or older; and a row needs two accusers on the same
  // side to be bad. In the row with an older good witness, good is t-2, both others are newer,
  // ahead reaches 2 and the verdict is true.
  struct Case {
    std::string name;
    std::vector<ClockWitness> w;
    bool bad;
  } cases[] = {
      {"one door ahead is one witness", {W("a", 400, t)}, false},
      {"two doors ahead agree", {W("b", 350, t), W("a", 400, t - 100)}, true},
      {"ahead and behind do not agree", {W("b", -400, t), W("a", 400, t - 100)}, false},
      {"two behind agree", {W("b", -400, t), W("a", -301, t - 100)}, true},
      {"300 s is within the limit", {W("b", 300, t), W("a", -300, t - 1)}, false},
      {"a newer good witness clears", {W("g", 10, t), W("b", 350, t - 1), W("a", 400, t - 2)}, false},
      {"an older good witness does not", {W("b", 350, t), W("a", 400, t - 1), W("g", 10, t - 2)}, true},
      {"a good witness of the same second clears", {W("b", 350, t), W("g", 10, t), W("a", 400, t - 2)}, false},
      {"a disagreeing witness never accuses", {W("b", 900, t, true), W("a", 400, t - 1)}, false},
      {"a disagreeing witness can be the good one", {W("g", 0, t, true), W("b", 350, t - 1), W("a", 400, t - 2)}, false},
      {"two certificates of two doors", {W("b", -400, t, false, true), W("a", -500, t - 1, false, true)}, true},
      {"a certificate is never the good one", {W("g", 0, t, false, true), W("b", -400, t - 1), W("a", -500, t - 2)}, true},
      {"witnesses older than a day are forgotten", {W("b", 400, t), W("a", 400, t - 86401)}, false},
      {"a day old still counts", {W("b", 400, t), W("a", 400, t - 86400)}, true},
      {"witnesses dated after now stay", {W("b", 400, t + 50), W("a", 400, t)}, true},
  };
  // The verdict is taken at kT0 for every row, so t - 86400 is exactly a day old and t + 50 has an
  // age of -50 s.
  for (const auto& c : cases) EXPECT_EQ(clockVerdict(c.w, kT0), c.bad) << c.name;
}

// The client's callbacks capture this, so a fixture must stay where it was built and not be copied
// or moved.
struct ClockFixture {
  TempDir dir;
  base::Time now = kT0;
  std::vector<std::string> lines;
  // Declared last: the directory, clock and line list exist before the client that uses them, and
  // they outlive it on destruction.
  Client c;
  // The state directory is sub inside the fixture's when given.
  explicit ClockFixture(std::string_view sub = "")
      : c(clientSettings{.Dir = sub.empty() ? dir.path() : dir.Join(sub),
                         .Log = [this](const std::string& l) { lines.push_back(l); },
                         .Now = [this] { return now; }}) {}
  // Reads from the fixture's top directory, so it shows the client's record only when no sub was
  // given.
  std::string File() const {
    auto t = base::ReadFile(dir.Join("clock.json"));
    return t ? *t : "<none>";
  }
  // A door whose Date header puts this device skew seconds ahead, answered at once.
  DoorClockNote Door(std::string_view id, int64_t skew, base::Time body = base::Time()) {
    // With a zero round trip the midpoint is now itself, so the measured skew is exactly the one
    // asked for, and the witness is dated now. Tests move now between calls to make one witness
    // newer than another.
    return c.access().noteDoorClock(id, now.Add(-skew * Second), body, now, base::Duration(0));
  }
};

TEST(DeviceClock, DoorMeasurementsRoundingAndFileForm) {
  struct Case {
    // The skew is this value plus half the round trip, then rounded. 0 s with a 3 s trip gives 1.5
    // s and so 2; -2 s with 999 ms gives -1.5005 s and so -2.
    base::Duration sent_minus_date, rtt;
    int64_t want;
  } cases[] = {
      {500 * Millisecond, base::Duration(0), 1},       {-500 * Millisecond, base::Duration(0), -1},
      {499 * Millisecond, base::Duration(0), 0},       {-1499 * Millisecond, base::Duration(0), -1},
      {base::Duration(0), 3 * Second, 2},              {base::Duration(0), 1 * Second, 1},
      {-2 * Second, 999 * Millisecond, -2},            {-2 * Second, base::Duration(1), -2},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so no earlier witness takes part in the measurement.
    ClockFixture f;
    const DoorClockNote n = f.c.access().noteDoorClock("d1", f.now.Add(-c.sent_minus_date), base::Time(), f.now, c.rtt);
    EXPECT_TRUE(n.measured);
    EXPECT_EQ(n.skew, c.want) << c.sent_minus_date.String() << " " << c.rtt.String();
  }

  ClockFixture f;
  // Sent at 10:00:00, answered 2 s later; the door's Date says 10:00:01, the body 10:00:01.5.
  DoorClockNote n =
      f.c.access().noteDoorClock("d1", T("2026-05-01T10:00:01Z"), T("2026-05-01T10:00:01.5Z"), f.now, 2 * Second);
  // The midpoint is 10:00:01, equal to the Date. It lies half a second before the body's time,
  // which rounds away from zero to the bodySkewS of -1 below.
  EXPECT_EQ(n.skew, 0);
  EXPECT_FALSE(n.off);
  // The whole text is compared, which also pins the field order and shows that false disagree and
  // cert flags are left out while a set bodySkewS is kept.
  EXPECT_EQ(f.File(),
            R"({"skewS":0,"bad":false,"at":1777629602,"source":"server_time","limitS":300,"doors":[{"door":"d1","skewS":0,"at":1777629602,"bodySkewS":-1}]})");
#ifndef _WIN32
  // Readable and writable by the owner alone; the mode bits are checked off Windows.
  EXPECT_EQ(base::Stat(f.dir.Join("clock.json"))->mode & 0777, 0600u);
#endif
  EXPECT_EQ(f.lines, (std::vector<std::string>{"clock: this device's clock is within 300 s of door d1's own (+0 s)"}));

  // Nothing is measured without a Date, a door or a sane round trip.
  ClockFixture g;
  EXPECT_FALSE(g.c.access().noteDoorClock("d1", base::Time(), kT0, kT0, Second).measured);
  EXPECT_FALSE(g.c.access().noteDoorClock("", kT0, kT0, kT0, Second).measured);
  // One nanosecond below zero is enough to refuse the measurement; a round trip of zero is
  // accepted, as the rows above show.
  EXPECT_FALSE(g.c.access().noteDoorClock("d1", kT0, kT0, kT0, -base::Nanosecond).measured);
  EXPECT_EQ(g.File(), "<none>");
}

TEST(DeviceClock, TwoDoorsMakeItBadAndTheLinesSaySo) {
  ClockFixture f;
  DoorClockNote a = f.Door("d1", 400);
  EXPECT_TRUE(a.off);
  // Makes d2's witness newer than d1's, so the record lists d2 first.
  f.now = f.now.Add(10 * Second);
  DoorClockNote b = f.Door("d2", 350);
  EXPECT_TRUE(b.off);
  EXPECT_TRUE(f.c.access().clockBad(f.now));
  EXPECT_TRUE(f.c.Clock().Bad);
  f.now = f.now.Add(Second);
  // A door whose Date and body differ by more than the limit accuses nobody.
  DoorClockNote d = f.Door("d3", -500, f.now.Add(-400 * Second));
  // The Date puts the device 500 s behind and the body 400 s ahead. The two differ by 900 s, over
  // the limit, so the note is not off even though 500 s alone would be.
  EXPECT_FALSE(d.off);
  f.now = f.now.Add(Second);
  f.Door("d4", -3);
  // d4 measured -3 s after the others, so the witnesses of d1 and d2 are no longer newer than the
  // last good one.
  EXPECT_FALSE(f.c.Clock().Bad);  // a newer good witness
  // Four observations, four lines: each one changed the record, and a line is logged when the
  // record is written.
  EXPECT_EQ(f.lines,
            (std::vector<std::string>{
                "clock: door d1's own clock puts this device's clock ahead by 400 s (limit 300 s); one door is one "
                "witness — unconfirmed",
                "device_clock: two doors' own clocks put this device's clock ahead by more than 300 s (door d2: 350 s); "
                "configurations will be refused as outside their window until it is corrected",
                "clock: door d3's own clock and the time in its answer's body differ by more than 300 s (this device "
                "is -500 s from the door's, +400 s from the body's): a SERVER's clock is wrong; this answer does not "
                "accuse this device",
                "clock: this device's clock is within 300 s of door d4's own (-3 s)"}));
  ClockState s = f.c.Clock();
  EXPECT_EQ(s.Source, "server_time");
  ASSERT_EQ(s.Doors.size(), 4u);
  EXPECT_EQ(s.Doors[0].Door, "d4");
  // The disagreeing witness is kept in the list; it just isn't counted as an accuser.
  EXPECT_TRUE(s.Doors[1].Disagree);

  // One door says ahead and the other behind. The directions are counted separately, so neither
  // reaches two.
  ClockFixture g;
  g.Door("d1", 400);
  g.now = g.now.Add(Second);
  g.Door("d2", -400);
  EXPECT_FALSE(g.c.access().clockBad(g.now));
}

TEST(DeviceClock, RepeatedMeasurementsAreNotRewritten) {
  struct Case {
    std::string name;
    // The first measurement is 400 s. 429 differs by 29 s and is skipped, while 430 differs by 30
    // s, which is no longer below the threshold.
    int64_t skew;
    // 59 minutes is 3540 s and below the 3600 s age, so the record is left alone; a full hour is
    // written even with the skew unchanged.
    base::Duration later;
    std::string other_door;
    bool rewritten;
  } cases[] = {
      {"same picture", 420, 10 * base::Minute, "", false},
      {"moved by 29 s", 429, 10 * base::Minute, "", false},
      {"moved by 30 s", 430, 10 * base::Minute, "", true},
      {"an hour later", 400, base::Hour, "", true},
      {"59 min later", 400, 59 * base::Minute, "", false},
      {"another door", 400, 10 * base::Minute, "d2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockFixture f;
    f.Door("d1", 400);
    const std::string first = f.File();
    f.now = f.now.Add(c.later);
    // A different door has no earlier witness to compare with, so its first measurement is written
    // whatever its skew.
    f.Door(c.other_door.empty() ? "d1" : c.other_door, c.skew);
    EXPECT_EQ(f.File() != first, c.rewritten);
    // The count of lines follows the writes: a skipped measurement is silent too.
    EXPECT_EQ(f.lines.size(), c.rewritten ? 2u : 1u);
  }
  // A disagreement where there was none is a new picture.
  ClockFixture f;
  f.Door("d1", 10);
  const std::string first = f.File();
  f.now = f.now.Add(Second);
  // The skew is the same and one second has passed, which alone would be skipped. The body's skew
  // of 400 s lies 390 s from the Date's 10 s, so the disagree flag flips and forces the write.
  f.Door("d1", 10, f.now.Add(-400 * Second));
  EXPECT_NE(f.File(), first);
}

TEST(DeviceClock, WitnessesKeptAndTrimmedToTheFileSize) {
  ClockFixture f;
  // Ten doors against a limit of eight: d0 and d1 are the oldest and fall out, leaving d9 down to
  // d2.
  for (int i = 0; i < 10; i++) {
    f.Door("d" + std::to_string(i), 5);
    // Distinct seconds make the order depend on age and not on how ties are sorted.
    f.now = f.now.Add(Second);
  }
  ClockState s = f.c.Clock();
  ASSERT_EQ(s.Doors.size(), 8u);
  EXPECT_EQ(s.Doors.front().Door, "d9");
  EXPECT_EQ(s.Doors.back().Door, "d2");

  // Long door ids: three witnesses no longer fit in 4096 bytes; dropping the oldest
  // changes the verdict, which is computed again.
  ClockFixture g;
  // Each id is 1501 characters. Two take about 3000 bytes and fit in 4096, while three take over
  // 4500.
  const std::string pad(1500, 'x');
  g.Door("a" + pad, 400);
  g.now = g.now.Add(Second);
  g.Door("b" + pad, 400);
  EXPECT_TRUE(g.c.Clock().Bad);
  g.now = g.now.Add(Second);
  // With all three witnesses a and b agree and the verdict is bad. Trimming drops a, which leaves
  // one ahead and one behind, so the stored verdict is false.
  g.Door("c" + pad, -1000);
  const std::string file = g.File();
  EXPECT_LE(file.size(), kClockFileMax);
  ClockState t;
  ASSERT_TRUE(base::json::Unmarshal(file, t));
  ASSERT_EQ(t.Doors.size(), 2u);
  EXPECT_EQ(t.Doors[1].Door, "b" + pad);
  EXPECT_FALSE(t.Bad);
  // The line follows the trimmed verdict: a bad one would have been logged with the device_clock
  // prefix.
  EXPECT_TRUE(g.lines.back().starts_with("clock: door c")) << g.lines.back();
}

TEST(DeviceClock, SetBackDropsTheRecordUnlessRewrittenMeanwhile) {
  ClockFixture f;
  f.Door("d1", 2);
  // The record is now 301 s in the future, one second past the tolerance.
  f.now = f.now.Add(-301 * Second);
  // Removes the measurement's own line, so that the comparison below sees just the line about the
  // drop.
  f.lines.clear();
  // Clock itself triggers the drop: reading the state is what judges the record and removes the
  // file.
  EXPECT_EQ(f.c.Clock(), (ClockState{0, false, 0, "", 300, {}}));
  EXPECT_EQ(f.File(), "<none>");
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "clock: this device's clock was set back past its own last measurement; what was measured "
                         "before says nothing about it now and is dropped"}));

  // 300 s back is within the tolerance.
  ClockFixture g;
  g.Door("d1", 2);
  g.now = g.now.Add(-300 * Second);
  EXPECT_EQ(g.c.Clock().Doors.size(), 1u);

  // A record written between the judgement and the removal is kept.
  ClockFixture h;
  h.Door("d1", 2);
  h.now = h.now.Add(-int64_t(1000) * Second);
  const std::string fresh = R"({"skewS":1,"bad":false,"at":1,"source":"server_time","limitS":300})";
  // The hook replaces the file after the old record was judged. The bytes then differ from those
  // judged, so the removal is skipped and no drop is logged.
  SetClockSetBackHookForTesting([&] { ASSERT_TRUE(durable::WriteFile(h.dir.Join("clock.json"), fresh, 0600)); });
  // The call that judged the old record still reports no record, although a new one is on disk.
  EXPECT_TRUE(h.c.Clock().Source.empty());
  // The hook captures h and is shared by the whole process, so it must be cleared before h goes
  // away.
  SetClockSetBackHookForTesting({});
  EXPECT_EQ(h.File(), fresh);
  EXPECT_EQ(h.lines.size(), 1u);  // only the measurement's own line
}

TEST(DeviceClock, DamagedRecordsAreNoRecord) {
  // Four kinds of damage: an empty file, cut-off JSON, a record without a source, and a skew of
  // the wrong type.
  for (std::string_view bad : {"", "{", R"({"skewS":1,"bad":false,"at":1,"source":"","limitS":300})",
                               R"({"skewS":"1","source":"server_time"})"}) {
    ClockFixture f;
    ASSERT_TRUE(base::WriteFile(f.dir.Join("clock.json"), bad, 0600));
    EXPECT_EQ(f.c.Clock(), (ClockState{0, false, 0, "", 300, {}})) << bad;
    EXPECT_FALSE(f.c.access().clockBad(f.now));
    // Without a record there is nothing to confirm, so no second door is wanted either.
    EXPECT_FALSE(f.c.access().clockWantsWitness("d1", f.now));
    EXPECT_TRUE(f.lines.empty());
  }
  ClockFixture f("plain");
  // The client's state directory is a plain file here, which makes the write fail.
  ASSERT_TRUE(base::WriteFile(f.dir.Join("plain"), "x", 0600));
  EXPECT_TRUE(f.Door("d1", 400).off);
  // The failure is logged first and the measurement after it, because a failed write still counts
  // as a write to the caller.
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_TRUE(f.lines[0].starts_with("clock: the measurement could not be written: ")) << f.lines[0];
}

TEST(DeviceClock, CertificateWitnesses) {
  ClockFixture f;
  // Starts exactly 300 s ahead, and the limit is inclusive, so this is not a witness.
  certWindowError inside{"d1", true, kT0, kT0.Add(300 * Second), kT0.Add(400 * base::Hour)};
  f.c.access().noteCertWindow("d1", &inside);
  certWindowError expired{"d1", false, kT0, kT0.Add(-48 * base::Hour), kT0.Add(-base::Hour)};
  f.c.access().noteCertWindow("d1", &expired);
  f.c.access().noteCertWindow("d1", nullptr);
  f.c.access().noteCertWindow("", &inside);
  // Of the four calls, the first two log a line and the last two return at once; none of them
  // creates the file.
  EXPECT_EQ(f.File(), "<none>");

  // 400.6 s rounds to 401, stored as -401 because the device is behind.
  certWindowError ahead{"d1", true, kT0, kT0.Add(400600 * Millisecond), kT0.Add(400 * base::Hour)};
  f.c.access().noteCertWindow("d1", &ahead);
  ClockState s = f.c.Clock();
  ASSERT_EQ(s.Doors.size(), 1u);
  EXPECT_EQ(s.Doors[0], (ClockWitness{"d1", -401, kT0.Unix(), std::nullopt, false, true}));
  EXPECT_EQ(s.Source, "certificate_window");
  EXPECT_FALSE(s.Bad);
  f.now = f.now.Add(Second);
  certWindowError other{"d2", true, kT0, kT0.Add(500 * Second), kT0.Add(400 * base::Hour)};
  f.c.access().noteCertWindow("d2", &other);
  // Two certificates suffice for a bad verdict: -401 and -500 lie on the same side and no good
  // witness is present.
  EXPECT_TRUE(f.c.Clock().Bad);
  EXPECT_EQ(f.lines,
            (std::vector<std::string>{
                "clock: door d1's certificate starts 5m0s after this device's clock — inside the limit, not a witness",
                "clock: door d1's certificate is refused as EXPIRED on this device's clock (it ended "
                "2026-05-01T09:00:00Z; this clock reads 2026-05-01T10:00:00Z). It may really have expired — a "
                "server's fault is never this device's clock: not a witness",
                "clock: door d1's certificate is not valid for another 401 s on this device's clock, so this clock is "
                "behind by at least that; one door is one witness — unconfirmed",
                "device_clock: two doors put this device's clock behind by more than 300 s (door d2's certificate is "
                "not valid for another 500 s on it); nothing can be exchanged with the service until it is "
                "corrected"}));

  const base::Error inner = base::NewError("signing: the document is not yet valid");
  base::Error e = f.c.access().deviceClockError("the certificate of a door", inner);
  // The numbers come from the stored record, so they are those of the latest witness, d2, and not
  // of the first.
  EXPECT_EQ(e.message(),
            "device_clock: the certificate of a door is outside its validity window on this device's clock, and two "
            "doors confirm that this clock is wrong (-500 s, limit 300 s, certificate_window): signing: the document "
            "is not yet valid");
  // The original error stays reachable behind the new code, so callers can still test for it.
  EXPECT_TRUE(base::Is(e, inner));
  EXPECT_EQ(ReasonIn(e), "device_clock");
}

TEST(DeviceClock, DocumentWindow) {
  ClockFixture f;
  f.Door("d1", 400);
  // The document starts 999.5 s after the given time, and the fraction is cut to give -999. The
  // fixture's clock stays at kT0, so the record is dated one second ahead, well inside the
  // set-back tolerance.
  f.c.access().noteDocumentWindow(f.now.Add(1000500 * Millisecond), f.now.Add(Second));
  ClockState s = f.c.Clock();
  EXPECT_EQ(s.Source, "document_window");
  EXPECT_EQ(s.SkewS, -999);
  EXPECT_EQ(s.Doors.size(), 1u);  // no witness is added
  const std::string first = f.File();
  // 1010 - 2 gives -1008, which is 9 s from -999 and one second later, so nothing is written.
  f.c.access().noteDocumentWindow(f.now.Add(1010 * Second), f.now.Add(2 * Second));  // the same picture
  EXPECT_EQ(f.File(), first);
  // 1100 - 3 gives -1097, which is 98 s from -999 and over the 30 s threshold.
  f.c.access().noteDocumentWindow(f.now.Add(1100 * Second), f.now.Add(3 * Second));
  EXPECT_NE(f.File(), first);
  // One line for d1 and one for each of the two documents that were written; the middle one was
  // silent.
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[1],
            "clock: a signed configuration starts 999 s after this device's clock and no door said the time in that "
            "exchange; recorded, and by itself not a verdict about this clock (it is the issuer's stamp)");
}

TEST(DeviceClock, SecondWitnessWanted) {
  struct Case {
    std::string name;
    // The age of d2's witness when the question is put. The clock moves one second and then the
    // rest, so d3 in the bad row is one second younger.
    base::Duration other_age;
    bool other_bad;
    bool want;
  } cases[] = {
      {"another door 59 minutes ago", 59 * base::Minute, false, false},
      {"another door 61 minutes ago", 61 * base::Minute, false, true},
      {"already bad", 61 * base::Minute, true, false},
  };
  for (const auto& c : cases) {
    ClockFixture f;
    f.Door("d2", c.other_bad ? 500 : 3);
    f.now = f.now.Add(Second);
    if (c.other_bad) f.Door("d3", 500);
    f.now = f.now.Add(c.other_age - Second);
    f.Door("d1", 400);
    // 59 minutes is 3540 s, inside the hour, so d2 is enough; 61 minutes is 3660 s and a new
    // witness is wanted. In the bad row the verdict already holds, which ends the matter before
    // ages are looked at.
    EXPECT_EQ(f.c.access().clockWantsWitness("d1", f.now), c.want) << c.name;
  }
  ClockFixture f;
  f.Door("d1", 400);
  EXPECT_TRUE(f.c.access().clockWantsWitness("d1", f.now));  // only its own witness
}

TEST(DeviceClock, DateAndServerTimeForms) {
  struct Case {
    std::string date;
    // The first three rows are the date forms that HTTP allows. An RFC 3339 text is refused here,
    // although parseServerTime accepts it inside a JSON string.
    std::string want;  // RFC 3339, "" for zero
  } dates[] = {
      {"Fri, 01 May 2026 10:00:00 GMT", "2026-05-01T10:00:00Z"},
      {"Friday, 01-May-26 10:00:00 GMT", "2026-05-01T10:00:00Z"},
      {"Fri May  1 10:00:00 2026", "2026-05-01T10:00:00Z"},
      {"2026-05-01T10:00:00Z", ""},
      {"", ""},
  };
  for (const auto& c : dates) {
    base::http::Header h;
    h.Set("Date", c.date);
    h.Add("Date", "Sat, 02 May 2026 10:00:00 GMT");  // only the first value counts
    const base::Time t = httpDate(h);
    // In the row with an empty date the second value is valid, yet the result is still zero: there
    // is no falling back to a later value.
    EXPECT_EQ(t.IsZero() ? "" : t.FormatRFC3339(), c.want) << c.date;
  }
  EXPECT_TRUE(httpDate(base::http::Header()).IsZero());

  base::http::Header h;
  h.Set("Date", "Fri, 01 May 2026 10:00:00 GMT");
  SetDateReader([](const base::http::Header&) { return T("2030-01-01T00:00:00Z"); });
  EXPECT_EQ(readDate(h), T("2030-01-01T00:00:00Z"));
  // Besides testing the reset, this puts the process-wide reader back for the tests that follow.
  SetDateReader({});
  EXPECT_EQ(readDate(h), T("2026-05-01T10:00:00Z"));

  struct Raw {
    std::string raw, want;
  } raws[] = {
      {R"("2026-05-01T12:00:00.25+02:00")", "2026-05-01T10:00:00.25Z"},
      {R"( "2026-05-01T10:00:00Z" )", "2026-05-01T10:00:00Z"},
      {"1777629600", ""},
      {R"("yesterday")", ""},
      {"null", ""},
      {"", ""},
  };
  for (const auto& c : raws) {
    const base::Time t = parseServerTime(c.raw);
    EXPECT_EQ(t.IsZero() ? "" : t.FormatRFC3339Nano(), c.want) << c.raw;
    if (!t.IsZero()) {
      // Checks that the result is held in UTC and does not keep the offset it was written with.
      EXPECT_EQ(t.Offset(), 0);
    }
  }
}

}  // namespace
}  // namespace numir::clientflow
