/*
 * Keeps a lasting record of walks in which doors did not recognise this device, and once that run
 * is wide and long enough presents the same keys again. afterWalkUnknown drives it: an answered
 * fetch deletes the record, otherwise the refusing doors are merged in, reenrolHeld decides, and
 * reenrol does the asking. The merged record is saved before anything is sent, so the run outlives
 * a restart whether the presentation is held, fails or is cut short.
 */
#include "internal/clientflow/reenrol.h"
#include "internal/clientflow/text_internal.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/readmit.h"
#include "internal/clientflow/walk.h"
#include "internal/enrol/enrol.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;

namespace {

using detail::cut10;

}  // namespace

// Two links must hold: the client id follows from the public key, and the public key follows from
// the stored seed. A matching id alone would not show that this device can sign for that key.
bool identityDerives(const Identity& id) {
  if (id.ClientID.empty() || id.ClientID != enrol::ClientIDFor(id.DeviceKeyPublic)) return false;
  auto seed = decodeSeed(id.DeviceKeyPrivate);
  if (!seed) return false;
  const base::Ed25519PublicKey pub = base::Ed25519PublicFromSeed(*seed);
  base::SecureZero(*seed);
  return base::Base64Std.Encode(pub) == id.DeviceKeyPublic;
}

// The first rule that fails supplies the text. Identity comes first because waiting cannot cure
// it, while the later rules can come good as the run goes on.
std::string reenrolHeld(const Identity& id, base::Time now, const unknownDeviceNote& note) {
  if (!identityDerives(id)) {
    return "this identity's client id is not the one its device key derives, so the refusal may be about its own "
           "signature and registering again would be another device";
  }
  // Doors is keyed by door ID, so one door refusing ten times still counts as one.
  if (note.Doors.size() < static_cast<size_t>(kReenrolDoorsNeeded)) {
    return base::Sprintf("%d door(s) have said so, %d are needed", note.Doors.size(), kReenrolDoorsNeeded);
  }
  const base::Duration lasted = now.Sub(note.Since);
  if (lasted < kReenrolRunNeeded) {
    return base::Sprintf("it has lasted %s, %s is needed", lasted.Truncate(base::Second), kReenrolRunNeeded);
  }
  // A try dated after now is ignored, otherwise a clock set back would hold the device until it
  // caught up. The limit itself passes: 5h59m ago holds, 6h ago does not.
  if (!note.TriedAt.IsZero() && !note.TriedAt.After(now)) {
    const base::Duration ago = now.Sub(note.TriedAt);
    if (ago < kReenrolEvery) {
      return base::Sprintf("it was presented %s ago, at most once per %s", ago.Truncate(base::Second), kReenrolEvery);
    }
  }
  return "";
}

std::pair<unknownDeviceNote, bool> Client::loadUnknownDevice() const {
  unknownDeviceNote n;
  if (!readJSON(base::Join(dir(), kUnknownDeviceFile), n) || n.Since.IsZero()) return {unknownDeviceNote{}, false};
  return {n, true};
}

void Client::saveUnknownDevice(const unknownDeviceNote& note) const {
  if (auto st = writeJSONPrivate(base::Join(dir(), kUnknownDeviceFile), note, {.indented = false}); !st) {
    logf("re-registration: the run of refused fetches could not be recorded: %v", st.error());
  }
}

void Client::clearUnknownDevice(std::string_view why) const {
  const std::string path = base::Join(dir(), kUnknownDeviceFile);
  auto r = base::Remove(path);
  // Only a real removal is logged. A missing file is the usual case after a walk that worked, and
  // stays silent.
  if (r) {
    logf("re-registration: %s; the run of refused fetches is over", why);
  } else if (!base::Is(r.error(), base::ErrNotExist)) {
    logf("re-registration: the run of refused fetches could not be cleared: %v", r.error());
  }
}

