/*
 * Condenses an attempt's ordered event list into one Fingerprint in two passes. fingerprint walks
 * the events once, folding network, config, result and candidate data into running values, then
 * picks the outcome and hands the record to c2Fingerprint. That second pass reads the same events
 * again for the carry fields, including proofs that the first pass skipped. It judges full-carry
 * proofs through fullCarryOf and collects the verdicts in a fullCarryTally. Both passes depend on
 * sequence order, because an event is read against the document, network changes and candidates
 * seen before it.
 */
#include "internal/diagjournal/fingerprint.h"

#include <algorithm>
#include <map>
#include <set>

namespace numir::diagjournal {

namespace {

// Names the candidate an event belongs to, for example "ladder/1"; events without a path share the
// key "-".
std::string Key(const Event& e) {
  if (!e.path) return "-";
  return e.path->candidate_source + "/" + std::to_string(e.path->candidate_index);
}

// Has the same source/index form as the candidate keys in fingerprint, so index 2 gives
// "standby/2" and finds the entry filed by a standby event.
std::string standbyKey(int64_t index) { return "standby/" + std::to_string(index); }

bool hasStage(const std::vector<Event>& events, std::string_view stage) {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.stage == stage; });
}

// The pointers reach into c, so they hold while c lives. fullCarryOf and FillNotTested both loop
// over this list, so a check left out here is neither tested for failure nor filled.
std::vector<std::string*> CheckFields(CarryChecks& c) {
  return {&c.small_https, &c.body_64kib, &c.body_1mib,   &c.dns_tunnel,
          &c.egress_v4,   &c.egress_v6,  &c.recheck60s, &c.dns_leak};
}

void FillNotTested(CarryChecks& c) {
  for (std::string* f : CheckFields(c)) {
    if (f->empty()) *f = "NOT_TESTED";
  }
}

}  // namespace

// CONNECTED and CARRY_PROOF tie at 7, and fingerprint compares with a strict greater-than, so
// whichever of the two a candidate reaches first stays as its furthest stage.
int stageRank(std::string_view stage) {
  if (stage == "DNS_END") return 1;
  if (stage == "TCP_END") return 2;
  if (stage == "TLS_END") return 3;
  if (stage == "TRANSPORT_END") return 4;
  if (stage == "TUNNEL_UP") return 5;
  if (stage == "FIRST_BYTE") return 6;
  if (stage == "CONNECTED" || stage == "CARRY_PROOF") return 7;
  return 0;
}

std::string fullCarryOf(uint64_t earlierGeneration, uint64_t earlierRevision, std::string_view earlierDigest,
                        const std::vector<int64_t>& changes, const Event& e) {
  const ResultRec r = e.result.value_or(ResultRec{});
  // A failed or leaking check decides at once, before completeness, neutrality or the document are
  // looked at, so an incomplete proof can still give FAIL.
  if (r.checks) {
    CarryChecks c = *r.checks;
    for (std::string* f : CheckFields(c)) {
      if (*f == "FAIL" || *f == "LEAK") return "FAIL";
    }
  }
  // An earlier value of 0 or an empty digest means none was known yet and matches anything, while
  // the proof's own generation, revision and digest must be set. With earlier generation 2, a
  // proof from generation 1 is INCONCLUSIVE.
  bool pass = FullCarryRequired(r.checks).complete && !r.neutral && e.path && e.config &&
              e.config->generation != 0 && e.config->revision != 0 && !e.config->doc_digest.empty() &&
              (earlierGeneration == 0 || earlierGeneration == e.config->generation) &&
              (earlierRevision == 0 || earlierRevision == e.config->revision) &&
              (earlierDigest.empty() || earlierDigest == e.config->doc_digest) && r.duration_ms > 0;
  if (pass) {
    // The proof covers a closed span: elapsed 5000 with duration 1000 gives 4000 to 5000, and a
    // change at exactly 4000 spoils the pass.
    const int64_t from = e.elapsed_ms - r.duration_ms;
    for (int64_t t : changes) {
      if (from <= t && t <= e.elapsed_ms) pass = false;
    }
  }
  return pass ? "PASS" : "INCONCLUSIVE";
}

