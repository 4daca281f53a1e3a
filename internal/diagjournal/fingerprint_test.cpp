/*
 * Checks the fingerprint functions by building event lists by hand and comparing the resulting
 * fields. The Attempt builder appends an event and returns a reference, through which a test fills
 * in config, result or detail. The Fingerprint tests cover outcome, times, candidates and
 * counters, and the CarryState tests cover proof states, merged checks and full-carry verdicts.
 * The table-driven tests start each attempt with ATTEMPT_START and print the case's text on a
 * mismatch.
 */
#include "internal/diagjournal/fingerprint.h"

#include <functional>

#include "internal/base/testing.h"

namespace numir::diagjournal {
namespace fingerprint_test {

// A small builder for an attempt's events: each call appends one event at elapsed ms.
class Attempt {
 public:
  // The reference points into the vector, so it must be used before the next Add, which may move
  // the events. Schema 4 puts the attempt on the branch of c2Fingerprint that reports recorded
  // checks.
  Event& Add(std::string_view stage, int64_t ms) {
    Event e;
    e.schema_version = 4;
    e.attempt_id = "at_abcdefghijklmnopqrst";
    e.event_seq = static_cast<int64_t>(events.size()) + 1;
    e.elapsed_ms = ms;
    e.wall_time_coarse = "2026-03-07T14:05Z";
    e.stage = std::string(stage);
    events.push_back(e);
    return events.back();
  }
  Event& Cand(std::string_view stage, int64_t ms, std::string_view source, int64_t index) {
    Event& e = Add(stage, ms);
    e.path = Path{};
    e.path->candidate_source = std::string(source);
    e.path->candidate_index = index;
    e.path->transport_family = "xray";
    return e;
  }
  // Sets carry_proof and leaves success alone, so a false carry is the failure sign here. Proofs
  // that use the defaults share the key ladder/1.
  Event& Proof(int64_t ms, std::string_view kind, std::optional<bool> carry, std::string_view source = "ladder",
               int64_t index = 1) {
    Event& e = Cand("CARRY_PROOF", ms, source, index);
    e.result = ResultRec{};
    e.result->proof_kind = std::string(kind);
    e.result->carry_proof = carry;
    return e;
  }
  std::vector<Event> events;
};

ResultRec Res(std::optional<bool> success, int64_t durationMs = 0) {
  ResultRec r;
  r.success = success;
  r.duration_ms = durationMs;
  return r;
}

// The cases pin the priority of the outcome branches, including pairs of signs that compete with
// each other.
TEST(Fingerprint, Outcomes) {
  struct Case {
    std::string what;
    std::function<void(Attempt&)> build;
    bool older;
    std::string outcome, final_failure;
  } cases[] = {
      {"tunnel up without CONNECTED falls through", [](Attempt& a) {
         // TUNNEL_UP sets the flag, but without CONNECTED the no-carry branch is not taken and the
         // end decides.
         a.Add("TUNNEL_UP", 10);
         a.Add("ATTEMPT_END", 20);
       }, false, "FAILED", ""},
      {"cancelled by the end's word", [](Attempt& a) {
         a.Add("ATTEMPT_END", 20).result = ResultRec{};
         a.events.back().result->outcome = "cancelled";
       }, false, "CANCELLED", ""},
      {"connected outranks a cancelled end", [](Attempt& a) {
         // The CONNECTED event is tested before the end's word. No failure class was recorded, so
         // the outcome's name also becomes the final failure.
         a.Add("TUNNEL_UP", 10);
         a.Add("CONNECTED", 11);
         a.Add("ATTEMPT_END", 20).result = ResultRec{};
         a.events.back().result->outcome = "cancelled";
       }, false, "TUNNEL_UP_NO_CARRY", "TUNNEL_UP_NO_CARRY"},
      {"superseded", [](Attempt& a) {
         a.Add("ATTEMPT_END", 20).result = ResultRec{};
         a.events.back().result->outcome = "superseded";
       }, false, "SUPERSEDED", ""},
      {"dormant", [](Attempt& a) { a.Add("DORMANT", 5); }, false, "DORMANT", ""},
      {"failed with its class", [](Attempt& a) {
         // The end below has no result, so the class from this TCP_END is still the last one and
         // is reported.
         a.Cand("TCP_END", 5, "ladder", 1).result = ResultRec{};
         a.events.back().result->failure_class = "TCP_TIMEOUT";
         a.Add("ATTEMPT_END", 9);
       }, false, "FAILED", "TCP_TIMEOUT"},
      {"carried", [](Attempt& a) {
         a.Add("CONNECTED", 5);
         a.Proof(6, "win_fast_64k", true);
       }, false, "CONNECTED_WITH_CARRY", ""},
      {"newest unfinished", [](Attempt& a) { a.Add("TCP_START", 5); }, false, "IN_PROGRESS", ""},
      {"older unfinished", [](Attempt& a) { a.Add("TCP_START", 5); }, true, "INTERRUPTED", ""},
  };
  for (const Case& c : cases) {
    Attempt a;
    a.Add("ATTEMPT_START", 0);
    c.build(a);
    Fingerprint fp = fingerprint(std::nullopt, a.events, c.older);
    EXPECT_EQ(fp.outcome, c.outcome) << c.what;
    EXPECT_EQ(fp.final_failure, c.final_failure) << c.what;
  }
}

TEST(Fingerprint, TotalsAndSessionEnd) {
  Attempt a;
  a.Add("ATTEMPT_START", 0);
  a.Add("CONNECTED", 2000);
  // An event long after the connection: total_ms stays at 2000 while session_ms follows the last
  // event to 90000.
  a.Add("TCP_START", 90000);
  Fingerprint newest = fingerprint(std::nullopt, a.events, false);
  EXPECT_EQ(newest.total_ms, 2000);
  EXPECT_EQ(newest.session_ms, 90000);
  EXPECT_EQ(newest.session_end, "");
  // The same events read as an older attempt show a connection with neither an end nor a
  // DISCONNECTED event.
  EXPECT_EQ(fingerprint(std::nullopt, a.events, true).session_end, "unrecorded");

  Attempt f;
  f.Add("ATTEMPT_START", 0);
  // The end is also the last event, so nothing follows total_ms and session_ms is 0.
  f.Add("ATTEMPT_END", 4000);
  Fingerprint failed = fingerprint(std::nullopt, f.events, true);
  EXPECT_EQ(failed.total_ms, 4000);
  EXPECT_EQ(failed.session_ms, 0);
  EXPECT_EQ(failed.session_end, "");
}

TEST(Fingerprint, CandidatesAndCounters) {
  Attempt a;
  a.Add("ATTEMPT_START", 0);
  a.Add("CONFIG_SYNC_END", 1).config = Config{};
  a.events.back().config->revision = 7;
  a.events.back().config->trial_state = "staged";
  // This second config has no revision set, so the 7 above is still the one stamped on the
  // candidates.
  a.Add("CONFIG_TRIAL", 2).config = Config{};
  a.events.back().config->trial_state = "unknown";
  // Two starts of one candidate make two entries, and the TCP_END that follows goes to the second.
  a.Cand("CANDIDATE_START", 3, "ladder", 1);
  a.Cand("CANDIDATE_START", 4, "ladder", 1);
  a.Cand("TCP_END", 5, "ladder", 1).result = Res(false, 300);
  // Opens the third entry without counting a dial. The TLS_END from ladder with the same index
  // renames it, so dialed ends at 3: two ladder starts and this promotion.
  a.Cand("CANDIDATE_START", 6, "standby", 2);
  a.Cand("TLS_END", 7, "ladder", 2).result = Res(true, 120);
  a.Add("NETWORK_CHANGED", 8).detail = "tether_on";
  // The closing empty braces leave the optional fields unset, tethering among them, so the value
  // from tether_on stays.
  a.Add("NETWORK_SNAPSHOT", 9).network = Network{"wifi", "", "", false, "dual", 1, false, {}, {}, {}, {}, {}};
  // This detail is not a tether word, so it makes up the single network change; tether_on went to
  // tether_changes.
  a.Add("NETWORK_CHANGED", 10).detail = "wifi";
  Event& fb = a.Add("FALLBACK", 11);
  fb.path = Path{};
  fb.path->fallback_from = "v2";
  fb.path->fallback_to = "ladder";
  // Without a path it cannot be the move from v2 to the ladder, so it is the one plain fallback
  // counted.
  a.Add("FALLBACK", 12);
  Fingerprint fp = fingerprint(std::nullopt, a.events, false);
  EXPECT_EQ(fp.trial_state, "staged") << "unknown never replaces a state";
  ASSERT_EQ(fp.candidates.size(), 3u);
  EXPECT_EQ(fp.candidates[0].furthest, "");
  EXPECT_EQ(fp.candidates[1].tcp_ms, 0) << "a failed TCP_END is not timed";
  EXPECT_EQ(fp.candidates[1].duration_ms, 300);
  EXPECT_EQ(fp.candidates[1].furthest, "") << "nor does it raise the stage";
  EXPECT_EQ(fp.candidates[1].config_revision, 7u);
  EXPECT_EQ(fp.candidates[2].source, "ladder") << "the standby entry is promoted";
  EXPECT_EQ(fp.candidates[2].tls_ms, 120);
  EXPECT_EQ(fp.candidates[2].furthest, "TLS_END");
  EXPECT_EQ(fp.dialed, 3);
  EXPECT_EQ(fp.tether_changes, 1);
  EXPECT_EQ(fp.tethering, std::optional<bool>(true)) << "a snapshot without a value keeps it";
  EXPECT_EQ(fp.network_changes, 1);
  EXPECT_TRUE(fp.v2_to_ladder);
  EXPECT_EQ(fp.fallbacks, 1);
  EXPECT_EQ(fp.network_kind, "wifi");
}

TEST(CarryState, ProofStates) {
  struct Case {
    std::string what;
    std::function<void(Attempt&)> build;
    std::string state;
    int64_t watch;
  } cases[] = {
      {"no proofs", [](Attempt&) {}, "NOT_TESTED", 0},
      {"race proof then operational watch proof", [](Attempt& a) {
         // An operational proof gives PASS even when another carried proof came first, and the
         // watch proof also brings watch_carries to 1.
         a.Proof(5, "v2_sustain", true, "v2", 1);
         a.Proof(6, "watch_carry", true).result->checks = CarryChecks{"PASS", "", "", "", "", "", "", ""};
       }, "PASS", 1},
      {"positive proof of an unknown kind", [](Attempt& a) { a.Proof(5, "", true); }, "UNKNOWN", 0},
      {"failed probe then non-operational proof, same candidate", [](Attempt& a) {
         // Both proofs share ladder/1, so the failed key matches the carried candidate and the
         // state is FAIL.
         a.Proof(5, "probe_64k", false, "ladder", 1);
         a.Proof(6, "v2_sustain", true, "ladder", 1);
       }, "FAIL", 0},
      {"the same on another candidate", [](Attempt& a) {
         // The failure is filed under ladder/1 and the carried proof under ladder/2, so no key
         // matches and the state is INCONCLUSIVE.
         a.Proof(5, "probe_64k", false, "ladder", 1);
         a.Proof(6, "v2_sustain", true, "ladder", 2);
       }, "INCONCLUSIVE", 0},
      {"neither success nor carry", [](Attempt& a) { a.Proof(5, "probe_64k", std::nullopt); }, "INCONCLUSIVE", 0},
  };
  for (const Case& c : cases) {
    Attempt a;
    a.Add("ATTEMPT_START", 0);
    c.build(a);
    Fingerprint fp = fingerprint(std::nullopt, a.events, false);
    EXPECT_EQ(fp.carry_proof_state, c.state) << c.what;
    EXPECT_EQ(fp.watch_carries, c.watch) << c.what;
  }
}

TEST(CarryState, ChecksOfTheWinner) {
  Attempt none;
  none.Add("ATTEMPT_START", 0);
  // The schema 4 start event is enough to give NOT_TESTED instead of UNKNOWN, and without proofs
  // there is nothing to mark.
  Fingerprint fp = fingerprint(std::nullopt, none.events, false);
  EXPECT_EQ(fp.full_carry_state, "NOT_TESTED");
  EXPECT_EQ(fp.carry_checks_rec,
            (CarryChecks{"NOT_TESTED", "NOT_TESTED", "NOT_TESTED", "NOT_TESTED", "NOT_TESTED", "NOT_TESTED",
                         "NOT_TESTED", "NOT_TESTED"}));
  EXPECT_FALSE(fp.carry_checks_from);
  EXPECT_FALSE(fp.winning_carry);

  for (std::string source : {"v2", "ladder"}) {
    Attempt a;
    a.Add("ATTEMPT_START", 0);
    // Two proofs of one candidate report one check each. The merged record holds both and takes
    // its mark from 9, while the winner stays the first proof at 5.
    a.Proof(5, "win_fast_64k", true, source, 1).result->checks = CarryChecks{"PASS", "", "", "", "", "", "", ""};
    a.Proof(9, "win_fast_64k", true, source, 1).result->checks = CarryChecks{"", "", "", "", "PASS", "", "", ""};
    Fingerprint f = fingerprint(std::nullopt, a.events, false);
    EXPECT_EQ(f.carry_proof_state, "PASS");
    EXPECT_EQ(f.carry_checks_rec->small_https, "PASS") << "a later empty value keeps the earlier one";
    EXPECT_EQ(f.carry_checks_rec->egress_v4, "PASS");
    // No header is passed, so the source alone decides how this gap reads.
    EXPECT_EQ(f.carry_checks_rec->dns_tunnel, source == "v2" ? "UNCHECKED" : "NOT_TESTED");
    ASSERT_TRUE(f.carry_checks_from);
    EXPECT_EQ(f.carry_checks_from->elapsed_ms, 9) << "the later mark is shown";
    ASSERT_TRUE(f.winning_carry);
    EXPECT_EQ(f.winning_carry->elapsed_ms, 5);
  }

  Attempt old;
  // This is the attempt's one event, so nothing reaches schema 3 and the checks read UNKNOWN.
  old.Add("ATTEMPT_START", 0).schema_version = 2;
  EXPECT_EQ(fingerprint(std::nullopt, old.events, false).carry_checks_rec->dns_leak, "UNKNOWN");
}

TEST(CarryState, FullCarryVerdicts) {
  // One check reads CUT_OFF and the first block still expects PASS, so a complete set need not be
  // PASS throughout.
  const CarryChecks all{"PASS", "PASS", "PASS", "PASS", "PASS", "CUT_OFF", "PASS", "PASS"};
  // The explicit Event& return type matters: without it the lambda would return a copy, and later
  // edits such as a zero duration would miss the stored event.
  auto proof = [&](Attempt& a, int64_t ms, uint64_t gen) -> Event& {
    Event& e = a.Proof(ms, "win_full_carry", true);
    e.result->checks = all;
    e.result->duration_ms = 1000;
    e.config = Config{};
    e.config->generation = gen;
    e.config->revision = 3;
    e.config->doc_digest = "0123456789abcdef";
    return e;
  };
  {
    Attempt a;
    a.Add("ATTEMPT_START", 0);
    proof(a, 5000, 1);
    // A zero duration bars a pass. The earlier PASS outranks this proof, so the mark stays at
    // 5000.
    proof(a, 8000, 1).result->duration_ms = 0;  // inconclusive
    Fingerprint fp = fingerprint(std::nullopt, a.events, false);
    EXPECT_EQ(fp.full_carry_state, "PASS");
    ASSERT_TRUE(fp.full_carry_from);
    EXPECT_EQ(fp.full_carry_from->carry_level, "full");
    EXPECT_EQ(fp.full_carry_from->elapsed_ms, 5000);
  }
  {
    Attempt a;
    a.Add("ATTEMPT_START", 0);
    a.Add("CONFIG_SYNC_END", 1).config = Config{};
    // Generation 2 is known before the proof arrives with generation 1, so the two do not match.
    a.events.back().config->generation = 2;
    proof(a, 5000, 1);
    EXPECT_EQ(fingerprint(std::nullopt, a.events, false).full_carry_state, "INCONCLUSIVE") << "generation changed";
  }
  {
    Attempt a;
    a.Add("ATTEMPT_START", 0);
    // The proof spans 5000 minus 1000, so from 4000, and the change falls on that first moment,
    // which is included.
    a.Add("NETWORK_CHANGED", 4000).detail = "wifi";
    proof(a, 5000, 1);
    EXPECT_EQ(fingerprint(std::nullopt, a.events, false).full_carry_state, "INCONCLUSIVE") << "change at its start";
  }
  {
    Attempt a;
    a.Add("ATTEMPT_START", 0);
    proof(a, 5000, 1);
    // The leak turns the second proof into a FAIL, which outranks the earlier PASS and brings its
    // own mark and checks with it.
    proof(a, 9000, 1).result->checks->dns_leak = "LEAK";
    Fingerprint fp = fingerprint(std::nullopt, a.events, false);
    EXPECT_EQ(fp.full_carry_state, "FAIL");
    EXPECT_EQ(fp.full_carry_from->elapsed_ms, 9000);
    EXPECT_EQ(fp.full_carry_checks->dns_leak, "LEAK");
  }
}

}  // namespace
}  // namespace numir::diagjournal
