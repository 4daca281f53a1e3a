// The control-plane client: one Client per state directory, its small helpers (clock,
// logging, private JSON files), the device identity record, the service's error object,
// the commit gate, and the bootstrap bundle with the doors each role may ask.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/os.h"
#include "internal/base/time.h"
#include "internal/carrier/carrier.h"
#include "internal/clientflow/adopted.h"
#include "internal/clientflow/commit.h"
#include "internal/clientflow/docdoor.h"
#include "internal/clientflow/dooraccess.h"
#include "internal/clientflow/health.h"
#include "internal/clientflow/profile.h"
#include "internal/clientflow/records.h"
#include "internal/clientflow/statefiles.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/door/door.h"
#include "internal/doorsync/doorsync.h"
#include "internal/durable/durable.h"
#include "internal/fleet/document.h"
#include "internal/lineage/lineage.h"
#include "internal/pathpub/pathpub.h"
#include "internal/serverdir/serverdir.h"
#include "internal/signing/signing.h"

namespace numir::docmirror {
class Mirror;
}
// The acceptance component's tunnel reference, named here without its header.
namespace numir::carryaccept {
struct TunnelRef;
}  // namespace numir::carryaccept

namespace numir::clientflow {

struct namedMirror;
// The configuration sync's records (fetch.h, walk.h, issuerwalk.h).
struct fetchOutcome;
struct attempt;
struct issuerWalkInput;
struct fleetFetch;

// The configuration fetch's answer when the device already holds what a door serves.
inline const base::Error errNotModified = base::NewError("not modified");


// --- build settings --------------------------------------------------------------------

// The standard base64 of the bootstrap bundle's JSON, fixed when the program is built
// (the NUMIR_BOOTSTRAP_B64 build option); empty in development builds.
std::string_view BootstrapB64();

// --- bootstrap bundle ------------------------------------------------------------------

inline constexpr std::string_view kBootstrapEnv = "NUMIR_BOOTSTRAP";

struct BootstrapBundle {
  std::vector<door::Door> Doors;  // "doors"
  base::json::Raw Trust;          // "trust": the configuration trust store, as sent
  base::json::Raw FleetTrust;     // "fleetTrust", optional

  static constexpr std::string_view kJsonName = "BootstrapBundle";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("doors", &BootstrapBundle::Doors), Field("trust", &BootstrapBundle::Trust),
                      Field("fleetTrust", &BootstrapBundle::FleetTrust, base::json::OmitEmpty)};
  }
};

// Where one decoding of the bundle comes from.
struct BootstrapSource {
  std::string b64;  // the build setting
  // Reads the environment; absent means the environment is never consulted.
  std::function<std::optional<std::string>(std::string_view)> lookup_env;
  std::function<base::Result<std::string>(std::string_view)> read_file;
};

// The source a build uses: with a bundle built in, nothing from the environment, so a
// development override can never reach a release build.
BootstrapSource SourceForBuild(std::string_view built_b64);

// One decoding of the bundle.
base::Result<BootstrapBundle> loadBootstrap(const BootstrapSource& source);

using SharedBundle = std::shared_ptr<const BootstrapBundle>;

// Decodes a built-in bundle once and keeps the result, bundle or error; without one,
// decodes afresh from the file the environment names on every call.
class Bootstrapper {
 public:
  explicit Bootstrapper(BootstrapSource source) : source_(std::move(source)) {}
  base::Result<SharedBundle> Get();

 private:
  BootstrapSource source_;
  std::once_flag once_;
  std::optional<base::Result<SharedBundle>> fixed_;
};

// The bundle of this process. Shared: callers must not change it.
base::Result<SharedBundle> Bootstrap();

// --- identity and errors ---------------------------------------------------------------

struct Identity {
  std::string ClientID;          // "clientId"
  std::string DeviceKeyPrivate;  // "deviceKeyPrivate": base64 of the 32-byte Ed25519 seed
  std::string DeviceKeyPublic;   // "deviceKeyPublic"
  std::string TunnelKeyPrivate;  // "tunnelKeyPrivate"
  std::string TunnelKeyPublic;   // "tunnelKeyPublic"
  base::Time EnrolledAt;         // "enrolledAt"
  std::string NodeID;            // "nodeId", optional
  base::Time PeerReadyAt;        // "peerReadyAt"