void fullCarryTally::note(std::string_view verdict, int64_t changesSoFar, const Event& e) {
  seen_ = true;
  Record rec;
  rec.mark = markOf(e);
  if (e.config) {
    rec.mark.config_generation = e.config->generation;
    rec.mark.config_revision = e.config->revision;
    rec.mark.doc_digest = e.config->doc_digest;
  }
  rec.mark.network_changes_before = changesSoFar;
  if (verdict == "PASS") rec.mark.carry_level = "full";
  if (e.result) rec.checks = e.result->checks;
  // The first FAIL and the first PASS are kept, while other verdicts overwrite one another so that
  // the latest remains.
  if (verdict == "FAIL") {
    if (!fail_) fail_ = rec;
  } else if (verdict == "PASS") {
    if (!pass_) pass_ = rec;
  } else {
    other_ = rec;
  }
}

FullCarryVerdict fullCarryTally::verdict() const {
  if (!seen_) return {"NOT_TESTED", std::nullopt, std::nullopt};
  // One FAIL outweighs any number of passes, and a PASS outweighs inconclusive proofs, in whatever
  // order they came.
  const Record* chosen = fail_ ? &*fail_ : pass_ ? &*pass_ : other_ ? &*other_ : nullptr;
  const std::string state = fail_ ? "FAIL" : pass_ ? "PASS" : "INCONCLUSIVE";
  if (chosen == nullptr) return {state, std::nullopt, std::nullopt};
  CarryChecks c = chosen->checks.value_or(CarryChecks{});
  FillNotTested(c);
  return {state, sanitizePathMark(chosen->mark), c};
}

