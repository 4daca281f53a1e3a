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
  docClockNotes()[base::Clean(dir())] = now();
}

base::Time Client::docClockNote() const {
  std::lock_guard<std::mutex> g(docClockMu);
  auto it = docClockNotes().find(base::Clean(dir()));
  return it == docClockNotes().end() ? base::Time() : it->second;
}

namespace {

// One walk over the issuer doors: what the answers so far leave behind, and one method for
// each thing a door can answer. On every way out (the destructor) the walk's trace ends,
// then re-registration looks at the 401s.
class issuerWalk {
 public:
  issuerWalk(Client& c, configSync::stateHeld& held, const issuerWalkInput& in)
      : c_(c), held_(held), in_(in), id_(*in.id), auth_(*in.authority), T_(in.at) {}
  ~issuerWalk();
  issuerWalk(const issuerWalk&) = delete;
  issuerWalk& operator=(const issuerWalk&) = delete;

  base::Result<Accepted> run();

 private:
  // What a door's answer leaves: ask the next door, end the walk, or the sync's answer.
  struct verdict {
    bool stop = false;
    std::optional<base::Result<Accepted>> answer;
  };
  static verdict askNext() { return {}; }
  static verdict endWalk() { return {true, std::nullopt}; }
  static verdict answer(base::Result<Accepted> r) { return {true, std::move(r)}; }

  template <class... KV>
  void mark(std::string_view stage, const KV&... kv) const {
    if (in_.span != nullptr) in_.span->Mark(stage, kv...);
  }
  void recordMint(const door::Door& d, const Accepted& a);
  bool mintsFrom(size_t i) const;

  // Opens the walk, unless an issuer-busy note holds every door.
  void open();
  // Asks the i-th door and judges its answer.
  verdict ask(size_t i);
  verdict onDisabled(const door::Door& D, const fetchOutcome& fo);
  verdict onServed(const door::Door& D, fetchOutcome& fo, bool look_on);
  verdict onUnchanged(const door::Door& D, bool look_on);
  verdict onRefused(const door::Door& D, const Error& E);
  // After the last door: an answer held while a door with authority might still answer.
  std::optional<base::Result<Accepted>> onWalkEnd();
  // Nothing usable was served: the stored configuration, or the error that says why not.
  base::Result<Accepted> storedFallback();

  Client& c_;
  configSync::stateHeld& held_;  // the device-state lock, which guards the trial context
  const issuerWalkInput& in_;
  const Identity& id_;
  authorityState& auth_;
  const base::Time T_;

