/*
 * Checks the chunk arithmetic, the cache's reuse and expiry, the exact text of an export and the
 * reasons for withholding one. Time is stepped with a manual clock, and heldTimer lets a test run
 * the expiry action itself, so the age limits are checked to the second without waiting. Only the
 * test of the system's timer waits for a real delay to pass. Messages and the sample document are
 * compared in full, so a change in wording or field order shows up here.
 */
#include "cmd/numir-windows-service/diagexport.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/sync.h"
#include "internal/base/testing.h"

namespace numir::service {
namespace diagexport_test {

TEST(DiagExport, Chunks) {
  // When err is set, count and bytes are not looked at.
  struct Case {
    int64_t size, index;
    std::string err;  // empty: served
    int64_t count, bytes;
  };
  // The rows sit on both sides of each limit. 24577 bytes need two chunks and leave one byte for
  // the second; 128 * 24576 is the largest size served, and one byte more is refused even for
  // index 0. With two chunks the valid indexes are 0 and 1, so 3 and -1 fail.
  const Case cases[] = {
      {24576, 0, "", 1, 24576},
      {24577, 1, "", 2, 1},
      {128 * 24576, 127, "", 128, 24576},
      {128 * 24576 + 1, 0, "diagnostics: the export is larger than the pipe allows", 0, 0},
      {24577, 3, "diagnostics: chunk 3 of 2", 0, 0},
      {24577, -1, "diagnostics: chunk -1 of 2", 0, 0},
  };
  for (const auto& c : cases) {
    std::string data(static_cast<size_t>(c.size), 'x');
    auto got = cutDiagChunk(data, "sum", c.index);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.size;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_THAT(got, base::testing::IsOk());
    EXPECT_EQ(got->count, c.count);
    EXPECT_EQ(got->size, c.size);
    // cutDiagChunk passes the sum through as given and does not compute it, so any text will do
    // here.
    EXPECT_EQ(got->sha256, "sum");
    // Decoded first, because the expected count is of raw bytes, not of Base64 characters.
    auto raw = base::Base64Std.Decode(got->data);
    ASSERT_THAT(raw, base::testing::IsOk());
    EXPECT_EQ(static_cast<int64_t>(raw->size()), c.bytes);
  }
}

// One fetch is cut from one build; a caller who asks for chunk 0 again and again within 10 s
// is served the same build rather than a new 3 MiB one each time.
TEST(DiagExport, TheCacheServesOneFetchFromOneBuild) {
  base::ManualClock clock;
  // Each successful build is filled with the next letter, so two builds never share a hash. A
  // failed build does not advance it.
  int n = 0;
  bool fail = false;
  std::vector<std::string> lines;
  // No timer is given, so the system's is armed behind the scenes; the ages tested here come from
  // the manual clock alone.
  diagExportCache cache(
      clock,
      [&]() -> base::Result<std::string> {
        if (fail) return base::Fail(base::NewError("diagnostics: the journal's bundle was withheld: busy"));
        // 30000 bytes make two chunks, 24576 and 5424 bytes, so that chunk 1 exists.
        return std::string(30000, static_cast<char>('a' + n++));
      },
      [&](std::string_view l) { lines.emplace_back(l); });
  auto c0 = cache.chunk(0);
  ASSERT_THAT(c0, base::testing::IsOk());
  // The hash is of all 30000 bytes, though chunk 0 carries only the first 24576.
  EXPECT_EQ(c0->sha256, base::HexEncode(base::Sha256(std::string(30000, 'a'))));
  // At 9 s both chunk 0 and chunk 1 still come from the first build.
  clock.Advance(9 * base::Second);
  ASSERT_THAT(cache.chunk(0), base::testing::IsOk());
  ASSERT_THAT(cache.chunk(1), base::testing::IsOk());
  EXPECT_EQ(cache.builds(), 1);
  clock.Advance(base::Second);  // 10 s: a new fetch builds afresh
  auto again = cache.chunk(0);
  ASSERT_THAT(again, base::testing::IsOk());
  EXPECT_EQ(cache.builds(), 2);
  EXPECT_NE(again->sha256, c0->sha256);
  // The second build is now exactly 120 s old, the last age at which a later chunk may reuse it.
  clock.Advance(120 * base::Second);
  ASSERT_THAT(cache.chunk(1), base::testing::IsOk());
  EXPECT_EQ(cache.builds(), 2);  // 120 s: still the same build
  clock.Advance(base::Second);
  ASSERT_THAT(cache.chunk(1), base::testing::IsOk());
  EXPECT_EQ(cache.builds(), 3);  // 121 s: a new one
  fail = true;
  // Past the reuse limit, so chunk 1 triggers the fourth build, which fails and is logged once.
  clock.Advance(200 * base::Second);
  auto bad = cache.chunk(1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"diagnostics: the journal's bundle was withheld: busy"}));
  fail = false;
  EXPECT_THAT(cache.chunk(1), base::testing::IsOk());  // the failure emptied the cache
  // Three builds, the failed one and this retry. The clock has not moved since the failure, so the
  // retry comes from the empty cache, not from age.
  EXPECT_EQ(cache.builds(), 5);
}