Fingerprint fingerprint(const std::optional<Header>& header, const std::vector<Event>& events, bool older) {
  Fingerprint fp;
  if (header) fp.trigger = header->trigger;
  int64_t last = 0;
  std::optional<int64_t> connectedAt, endedAt;
  uint64_t docRev = 0;
  std::string docDigest, lastFailure, outcomeWord;
  bool cancelled = false, ended = false, networkSeen = false, held = false, recheck = false, lastGood = false,
       heldRecheck = false;
  // Maps a source/index key to a position in fp.candidates. Positions are stored instead of
  // pointers because push_back may move the entries.
  std::map<std::string, size_t> filed;

  for (const Event& e : events) {
    last = std::max(last, e.elapsed_ms);
    if (e.stage == "CONNECTED" && !connectedAt) connectedAt = e.elapsed_ms;
    if (e.stage == "ATTEMPT_END" && !endedAt) endedAt = e.elapsed_ms;
    // A session-kind proof adds nothing to the outcome, candidates or counters here, though it has
    // already extended last. c2Fingerprint still sees it.
    if (e.stage == "CARRY_PROOF" && e.result && SessionProofKind(e.result->proof_kind)) continue;

    // Updated before the candidate step, so an entry opened by this event is stamped with the
    // event's own document.
    if (e.config) {
      if (e.config->revision != 0) docRev = e.config->revision;
      if (!e.config->doc_digest.empty()) docDigest = e.config->doc_digest;
    }
    // The first network record on any event is taken; after that, a record replaces it when its
    // stage is NETWORK_SNAPSHOT.
    if (e.network && (!networkSeen || e.stage == "NETWORK_SNAPSHOT")) {
      networkSeen = true;
      const Network& n = *e.network;
      fp.network_kind = n.kind;
      fp.ip_family = n.ip_family;
      if (!n.carrier.empty()) fp.carrier = n.carrier;
      if (!n.carrier_code.empty()) fp.carrier_code = n.carrier_code;
      if (n.carrier_available) fp.carrier_available = true;
      // These four take the new record's value even when it is unset, whereas tethering keeps its
      // old value, since tether_on and tether_off events also set it.
      fp.clat = n.clat;
      fp.validated = n.validated;
      fp.metered = n.metered;
      fp.roaming = n.roaming;
      if (n.tethering) fp.tethering = n.tethering;
    }
    if (e.config) {
      const Config& c = *e.config;
      if (c.revision != 0) fp.config_revision = c.revision;
      if (!c.source.empty()) fp.config_source = c.source;
      // An unknown state is accepted while none is recorded and never replaces one: staged
      // followed by unknown stays staged.
      if (!c.trial_state.empty() && !(c.trial_state == "unknown" && !fp.trial_state.empty())) {
        fp.trial_state = c.trial_state;
      }
      if (!c.planner_policy.empty()) fp.planner_policy = c.planner_policy;
      fp.candidate_count = std::max(fp.candidate_count, c.candidate_count);
      if (c.publication_revision != 0) fp.config_publication = c.publication_revision;
      if (!c.doc_age.empty()) fp.config_doc_age = c.doc_age;
      if (!c.ladder_digest.empty()) {
        fp.ladder_digest = c.ladder_digest;
        fp.ladder_rungs = c.ladder_rungs;
      }
    }
    if (e.v2) {
      const V2& v = *e.v2;
      if (v.ran) fp.v2_ran = true;
      if (!v.ran && !v.not_run_reason.empty()) fp.v2_not_run_reason = v.not_run_reason;
      fp.v2_eligible = std::max(fp.v2_eligible, v.eligible);
      if (v.winner) fp.v2_winner = true;
      if (v.fallback_to_ladder) fp.v2_to_ladder = true;
      if (v.memory_reordered || v.last_good_hit || v.cooldown_skipped > 0) fp.memory_influence = true;
    }
    if (e.trial) {
      if (e.trial->charged) fp.config_charged = true;
      if (!e.trial->result.empty()) fp.config_verdict = e.trial->result;
    }
    if (e.result) {
      const ResultRec& r = *e.result;
      if (r.config_charged.value_or(false)) fp.config_charged = true;
      // Runs after the trial record, so when one event holds both, the result's verdict wins
      // unless it is empty or none.
      if (!r.config_verdict.empty() && r.config_verdict != "none") fp.config_verdict = r.config_verdict;
      if (r.neutral) fp.neutral_stops++;
      // Neutral results and config sync failures are not remembered as the reason the attempt
      // failed.
      if (!r.failure_class.empty() && !r.neutral && e.stage != "CONFIG_SYNC_END") lastFailure = r.failure_class;
      fp.clock_gap_ms = std::max(fp.clock_gap_ms, r.clock_gap_ms);
      if (r.failure_class == "CLOCK_BEHIND") fp.device_clock = true;
      // A named source tells that a skew was reported, so a skew of 0 also replaces an earlier
      // value.
      if (!r.clock_source.empty()) fp.clock_skew_s = r.clock_skew_s;
    }

    const std::string& s = e.stage;
    if (s == "DORMANT") {
      fp.dormant = true;
      if (e.result && e.result->dormant_retry_s > 0) fp.dormant_retry_s = e.result->dormant_retry_s;
    } else if (s == "FALLBACK") {
      // The move from v2 to the ladder has its own flag and is left out of the fallback count.
      if (e.path && e.path->fallback_from == "v2" && e.path->fallback_to == "ladder") {
        fp.v2_to_ladder = true;
      } else {
        fp.fallbacks++;
      }
    } else if (s == "CANCELLED") {
      cancelled = true;
    } else if (s == "CONNECTED") {
      fp.tunnel_up = true;
      if (e.result && e.result->carry_proof.value_or(false)) fp.carry_proof = true;
    } else if (s == "TUNNEL_UP") {
      fp.tunnel_up = true;
    } else if (s == "FIRST_BYTE") {
      if (e.result && e.result->first_byte_ms > 0 && fp.first_byte_ms == 0) fp.first_byte_ms = e.result->first_byte_ms;
    } else if (s == "PLAN_START") {
      if (e.detail.starts_with("ladder")) {
        fp.plan_held = detailCount(e.detail, "held");
        if (fp.plan_held > 0) held = true;
      }
    } else if (s == "ATTEMPT_END") {
      ended = true;
      if (e.result) {
        // Unlike the general rule above, the end's failure class counts even when its result is
        // neutral.
        if (!e.result->failure_class.empty()) lastFailure = e.result->failure_class;
        outcomeWord = e.result->outcome;
      }
    } else if (s == "CARRY_PROOF") {
      if (e.result && e.result->carry_proof.value_or(false)) {
        // A positive proof also marks the tunnel as up, so the outcome can be CONNECTED_WITH_CARRY
        // without a CONNECTED event.
        fp.carry_proof = true;
        fp.tunnel_up = true;
        if (!e.result->carry_bytes_bucket.empty()) fp.carry_bytes_bucket = e.result->carry_bytes_bucket;
        if (e.result->first_byte_ms > 0 && fp.first_byte_ms == 0) fp.first_byte_ms = e.result->first_byte_ms;
      }
    } else if (s == "PLAN_RESULT") {
      if (e.detail.starts_with("ladder")) fp.plan_stop = ladderStopOf(e.detail);
    } else if (s == "CANDIDATE_START") {
      const std::string source = e.path ? e.path->candidate_source : "";
      // A standby start does not count as a dial; it is counted if the entry is promoted below.
      if (source != "standby") fp.dialed++;
      if (detailHas(e.detail, "held")) held = true;
      if (detailHas(e.detail, "recheck")) recheck = true;
      if (detailHas(e.detail, "held-recheck")) heldRecheck = true;
      if (source == "last-good") lastGood = true;
    } else if (s == "NETWORK_CHANGED") {
      // c2Fingerprint leaves out the same two words when it lists network changes, so both tests
      // have to stay alike.
      if (e.detail == "tether_on" || e.detail == "tether_off") {
        fp.tether_changes++;
        fp.tethering = e.detail == "tether_on";
      } else {
        fp.network_changes++;
      }
    }

    // Candidates.
    if (e.path && !e.path->candidate_source.empty() && s != "FALLBACK") {
      const Path& p = *e.path;
      const std::string key = p.candidate_source + "/" + std::to_string(p.candidate_index);
      size_t at = fp.candidates.size();
      auto it = filed.find(key);
      // A CANDIDATE_START opens a new entry even for a known key, and the key then points to it.
      // Two starts of ladder/1 give two entries, and later events reach the second.
      if (s != "CANDIDATE_START" && it != filed.end()) {
        at = it->second;
      } else if (s != "CANDIDATE_START" && p.candidate_source != "standby" &&
                 filed.contains(standbyKey(p.candidate_index))) {
        // Promotion of a standby entry. With standby/2 filed and ladder/2 not, a TLS_END from
        // ladder/2 takes over that entry, refiles it as ladder/2 and counts it as dialed.
        at = filed.at(standbyKey(p.candidate_index));
        filed.erase(standbyKey(p.candidate_index));
        filed[key] = at;
        fp.candidates[at].source = p.candidate_source;
        fp.dialed++;
      } else {
        CandidateFP c;
        c.index = p.candidate_index;
        c.source = p.candidate_source;
        c.config_revision = docRev;
        c.doc_digest = docDigest;
        fp.candidates.push_back(std::move(c));
        filed[key] = at;
      }
      CandidateFP& c = fp.candidates[at];
      if (!p.door_id.empty()) c.door_id = p.door_id;
      if (!p.transport_family.empty()) c.transport = p.transport_family;
      if (p.port != 0) c.port = p.port;
      if (!p.ip_family.empty()) c.ip_family = p.ip_family;
      if (!p.via.empty()) c.via = p.via;
      const bool neutral = e.result && e.result->neutral;
      // An unset success is not a failure. A failed carry proof is exempt, so it can still raise
      // furthest to rank 7.
      const bool failed = e.result && e.result->success == std::optional<bool>(false) && s != "CARRY_PROOF";
      if (stageRank(s) > stageRank(c.furthest) && !neutral && !failed) c.furthest = s;
      // Applies whatever the success and neutral flags say, so a failed result can still raise the
      // stage through stage_reached.
      if (e.result && stageRank(e.result->stage_reached) > stageRank(c.furthest)) c.furthest = e.result->stage_reached;
      if (e.result) {
        const ResultRec& r = *e.result;
        if (!r.failure_class.empty()) c.failure_class = r.failure_class;
        if (r.success.value_or(false) && (s == "CARRY_PROOF" || s == "CONNECTED")) c.success = true;
        if (r.neutral) c.neutral = true;
        // Step times come from clean results, and an unset success counts as clean. Other
        // durations feed a maximum: a failed TCP_END of 300 ms leaves tcp_ms alone and raises
        // duration_ms to 300 if it was lower.
        const bool clean = !r.neutral && r.success.value_or(true);
        if (clean && s == "TCP_END") {
          c.tcp_ms = r.duration_ms;
        } else if (clean && s == "TLS_END") {
          c.tls_ms = r.duration_ms;
        } else if (clean && s == "TRANSPORT_END") {
          c.transport_ms = r.duration_ms;
        } else {
          c.duration_ms = std::max(c.duration_ms, r.duration_ms);
        }
      }
    }
  }

  // The time of the first CONNECTED, else of the first ATTEMPT_END, else of the latest event.
  fp.total_ms = connectedAt ? *connectedAt : endedAt ? *endedAt : last;
  // Counted on the same clock as total_ms and not from the connection: connected at 2000 with a
  // last event at 90000 gives 90000, not 88000.
  fp.session_ms = fp.total_ms < last ? last : 0;

  // The order of the branches is the priority. Carry and a CONNECTED event outrank a cancelled
  // end, and TUNNEL_UP without CONNECTED falls through to the later branches.
  if (fp.carry_proof && fp.tunnel_up) {
    fp.outcome = "CONNECTED_WITH_CARRY";
  } else if (fp.tunnel_up && hasStage(events, "CONNECTED")) {
    fp.outcome = "TUNNEL_UP_NO_CARRY";
  } else if (cancelled || outcomeWord == "cancelled") {
    fp.outcome = "CANCELLED";
  } else if (outcomeWord == "superseded") {
    fp.outcome = "SUPERSEDED";
  } else if (fp.dormant) {
    fp.outcome = "DORMANT";
  } else if (ended) {
    fp.outcome = "FAILED";
  } else {
    fp.outcome = older ? "INTERRUPTED" : "IN_PROGRESS";
  }
  if (fp.outcome != "CONNECTED_WITH_CARRY") fp.final_failure = lastFailure;
  // With no failure class on record, the outcome's own name serves as the reason.
  if (fp.outcome == "TUNNEL_UP_NO_CARRY" && lastFailure.empty()) fp.final_failure = "TUNNEL_UP_NO_CARRY";
  // An older attempt that connected but shows neither an end nor a DISCONNECTED event has no known
  // close.
  if (!ended && older && hasStage(events, "CONNECTED") && !hasStage(events, "DISCONNECTED")) {
    fp.session_end = "unrecorded";
  }
  // The tags are pushed in a fixed order, whatever order the events came in, so the lists of two
  // fingerprints can be compared directly.
  if (fp.plan_stop == "restricted_recent") fp.plan_memory.push_back("restricted_recent");
  if (held) fp.plan_memory.push_back("held");
  if (recheck) fp.plan_memory.push_back("recheck");
  if (lastGood) fp.plan_memory.push_back("last-good");
  if (heldRecheck) fp.plan_memory.push_back("held-recheck");
  if (!fp.plan_memory.empty()) fp.memory_influence = true;

  c2Fingerprint(fp, header, events);
  return fp;
}

