/*
 * Cuts events and facts down to known words, bounded numbers and text that passes the privacy
 * scan; what is not recognized is blanked or replaced. sanitizeEvent works through an event in
 * place, block by block, handing free text to SanitizeDetail and doors, carriers and versions to
 * their own functions. Details and most facts are rewritten by pattern passes, reduced to known
 * tokens, then scanned word by word and once more as a whole. The public cleaners run inside
 * Guarded, whose second function supplies a reduced or empty result when the first fails. Patterns
 * and word lists come from the shared T().
 */
#include "internal/diagjournal/sanitize.h"

#include <algorithm>

#include "internal/base/ascii.h"
#include "internal/base/trim_space.h"
#include "internal/diagjournal/guard.h"
#include "internal/diagjournal/scan.h"
#include "internal/diagjournal/vocab.h"

namespace numir::diagjournal {

namespace {

// Bounds the text before the pattern passes, so that a huge input cannot make them costly.
constexpr size_t kMaxInput = 4096;
// The limit on the finished detail in bytes, applied after the passes because they change the
// length.
constexpr size_t kMaxDetail = 96;

void Keep(std::string& v, const WordSet& set) {
  if (!set.contains(v)) v.clear();
}
void KeepOr(std::string& v, const WordSet& set, std::string_view fallback) {
  if (!set.contains(v)) v = fallback;
}
// A value outside the range becomes 0, not the nearest limit: a port of 70000 turns into 0,
// because 65535 would look like a real reading.
void Range(int64_t& v, int64_t max) {
  if (v < 0 || v > max) v = 0;
}
// Unlike Range this moves to the nearest limit, so a duration that is too long still reads as
// long.
void Clamp(int64_t& v, int64_t lo, int64_t hi) { v = std::clamp(v, lo, hi); }
void KeepMatch(std::string& v, const base::Regex& re) { v = keepRe(re, v); }
// Lowered before the match, so "DE" and "de" give the same result.
void Region(std::string& v) { v = keepRe(T().two_letters, base::LowerASCII(v)); }

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The token-blob and hex-blob passes of details.
std::string BlobPasses(std::string_view text) {
  const Tables& t = T();
  // A match made up of known planner words is put back unchanged; any other gives way to a marker.
  std::string s = t.token_blob_pass.ReplaceAllFunc(text, [](std::string_view m) {
    return plannerWordsOnly(m) ? std::string(m) : std::string(" <blob> ");
  });
  return t.hex_blob_pass.ReplaceAllFunc(s, [](std::string_view) { return std::string(" <blob> "); });
}

// Drops the words in which the scan finds something and joins the rest with single spaces, so one
// bad word does not cost the whole text.
std::string JoinClean(std::string_view key, std::string_view text) {
  std::string out;
  for (std::string_view w : Fields(text)) {
    if (!ScanString(key, w).empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string SanitizeDetailUnguarded(std::string_view text) {
  if (text.empty()) return "";
  std::string s(text.substr(0, kMaxInput));
  s = PassesToHost(s);
  s = BlobPasses(s);
  s = PassesAfterHost(s);
  // Lowered before the character filter and the token lookup, so both see one case.
  s = base::LowerASCII(s);
  s = T().detail_chars.ReplaceAllFunc(s, [](std::string_view) { return std::string(" "); });
  s = keepKnownTokens(s, vocabAtom, false, detailNumberTyped);
  s = JoinClean("detail", s);
  if (s.size() > kMaxDetail) {
    // Cuts at the last space at or before index 96, so no word is left in part: with spaces at 90
    // and 97 the text ends at 90. A text without such a space is cut hard at 96.
    size_t sp = s.rfind(' ', kMaxDetail);
    if (sp != std::string::npos && sp >= 1) {
      s.resize(sp);
    } else {
      s.resize(kMaxDetail);
    }
    s = Trim(s);
  }
  // Words that pass singly can still form a finding together, so the joined text is scanned again
  // and dropped whole if it does.
  if (!ScanString("detail", s).empty()) return "";
  return s;
}

// Leaves schema_version, attempt_id, event_seq, elapsed_ms, wall_time_coarse, stage, t and m as
// they are. The fallback in sanitizeEvent relies on this, since it reads them after a run that may
// have stopped halfway.
void SanitizeEventUnguarded(Event& e) {
  const Tables& t = T();
  Keep(e.origin, t.origins);
  Clamp(e.elapsed_wall_ms, 0, kSevenDaysMs);
  Keep(e.elapsed_source, t.elapsed_sources);
  // SanitizeDetail has its own guard, so a failure there empties the detail and the rest of the
  // event goes on.
  e.detail = SanitizeDetail(e.detail);
  if (e.header) {
    Header& h = *e.header;
    Keep(h.platform, t.platforms);
    h.app_version = SanitizeVersion(h.app_version);
    h.os_version = SanitizeVersion(h.os_version);
    Range(h.build_number, 1'000'000'000);
    KeepOr(h.trigger, t.triggers, "system");
    KeepMatch(h.parent_attempt_id, t.attempt_id);
    Keep(h.mode, t.modes);
    Region(h.place);
    Range(h.gen_ref, 1'000'000'000);
  }
  if (e.network) {
    Network& n = *e.network;
    KeepOr(n.kind, t.network_kinds, "unknown");
    n.carrier = SanitizeCarrier(n.carrier);
    KeepMatch(n.carrier_code, t.operator_code);
    // The flag is only ever cleared here: when neither name nor code survives, no carrier may be
    // claimed.
    if (n.carrier.empty() && n.carrier_code.empty()) n.carrier_available = false;
    KeepOr(n.ip_family, t.ip_families, "unknown");
    Range(n.network_epoch, 10'000);
  }
  if (e.config) {
    Config& c = *e.config;
    Keep(c.trial_state, t.trial_states);
    Keep(c.planner_policy, t.planner_policies);
    Keep(c.source, t.config_sources);
    Range(c.candidate_count, 1000);
    Range(c.place_rungs, 1000);
    Range(c.ladder_rungs, 1000);
    Keep(c.place_order, t.place_orders);
    Keep(c.doc_age, t.doc_ages);
    KeepMatch(c.ladder_digest, t.ladder_digest);
    KeepMatch(c.doc_digest, t.doc_digest);
    Keep(c.verification, t.verifications);
    std::vector<LadderRung> kept;
    for (const LadderRung& r : c.ladder) {
      // The cap counts rungs kept, so refused ones do not use up the 16 places.
      if (kept.size() == 16) break;
      std::string d = passesDoor(r.door_id);
      // A rung whose door was given but refused goes entirely, even with a known family. One that
      // came without a door stays if its family is known.
      if (!r.door_id.empty() && d.empty()) continue;
      std::string fam = t.transport_families.contains(r.transport_family) ? r.transport_family : "";
      if (d.empty() && fam.empty()) continue;
      kept.push_back(LadderRung{std::move(d), std::move(fam)});
    }
    c.ladder = std::move(kept);
  }
  if (e.path) {
    Path& p = *e.path;
    p.door_id = passesDoor(p.door_id);
    Region(p.region);
    Keep(p.transport_family, t.transport_families);
    Range(p.port, 65'535);
    Keep(p.ip_family, t.ip_families);
    Range(p.endpoint_variant, 64);
    Range(p.candidate_index, 1000);
    Keep(p.candidate_source, t.candidate_sources);
    Keep(p.via, t.vias);
    KeepMatch(p.fallback_from, t.fallback_label);
    KeepMatch(p.fallback_to, t.fallback_label);
  }
  if (e.result) {
    ResultRec& r = *e.result;
    Keep(r.failure_class, t.failure_classes);
    Clamp(r.duration_ms, 0, kSevenDaysMs);
    Clamp(r.first_byte_ms, 0, 86'400'000);
    Keep(r.carry_bytes_bucket, t.byte_buckets);
    Keep(r.cancellation_class, t.cancellation_classes);
    Range(r.dormant_retry_s, 604'800);
    Keep(r.config_verdict, t.config_verdicts);
    Keep(r.memory_action, t.memory_actions);
    Keep(r.stage_reached, t.stages);
    Keep(r.outcome, t.outcomes);
    Range(r.dropped_events, 1'000'000);
    Clamp(r.clock_gap_ms, 0, kSevenDaysMs);
    Keep(r.clock_source, t.clock_sources);
    // Without a recognized source the three clock numbers have nothing to refer to, so they are
    // zeroed together.
    if (r.clock_source.empty()) r.clock_skew_s = r.clock_limit_s = r.clock_age_s = 0;
    // The skew may point either way, hence the negative lower limit; the limit and the age start
    // at 0.
    Clamp(r.clock_skew_s, -99'999'999'999, 99'999'999'999);
    Clamp(r.clock_limit_s, 0, 86'400);
    Clamp(r.clock_age_s, 0, 86'400);
    Keep(r.proof_kind, t.proof_kinds);
    r.checks = sanitizeChecks(r.checks);
    Keep(r.why, t.why_words);
  }
  if (e.v2) {
    V2& v = *e.v2;
    Keep(v.not_run_reason, t.not_run_reasons);
    for (int64_t* n : {&v.eligible, &v.launched, &v.skipped, &v.cooldown_skipped,
                       &v.cooldown_entered, &v.neutral_cuts}) {
      Range(*n, 1000);
    }
    v.last_good_door = passesDoor(v.last_good_door);
    Keep(v.outcome, t.outcomes);
    v.policy_source = SanitizeDetail(v.policy_source);
  }
  if (e.trial) {
    Trial& tr = *e.trial;
    Keep(tr.state, t.trial_states);
    Range(tr.reached_doors, 1000);
    Keep(tr.kind, t.trial_kinds);
    Keep(tr.result, t.config_verdicts);
  }
}

// Keys not on the list give an empty result. Values of "servers", numeric values and "build" are
// settled by their own strict forms and return early; everything else takes the long way through
// passes, tokens and scan.
std::string SanitizeFactUnguarded(std::string_view key, std::string_view value) {
  const Tables& t = T();
  if (!t.fact_keys.contains(key)) return "";
  std::string v = Trim(value);
  if (key == "servers") return t.servers.FullMatch(v) ? v : "";
  if (numericFactValue(key, v)) return v;
  if (key == "build") {
    auto m = t.build_cut.Find(v);
    if (!m) return "";
    std::string_view whole = std::string_view(v).substr(0, m->end);
    // Relies on build_cut matching text that holds " (" and a later ")". What follows the first
    // closing bracket is left out.
    size_t open = whole.find(" (");
    size_t close = whole.find(')', open);
    return std::string(whole.substr(0, open)) + " (" +
           std::string(whole.substr(open + 2, close - open - 2)) + ")";
  }
  std::string s = v.substr(0, std::min(v.size(), kMaxInput));
  // Time stamps are cut to the minute: the fixed 16-character date and minute, then "Z".
  s = t.second_time.ReplaceAllFunc(s, [](std::string_view m) {
    // For example "2026-03-07T14:05:33Z" becomes "2026-03-07T14:05Z".
    return std::string(m.substr(0, 16)) + "Z";
  });
  s = FactPasses(s);
  s = t.fact_chars.ReplaceAllFunc(s, [](std::string_view) { return std::string(" "); });
  auto typed = [key](std::string_view w) { return factNumberTyped(key, w); };
  s = keepKnownTokens(s, factAtom, true, typed);
  const size_t budget =
      (key == "restart" || key == "autoRestart" || key == "dormancies") ? 900 : 400;
  std::string out;
  size_t total = 0;
  for (std::string_view w : Fields(s)) {
    if (!ScanString(key, w).empty()) continue;
    // Each word is charged one extra byte for its space, so a budget of 400 takes 80 words of four
    // letters and gives 399 bytes. The first word that does not fit ends the text, even if a later
    // one would.
    total += w.size() + 1;
    if (total > budget) break;
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  // The joined words are checked once more, and a finding or an untyped number empties the whole
  // fact.
  if (!ScanString(key, out).empty() || FactNumbersUntyped(key, out)) return "";
  return out;
}

}  // namespace

void sanitizeEvent(Event& event) {
  Guarded<bool>(
      [&] {
        SanitizeEventUnguarded(event);
        return true;
      },
      [&](const std::string&) {
        // Only what the store stamps itself is left.
        Event safe;
        // Built from an empty event instead of repairing the old one, which may be only partly
        // cleaned. The id and stage are checked here because the normal path does not check them.
        safe.schema_version = event.schema_version;
        safe.attempt_id = ValidAttemptID(event.attempt_id) ? event.attempt_id : "";
        safe.event_seq = event.event_seq;
        safe.elapsed_ms = event.elapsed_ms;
        safe.wall_time_coarse = event.wall_time_coarse;
        safe.stage = IsStage(event.stage) ? event.stage : "";
        safe.t = event.t;
        safe.m = event.m;
        event = std::move(safe);
        return false;
      });
}

Event SanitizedEvent(const Event& event) {
  Event copy = event;
  sanitizeEvent(copy);
  return copy;
}

std::string SanitizeDetail(std::string_view text) {
  return Guarded<std::string>([&] { return SanitizeDetailUnguarded(text); },
                              [](const std::string&) { return std::string(); });
}

std::string SanitizeCarrier(std::string_view name) {
  return Guarded<std::string>(
      [&]() -> std::string {
        std::string n = Trim(name);
        if (n.empty() || !T().operator_name.FullMatch(n)) return "";
        int digits = 0, hyphens = 0;
        for (char c : n) {
          digits += (c >= '0' && c <= '9');
          hyphens += (c == '-');
        }
        // Too many digits, hyphens or words refuse the name whole instead of shortening it: two
        // digits, one hyphen and three words are the most that pass.
        if (digits >= 3 || hyphens >= 2 || Fields(n).size() > 3) return "";
        if (hasHexAtom(n) || hasNumber(n) || !ScanString("", n).empty()) return "";
        return n;
      },
      [](const std::string&) { return std::string(); });
}

// Returns the door unchanged or an empty string. A long door may contain numbers, so it is
// accepted before the number checks that the other names must pass; the hex and scan checks come
// first and hold for both.
std::string passesDoor(std::string_view door) {
  return Guarded<std::string>(
      [&]() -> std::string {
        const Tables& t = T();
        std::string d = keepRe(t.door_name_or_long, door);
        if (d.empty() || hasHexAtom(d)) return "";
        if (!ScanString("doorId", d).empty()) return "";
        if (t.long_door.FullMatch(d)) return d;
        if (!hasNumber(d) && !t.four_digits.Matches(d)) return d;
        return "";
      },
      [](const std::string&) { return std::string(); });
}

std::string ShortDoor(std::string_view door) {
  // Only a full match is cut to its first 10 characters. This shortens and does not check, so
  // doors must go through passesDoor separately.
  if (T().long_door.FullMatch(door)) return std::string(door.substr(0, 10));
  return std::string(door);
}

std::string SanitizeVersion(std::string_view version) {
  return Guarded<std::string>(
      [&]() -> std::string {
        std::string v = Trim(version);
        const Tables& t = T();
        if (t.version.FullMatch(v)) return v;
        // A value that is not a version as a whole must at least start with a digit before a part
        // of it is taken.
        if (v.empty() || !(v[0] >= '0' && v[0] <= '9')) return "";
        auto m = t.version_prefix.Find(v);
        if (!m) return "";
        return v.substr(m->begin, m->end - m->begin);
      },
      [](const std::string&) { return std::string(); });
}

// Returns the whole value or nothing, not just the part that matched.
std::string keepRe(const base::Regex& pattern, std::string_view value) {
  return pattern.Matches(value) ? std::string(value) : std::string();
}

std::optional<CarryChecks> sanitizeChecks(const std::optional<CarryChecks>& checks) {
  if (!checks) return std::nullopt;
  CarryChecks c = *checks;
  const WordSet& words = T().carry_words;
  bool any = false;
  for (std::string* v : {&c.small_https, &c.body_64kib, &c.body_1mib, &c.dns_tunnel, &c.egress_v4,
                         &c.egress_v6, &c.recheck60s, &c.dns_leak}) {
    if (!words.contains(*v)) v->clear();
    // CUT_OFF is a valid word for egress_v6 alone, though the shared word list lets it through for
    // each check.
    if (*v == "CUT_OFF" && v != &c.egress_v6) v->clear();
    any = any || !v->empty();
  }
  // If no check keeps a word the block disappears, so an empty one is not taken for a measurement.
  if (!any) return std::nullopt;
  return c;
}

bool plannerWordsOnly(std::string_view text) {
  const Tables& t = T();
  if (t.planner_stops.contains(text)) return true;
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = text.substr(0, eq), value = text.substr(eq + 1);
  // Splits at the first '=', so a second one belongs to the value. A "reason" with an unlisted
  // value is not refused yet: the stop_keys test below still decides.
  if (key == "reason" && t.reason_values.contains(value)) return true;
  if (t.stop_keys.contains(key)) return t.planner_stops.contains(value);
  return false;
}

std::string SanitizeFact(std::string_view key, std::string_view value) {
  return Guarded<std::string>([&] { return SanitizeFactUnguarded(key, value); },
                              [](const std::string&) { return std::string(); });
}

std::map<std::string, std::string> SanitizeFacts(const std::map<std::string, std::string>& facts) {
  std::map<std::string, std::string> out;
  Guarded<bool>(
      [&] {
        for (const auto& [k, v] : facts) {
          // Each fact has its own guard, so one that fails comes back empty and is left out while
          // the others stay.
          std::string s = SanitizeFact(k, v);
          if (!s.empty()) out.emplace(k, std::move(s));
        }
        return true;
      },
      [&](const std::string&) {
        // A failure of the loop itself discards what was collected, so the caller gets no partial
        // map.
        out.clear();
        return false;
      });
  return out;
}

}  // namespace numir::diagjournal
