/*
 * Turns an issuer's busy answer into a timed hold for this device and keeps it in one small JSON
 * file. busyFrom builds a BusyError from the failure and its header, noteIssuerBusy then sets
 * Until and writes the note, and issuerBusyAt later reads the note back to decide whether the hold
 * still stands. Until is zero before noteIssuerBusy runs, so BusyUntil finds no hold in a
 * BusyError that was not recorded. Reading leaves the note in place; clearIssuerBusy removes it.
 */
#include "internal/clientflow/busy.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "internal/base/fnv.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/os.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/client.h"

namespace numir::clientflow {

namespace {

// At is kept beside Until so that a reader can notice a clock set back before the note and can
// measure the note's span.
struct busyNote {
  base::Time At;
  base::Time Until;
  std::string Reason;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("at", &busyNote::At), Field("until", &busyNote::Until),
                      Field("reason", &busyNote::Reason)};
  }
};

bool reasonByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

std::string reasonRun(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && reasonByte(s[n])) n++;
  return std::string(s.substr(0, n));
}

// A decimal integer with an optional sign, as seconds; saturates instead of wrapping.
bool parseSeconds(std::string_view s, base::Duration* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare sign ends here as unparsable instead of counting as zero.
  if (s.empty()) return false;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / base::Second.ns;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Growth stops once v passes kMaxSeconds, so v * 10 cannot overflow, while later characters
    // are still checked to be digits. For 23 nines v stops at 9999999999, above the limit of
    // 9223372036, and the result is kMaxDuration.
    if (v <= kMaxSeconds) v = v * 10 + (c - '0');
  }
  if (neg) {
    *out = base::Duration(0);
  } else {
    *out = v > kMaxSeconds ? base::kMaxDuration : v * base::Second;
  }
  return true;
}

}  // namespace

std::string BusyError::Text() const {
  if (Step == "held") return Err.message();
  return Step + ": " + Err.message();
}

base::Error BusyError::AsError() const {
  std::vector<base::Error> causes;
  if (Err) causes.push_back(Err);
  return base::Error::WithPayload<BusyError>(Text(), *this, std::move(causes));
}

base::Duration retryAfterOf(const base::http::Header* header, base::Time now) {
  if (header == nullptr) return base::Duration(0);
  const std::string value(base::TrimSpace(header->Get("Retry-After")));
  if (value.empty()) return base::Duration(0);
  base::Duration secs;
  if (parseSeconds(value, &secs)) return secs;
  // The date must be strictly later than now; one equal to now gives zero, which busyWait then
  // raises to the minimum.
  if (auto t = base::ParseHTTPDate(value); t && t->After(now)) return t->Sub(now);
  return base::Duration(0);
}

BusyError busyFrom(std::string step, const base::Error& err, const base::http::Header* header, base::Time now) {
  BusyError b;
  b.Step = std::move(step);
  b.Reason = ReasonIn(err);
  if (b.Reason.empty()) b.Reason = "rate-limited";
  b.RetryAfter = retryAfterOf(header, now);
  b.Err = err;
  return b;
}

// Clamping comes first, which keeps w.ns * frac within 64 bits even for kMaxDuration. The same id
// gives the same fraction each time: 5 s becomes 30 s, and with frac 499 the wait is 30 + 14.97 =
// 44.97 s.
base::Duration busyWait(base::Duration retry_after, std::string_view client_id) {
  const base::Duration w = std::clamp(retry_after, kBusyMinWait, kBusyMaxWait);
  const int64_t frac = int64_t(base::Fnv1a32(client_id) % 500);
  return w + base::Duration(w.ns * frac / 1000);
}

void doorAccess::noteIssuerBusy(BusyError& busy, std::string_view client_id, base::Time now) {
  const base::Time at = now.UTC();
  const base::Time until = at.Add(busyWait(busy.RetryAfter, client_id));
  // Set before the write, so the caller's record carries the hold even when the note cannot be
  // stored.
  busy.Until = until;
  busyNote note{at, until, busy.Reason};
  base::Status written =
      writeJSONPrivate(base::Join(dir(), kIssuerBusyFile), note, {.indented = false, .makeDir = false});
  if (!written) logf("configuration: the issuer-busy note could not be written: %v", written.error());
  logf("configuration: door answered %q (Retry-After %s); the walk ends here — the other doors lead to the same "
       "issuer — and this device asks again after %s",
       busy.Reason, busy.RetryAfter, until.Sub(at).Truncate(base::Second));
}

std::pair<BusyError, bool> doorAccess::issuerBusyAt(base::Time now) const {
  busyNote note;
  if (!readJSON(base::Join(dir(), kIssuerBusyFile), note)) return {BusyError{}, false};
  if (note.At.IsZero() || note.Until.IsZero()) return {BusyError{}, false};
  // The hold covers At up to but not including Until. A time before At means the clock went back,
  // and the hold is dropped because its remaining length can no longer be told.
  if (now.Before(note.At) || !now.Before(note.Until) || note.Until.Sub(note.At) > kBusyMaxSpan) {
    return {BusyError{}, false};
  }
  BusyError b;
  b.Step = "held";
  b.Reason = note.Reason.empty() ? "service-busy" : note.Reason;
  b.Until = note.Until;
  b.Err = base::Errorf("the issuer answered %q %s ago; this device asks it again in %s", b.Reason,
                       now.Sub(note.At).Truncate(base::Second), note.Until.Sub(now).Truncate(base::Second));
  return {b, true};
}

doorAccess::BusyHold doorAccess::IssuerBusy(base::Time now) const {
  auto [b, held] = issuerBusyAt(now);
  if (!held) return {};
  return {b.Reason, b.Until, true};
}

void doorAccess::clearIssuerBusy() {
  // A note that is already gone counts as cleared, so repeated calls log nothing.
  if (auto r = base::Remove(base::Join(dir(), kIssuerBusyFile)); !r && !base::Is(r.error(), base::ErrNotExist)) {
    logf("configuration: the issuer-busy note could not be removed: %v", r.error());
  }
}

std::pair<base::Time, bool> BusyUntil(const base::Error& err) {
  if (!err) return {base::Time(), false};
  const BusyError* b = base::As<BusyError>(err);
  if (b == nullptr || b->Until.IsZero()) return {base::Time(), false};
  return {b->Until, true};
}

// A specific CodeError reason wins; "refused" is too general, so the text is searched first and
// "refused" is returned only if that finds nothing. In the text, reason= is tried before the JSON
// key, and an empty run after either one falls through to the next choice.
std::string ReasonIn(const base::Error& err) {
  if (!err) return "";
  const CodeError* ce = base::As<CodeError>(err);
  if (ce != nullptr && !ce->Reason.empty() && ce->Reason != "refused") return ce->Reason;
  const std::string& text = err.message();
  if (size_t i = text.find("reason="); i != std::string::npos) {
    if (std::string r = reasonRun(std::string_view(text).substr(i + 7)); !r.empty()) return r;
  }
  static constexpr std::string_view kKey = "\"reason\":";
  if (size_t i = text.find(kKey); i != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(i + kKey.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
      if (std::string r = reasonRun(rest.substr(1)); !r.empty()) return r;
    }
  }
  if (ce != nullptr) return ce->Reason;
  return "";
}

bool RateLimited(std::string_view code) {
  code = base::TrimSpace(code);
  // The hyphen is required after the prefix, so "rate-limited-ip" matches and "rate-limitedx" does
  // not. Letter case counts.
  return code == "rate-limited" || code == "service-busy" || (code.size() > 12 && code.starts_with("rate-limited-"));
}

}  // namespace numir::clientflow