void Client::afterWalkUnknown(const base::Context& ctx, const Identity& id, const std::vector<door::Door>& unknown,
                              bool some_answered, base::Time now) {
  // One door that answered outweighs the refusals of the same walk, so the unknown list is not
  // looked at.
  if (some_answered) {
    clearUnknownDevice("a door answered a fetch for this device");
    return;
  }
  // A walk with neither an answer nor a refusal says nothing about the device, so the run stays as
  // it was.
  if (unknown.empty()) return;
  auto [note, present] = loadUnknownDevice();
  // A run that starts in the future would have a negative length and stay held, so it is begun
  // again at now, without its old doors and try time.
  if (!present || now.Before(note.Since)) {
    note = unknownDeviceNote();
    note.Since = now;
  }
  for (const door::Door& d : unknown) note.Doors[d.ID] = now;
  const std::string held = reenrolHeld(id, now, note);
  saveUnknownDevice(note);
  if (!held.empty()) {
    logf("re-registration: %d door(s) answered that they do not recognise this device (since %s); not presenting it "
         "again — %s",
         unknown.size(), note.Since.UTC().FormatRFC3339(), held);
    return;
  }
  // Starting needs room for two dial timeouts: if one is 5 s, 9 s left puts it off and 10 s goes
  // ahead. A context without a deadline skips the check.
  if (auto dl = ctx.GetDeadline()) {
    const base::Duration left = base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   *dl - base::DeadlineAfter(base::Duration(0)))
                                                   .count());
    if (left < 2 * dialTimeout()) {
      logf("re-registration: not started — %s is left before this Sync's deadline and one door's slice is %s; the "
           "next Sync presents the device",
           left.Truncate(base::Millisecond), 2 * dialTimeout());
      return;
    }
  }
  auto [code, err] = reenrol(ctx, id, unknown, now);
  // With these codes TriedAt is left alone, so the next walk may present the device again without
  // waiting out kReenrolEvery.
  if (code == "identity" || code == "cancelled" || code == "unreachable") {
    logf("re-registration: no door answered the request (%s): %v; it is not counted as a try", code, err);
    return;
  }
  note.TriedAt = now;
  note.Tries++;
  // A refusal keeps the run and its start, and the saved TriedAt begins the wait before the next
  // try.
  if (err) {
    note.LastAnswer = code;
    saveUnknownDevice(note);
    logf("re-registration: the service did not take this device back (%s): %v; the next try is in %s", code, err,
         kReenrolEvery);
    return;
  }
  clearUnknownDevice("the service registered this device again");
}

// Asks the doors one at a time until one settles the matter, by a coded refusal or a successful
// answer; other errors move on to the next door. The first value is the outcome code, empty on
// success. Each return after the seed is decoded wipes it by hand, and a new one must do the same.
std::pair<std::string, Error> Client::reenrol(const base::Context& ctx, const Identity& id,
                                              const std::vector<door::Door>& doors, base::Time now) {
  auto seed = decodeSeed(id.DeviceKeyPrivate);
  if (!seed) return {"identity", seed.error()};
  auto [label, platform] = loadEnrolledAs();
  logf("re-registration: this registered device is presented again: its fetches have been answered 401 for over an "
       "hour by more than one door");
  std::vector<door::Door> first(doors.begin(), doors.begin() + std::min(doors.size(), kReenrolDoorsAsked));
  auto [w, order] = access_.newWalkCtx(ctx, "re-registration", first);
  struct closer {
    walk* w;
    ~closer() { w->done(); }
  } close_walk{w.get()};
  Error last;
  bool asked = false;
  std::pair<std::string, Error> out;
  for (const door::Door& d : order) {
    // No attempt means the walk grants no more doors. The asked flag then tells a budget that was
    // spent before the first door from doors that failed.
    std::optional<attempt> at = w->next(d);
    if (!at) break;
    asked = true;
    const base::MonoTime start = clock();
    auto r = enrolAt(*at, d, id.DeviceKeyPublic, id.TunnelKeyPublic, *seed, label, platform);
    // A coded error is taken as the outcome for the whole walk: the door is noted without an
    // error, and the next one is not asked.
    if (!r && base::As<CodeError>(r.error()) != nullptr) {
      w->note(clock() - start, Error(), d);
      out = {base::As<CodeError>(r.error())->Reason, r.error()};
      base::SecureZero(*seed);
      return out;
    }
    w->note(clock() - start, r ? Error() : r.error(), d);
    if (r) {
      base::SecureZero(*seed);
      // Success counts only for the same client id. Another id is returned as an error, with no
      // readmission note written.
      if (r->ClientID == id.ClientID) {
        logf("[device_reenrolled] door %s registered this device again under the same identity (alreadyEnrolled=%v); "
             "the next Sync asks for its configuration",
             d.ID, r->AlreadyEnrolled);
        noteReadmission(now, "the service registered this device again");
        return {"", Error()};
      }
      return {"another-client-id",
              Errorf("the service answered with client id %s, not this device's: nothing is changed here",
                     cut10(r->ClientID))};
    }
    // Checked after a failed door, so a cancelled context is reported as such and not as an
    // unreachable service.
    if (ctx.IsDone()) {
      base::SecureZero(*seed);
      return {"cancelled", ownerErr(ctx, "the re-registration")};
    }
    last = r.error();
  }
  base::SecureZero(*seed);
  if (!asked) last = Error("no door could be asked inside the budget");
  return {"unreachable", last};
}

}  // namespace numir::clientflow
