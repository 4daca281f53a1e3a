#include "internal/diagjournal/fingerprint.h"

#include <algorithm>
#include <map>
#include <set>

namespace numir::diagjournal {

namespace {

std::string Key(const Event& e) {
  if (!e.path) return "-";
  return e.path->candidateSource + "/" + std::to_string(e.path->candidateIndex);
}

std::string standbyKey(int64_t index) { return "standby/" + std::to_string(index); }

bool hasStage(const std::vector<Event>& events, std::string_view stage) {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.stage == stage; });
}

std::vector<std::string*> CheckFields(CarryChecks& c) {
  return {&c.smallHttps, &c.body64KiB, &c.body1MiB,   &c.dnsTunnel,
          &c.egressV4,   &c.egressV6,  &c.recheck60s, &c.dnsLeak};
}

void FillNotTested(CarryChecks& c) {
  for (std::string* f : CheckFields(c)) {
    if (f->empty()) *f = "NOT_TESTED";
  }
}

}  // namespace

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
  if (r.checks) {
    CarryChecks c = *r.checks;
    for (std::string* f : CheckFields(c)) {
      if (*f == "FAIL" || *f == "LEAK") return "FAIL";
    }
  }
  bool pass = FullCarryRequired(r.checks).complete && !r.neutral && e.path && e.config &&
              e.config->generation != 0 && e.config->revision != 0 && !e.config->docDigest.empty() &&
              (earlierGeneration == 0 || earlierGeneration == e.config->generation) &&
              (earlierRevision == 0 || earlierRevision == e.config->revision) &&
              (earlierDigest.empty() || earlierDigest == e.config->docDigest) && r.durationMs > 0;
  if (pass) {
    const int64_t from = e.elapsedMs - r.durationMs;
    for (int64_t t : changes) {
      if (from <= t && t <= e.elapsedMs) pass = false;
    }
  }
  return pass ? "PASS" : "INCONCLUSIVE";
}

void fullCarryTally::note(std::string_view verdict, int64_t changesSoFar, const Event& e) {
  seen_ = true;
  Record rec;
  rec.mark = markOf(e);
  if (e.config) {
    rec.mark.configGeneration = e.config->generation;
    rec.mark.configRevision = e.config->revision;
    rec.mark.docDigest = e.config->docDigest;
  }
  rec.mark.networkChangesBefore = changesSoFar;
  if (verdict == "PASS") rec.mark.carryLevel = "full";
  if (e.result) rec.checks = e.result->checks;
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
  const Record* chosen = fail_ ? &*fail_ : pass_ ? &*pass_ : other_ ? &*other_ : nullptr;
  const std::string state = fail_ ? "FAIL" : pass_ ? "PASS" : "INCONCLUSIVE";
  if (chosen == nullptr) return {state, std::nullopt, std::nullopt};
  CarryChecks c = chosen->checks.value_or(CarryChecks{});
  FillNotTested(c);
  return {state, sanitizePathMark(chosen->mark), c};
}

