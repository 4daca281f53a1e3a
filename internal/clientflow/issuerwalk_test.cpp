/*
 * Drives the issuer walk against scripted doors and checks its result, the doors it asked and the
 * lines it logged. Each test builds a Rig from door scripts, may store a configuration with
 * hold(), fills an authorityState and calls Walk(), which assembles the issuerWalkInput, runs
 * walkIssuers under both sync holds and returns a walkRun. The stored configuration must be in
 * place before Walk(), because Walk() loads the durable record itself. The authorityState goes in
 * by pointer, so a test can prepare what is known of the doors and afterwards read what the walk
 * recorded there.
 */
#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/clientflow/authority.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/issuerwalk.h"
#include "internal/clientflow/syncrig_test.h"
#include "internal/fleet/floor.h"

namespace numir::clientflow {
namespace issuerwalk_test {

using syncrig::Rig;
using syncrig::script;

struct walkRun {
  // Starts as a failure, so a run that never got its result cannot be read as a success.
  base::Result<Accepted> res = base::Fail(base::Error("not run"));
  std::vector<std::string> asked;
  std::vector<std::string> lines;
  std::vector<std::string> unknown;
  bool answered = false;
};

walkRun Walk(Rig& r, authorityState& auth, bool overdue, bool failing, const base::Context& ctx = base::Background()) {
  walkRun run;
  r.walkUnknown = [&](const base::Context&, const Identity&, const std::vector<door::Door>& ds, bool answered,
                             base::Time) {
    for (const auto& d : ds) run.unknown.push_back(d.ID);
    run.answered = answered;
  };
  auto id = r.c.LoadIdentity();
  EXPECT_TRUE(id);
  auto stores = r.c.trustStores();
  EXPECT_TRUE(stores);
  issuerWalkInput in;
  in.ctx = ctx;
  in.doors = r.Doors();
  // These two are borrowed pointers into the locals id and stores, which therefore have to live
  // until walkIssuers returns.
  in.id = &*id;
  in.store = &stores->Config;
  in.durable = r.c.loadAdopted();
  in.at = r.now;
  in.authority = &auth;
  in.overdue = overdue;
  in.failing = failing;
  {
    // The configuration hold is taken before the state hold, and walkIssuers is handed the state
    // hold. The inner block releases both before the rig's records are read.
    auto config = r.c.cfgSync.holdConfig(base::Background());
    auto state = r.c.cfgSync.holdState(base::Background());
    run.res = r.c.walkIssuers(*state, in);
  }
  run.asked = r.Asked();
  run.lines = r.Lines();
  return run;
}

// want appears in lines in this order, each whole ("*" at the end: a prefix).
void ExpectLinesInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  // The cursor is shared by all the wanted lines and only moves forward, which is what checks the
  // order. Other lines may stand between two matches. After a miss it is at the end, so every
  // later entry is reported missing too.
  size_t at = 0;
  for (const std::string& w : want) {
    const bool prefix = w.ends_with("*");
    const std::string body = prefix ? w.substr(0, w.size() - 1) : w;
    bool found = false;
    // The increment also runs after a match, so one log line cannot serve two entries: lines {a,
    // b} against want {a, a} match the first a, move to index 1 and then miss.
    for (; at < lines.size() && !found; ++at) found = prefix ? lines[at].starts_with(body) : lines[at] == body;
    EXPECT_TRUE(found) << "missing, in order: " << w << "\nlog:\n" << ::testing::PrintToString(lines);
  }
}

// Looks for part anywhere in a line, unlike ExpectLinesInOrder. An empty part is found in every
// line at position 0, so the caller leaves the check out when it has none.
void ExpectNoLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines) EXPECT_EQ(l.find(part), std::string::npos) << l;
}

