/*
 * Judges whether this device's clock is wrong from what doors reveal about the time, and keeps
 * that judgement as JSON in the client's directory. noteDoorClock and noteCertWindow turn one
 * observation into a witness; recordWitness merges it with the stored ones, recomputes the verdict
 * and writes when the picture has changed. Stored state is read through loadClockNow, which first
 * drops a record dated too far ahead of the caller's time; the readers then compute the verdict
 * again for their own instant. One door cannot make the verdict bad, so clockSecondWitness asks
 * another one when the walk has time left.
 */
#include "internal/clientflow/clock.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/walk.h"
#include "internal/durable/durable.h"

namespace numir::clientflow {

namespace {

constexpr base::Duration kLimit = kClockLimitS * base::Second;

// Guards both hooks below. They are copied out under it and called after it is released, so a hook
// may call a setter without deadlocking.
std::mutex g_clock_hooks_mu;
// The hooks live on the heap and are never freed, so they stay usable while static objects are
// being destroyed at exit.
DateReader* g_date_reader = new DateReader();
std::function<void()>* g_setback_hook = new std::function<void()>();

// Whole seconds, halves away from zero.
int64_t roundSeconds(base::Duration d) {
  // Division truncates toward zero and the remainder takes the sign of d, so each sign needs its
  // own test: -1499 ms gives q -1 and r -499 ms, hence -1; -500 ms gives q 0 and r -500 ms, hence
  // -1.
  int64_t q = d.ns / base::Second.ns;
  const int64_t r = d.ns % base::Second.ns;
  if (r >= base::Second.ns / 2) q++;
  if (r <= -base::Second.ns / 2) q--;
  return q;
}

// A parsed record with the exact text it came from; loadClockNow compares that text before it
// removes the file.
struct loaded {
  ClockState state;
  std::string bytes;
};

std::string clockPath(const doorAccess& c) { return base::Join(c.dir(), kClockFile); }

std::optional<loaded> readClock(const doorAccess& c) {
  loaded l;
  // A failed read, a failed parse and an empty Source all count as no record, so callers have one
  // case to handle and damage is not reported.
  if (!readJSON(clockPath(c), l.state, &l.bytes) || l.state.Source.empty()) return std::nullopt;
  return l;
}

// The witnesses are checked as well as the record's own time, because noteDocumentWindow may store
// an earlier At above witnesses up to 300 s later. With At = T and a witness at T+300, a clock
// reading T-10 is 10 s behind the record but 310 s behind the witness, so the record goes.
bool clockSetBack(const ClockState& s, base::Time t) {
  auto ahead = [&](int64_t at) { return base::Time::FromUnix(at).Sub(t) > kLimit; };
  if (ahead(s.At)) return true;
  return std::any_of(s.Doors.begin(), s.Doors.end(), [&](const ClockWitness& w) { return ahead(w.At); });
}

// The stored record as of t; a record from a clock that has since been set back is
// dropped, under the writers' lock of the file, and only while it holds the bytes judged.
std::optional<ClockState> loadClockNow(const doorAccess& c, base::Time t) {
  auto l = readClock(c);
  if (!l) return std::nullopt;
  if (!clockSetBack(l->state, t)) return l->state;
  {
    // The hook runs before the path lock is taken, so it can rewrite the file in the very gap that
    // the byte comparison below covers.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(g_clock_hooks_mu);
      hook = *g_setback_hook;
    }
    if (hook) hook();
  }
  const std::string path = clockPath(c);
  durable::WithPathLock(path, [&] {
    auto again = base::ReadFile(path);
    if (again && *again != l->bytes) return;  // rewritten in between: kept
    if (again) {
      // A file that vanished between the read and the removal is the wanted result, not a failure.
      if (auto r = base::Remove(path); !r && !base::Is(r.error(), base::ErrNotExist)) {
        c.logf("clock: the record could not be dropped: %v", r.error());
        return;
      }
    }
    c.logf(
        "clock: this device's clock was set back past its own last measurement; what was measured before says "
        "nothing about it now and is dropped");
  });
  // The caller gets no record even when a newer one was found and kept; the next load judges that
  // one by its own times.
  return std::nullopt;
}

// Trims s in place, so the caller goes on with the state that was written. Doors are newest first,
// so pop_back drops the oldest witness; the verdict may have rested on it and is computed again.
// Trimming stops at two, the number a bad verdict needs.
void writeClock(const doorAccess& c, ClockState& s) {
  auto text = base::json::Marshal(s);
  if (!text) return;
  while (text->size() > kClockFileMax && s.Doors.size() > 2) {
    s.Doors.pop_back();
    s.Bad = clockVerdict(s.Doors, base::Time::FromUnix(s.At));
    text = base::json::Marshal(s);
    if (!text) return;
  }
  // A failed write is logged and not returned: the measurement still serves the current call, it
  // just isn't remembered.
  if (auto r = writeStateText(clockPath(c), *text, /*make_dir=*/false); !r) {
    c.logf("clock: the measurement could not be written: %v", r.error());
  }
}

struct recorded {
  ClockState state;
  // True when a write was attempted, even if it failed; the callers use it to decide whether to
  // log the measurement.
  bool written = false;
};

// Judges at the witness's own time rather than at a fresh reading of the clock, so the age filter,
// the verdict and the stored At share one instant.
recorded recordWitness(const doorAccess& c, const ClockWitness& w, const std::string& source) {
  const base::Time t = base::Time::FromUnix(w.At);
  const std::optional<ClockState> stored = loadClockNow(c, t);
  std::vector<ClockWitness> list;
  std::optional<ClockWitness> old;
  if (stored) {
    for (const ClockWitness& x : clockWitnessesAt(stored->Doors, t)) {
      // A door's earlier witness is replaced, not joined, so one door asked twice cannot supply
      // the two witnesses that a bad verdict needs.
      if (x.Door == w.Door) {
        old = x;
        continue;
      }
      list.push_back(x);
    }
  }
  list.push_back(w);
  // Newest first is what lets resize here and pop_back in writeClock discard the oldest. The sort
  // is stable, so stored witnesses of the same second stay ahead of the new one.
  std::stable_sort(list.begin(), list.end(), [](const ClockWitness& a, const ClockWitness& b) { return a.At > b.At; });
  if (list.size() > kWitnessesKept) list.resize(kWitnessesKept);

  recorded out;
  // The braces matter: their elements are evaluated left to right, so clockVerdict reads list
  // before std::move hands it over. As ordinary function arguments, the order would not be
  // guaranteed.
  out.state = ClockState{w.SkewS, clockVerdict(list, t), w.At, source, kClockLimitS, std::move(list)};
  // An unchanged picture is neither written nor logged. After 400 s, a skew of 429 s ten minutes
  // later is the same picture (29 < 30 and 600 < 3600), while 430 s is a new one. If either
  // verdict is bad, the record is written again.
  const bool same = stored && old && !out.state.Bad && !stored->Bad && stored->Source == source &&
                    old->Disagree == w.Disagree && old->Cert == w.Cert && std::llabs(w.SkewS - old->SkewS) < kRewriteSkewS &&
                    w.At >= old->At && w.At - old->At < kRewriteAgeS;
  if (same) return out;
  writeClock(c, out.state);
  out.written = true;
  return out;
}

const char* direction(int64_t skew) { return skew >= 0 ? "ahead" : "behind"; }

}  // namespace