  static constexpr std::string_view kJsonName = "Identity";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("clientId", &Identity::ClientID),
                      Field("deviceKeyPrivate", &Identity::DeviceKeyPrivate),
                      Field("deviceKeyPublic", &Identity::DeviceKeyPublic),
                      Field("tunnelKeyPrivate", &Identity::TunnelKeyPrivate),
                      Field("tunnelKeyPublic", &Identity::TunnelKeyPublic),
                      Field("enrolledAt", &Identity::EnrolledAt),
                      Field("nodeId", &Identity::NodeID, base::json::OmitEmpty),
                      Field("peerReadyAt", &Identity::PeerReadyAt)};
  }
};

// The 32-byte seed of a device key: white space trimmed, standard padded base64.
base::Result<std::array<uint8_t, 32>> decodeSeed(std::string_view text);

// Where the identity came from; this build keeps no vault.
inline constexpr std::string_view kNoVault = "no_vault";

inline const base::Error ErrNotRegistered = base::NewError("this device is not registered");
inline const base::Error ErrSynchronising = base::NewError("clientflow: the configuration is being synchronised");

// The capabilities this build declares to the control plane, from the program's carrier
// registry (or the one given).
std::vector<std::string> BuildCapabilities();
std::vector<std::string> BuildCapabilities(const carrier::Registry& reg);

// The service's reason code in an error's text: a JSON "reason" member, else a bare
// "reason:" word, else "refused".
std::string reasonOf(std::string_view text);
std::string reasonOf(const base::Error& err);

// A 404 from a door that does not serve the route, as opposed to a refusal with a reason.
bool routeNotHere(int status, const base::Error& err);

// The sync was abandoned before it reached step: the context's end.
base::Error ownerErr(const base::Context& ctx, std::string_view step);
// The context ended by its deadline rather than by a cancellation.
bool ownerDeadline(const base::Context& ctx);

// A mutex whose wait can end with a context: the holder flag under a small mutex, and
// every waiter woken by an unlock or by its context's end. Lockable, so the standard
// guards take it.
class ctxMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // Takes the lock, or returns false once ctx has ended without it being free; a free
  // lock is taken whatever the context, and one that can never end waits as long as it takes.
  bool lockUntilDone(const base::Context& ctx);

 private:
  std::mutex mu_;  // guards held_
  std::condition_variable cv_;
  bool held_ = false;
};

// Takes mu, giving up at the context's end; a context that can never end waits as long
// as it takes.
base::Status lockMuCtx(ctxMutex& mu, const base::Context& ctx, std::string_view name);

// The first `digits` hexadecimal characters of a digest ("sha256:" dropped, lower case), or
// "" when it has fewer or another character among them.
std::string digestPrefix(std::string_view digest, size_t digits = 16);

// The service's error object: carries a reason code through an error chain.
struct CodeError {
  std::string Reason;
  std::string Message;
  base::Error Err;
};

// An error whose text is the message (or the reason when there is none), which unwraps
// to err and whose CodeError payload callers find with base::As<CodeError>.
base::Error NewCodeError(std::string reason, std::string message, base::Error err = {});

// --- commit gate -----------------------------------------------------------------------

// A gate a caller of the configuration sync may place in the context: while it is
// closed, nothing is committed; while open, a commit holds it until it is done.
class CommitGate {
 public:
  void SetClosed(bool closed);
  void SetConfirm(bool confirm);
  bool confirming() const;
  // The first label refused while closed, and its delivered flag.
  std::optional<std::pair<std::string, bool>> FirstRefused() const;

  // Taken by a successful Enter and released by Leave.
  bool enter(std::string_view label, bool delivered);
  void leave();

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  bool confirm_ = false;
  std::optional<std::pair<std::string, bool>> refused_;
};

inline const base::ContextKey<std::shared_ptr<CommitGate>> kCommitGateKey{"numir.clientflow.commit-gate"};

// The gate placed in the context, or nullptr.
CommitGate* commitGateOf(const base::Context& ctx);
// For a gate that may be absent: no gate confirms nothing and refuses nothing.
bool confirming(const CommitGate* gate);
bool enter(CommitGate* gate, std::string_view label, bool delivered);
void leave(CommitGate* gate);

// --- trust stores ----------------------------------------------------------------------

struct TrustStores {
  signing::TrustStore Config;               // signs client configuration documents
  std::optional<signing::TrustStore> Fleet;  // signs door sets, transitions, fleet documents
};

// Checks one lineage transition against a store at a time: kind, schema, signature size,
// then a signature by any key of the store.
lineage::Verifier transitionChecker(const signing::TrustStore* store, base::Time at);

