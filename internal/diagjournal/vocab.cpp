#include "internal/diagjournal/vocab.h"

#include <array>
#include <map>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/encoding.h"
#include "internal/base/unicode.h"
#include "internal/pathv2/redact.h"

namespace numir::diagjournal {

extern const unsigned char kEmbeddedWords[];
extern const size_t kEmbeddedWords_size;

namespace {

using base::Regex;
using L = std::initializer_list<std::string_view>;

WordSet Set(L words) { return WordSet(words.begin(), words.end()); }

Regex Re(std::string_view p) { return Regex::MustCompile(p); }

const std::map<std::string_view, NumberShape, std::less<>>& DetailShapes() {
  static const auto* m = [] {
    auto* out = new std::map<std::string_view, NumberShape, std::less<>>;
    for (std::string_view n :
         {"pending", "settling", "held", "nodata", "dead", "tried", "profile_refused", "forgiven"}) {
      (*out)[n] = NumberShape{4, "", false};
    }
    (*out)["after"] = NumberShape{6, "s", false};
    (*out)["vpn_error"] = NumberShape{2, "", false};
    (*out)["lkg"] = NumberShape{1, "", true};
    return out;
  }();
  return *m;
}

using FactShapeKey = std::pair<std::string_view, std::string_view>;
const std::map<FactShapeKey, NumberShape>& FactShapes() {
  static const std::map<FactShapeKey, NumberShape> m = {
      {{"rotation", "walks"}, {4, "", false}}, {{"rotation", "age"}, {6, "s", false}},
      {{"dormancies", "back"}, {4, "", false}}, {{"exit", "status"}, {4, "", false}},
      {{"exit", "imp"}, {4, "", false}},       {{"autoRestart", "on"}, {1, "", true}},
      {{"autoRestart", "armed"}, {1, "", true}}};
  return m;
}

const std::map<std::string_view, NumberShape, std::less<>>& NumericFactShapes() {
  static const std::map<std::string_view, NumberShape, std::less<>> m = {
      {"dormantNextS", {6, "", false}},    {"cellularDenied", {1, "", true}},
      {"lowPower", {1, "", true}},         {"lowData", {1, "", true}},
      {"tethering", {1, "", true}},        {"powerSave", {1, "", true}},
      {"deviceIdle", {1, "", true}},       {"batteryOptExempt", {1, "", true}},
      {"bgRestricted", {1, "", true}}};
  return m;
}

bool IsAtomByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Splits a typed number "name=digits unit" as the typed-number pattern reads it.
struct TypedParts {
  std::string_view name, digits, unit;
};
std::optional<TypedParts> SplitTyped(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq > 24) return std::nullopt;
  std::string_view name = w.substr(0, eq);
  if (!(name[0] >= 'a' && name[0] <= 'z')) return std::nullopt;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
  }
  std::string_view rest = w.substr(eq + 1);
  size_t d = 0;
  while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
  if (d == 0) return std::nullopt;
  std::string_view unit = rest.substr(d);
  if (unit.size() > 3) return std::nullopt;
  for (char c : unit) {
    if (!(c >= 'a' && c <= 'z')) return std::nullopt;
  }
  return TypedParts{name, rest.substr(0, d), unit};
}

// The text with every minute time stamp replaced by " " (fact mode).
std::string BlankMinuteTimes(std::string_view w) {
  return T().minute_time.ReplaceAllFunc(w, [](std::string_view) { return std::string(" "); });
}

std::string Replace(const Regex& re, std::string_view text, std::string_view with) {
  return re.ReplaceAllFunc(text, [&](std::string_view) { return std::string(with); });
}

}  // namespace

