// The issuer walk: each door is asked for the configuration in turn, and its answer is
// committed, held while a door with authority may still answer, or passed over; when
// nothing usable was served the device falls back to the configuration it holds.
#include "internal/clientflow/issuerwalk.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/clientflow/authority.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/fetch.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/walk.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

// A window error: outside the validity window, not yet valid included.
bool windowError(const Error& e) {
  return e && (base::Is(e, clientgen::ErrOutsideWindow) || base::Is(e, clientgen::ErrNotYetValid));
}

std::mutex docClockMu;
std::map<std::string, base::Time>& docClockNotes() {
  static auto* notes = new std::map<std::string, base::Time>();
  return *notes;
}

}  // namespace

bool storedExpired(const Error& err) {
  return err && base::Is(err, clientgen::ErrOutsideWindow) && !base::Is(err, clientgen::ErrNotYetValid);
}

void Client::noteDocClock(const Error& err) const {
  if (!err || !base::Is(err, clientgen::ErrNotYetValid)) return;
  std::lock_guard<std::mutex> g(docClockMu);
  docClockNotes()[base::Clean(Dir)] = now();
}

base::Time Client::docClockNote() const {
  std::lock_guard<std::mutex> g(docClockMu);
  auto it = docClockNotes().find(base::Clean(Dir));
  return it == docClockNotes().end() ? base::Time() : it->second;
}