// --- the client ------------------------------------------------------------------------

// The configuration sync's two locks, each beside what it guards. The configuration lock
// lets one sync run at a time and guards the last door status; the device-state lock,
// always taken after it, guards the trial context. A field is reached only through a hold
// of its lock, so whoever reaches it holds the lock.
class configSync {
 public:
  // One lock held; released at release() or when the hold goes. Move-only.
  class lockHold {
   public:
    lockHold(lockHold&& o) noexcept : s_(std::exchange(o.s_, nullptr)), mu_(o.mu_) {}
    lockHold& operator=(lockHold&& o) noexcept;
    lockHold(const lockHold&) = delete;
    lockHold& operator=(const lockHold&) = delete;
    ~lockHold() { release(); }
    void release();

   protected:
    lockHold(configSync* s, ctxMutex configSync::*mu) : s_(s), mu_(mu) {}
    configSync* s_;
    ctxMutex configSync::*mu_;
  };
  // The configuration lock held.
  class configHeld : public lockHold {
   public:
    // The last door-set refresh.
    doorsync::Status& doorStatus() { return s_->door_status_; }

   private:
    friend class configSync;
    explicit configHeld(configSync* s) : lockHold(s, &configSync::mu_) {}
  };
  // The device-state lock held.
  class stateHeld : public lockHold {
   public:
    // Set by the sync, cleared when a trial is confirmed, settled or ended.
    trialContext& trial() { return s_->trial_; }

   private:
    friend class configSync;
    explicit stateHeld(configSync* s) : lockHold(s, &configSync::state_) {}
  };

  // Takes the lock, giving up at the end of ctx (the error names the lock); under a
  // context that can never end it waits as long as it takes and always holds.
  base::Result<configHeld> holdConfig(const base::Context& ctx);
  base::Result<stateHeld> holdState(const base::Context& ctx);
  // The lock when it is free now.
  std::optional<configHeld> tryConfig();
  std::optional<stateHeld> tryState();

 private:
  ctxMutex mu_;     // guards door_status_
  ctxMutex state_;  // guards trial_; taken after mu_
  doorsync::Status door_status_;
  trialContext trial_;
};

// The identity restore, run once per client until Reset re-arms it.
class identityRestore {
 public:
  // Where the identity came from; the first call since the last re-arm runs the restore.
  std::string ensure();
  void rearm();
  // Whether the restore has run since the last re-arm, and what it found.
  bool done() const;
  std::string source() const;

 private:
  mutable std::mutex mu_;  // guards done_, src_ and err_
  bool done_ = false;
  std::string src_;
  base::Error err_;
};

struct BusyError;
struct authorityState;
struct ClockState;
struct DoorClockNote;
struct certWindowError;
struct raceOutcome;
struct raceResult;
class walk;
struct doorHTTP;
struct outcomeContext;
struct trialDepsResult;
struct Report;
struct TrialStatus;
struct attempt;
struct PathsAuthority;
struct PolicyOverlay;
struct NoticeResult;
using carryaccept::TunnelRef;
struct acceptanceResult;

// What a test replaces in a client, fixed when the client is made. Each is absent in
// the service, where the client does the real thing. Every member has an initialiser, so
// a test names only the hooks it gives.
struct testHooks {
  // The client of one door for one attempt of the configuration fetch and the second
  // clock witness. Absent: the door transport's doorClient and postJSONH.
  doorClientFn doorClientHook{};
  // Whether the durable configuration still verifies. Absent: it is not asked.
  std::function<bool(const Adopted&)> durableVerified{};
  // Re-registration of a device the doors did not recognise, run as the issuer walk
  // returns (unless its context has ended) with the identity, the doors that answered 401
  // in walk order, whether any door answered, and the current time. Absent: afterWalkUnknown.
  std::function<void(const base::Context&, const Identity&, const std::vector<door::Door>&, bool, base::Time)>
      walkUnknownHook{};
  // Waits between busy re-asks of one door, and between tries of the identity's write.
  // Absent: a real sleep.
  std::function<void(base::Duration)> Sleep{};
  // Enrolment on loopback, where no bundle door may point: the doors of a role. Absent:
  // doorsFor.
  std::function<base::Result<std::vector<door::Door>>(std::string_view role)> enrolDoorsHook{};
  // The client of one door for one walk attempt of the directory documents. Absent: the
  // door transport.
  std::function<base::Result<docDoor>(const attempt& a, const door::Door& d)> docDoorHook{};
  // The mirrors the split policy and the notices are fetched from. Absent: the build's
  // named mirrors.
  std::function<std::vector<std::pair<std::string, std::shared_ptr<docmirror::Mirror>>>()> docMirrorsHook{};
};

