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
  const Fingerprint& fp = r.fingerprint;
  std::vector<std::string> out;

  std::string first = "Attempt: " + ShortID(r.attempt_id);
  if (r.header) {
    const Header& h = *r.header;
    first += Sprintf(" (%s%s%s %s build %d%sOS %s)", OrNone(h.trigger), kDot, OrNone(h.platform), OrNone(h.app_version),
                     h.build_number, kDot, OrNone(h.os_version));
  }
  out.push_back(first);
  if (!r.events.empty()) out.push_back("Started: " + r.events.front().wall_time_coarse);

  std::string carrier;
  if (!fp.carrier.empty() && !fp.carrier_code.empty()) {
    carrier = fp.carrier + " (" + fp.carrier_code + ")";
  } else if (!fp.carrier.empty()) {
    carrier = fp.carrier;
  } else if (!fp.carrier_code.empty()) {
    carrier = fp.carrier_code;
  } else {
    carrier = fp.carrier_available ? "available, unnamed" : "unavailable";
  }
  std::string net = Sprintf("Network: %s%scarrier: %s%sIP: %s", OrNone(fp.network_kind), kDot, carrier, kDot,
                            OrNone(fp.ip_family));
  if (fp.clat.value_or(false)) net += " (IPv6-only, IPv4 via 464XLAT)";
  if (fp.roaming.value_or(false)) net += std::string(kDot) + "roaming";
  if (fp.validated == std::optional<bool>(false)) net += std::string(kDot) + "not validated by the OS";
  if (fp.tethering.value_or(false)) net += std::string(kDot) + "sharing its connection (hotspot/tethering)";
  if (fp.tether_changes > 0) net += Sprintf("%ssharing switched %d time(s) during the attempt", kDot, fp.tether_changes);
  if (fp.network_changes > 0) net += Sprintf("%schanged %d time(s) during the attempt", kDot, fp.network_changes);
  out.push_back(net);

  std::string cfg = "Config revision: " + (fp.config_revision == 0 ? std::string("unknown") : std::to_string(fp.config_revision));
  std::vector<std::string> about;
  if (!fp.trial_state.empty()) about.push_back(fp.trial_state);
  if (!fp.config_source.empty()) about.push_back(fp.config_source);
  if (!about.empty()) cfg += " (" + Join(about, ", ") + ")";
  if (fp.config_publication != 0) cfg += Sprintf("%spublication %d", kDot, fp.config_publication);
  if (fp.config_doc_age == "future") {
    cfg += std::string(kDot) + "issued AFTER this phone's clock";
  } else if (!fp.config_doc_age.empty()) {
    cfg += std::string(kDot) + "issued " + fp.config_doc_age + " ago";
  }
  if (!fp.ladder_digest.empty()) cfg += Sprintf("%sladder of %d rungs (digest in the fingerprint)", kDot, fp.ladder_rungs);
  if (!fp.planner_policy.empty()) cfg += std::string(kDot) + "planner: " + fp.planner_policy;
  cfg += Sprintf("%scandidates: %d", kDot, fp.candidate_count);
  out.push_back(cfg);

  if (r.header && r.header->mode == "manual") {
    std::string place = "Place: " + OrNone(r.header->place) + " (chosen)";
    for (const Event& e : r.events) {
      if (e.stage == "PLACE_RETURN") {
        place += std::string(kDot) + "return to the place ordered (" + OrNone(e.detail) + ")";
      } else if (e.stage == "PLACE_FALLBACK") {
        place += std::string(kDot) + "left the place (" + OrNone(e.detail) + ")";
      } else if (e.stage == "CONNECTED" && e.path && e.path->outside_place) {
        place += std::string(kDot) + "connected OUTSIDE it via " + OrNone(e.path->region);
      }
    }
    out.push_back(place);
  }

  if (fp.device_clock) {
    const int64_t s = fp.clock_skew_s;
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
  if (fp.v2_ran) {
    race = Sprintf("V2: ran, %d eligible", fp.v2_eligible) + (fp.v2_winner ? ", found a winner" : ", no winner");
  } else {
    race = "V2: did not run";
    if (!fp.v2_not_run_reason.empty()) race += " (" + fp.v2_not_run_reason + ")";
  }
  if (fp.v2_to_ladder) race += ", fell back to ladder";
  out.push_back(race);

  std::string res = "Final result: " + fp.outcome;
  if (!fp.final_failure.empty()) res += std::string(kDot) + fp.final_failure;
  if (!fp.elapsed_source.empty()) {
    res += std::string(kDot) + "total " + Seconds(fp.total_wall_ms) + " by the wall clock (" + fp.elapsed_source + ")";
    if (fp.session_wall_ms > fp.total_wall_ms) res += std::string(kDot) + "session " + Seconds(fp.session_wall_ms) + " by the wall clock";
  } else {
    res += std::string(kDot) + "total " + Seconds(fp.total_ms);
    if (fp.session_ms > fp.total_ms) res += std::string(kDot) + "session " + Seconds(fp.session_ms);
  }
  if (!fp.plan_stop.empty()) {
    res += std::string(kDot) + "planner stop: " + fp.plan_stop;
    if (fp.dialed <= 0) {
      res += fp.plan_stop == "restricted_recent"
                 ? " (nothing dialled" + std::string(kDash) + "this phone's recent verdict on this network)"
                 : std::string(" (nothing dialled)");
    }
  }
  out.push_back(res);

  if (fp.session_end == "unrecorded") {
    std::string s = "Session ended without a record (the app process ended or the phone was off)";
    if (!r.events.empty() && !r.events.back().wall_time_coarse.empty()) s += "; last record " + r.events.back().wall_time_coarse;
    if (!nextStart.empty()) s += "; next attempt started " + std::string(nextStart);
    out.push_back(s);
  }

  for (size_t i = 0; i < fp.candidates.size() && i < 24; ++i) {
    const CandidateFP& c = fp.candidates[i];
    std::string line = Sprintf("  %d. %s", static_cast<int64_t>(i + 1), OrNone(c.transport));
    if (!c.door_id.empty()) line += " door=" + ShortDoor(c.door_id);
    if (c.port != 0) line += Sprintf(" :%d", c.port);
    if (c.via == "relay") line += " via relay";
    line += " [" + OrNone(c.source) + "]";
    if (c.tcp_ms > 0) line += Sprintf("%sTCP %d ms", kDash, c.tcp_ms);
    if (c.tls_ms > 0) line += Sprintf("%sTLS %d ms", kDash, c.tls_ms);
    if (c.success) {
      line += std::string(kDash) + "OK";
    } else if (c.neutral) {
      line += std::string(kDash) + "stopped (not a fault)";
    } else if (!c.failure_class.empty()) {
      line += std::string(kDash) + c.failure_class;
    }
    if (!c.furthest.empty()) line += std::string(kDash) + "reached " + c.furthest;
    if (c.duration_ms > 0) line += " (" + Seconds(c.duration_ms) + ")";
    out.push_back(line);
  }
  if (fp.candidates.size() > 24) {
    out.push_back(Sprintf("  \u2026 %d more candidate(s)", static_cast<int64_t>(fp.candidates.size() - 24)));
  }

  std::string tot = Sprintf("Fallbacks: %d%sconfig charged: %s%sconfig verdict: %s%stunnel up: %s%scarry: %s",
                            fp.fallbacks, kDot, YesNo(fp.config_charged), kDot, OrNone(fp.config_verdict), kDot,
                            YesNo(fp.tunnel_up), kDot, YesNo(fp.carry_proof));
  if (fp.first_byte_ms > 0) tot += Sprintf("%sfirst byte %d ms", kDot, fp.first_byte_ms);
  if (fp.dormant) tot += Sprintf("%sdormant, retry in %d s", kDot, fp.dormant_retry_s);
  if (!fp.plan_memory.empty()) {
    tot += std::string(kDot) + "planner memory: " + Join(fp.plan_memory, ", ");
    if (fp.plan_held > 0) tot += Sprintf(" (%d held at the start)", fp.plan_held);
  } else if (fp.memory_influence) {
    tot += std::string(kDot) + "memory changed the order";
  }
  if (fp.clock_gap_ms > 0) {
    tot += std::string(kDot) + "clock gap " + Seconds(fp.clock_gap_ms) + " (the phone slept, or its clock was changed)";
  }
  out.push_back(tot);
  return out;
}

std::vector<std::string> summaryLines(const std::vector<AttemptRecord>& records, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < records.size() && i < n; ++i) {
    if (!out.empty()) out.emplace_back();
    const AttemptRecord& r = records[i];
    if (r.withheld) {
      out.push_back("Attempt: " + ShortID(r.attempt_id) + " (withheld by the privacy check)");
      continue;
    }
    std::string next;
    if (i > 0 && !records[i - 1].events.empty()) next = records[i - 1].events.front().wall_time_coarse;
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
