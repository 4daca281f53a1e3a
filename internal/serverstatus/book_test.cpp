/*
 * Pins down the status book's observable behaviour: its exact JSON, what a lenient parse keeps,
 * how pruning ages entries out, how door failures build up to a verdict, and how the file is saved
 * and loaded. Stamps are Unix milliseconds worked out from one fixed instant and passed in as
 * arguments, so expected values are exact and edges can be tested one millisecond to either side.
 * Most tests build a book in memory, run one operation and compare the whole result. The store
 * tests work in a temporary directory and inject faults through hooks that are global, so each is
 * removed right after the call it was set for.
 */
#include "internal/serverstatus/book.h"
#include "internal/serverstatus/judge.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/durable/durable_testing.h"

namespace numir::serverstatus {
namespace book_test {

using base::testing::ErrIs;
using base::testing::IsOk;

// The JSON in MarshalIsExact spells out numbers derived from this, such as kNow - 5000 as
// 1767225595000, so changing it means rewriting those strings.
constexpr int64_t kNow = 1767225600000;
constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 24 * kHour;

// Owns a fresh directory for one test and removes it with its contents when the test's scope ends,
// also after a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    auto d = base::MkdirTemp("", "serverstatus-*");
    EXPECT_TRUE(d);
    path_ = *d;
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Builds one check result for the door "d1". Record files it in Rungs under the door and key
// joined by a slash, so R("awg", "ok") ends up at "d1/awg".
CheckResult R(std::string family, std::string outcome, std::string key = "") {
  CheckResult r;
  r.Door = "d1";
  // Must run before family is moved from below, as it falls back on that string.
  r.Key = key.empty() ? family : key;
  r.Family = std::move(family);
  r.Outcome = std::move(outcome);
  return r;
}

// Entries go in out of order (wifi:b before cell:a, z9 before a1, t2 before t1) and must come out
// sorted by key, so equal books give equal bytes.
TEST(BookJSON, MarshalIsExact) {
  Book b;
  Context& c = *b.Ctx("wifi:b", kNow - 5000, true);
  c.LastSweep = kNow - 4000;
  Door& d = *c.Door("z9", true);
  // The values fill family, outcome, stage, at, ms, up, down, fails and evidence in that order.
  // The zero for up has to be missing from the JSON, while down appears as 44.
  d.Rungs["z9/t2"] = RungResult{"ntls", "no-data", "tls", kNow - 3000, 812, 0, 44, 2, "check"};
  d.Rungs["z9/t1"] = RungResult{"awg", "ok", "", kNow - 3000, 1500, 16384, 16384, 0, "check"};
  d.Fails = 2;
  d.FirstFailAt = kNow - 20000;
  d.FailAt = kNow - 3000;
  d.FailKind = "no-data";
  d.Seen = kNow - 3000;
  c.Door("a1", true)->Seen = kNow - 1000;  // an empty door keeps only "seen"
  b.Ctx("cell:a", kNow - 9000, true);
  // The flag comes out as "cell":true. The next spend has it false, and the key is then left out.
  b.Spend(kNow - 2000, true);
  b.Spend(kNow - 1000, false);
  const std::string want =
      R"({"v":1,"contexts":{"cell:a":{"since":1767225591000,"seen":1767225591000},)"
      R"("wifi:b":{"since":1767225595000,"seen":1767225595000,"lastSweep":1767225596000,"doors":{)"
      R"("a1":{"seen":1767225599000},)"
      R"("z9":{"rungs":{"z9/t1":{"family":"awg","outcome":"ok","at":1767225597000,"ms":1500,"up":16384,)"
      R"("down":16384,"evidence":"check"},"z9/t2":{"family":"ntls","outcome":"no-data","stage":"tls",)"
      R"("at":1767225597000,"ms":812,"down":44,"fails":2,"evidence":"check"}},"fails":2,)"
      R"("firstFailAt":1767225580000,"failAt":1767225597000,"failKind":"no-data","seen":1767225597000}}}},)"
      R"("spent":[{"at":1767225598000,"cell":true},{"at":1767225599000}]})";
  EXPECT_EQ(b.Marshal(), want);
  EXPECT_EQ(Parse(want), b);
  // An empty book still writes "contexts", whereas an empty spend list is omitted.
  EXPECT_EQ(Book{}.Marshal(), R"({"v":1,"contexts":{}})");
}

// Each input is parsed and marshalled again, so the expected column shows exactly what survived.
TEST(BookJSON, ParseIsLenient) {
  struct Case {
    std::string name, in, want;  // want: the book marshalled again
  };
  // Damage is handled at two levels. A wrong or absent version, broken syntax or a mistyped value
  // empties the whole book. A null context or door, or a stamp out of range, costs only that
  // entry, and its siblings stay. Key names match regardless of case, so "SEEN" fills seen.
  const std::vector<Case> cases = {
      {"another version", R"({"v":2,"contexts":{"n":{"since":1,"seen":2}}})", R"({"v":1,"contexts":{}})"},
      {"no version", R"({"contexts":{"n":{"since":1,"seen":2}}})", R"({"v":1,"contexts":{}})"},
      {"invalid JSON", R"({"v":1,"contexts":)", R"({"v":1,"contexts":{}})"},
      {"a type mismatch", R"({"v":1,"contexts":{"n":{"since":"x","seen":2}}})", R"({"v":1,"contexts":{}})"},
      {"null contexts", R"({"v":1,"contexts":null})", R"({"v":1,"contexts":{}})"},
      {"null context and door dropped",
       R"({"v":1,"contexts":{"a":null,"b":{"since":1,"seen":2,"doors":{"x":null,"y":{"seen":3}}}}})",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2,"doors":{"y":{"seen":3}}}}})"},
      {"unknown and mis-cased keys", R"({"v":1,"extra":[1],"Contexts":{"b":{"SEEN":2,"what":true}}})",
       R"({"v":1,"contexts":{"b":{"since":0,"seen":2}}})"},
      // Stamps no clock writes (before the epoch, past year 9999) are not judged: the door or
      // context that carries them goes, a sweep stamp is cleared, a spend forgotten.
      {"a door stamped at the minimum dropped",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2,"doors":{"x":{"fails":2,"firstFailAt":-9223372036854775808,)"
       R"("failAt":-9223372036854775808,"seen":3},"y":{"seen":3}}}}})",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2,"doors":{"y":{"seen":3}}}}})"},
      {"a door seen past year 9999 dropped",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2,"doors":{"x":{"okAt":5,"seen":253402300800000}}}}})",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2}}})"},
      {"a rung stamped at the maximum dropped",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2,"doors":{"y":{"rungs":{"r":{"at":9223372036854775807}},"seen":3}}}}})",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2,"doors":{"y":{"seen":3}}}}})"},
      {"a context seen before the epoch dropped", R"({"v":1,"contexts":{"a":{"since":1,"seen":-1},"b":{"since":1,"seen":2}}})",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2}}})"},
      {"sweep stamps out of range cleared",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2,"lastSweep":-9223372036854775808,"lastUser":9223372036854775807}}})",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2}}})"},
      {"a spend out of range forgotten", R"({"v":1,"contexts":{},"spent":[{"at":-9223372036854775808},{"at":7}]})",
       R"({"v":1,"contexts":{},"spent":[{"at":7}]})"},
      {"a null rung stays until pruned", R"({"v":1,"contexts":{"b":{"since":1,"seen":2,"doors":{"y":{"rungs":{"r":null},"seen":3}}}}})",
       R"({"v":1,"contexts":{"b":{"since":1,"seen":2,"doors":{"y":{"rungs":{"r":null},"seen":3}}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.in).Marshal(), c.want);
  }
}