// One walk per row, each with its own rig and authority record. With overdue set, relay4 from d0
// and relay5 from d1 are both passed over in search of a minter, and at the end the first one held
// wins, so generation 4 runs although 5 was seen. Without overdue and failing, the same relay4 is
// taken at once and d1 is not asked.
TEST(IssuerWalk, AnswerByAnswer) {
  const script mint4{.served = {.generation = 4}};
  const script relay4{.bodyRelayed = true, .served = {.generation = 4}};
  const script relay5{.bodyRelayed = true, .served = {.generation = 5}};
  const script broken{.status = 503};
  // With failing set the search has an earlier end: d1 is the one proved minter, so once it has
  // answered 503 the answer held from d0 is used and d2 stays unasked, though it would have minted
  // generation 4. A 429 ends the walk too, there with the stored generation 3.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, script>> doors;
    bool held;                  // the durable record holds generation 3 revision 2
    std::vector<std::string> mints;  // doors that minted an hour ago
    bool overdue, failing;
    std::string door;  // the result's door; "!" + text: the error text starts so
    bool fresh, minted;
    std::vector<std::string> asked;
    std::vector<std::string> lines;
    std::string absent;  // no log line holds this
  } cases[] = {
      {"the first minted answer is taken", {{"d0", mint4}, {"d1", mint4}}, true, {}, false, false, "d0", true, true,
       {"d0"},
       {"configuration: door d0 answered in 0s", "configuration generation 4 revision 2 accepted, minted by d0"},
       "holding"},
      {"overdue: relayed answers are held and the first one runs at the end",
       {{"d0", relay4}, {"d1", relay5}}, true, {}, true, false, "d0", true, false, {"d0", "d1"},
       {"door d0 served a configuration it did not mint (generation 4 revision 2); holding it while this walk looks "
        "for the authority",
        "no door with authority answered; running the configuration door d0 relayed (generation 4 revision 2) — it is "
        "not known to be the newest"},
       "generation 5 revision 2); holding"},
      {"a minted answer after a held relayed one is taken at once", {{"d0", relay5}, {"d1", mint4}}, true, {}, true,
       false, "d1", true, true, {"d0", "d1"},
       {"door d0 served a configuration it did not mint (generation 5 revision 2); holding it while this walk looks "
        "for the authority",
        "configuration generation 4 revision 2 accepted, minted by d1"},
       "no door with authority answered"},
      {"not overdue, no walk failing: a relayed answer is taken", {{"d0", relay4}, {"d1", mint4}}, true, {"d1"}, false,
       false, "d0", true, false, {"d0"}, {"configuration generation 4 revision 2 accepted, relayed by d0"}, "holding"},
      {"walks failing: the held answer ends the walk once no minter is left",
       {{"d0", relay4}, {"d1", broken}, {"d2", mint4}}, true, {"d1"}, false, true, "d0", true, false, {"d0", "d1"},
       {"door d0 served a configuration it did not mint (generation 4 revision 2); holding it while this walk looks "
        "for the authority",
        "configuration: every door this device has proved mints has been asked; the answer it holds ends the walk",
        "no door with authority answered; running the configuration door d0 relayed (generation 4 revision 2) — it is "
        "not known to be the newest"},
       ""},
      {"busy ends the walk: later doors are neither asked nor skipped",
       {{"d0", broken}, {"d1", {.status = 429}}, {"d2", mint4}}, true, {}, false, false, "", false, false,
       {"d0", "d1"}, {"no server answered; using the stored configuration (generation 3 revision 2)"}, "unasked"},
      {"a minter's unchanged answer", {{"d0", {.status = 304}}, {"d1", mint4}}, true, {"d0"}, false, false, "d0",
       false, false, {"d0"},
       {"configuration: door d0 answered in 0s: nothing newer", "configuration unchanged at generation 3 revision 2"},
       ""},
      {"overdue: an unchanged answer of a door that never minted is held",
       {{"d0", {.status = 304}}, {"d1", {.challenge = "fail"}}}, true, {}, true, false, "d0", false, false,
       {"d0", "d1"},
       {"door d0 says nothing is newer, but it has never proved it can mint a configuration; holding that answer "
        "while this walk looks for the authority",
        "no door with authority answered; door d0 says nothing is newer and this device stays at generation 3 revision "
        "2"},
       ""},
      {"a relayed disable is never held", {{"d0", {.bodyRelayed = true, .served = {.generation = 4, .disable = true}}},
                                           {"d1", mint4}},
       true, {}, true, false, "!the authority has disabled this configuration (test)", false, false, {"d0"},
       {"configuration: door d0 answered in 0s"}, "holding"},
      {"an older configuration is refused and the walk goes on", {{"d0", {.served = {.generation = 2}}}, {"d1", mint4}},
       true, {}, false, false, "d1", true, true, {"d0", "d1"},
       {"[rollback_rejected] door d0 served a configuration this device's anti-rollback floor refuses: *",
        "configuration generation 4 revision 2 accepted, minted by d1"},
       ""},
      {"every door 401s", {{"d0", {.status = 401}}, {"d1", {.status = 401}}}, false, {}, false, false,
       "!no NUMIR server answered (fetch: the service answered that it does not recognise this device (401): "
       "https://192.0.2.2:443/v1/clientgen/fetch: HTTP 401 {\"reason\":\"unknown-device\"}) and this device holds no "
       "usable configuration: this device holds no configuration",
       false, false, {"d0", "d1"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.doors);
    if (c.held) r.hold({});
    authorityState auth;
    for (const std::string& m : c.mints) auth.Mints[m] = r.now.Add(-base::Hour);
    if (!c.mints.empty()) auth.At = r.now.Add(-base::Hour);
    walkRun run = Walk(r, auth, c.overdue, c.failing);
    // The mark is cut off before the comparison, and only the start of the text is compared. A
    // failed ASSERT leaves the whole test, so the rows after it do not run.
    if (c.door.starts_with("!")) {
      ASSERT_FALSE(run.res);
      EXPECT_TRUE(run.res.error().message().starts_with(c.door.substr(1))) << run.res.error().message();
    } else {
      ASSERT_TRUE(run.res) << run.res.error().message();
      EXPECT_EQ(run.res->Door, c.door);
      EXPECT_EQ(run.res->Fresh, c.fresh);
      EXPECT_EQ(run.res->Minted, c.minted);
    }
    EXPECT_EQ(run.asked, c.asked);
    ExpectLinesInOrder(run.lines, c.lines);
    if (!c.absent.empty()) ExpectNoLine(run.lines, c.absent);
  }
}