std::vector<ClockWitness> clockWitnessesAt(const std::vector<ClockWitness>& w, base::Time t) {
  std::vector<ClockWitness> out;
  for (const ClockWitness& x : w) {
    // Inclusive: an age of 86400 s stays and 86401 s goes.
    if (t.Sub(base::Time::FromUnix(x.At)) <= kWitnessHorizonS * base::Second) out.push_back(x);
  }
  return out;
}

// Example: +400 s at T-2, +350 s at T-1 and +10 s at T give good = T, both accusers are skipped
// and the verdict is false. With the +10 s witness at T-3 instead, both count, ahead reaches 2 and
// the verdict is true.
bool clockVerdict(const std::vector<ClockWitness>& all, base::Time t) {
  const std::vector<ClockWitness> w = clockWitnessesAt(all, t);
  std::optional<int64_t> good;
  for (const ClockWitness& x : w) {
    // A certificate cannot clear the clock, as it gives just a lower bound on how far behind the
    // clock is. A disagreeing witness may clear it, though it may not accuse below.
    if (!x.Cert && std::llabs(x.SkewS) <= kClockLimitS && (!good || x.At > *good)) good = x.At;
  }
  int behind = 0, ahead = 0;
  for (const ClockWitness& x : w) {
    // A witness of the same second as the good one is cleared too, since whole seconds cannot tell
    // which came first.
    if (x.Disagree || std::llabs(x.SkewS) <= kClockLimitS || (good && x.At <= *good)) continue;
    (x.SkewS < 0 ? behind : ahead)++;
  }
  return behind >= kClockAgreement || ahead >= kClockAgreement;
}