// The cache's timer, fired by the test once it has moved the manual clock.
struct heldTimer final : rearmTimer {
  struct state {
    std::vector<base::Duration> armed;
    std::function<void()> action;  // the latest arming's; earlier ones are replaced
  };
  std::shared_ptr<state> st = std::make_shared<state>();
  void arm(base::Duration d, std::function<void()> a) override {
    // Durations pile up, one per arming, while the action is overwritten; the length of this list
    // therefore counts the armings.
    st->armed.push_back(d);
    st->action = std::move(a);
  }
};

// The export goes 121 s after the latest build, asked for or not; builds in a row re-arm one
// timer, and an action that a newer build replaced leaves that build alone.
TEST(DiagExport, OneTimerLetsTheExportGo121SecondsAfterTheLatestBuild) {
  base::ManualClock clock;
  int n = 0;
  auto timer = std::make_unique<heldTimer>();
  // Taken before the timer is moved into the cache, after which the pointer here is null.
  auto st = timer->st;
  // 3 << 20 is 3145728 bytes, exactly the 128 chunks allowed. The null argument is the log, which
  // the cache does not call when it is empty.
  diagExportCache cache(
      clock, [&]() -> base::Result<std::string> { return std::string(3 << 20, static_cast<char>('a' + n++)); },
      nullptr, std::move(timer));
  ASSERT_THAT(cache.chunk(0), base::testing::IsOk());
  ASSERT_EQ(st->armed, std::vector<base::Duration>{121 * base::Second});
  // A copy, because the next build's arming overwrites st->action.
  auto first = st->action;
  // 30 s is past the 10 s reuse limit for chunk 0, so the next call builds again and re-arms.
  clock.Advance(30 * base::Second);
  ASSERT_THAT(cache.chunk(0), base::testing::IsOk());  // a new fetch
  EXPECT_EQ(cache.builds(), 2);
  ASSERT_EQ(st->armed.size(), 2u);
  // Its captured time is that of the first build, which no longer equals the cache's, so expire
  // returns without touching anything.
  first();  // the first build's time has passed; the second is kept
  EXPECT_TRUE(cache.held());
  ASSERT_THAT(cache.chunk(1), base::testing::IsOk());
  EXPECT_EQ(cache.builds(), 2);

  clock.Advance(121 * base::Second);
  // The action compares build times and does not read the clock; it clears the export because no
  // newer build has taken its place.
  st->action();
  EXPECT_FALSE(cache.held()) << "nobody asked, and the export is gone";
  ASSERT_THAT(cache.chunk(1), base::testing::IsOk());
  EXPECT_EQ(cache.builds(), 3);
  EXPECT_EQ(st->armed.size(), 3u);
}