// A held relayed answer still passes the commit rules: content this device measured not
// working is refused at the end of the walk, and the stored configuration is used.
TEST(IssuerWalk, HeldRelayedAnswerRefusedByTheCommitRules) {
  Rig r({{"d0", {.bodyRelayed = true, .served = {.generation = 4}}}, {"d1", {.status = 503}}});
  r.hold({});
  fleet::Store store{r.dir.path()};
  auto st = store.Load();
  ASSERT_TRUE(st) << st.error().message();
  fleet::ActivationRecord rec;
  // The record names its content by an ID computed from the body. Mint() is given the same
  // generation 4 as d0's script, so the rejected record and the answer d0 relays are about the
  // same content.
  rec.ID = clientgen::ActivationIDOf(syncrig::Mint({.generation = 4}).body);
  ASSERT_FALSE(rec.ID.empty());
  rec.Kind = "clientgen";
  rec.Generation = 4;
  rec.Revision = 2;
  rec.Attempts = 3;
  rec.Verdict = "rejected";
  rec.Rules = fleet::kVerdictRules;
  rec.DecidedAt = r.now.Add(-base::Hour);
  rec.Why = "dns failed";
  st->Activations.push_back(rec);
  ASSERT_TRUE(store.Save(*st));
  authorityState auth;
  walkRun run = Walk(r, auth, true, false);
  ASSERT_TRUE(run.res) << run.res.error().message();
  // The refused answer was generation 4, so generation 3 without Fresh shows that the stored copy
  // runs.
  EXPECT_FALSE(run.res->Fresh);
  EXPECT_EQ(run.res->Verified.Doc.Generation, 3u);
  // d1 is asked although d0's content is already rejected: the commit rules are applied to the
  // held answer when the walk ends, not when it arrives, as the order of the lines below shows.
  EXPECT_EQ(run.asked, (std::vector<std::string>{"d0", "d1"}));
  ExpectLinesInOrder(run.lines, {"door d0 served a configuration it did not mint (generation 4 revision 2); holding*",
                                 "no door with authority answered; running the configuration door d0 relayed*",
                                 "REFUSING configuration generation 4 revision 2: *",
                                 "no server answered; using the stored configuration (generation 3 revision 2)*"});
  EXPECT_FALSE(base::ReadFile(r.dir.Join(kStagedFile)));
}