// A dead verdict stamped at the minimum, loaded a year on: no verdict is judged from it
// (its arithmetic overflowed, and it never aged out).
TEST(BookJSON, ExtremeStampsAreNotJudged) {
  // Subtracting this firstFailAt from this failAt does not fit in int64_t. The door's own seen is
  // kNow, so age alone would not remove it.
  const std::string file = base::Sprintf(
      R"({"v":1,"contexts":{"n":{"since":%d,"seen":%d,"doors":{"d1":{"fails":2,"firstFailAt":-9223372036854775808,)"
      R"("failAt":9223372036854775807,"failKind":"no-answer","streak":3,"seen":%d}}}}})",
      kNow, kNow, kNow);
  Book b = Parse(file);
  const int64_t later = kNow + 365 * kDay;
  b.Prune(kNow);
  // With false, Ctx only looks up. The context must still be there, since just the door carried
  // bad stamps.
  Context* c = b.Ctx("n", kNow, false);
  ASSERT_NE(c, nullptr);
  Facts f;
  f.Issued = f.Checkable = true;
  f.Network = "ok";
  f.Door = c->Door("d1", false);
  f.Now = base::Time::FromUnixMilli(later);
  // With no door there are no failures and no "ok", so View falls through to "checking": the
  // network is "ok", the door is checkable and no earlier record is given.
  EXPECT_NE(View(f).Word, "not-responding");
  EXPECT_EQ(f.Door, nullptr);
}