// The system's timer: an arming replaces the one before, which then never runs.
TEST(DiagExport, SystemTimerRearms) {
  // Declared outside the block so that they outlive the timer, whose actions refer to them.
  base::Event replaced, ran;
  {
    auto t = systemRearmTimer();
    t->arm(base::Hour, [&] { replaced.Set(); });
    t->arm(base::Millisecond, [&] { ran.Set(); });
    // The wait ends as soon as the action has run; 30 s is only the upper bound for a slow
    // machine.
    EXPECT_TRUE(ran.WaitFor(30 * base::Second));
  }
  EXPECT_FALSE(replaced.IsSet());
}

// Reports nothing, yet an export still needs a scanner to be built. The checks on fixed values,
// capability tokens and short hex identifiers do not go through it and stay active.
std::vector<std::string> noRules(std::string_view, std::string_view) { return {}; }

TEST(DiagExport, TheDocumentByteForByte) {
  // The 40-digit revision must come out as its first twelve digits and "store" as "production".
  // The field transportGenerations is not one the reader lists, and must be ignored.
  winDiagBuild b = winDiagBuildFrom(
      R"({"appVersion":"2.0.8","coreRevision":"0123456789abcdef0123456789abcdef01234567","buildChannel":"store",)"
      R"("stamped":true,"capabilities":["carry.web.v1"],"carriers":[],"transportGenerations":[1]})");
  windowsipc::Status st;
  st.phase = "disconnected";
  st.carry = windowsipc::CarryStatus{};
  st.carry->state = "proven";
  // This reason must be missing from the output below, since coarseCarry clears it.
  st.carry->why = "a <private> & reason";
  // 19999 ms past a whole minute, so 1700000040000 is expected.
  st.carry->lastProvenUnixMs = 1700000059999;
  winDiagStatus ws = winDiagStatusFrom(st, "10.0.19045");
  // The time is 59 s past midnight and is written as 00:00:00.
  auto x = buildWinDiagExport(base::Time::FromUnix(1767225659), R"({"generation":3,"revision":4,"signatureVerified":true,"fresh":false,"minted":false,"relayed":false,"digestPrefix":"abcdef012345"})",
                              R"({"kind":"numir.diagnostics","note":"<a&b>"})", noRules, b, ws);
  ASSERT_THAT(x, base::testing::IsOk());
  // Empty optional fields such as liveCountry, xrayCore and skippedRungs are absent, whereas
  // carriers is written as [] because it is not marked to be omitted. The journal's string shows
  // the escaping of "<", ">" and "&".
  EXPECT_EQ(*x, R"({
 "kind": "numir.windows.diagnostics",
 "schemaVersion": 1,
 "createdCoarse": "2026-01-01T00:00:00Z",
 "build": {
  "appVersion": "2.0.8",
  "channel": "production",
  "coreRevision": "0123456789ab",
  "stamped": true,
  "capabilities": [
   "carry.web.v1"
  ],
  "carriers": []
 },
 "status": {
  "phase": "disconnected",
  "desiredOn": false,
  "protected": false,
  "carryProven": "PROVEN",
  "fullCarryState": "NOT_TESTED",
  "carry": {
   "state": "proven",
   "lastProvenUnixMs": 1700000040000
  },
  "osBuild": "10.0.19045"
 },
 "document": {
  "generation": 3,
  "revision": 4,
  "digestPrefix": "abcdef012345",
  "signatureVerified": true,
  "fresh": false,
  "minted": false,
  "relayed": false
 },
 "journal": {
  "kind": "numir.diagnostics",
  "note": "\u003ca\u0026b\u003e"
 },
 "privacy": {
  "scanner": "diagjournal.ScanString",
  "result": "clean"
 }
})");
}