  std::unique_ptr<walk> w_;
  std::vector<door::Door> ordered_;
  std::optional<Accepted> held_relayed_;
  door::Door held_relayed_door_;
  bool held_unchanged_ = false;
  door::Door held_unchanged_door_;
  std::vector<door::Door> unknown_;
  bool answered_ = false;
  Error window_err_, cert_err_, last_err_;
  std::optional<BusyError> busy_;
  std::string expired_door_, not_yet_door_;
  bool witness_asked_ = false;
};

issuerWalk::~issuerWalk() {
  if (w_) w_->done();
  if (in_.ctx.IsDone()) return;
  if (c_.hooks().walkUnknownHook) {
    c_.hooks().walkUnknownHook(in_.ctx, id_, unknown_, answered_, c_.now());
  } else {
    c_.afterWalkUnknown(in_.ctx, id_, unknown_, answered_, c_.now());
  }
}

void issuerWalk::recordMint(const door::Door& d, const Accepted& a) {
  auth_.Mints[d.ID] = T_;
  auth_.At = T_;
  auth_.Door = d.ID;
  auth_.Generation = a.Verified.Doc.Generation;
  auth_.Revision = a.Verified.Doc.Revision;
  auth_.dirty = true;
}

bool issuerWalk::mintsFrom(size_t i) const {
  return std::any_of(ordered_.begin() + i, ordered_.end(), [&](const door::Door& d) { return auth_.mints(d.ID); });
}

void issuerWalk::open() {
  if (auto [b, holds] = c_.syncAccess().issuerBusyAt(T_); holds) {
    c_.logf("configuration: not asked: %v", b.AsError());
    mark("issuer-busy", "reason", b.Reason, "held", true);
    last_err_ = b.AsError();
    busy_ = std::move(b);
    return;
  }
  auto [walker, order] = c_.syncAccess().newWalkCtx(in_.ctx, "configuration", in_.doors);
  w_ = std::move(walker);
  ordered_ = std::move(order);
}

base::Result<Accepted> issuerWalk::run() {
  open();
  for (size_t i = 0; i < ordered_.size(); ++i) {
    if (!in_.overdue && in_.failing && (held_relayed_ || held_unchanged_) && !mintsFrom(i)) {
      c_.logf("configuration: every door this device has proved mints has been asked; the answer it holds ends the "
              "walk");
      break;
    }
    verdict v = ask(i);
    if (v.answer) return std::move(*v.answer);
    if (v.stop) break;
  }
  if (auto held = onWalkEnd()) return std::move(*held);
  return storedFallback();
}

issuerWalk::verdict issuerWalk::ask(size_t i) {
  const door::Door& D = ordered_[i];
  std::optional<attempt> att = w_->next(D);
  if (!att) return endWalk();
  const base::MonoTime t0 = c_.clock();
  fetchOutcome fo = c_.fetchFrom(*att, id_, in_.durable, D, *in_.store);
  const Error& E = fo.err;
  const bool disable = E && base::Is(E, clientgen::ErrEmergencyDisable);
  w_->note(c_.clock() - t0, disable ? Error() : E, D);
  if (const certWindowError* cw = base::As<certWindowError>(E); cw != nullptr && cw->NotYet && !cert_err_) {
    cert_err_ = E;
  }
  if (fo.clockOff && !witness_asked_ && c_.syncAccess().clockWantsWitness(D.ID, c_.now())) {
    c_.syncAccess().clockSecondWitness(w_.get(), std::vector<door::Door>(ordered_.begin() + i + 1, ordered_.end()), id_);
    witness_asked_ = true;
  }
  const bool not_modified = E && base::Is(E, errNotModified);
  if (!E || not_modified) c_.syncAccess().clearIssuerBusy();
  if (E && base::Is(E, errUnknownDevice)) {
    unknown_.push_back(D);
  } else if (!E || not_modified || fo.answer) {
    answered_ = true;
  }
  if (fo.relayed) auth_.markRelay(D.ID, T_);

  if (disable && fo.answer) return onDisabled(D, fo);
  if (E && base::Is(E, clientgen::ErrOlderGeneration)) {
    c_.logf("[rollback_rejected] door %s served a configuration this device's anti-rollback floor refuses: %v", D.ID,
            E);
  }
  const bool look_on = in_.overdue || (in_.failing && mintsFrom(i + 1));
  if (!E) return onServed(D, fo, look_on);
  if (not_modified) return onUnchanged(D, look_on);
  return onRefused(D, E);
}

issuerWalk::verdict issuerWalk::onDisabled(const door::Door& D, const fetchOutcome& fo) {
  if (fo.minted) recordMint(D, *fo.answer);
  if (auto st = c_.commitVeto(*fo.answer); !st) return answer(Fail(st.error()));
  mark("authority-disabled", "door", D.ID, "revision", fo.answer->Verified.Doc.Revision, "minted", fo.minted);
  return answer(Fail(c_.disabledError(&fo.answer->Verified.Doc)));
}

issuerWalk::verdict issuerWalk::onServed(const door::Door& D, fetchOutcome& fo, bool look_on) {
  if (!fo.minted && look_on) {
    if (!held_relayed_) {
      held_relayed_ = *fo.answer;
      held_relayed_door_ = D;
      c_.logf("door %s served a configuration it did not mint (generation %d revision %d); holding it while this walk "
              "looks for the authority",
              D.ID, held_relayed_->Verified.Doc.Generation, held_relayed_->Verified.Doc.Revision);
    }
    return askNext();
  }
  Accepted A = std::move(*fo.answer);
  if (fo.minted) recordMint(D, A);
  const base::MonoTime c0 = c_.clock();
  auto taken = c_.commitOrStage(A);
  mark("committed", "ms", (c_.clock() - c0).Milliseconds());
  if (!taken) return answer(Fail(taken.error()));
  if (*taken) {
    held_.trial().nodeID = D.NodeID;
    A.Fresh = true;
    A.Door = D.ID;
    c_.logf("configuration generation %d revision %d accepted, %s %s", A.Verified.Doc.Generation,
            A.Verified.Doc.Revision, A.Minted ? "minted by" : "relayed by", D.ID);
    mark("fetch-ok", "door", D.ID, "relayed", A.Relayed, "revision", A.Verified.Doc.Revision, "authoritative",
         A.Minted);
    return answer(std::move(A));
  }
  auto lkg = c_.lastKnownGood(id_, c_.activeAdopted().first, in_.store);
  if (!lkg) {
    return answer(
        Fail(Errorf("this device refused the served configuration and holds none it can use: %w", lkg.error())));
  }
  lkg->Door = D.ID;
  c_.logf("running the configuration this device has proved: generation %d revision %d",
          lkg->Verified.Doc.Generation, lkg->Verified.Doc.Revision);
  return answer(std::move(lkg));
}

issuerWalk::verdict issuerWalk::onUnchanged(const door::Door& D, bool look_on) {
  const bool proven = auth_.mints(D.ID);
  if (proven) {
    auth_.At = T_;
    auth_.Door = D.ID;
    auth_.dirty = true;
  }
  mark("unchanged", "door", D.ID, "proven", proven);
  if (!proven && look_on) {
    if (!held_unchanged_) {
      held_unchanged_ = true;
      held_unchanged_door_ = D;
      c_.logf("door %s says nothing is newer, but it has never proved it can mint a configuration; holding that "
              "answer while this walk looks for the authority",
              D.ID);
    }
    return askNext();
  }
  const Adopted X = c_.activeAdopted().first;
  auto lkg = c_.lastKnownGood(id_, X, in_.store);
  if (lkg) {
    lkg->Door = D.ID;
    c_.logf("configuration unchanged at generation %d revision %d", lkg->Verified.Doc.Generation,
            lkg->Verified.Doc.Revision);
    return answer(std::move(lkg));
  }
  if (storedExpired(lkg.error())) {
    if (expired_door_.empty()) expired_door_ = D.ID;
    last_err_ = Errorf("door %s says nothing is newer than generation %d revision %d, and this device's copy of it "
                       "has expired: %w",
                       D.ID, X.Generation, X.Revision, lkg.error());
    c_.logf("%v; asking the remaining doors", last_err_);
    return askNext();
  }
  if (base::Is(lkg.error(), clientgen::ErrNotYetValid)) {
    if (not_yet_door_.empty()) not_yet_door_ = D.ID;
    last_err_ = Errorf("door %s says nothing is newer than generation %d revision %d, and this device's copy of it "
                       "is not valid yet on this device's clock: %w",
                       D.ID, X.Generation, X.Revision, lkg.error());
    c_.logf("%v; asking the remaining doors", last_err_);
    return askNext();
  }
  return answer(Fail(lkg.error()));
}

issuerWalk::verdict issuerWalk::onRefused(const door::Door& D, const Error& E) {
  if (windowError(E) && !window_err_) window_err_ = E;
  last_err_ = E;
  if (const BusyError* b = base::As<BusyError>(E); b != nullptr) {
    busy_ = *b;
    c_.syncAccess().noteIssuerBusy(*busy_, id_.ClientID, c_.now());
    mark("issuer-busy", "door", D.ID, "reason", busy_->Reason, "step", busy_->Step);
    return endWalk();
  }
  return askNext();
}

std::optional<base::Result<Accepted>> issuerWalk::onWalkEnd() {
  const bool holding = held_relayed_.has_value() || held_unchanged_;
  if (in_.ctx.IsDone()) {
    if (!(ownerDeadline(in_.ctx) && holding)) return Fail(ownerErr(in_.ctx, "the configuration"));
    c_.logf("configuration: the connect's deadline ended the walk while an answer was held; that answer is used, as "
            "when the walk's own budget is spent");
  }
  if (w_ && w_->skipped > 0) {
    const base::Duration set = c_.settings().DoorWalkBudget;
    const base::Duration budget = set > base::Duration(0) ? set : kDoorWalkBudget;
    c_.logf("configuration: the door walk spent its %s budget with %d door(s) unasked", budget, w_->skipped);
  }
  if (held_relayed_) {
    Accepted& H = *held_relayed_;
    c_.logf("no door with authority answered; running the configuration door %s relayed (generation %d revision %d) "
            "— it is not known to be the newest",
            held_relayed_door_.ID, H.Verified.Doc.Generation, H.Verified.Doc.Revision);
    auto taken = c_.commitOrStage(H);
    if (!taken) return Fail(taken.error());
    if (*taken) {
      held_.trial().nodeID = held_relayed_door_.NodeID;
      H.Fresh = true;
      H.Door = held_relayed_door_.ID;
      mark("fetch-ok", "door", H.Door, "relayed", H.Relayed, "revision", H.Verified.Doc.Revision, "authoritative",
           false);
      return H;
    }
  }
  if (held_unchanged_) {
    auto lkg = c_.lastKnownGood(id_, c_.activeAdopted().first, in_.store);
    if (lkg) {
      lkg->Door = held_unchanged_door_.ID;
      c_.logf("no door with authority answered; door %s says nothing is newer and this device stays at generation %d "
              "revision %d",
              held_unchanged_door_.ID, lkg->Verified.Doc.Generation, lkg->Verified.Doc.Revision);
      return lkg;
    }
    if (storedExpired(lkg.error())) {
      if (expired_door_.empty()) expired_door_ = held_unchanged_door_.ID;
    } else if (base::Is(lkg.error(), clientgen::ErrNotYetValid)) {
      if (not_yet_door_.empty()) not_yet_door_ = held_unchanged_door_.ID;
    } else {
      return Fail(lkg.error());
    }
  }
  return std::nullopt;
}

base::Result<Accepted> issuerWalk::storedFallback() {
  auto S = c_.lastKnownGood(id_, c_.activeAdopted().first, in_.store);
  const Error errS = S ? Error() : S.error();
  const bool stored_window = windowError(errS);
  const bool clock_wrong = (window_err_ || stored_window || cert_err_) ? c_.syncAccess().clockBad(c_.now()) : false;
  if (clock_wrong) {
    c_.noteDocClock(window_err_);
    c_.noteDocClock(errS);
  }
  if (errS) {
    if (busy_) {
      return Fail(NewCodeError(busy_->Reason,
                               base::Sprintf("the NUMIR service is busy (%v) and this device holds no usable "
                                             "configuration yet: %v",
                                             busy_->AsError(), errS),
                               busy_->AsError()));
    }
    if (clock_wrong && window_err_)
      return Fail(c_.syncAccess().deviceClockError("the configuration the NUMIR service served", window_err_));
    if (clock_wrong && stored_window)
      return Fail(c_.syncAccess().deviceClockError("this device's stored configuration", errS));
    if (clock_wrong) return Fail(c_.syncAccess().deviceClockError("the certificate of a door", cert_err_));
    if (!expired_door_.empty() && storedExpired(errS)) {
      return Fail(NewCodeError(
          "configuration-expired",
          base::Sprintf("%s: the NUMIR service says nothing is newer than this device's configuration (door %s), and "
                        "this device's copy of it has expired; it holds no usable configuration until the service "
                        "issues a new one: %v",
                        "configuration-expired", expired_door_, errS),
          errS));
    }
    if (window_err_ && base::Is(window_err_, clientgen::ErrNotYetValid)) {
      return Fail(Errorf("the NUMIR service answered and the configuration it served is not valid yet on this "
                         "device's clock; the doors' own clocks do not confirm that this clock is wrong, and this "
                         "device holds no usable configuration (%v): %w",
                         errS, window_err_));
    }
    if (!not_yet_door_.empty() && base::Is(errS, clientgen::ErrNotYetValid)) {
      return Fail(Errorf("the NUMIR service says nothing is newer than this device's configuration (door %s), and "
                         "this device's copy of it is not valid yet on this device's clock; the doors' own clocks do "
                         "not confirm that this clock is wrong: %w",
                         not_yet_door_, errS));
    }
    return Fail(Errorf("no NUMIR server answered (%v) and this device holds no usable configuration: %w", last_err_, errS));
  }
  if (clock_wrong && window_err_) {
    c_.logf("%s: the service answered and its configuration was refused because this device's clock is wrong (%v); the "
         "stored one is used until the clock is corrected",
         "device_clock", window_err_);
  } else if (clock_wrong) {
    c_.logf("%s: the doors' certificates are not valid yet on this device's clock (%v) — this clock is wrong; the stored "
         "configuration is used until it is corrected",
         "device_clock", cert_err_);
  } else if (window_err_) {
    c_.logf("the service answered and its configuration is outside its validity window on this device's clock (%v); the "
         "doors' own clocks do not confirm that this clock is wrong — the stamp may be the issuer's. The stored one is "
         "used",
         window_err_);
  }
  mark("stored-fallback", "generation", S->Verified.Doc.Generation, "revision", S->Verified.Doc.Revision);
  c_.logf("no server answered; using the stored configuration (generation %d revision %d)", S->Verified.Doc.Generation,
       S->Verified.Doc.Revision);
  return S;
}

}  // namespace

base::Result<Accepted> Client::walkIssuers(configSync::stateHeld& held, const issuerWalkInput& in) {
  issuerWalk walking(*this, held, in);
  return walking.run();
}

}  // namespace numir::clientflow