base::Time httpDate(const base::http::Header& header) {
  const std::vector<std::string>* v = header.Values("Date");
  if (v == nullptr || v->empty()) return base::Time();
  auto t = base::ParseHTTPDate((*v)[0]);
  return t ? t->UTC() : base::Time();
}

void SetDateReader(DateReader reader) {
  std::lock_guard<std::mutex> g(g_clock_hooks_mu);
  *g_date_reader = std::move(reader);
}

base::Time readDate(const base::http::Header& header) {
  DateReader r;
  {
    std::lock_guard<std::mutex> g(g_clock_hooks_mu);
    r = *g_date_reader;
  }
  return r ? r(header) : httpDate(header);
}

base::Time parseServerTime(std::string_view raw) {
  raw = base::TrimSpace(raw);
  // Testing for the quote first turns away numbers and null without depending on how the decoder
  // would convert them to a string.
  if (raw.empty() || raw.front() != '"') return base::Time();
  std::string s;
  if (!base::json::Unmarshal(raw, s)) return base::Time();
  auto t = base::ParseRFC3339(s);
  return t ? t->UTC() : base::Time();
}

void SetClockSetBackHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(g_clock_hooks_mu);
  *g_setback_hook = std::move(hook);
}

ClockState doorAccess::Clock() const {
  const base::Time t = now();
  std::optional<ClockState> s = loadClockNow(*this, t);
  if (!s) return ClockState{0, false, 0, "", kClockLimitS, {}};
  // The limit, witnesses and verdict are refreshed for now, because witnesses age out after the
  // write; SkewS, At and Source stay as recorded.
  s->LimitS = kClockLimitS;
  s->Doors = clockWitnessesAt(s->Doors, t);
  s->Bad = clockVerdict(s->Doors, t);
  return *s;
}

bool doorAccess::clockBad(base::Time t) const {
  std::optional<ClockState> s = loadClockNow(*this, t);
  return s && clockVerdict(s->Doors, t);
}

DoorClockNote doorAccess::noteDoorClock(std::string_view door_id, base::Time date, base::Time body, base::Time sent,
                                        base::Duration rtt) const {
  if (date.IsZero() || door_id.empty() || rtt < base::Duration(0)) return {};
  // The door is taken to have stamped its answer halfway through the round trip. Sent at 10:00:00
  // with a 2 s trip and a Date of 10:00:01, the midpoint equals the Date and the skew is 0.
  const base::Time mid = sent.Add(rtt / 2);
  ClockWitness w;
  w.Door = std::string(door_id);
  w.SkewS = roundSeconds(mid.Sub(date));
  w.At = sent.Add(rtt).Unix();
  if (!body.IsZero()) {
    w.BodySkewS = roundSeconds(mid.Sub(body));
    // Both skews share the midpoint, so their difference is the gap between the door's two times,
    // whatever this device's clock reads.
    w.Disagree = std::llabs(*w.BodySkewS - w.SkewS) > kClockLimitS;
  }
  const recorded r = recordWitness(*this, w, w.Disagree ? "server_disagree" : "server_time");
  const int64_t abs = std::llabs(w.SkewS);
  if (r.written) {
    if (w.Disagree) {
      logf(
          "clock: door %s's own clock and the time in its answer's body differ by more than %d s (this device is %+d s "
          "from the door's, %+d s from the body's): a SERVER's clock is wrong; this answer does not accuse this device",
          door_id, kClockLimitS, w.SkewS, *w.BodySkewS);
    } else if (r.state.Bad) {
      logf(
          "%s: two doors' own clocks put this device's clock %s by more than %d s (door %s: %d s); configurations will "
          "be refused as outside their window until it is corrected",
          "device_clock", direction(w.SkewS), kClockLimitS, door_id, abs);
    } else if (abs > kClockLimitS) {
      logf("clock: door %s's own clock puts this device's clock %s by %d s (limit %d s); one door is one witness — "
           "unconfirmed",
           door_id, direction(w.SkewS), abs, kClockLimitS);
    } else {
      logf("clock: this device's clock is within %d s of door %s's own (%+d s)", kClockLimitS, door_id, w.SkewS);
    }
  }
  // Worked out from this answer alone, so it is filled in even when the record was left untouched;
  // a disagreeing door never reports the clock as off.
  return {true, w.SkewS, !w.Disagree && abs > kClockLimitS};
}