base::Result<Accepted> Client::walkIssuers(const issuerWalkInput& in) {
  const Identity& id = *in.id;
  authorityState& auth = *in.authority;
  const base::Time T = in.at;
  auto mark = [&](std::string_view stage, const auto&... kv) {
    if (in.span != nullptr) in.span->Mark(stage, kv...);
  };

  std::optional<Accepted> held_relayed;
  door::Door held_relayed_door;
  bool held_unchanged = false;
  door::Door held_unchanged_door;
  std::vector<door::Door> unknown;
  bool answered = false;
  Error window_err, cert_err, last_err;
  std::optional<BusyError> busy;
  std::string expired_door, not_yet_door;
  bool witness_asked = false;
  std::unique_ptr<walk> w;

  // On every way out: the walk's trace ends, then re-registration looks at the 401s.
  struct finisher {
    std::function<void()> f;
    ~finisher() { f(); }
  } finish{[&] {
    if (w) w->done();
    if (in.ctx.IsDone()) return;
    if (walkUnknownHook) {
      walkUnknownHook(in.ctx, id, unknown, answered, now());
    } else {
      afterWalkUnknown(in.ctx, id, unknown, answered, now());
    }
  }};

  auto record_mint = [&](const door::Door& d, const Accepted& a) {
    auth.Mints[d.ID] = T;
    auth.At = T;
    auth.Door = d.ID;
    auth.Generation = a.Verified.Doc.Generation;
    auth.Revision = a.Verified.Doc.Revision;
    auth.dirty = true;
  };

  std::vector<door::Door> ordered;
  if (auto [b, holds] = issuerBusyAt(T); holds) {
    logf("configuration: not asked: %v", b.AsError());
    mark("issuer-busy", "reason", b.Reason, "held", true);
    last_err = b.AsError();
    busy = std::move(b);
  } else {
    auto [walker, order] = newWalkCtx(in.ctx, "configuration", in.doors);
    w = std::move(walker);
    ordered = std::move(order);
  }

  auto mints_from = [&](size_t i) {
    return std::any_of(ordered.begin() + i, ordered.end(), [&](const door::Door& d) { return auth.mints(d.ID); });
  };

  for (size_t i = 0; i < ordered.size(); ++i) {
    const door::Door& D = ordered[i];
    if (!in.overdue && in.failing && (held_relayed || held_unchanged) && !mints_from(i)) {
      logf("configuration: every door this device has proved mints has been asked; the answer it holds ends the walk");
      break;
    }
    std::optional<attempt> att = w->next(D);
    if (!att) break;
    const base::MonoTime t0 = clock();
    fetchOutcome fo = fetchFrom(*att, id, in.durable, D, *in.store);
    const Error& E = fo.err;
    const bool disable = E && base::Is(E, clientgen::ErrEmergencyDisable);
    w->note(clock() - t0, disable ? Error() : E, D);
    if (const certWindowError* cw = base::As<certWindowError>(E); cw != nullptr && cw->NotYet && !cert_err) cert_err = E;
    if (fo.clockOff && !witness_asked && clockWantsWitness(D.ID, now())) {
      clockSecondWitness(w.get(), std::vector<door::Door>(ordered.begin() + i + 1, ordered.end()), id);
      witness_asked = true;
    }
    const bool not_modified = E && base::Is(E, errNotModified);
    if (!E || not_modified) clearIssuerBusy();
    if (E && base::Is(E, errUnknownDevice)) {
      unknown.push_back(D);
    } else if (!E || not_modified || fo.answer) {
      answered = true;
    }
    if (fo.relayed) auth.markRelay(D.ID, T);

    if (disable && fo.answer) {
      if (fo.minted) record_mint(D, *fo.answer);
      if (auto st = commitVeto(*fo.answer); !st) return Fail(st.error());
      mark("authority-disabled", "door", D.ID, "revision", fo.answer->Verified.Doc.Revision, "minted", fo.minted);
      return Fail(disabledError(&fo.answer->Verified.Doc));
    }
    if (E && base::Is(E, clientgen::ErrOlderGeneration)) {
      logf("[rollback_rejected] door %s served a configuration this device's anti-rollback floor refuses: %v", D.ID, E);
    }
    const bool look_on = in.overdue || (in.failing && mints_from(i + 1));
    if (!E && !fo.minted && look_on) {
      if (!held_relayed) {
        held_relayed = *fo.answer;
        held_relayed_door = D;
        logf("door %s served a configuration it did not mint (generation %d revision %d); holding it while this walk "
             "looks for the authority",
             D.ID, held_relayed->Verified.Doc.Generation, held_relayed->Verified.Doc.Revision);
      }
      continue;
    }
    if (!E) {
      Accepted A = std::move(*fo.answer);
      if (fo.minted) record_mint(D, A);
      const base::MonoTime c0 = clock();
      auto taken = commitOrStage(A);
      mark("committed", "ms", (clock() - c0).Milliseconds());
      if (!taken) return Fail(taken.error());
      if (*taken) {
        trial.nodeID = D.NodeID;
        A.Fresh = true;
        A.Door = D.ID;
        logf("configuration generation %d revision %d accepted, %s %s", A.Verified.Doc.Generation,
             A.Verified.Doc.Revision, A.Minted ? "minted by" : "relayed by", D.ID);
        mark("fetch-ok", "door", D.ID, "relayed", A.Relayed, "revision", A.Verified.Doc.Revision, "authoritative",
             A.Minted);
        return A;
      }
      auto lkg = lastKnownGood(id, activeAdopted().first, in.store);
      if (!lkg) return Fail(Errorf("this device refused the served configuration and holds none it can use: %w", lkg.error()));
      lkg->Door = D.ID;
      logf("running the configuration this device has proved: generation %d revision %d", lkg->Verified.Doc.Generation,
           lkg->Verified.Doc.Revision);
      return lkg;
    }
    if (not_modified) {
      const bool proven = auth.mints(D.ID);
      if (proven) {
        auth.At = T;
        auth.Door = D.ID;
        auth.dirty = true;
      }
      mark("unchanged", "door", D.ID, "proven", proven);
      if (!proven && look_on) {
        if (!held_unchanged) {
          held_unchanged = true;
          held_unchanged_door = D;
          logf("door %s says nothing is newer, but it has never proved it can mint a configuration; holding that "
               "answer while this walk looks for the authority",
               D.ID);
        }
        continue;
      }
      const Adopted X = activeAdopted().first;
      auto lkg = lastKnownGood(id, X, in.store);
      if (lkg) {
        lkg->Door = D.ID;
        logf("configuration unchanged at generation %d revision %d", lkg->Verified.Doc.Generation,
             lkg->Verified.Doc.Revision);
        return lkg;
      }
      if (storedExpired(lkg.error())) {
        if (expired_door.empty()) expired_door = D.ID;
        last_err = Errorf("door %s says nothing is newer than generation %d revision %d, and this device's copy of it "
                          "has expired: %w",
                          D.ID, X.Generation, X.Revision, lkg.error());
        logf("%v; asking the remaining doors", last_err);
        continue;
      }
      if (base::Is(lkg.error(), clientgen::ErrNotYetValid)) {
        if (not_yet_door.empty()) not_yet_door = D.ID;
        last_err = Errorf("door %s says nothing is newer than generation %d revision %d, and this device's copy of it "
                          "is not valid yet on this device's clock: %w",
                          D.ID, X.Generation, X.Revision, lkg.error());
        logf("%v; asking the remaining doors", last_err);
        continue;
      }
      return Fail(lkg.error());
    }
    if (windowError(E) && !window_err) window_err = E;
    if (const BusyError* b = base::As<BusyError>(E); b != nullptr) {
      busy = *b;
      noteIssuerBusy(*busy, id.ClientID, now());
      mark("issuer-busy", "door", D.ID, "reason", busy->Reason, "step", busy->Step);
      last_err = E;
      break;
    }
    last_err = E;
  }

  const bool holding = held_relayed.has_value() || held_unchanged;
  if (in.ctx.IsDone()) {
    if (!(ownerDeadline(in.ctx) && holding)) return Fail(ownerErr(in.ctx, "the configuration"));
    logf("configuration: the connect's deadline ended the walk while an answer was held; that answer is used, as when "
         "the walk's own budget is spent");
  }
  if (w && w->skipped > 0) {
    const base::Duration budget = DoorWalkBudget > base::Duration(0) ? DoorWalkBudget : kDoorWalkBudget;
    logf("configuration: the door walk spent its %s budget with %d door(s) unasked", budget, w->skipped);
  }
  if (held_relayed) {
    Accepted& H = *held_relayed;
    logf("no door with authority answered; running the configuration door %s relayed (generation %d revision %d) — "
         "it is not known to be the newest",
         held_relayed_door.ID, H.Verified.Doc.Generation, H.Verified.Doc.Revision);
    auto taken = commitOrStage(H);
    if (!taken) return Fail(taken.error());
    if (*taken) {
      trial.nodeID = held_relayed_door.NodeID;
      H.Fresh = true;
      H.Door = held_relayed_door.ID;
      mark("fetch-ok", "door", H.Door, "relayed", H.Relayed, "revision", H.Verified.Doc.Revision, "authoritative",
           false);
      return H;
    }
  }
  if (held_unchanged) {
    auto lkg = lastKnownGood(id, activeAdopted().first, in.store);
    if (lkg) {
      lkg->Door = held_unchanged_door.ID;
      logf("no door with authority answered; door %s says nothing is newer and this device stays at generation %d "
           "revision %d",
           held_unchanged_door.ID, lkg->Verified.Doc.Generation, lkg->Verified.Doc.Revision);
      return lkg;
    }
    if (storedExpired(lkg.error())) {
      if (expired_door.empty()) expired_door = held_unchanged_door.ID;
    } else if (base::Is(lkg.error(), clientgen::ErrNotYetValid)) {
      if (not_yet_door.empty()) not_yet_door = held_unchanged_door.ID;
    } else {
      return Fail(lkg.error());
    }
  }

  // The stored fallback.
  auto S = lastKnownGood(id, activeAdopted().first, in.store);
  const Error errS = S ? Error() : S.error();
  const bool stored_window = windowError(errS);
  const bool clock_wrong = (window_err || stored_window || cert_err) ? clockBad(now()) : false;
  if (clock_wrong) {
    noteDocClock(window_err);
    noteDocClock(errS);
  }
  if (errS) {
    if (busy) {
      return Fail(NewCodeError(busy->Reason,
                               base::Sprintf("the NUMIR service is busy (%v) and this device holds no usable "
                                             "configuration yet: %v",
                                             busy->AsError(), errS),
                               busy->AsError()));
    }
    if (clock_wrong && window_err) return Fail(deviceClockError("the configuration the NUMIR service served", window_err));
    if (clock_wrong && stored_window) return Fail(deviceClockError("this device's stored configuration", errS));
    if (clock_wrong) return Fail(deviceClockError("the certificate of a door", cert_err));
    if (!expired_door.empty() && storedExpired(errS)) {
      return Fail(NewCodeError(
          "configuration-expired",
          base::Sprintf("%s: the NUMIR service says nothing is newer than this device's configuration (door %s), and "
                        "this device's copy of it has expired; it holds no usable configuration until the service "
                        "issues a new one: %v",
                        "configuration-expired", expired_door, errS),
          errS));
    }
    if (window_err && base::Is(window_err, clientgen::ErrNotYetValid)) {
      return Fail(Errorf("the NUMIR service answered and the configuration it served is not valid yet on this "
                         "device's clock; the doors' own clocks do not confirm that this clock is wrong, and this "
                         "device holds no usable configuration (%v): %w",
                         errS, window_err));
    }
    if (!not_yet_door.empty() && base::Is(errS, clientgen::ErrNotYetValid)) {
      return Fail(Errorf("the NUMIR service says nothing is newer than this device's configuration (door %s), and "
                         "this device's copy of it is not valid yet on this device's clock; the doors' own clocks do "
                         "not confirm that this clock is wrong: %w",
                         not_yet_door, errS));
    }
    return Fail(Errorf("no NUMIR server answered (%v) and this device holds no usable configuration: %w", last_err, errS));
  }
  if (clock_wrong && window_err) {
    logf("%s: the service answered and its configuration was refused because this device's clock is wrong (%v); the "
         "stored one is used until the clock is corrected",
         "device_clock", window_err);
  } else if (clock_wrong) {
    logf("%s: the doors' certificates are not valid yet on this device's clock (%v) — this clock is wrong; the stored "
         "configuration is used until it is corrected",
         "device_clock", cert_err);
  } else if (window_err) {
    logf("the service answered and its configuration is outside its validity window on this device's clock (%v); the "
         "doors' own clocks do not confirm that this clock is wrong — the stamp may be the issuer's. The stored one is "
         "used",
         window_err);
  }
  mark("stored-fallback", "generation", S->Verified.Doc.Generation, "revision", S->Verified.Doc.Revision);
  logf("no server answered; using the stored configuration (generation %d revision %d)", S->Verified.Doc.Generation,
       S->Verified.Doc.Revision);
  return S;
}

}  // namespace numir::clientflow