TEST(IssuerWalk, AuthorityRecord) {
  // A mint is recorded with the served document; a relay with its time.
  Rig r({{"d0", {.bodyRelayed = true, .served = {.generation = 4}}}, {"d1", {.served = {.generation = 5}}}});
  authorityState auth;
  walkRun run = Walk(r, auth, true, false);
  ASSERT_TRUE(run.res) << run.res.error().message();
  EXPECT_EQ(auth.Mints.at("d1"), r.now);
  EXPECT_EQ(auth.At, r.now);
  // Door and Generation describe the minted answer of d1, generation 5. The relay of generation 4
  // that d0 served earlier in the walk shows up in Relays instead.
  EXPECT_EQ(auth.Door, "d1");
  EXPECT_EQ(auth.Generation, 5u);
  EXPECT_EQ(auth.Relays.at("d0"), r.now);
  EXPECT_TRUE(auth.dirty);

  // A minter's unchanged answer renews the mint, though nothing was served.
  Rig r2({{"d0", {.status = 304}}});
  r2.hold({});
  authorityState auth2;
  auth2.Mints["d0"] = r2.now.Add(-3 * base::Hour);
  auth2.At = r2.now.Add(-3 * base::Hour);
  // A door other than d0, so the check below can tell a renewed record from one left alone. At
  // likewise has to move from three hours ago to now.
  auth2.Door = "d9";
  walkRun run2 = Walk(r2, auth2, true, false);
  ASSERT_TRUE(run2.res) << run2.res.error().message();
  EXPECT_EQ(auth2.At, r2.now);
  EXPECT_EQ(auth2.Door, "d0");
  EXPECT_TRUE(auth2.dirty);
}

// The doors that answered 401 are handed over with a flag telling whether another door did answer.
// In the first walk d1's 304 ends the asking before d2, so only d0 is handed over; in the second
// nobody answers, and both are, in the order asked.
TEST(IssuerWalk, UnknownDevicesGoToReregistration) {
  Rig r({{"d0", {.status = 401}}, {"d1", {.status = 304}}, {"d2", {.status = 401}}});
  r.hold({});
  authorityState auth;
  auth.Mints["d1"] = r.now;
  auth.At = r.now;
  walkRun run = Walk(r, auth, false, false);
  ASSERT_TRUE(run.res) << run.res.error().message();
  EXPECT_EQ(run.res->Door, "d1");
  EXPECT_EQ(run.unknown, std::vector<std::string>{"d0"});
  EXPECT_TRUE(run.answered);

  Rig r2({{"d0", {.status = 401}}, {"d1", {.status = 401}}});
  authorityState auth2;
  walkRun run2 = Walk(r2, auth2, false, false);
  EXPECT_FALSE(run2.res);
  EXPECT_EQ(run2.unknown, (std::vector<std::string>{"d0", "d1"}));
  EXPECT_FALSE(run2.answered);
}

// d0's script sets no failure, so an empty asked list means that the earlier busy note alone kept
// the walk from it.
TEST(IssuerWalk, HeldBusyNoteAsksNoDoor) {
  Rig r({{"d0", script{}}});
  BusyError b;
  b.Step = "fetch";
  b.Reason = "service-busy";
  b.RetryAfter = 60 * base::Second;
  b.Err = base::Error("HTTP 429");
  // Noted at the rig's now with a wait of 60 seconds; the walk runs at the same instant, so the
  // whole wait is still ahead.
  r.c.access().noteIssuerBusy(b, syncrig::kClientID, r.now);
  {
    authorityState auth;
    walkRun run = Walk(r, auth, false, false);
    EXPECT_TRUE(run.asked.empty());
    ASSERT_FALSE(run.res);
    const CodeError* ce = base::As<CodeError>(run.res.error());
    ASSERT_NE(ce, nullptr) << run.res.error().message();
    EXPECT_EQ(ce->Reason, "service-busy");
    ExpectLinesInOrder(run.lines, {"configuration: not asked: *"});
  }
  // The same rig, so the note is still in force; only the stored configuration is new, and it
  // turns the failure into a result.
  r.hold({});
  authorityState auth;
  walkRun run = Walk(r, auth, false, false);
  ASSERT_TRUE(run.res) << run.res.error().message();
  EXPECT_TRUE(run.asked.empty());
  EXPECT_EQ(run.lines.back(), "no server answered; using the stored configuration (generation 3 revision 2)");
}

