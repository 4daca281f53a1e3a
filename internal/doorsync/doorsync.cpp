#include "internal/doorsync/doorsync.h"

#include <algorithm>
#include <cmath>

#include "internal/base/fnv.h"
#include "internal/base/format.h"

namespace numir::doorsync {

using base::Duration;
using base::Errorf;
using base::Sprintf;
using base::Time;

namespace {

constexpr Duration kMinDelay = base::Second;
constexpr Duration kMinLead = 300 * base::Second;

// A duration scaled by a factor, truncated to whole nanoseconds.
Duration Scaled(Duration d, double factor) {
  return Duration(static_cast<int64_t>(static_cast<double>(d.ns) * factor));
}

// The held state's doors before any channel is asked.
Status BaseStatus(const door::State& st, Time now) {
  Status s;
  s.Source = std::string(SourceExhausted);
  s.Doors = static_cast<int>(st.Usable(now).size());
  s.Independent = st.Independence(now);
  if (st.Set) {
    s.Revision = st.Set->Revision;
    s.State = st.Set->Window().At(now);
    s.RefreshAfter = st.Set->RefreshAfter();
    s.SurvivalUntil = st.Set->SurvivalUntil();
    if (s.State.Usable()) {
      if (s.Doors > 0) {
        s.Source = std::string(SourceStored);
      } else {
        s.Notes.push_back(Sprintf(
            "door set revision %d is inside its survival window and every door in it has expired; this device has "
            "no control surface from it",
            s.Revision));
      }
    }
  }
  return s;
}

// Whether the fetched set is the one the device holds, while that one is still usable.
bool SameSet(const door::State& st, const door::Set& fetched, Time now) {
  if (!st.Set || !st.Set->Window().At(now).Usable()) return false;
  std::string held = st.Set->Digest();
  return !held.empty() && held == fetched.Digest();
}

}  // namespace

std::string Status::String() const {
  std::string s = Sprintf("doors %s revision %d (%d doors, %d independent, %s)", Source, Revision, Doors, Independent,
                          State.String());
  if (!Channel.empty()) s += " via " + Channel;
  if (!LastError.empty()) s += "; last error: " + LastError;
  return s;
}

double jitterFor(std::string_view key, int n) {
  const auto low = static_cast<uint16_t>(n);
  const char tail[2] = {static_cast<char>(low & 0xff), static_cast<char>(low >> 8)};
  uint64_t h = base::Fnv1a64Update(base::Fnv1a64(key), std::string_view(tail, 2));
  return (static_cast<double>(h >> 11) * std::ldexp(1.0, -53) * 2 - 1) * 0.25;
}

Duration backoff(int n, bool expired, std::string_view key) {
  Duration base = expired ? 60 * base::Second : 120 * base::Second;
  const Duration cap = expired ? 600 * base::Second : 3600 * base::Second;
  for (int i = 1; i < n && base < cap; ++i) base = base * 2;
  Duration d = Scaled(std::min(base, cap), 1 + jitterFor(key, n));
  return std::max(d, kMinDelay);
}

Time DueAt(const door::State* st, int failures, std::string_view key, Time last, Time now) {
  if (st == nullptr || !st->Set) return now;
  if (st->Usable(now).empty() && failures == 0) return now;
  const door::Set& set = *st->Set;
  if (failures > 0) {
    Time from = last.IsZero() ? now : last;
    return from.Add(backoff(failures, !now.Before(set.ExpiresAt), key));
  }
  Duration life = set.ExpiresAt.Sub(set.IssuedAt);
  if (life <= Duration(0)) return now;
  Duration lead = std::max(life / 2, kMinLead);
  Duration spread = std::max(kMinDelay, Scaled(lead / 4, 1 + jitterFor(key, 0)));
  Time due = set.ExpiresAt.Add(-lead).Add(spread).Add(-(lead / 8));
  return due.Before(now) ? now : due;
}

void Syncer::Finish(Status& s, const door::State& st, Time now) const {
  if (s.Source == SourceExhausted && st.LastGood && st.LastGood->Window().At(now).Usable()) {
    const door::Set& good = *st.LastGood;
    std::vector<door::Door> live = good.Live(now);
    if (!live.empty()) {
      s.Source = std::string(SourceLastGood);
      s.Revision = good.Revision;
      s.State = good.Window().At(now);
      s.Doors = static_cast<int>(live.size());
      s.Independent = good.Independence(now);
      s.Notes.push_back("the adopted door set is unusable; falling back to the last set that carried an answer on "
                        "this device");
    }
  }
  if (s.Source == SourceExhausted && Emergency) {
    if (std::optional<door::Set> emergency = Emergency()) {
      auto v = door::Verify(&*emergency, Trust, now, lineage::Floor{}, VerifyTransition);
      if (!v) {
        s.Notes.push_back("the embedded emergency door set was refused: " + v.error().message());
      } else {
        s.Source = std::string(SourceEmbedded);
        s.Revision = v->Set.Revision;
        s.State = v->State;
        s.Doors = static_cast<int>(v->Set.Live(now).size());
        s.Independent = v->Set.Independence(now);
        s.RefreshAfter = v->Set.RefreshAfter();
        s.SurvivalUntil = v->Set.SurvivalUntil();
        s.Notes.push_back(
            "RUNNING ON THE EMBEDDED EMERGENCY DOOR SET: every published set this device holds is unusable");
      }
    }
  }
  if (s.Source == SourceExhausted) {
    s.Notes.push_back(
        "EVERY KNOWN DOOR IS EXHAUSTED: this device has no permitted control surface and cannot be repaired remotely");
  }
  s.NextAttempt = DueAt(&st, s.Failures, JitterKey, now, now);
  if (s.Failures == 0 && s.Source != SourceFresh) s.NextAttempt = DueAt(&st, 1, JitterKey, now, now);
}

Status Syncer::Sync(const base::Context& ctx, door::State& st, Time now) const {
  Status s;
  if (st.Set) {
    s = BaseStatus(st, now);
  } else {
    s.Source = std::string(SourceExhausted);
  }
  if (Channels.empty()) {
    s.LastError = "doorsync: no channel is configured";
    Finish(s, st, now);
    return s;
  }

  std::vector<std::string> notes = s.Notes;
  std::vector<DoorOutcome> attempted;
  base::Error last;
  for (const auto& channel : Channels) {
    const std::string name = channel->Name();
    std::vector<door::Door> doors = channel->Doors(st, now);
    if (doors.empty()) {
      last = Errorf("channel %s has no door this device may ask", name);
      continue;
    }
    for (const door::Door& d : doors) {
      DoorOutcome outcome{d.ID, d.Key(), false, "", Duration(0)};
      base::Error err;
      auto fetched = channel->Get(ctx, d);
      if (!fetched) {
        err = fetched.error();
      } else if (auto v = door::Verify(&*fetched, Trust, now, st.Floor, VerifyTransition); v) {
        if (auto adopted = st.Adopt(&*v, now); !adopted) {
          err = adopted.error();
        } else {
          if (!d.ID.empty()) st.MarkProven(d, door::kProofFleetDoors, now);
          st.LastGood = st.Set;
          if (!st.Retained.empty()) {
            notes.push_back(Sprintf(
                "%d retired door(s) are still permitted because this device has proved none of their replacements",
                st.Retained.size()));
          }
        }
      } else if (SameSet(st, *fetched, now)) {
        if (!d.ID.empty()) st.MarkProven(d, door::kProofFleetDoors, now);
        notes.push_back(Sprintf("door set revision %d is unchanged; the fleet is still publishing what this device holds",
                                fetched->Revision));
      } else {
        err = v.error();
      }

      if (!err) {
        outcome.OK = true;
        attempted.push_back(std::move(outcome));
        Status fresh = BaseStatus(st, now);
        fresh.Source = std::string(SourceFresh);
        fresh.Channel = name;
        notes.insert(notes.end(), fresh.Notes.begin(), fresh.Notes.end());
        fresh.Notes = std::move(notes);
        fresh.Attempted = std::move(attempted);
        Finish(fresh, st, now);
        return fresh;
      }
      outcome.Err = err.message();
      attempted.push_back(std::move(outcome));
      last = Errorf("door %s (%s): %w", d.ID, name, err);
    }
  }
  s.Notes = std::move(notes);
  s.Attempted = std::move(attempted);
  if (last) s.LastError = last.message();
  s.Failures += 1;
  Finish(s, st, now);
  return s;
}

Status Syncer::Describe(const door::State& st, int failures, Time next_attempt, Time now) const {
  Status s = BaseStatus(st, now);
  Finish(s, st, now);
  s.Failures = failures;
  s.NextAttempt = next_attempt;
  return s;
}

}  // namespace numir::doorsync