struct Client {
  explicit Client(clientSettings settings = {}, testHooks hooks = {})
      : hooks_(std::move(hooks)), access_(std::move(settings), hooks_.doorClientHook) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // What this client was made with in place of the real thing.
  const testHooks& hooks() const { return hooks_; }

  // What this client was made with: its directory, time limits, log and clocks.
  const clientSettings& settings() const { return access_.settings(); }
  const std::string& dir() const { return access_.dir(); }
  // How this client reaches its doors.
  doorAccess& access() { return access_; }
  const doorAccess& access() const { return access_; }
  // The part of it the configuration sync uses.
  syncDoorAccess& syncAccess() { return access_; }
  const syncDoorAccess& syncAccess() const { return access_; }

  configSync cfgSync;           // the configuration and device-state locks, and what they guard

  identityRestore vault;
  // Where the identity came from, running the restore first when it has not run.
  std::string IdentitySource();

  // The registered identity; a missing file or a pending identity is ErrNotRegistered.
  base::Result<Identity> LoadIdentity();
  bool Registered();

  // adopted.json, every failure read as an empty record.
  Adopted loadAdopted() const;
  // The staged configuration; a damaged file is discarded.
  std::optional<Adopted> loadStaged() const;
  // What runs: the staged configuration while there is one, else the durable one.
  std::pair<Adopted, bool> activeAdopted() const;

  // Whether a stored configuration can run now.
  base::Result<Accepted> lastKnownGood(const Identity& id, const Adopted& rec, const signing::TrustStore* store);
  // The coded error of a device whose held document is an authority disable.
  base::Error disabledError(const clientgen::Document* doc) const;

  // The device-state lock under a context; the release runs at most once, and the lock
  // is let go at the latest when the last copy of the release goes.
  base::Result<std::function<void()>> holdState(const base::Context& ctx);

  // The held configuration without any network exchange. It waits for a running sync's
  // device-state lock until ctx ends (ErrSynchronising).
  base::Result<Accepted> Offline(const base::Context& ctx);
  base::Result<Accepted> offlineLocked();

  // Discards the identity and configuration state; stops at the first real error.
  base::Status Reset();

  struct DiagIdentityResult {
    uint64_t publicationRevision = 0;
    base::Time issuedAt;
  };
  DiagIdentityResult DiagIdentity();
  std::string DiagDigest();

  base::Duration timeout() const { return access_.timeout(); }
  base::Duration dialTimeout() const { return access_.dialTimeout(); }