// One walk asks at most one second witness, even when a later door's clock is off again
// after the witness disagreed with the first.
TEST(IssuerWalk, OneSecondClockWitnessPerWalk) {
  const script skewed_404{.status = 404, .dateSkew = 72 * base::Hour};
  // d0 is off by 72 hours and d1 is not, so d1 as witness contradicts it. d2 and d3 are off again,
  // and each would be an occasion to ask another witness.
  Rig r({{"d0", skewed_404}, {"d1", {.status = 404}}, {"d2", skewed_404}, {"d3", skewed_404}});
  r.hold({});
  authorityState auth;
  walkRun run = Walk(r, auth, false, false);
  ASSERT_TRUE(run.res) << run.res.error().message();
  std::vector<std::string> witnesses;
  for (const std::string& l : run.lines) {
    if (l.find("as a second witness") != std::string::npos) witnesses.push_back(l);
  }
  ASSERT_EQ(witnesses.size(), 1u) << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(witnesses[0].starts_with("clock: door d1 was asked for its clock as a second witness")) << witnesses[0];
}

// Each row of the stored fallback, in the table's order; every case fails the rows above it.
TEST(IssuerWalk, StoredFallbackRows) {
  const base::Duration ahead = 72 * base::Hour;
  const std::string later = "2026-03-12T12:00:00Z";  // two days after the rig's now
  // On the device's clock this window opens in two days. A door clock 72 hours ahead is already
  // one day past its start, so in the skewed variant the doors contradict the device and the error
  // blames the device's clock; without skew it says only that the configuration is not valid yet.
  const script not_yet{.served = {.notBefore = later, .expiresAt = "2026-04-20T00:00:00Z"}};
  const script not_yet_skewed{.served = {.notBefore = later, .expiresAt = "2026-04-20T00:00:00Z"}, .dateSkew = ahead};
  const script skewed_404{.status = 404, .dateSkew = ahead};
  // Used in two rows: with doors 72 hours off the result is device_clock, with a door that just
  // says 304 it is configuration-expired. The clock rows come first, so the copy is reported as
  // expired only when the doors do not dispute the clock.
  const syncrig::doc expired{.expiresAt = "2026-03-05T00:00:00Z"};
  const syncrig::doc stored_not_yet{.notBefore = later, .expiresAt = "2026-04-20T00:00:00Z"};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, script>> doors;
    std::optional<syncrig::doc> stored;
    std::string reason;  // the CodeError's reason, "" for none
    std::string text;    // the error text starts so
  } cases[] = {
      {"busy", {{"d0", {.served = {.notBefore = later}}}, {"d1", {.status = 429}}}, std::nullopt, "rate-limited",
       "the NUMIR service is busy (fetch: "},
      {"clock wrong, served window", {{"d0", not_yet_skewed}, {"d1", not_yet_skewed}}, std::nullopt, "device_clock",
       "device_clock: the configuration the NUMIR service served is outside its validity window on this device's clock"},
      {"clock wrong, stored window", {{"d0", skewed_404}, {"d1", skewed_404}}, expired, "device_clock",
       "device_clock: this device's stored configuration is outside its validity window on this device's clock"},
      {"clock wrong, door certificate", {{"d0", {.certNotYet = true}}, {"d1", skewed_404}, {"d2", skewed_404}},
       std::nullopt, "device_clock",
       "device_clock: the certificate of a door is outside its validity window on this device's clock"},
      {"expired copy", {{"d0", {.status = 304}}}, expired, "configuration-expired",
       "configuration-expired: the NUMIR service says nothing is newer than this device's configuration (door d0), "
       "and this device's copy of it has expired; it holds no usable configuration until the service issues a new "
       "one: the stored configuration is no longer usable: "},
      {"served not valid yet", {{"d0", not_yet}}, std::nullopt, "",
       "the NUMIR service answered and the configuration it served is not valid yet on this device's clock; the "
       "doors' own clocks do not confirm that this clock is wrong, and this device holds no usable configuration "
       "(this device holds no configuration): clientgen: "},
      {"stored not valid yet", {{"d0", {.status = 304}}}, stored_not_yet, "",
       "the NUMIR service says nothing is newer than this device's configuration (door d0), and this device's copy of "
       "it is not valid yet on this device's clock; the doors' own clocks do not confirm that this clock is wrong: "
       "the stored configuration is no longer usable: "},
      {"otherwise", {{"d0", {.challenge = "fail"}}}, std::nullopt, "",
       "no NUMIR server answered (challenge: dial tcp: connection refused) and this device holds no usable "
       "configuration: this device holds no configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.doors);
    if (c.stored) r.hold(*c.stored);
    authorityState auth;
    // d0 counts as a minter as of now in every row, so its 304 is the word of a door with
    // authority in the two rows that use it.
    auth.Mints["d0"] = r.now;
    auth.At = r.now;
    walkRun run = Walk(r, auth, false, false);
    ASSERT_FALSE(run.res);
    const std::string text = run.res.error().message();
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    const CodeError* ce = base::As<CodeError>(run.res.error());
    // An error that is no CodeError gives an empty reason here, which is how the last three rows
    // are told from those with a code.
    EXPECT_EQ(ce != nullptr ? ce->Reason : std::string(), c.reason) << text;
  }
}

