/*
 * Checks the writer by feeding it hand-made observations and comparing, word for word, what its
 * sink receives. RecSink records at once on the calling thread, which suits the table of machine
 * stories and the refusal counts; GateSink blocks its caller, which shows the queue at work
 * between two threads. The small builders fill in only the fields one kind of observation needs,
 * and every time is an offset from t0, so durations come out exact. The word helpers have a test
 * of their own that also sets the process-wide connect time.
 */
#include "cmd/numir-windows-service/diag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/diagjournal/event.h"

namespace numir::service {
namespace diag_test {

// Records what reaches the journal; every event also goes through the journal's own strict
// decoder, which must take it.
struct RecSink : diagSink {
  // Owned by the test, as is next_id, so the records can still be read after the writer has taken
  // the sink. Both must outlive the writer.
  std::vector<std::string>* out;
  int* next_id;
  // Switched by a test in mid-run through a raw pointer to the sink, to make beginnings or events
  // fail separately.
  bool refuse_begin = false, refuse_add = false;
  RecSink(std::vector<std::string>* out, int* next_id) : out(out), next_id(next_id) {}
  base::Status Add(std::string_view id, std::string_view json) override {
    // Decoded before the refusal is considered, so even an event that is then refused must be well
    // formed.
    auto ev = diagjournal::DecodePlatformEvent(json);
    EXPECT_THAT(ev, base::testing::IsOk()) << json;
    if (refuse_add) return base::Fail(base::NewError("full"));
    out->push_back(std::string(id) + " " + std::string(json));
    return base::Ok();
  }
  base::Status Begin(std::string_view id, std::string_view trig, std::string_view parent) override {
    if (refuse_begin) return base::Fail(base::NewError("closed"));
    out->push_back("BEGIN " + std::string(id) + " " + std::string(trig) + " parent=" + std::string(parent));
    return base::Ok();
  }
  // Counts up before use, so the first id is "a1". An id is spent even when the Begin that follows
  // is refused.
  std::string NewID() override { return base::Sprintf("a%d", static_cast<int64_t>(++*next_id)); }
};

// A fixed base instead of the current time, so that expected durations can be written as plain
// numbers.
base::Time t0 = base::Time::FromUnix(1767225600);

// Rung, node, transport and outer kind are left at their defaults, which is why events from a bare
// transition carry the path in kPath. Without at_ms the time is t0 itself, and a duration between
// two such transitions is zero.
windowsfsm::Observation tr(std::string to, std::string why = "", int64_t at_ms = 0) {
  windowsfsm::Observation o;
  o.Kind = "transition";
  o.To = std::move(to);
  o.Why = std::move(why);
  o.At = t0.Add(at_ms * base::Millisecond);
  return o;
}
// The time is required here because a step's only timing use is a difference: "configure-engine"
// at 100 and "handshake" at 350 make a 250 ms tunnel start.
windowsfsm::Observation st(std::string step, int64_t at_ms) {
  windowsfsm::Observation o;
  o.Kind = "step";
  o.Step = std::move(step);
  o.At = t0.Add(at_ms * base::Millisecond);
  return o;
}
windowsfsm::Observation net(bool invalidating) {
  windowsfsm::Observation o;
  o.Kind = "network";
  o.Invalidating = invalidating;
  o.At = t0;
  return o;
}

// The observation as the machine fills it on a rung of its ladder.
windowsfsm::Observation onRung(windowsfsm::Observation o, int64_t rung, std::string node, std::string transport,
                               std::string outer = "") {
  // Overwrites just the ladder's fields and returns the observation, so it can wrap tr, st or
  // carried.
  o.Rung = rung;
  o.NodeID = std::move(node);
  o.TransportID = std::move(transport);
  o.OuterKind = std::move(outer);
  return o;
}
// CarryFull stays unset, so this is the fast proof, whose failure is classed as CARRY_STALL.
windowsfsm::Observation carried(bool ok, int64_t ms) {
  windowsfsm::Observation o;
  o.Kind = "carry";
  o.At = t0;
  o.CarryOK = ok;
  o.CarryMs = ms;
  return o;
}
windowsfsm::Observation fullRun(bool ok, bool neutral) {
  windowsfsm::Observation o = carried(ok, 30000);
  o.CarryFull = true;
  o.CarryNeutral = neutral;
  // One word of each sort: a known pass, an unknown word that must become "UNKNOWN", an empty one
  // that must vanish from the JSON, and a leak that must be kept. The checks not listed must be
  // absent as well.
  o.CarryChecks = {{"smallHttps", "PASS"}, {"body1MiB", "half-done"}, {"dnsTunnel", ""}, {"dnsLeak", "LEAK"}};
  return o;
}
windowsfsm::Observation withDoc(windowsfsm::Observation o) {
  // In order the generation, revision, publication and digest. The expected config shows them as
  // generation 7, revision 42 and publicationRevision 3, so a mix-up of two numbers would be seen.
  o.Doc = {7, 42, 3, "sha256:ab"};
  return o;
}

// The path of an observation that never went through onRung: rung 0, no doorId because the node is
// empty, and family "awg" because both outer kind and transport id are empty.
const std::string kPath = R"("path":{"transportFamily":"awg","candidateIndex":0,"candidateSource":"ladder"})";

// Each case is a short life of the machine, run through a fresh writer and compared with the
// complete journal it should leave.
TEST(DiagWriter, AttemptsFollowTheMachine) {
  struct Case {
    const char* what;
    std::vector<windowsfsm::Observation> obs;
    // One string per write, in order: "BEGIN id trigger parent=..." for a new attempt, or the id
    // followed by the event's JSON.
    std::vector<std::string> want;
  };
  // Where a duration is missing from the expected JSON, it was zero: the empty field is left out.
  // In the first case the attempt starts at PROTECTING, at 0, and not at STARTING, so CONNECTED at
  // 1500 gives 1500 ms, and the second CONNECTED at 2000 adds nothing. In the fallback cases the
  // recovery's reason decides: "the ladder ran out" names no cause and takes the class kept from
  // the fallback, AWG_FAIL, while "held down" replaces the kept NTLS_FAIL with
  // ALL_CANDIDATES_DEAD.
  const Case cases[] = {
      {"one CONNECTED per attempt, timed from its start",
       {tr("STARTING"), tr("PROTECTING", "", 0), tr("DISCOVERING"), tr("CONNECTED", "", 1500), tr("CONNECTED", "", 2000)},
       {"BEGIN a1 system parent=",
        "a1 {\"stage\":\"CONNECTED\",\"origin\":\"service\"," + kPath +
            ",\"result\":{\"success\":true,\"durationMs\":1500,\"stageReached\":\"CONNECTED\",\"outcome\":\"connected\"}}"}},
      {"the engine's steps and the handshake's time",
       {tr("CONNECTING"), st("permit-node", 10), st("configure-engine", 100), st("handshake", 350)},
       {"BEGIN a1 system parent=", "a1 {\"stage\":\"CANDIDATE_START\",\"origin\":\"service\"," + kPath + "}",
        "a1 {\"stage\":\"TUNNEL_START\",\"origin\":\"service\"," + kPath + "}",
        "a1 {\"stage\":\"TUNNEL_UP\",\"origin\":\"service\"," + kPath + ",\"result\":{\"success\":true,\"durationMs\":250}}"}},
      {"a failure on rung 2: the fallback names the rung and its door, its class carries into the recovery",
       {tr("CONNECTING"), onRung(tr("FAILING_OVER", "no handshake within the window on rung 2 (awg)"), 2, "node-7", "awg-2"),
        onRung(tr("RECOVERING", "the ladder ran out"), 2, "node-7", "awg-2")},
       {"BEGIN a1 system parent=",
        "a1 {\"stage\":\"FALLBACK\",\"origin\":\"service\",\"path\":{\"doorId\":\"node-7\",\"transportFamily\":\"awg\","
        "\"candidateIndex\":2,\"candidateSource\":\"ladder\",\"fallbackFrom\":\"rung:2\"},"
        "\"result\":{\"success\":false,\"failureClass\":\"AWG_FAIL\"}}",
        "a1 {\"stage\":\"DORMANT\",\"origin\":\"service\",\"result\":{\"failureClass\":\"AWG_FAIL\",\"outcome\":\"dormant\"}}",
        "a1 {\"stage\":\"ATTEMPT_END\",\"origin\":\"service\",\"result\":{\"failureClass\":\"AWG_FAIL\",\"outcome\":\"dormant\"}}"}},
      {"the family is the rung's: an ntls rung's fallback, then every rung held down",
       {tr("CONNECTING"), onRung(tr("FAILING_OVER", "no handshake within the window on rung 1 (ntls)"), 1, "node-2", "t-1", "ntls"),
        onRung(tr("RECOVERING", "every rung of the ladder is held down"), 1, "node-2", "t-1", "ntls")},
       {"BEGIN a1 system parent=",
        "a1 {\"stage\":\"FALLBACK\",\"origin\":\"service\",\"path\":{\"doorId\":\"node-2\",\"transportFamily\":\"ntls\","
        "\"candidateIndex\":1,\"candidateSource\":\"ladder\",\"fallbackFrom\":\"rung:1\"},"
        "\"result\":{\"success\":false,\"failureClass\":\"NTLS_FAIL\"}}",
        "a1 {\"stage\":\"DORMANT\",\"origin\":\"service\",\"result\":{\"failureClass\":\"ALL_CANDIDATES_DEAD\",\"outcome\":\"dormant\"}}",
        "a1 {\"stage\":\"ATTEMPT_END\",\"origin\":\"service\",\"result\":{\"failureClass\":\"ALL_CANDIDATES_DEAD\",\"outcome\":\"dormant\"}}"}},
      {"the candidate carries the document's identity; carry proofs are recorded",
       {tr("CONNECTING"), withDoc(onRung(st("configure-engine", 100), 1, "node-2", "xray-1")),
        withDoc(onRung(carried(false, 900), 1, "node-2", "xray-1")), onRung(carried(true, 1200), 1, "node-2", "xray-1")},
       {"BEGIN a1 system parent=",
        "a1 {\"stage\":\"CANDIDATE_START\",\"origin\":\"service\",\"config\":{\"revision\":42,\"generation\":7,"
        "\"publicationRevision\":3,\"docDigest\":\"sha256:ab\"},\"path\":{\"doorId\":\"node-2\",\"transportFamily\":\"xray\","
        "\"candidateIndex\":1,\"candidateSource\":\"ladder\"}}",
        "a1 {\"stage\":\"TUNNEL_START\",\"origin\":\"service\",\"path\":{\"doorId\":\"node-2\",\"transportFamily\":\"xray\","
        "\"candidateIndex\":1,\"candidateSource\":\"ladder\"}}",
        "a1 {\"stage\":\"CARRY_PROOF\",\"origin\":\"service\",\"config\":{\"revision\":42,\"generation\":7,"
        "\"publicationRevision\":3,\"docDigest\":\"sha256:ab\"},\"path\":{\"doorId\":\"node-2\",\"transportFamily\":\"xray\","
        "\"candidateIndex\":1,\"candidateSource\":\"ladder\"},\"result\":{\"success\":false,\"failureClass\":\"CARRY_STALL\","
        "\"durationMs\":900,\"carryProof\":false,\"proofKind\":\"win_fast_64k\"}}",
        "a1 {\"stage\":\"CARRY_PROOF\",\"origin\":\"service\",\"path\":{\"doorId\":\"node-2\",\"transportFamily\":\"xray\","
        "\"candidateIndex\":1,\"candidateSource\":\"ladder\"},\"result\":{\"success\":true,\"durationMs\":1200,"
        "\"carryProof\":true,\"proofKind\":\"win_fast_64k\"}}"}},
      {"a carry proof with no attempt open records nothing", {carried(true, 5)}, {}},
      {"the full acceptance run: a neutral verdict, its checks normalised, then a failed one",
       {tr("CONNECTED"), fullRun(false, true), fullRun(false, false)},
       {"BEGIN a1 system parent=", "a1 {\"stage\":\"CONNECTED\",\"origin\":\"service\"," + kPath +
                                       ",\"result\":{\"success\":true,\"stageReached\":\"CONNECTED\",\"outcome\":\"connected\"}}",
        "a1 {\"stage\":\"CARRY_PROOF\",\"origin\":\"service\"," + kPath +
            ",\"result\":{\"durationMs\":30000,\"neutral\":true,\"proofKind\":\"win_full_carry\","
            "\"checks\":{\"smallHttps\":\"PASS\",\"body1MiB\":\"UNKNOWN\",\"dnsLeak\":\"LEAK\"}}}",
        "a1 {\"stage\":\"CARRY_PROOF\",\"origin\":\"service\"," + kPath +
            ",\"result\":{\"success\":false,\"durationMs\":30000,\"carryProof\":false,\"proofKind\":\"win_full_carry\","
            "\"checks\":{\"smallHttps\":\"PASS\",\"body1MiB\":\"UNKNOWN\",\"dnsLeak\":\"LEAK\"}}}"}},
      {"a dormant end links the next attempt",
       {tr("DISCOVERING"), tr("RECOVERING", "every rung of the ladder is held down"), tr("DISCOVERING")},
       {"BEGIN a1 system parent=",
        "a1 {\"stage\":\"DORMANT\",\"origin\":\"service\",\"result\":{\"failureClass\":\"ALL_CANDIDATES_DEAD\",\"outcome\":\"dormant\"}}",
        "a1 {\"stage\":\"ATTEMPT_END\",\"origin\":\"service\",\"result\":{\"failureClass\":\"ALL_CANDIDATES_DEAD\",\"outcome\":\"dormant\"}}",
        "BEGIN a2 dormant_retry parent=a1",
        "a2 {\"stage\":\"RECOVERY_START\",\"origin\":\"service\",\"detail\":\"dormant_retry\"}"}},
      {"a connected attempt that recovers",
       {tr("CONNECTED"), tr("RECOVERING", "the tunnel stopped carrying"), tr("PROTECTING")},
       {"BEGIN a1 system parent=", "a1 {\"stage\":\"CONNECTED\",\"origin\":\"service\"," + kPath +
                                       ",\"result\":{\"success\":true,\"stageReached\":\"CONNECTED\",\"outcome\":\"connected\"}}",
        "a1 {\"stage\":\"DISCONNECTED\",\"origin\":\"service\",\"result\":{\"failureClass\":\"CARRY_STALL\",\"outcome\":\"failed\"}}",
        "a1 {\"stage\":\"ATTEMPT_END\",\"origin\":\"service\",\"result\":{\"failureClass\":\"CARRY_STALL\",\"outcome\":\"failed\"}}",
        "BEGIN a2 recovery parent=a1", "a2 {\"stage\":\"RECOVERY_START\",\"origin\":\"service\",\"detail\":\"recovery\"}"}},
      {"another place chosen while connected",
       {tr("CONNECTED"), tr("RECOVERING", "the person chose another place: de"), tr("DISCOVERING")},
       {"BEGIN a1 system parent=", "a1 {\"stage\":\"CONNECTED\",\"origin\":\"service\"," + kPath +
                                       ",\"result\":{\"success\":true,\"stageReached\":\"CONNECTED\",\"outcome\":\"connected\"}}",
        "a1 {\"stage\":\"DISCONNECTED\",\"origin\":\"service\",\"result\":{\"cancellationClass\":\"user\",\"neutral\":true},"
        "\"detail\":\"user\"}",
        "a1 {\"stage\":\"ATTEMPT_END\",\"origin\":\"service\",\"result\":{\"cancellationClass\":\"user\",\"neutral\":true,"
        "\"outcome\":\"superseded\"}}",
        "BEGIN a2 user parent=a1"}},
      {"the user turns it off before it connected",
       {tr("PROTECTING"), tr("STOPPING", "the user turned NUMIR off: tray"), tr("STOPPED"), tr("PROTECTING")},
       {"BEGIN a1 system parent=",
        "a1 {\"stage\":\"CANCELLED\",\"origin\":\"service\",\"result\":{\"failureClass\":\"LOCAL_CANCEL\","
        "\"cancellationClass\":\"user\",\"neutral\":true},\"detail\":\"user\"}",
        "a1 {\"stage\":\"ATTEMPT_END\",\"origin\":\"service\",\"result\":{\"cancellationClass\":\"user\",\"neutral\":true,"
        "\"outcome\":\"cancelled\"}}",
        "BEGIN a2 system parent="}},
      {"a stale document's doors",
       {tr("DISCOVERING"), tr("RECOVERING", "the stored document's doors look dark"), tr("DISCOVERING")},
       {"BEGIN a1 system parent=",
        "a1 {\"stage\":\"CANCELLED\",\"origin\":\"service\",\"result\":{\"failureClass\":\"LOCAL_CANCEL\","
        "\"cancellationClass\":\"stale\",\"neutral\":true},\"detail\":\"stale\"}",
        "a1 {\"stage\":\"ATTEMPT_END\",\"origin\":\"service\",\"result\":{\"cancellationClass\":\"stale\",\"neutral\":true,"
        "\"outcome\":\"superseded\"}}",
        "BEGIN a2 system parent=a1"}},
      {"blocked ends the attempt and the link",
       {tr("DISCOVERING"), tr("RECOVERING", "x"), tr("BLOCKED"), tr("DISCOVERING"), tr("BLOCKED")},
       {"BEGIN a1 system parent=",
        "a1 {\"stage\":\"DORMANT\",\"origin\":\"service\",\"result\":{\"failureClass\":\"UNKNOWN\",\"outcome\":\"dormant\"}}",
        "a1 {\"stage\":\"ATTEMPT_END\",\"origin\":\"service\",\"result\":{\"failureClass\":\"UNKNOWN\",\"outcome\":\"dormant\"}}",
        "BEGIN a2 system parent=", "a2 {\"stage\":\"ATTEMPT_END\",\"origin\":\"service\",\"result\":{\"outcome\":\"refused\"}}"}},
      {"network changes count only while an attempt is open and only when they invalidate",
       {net(true), tr("PROTECTING"), net(false), net(true), net(true)},
       {"BEGIN a1 system parent=",
        "a1 {\"stage\":\"NETWORK_CHANGED\",\"origin\":\"service\",\"network\":{\"kind\":\"unknown\",\"carrierAvailable\":false,"
        "\"ipFamily\":\"unknown\",\"networkEpoch\":2,\"changedDuringAttempt\":true}}",
        "a1 {\"stage\":\"NETWORK_CHANGED\",\"origin\":\"service\",\"network\":{\"kind\":\"unknown\",\"carrierAvailable\":false,"
        "\"ipFamily\":\"unknown\",\"networkEpoch\":3,\"changedDuringAttempt\":true}}"}},
      {"steps and stops with no attempt record nothing",
       {st("configure-engine", 0), tr("STOPPING", "the service is shutting down"), tr("STARTING"), tr("DEGRADED")},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Starts again for each case, so the first attempt is a1 and its successor a2 throughout the
    // table.
    int ids = 0;
    // The trigger function always says "system", so a different word after BEGIN can only come
    // from the link that the previous attempt left. The missing log function is allowed: the
    // constructor puts in an empty one.
    diagWriter w(std::make_unique<RecSink>(&got, &ids), [](base::Time) { return std::string("system"); }, nullptr);
    for (const auto& o : c.obs) w.Observe(o);
    // The whole list is compared, so an extra event or a changed order fails as surely as a
    // missing one. No flush is needed because this sink is written to directly.
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Follows one writer through syncs, a refused beginning and a long run of refused events; the
// order matters, because the refusal count and the ids carry on from step to step.
TEST(DiagWriter, SyncsAndRefusals) {
  std::vector<std::string> got;
  int ids = 0;
  std::vector<std::string> lines;
  auto sink = std::make_unique<RecSink>(&got, &ids);
  // Stays valid to the end of the test, as the writer keeps the sink until it is destroyed.
  RecSink* s = sink.get();
  diagWriter w(std::move(sink), diagTrigger, [&](std::string_view l) { lines.emplace_back(l); });
  w.Sync(true, 1, 2, 3, base::Second);  // no attempt: nothing
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(w.currentAttempt(), "");

  // A refused beginning opens no attempt; the next transition tries again.
  s->refuse_begin = true;
  // The sink hands out a1 for this try, and the refusal makes the count 1. The next try therefore
  // opens a2.
  w.Observe(tr("PROTECTING"));
  EXPECT_EQ(w.currentAttempt(), "");
  s->refuse_begin = false;
  w.Observe(tr("DISCOVERING"));
  EXPECT_EQ(w.currentAttempt(), "a2");
  // The arguments are generation, revision and publication, in that order: 7, 8 and 9.
  w.Sync(true, 7, 8, 9, 1500 * base::Millisecond);
  // The zeros must not turn up in the journal: a failed sync has no config at all.
  w.Sync(false, 0, 0, 0, 20 * base::Millisecond);
  // The beginning of a2 and the two syncs. The beginning's text is not compared, since its trigger
  // comes from diagTrigger and so from process-wide state.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1],
            "a2 {\"stage\":\"CONFIG_SYNC_END\",\"origin\":\"service\",\"config\":{\"revision\":8,\"generation\":7,"
            "\"source\":\"synced\",\"publicationRevision\":9},\"result\":{\"success\":true,\"durationMs\":1500}}");
  EXPECT_EQ(got[2],
            "a2 {\"stage\":\"CONFIG_SYNC_END\",\"origin\":\"service\",\"result\":{\"success\":false,"
            "\"failureClass\":\"CONFIG_SYNC_FAIL\",\"durationMs\":20}}");

  // 250 refused events: told at the 1st, the 100th and the 200th (the refused Begin was the 1st).
  s->refuse_add = true;
  // Each invalidating change makes one event, and each is refused: 249 of them plus the refused
  // Begin make 250. The 100th refusal is the 99th pass of this loop, so its line already says
  // "full".
  for (int i = 0; i < 249; ++i) w.Observe(net(true));
  EXPECT_EQ(w.refused(), 250);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "diagnostics: the journal did not take an event (1 so far): closed",
                       "diagnostics: the journal did not take an event (100 so far): full",
                       "diagnostics: the journal did not take an event (200 so far): full",
                   }));
  EXPECT_EQ(w.currentAttempt(), "a2");  // a refused event changes nothing else
}

TEST(DiagWords, FamiliesClassesTriggersAndCuts) {
  struct Fam {
    const char *kind, *transport, *want;
  };
  // The first row shows that the outer kind beats a transport id naming another family.
  // "webcarrier" is a kind without a family of its own, hence "other", and "eu-XHTTP-2" shows that
  // ids are matched whatever their case.
  for (const Fam& f : std::initializer_list<Fam>{{"ntls", "xhttp-1", "ntls"},
                                                 {"vision", "", "xray"},
                                                 {"xhttp", "", "xhttp"},
                                                 {"webcarrier", "", "other"},
                                                 {"", "eu-XHTTP-2", "xhttp"},
                                                 {"", "xray-reality", "xray"},
                                                 {"", "awg-nl-1", "awg"}}) {
    EXPECT_EQ(diagFamily(f.kind, f.transport), f.want) << f.kind << "/" << f.transport;
  }
  struct Cls {
    // fail is what diagFailClass makes of reason and family; recovery is what diagRecoveryClass
    // makes of the same two and last.
    const char *reason, *last, *family, *fail, *recovery;
  };
  // The first row's capitals are understood by diagFailClass, which lowers the case, but not by
  // diagRecoveryClass, which compares as written and, with no last failure, ends at "UNKNOWN". In
  // the last three rows a last failure is present: "stopped carrying" and "held down" override it,
  // and only "the ladder ran out" lets XRAY_FAIL through.
  for (const Cls& c : std::initializer_list<Cls>{
           {"No Handshake within the window", "", "ntls", "NTLS_FAIL", "UNKNOWN"},
           {"no handshake within the window", "", "xhttp", "XHTTP_FAIL", "XHTTP_FAIL"},
           {"no handshake", "", "other", "UNKNOWN", "UNKNOWN"},
           {"the tunnel stopped carrying", "AWG_FAIL", "awg", "CARRY_STALL", "CARRY_STALL"},
           {"every rung is held down", "AWG_FAIL", "awg", "UNKNOWN", "ALL_CANDIDATES_DEAD"},
           {"the ladder ran out", "XRAY_FAIL", "awg", "UNKNOWN", "XRAY_FAIL"},
       }) {
    EXPECT_EQ(diagFailClass(c.reason, c.family), c.fail) << c.reason;
    EXPECT_EQ(diagRecoveryClass(c.reason, c.last, c.family), c.recovery) << c.reason;
  }

  // This sets the value for the whole process, so a later test in the same run that uses
  // diagTrigger sees it too.
  noteUserConnect(t0);
  // The last millisecond inside the window; the next line's 60000 is the first one outside,
  // because the comparison is strict.
  EXPECT_EQ(diagTrigger(t0.Add(59999 * base::Millisecond)), "user");
  EXPECT_EQ(diagTrigger(t0.Add(60 * base::Second)), "system");
  // The difference is minus 3600000 ms, which is below the limit as well.
  EXPECT_EQ(diagTrigger(t0.Add(-base::Hour)), "user");  // the clock was set back

  EXPECT_EQ(cutLabel("d\xc3\xa9sktop", 2), "d");  // byte 2 is inside the two-byte character
  // One byte for the d and two for the accented letter: the cut falls exactly between characters
  // and nothing more is dropped.
  EXPECT_EQ(cutLabel("d\xc3\xa9sktop", 3), "d\xc3\xa9");
  // A length equal to the limit counts as fitting.
  EXPECT_EQ(cutLabel("host", 4), "host");
  // The only character takes three bytes. Neither two bytes nor one of it is valid, so the cut
  // shrinks to nothing.
  EXPECT_EQ(cutLabel("\xe2\x80\x94", 2), "");
}

// A journal that holds every write until the test lets it go.
struct GateSink : diagSink {
  std::mutex mu;
  std::condition_variable cv;
  // Once let has set it, it stays set, and later writes pass without stopping.
  bool open = false;
  std::vector<std::string> got;
  bool refuse = false;
  // How many writes stand at the gate now; awaitWaiter watches it.
  int waiting = 0;
  // Until a write waits at the gate.
  bool awaitWaiter() {
    std::unique_lock l(mu);
    // The limit of 30 seconds turns a task that never arrives into a failed assertion instead of a
    // test that hangs.
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return waiting > 0; });
  }
  void let() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  base::Status wait(std::string rec) {
    std::unique_lock l(mu);
    ++waiting;
    // Wakes awaitWaiter, which shares this condition with the gate; the wait below then releases
    // the mutex, so let can get in.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --waiting;
    got.push_back(std::move(rec));
    // Recorded first and refused afterwards, so a refused write is found in got as well.
    if (refuse) return base::Fail(base::NewError("disk full"));
    return base::Ok();
  }
  base::Status Add(std::string_view id, std::string_view json) override {
    // The first 28 characters are enough to name the stage: 10 up to the opening quote of its
    // value, 15 for CANDIDATE_START and 3 more. A shorter name shows a little of the next field,
    // as in the "ori" after TUNNEL_START.
    return wait(std::string(id) + " " + std::string(json).substr(0, 28));
  }
  base::Status Begin(std::string_view id, std::string_view trig, std::string_view) override {
    return wait("BEGIN " + std::string(id) + " " + std::string(trig));
  }
  // Always the same id, which is enough because the test opens a single attempt.
  std::string NewID() override { return "a1"; }
};