Fingerprint fingerprint(const std::optional<Header>& header, const std::vector<Event>& events, bool older) {
  Fingerprint fp;
  if (header) fp.Trigger = header->trigger;
  int64_t last = 0;
  std::optional<int64_t> connectedAt, endedAt;
  uint64_t docRev = 0;
  std::string docDigest, lastFailure, outcomeWord;
  bool cancelled = false, ended = false, networkSeen = false, held = false, recheck = false, lastGood = false,
       heldRecheck = false;
  std::map<std::string, size_t> filed;

  for (const Event& e : events) {
    last = std::max(last, e.elapsedMs);
    if (e.stage == "CONNECTED" && !connectedAt) connectedAt = e.elapsedMs;
    if (e.stage == "ATTEMPT_END" && !endedAt) endedAt = e.elapsedMs;
    if (e.stage == "CARRY_PROOF" && e.result && SessionProofKind(e.result->proofKind)) continue;

    if (e.config) {
      if (e.config->revision != 0) docRev = e.config->revision;
      if (!e.config->docDigest.empty()) docDigest = e.config->docDigest;
    }
    if (e.network && (!networkSeen || e.stage == "NETWORK_SNAPSHOT")) {
      networkSeen = true;
      const Network& n = *e.network;
      fp.NetworkKind = n.kind;
      fp.IPFamily = n.ipFamily;
      if (!n.carrier.empty()) fp.Carrier = n.carrier;
      if (!n.carrierCode.empty()) fp.CarrierCode = n.carrierCode;
      if (n.carrierAvailable) fp.CarrierAvailable = true;
      fp.CLAT = n.clat;
      fp.Validated = n.validated;
      fp.Metered = n.metered;
      fp.Roaming = n.roaming;
      if (n.tethering) fp.Tethering = n.tethering;
    }
    if (e.config) {
      const Config& c = *e.config;
      if (c.revision != 0) fp.ConfigRevision = c.revision;
      if (!c.source.empty()) fp.ConfigSource = c.source;
      if (!c.trialState.empty() && !(c.trialState == "unknown" && !fp.TrialState.empty())) {
        fp.TrialState = c.trialState;
      }
      if (!c.plannerPolicy.empty()) fp.PlannerPolicy = c.plannerPolicy;
      fp.CandidateCount = std::max(fp.CandidateCount, c.candidateCount);
      if (c.publicationRevision != 0) fp.ConfigPublication = c.publicationRevision;
      if (!c.docAge.empty()) fp.ConfigDocAge = c.docAge;
      if (!c.ladderDigest.empty()) {
        fp.LadderDigest = c.ladderDigest;
        fp.LadderRungs = c.ladderRungs;
      }
    }
    if (e.v2) {
      const V2& v = *e.v2;
      if (v.ran) fp.V2Ran = true;
      if (!v.ran && !v.notRunReason.empty()) fp.V2NotRunReason = v.notRunReason;
      fp.V2Eligible = std::max(fp.V2Eligible, v.eligible);
      if (v.winner) fp.V2Winner = true;
      if (v.fallbackToLadder) fp.V2ToLadder = true;
      if (v.memoryReordered || v.lastGoodHit || v.cooldownSkipped > 0) fp.MemoryInfluence = true;
    }
    if (e.trial) {
      if (e.trial->charged) fp.ConfigCharged = true;
      if (!e.trial->result.empty()) fp.ConfigVerdict = e.trial->result;
    }
    if (e.result) {
      const ResultRec& r = *e.result;
      if (r.configCharged.value_or(false)) fp.ConfigCharged = true;
      if (!r.configVerdict.empty() && r.configVerdict != "none") fp.ConfigVerdict = r.configVerdict;
      if (r.neutral) fp.NeutralStops++;
      if (!r.failureClass.empty() && !r.neutral && e.stage != "CONFIG_SYNC_END") lastFailure = r.failureClass;
      fp.ClockGapMs = std::max(fp.ClockGapMs, r.clockGapMs);
      if (r.failureClass == "CLOCK_BEHIND") fp.DeviceClock = true;
      if (!r.clockSource.empty()) fp.ClockSkewS = r.clockSkewS;
    }

    const std::string& s = e.stage;
    if (s == "DORMANT") {
      fp.Dormant = true;
      if (e.result && e.result->dormantRetryS > 0) fp.DormantRetryS = e.result->dormantRetryS;
    } else if (s == "FALLBACK") {
      if (e.path && e.path->fallbackFrom == "v2" && e.path->fallbackTo == "ladder") {
        fp.V2ToLadder = true;
      } else {
        fp.Fallbacks++;
      }
    } else if (s == "CANCELLED") {
      cancelled = true;
    } else if (s == "CONNECTED") {
      fp.TunnelUp = true;
      if (e.result && e.result->carryProof.value_or(false)) fp.CarryProof = true;
    } else if (s == "TUNNEL_UP") {
      fp.TunnelUp = true;
    } else if (s == "FIRST_BYTE") {
      if (e.result && e.result->firstByteMs > 0 && fp.FirstByteMs == 0) fp.FirstByteMs = e.result->firstByteMs;
    } else if (s == "PLAN_START") {
      if (e.detail.starts_with("ladder")) {
        fp.PlanHeld = detailCount(e.detail, "held");
        if (fp.PlanHeld > 0) held = true;
      }
    } else if (s == "ATTEMPT_END") {
      ended = true;
      if (e.result) {
        if (!e.result->failureClass.empty()) lastFailure = e.result->failureClass;
        outcomeWord = e.result->outcome;
      }
    } else if (s == "CARRY_PROOF") {
      if (e.result && e.result->carryProof.value_or(false)) {
        fp.CarryProof = true;
        fp.TunnelUp = true;
        if (!e.result->carryBytesBucket.empty()) fp.CarryBytesBucket = e.result->carryBytesBucket;
        if (e.result->firstByteMs > 0 && fp.FirstByteMs == 0) fp.FirstByteMs = e.result->firstByteMs;
      }
    } else if (s == "PLAN_RESULT") {
      if (e.detail.starts_with("ladder")) fp.PlanStop = ladderStopOf(e.detail);
    } else if (s == "CANDIDATE_START") {
      const std::string source = e.path ? e.path->candidateSource : "";
      if (source != "standby") fp.Dialed++;
      if (detailHas(e.detail, "held")) held = true;
      if (detailHas(e.detail, "recheck")) recheck = true;
      if (detailHas(e.detail, "held-recheck")) heldRecheck = true;
      if (source == "last-good") lastGood = true;
    } else if (s == "NETWORK_CHANGED") {
      if (e.detail == "tether_on" || e.detail == "tether_off") {
        fp.TetherChanges++;
        fp.Tethering = e.detail == "tether_on";
      } else {
        fp.NetworkChanges++;
      }
    }

    // Candidates.
    if (e.path && !e.path->candidateSource.empty() && s != "FALLBACK") {
      const Path& p = *e.path;
      const std::string key = p.candidateSource + "/" + std::to_string(p.candidateIndex);
      size_t at = fp.Candidates.size();
      auto it = filed.find(key);
      if (s != "CANDIDATE_START" && it != filed.end()) {
        at = it->second;
      } else if (s != "CANDIDATE_START" && p.candidateSource != "standby" &&
                 filed.contains(standbyKey(p.candidateIndex))) {
        at = filed.at(standbyKey(p.candidateIndex));
        filed.erase(standbyKey(p.candidateIndex));
        filed[key] = at;
        fp.Candidates[at].Source = p.candidateSource;
        fp.Dialed++;
      } else {
        CandidateFP c;
        c.Index = p.candidateIndex;
        c.Source = p.candidateSource;
        c.ConfigRevision = docRev;
        c.DocDigest = docDigest;
        fp.Candidates.push_back(std::move(c));
        filed[key] = at;
      }
      CandidateFP& c = fp.Candidates[at];
      if (!p.doorId.empty()) c.DoorID = p.doorId;
      if (!p.transportFamily.empty()) c.Transport = p.transportFamily;
      if (p.port != 0) c.Port = p.port;
      if (!p.ipFamily.empty()) c.IPFamily = p.ipFamily;
      if (!p.via.empty()) c.Via = p.via;
      const bool neutral = e.result && e.result->neutral;
      const bool failed = e.result && e.result->success == std::optional<bool>(false) && s != "CARRY_PROOF";
      if (stageRank(s) > stageRank(c.Furthest) && !neutral && !failed) c.Furthest = s;
      if (e.result && stageRank(e.result->stageReached) > stageRank(c.Furthest)) c.Furthest = e.result->stageReached;
      if (e.result) {
        const ResultRec& r = *e.result;
        if (!r.failureClass.empty()) c.FailureClass = r.failureClass;
        if (r.success.value_or(false) && (s == "CARRY_PROOF" || s == "CONNECTED")) c.Success = true;
        if (r.neutral) c.Neutral = true;
        const bool clean = !r.neutral && r.success.value_or(true);
        if (clean && s == "TCP_END") {
          c.TCPMs = r.durationMs;
        } else if (clean && s == "TLS_END") {
          c.TLSMs = r.durationMs;
        } else if (clean && s == "TRANSPORT_END") {
          c.TransportMs = r.durationMs;
        } else {
          c.DurationMs = std::max(c.DurationMs, r.durationMs);
        }
      }
    }
  }

  fp.TotalMs = connectedAt ? *connectedAt : endedAt ? *endedAt : last;
  fp.SessionMs = fp.TotalMs < last ? last : 0;

  if (fp.CarryProof && fp.TunnelUp) {
    fp.Outcome = "CONNECTED_WITH_CARRY";
  } else if (fp.TunnelUp && hasStage(events, "CONNECTED")) {
    fp.Outcome = "TUNNEL_UP_NO_CARRY";
  } else if (cancelled || outcomeWord == "cancelled") {
    fp.Outcome = "CANCELLED";
  } else if (outcomeWord == "superseded") {
    fp.Outcome = "SUPERSEDED";
  } else if (fp.Dormant) {
    fp.Outcome = "DORMANT";
  } else if (ended) {
    fp.Outcome = "FAILED";
  } else {
    fp.Outcome = older ? "INTERRUPTED" : "IN_PROGRESS";
  }
  if (fp.Outcome != "CONNECTED_WITH_CARRY") fp.FinalFailure = lastFailure;
  if (fp.Outcome == "TUNNEL_UP_NO_CARRY" && lastFailure.empty()) fp.FinalFailure = "TUNNEL_UP_NO_CARRY";
  if (!ended && older && hasStage(events, "CONNECTED") && !hasStage(events, "DISCONNECTED")) {
    fp.SessionEnd = "unrecorded";
  }
  if (fp.PlanStop == "restricted_recent") fp.PlanMemory.push_back("restricted_recent");
  if (held) fp.PlanMemory.push_back("held");
  if (recheck) fp.PlanMemory.push_back("recheck");
  if (lastGood) fp.PlanMemory.push_back("last-good");
  if (heldRecheck) fp.PlanMemory.push_back("held-recheck");
  if (!fp.PlanMemory.empty()) fp.MemoryInfluence = true;

  c2Fingerprint(fp, header, events);
  return fp;
}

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
    const uint64_t genBefore = gen, revBefore = rev;
    const std::string digestBefore = digest;
    if (e.config) {
      if (e.config->generation != 0) gen = e.config->generation;
      if (e.config->revision != 0) rev = e.config->revision;
      if (!e.config->docDigest.empty()) digest = e.config->docDigest;
    }
    if (e.stage == "NETWORK_CHANGED" && e.detail != "tether_on" && e.detail != "tether_off") {
      changes.push_back(e.elapsedMs);
      latestChange = e.elapsedMs;
      changeSeen = true;
      changeCount++;
    }
    if (e.stage == "CARRY_PROOF" && e.result && FullCarryKind(e.result->proofKind)) {
      tally.note(fullCarryOf(genBefore, revBefore, digestBefore, changes, e), changeCount, e);
    }
    const std::string key = Key(e);
    if (e.result && e.result->checks) {
      auto [it, fresh] = checksByKey.try_emplace(key);
      merge(it->second, e.result->checks);
      PathMark m = markOf(e);
      m.configRevision = rev;
      m.docDigest = digest;
      markByKey[key] = m;
      latestKey = key;
      if (e.path) latestSource = e.path->candidateSource;
    }
    if (e.stage == "CARRY_PROOF" && e.result) {
      const ResultRec& r = *e.result;
      if (r.proofKind == "watch_carry" && OperationalCarry(e)) fp.WatchCarries++;
      const std::string source = e.path ? e.path->candidateSource : "";
      if (r.neutral) {
        neutralSeen = true;
      } else if (carried(e)) {
        PathMark m = markOf(e);
        m.configRevision = rev;
        m.docDigest = digest;
        m.networkChangesBefore = changeCount;
        if (changeSeen && e.elapsedMs >= latestChange) m.sinceNetworkChangeMs = e.elapsedMs - latestChange;
        if (OperationalCarry(e)) {
          if (!firstOperational) firstOperational = Proof{m, key, source};
        } else {
          if (r.proofKind.empty()) unknownProof = true;
          if (!firstOther) firstOther = Proof{m, key, source};
        }
      } else if (r.success == std::optional<bool>(false) || r.carryProof == std::optional<bool>(false)) {
        if (CarryCapableKind(r.proofKind)) failedKeys.insert(key);
        failedSeen = true;
      }
      proofSeen = true;
    }
    if (e.schemaVersion >= 3) schema3 = true;
  }

  FullCarryVerdict v = tally.verdict();
  fp.FullCarryState = v.state;
  fp.FullCarryFrom = v.mark;
  fp.FullCarryChecks = v.checks;

  if (firstOperational) {
    fp.CarryProofState = "PASS";
  } else if (unknownProof) {
    fp.CarryProofState = "UNKNOWN";
  } else if (firstOther && failedKeys.contains(firstOther->key)) {
    fp.CarryProofState = "FAIL";
  } else if (firstOther) {
    fp.CarryProofState = "INCONCLUSIVE";
  } else if (failedSeen) {
    fp.CarryProofState = "FAIL";
  } else if (neutralSeen || proofSeen) {
    fp.CarryProofState = "INCONCLUSIVE";
  } else {
    fp.CarryProofState = "NOT_TESTED";
  }
  const Proof* winner = firstOperational ? &*firstOperational : firstOther ? &*firstOther : nullptr;
  if (winner) fp.WinningCarry = sanitizePathMark(winner->mark);

  if (schema3) {
    const std::string key = winner ? winner->key : latestKey;
    const std::string source = winner ? winner->source : latestSource;
    CarryChecks c;
    if (auto it = checksByKey.find(key); it != checksByKey.end()) {
      c = it->second;
      fp.CarryChecksFrom = sanitizePathMark(markByKey.at(key));
    }
    const bool unchecked = (header && header->platform == "ios") || source == "v2";
    for (std::string* f : {&c.smallHttps, &c.body1MiB, &c.egressV4, &c.egressV6, &c.recheck60s, &c.dnsLeak}) {
      if (f->empty()) *f = "NOT_TESTED";
    }
    for (std::string* f : {&c.body64KiB, &c.dnsTunnel}) {
      if (f->empty()) *f = unchecked ? "UNCHECKED" : "NOT_TESTED";
    }
    fp.CarryChecksRec = c;
  } else {
    fp.CarryChecksRec = CarryChecks{"UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN",
                                    "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN"};
  }
}

}  // namespace numir::diagjournal
