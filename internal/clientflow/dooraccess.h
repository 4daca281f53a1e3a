// Door access: how a client reaches the control plane's doors, and the settings it is
// made with (state directory, time limits, log and clocks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/clientflow/health.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/door/door.h"
#include "internal/doorsync/doorsync.h"
#include "internal/fleet/document.h"
#include "internal/signing/signing.h"

namespace numir::docmirror {
class Mirror;
}

namespace numir::clientflow {

inline constexpr base::Duration kDefaultTimeout = 20 * base::Second;
inline constexpr base::Duration kMaxDialTimeout = 4 * base::Second;

// What a client is set up with. Every member has a default, so a caller names only what
// it sets; a zero duration takes the built-in value.
struct clientSettings {
  std::string Dir;                // the control-plane state directory
  base::Duration Timeout;         // one door exchange; 20 s when not above 0
  base::Duration DialTimeout;     // one connection; Timeout capped at 4 s when not above 0
  base::Duration DoorWalkBudget;  // one walk over doors
  int RaceConcurrency = 0;
  base::Duration RaceHeadStart;
  base::Duration RaceStagger;
  base::Duration RaceGrace;
  bool RaceDisabled = false;
  std::function<void(const std::string&)> Log;  // absent: no logging
  std::function<base::Time()> Now;              // absent: the system clock
  // The clock of deadlines, budgets and elapsed times. Absent: the Now hook's time read
  // as a monotonic reading when that hook is set, else the system's monotonic clock.
  std::function<base::MonoTime()> Monotonic;
};

struct raceOutcome;
struct raceResult;
struct BusyError;
struct authorityState;
struct ClockState;
struct DoorClockNote;
struct certWindowError;
struct Identity;
struct doorHTTP;
struct namedMirror;
class walk;

// The client of one door for one attempt of the configuration fetch and the second clock
// witness, in place of the door transport's doorClient and postJSONH.
using doorClientFn =
    std::function<base::Result<doorHTTP>(const base::Context& ctx, base::Duration connect, base::Duration request,
                                         std::string_view trace_id, const door::Door& d)>;

// What the configuration sync asks of the doors, and nothing else: the doors of a role,
// the walk and its failed-walk note, issuer busy, authority freshness, the device clock the
// doors witness, the fleet document's mirror and the door-set refresh. doorAccess is the
// one implementation; the sync reaches the doors only through this.
class syncDoorAccess {
 public:
  virtual ~syncDoorAccess() = default;

  virtual base::Result<std::vector<door::Door>> doorsFor(const door::State* state, std::string_view role) const = 0;
  virtual std::pair<std::unique_ptr<walk>, std::vector<door::Door>> newWalkCtx(
      const base::Context& ctx, std::string_view what, const std::vector<door::Door>& doors) = 0;
  virtual std::pair<base::Time, bool> LastWalkFailed() const = 0;

  virtual void noteIssuerBusy(BusyError& busy, std::string_view client_id, base::Time now) = 0;
  virtual std::pair<BusyError, bool> issuerBusyAt(base::Time now) const = 0;
  virtual void clearIssuerBusy() = 0;

  virtual authorityState loadAuthority() const = 0;
  virtual void saveAuthority(authorityState* state) const = 0;

  virtual bool clockBad(base::Time now) const = 0;
  virtual DoorClockNote noteDoorClock(std::string_view door_id, base::Time date, base::Time body, base::Time sent,
                                      base::Duration rtt) const = 0;
  virtual void noteDocumentWindow(base::Time not_before, base::Time now) const = 0;
  virtual base::Error deviceClockError(std::string_view phrase, const base::Error& err) const = 0;
  virtual bool clockWantsWitness(std::string_view door_id, base::Time now) const = 0;
  virtual void clockSecondWitness(walk* w, const std::vector<door::Door>& remaining, const Identity& id) = 0;

  virtual std::shared_ptr<docmirror::Mirror> mirror() const = 0;
  virtual base::Result<fleet::FleetDocument> fetchFleetDocFromMirror(const base::Context& ctx) const = 0;
  virtual doorsync::Status syncDoorsCtx(const base::Context& ctx, door::State& state, const door::Store& store,
                                        const Identity& idt, const signing::TrustStore* fleet_trust,
                                        base::Time now) = 0;
};

// How the client reaches its doors: the settings above, the door health and race memory
// of its directory, the race before a walk, the walk and its failed-walk note, issuer
// busy, which doors carry authority, the device clock the doors witness, the doors a role
// may ask, the document mirrors and the door-set refresh. What the configuration sync and
// the document fetches need of the doors goes through here; each state file it keeps is
// its own, and it takes no lock of the sync.
class doorAccess final : public syncDoorAccess {
 public:
  // door_client, when given, replaces the door transport for the second clock witness.
  explicit doorAccess(clientSettings settings = {}, doorClientFn door_client = {})
      : settings_(std::move(settings)), door_client_(std::move(door_client)) {}
  doorAccess(const doorAccess&) = delete;
  doorAccess& operator=(const doorAccess&) = delete;