// Expects a freshly filled fp: watch_carries is incremented, so a second call on the same record
// would count those proofs twice.
void c2Fingerprint(Fingerprint& fp, const std::optional<Header>& header, const std::vector<Event>& events) {
  uint64_t gen = 0, rev = 0;
  std::string digest;
  std::vector<int64_t> changes;
  int64_t changeCount = 0, latestChange = 0;
  bool changeSeen = false;
  fullCarryTally tally;
  std::map<std::string, CarryChecks> checksByKey;
  std::map<std::string, PathMark> markByKey;
  std::string latestKey, latestSource;
  struct Proof {
    PathMark mark;
    std::string key, source;
  };
  std::optional<Proof> firstOperational, firstOther;
  std::set<std::string> failedKeys;
  bool unknownProof = false, neutralSeen = false, failedSeen = false, proofSeen = false, schema3 = false;

  for (const Event& e : events) {
    // Saved before this event's config is folded in, so that a proof is compared with the document
    // known earlier and not with its own.
    const uint64_t genBefore = gen, revBefore = rev;
    const std::string digestBefore = digest;
    if (e.config) {
      if (e.config->generation != 0) gen = e.config->generation;
      if (e.config->revision != 0) rev = e.config->revision;
      if (!e.config->doc_digest.empty()) digest = e.config->doc_digest;
    }
    if (e.stage == "NETWORK_CHANGED" && e.detail != "tether_on" && e.detail != "tether_off") {
      changes.push_back(e.elapsed_ms);
      latestChange = e.elapsed_ms;
      changeSeen = true;
      changeCount++;
    }
    if (e.stage == "CARRY_PROOF" && e.result && FullCarryKind(e.result->proof_kind)) {
      tally.note(fullCarryOf(genBefore, revBefore, digestBefore, changes, e), changeCount, e);
    }
    const std::string key = Key(e);
    if (e.result && e.result->checks) {
      // Checks from several events of one candidate are merged, while its mark is overwritten and
      // so shows the latest event that brought checks.
      auto [it, fresh] = checksByKey.try_emplace(key);
      merge(it->second, e.result->checks);
      PathMark m = markOf(e);
      m.config_revision = rev;
      m.doc_digest = digest;
      markByKey[key] = m;
      latestKey = key;
      if (e.path) latestSource = e.path->candidate_source;
    }
    if (e.stage == "CARRY_PROOF" && e.result) {
      const ResultRec& r = *e.result;
      if (r.proof_kind == "watch_carry" && OperationalCarry(e)) fp.watch_carries++;
      const std::string source = e.path ? e.path->candidate_source : "";
      // Tested first, so a neutral proof cannot become the winner.
      if (r.neutral) {
        neutralSeen = true;
      } else if (carried(e)) {
        PathMark m = markOf(e);
        m.config_revision = rev;
        m.doc_digest = digest;
        m.network_changes_before = changeCount;
        // The comparison keeps the gap from going negative when elapsed times run out of step with
        // the sequence.
        if (changeSeen && e.elapsed_ms >= latestChange) m.since_network_change_ms = e.elapsed_ms - latestChange;
        if (OperationalCarry(e)) {
          if (!firstOperational) firstOperational = Proof{m, key, source};
        } else {
          if (r.proof_kind.empty()) unknownProof = true;
          if (!firstOther) firstOther = Proof{m, key, source};
        }
      } else if (r.success == std::optional<bool>(false) || r.carry_proof == std::optional<bool>(false)) {
        // An explicit failure of any kind sets failedSeen, but it counts against its own candidate
        // when the kind is carry-capable.
        if (CarryCapableKind(r.proof_kind)) failedKeys.insert(key);
        failedSeen = true;
      }
      proofSeen = true;
    }
    if (e.schema_version >= 3) schema3 = true;
  }

  FullCarryVerdict v = tally.verdict();
  fp.full_carry_state = v.state;
  fp.full_carry_from = v.mark;
  fp.full_carry_checks = v.checks;

  // The order is the priority. An operational proof passes despite failures, and a positive proof
  // without a kind gives UNKNOWN. Otherwise a carried proof is FAIL if the same candidate also
  // failed a carry-capable one, before or after. A failure on ladder/1 with carry on ladder/2 is
  // INCONCLUSIVE.
  if (firstOperational) {
    fp.carry_proof_state = "PASS";
  } else if (unknownProof) {
    fp.carry_proof_state = "UNKNOWN";
  } else if (firstOther && failedKeys.contains(firstOther->key)) {
    fp.carry_proof_state = "FAIL";
  } else if (firstOther) {
    fp.carry_proof_state = "INCONCLUSIVE";
  } else if (failedSeen) {
    fp.carry_proof_state = "FAIL";
  } else if (neutralSeen || proofSeen) {
    fp.carry_proof_state = "INCONCLUSIVE";
  } else {
    fp.carry_proof_state = "NOT_TESTED";
  }
  const Proof* winner = firstOperational ? &*firstOperational : firstOther ? &*firstOther : nullptr;
  if (winner) fp.winning_carry = sanitizePathMark(winner->mark);

  if (schema3) {
    // A winner is shown with its own checks, and if it has none, those of another candidate are
    // not borrowed. Without a winner, the key that last reported checks is used.
    const std::string key = winner ? winner->key : latestKey;
    const std::string source = winner ? winner->source : latestSource;
    CarryChecks c;
    if (auto it = checksByKey.find(key); it != checksByKey.end()) {
      c = it->second;
      // The lookup cannot throw, since the loop fills markByKey for each key it puts in
      // checksByKey.
      fp.carry_checks_from = sanitizePathMark(markByKey.at(key));
    }
    // On iOS or for a v2 candidate, gaps in body_64kib and dns_tunnel read UNCHECKED; the six
    // other checks read NOT_TESTED everywhere.
    const bool unchecked = (header && header->platform == "ios") || source == "v2";
    for (std::string* f : {&c.small_https, &c.body_1mib, &c.egress_v4, &c.egress_v6, &c.recheck60s, &c.dns_leak}) {
      if (f->empty()) *f = "NOT_TESTED";
    }
    for (std::string* f : {&c.body_64kib, &c.dns_tunnel}) {
      if (f->empty()) *f = unchecked ? "UNCHECKED" : "NOT_TESTED";
    }
    fp.carry_checks_rec = c;
  } else {
    // With no event at schema 3 or above, recorded checks are not consulted and carry_checks_from
    // stays unset.
    fp.carry_checks_rec = CarryChecks{"UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN",
                                    "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"};
  }
}

}  // namespace numir::diagjournal