TEST(DiagExport, WhatTheScanWithholds) {
  // Varies only the fields whose shape is checked; an empty revision is left out of the JSON and
  // so passes.
  auto build = [](std::string core_revision, std::vector<std::string> caps) {
    winDiagBuild b;
    b.appVersion = "2.0.8";
    b.channel = "debug";
    b.coreRevision = std::move(core_revision);
    b.capabilities = std::move(caps);
    return b;
  };
  winDiagStatus st;
  struct Case {
    const char* what;
    winDiagBuild b;
    std::string summary;
    DiagScanner scanner;
    std::string err;  // empty: produced
  };
  // Gives its two rules for appVersion in reverse order, so that the sorting in the message is
  // really tested.
  auto flagsAddress = [](std::string_view key, std::string_view value) -> std::vector<std::string> {
    if (value.find("203.0.113.") != std::string_view::npos) return {"ipv4"};
    if (key == "appVersion") return {"zeta", "alpha"};
    return {};
  };
  // The row with four findings adds up so: two for appVersion, one for the skippedRungs key and
  // one for acceptedAtCoarse. The token listed under that key has the right shape and adds none.
  // The rows using noRules fail on shape alone.
  const Case cases[] = {
      {"clean", build("", {"carry.web.v1"}), "{}", noRules, ""},
      {"upper-case revision", build("0123456789AB", {}), "", noRules,
       "diagnostics: the export was withheld by the privacy scan: 1 finding(s), rules not a short hex identifier"},
      {"token without its version", build("", {"carry.web"}), "", noRules,
       "diagnostics: the export was withheld by the privacy scan: 1 finding(s), rules not a capability token"},
      {"the scanner's rules, sorted and once each", build("", {}),
       R"({"generation":1,"revision":1,"signatureVerified":true,"fresh":true,"minted":false,"relayed":false,)"
       R"("skippedRungs":{"203.0.113.9":["carry.web.v1"]},"acceptedAtCoarse":"203.0.113.7"})",
       flagsAddress,
       // A key of skippedRungs that trips a rule is told as "key" and the rule.
       "diagnostics: the export was withheld by the privacy scan: 4 finding(s), rules alpha,ipv4,key ipv4,zeta"},
      {"no scanner", build("", {}), "", nullptr, "diagnostics: no scanner, no export"},
  };
  for (const auto& c : cases) {
    auto x = buildWinDiagExport(base::Time::FromUnix(1767225600), c.summary, "", c.scanner, c.b, st);
    if (c.err.empty()) {
      ASSERT_THAT(x, base::testing::IsOk()) << c.what;
      // The empty journal passed above must appear as null, while a summary of "{}" leaves the
      // document out altogether.
      EXPECT_NE(x->find("\n \"journal\": null,\n"), std::string::npos) << *x;
      EXPECT_EQ(x->find("\"document\""), std::string::npos) << *x;
    } else {
      ASSERT_FALSE(x.has_value()) << c.what;
      EXPECT_EQ(x.error().message(), c.err) << c.what;
    }
  }
  // A summary with a field outside the document's is left out, not an error.
  auto odd = buildWinDiagExport(base::Time::FromUnix(1767225600), R"({"generation":1,"secret":"x"})", "", noRules,
                                build("", {}), st);
  ASSERT_THAT(odd, base::testing::IsOk());
  EXPECT_EQ(odd->find("\"document\""), std::string::npos);
  // A revision shorter than twelve is not written at all.
  EXPECT_EQ(winDiagBuildFrom(R"({"coreRevision":"0123456789a","stamped":true,"buildChannel":"lab"})").coreRevision, "");
  // The version decides here, although "store" alone would give "production".
  EXPECT_EQ(winDiagBuildFrom(R"({"appVersion":"2.1-dev","stamped":true,"buildChannel":"store"})").channel, "debug");
  EXPECT_EQ(winDiagBuildFrom(R"({"stamped":true,"buildChannel":"beta"})").channel, "unknown");
  // Nothing is decoded, so stamped stays false, and that alone makes the channel "debug".
  EXPECT_EQ(winDiagBuildFrom("not json").channel, "debug");
}

}  // namespace diagexport_test
}  // namespace numir::service