TEST(BookPrune, HorizonCapAndSpends) {
  Book b;
  // 17 contexts within the day; "k00" and "k01" share the oldest Seen at the boundary.
  for (int i = 0; i < 17; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%02d", i);
    // k02 to k16 are about an hour old and a few milliseconds apart, which leaves k00 and k01 tied
    // as the oldest.
    const int64_t seen = i <= 1 ? kNow - 20 * kHour : kNow - kHour + i;
    b.Ctx(key, seen, true);
  }
  Context& k05 = b.Contexts["k05"];
  Door& d = *k05.Door("door", true);
  d.Seen = kNow - kHour;
  // The day's limit is inclusive: a rung exactly one day old stays and one a millisecond older
  // goes. The null rung goes too, which is the pruning that ParseIsLenient leaves for later.
  d.Rungs["door/old"] = RungResult{"awg", "ok", "", kNow - kDay - 1, 1, 0, 0, 0, "check"};
  d.Rungs["door/edge"] = RungResult{"awg", "ok", "", kNow - kDay, 1, 0, 0, 0, "check"};
  d.Rungs["door/null"] = std::nullopt;
  k05.Door("gone", true)->Seen = kNow - kDay - 1;
  b.Ctx("dead", kNow - kDay - 1, true);
  // Spends follow a tighter rule: one exactly an hour old is dropped, and so is one a single
  // millisecond ahead of now.
  for (int64_t at : {kNow - kHour, kNow - kHour + 1, kNow, kNow + 1}) b.Spend(at, false);

  b.Prune(kNow);
  // "dead" falls to the age limit first, which leaves 17, and the cap of 16 then removes one more.
  EXPECT_EQ(b.Contexts.size(), 16u);
  EXPECT_TRUE(b.Contexts.contains("k00"));
  EXPECT_FALSE(b.Contexts.contains("k01"));  // same Seen, larger key
  EXPECT_FALSE(b.Contexts.contains("dead"));
  const Context& kept = b.Contexts.at("k05");
  ASSERT_TRUE(kept.Doors.contains("door"));
  EXPECT_FALSE(kept.Doors.contains("gone"));
  std::vector<std::string> rungs;
  for (const auto& [k, v] : kept.Doors.at("door").Rungs) rungs.push_back(k);
  EXPECT_EQ(rungs, std::vector<std::string>{"door/edge"});
  ASSERT_EQ(b.Spent.size(), 2u);
  EXPECT_EQ(b.Spent[0].At, kNow - kHour + 1);
  EXPECT_EQ(b.Spent[1].At, kNow);
}