Tables::Tables()
    : atom(Re("[A-Za-z0-9]+")),
      number_atom(Re("(?i)^[0-9]+(ms|s|m|h|min|x|k|kib|mib)?$")),
      attempt_id(Re("^at_[a-z2-7]{20}$")),
      door_name_or_long(Re("^([a-z][a-z0-9-]{0,23}|n-[a-z2-7]{16,40})$")),
      long_door(Re("^n-[a-z2-7]{16,40}$")),
      two_letters(Re("^[a-z]{2}$")),
      operator_code(Re("^[0-9]{5,6}$")),
      ladder_digest(Re("^[0-9a-f]{8}$")),
      doc_digest(Re("^[0-9a-f]{16}$")),
      fallback_label(Re("^(v2|ladder|recovery|last-good|place|rung:[0-9]{1,3})$")),
      operator_name(Re(R"(^[\p{L}][\p{L}0-9 -]{0,23}$)")),
      version(Re(R"(^[0-9]{1,4}(\.[0-9]{1,4}){0,2}$)")),
      version_prefix(Re(R"(^[0-9]{1,4}(\.[0-9]{1,4}){0,2})")),
      four_digits(Re("[0-9]{4}")),
      typed_number(Re("^([a-z][a-z_]{0,23})=([0-9]+)([a-z]{0,3})$")),
      restart_count(Re("^(auto|refused)=([0-9]{1,4})/([a-z_]{1,40}|-)$")),
      dormancy_end(Re(R"(^end=[A-Za-z_:-]{1,40}\+([0-9]{1,6})s$)")),
      minute_time(Re(R"((?i)\b[0-9]{4}-[0-9]{2}-[0-9]{2}t[0-9]{2}:[0-9]{2}z\b)")),
      second_time(Re(R"((?i)\b([0-9]{4}-[0-9]{2}-[0-9]{2}t[0-9]{2}:[0-9]{2}):[0-9]{2}(\.[0-9]{1,9})?z\b)")),
      servers(Re("^(auto|manual(:[A-Za-z]{2})?)$")),
      build_cut(Re(R"(^([0-9]{1,4}(?:\.[0-9]{1,4}){1,2}) \(([0-9]{1,6})\)(?:\s|$))")),
      build_whole(Re(R"(^[0-9]{1,4}(\.[0-9]{1,4}){1,2} \([0-9]{1,6}\)$)")),
      plain_word(Re("^[a-z]{1,20}$")),
      plain_word_digits(Re("^[a-z]{1,8}[0-9]{1,3}$")),
      fact_chars(Re(R"([^A-Za-z0-9_:=<>/.+,;|()-]+)")),
      detail_chars(Re(R"([^a-z0-9_:=<>/.+-]+)")),
      link_pass(Re(R"re((?i)"?\blink"?\s*[:=]\s*"?[^\s"]*"?)re")),
      ip6_pass(Re(R"((?i)\b[0-9a-f]{0,4}(:[0-9a-f]{0,4}){3,})")),
      url_pass(Re(R"((?i)[a-z][a-z0-9+.-]*://\S*)")),
      mail_pass(Re(R"((?i)\S+@\S+)")),
      mac_pass(Re(R"((?i)\b([0-9a-f]{2}[:-]){5}[0-9a-f]{2}\b)")),
      id_pass(Re(R"((?i)\b(c|dev|acct|act|tok|key)_[a-z0-9_-]+)")),
      host_pass(Re(R"((?i)\b[a-z0-9_-]+(\.[a-z0-9_-]+)*\.[a-z]{2,}\b)")),
      token_blob_pass(Re("[A-Za-z0-9+/_=-]{20,}")),
      hex_blob_pass(Re(R"((?i)\b[0-9a-f]{12,}\b)")),
      code_pass(Re(R"((?i)\b[a-z0-9]{3,}(-[a-z0-9]{3,}){2,}\b)")),
      long_number_pass(Re("[0-9]{7,}")) {
  std::string_view text(reinterpret_cast<const char*>(kEmbeddedWords), kEmbeddedWords_size);
  for (std::string_view w : Fields(text)) {
    word_list.emplace_back(w);
    vocab_words.emplace(w);
  }
  fact_keys = Set({"build", "servers", "rotation", "underlay", "ip", "lastOutcome", "phase",
                  "dormancies", "dormantNextS", "sync", "ladder", "exit", "process", "watch",
                  "restart", "powerSave", "deviceIdle", "batteryOptExempt", "bgRestricted",
                  "dataSaver", "alwaysOn", "lockdown", "privateDns", "tethering",
                  "cellularDenied", "drills", "systemEnded", "lowPower", "lowData", "lastStop",
                  "autoRestart"});
  origins = Set({"app", "service", "tunnel", "core"});
  elapsed_sources = Set({"wall_no_monotonic", "wall_other_boot", "wall_legacy"});
  platforms = Set({"android", "ios", "windows"});
  triggers = Set({"user", "system", "recovery", "network_change", "dormant_retry"});
  modes = Set({"auto", "manual"});
  network_kinds = Set({"wifi", "cellular", "ethernet", "other", "none", "unknown"});
  ip_families = Set({"v4", "v6", "dual", "unknown"});
  trial_states = Set({"durable", "staged", "deferred", "none", "unknown"});
  planner_policies = Set({"derived", "published", "none"});
  config_sources = Set({"synced", "cached", "stored_fallback", "none"});
  place_orders = Set({"lead", "none"});
  doc_ages = Set({"future", "0-1h", "1-6h", "6-24h", "24-72h", "72h+"});
  verifications = Set({"minted", "relayed", "fresh", "stored_reverified", "stored", "failed"});
  transport_families = Set({"xray", "xhttp", "awg", "ntls", "web", "other"});
  candidate_sources = Set({"v2", "ladder", "recovery", "last-good", "standby"});
  vias = Set({"direct", "relay"});
  cancellation_classes = Set({"user", "superseded", "network_move", "deadline", "winner", "system",
                             "stale", "none"});
  config_verdicts = Set({"none", "deferred", "refuted", "confirmed", "unchanged"});
  memory_actions = Set({"none", "success", "failure", "cooldown", "avoided"});
  outcomes = Set({"connected", "failed", "cancelled", "dormant", "refused", "ok", "superseded",
                  "unknown"});
  byte_buckets = Set({"0", "1-1K", "1K-16K", "16K-256K", "256K-4M", "4M+"});
  clock_sources = Set({"server_time", "server_disagree", "certificate_window", "document_window"});
  proof_kinds = Set({"tcp_gate", "probe_64k", "rung_verdict", "v2_race", "v2_fast_proof",
                    "v2_sustain", "watch_carry", "first_carry", "trial_proof", "watch",
                    "handshake_only", "win_fast_64k", "win_full_carry", "mobile_full_carry"});
  why_words = Set({"EGRESS_MISMATCH", "BODY_MISMATCH", "DNS_LEAK", "RECHECK_FAILED", "UNKNOWN",
                  "INCONCLUSIVE"});
  not_run_reasons = Set({"no_racer", "no_policy", "no_candidates", "stale", "disabled", "not_called",
                       "error"});
  trial_kinds = Set({"conclusive", "unreached", "settling", "continued"});
  planner_stops = Set({"exhausted", "restricted", "deadline", "restricted_recent", "no_underlay",
                      "cancelled", "stale", "no_rungs"});
  reason_values = Set({"iface_gone", "first_proof", "usable_timeout", "sustain_stall", "unknown"});
  stop_keys = Set({"stop", "why"});
  stages = Set({"ATTEMPT_START", "NETWORK_SNAPSHOT", "CONFIG_SYNC_START", "CONFIG_SYNC_END",
                "PLAN_START", "PLAN_RESULT", "CANDIDATE_START", "DNS_START", "DNS_END",
                "TCP_START", "TCP_END", "TLS_START", "TLS_END", "TRANSPORT_START",
                "TRANSPORT_END", "TUNNEL_START", "TUNNEL_UP", "FIRST_BYTE", "CARRY_PROOF",
                "FALLBACK", "NETWORK_CHANGED", "DORMANT", "RECOVERY_START", "CONNECTED",
                "DISCONNECTED", "CANCELLED", "ATTEMPT_END", "CONFIG_TRIAL", "PLACE_FALLBACK",
                "PLACE_RETURN", "SYNC_RESYNC"});
  failure_classes = Set({"NETWORK_UNAVAILABLE", "DNS_FAIL", "IP_FAMILY_FAIL", "TCP_TIMEOUT",
                        "TCP_REFUSED", "TCP_OTHER", "PRE_TLS_STALL", "TLS_TIMEOUT", "TLS_REJECTED",
                        "TLS_OTHER", "TRANSPORT_TIMEOUT", "TRANSPORT_REJECTED", "XRAY_FAIL",
                        "XHTTP_FAIL", "AWG_FAIL", "NTLS_FAIL", "FIRST_BYTE_TIMEOUT",
                        "TUNNEL_UP_NO_CARRY", "CARRY_STALL", "REMOTE_CLOSE", "LOCAL_CANCEL",
                        "NETWORK_CHANGED", "CONFIG_SYNC_FAIL", "CONFIG_DEFERRED",
                        "CONFIG_REFUTED", "ALL_CANDIDATES_DEAD", "RESTRICTED_NETWORK", "UNKNOWN",
                        "CLOCK_BEHIND"});
  carry_words = Set({"PASS", "FAIL", "NOT_TESTED", "UNCHECKED", "INCONCLUSIVE", "UNKNOWN", "LEAK",
                    "CUT_OFF"});
  for (const WordSet* s : {&doc_ages, &proof_kinds, &byte_buckets}) {
    for (std::string_view w : *s) {
      if (HasDigit(w) && HasLetter(w)) known_digit_tokens.insert(base::LowerASCII(w));
    }
  }
}

const Tables& T() {
  static const Tables* t = new Tables();
  return *t;
}

namespace {
// Built while the program starts, before any journal can open.
[[maybe_unused]] const Tables& kBuiltAtStart = T();
}  // namespace

bool NumberShape::accepts(std::string_view digits, std::string_view unit) const {
  if (flag) return (digits == "0" || digits == "1") && unit.empty();
  if (digits.empty() || digits.size() > static_cast<size_t>(max_digits)) return false;
  if (units.empty()) return unit.empty();
  std::string_view rest = units;
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    if (rest.substr(0, sp) == unit) return true;
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return false;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto r = base::DecodeRune(s.substr(i));
    bool space = base::IsSpace(r.rune) && !(r.rune == base::kRuneError && r.size == 1);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> Atoms(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsAtomByte(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && IsAtomByte(static_cast<unsigned char>(s[j]))) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool HasDigit(std::string_view s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

bool HasLetter(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

bool In(const WordSet& set, std::string_view w) { return set.contains(w); }

bool HexLike(std::string_view s) {
  if (s.size() < 2) return false;
  std::string l = base::LowerASCII(s);
  if (l == "bad" || l == "dead") return false;
  bool letter = false;
  for (char c : l) {
    if (c >= 'a' && c <= 'f') {
      letter = true;
    } else if (!(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return letter;
}

bool hasHexAtom(std::string_view s) {
  for (auto a : Atoms(s)) {
    if (HexLike(a)) return true;
  }
  return false;
}

bool vocabAtom(std::string_view atom) { return T().vocab_words.contains(base::LowerASCII(atom)); }

bool factAtom(std::string_view atom) {
  std::string l = base::LowerASCII(atom);
  if (T().vocab_words.contains(l)) return true;
  if (HexLike(l)) return false;
  return T().plain_word.FullMatch(l) || T().plain_word_digits.FullMatch(l);
}

bool IsNumberAtom(std::string_view atom) { return T().number_atom.FullMatch(atom); }

bool hasNumber(std::string_view s) {
  for (auto a : Atoms(s)) {
    if (IsNumberAtom(a)) return true;
  }
  return false;
}

bool detailNumberTyped(std::string_view word) {
  if (T().known_digit_tokens.contains(word)) return true;
  auto parts = SplitTyped(word);
  if (!parts) return false;
  auto it = DetailShapes().find(parts->name);
  if (it == DetailShapes().end()) return false;
  return it->second.accepts(parts->digits, parts->unit);
}

bool factNumberTyped(std::string_view key, std::string_view word) {
  const Tables& t = T();
  if (t.known_digit_tokens.contains(base::LowerASCII(word))) return true;
  if (auto parts = SplitTyped(word)) {
    auto it = FactShapes().find({key, parts->name});
    if (it != FactShapes().end() && it->second.accepts(parts->digits, parts->unit)) return true;
  }
  if (key == "dormancies") return t.dormancy_end.FullMatch(word);
  if (key == "autoRestart") return t.restart_count.FullMatch(word);
  return false;
}

bool numericFactValue(std::string_view key, std::string_view value) {
  auto it = NumericFactShapes().find(key);
  if (it == NumericFactShapes().end()) return false;
  if (value.find_first_of(" \t") != std::string_view::npos) return false;
  if (!it->second.accepts(value, "")) return false;
  for (char c : value) {
    if (!(c >= '0' && c <= '9')) return false;
  }
  return true;
}

namespace {
void RedactAtoms(std::string_view seg, std::string& out) {
  size_t i = 0;
  while (i < seg.size()) {
    if (!IsAtomByte(static_cast<unsigned char>(seg[i]))) {
      out.push_back(seg[i++]);
      continue;
    }
    size_t j = i;
    while (j < seg.size() && IsAtomByte(static_cast<unsigned char>(seg[j]))) ++j;
    std::string_view a = seg.substr(i, j - i);
    if (IsNumberAtom(a)) {
      out += "<num>";
    } else {
      out += a;
    }
    i = j;
  }
}
}  // namespace

std::string redactNumbers(std::string_view word, bool factMode) {
  std::string out;
  if (!factMode) {
    RedactAtoms(word, out);
    return out;
  }
  size_t pos = 0;
  for (const auto& span : T().minute_time.FindAll(word)) {
    RedactAtoms(word.substr(pos, span.begin - pos), out);
    out += word.substr(span.begin, span.end - span.begin);
    pos = span.end;
  }
  RedactAtoms(word.substr(pos), out);
  return out;
}

bool untypedNumber(std::string_view text, const WordTest& typed, bool factMode) {
  for (std::string_view w : Fields(text)) {
    std::string t = factMode ? BlankMinuteTimes(w) : std::string(w);
    if (hasNumber(t) && !typed(w)) return true;
  }
  return false;
}

std::string keepKnownTokens(std::string_view text, const WordTest& atomOK, bool factMode,
                            const WordTest& typed) {
  std::string out;
  for (std::string_view w0 : Fields(text)) {
    bool c = typed(w0);
    std::string w = c ? std::string(w0) : redactNumbers(w0, factMode);
    std::string t = factMode ? BlankMinuteTimes(w) : w;
    bool keep = true;
    for (auto a : Atoms(t)) {
      if ((c && IsNumberAtom(a)) || atomOK(a)) continue;
      keep = false;
      break;
    }
    if (!keep) continue;
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

bool FactNumbersUntyped(std::string_view key, std::string_view value) {
  if (numericFactValue(key, value)) return false;
  if (key == "build" && T().build_whole.FullMatch(value)) return false;
  return untypedNumber(
      value, [key](std::string_view w) { return factNumberTyped(key, w); }, true);
}

std::string PassesToHost(std::string_view text) {
  const Tables& t = T();
  std::string s = Replace(t.link_pass, text, " ");
  s = pathv2::RedactDetail(s);
  s = Replace(t.ip6_pass, s, " <ip6> ");
  s = Replace(t.url_pass, s, " <url> ");
  s = Replace(t.mail_pass, s, " <redacted> ");
  s = Replace(t.mac_pass, s, " <mac> ");
  s = Replace(t.id_pass, s, " <id> ");
  s = Replace(t.host_pass, s, " <host> ");
  return s;
}

std::string PassesAfterHost(std::string_view text) {
  const Tables& t = T();
  std::string s = t.code_pass.ReplaceAllFunc(text, [](std::string_view m) {
    return HasDigit(m) ? std::string(" <code> ") : std::string(m);
  });
  return Replace(t.long_number_pass, s, " <num> ");
}

std::string FactPasses(std::string_view text) { return PassesAfterHost(PassesToHost(text)); }

}  // namespace numir::diagjournal