// The machine calls the writer under its own lock: the journal's writes wait on a task of
// their own, in order, and what the journal refuses there is counted as before.
TEST(DiagWriter, QueuedJournalWritesLeaveTheMachinesStepAtOnce) {
  auto gate = std::make_unique<GateSink>();
  GateSink* g = gate.get();
  // A small limit, so that a handful of events fills the queue.
  auto q = std::make_unique<queuedSink>(std::move(gate), 4);
  queuedSink* queue = q.get();
  // Declared before the writer and so destroyed after it: the writer's destructor still lets the
  // queue finish, and a refusal then may add a line here.
  std::vector<std::string> lines;
  diagWriter w(std::move(q), [](base::Time) { return std::string("user"); },
               [&](std::string_view l) { lines.emplace_back(l); });
  // Set before the first write, as the queue requires. Capturing the writer by reference holds
  // because its destructor finishes the queue before the writer's own members go.
  queue->onRefused([&w](const base::Error& e) { w.refusedLater(e); });
  w.Observe(tr("PROTECTING"));  // the journal holds the gate closed: this returns all the same
  // Without this the count below would be uncertain: the Begin must have left the queue and
  // reached the gate, so that it no longer takes one of the four places.
  ASSERT_TRUE(g->awaitWaiter());
  // Two writes, CANDIDATE_START and TUNNEL_START; with the network change after it, three places
  // are taken.
  w.Observe(st("configure-engine", 10));
  w.Observe(net(true));
  EXPECT_EQ(w.currentAttempt(), "a1");
  // One write is under way and three wait: the queue has room for one more, then refuses.
  for (int i = 0; i < 4; ++i) w.Observe(net(true));
  // Of the four changes just sent, the first takes the last place and the other three are refused
  // on the spot.
  EXPECT_EQ(w.refused(), 3);
  g->let();
  // Needed before got is read: it returns when the five accepted writes have passed through the
  // sink.
  w.flush();
  // What was taken, in the order it was made.
  EXPECT_THAT(g->got, ::testing::ElementsAre("BEGIN a1 user", "a1 {\"stage\":\"CANDIDATE_START\",\"",
                                             "a1 {\"stage\":\"TUNNEL_START\",\"ori",
                                             "a1 {\"stage\":\"NETWORK_CHANGED\",\"",
                                             "a1 {\"stage\":\"NETWORK_CHANGED\",\""));
  // Three by now, all from the full queue; the next refusal comes from the sink itself.
  const int64_t before = w.refused();
  g->refuse = true;
  w.Observe(net(true));
  // The count can be checked right after this, because the task reports a refusal before it marks
  // the write as done.
  w.flush();
  EXPECT_EQ(w.refused(), before + 1) << "a refusal on the task counts";
  // The prefix stands twice because the queue's own error begins with it and the writer's log line
  // puts it in front again. Refusals 2 to 4 give no line.
  EXPECT_EQ(lines.front(),
            "diagnostics: the journal did not take an event (1 so far): diagnostics: 4 journal writes are waiting already");
}

}  // namespace diag_test
}  // namespace numir::service