// After the wall clock steps back a day, the records it left ahead must not hold a door
// fresh, or space sweeps, until the clock catches up.
TEST(BookPrune, StampsAheadOfTheClock) {
  Book b;
  Context& c = *b.Ctx("n", kNow + kDay, true);
  c.LastSweep = kNow + kDay;
  c.LastUser = kNow + kDay;
  Door& ahead = *c.Door("ahead", true);
  ahead.OKAt = ahead.Seen = kNow + kDay;
  Door& near = *c.Door("near", true);
  // The tolerance is inclusive as well: a stamp ahead by exactly kAheadToleranceMs is kept, and
  // the rung one millisecond further is dropped.
  near.Seen = kNow + kAheadToleranceMs;
  near.Rungs["near/r"] = RungResult{"awg", "ok", "", kNow + kAheadToleranceMs, 1, 0, 0, 0, "check"};
  near.Rungs["near/far"] = RungResult{"awg", "ok", "", kNow + kAheadToleranceMs + 1, 1, 0, 0, 0, "check"};
  b.Prune(kNow);
  ASSERT_TRUE(b.Contexts.contains("n"));
  const Context& kept = b.Contexts.at("n");
  // A context seen too far ahead is pulled back to now instead of being dropped, so its good doors
  // survive. Its sweep stamps become 0, the same as never set.
  EXPECT_EQ(kept.Seen, kNow);
  EXPECT_EQ(kept.LastSweep, 0);
  EXPECT_EQ(kept.LastUser, 0);
  EXPECT_FALSE(kept.Doors.contains("ahead"));
  ASSERT_TRUE(kept.Doors.contains("near"));
  EXPECT_EQ(kept.Doors.at("near").Rungs.size(), 1u);
  EXPECT_TRUE(kept.Doors.at("near").Rungs.contains("near/r"));
}

// Covers creating and finding contexts, choosing an earlier one to borrow from, and counting the
// last hour's spends.
TEST(BookContexts, CtxEarlierAndSpend) {
  Book b;
  EXPECT_EQ(b.Ctx("a", kNow, false), nullptr);
  // A new context takes the given time as both Since and Seen.
  Context* a = b.Ctx("a", kNow - 10 * 60000, true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Since, kNow - 10 * 60000);
  a->Touch(kNow - 20 * 60000);  // never lowered
  EXPECT_EQ(a->Seen, kNow - 10 * 60000);
  EXPECT_EQ(b.Ctx("a", kNow, true), a);  // unchanged when it exists
  EXPECT_EQ(a->Seen, kNow - 10 * 60000);
  // "a" and "b" now tie at ten minutes old, "c" is two minutes old, "future" lies a millisecond
  // ahead, and "old" is exactly a day old.
  b.Ctx("b", kNow - 10 * 60000, true);
  b.Ctx("c", kNow - 2 * 60000, true);
  b.Ctx("future", kNow + 1, true);
  b.Ctx("old", kNow - kDay, true);
  const auto all = [](std::string_view) { return true; };
  const auto notC = [](std::string_view k) { return k != "c"; };
  struct Case {
    std::string name;
    base::Duration within;
    std::function<bool(std::string_view)> accept;
    std::string want;  // empty: none
  };
  // A context qualifies when its age is strictly below the window, so ten minutes old misses a
  // window of ten minutes, and "old" misses even the 48 h one, which is cut to a day. Zero and
  // negative windows also mean a day. "future" is not picked although its Seen is the latest.
  const std::vector<Case> cases = {
      {"latest within the day", {}, all, "c"},
      {"equal Seen: the smaller key", {}, notC, "a"},
      {"window too short", base::Minute, all, ""},
      {"window 3 min", 3 * base::Minute, all, "c"},
      {"window of 10 min excludes 10 min", 10 * base::Minute, notC, ""},
      {"negative window is a day", -base::Second, notC, "a"},
      {"window above a day is a day", 48 * base::Hour, [](std::string_view k) { return k == "old"; }, ""},
      {"no accept function", {}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context* got = b.Earlier(kNow, c.within, c.accept);
    if (c.want.empty()) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Earlier hands back a pointer to the book's own entry, not to a copy.
      EXPECT_EQ(got, &b.Contexts.at(c.want));
    }
  }

  // Spends with the flag set and unset are counted apart. Of the four unset ones, the one exactly
  // an hour old and the one ahead of now do not count, which leaves 2.
  b.Spend(kNow - kHour, false);
  b.Spend(kNow - kHour + 1, false);
  b.Spend(kNow, false);
  b.Spend(kNow, true);
  b.Spend(kNow + 1, false);
  EXPECT_EQ(b.SpentLastHour(kNow, false), 2);
  EXPECT_EQ(b.SpentLastHour(kNow, true), 1);
}