// The counterpart of the fallback row for a served configuration that is not valid yet: generation
// 4 is refused in the same way, but with a usable generation 3 stored the walk succeeds.
TEST(IssuerWalk, UsableStoredConfigurationAfterRefusals) {
  const script not_yet{.served = {.generation = 4, .notBefore = "2026-03-12T12:00:00Z"}};
  Rig r({{"d0", not_yet}});
  r.hold({});
  authorityState auth;
  walkRun run = Walk(r, auth, false, false);
  ASSERT_TRUE(run.res) << run.res.error().message();
  EXPECT_EQ(run.res->Door, "");
  EXPECT_FALSE(run.res->Fresh);
  ExpectLinesInOrder(run.lines,
                     {"the service answered and its configuration is outside its validity window on this device's "
                      "clock (*",
                      "no server answered; using the stored configuration (generation 3 revision 2)"});
}

// The caller's deadline ends the walk while an answer is held: that answer is used. A
// cancellation abandons the sync, held answer or not.
TEST(IssuerWalk, DeadlineUsesTheHeldAnswerCancellationAbandons) {
  // The end must come while d1 stalls: the cancel waits for d1 to be asked, and the deadline
  // leaves a loaded machine time to get there.
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  // The flag is raised before the wait, so the canceller knows that d1 is being asked and d0's
  // answer is already held. The wait ends with the context; the 10 seconds bound it if the context
  // does not end.
  const script stall{.status = 503, .stall = [stalled](const base::Context& ctx) {
                       *stalled = true;
                       (void)ctx.Done().WaitFor(10 * base::Second);
                     }};
  for (bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    *stalled = false;
    // d0 relays and the walk below runs as overdue, so the answer is held and the walk goes on to
    // d1 instead of ending at d0.
    Rig r({{"d0", {.bodyRelayed = true, .served = {.generation = 4}}}, {"d1", stall}});
    r.hold({});
    base::CancelableContext ctx = deadline ? base::WithTimeout(base::Background(), 3 * base::Second)
                                           : base::WithCancel(base::Background());
    std::thread canceller;
    if (!deadline) {
      canceller = std::thread([&] {
        // At most 1000 waits of 10 ms, about 10 seconds, and then the cancel comes in any case, so
        // the thread ends even if d1 is never asked.
        for (int i = 0; i < 1000 && !*stalled; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ctx.cancel();
      });
    }
    authorityState auth;
    walkRun run = Walk(r, auth, true, false, ctx.ctx);
    // The thread uses ctx by reference, and a std::thread destroyed while joinable ends the
    // program. So it is joined before any ASSERT can leave the loop.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(run.asked, (std::vector<std::string>{"d0", "d1"}));
    if (deadline) {
      ASSERT_TRUE(run.res) << run.res.error().message();
      EXPECT_EQ(run.res->Door, "d0");
      // Fresh tells the held generation 4 from the stored generation 3, which could be used too
      // but must not be preferred.
      EXPECT_TRUE(run.res->Fresh);
      ExpectLinesInOrder(run.lines, {"configuration: the connect's deadline ended the walk while an answer was held; "
                                     "that answer is used, as when the walk's own budget is spent"});
    } else {
      ASSERT_FALSE(run.res);
      EXPECT_EQ(run.res.error().message(), "sync abandoned before the configuration: " + ctx.ctx.Err().message());
    }
    ctx.cancel();
  }
}

}  // namespace
}  // namespace numir::clientflow