// Only a certificate that has not started yet can become a witness, and only if it starts more
// than 300 s ahead. A start 400.6 s ahead is stored as a skew of -401.
void doorAccess::noteCertWindow(std::string_view door_id, const certWindowError* e) const {
  if (e == nullptr || door_id.empty()) return;
  if (!e->NotYet) {
    logf(
        "clock: door %s's certificate is refused as EXPIRED on this device's clock (it ended %s; this clock reads %s). "
        "It may really have expired — a server's fault is never this device's clock: not a witness",
        door_id, e->NotAfter.UTC().FormatRFC3339(), e->Now.UTC().FormatRFC3339());
    return;
  }
  const base::Duration ahead = e->NotBefore.Sub(e->Now);
  if (ahead <= kLimit) {
    logf("clock: door %s's certificate starts %s after this device's clock — inside the limit, not a witness", door_id,
         ahead.Truncate(base::Second));
    return;
  }
  const int64_t secs = roundSeconds(ahead);
  ClockWitness w;
  w.Door = std::string(door_id);
  // Negative means behind. The certificate may have started long ago in real time, so the true
  // error can be larger.
  w.SkewS = -secs;
  w.At = now().Unix();
  w.Cert = true;
  const recorded r = recordWitness(*this, w, "certificate_window");
  if (!r.written) return;
  if (r.state.Bad) {
    logf(
        "%s: two doors put this device's clock behind by more than %d s (door %s's certificate is not valid for another "
        "%d s on it); nothing can be exchanged with the service until it is corrected",
        "device_clock", kClockLimitS, door_id, secs);
  } else {
    logf(
        "clock: door %s's certificate is not valid for another %d s on this device's clock, so this clock is behind by "
        "at least that; one door is one witness — unconfirmed",
        door_id, secs);
  }
}

void doorAccess::noteDocumentWindow(base::Time not_before, base::Time t) const {
  const std::optional<ClockState> stored = loadClockNow(*this, t);
  std::vector<ClockWitness> w = stored ? clockWitnessesAt(stored->Doors, t) : std::vector<ClockWitness>{};
  ClockState s;
  // This division drops the fraction, unlike roundSeconds: -999.5 s becomes -999.
  s.SkewS = t.Sub(not_before) / base::Second;
  s.Bad = clockVerdict(w, t);
  s.At = t.Unix();
  s.Source = "document_window";
  s.LimitS = kClockLimitS;
  // The witnesses are carried over unchanged. The document supplies the skew and the source but no
  // witness, so it cannot turn the verdict bad.
  s.Doors = std::move(w);
  if (stored && stored->Source == "document_window" && stored->Bad == s.Bad &&
      std::llabs(stored->SkewS - s.SkewS) < kRewriteSkewS && stored->At <= s.At && s.At - stored->At < kRewriteAgeS) {
    return;
  }
  writeClock(*this, s);
  logf(
      "clock: a signed configuration starts %d s after this device's clock and no door said the time in that "
      "exchange; recorded, and by itself not a verdict about this clock (it is the issuer's stamp)",
      std::llabs(s.SkewS));
}

// The text asserts that two doors confirm the fault, and nothing here tests it, so call this only
// after the verdict was found bad. err is passed twice: once for the message, once so that
// base::Is still finds it.
base::Error doorAccess::deviceClockError(std::string_view phrase, const base::Error& err) const {
  const ClockState s = Clock();
  return NewCodeError("device_clock",
                      base::Sprintf("%s: %s is outside its validity window on this device's clock, and two doors "
                                    "confirm that this clock is wrong (%+d s, limit %d s, %s): %v",
                                    "device_clock", phrase, s.SkewS, s.LimitS, s.Source, err),
                      err);
}

bool doorAccess::clockWantsWitness(std::string_view door_id, base::Time t) const {
  std::optional<ClockState> s = loadClockNow(*this, t);
  if (!s || clockVerdict(s->Doors, t)) return false;
  for (const ClockWitness& w : s->Doors) {
    // The other door's witness counts whatever it said. The list needs no 24 h filter here, since
    // anything older than a day is also older than this hour.
    if (w.Door != door_id && t.Sub(base::Time::FromUnix(w.At)) < kSecondWitnessHorizonS * base::Second) return false;
  }
  return true;
}