// The wait depends on the id alone. The remainder runs from 0 to 10000, so the result lies between
// 10000 and 20000 ms, both ends included.
TEST(BookConfirm, JitterMatchesTheDigestRule) {
  // Reference values from Python's hashlib: 10000 + int.from_bytes(sha256(label + b"\0" +
  // id)[:8], "big") % 10001.
  struct Case {
    std::string id;
    int64_t ms;
  };
  const std::vector<Case> cases = {{"net-a|door-1", 12646}, {"", 13251}, {"wifi:5f2c|nl-ams-1", 14377}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ConfirmJitter(c.id), base::Duration(c.ms * base::Millisecond.ns));
    EXPECT_EQ(ConfirmJitter(c.id), ConfirmJitter(c.id));
  }
}

// Outcomes rank "ok", then "no-data", then "no-answer", whatever order the results come in.
TEST(BookDoor, DoorVerdictRanksAndRequiredFamilies) {
  struct Case {
    std::string name;
    std::vector<CheckResult> results;
    std::vector<std::string> required;
    std::string want;
  };
  // An "error" or "unsupported" result gives no verdict of its own, yet an "error" still counts as
  // its family having been tried. A failure needs results from all required families, while an
  // "ok" from one rung is enough.
  const std::vector<Case> cases = {
      {"no-answer then no-data", {R("awg", "no-answer"), R("ntls", "no-data")}, {}, "no-data"},
      {"no-data then no-answer", {R("awg", "no-data"), R("ntls", "no-answer")}, {}, "no-data"},
      {"ok anywhere", {R("awg", "no-data"), R("ntls", "ok"), R("x", "no-answer")}, {}, "ok"},
      {"others ignored", {R("awg", "error"), R("ntls", "unsupported")}, {}, ""},
      {"a required family missing", {R("ntls", "no-answer")}, {"ntls", "xray-vision"}, ""},
      {"every required family seen", {R("ntls", "no-answer"), R("xray-vision", "error")}, {"ntls", "xray-vision"},
       "no-answer"},
      {"ok needs no family", {R("ntls", "ok")}, {"xray-vision"}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DoorVerdict(c.results, c.required), c.want);
  }
}