  // The current time in UTC, for everything stored, sent or compared with stored times.
  base::Time now() const { return access_.now(); }
  // The monotonic reading for deadlines, budgets and elapsed times: a step of the wall
  // clock neither spends a budget nor extends one.
  base::MonoTime clock() const { return access_.clock(); }

  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    access_.logf(format, args...);
  }

  // Forgets the race memory, the TLS session tickets and the door health.
  void NetworkChanged(std::string_view why) { access_.NetworkChanged(why); }
  // The device clock (clock.json), and the issuer-busy note as of now.
  ClockState Clock() const;
  std::pair<BusyError, bool> issuerBusyAt(base::Time now) const;

  // The configuration and fleet trust stores built into this program.
  base::Result<TrustStores> trustStores() const;

  // A copy of the last door status, taken under the configuration lock: waits for a running sync.
  doorsync::Status Doors();

  // --- configuration sync, fetch at a door and issuer walk (sync.cpp, fetch.cpp, issuerwalk.cpp) ---
  // One synchronisation of the configuration with the control plane; holds the
  // configuration lock, then the device-state lock, for its whole run. Under a context that can never end it waits for the locks
  // and cannot be abandoned.
  base::Result<Accepted> Sync(const base::Context& ctx);
  // The challenge and the signed fetch at one door, and the verification of its answer.
  fetchOutcome fetchFrom(const attempt& a, const Identity& id, const Adopted& durable, const door::Door& d,
                         const signing::TrustStore& store);
  // The walk over the issuer doors and the stored fallback; the caller holds both locks.
  base::Result<Accepted> walkIssuers(configSync::stateHeld& held, const issuerWalkInput& in);
  // The fleet document from the doors of role "fleet", else the build's mirror when every
  // failure was a door that did not deliver.
  fleetFetch fetchFleetDocumentCtx(const base::Context& ctx, const door::State& ds, const Identity& id,
                                   const signing::TrustStore* fleet_trust, base::Time at, const lineage::Floor& floor);
  // The issuer doors, those of the node the fleet places this device on first, then its
  // backups', then the rest; placing records the placement and logs.
  std::vector<door::Door> issuerDoorsRanked(const door::State& ds, fleet::ClientState& fs,
                                            const fleet::FleetDocument* doc, const Identity& id, base::Time at,
                                            bool placing);
  // The instant a served configuration was last found not valid yet, per state directory.
  void noteDocClock(const base::Error& err) const;
  base::Time docClockNote() const;
  // --- end of configuration sync, fetch at a door and issuer walk ---

  // --- staging, commit rules, trial and proof (commit.cpp, trial.cpp, proof.cpp) ---

  // The record a served configuration would be on disk, and writing it as the staged one.
  base::Result<Adopted> nextAdopted(const Accepted& a);
  base::Result<Adopted> stage(const Accepted& a);
  // The staged configuration as a fleet trial subject, or null.
  std::unique_ptr<stagedClient> stagedSubject();
  // Decides whether a verified served configuration runs: the answer when it is durable
  // or went on trial, none when it is not taken now; an error when a state file failed.
  // The caller holds both locks.
  base::Result<std::optional<Accepted>> commitOrStage(const Accepted& a);
  // "durable", "nothing_usable" or "": whether a refutation must be set aside.
  std::string reopensRefutation(const fleet::ActivationRecord* r, std::string_view id, const Adopted* durable);
  bool durableUsable(const Adopted* durable);
  std::optional<clientflow::stagedStatus> stagedStatus() const;
  // Makes an authority disable durable (the caller holds both locks); the sync then
  // ends with disabledError.
  base::Status commitVeto(const Accepted& a);
  void closeTrialFor();
  bool vetoStands() const;

  // The dependencies of a fleet trial operation over a state the caller loaded; the
  // state, store and trust store must outlive the result.
  trialDepsResult trialDeps(fleet::ClientState* st, const fleet::Store* store, const Identity& id,
                            const signing::TrustStore* fleet_trust, base::Time at);
  // Loads identity, trust stores and fleet state, then trialDeps at now.
  base::Result<std::unique_ptr<outcomeContext>> outcomeDeps();
  std::optional<fleet::Verified> candidateFor(configSync::stateHeld& held, const fleettrial::Deps& d);

  // The connect's side of a trial; each holds the device-state lock for its whole run.
  base::Status Applied();
  base::Result<bool> Proved(const Report& r);
  base::Result<bool> Handshaked(base::Time handshake);
  base::Result<bool> AttemptUnreached(std::string_view reason);
  base::Result<bool> AttemptFailed(std::string_view reason);
  struct ConclusiveCharge {
    bool charged = false;
    std::string kind;
  };
  base::Result<ConclusiveCharge> AttemptConclusive(std::string_view reason, std::string_view network);
  TrialStatus Trial();
  // How long node may still lack this device's key at the instant at: until it is peer-ready,
  // else until it has settled, else zero. Takes no lock.
  base::Duration PeerWindowFor(std::string_view node, base::Time at);

  struct proofNeedNowResult {
    std::string id;
    bool needed = true;
    std::string why;
  };
  proofNeedNowResult proofNeedNow(const fleet::ClientState* st) const;
  std::vector<std::string> assignedAddresses() const;
  void noteDurableProof(const Proof& p, fleettrial::Deps& d);
  void noteDurableCarried(base::Time at, fleettrial::Deps& d);
  void noteDurableFailed(std::string_view reason, fleettrial::Deps& d);
  base::Result<bool> chargeUnreached(configSync::stateHeld& held, std::string_view reason, std::string_view conclusion,
                                     fleettrial::Deps& d);
  base::Result<bool> chargeConclusive(configSync::stateHeld& held, std::string_view reason, fleettrial::Deps& d);
  // --- end of staging, commit rules, trial and proof ---
  // --- tunnel profile, device identity, enrolment, re-registration and status ---------
  // The carrier registry the climbability test asks; absent: the program's.
  const carrier::Registry* Carriers = nullptr;

  base::Result<clientflow::Profile> Profile(const Accepted* acc, int64_t index);
  base::Result<clientflow::Profile> profileFor(const Accepted* acc, int64_t index, const Identity& id);
  base::Result<clientflow::Profile> profileUnder(const Accepted* acc, int64_t index, const Identity& id, bool quiet,
                                                 bool strict, const serverdir::Constraint& c);
  base::Result<std::vector<clientflow::Profile>> DoorProfiles(const Accepted* acc, std::string_view node);
  bool PlaceLeads(const serverdir::Constraint& c);
  void markPeerReadiness(clientflow::Profile& p, const Identity& id);
  // The user's place constraint at a time (the server catalogue's).
  serverdir::Constraint placeConstraint(base::Time at);

  // identity.json: the pending or registered identity.
  std::pair<std::optional<Identity>, bool> legacyIdentity() const;
  base::Status writeMirror(const Identity& id);
  base::Result<std::string> persistIdentity(const Identity& id);
  base::Status storeIdentity(const Identity& id);
  base::Result<std::string> RestoreIdentity();
  base::Result<Identity> loadPending();
  std::string RecoverySalt();
  std::string RecoverySaltHeld();

  std::pair<std::optional<Identity>, base::Error> Enrol(std::string_view label, std::string_view platform);
  std::pair<std::optional<Enrolment>, base::Error> EnrolEx(std::string_view label, std::string_view platform);
  base::Result<enrol::Response> enrolAt(const attempt& at, const door::Door& d, std::string_view device_public,
                                        std::string_view tunnel_public, base::ByteView seed, std::string_view label,
                                        std::string_view platform);
  void noteEnrolledAs(std::string_view label, std::string_view platform);
  std::pair<std::string, std::string> loadEnrolledAs() const;

  void afterWalkUnknown(const base::Context& ctx, const Identity& id, const std::vector<door::Door>& unknown,
                        bool some_answered, base::Time now);
  std::pair<std::string, base::Error> reenrol(const base::Context& ctx, const Identity& id,
                                              const std::vector<door::Door>& doors, base::Time now);
  std::pair<unknownDeviceNote, bool> loadUnknownDevice() const;
  void saveUnknownDevice(const unknownDeviceNote& note) const;
  void clearUnknownDevice(std::string_view why) const;
  void noteReadmission(base::Time at, std::string_view why) const;
  std::pair<base::Time, bool> readmittedAt() const;
  void markReadmissionAt(clientflow::Profile& p, base::Time now) const;

  clientflow::Status Status();
  std::string StatusJSON();
  base::Result<clientgen::Document> ActiveDocument();
  // --- end of tunnel profile, device identity, enrolment, re-registration and status ---
  // --- directory documents: server catalogue and local list, path policy and reports,
  // split policy, notices, never-place nodes, full-carry acceptance ---
  base::Result<docDoor> docDoorFor(const attempt& a, const door::Door& d) const;

  serverdir::Store Servers() const;
  base::Result<std::optional<serverdir::Catalogue>> ServerCatalogue(base::Time now) const;
  serverdir::Constraint ServerConstraint(base::Time now) const;
  base::Result<serverdir::Catalogue> FetchServers(const base::Context& ctx, base::Time now);
  std::optional<std::map<std::string, std::string>> ProviderDomains(base::Time now) const;

  std::optional<std::vector<PathsAuthority>> DeliveredPathsAuthorities() const;
  std::optional<std::string> DeliveredPathsTrust() const;
  base::Result<pathpub::Signed> FetchPathPolicy(const base::Context& ctx, const std::vector<PathsAuthority>& authorities,
                                                const pathpub::Request& req);
  // Through the issuer doors, or through the doors of the delivered authorities.
  base::Result<int64_t> UploadPathReports(std::string_view reports);
  base::Result<int64_t> UploadPathReports(std::string_view reports, const std::vector<PathsAuthority>& authorities);

  base::Result<PolicyOverlay> FetchPolicyOverlayIfNewer(const base::Context& ctx, std::string_view held_rev);
  base::Result<PolicyOverlay> FetchPolicyOverlay(const base::Context& ctx);
  base::Result<NoticeResult> FetchNoticeIfNewer(const base::Context& ctx, std::string_view held_etag,
                                                base::Time held_issued_at);
  std::optional<std::set<std::string>> NeverPlaceNodes(base::Time now) const;
  std::vector<namedMirror> docMirrors() const;

  acceptanceResult FullCarryAcceptance(const base::Context& ctx);
  std::optional<TunnelRef> ActiveTunnelRef();
  std::optional<door::Door> provenMinter(const Identity& id);

 private:
  const testHooks hooks_;
  doorAccess access_;
};

}  // namespace numir::clientflow
