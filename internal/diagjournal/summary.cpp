#include "internal/diagjournal/summary.h"

#include "internal/base/format.h"
#include "internal/diagjournal/ids.h"
#include "internal/diagjournal/sanitize.h"

namespace numir::diagjournal {

using base::Sprintf;

namespace {

constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kDash = " \u2014 ";

std::string OrNone(const std::string& s) { return s.empty() ? "none" : s; }
std::string YesNo(bool b) { return b ? "YES" : "NO"; }
std::string Seconds(int64_t ms) { return Sprintf("%.1f s", static_cast<double>(ms) / 1000.0); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string skewWords(int64_t s) {
  if (s < 120) return Sprintf("%d s", s);
  if (s < 7200) return Sprintf("%d min", s / 60);
  if (s >= 172'800) return Sprintf("%d days", s / 86'400);
  return Sprintf("%d h", s / 3600);
}

std::vector<std::string> attemptSummary(std::string_view nextStart, const AttemptRecord& r) {
  const Fingerprint& fp = r.Fingerprint;
  std::vector<std::string> out;

  std::string first = "Attempt: " + ShortID(r.AttemptID);
  if (r.Header) {
    const Header& h = *r.Header;
    first += Sprintf(" (%s%s%s %s build %d%sOS %s)", OrNone(h.trigger), kDot, OrNone(h.platform), OrNone(h.appVersion),
                     h.buildNumber, kDot, OrNone(h.osVersion));
  }
  out.push_back(first);
  if (!r.Events.empty()) out.push_back("Started: " + r.Events.front().wallTimeCoarse);

  std::string carrier;
  if (!fp.Carrier.empty() && !fp.CarrierCode.empty()) {
    carrier = fp.Carrier + " (" + fp.CarrierCode + ")";
  } else if (!fp.Carrier.empty()) {
    carrier = fp.Carrier;
  } else if (!fp.CarrierCode.empty()) {
    carrier = fp.CarrierCode;
  } else {
    carrier = fp.CarrierAvailable ? "available, unnamed" : "unavailable";
  }
  std::string net = Sprintf("Network: %s%scarrier: %s%sIP: %s", OrNone(fp.NetworkKind), kDot, carrier, kDot,
                            OrNone(fp.IPFamily));
  if (fp.CLAT.value_or(false)) net += " (IPv6-only, IPv4 via 464XLAT)";
  if (fp.Roaming.value_or(false)) net += std::string(kDot) + "roaming";
  if (fp.Validated == std::optional<bool>(false)) net += std::string(kDot) + "not validated by the OS";
  if (fp.Tethering.value_or(false)) net += std::string(kDot) + "sharing its connection (hotspot/tethering)";
  if (fp.TetherChanges > 0) net += Sprintf("%ssharing switched %d time(s) during the attempt", kDot, fp.TetherChanges);
  if (fp.NetworkChanges > 0) net += Sprintf("%schanged %d time(s) during the attempt", kDot, fp.NetworkChanges);
  out.push_back(net);

  std::string cfg = "Config revision: " + (fp.ConfigRevision == 0 ? std::string("unknown") : std::to_string(fp.ConfigRevision));
  std::vector<std::string> about;
  if (!fp.TrialState.empty()) about.push_back(fp.TrialState);
  if (!fp.ConfigSource.empty()) about.push_back(fp.ConfigSource);
  if (!about.empty()) cfg += " (" + Join(about, ", ") + ")";
  if (fp.ConfigPublication != 0) cfg += Sprintf("%spublication %d", kDot, fp.ConfigPublication);
  if (fp.ConfigDocAge == "future") {
    cfg += std::string(kDot) + "issued AFTER this phone's clock";
  } else if (!fp.ConfigDocAge.empty()) {
    cfg += std::string(kDot) + "issued " + fp.ConfigDocAge + " ago";
  }
  if (!fp.LadderDigest.empty()) cfg += Sprintf("%sladder of %d rungs (digest in the fingerprint)", kDot, fp.LadderRungs);
  if (!fp.PlannerPolicy.empty()) cfg += std::string(kDot) + "planner: " + fp.PlannerPolicy;
  cfg += Sprintf("%scandidates: %d", kDot, fp.CandidateCount);
  out.push_back(cfg);

  if (r.Header && r.Header->mode == "manual") {
    std::string place = "Place: " + OrNone(r.Header->place) + " (chosen)";
    for (const Event& e : r.Events) {
      if (e.stage == "PLACE_RETURN") {
        place += std::string(kDot) + "return to the place ordered (" + OrNone(e.detail) + ")";
      } else if (e.stage == "PLACE_FALLBACK") {
        place += std::string(kDot) + "left the place (" + OrNone(e.detail) + ")";
      } else if (e.stage == "CONNECTED" && e.path && e.path->outsidePlace) {
        place += std::string(kDot) + "connected OUTSIDE it via " + OrNone(e.path->region);
      }
    }
    out.push_back(place);
  }

  if (fp.DeviceClock) {
    const int64_t s = fp.ClockSkewS;
    if (s < 0) {
      out.push_back("Device clock: this phone's date and time are " + skewWords(-s) + " BEHIND the service's" +
                    std::string(kDash) + "configurations do not verify (CLOCK_BEHIND)");
    } else if (s > 0) {
      out.push_back("Device clock: this phone's date and time are " + skewWords(s) + " AHEAD of the service's" +
                    std::string(kDash) + "configurations do not verify (reason CLOCK_BEHIND)");
    } else {
      out.push_back("Device clock: a door's configuration was refused as not yet valid" + std::string(kDash) +
                    "this phone's date and time are behind (CLOCK_BEHIND)");
    }
  }

  std::string race;
  if (fp.V2Ran) {
    race = Sprintf("V2: ran, %d eligible", fp.V2Eligible) + (fp.V2Winner ? ", found a winner" : ", no winner");
  } else {
    race = "V2: did not run";
    if (!fp.V2NotRunReason.empty()) race += " (" + fp.V2NotRunReason + ")";
  }
  if (fp.V2ToLadder) race += ", fell back to ladder";
  out.push_back(race);

  std::string res = "Final result: " + fp.Outcome;
  if (!fp.FinalFailure.empty()) res += std::string(kDot) + fp.FinalFailure;
  if (!fp.ElapsedSource.empty()) {
    res += std::string(kDot) + "total " + Seconds(fp.TotalWallMs) + " by the wall clock (" + fp.ElapsedSource + ")";
    if (fp.SessionWallMs > fp.TotalWallMs) res += std::string(kDot) + "session " + Seconds(fp.SessionWallMs) + " by the wall clock";
  } else {
    res += std::string(kDot) + "total " + Seconds(fp.TotalMs);
    if (fp.SessionMs > fp.TotalMs) res += std::string(kDot) + "session " + Seconds(fp.SessionMs);
  }
  if (!fp.PlanStop.empty()) {
    res += std::string(kDot) + "planner stop: " + fp.PlanStop;
    if (fp.Dialed <= 0) {
      res += fp.PlanStop == "restricted_recent"
                 ? " (nothing dialled" + std::string(kDash) + "this phone's recent verdict on this network)"
                 : std::string(" (nothing dialled)");
    }
  }
  out.push_back(res);

  if (fp.SessionEnd == "unrecorded") {
    std::string s = "Session ended without a record (the app process ended or the phone was off)";
    if (!r.Events.empty() && !r.Events.back().wallTimeCoarse.empty()) s += "; last record " + r.Events.back().wallTimeCoarse;
    if (!nextStart.empty()) s += "; next attempt started " + std::string(nextStart);
    out.push_back(s);
  }

  for (size_t i = 0; i < fp.Candidates.size() && i < 24; ++i) {
    const CandidateFP& c = fp.Candidates[i];
    std::string line = Sprintf("  %d. %s", static_cast<int64_t>(i + 1), OrNone(c.Transport));
    if (!c.DoorID.empty()) line += " door=" + ShortDoor(c.DoorID);
    if (c.Port != 0) line += Sprintf(" :%d", c.Port);
    if (c.Via == "relay") line += " via relay";
    line += " [" + OrNone(c.Source) + "]";
    if (c.TCPMs > 0) line += Sprintf("%sTCP %d ms", kDash, c.TCPMs);
    if (c.TLSMs > 0) line += Sprintf("%sTLS %d ms", kDash, c.TLSMs);
    if (c.Success) {
      line += std::string(kDash) + "OK";
    } else if (c.Neutral) {
      line += std::string(kDash) + "stopped (not a fault)";
    } else if (!c.FailureClass.empty()) {
      line += std::string(kDash) + c.FailureClass;
    }
    if (!c.Furthest.empty()) line += std::string(kDash) + "reached " + c.Furthest;
    if (c.DurationMs > 0) line += " (" + Seconds(c.DurationMs) + ")";
    out.push_back(line);
  }
  if (fp.Candidates.size() > 24) {
    out.push_back(Sprintf("  \u2026 %d more candidate(s)", static_cast<int64_t>(fp.Candidates.size() - 24)));
  }

  std::string tot = Sprintf("Fallbacks: %d%sconfig charged: %s%sconfig verdict: %s%stunnel up: %s%scarry: %s",
                            fp.Fallbacks, kDot, YesNo(fp.ConfigCharged), kDot, OrNone(fp.ConfigVerdict), kDot,
                            YesNo(fp.TunnelUp), kDot, YesNo(fp.CarryProof));
  if (fp.FirstByteMs > 0) tot += Sprintf("%sfirst byte %d ms", kDot, fp.FirstByteMs);
  if (fp.Dormant) tot += Sprintf("%sdormant, retry in %d s", kDot, fp.DormantRetryS);
  if (!fp.PlanMemory.empty()) {
    tot += std::string(kDot) + "planner memory: " + Join(fp.PlanMemory, ", ");
    if (fp.PlanHeld > 0) tot += Sprintf(" (%d held at the start)", fp.PlanHeld);
  } else if (fp.MemoryInfluence) {
    tot += std::string(kDot) + "memory changed the order";
  }
  if (fp.ClockGapMs > 0) {
    tot += std::string(kDot) + "clock gap " + Seconds(fp.ClockGapMs) + " (the phone slept, or its clock was changed)";
  }
  out.push_back(tot);
  return out;
}

std::vector<std::string> summaryLines(const std::vector<AttemptRecord>& records, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < records.size() && i < n; ++i) {
    if (!out.empty()) out.emplace_back();
    const AttemptRecord& r = records[i];
    if (r.Withheld) {
      out.push_back("Attempt: " + ShortID(r.AttemptID) + " (withheld by the privacy check)");
      continue;
    }
    std::string next;
    if (i > 0 && !records[i - 1].Events.empty()) next = records[i - 1].Events.front().wallTimeCoarse;
    auto lines = attemptSummary(next, r);
    out.insert(out.end(), lines.begin(), lines.end());
  }
  if (records.size() > n) {
    out.emplace_back();
    out.push_back(Sprintf("(%d older attempt(s) in the structured part)", static_cast<int64_t>(records.size() - n)));
  }
  return out;
}

}  // namespace numir::diagjournal