// Replays one door's checks through Record and compares its counters after each step.
TEST(BookDoor, FailureStatesAndStreak) {
  const std::string id = "net-a|door-1";
  const int64_t jitter = ConfirmJitter(id).Milliseconds();
  Door d;
  struct Step {
    int64_t at;
    std::string outcome;
    int64_t fails, first, confirm, streak;
  };
  // Two failures 5 s apart stay failing; 12 s after the first the door is judged failed;
  // the fourth raises the streak; an "ok" clears it all.
  const int64_t t0 = kNow;
  // The second failure moves ConfirmAt on to its own time plus the jitter but leaves FirstFailAt
  // at t0, since the span is measured from the first failure. Once the door is judged failed there
  // is nothing left to confirm, so ConfirmAt drops to 0 and further failures raise Streak instead.
  const std::vector<Step> steps = {
      {t0, "no-answer", 1, t0, t0 + jitter, 0},
      {t0 + 5000, "no-data", 2, t0, t0 + 5000 + jitter, 0},
      {t0 + 12000, "no-answer", 3, t0, 0, 0},
      {t0 + 20000, "no-answer", 4, t0, 0, 1},
      {t0 + 30000, "ok", 0, 0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at - t0);
    EXPECT_EQ(d.Record({R("awg", s.outcome)}, s.at, id), s.outcome);
    EXPECT_EQ(d.Fails, s.fails);
    EXPECT_EQ(d.FirstFailAt, s.first);
    EXPECT_EQ(d.ConfirmAt, s.confirm);
    EXPECT_EQ(d.Streak, s.streak);
    EXPECT_EQ(d.Seen, s.at);
    EXPECT_EQ(d.FailAt, s.outcome == "ok" ? 0 : s.at);
    // FailKind follows the latest failure and does not keep the higher-ranking one: after
    // "no-data" at 5 s, the "no-answer" at 12 s replaces it.
    EXPECT_EQ(d.FailKind, s.outcome == "ok" ? "" : s.outcome);
  }
  EXPECT_EQ(d.OKAt, t0 + 30000);
  const RungResult& rung = *d.Rungs.at("d1/awg");
  EXPECT_EQ(rung.Fails, 0);
  EXPECT_EQ(rung.Evidence, "check");

  // Consecutive failures of one rung count in the rung entry.
  Door e;
  CheckResult r = R("ntls", "no-data");
  r.Stage = "tls";
  r.Ms = 40;
  r.Up = 5;
  r.Down = 7;
  (void)e.Record({r}, t0, id);
  (void)e.Record({r}, t0 + 1, id);
  // The rung keeps the stamp of the last failure only, while its count reaches 2.
  EXPECT_EQ(*e.Rungs.at("d1/ntls"), (RungResult{"ntls", "no-data", "tls", t0 + 1, 40, 5, 7, 2, "check"}));

  // A verdict the required families do not support touches only the rung and Seen.
  Door f;
  // "xray-vision" was not tried, so one silent family cannot condemn the door: Fails, FailAt and
  // ConfirmAt stay 0.
  EXPECT_EQ(f.RecordPlanned({R("ntls", "no-answer")}, {"ntls", "xray-vision"}, t0, id), "");
  Door want;
  want.Rungs["d1/ntls"] = RungResult{"ntls", "no-answer", "", t0, 0, 0, 0, 1, "check"};
  want.Seen = t0;
  EXPECT_EQ(f, want);
}

// FoldCarry merges a later sign of life into the door, and Defer puts off its confirming check.
TEST(BookDoor, FoldCarryAndDefer) {
  const std::string id = "n|d";
  Door failed;
  failed.OKAt = kNow - 60000;
  failed.Fails = 3;
  failed.FirstFailAt = kNow - 30000;
  failed.FailAt = kNow - 10000;
  failed.FailKind = "no-data";
  failed.Streak = 1;
  failed.Seen = kNow - 10000;
  Door d = failed;
  d.FoldCarry(kNow - 10001);  // before the last failure
  EXPECT_EQ(d, failed);
  d.FoldCarry(kNow - 10000);  // at the last failure
  EXPECT_EQ(d, failed);
  d.FoldCarry(0);
  EXPECT_EQ(d, failed);
  // Only a carry later than the last failure clears the failure fields and the streak. It becomes
  // the new OKAt, and Seen stays where it was.
  d.FoldCarry(kNow);
  Door want;
  want.OKAt = kNow;
  want.Seen = failed.Seen;
  EXPECT_EQ(d, want);
  d.FoldCarry(kNow - 5);  // a clean door keeps the later OKAt
  EXPECT_EQ(d.OKAt, kNow);

  // Defer sets a new confirm time and Seen but must not touch the failure count, as putting a
  // check off proves nothing about the door.
  Door deferred = failed;
  deferred.Defer(kNow, id);
  EXPECT_EQ(deferred.ConfirmAt, kNow + ConfirmJitter(id).Milliseconds());
  EXPECT_EQ(deferred.Seen, kNow);
  EXPECT_EQ(deferred.Fails, 3);
}