  // Fixed when the client is made.
  const clientSettings& settings() const { return settings_; }
  const std::string& dir() const { return settings_.Dir; }

  base::Duration timeout() const;
  base::Duration dialTimeout() const;
  // The current time in UTC, for everything stored, sent or compared with stored times.
  base::Time now() const;
  // The monotonic reading for deadlines, budgets and elapsed times: a step of the wall
  // clock neither spends a budget nor extends one.
  base::MonoTime clock() const;

  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (settings_.Log) settings_.Log(base::Sprintf(format, args...));
  }

  // The door health and race memory of the state directory, shared with every client on it.
  doorHealth& health() { return mem_.health(settings_.Dir); }
  raceMemory& raceMem() { return mem_.race(settings_.Dir); }

  // The door race.
  int raceConcurrency() const;
  base::Duration raceStagger() const;
  base::Duration raceGrace() const;
  base::Duration learnedHeadStart();
  base::Duration launchAt(int64_t i);
  base::Duration raceBudget(base::Duration left, int64_t n);
  std::vector<door::Door> winnerFirst(std::vector<door::Door> cohort);
  raceResult runRaceCtx(const base::Context& ctx, const std::vector<door::Door>& cohort, base::Duration budget,
                        const coldtrace::Span& span);
  // The doors ordered by health after the race, and what the race found; deadline is the
  // walk's, on clock().
  std::pair<std::vector<door::Door>, raceOutcome> raceDoorsCtx(const base::Context& ctx, std::string_view what,
                                                               const std::vector<door::Door>& doors,
                                                               base::MonoTime deadline);
  // Forgets the race memory, the TLS session tickets and the door health.
  void NetworkChanged(std::string_view why);

  // Issuer busy (issuer-busy.json).
  void noteIssuerBusy(BusyError& busy, std::string_view client_id, base::Time now) override;
  std::pair<BusyError, bool> issuerBusyAt(base::Time now) const override;
  struct BusyHold {
    std::string reason;
    base::Time until;
    bool held = false;
  };
  BusyHold IssuerBusy(base::Time now) const;
  void clearIssuerBusy() override;

  // Authority freshness (authority.json): a missing or damaged file loads empty; a save
  // writes only a changed record and logs a failure.
  authorityState loadAuthority() const override;
  void saveAuthority(authorityState* state) const override;

  // The door walk; the walk's context may be Background (never cancelled).
  std::pair<std::unique_ptr<walk>, std::vector<door::Door>> newWalkCtx(const base::Context& ctx, std::string_view what,
                                                                       const std::vector<door::Door>& doors) override;
  struct WalkFailed {
    base::Time at, last;
    bool ok = false;
  };
  void noteWalkFailed(base::Time at);
  void clearWalkFailed();
  std::pair<base::Time, bool> LastWalkFailed() const override;
  WalkFailed loadWalkFailed() const;

  // The device clock (clock.json).
  ClockState Clock() const;
  bool clockBad(base::Time now) const override;
  // A door's stated time: the Date header's instant, the body's serverTime (zero when
  // none), the instant before sending and the round trip.
  DoorClockNote noteDoorClock(std::string_view door_id, base::Time date, base::Time body, base::Time sent,
                              base::Duration rtt) const override;
  void noteCertWindow(std::string_view door_id, const certWindowError* err) const;
  void noteDocumentWindow(base::Time not_before, base::Time now) const override;
  base::Error deviceClockError(std::string_view phrase, const base::Error& err) const override;
  bool clockWantsWitness(std::string_view door_id, base::Time now) const override;
  // Asks the first door of remaining that the walk has not found dark for its clock.
  void clockSecondWitness(walk* w, const std::vector<door::Door>& remaining, const Identity& id) override;

  // The doors this device may ask for a role: the door state's preferred doors first,
  // then the bundle's. state may be absent: the one in the state directory is loaded.
  base::Result<std::vector<door::Door>> doorsFor(const door::State* state, std::string_view role) const override;

  // Document mirrors, made afresh at every call from the build's settings.
  std::shared_ptr<docmirror::Mirror> mirror() const override;
  std::vector<std::shared_ptr<doorsync::Channel>> mirrorChannels() const;
  std::vector<namedMirror> policyMirrors() const;
  // Unverified: the caller verifies it.
  base::Result<fleet::FleetDocument> fetchFleetDocFromMirror(const base::Context& ctx) const override;

  // One door-set refresh when due (the caller holds the configuration lock); writes doorsync.json, and
  // doors.json after a fresh set.
  doorsync::Status syncDoorsCtx(const base::Context& ctx, door::State& state, const door::Store& store,
                                const Identity& idt, const signing::TrustStore* fleet_trust, base::Time now) override;

 private:
  const clientSettings settings_;
  const doorClientFn door_client_;
  doorMemory mem_;  // the door health and race memory of settings_.Dir, taken on first use
};

}  // namespace numir::clientflow