namespace {
struct challengeAnswer {
  std::string Nonce;
  // Kept as raw JSON so that parseServerTime decides which forms are accepted.
  base::json::Raw ServerTime;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("nonce", &challengeAnswer::Nonce), Field("serverTime", &challengeAnswer::ServerTime)};
  }
};
}  // namespace

// The door transport's client of one door, posting JSON and keeping the answer's headers.
static base::Result<doorHTTP> transportDoorHTTP(base::Duration connect, base::Duration request, std::string_view trace_id,
                                         const base::Context& ctx, const door::Door& d) {
  NUMIR_TRY(std::shared_ptr<DoorClient> c, doorClient(ctx, connect, request, trace_id, d));
  doorHTTP h;
  // The lambda holds the shared pointer by value, which keeps the client alive as long as the
  // returned function. Its two callbacks write into the local answer and must run before postJSONH
  // returns.
  h.postJSONH = [c](std::string_view url, std::string_view body) -> base::Result<doorAnswer> {
    doorAnswer a;
    postResult r = postJSONH(
        *c, url, body, [&a](std::string_view text) -> base::Status {
          a.body = std::string(text);
          return base::Ok();
        },
        [&a](const base::http::Header& h) { a.header = h; });
    if (r.err) return base::Fail(r.err);
    a.status = r.status;
    return a;
  };
  return h;
}

void doorAccess::clockSecondWitness(walk* w, const std::vector<door::Door>& remaining, const Identity& id) {
  if (w == nullptr || w->ctx.IsDone()) return;
  const base::Duration cap = dialTimeout();
  // Connecting gets at most half the cap and never more than the whole request. With a 10 s cap
  // and per-door limits of 8 s and 30 s, connect becomes 5 s and request 10 s.
  base::Duration connect = std::min(w->perDoor.Connect, cap / 2);
  const base::Duration request = std::min(w->perDoor.Request, cap);
  connect = std::min(connect, request);
  const base::Duration left = w->deadline - clock();
  // The time left must cover this question and one more full request of the walk; with the figures
  // above, 10 + 30 = 40 s.
  if (left < request + w->perDoor.Request) {
    logf("clock: no second door is asked for its clock: the walk has %s left", left.Truncate(base::Millisecond));
    w->span.Mark("clock-witness", "asked", false, "why", "budget");
    return;
  }
  if (auto dl = w->ctx.GetDeadline(); dl && *dl - base::DeadlineAfter(base::Duration(0)) <
                                                std::chrono::nanoseconds(request.ns)) {
    logf("clock: no second door is asked for its clock: the connect's deadline is too near");
    w->span.Mark("clock-witness", "asked", false, "why", "deadline");
    return;
  }
  auto it = std::find_if(remaining.begin(), remaining.end(),
                         [&](const door::Door& d) { return w->darkNow.count(d.ID) == 0; });
  if (it == remaining.end()) {
    w->span.Mark("clock-witness", "asked", false, "why", "no-door");
    return;
  }
  const door::Door& d = *it;
  base::Result<doorHTTP> client = door_client_ ? door_client_(w->ctx, connect, request, w->span.ID(), d)
                                               : transportDoorHTTP(connect, request, w->span.ID(), w->ctx, d);
  // The question is optional, so a client that cannot be made ends it without an error.
  if (!client || !client->postJSONH) return;
  DoorClockNote n;
  auto body = base::json::Marshal(challengeBody{id.ClientID});
  if (body) {
    const base::Time sent = now();
    // The round trip is timed on the monotonic clock, so a step of the wall clock during the
    // request does not distort it.
    const base::MonoTime started = clock();
    auto answer = client->postJSONH(d.URL() + "/v1/clientgen/challenge", *body);
    const base::Duration rtt = clock() - started;
    challengeAnswer ca;
    // A 304 counts without a body: ServerTime stays empty, parses to zero, and the Date header is
    // the sole measurement.
    if (answer && (answer->status == 304 || (answer->status == 200 && base::json::Unmarshal(answer->body, ca)))) {
      n = noteDoorClock(d.ID, readDate(answer->header), parseServerTime(ca.ServerTime.bytes), sent, rtt);
    }
  }
  logf("clock: door %s was asked for its clock as a second witness (measured=%v off=%v)", d.ID, n.measured, n.off);
  w->span.Mark("clock-witness", "asked", true, "door", d.ID, "measured", n.measured, "off", n.off);
}

}  // namespace numir::clientflow