TEST(BookStore, SaveAndLoad) {
  TempDir dir;
  // Neither "state" nor "sub" exists yet, so Save has to create them.
  const std::string path = base::Join({dir.path(), "state", "sub", std::string(kBookFile)});
  EXPECT_THAT(Save(path, nullptr, kNow), ErrIs(ErrNoStore));

  Book b;
  b.Ctx("n", kNow, true)->Door("d", true)->Seen = kNow;
  b.Ctx("old", kNow - kDay - 1, true);
  ASSERT_THAT(Save(path, &b, kNow), IsOk());
  EXPECT_FALSE(b.Contexts.contains("old"));  // pruned in memory too
#ifndef _WIN32  // Windows keeps only the owner-write bit
  struct stat st {};
  // The book is private to its owner: Save creates the directory as 0700 and the file as 0600.
  ASSERT_EQ(::stat(base::Dir(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto back = Load(path);
  ASSERT_THAT(back, IsOk());
  // Equality holds because Save pruned b itself before writing, so memory and disk agree.
  EXPECT_EQ(*back, b);
  EXPECT_EQ(*base::ReadFile(path), b.Marshal());

  // Replaced but not durable counts as saved; not replaced is the writer's error.
  struct Case {
    durable::Step step;
    bool ok;
  };
  // By the directory sync the new file is already in place, so a failure there still counts as
  // saved. A failed rename leaves the previous file untouched.
  for (const Case& c : {Case{durable::StepFsyncDir, true}, Case{durable::StepRename, false}}) {
    SCOPED_TRACE(c.step);
    // The failing round tries to write 2, so reading 1 back in both rounds shows a new file first
    // and the old one kept second.
    b.Ctx("n", kNow, true)->LastSweep = c.ok ? 1 : 2;
    // Fails just the chosen step; an empty base::Error lets the others go on.
    durable::SetStepHookForTesting([&](durable::Step step, const std::string&) {
      return step == c.step ? base::NewError("injected") : base::Error();
    });
    base::Status s = Save(path, &b, kNow);
    durable::SetStepHookForTesting(nullptr);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().message());
    if (!s) {
      EXPECT_TRUE(s.error().message().starts_with("durable: not-replaced at rename")) << s.error().message();
    }
    EXPECT_EQ(Load(path)->Contexts.at("n").LastSweep, 1);
  }

  // A directory that cannot be made is returned as it comes.
  const std::string blocker = base::Join(dir.path(), "file");
  ASSERT_THAT(base::WriteFile(blocker, "x", 0600), IsOk());
  base::Status s = Save(base::Join(blocker, std::string(kBookFile)), &b, kNow);
  EXPECT_FALSE(s);
}

// A file that exists but cannot be read now (a scanner holding it) is not an empty book:
// saving one over it would wipe every verdict and restart the hourly allowance.
TEST(BookStore, ReadFailureIsReported) {
  TempDir dir;
  const std::string path = base::Join(dir.path(), std::string(kBookFile));
  // A missing file is the normal first start and loads as an empty book without an error.
  // Unparsable content does the same below; only a failed read is reported.
  auto missing = Load(path);
  ASSERT_THAT(missing, IsOk());
  EXPECT_EQ(*missing, Book{});

  ASSERT_THAT(base::WriteFile(path, "not json", 0600), IsOk());
  auto junk = Load(path);
  ASSERT_THAT(junk, IsOk());
  EXPECT_EQ(*junk, Book{});

  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view p) {
    return op == "open" && p == path ? base::NewError("sharing violation") : base::Error();
  });
  auto held = Load(path);
  // Cleared before the checks, because a failing ASSERT returns at once and would leave a global
  // hook holding a reference to the dead path.
  base::SetOSFaultHookForTesting(nullptr);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message().find("sharing violation"), std::string::npos) << held.error().message();
}

}  // namespace book_test
}  // namespace numir::serverstatus
