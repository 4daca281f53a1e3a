/*
 * Keeps the journal's closed word lists and turns events into JSON text and back. Text from a
 * caller passes a size check, a strict decode and a reset of the fields it may not set;
 * EncodeEvent goes the other way and rewrites the keys when an elapsed source is named. The word
 * lists are function-local statics, built on first use and read-only afterwards. The mutable state
 * here is the injected encode fault, which is read and written under its own mutex.
 */
#include "internal/diagjournal/event.h"

#include <mutex>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/diagjournal/vocab.h"

namespace numir::diagjournal {

using base::Errorf;
using base::Fail;

const std::vector<std::string_view>& Stages() {
  static const std::vector<std::string_view> v = {
      "ATTEMPT_START", "NETWORK_SNAPSHOT", "CONFIG_SYNC_START", "CONFIG_SYNC_END", "PLAN_START",
      "PLAN_RESULT", "CANDIDATE_START", "DNS_START", "DNS_END", "TCP_START", "TCP_END",
      "TLS_START", "TLS_END", "TRANSPORT_START", "TRANSPORT_END", "TUNNEL_START", "TUNNEL_UP",
      "FIRST_BYTE", "CARRY_PROOF", "FALLBACK", "NETWORK_CHANGED", "DORMANT", "RECOVERY_START",
      "CONNECTED", "DISCONNECTED", "CANCELLED", "ATTEMPT_END", "CONFIG_TRIAL", "PLACE_FALLBACK",
      "PLACE_RETURN", "SYNC_RESYNC"};
  return v;
}

bool IsStage(std::string_view s) { return T().stages.contains(s); }

bool IsTerminal(std::string_view stage) {
  // Order is irrelevant in this set, but each word must be spelt as in Stages(), since matching is
  // exact.
  static const WordSet terminal = {"DORMANT",    "CANCELLED",   "CONNECTED",    "ATTEMPT_END",
                                   "CARRY_PROOF", "SYNC_RESYNC", "CONFIG_TRIAL", "DISCONNECTED"};
  return terminal.contains(stage);
}

const std::vector<std::string_view>& FailureClasses() {
  // NETWORK_CHANGED is also a stage and UNKNOWN is also a carry word, so a bare word does not tell
  // which list it came from.
  static const std::vector<std::string_view> v = {
      "NETWORK_UNAVAILABLE", "DNS_FAIL", "IP_FAMILY_FAIL", "TCP_TIMEOUT", "TCP_REFUSED",
      "TCP_OTHER", "PRE_TLS_STALL", "TLS_TIMEOUT", "TLS_REJECTED", "TLS_OTHER",
      "TRANSPORT_TIMEOUT", "TRANSPORT_REJECTED", "XRAY_FAIL", "XHTTP_FAIL", "AWG_FAIL", "NTLS_FAIL",
      "FIRST_BYTE_TIMEOUT", "TUNNEL_UP_NO_CARRY", "CARRY_STALL", "REMOTE_CLOSE", "LOCAL_CANCEL",
      "NETWORK_CHANGED", "CONFIG_SYNC_FAIL", "CONFIG_DEFERRED", "CONFIG_REFUTED",
      "ALL_CANDIDATES_DEAD", "RESTRICTED_NETWORK", "UNKNOWN", "CLOCK_BEHIND"};
  return v;
}

bool IsFailureClass(std::string_view s) { return T().failure_classes.contains(s); }

const std::vector<std::string_view>& ProofKinds() {
  static const std::vector<std::string_view> v = {
      "tcp_gate",    "probe_64k", "rung_verdict",   "v2_race",      "v2_fast_proof",
      "v2_sustain",  "watch_carry", "first_carry",  "trial_proof",  "watch",
      "handshake_only", "win_fast_64k", "win_full_carry", "mobile_full_carry"};
  return v;
}

bool WatchProofKind(std::string_view kind) {
  return kind == "watch_carry" || kind == "first_carry";
}
bool SessionProofKind(std::string_view kind) {
  return WatchProofKind(kind) || kind == "mobile_full_carry";
}

const std::vector<std::string_view>& CarryWords() {
  static const std::vector<std::string_view> v = {"PASS",    "FAIL", "NOT_TESTED", "UNCHECKED",
                                                  "INCONCLUSIVE", "UNKNOWN", "LEAK", "CUT_OFF"};
  return v;
}

const std::vector<std::string_view>& LadderStopWords() {
  static const std::vector<std::string_view> v = {"exhausted",   "restricted", "deadline",
                                                  "restricted_recent", "no_underlay", "cancelled",
                                                  "stale",       "no_rungs"};
  return v;
}

bool ValidAttemptID(std::string_view id) { return T().attempt_id.FullMatch(id); }

Result<Event> DecodePlatformEvent(std::string_view text) {
  // The length is tested before parsing, so the decoder never works on more than kMaxEventJSON
  // bytes.
  if (text.size() > kMaxEventJSON) return Fail(base::NewError("diagjournal: event too large"));
  Event e;
  json::DecodeOptions opts;
  opts.strict = true;
  // Text after the first JSON value is ignored rather than refused, but it still counts towards
  // the size limit.
  opts.allow_trailing = true;
  if (auto st = json::Unmarshal(text, e, opts); !st) {
    return Fail(Errorf("diagjournal: event: %w", st.error()));
  }
  // The reset comes after the decode, so these keys are accepted in the input and must still have
  // the right type, yet their values never reach the caller.
  e.schema_version = 0;
  e.attempt_id.clear();
  e.event_seq = 0;
  e.elapsed_ms = 0;
  e.wall_time_coarse.clear();
  e.elapsed_wall_ms = 0;
  e.elapsed_source.clear();
  e.t = 0;
  e.m = 0;
  e.header.reset();
  return e;
}

namespace {

std::mutex& encodeFaultMu() {
  static std::mutex mu;
  return mu;
}
// Hold encodeFaultMu() for as long as the returned reference is in use.
base::Error& encodeFault() {
  static base::Error err;
  return err;
}

}  // namespace

void SetEncodeFaultForTesting(base::Error err) {
  std::lock_guard<std::mutex> g(encodeFaultMu());
  encodeFault() = std::move(err);
}

Result<std::string> EncodeEvent(const Event& e) {
  {
    // The lock covers both the test and the copy of the error, and is released before the slower
    // JSON work starts.
    std::lock_guard<std::mutex> g(encodeFaultMu());
    if (encodeFault()) return Fail(encodeFault());
  }
  NUMIR_TRY(std::string plain, json::Marshal(e));
  if (e.elapsed_source.empty()) return plain;
  // Wall-labelled: the same keys in order, without elapsedMs, elapsedWallMs last.
  NUMIR_TRY(json::Value tree, json::Parse(plain));
  json::Value out = json::Value::Object();
  for (auto& m : tree.members()) {
    // The plain form already holds elapsedWallMs when it is non-zero, so without this skip the key
    // would appear twice after the Add below.
    if (m.key == "elapsedMs" || m.key == "elapsedWallMs") continue;
    out.Add(m.key, m.value);
  }
  // Taken from the event and not from the tree, because OmitEmpty has dropped the key from the
  // plain form when the value is 0.
  out.Add("elapsedWallMs", json::Value::Int(e.elapsed_wall_ms));
  return json::Write(out);
}

std::string ladderStopOf(std::string_view detail) {
  auto words = Fields(detail);
  // "ladder" must be the first word and the stop word the second: "walk ladder stop=deadline"
  // gives an empty string.
  if (words.size() < 2 || words[0] != "ladder") return "";
  std::string_view w = words[1];
  if (!w.starts_with("stop=")) return "";
  w.remove_prefix(5);
  for (auto s : LadderStopWords()) {
    if (s == w) return std::string(w);
  }
  return "";
}

int detailCount(std::string_view detail, std::string_view key) {
  for (std::string_view w : Fields(detail)) {
    // The length test comes first: it demands at least one character after '=' and keeps
    // w[key.size()] within the word.
    if (w.size() <= key.size() + 1 || !w.starts_with(key) || w[key.size()] != '=') continue;
    std::string_view n = w.substr(key.size() + 1);
    // At most four digits are taken, so v cannot pass 9999 or overflow. A longer number is skipped
    // and the search goes on.
    if (n.size() > 4) continue;
    bool digits = true;
    int v = 0;
    for (char c : n) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (digits) return v;
  }
  return 0;
}

bool detailHas(std::string_view detail, std::string_view word) {
  for (std::string_view w : Fields(detail)) {
    if (w == word) return true;
    // The length must match exactly: for "stall" the word has 5 + 4 = 9 characters, so
    // "why=stall2" with 10 is no match.
    if (w.size() == word.size() + 4 && w.starts_with("why=") && w.substr(4) == word) return true;
  }
  return false;
}

}  // namespace numir::diagjournal
