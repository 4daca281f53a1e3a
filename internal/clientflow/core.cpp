// The client's locks, identity and offline entry points, Reset and the diagnostics.
#include <algorithm>
#include <chrono>

#include "internal/base/ascii.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/client.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

constexpr std::string_view kBuildVersion = "2.0.8";


// Only the "issuedAt" member of a stored document.
struct issuedOnly {
  base::Time issuedAt;
  static constexpr std::string_view kJsonName = "issuedOnly";
  static auto JsonFields() { return std::tuple{base::json::Field("issuedAt", &issuedOnly::issuedAt)}; }
};

}  // namespace

std::vector<std::string> BuildCapabilities(const carrier::Registry& reg) {
  std::vector<std::string> out{"awg.v1", "awg.v2", "awg.opaque.v1", "ntls.v1", "ntls.v2"};
  const bool vision = reg.Lookup("vision").has_value();
  if (vision) out.emplace_back("xray.v1");
  if (reg.Lookup("xhttp").has_value()) out.emplace_back("xray.xhttp.v1");
  if (vision) out.emplace_back("xa1.desktop.v1");
  return out;
}

std::vector<std::string> BuildCapabilities() { return BuildCapabilities(carrier::Default()); }

std::string reasonOf(std::string_view s) {
  constexpr std::string_view kJSON = "\"reason\":\"";
  if (size_t at = s.find(kJSON); at != std::string_view::npos) {
    std::string_view rest = s.substr(at + kJSON.size());
    size_t q = rest.find('"');
    if (q != std::string_view::npos && q >= 1) return std::string(rest.substr(0, q));
    return "refused";
  }
  constexpr std::string_view kBare = "reason:";
  if (size_t at = s.find(kBare); at != std::string_view::npos) {
    std::string_view rest = s.substr(at + kBare.size());
    size_t cut = rest.find_first_of(" ]}", 1);
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    return std::string(base::TrimSpace(rest));
  }
  return "refused";
}

std::string reasonOf(const Error& err) { return reasonOf(err.message()); }

bool routeNotHere(int status, const Error& err) {
  return status == 404 && err && err.message().find("\"reason\"") == std::string::npos;
}

Error ownerErr(const base::Context& ctx, std::string_view step) {
  return Errorf("sync abandoned before %s: %w", step, ctx.Err());
}

bool ownerDeadline(const base::Context& ctx) { return base::Is(ctx.Err(), base::ErrDeadlineExceeded); }

void ctxMutex::lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !held_; });
  held_ = true;
}

bool ctxMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void ctxMutex::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  // Every waiter: one woken for a context that has just ended would leave, and the others
  // sleep on a free lock.
  cv_.notify_all();
}

bool ctxMutex::lockUntilDone(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  const auto free = [this] { return !held_; };
  if (!ctx.CanEnd()) {
    cv_.wait(lk, free);
  } else if (!base::WaitCondition(ctx, lk, cv_, free)) {
    return false;
  }
  held_ = true;
  return true;
}

base::Status lockMuCtx(ctxMutex& mu, const base::Context& ctx, std::string_view name) {
  if (!mu.lockUntilDone(ctx)) return Fail(ownerErr(ctx, name));
  return base::Ok();
}

configSync::lockHold& configSync::lockHold::operator=(lockHold&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::exchange(o.s_, nullptr);
    mu_ = o.mu_;
  }
  return *this;
}

void configSync::lockHold::release() {
  if (s_ != nullptr) (std::exchange(s_, nullptr)->*mu_).unlock();
}

base::Result<configSync::configHeld> configSync::holdConfig(const base::Context& ctx) {
  NUMIR_TRY_STATUS(lockMuCtx(mu_, ctx, "the configuration lock"));
  return configHeld(this);
}

base::Result<configSync::stateHeld> configSync::holdState(const base::Context& ctx) {
  NUMIR_TRY_STATUS(lockMuCtx(state_, ctx, "the device-state lock"));
  return stateHeld(this);
}

std::optional<configSync::configHeld> configSync::tryConfig() {
  if (!mu_.try_lock()) return std::nullopt;
  return configHeld(this);
}

std::optional<configSync::stateHeld> configSync::tryState() {
  if (!state_.try_lock()) return std::nullopt;
  return stateHeld(this);
}

std::string digestPrefix(std::string_view digest, size_t digits) {
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  if (digest.size() < digits) return "";
  std::string out = base::LowerASCII(digest.substr(0, digits));
  for (char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return out;
}

std::string identityRestore::ensure() {
  std::lock_guard<std::mutex> g(mu_);
  if (!done_) {
    // This build keeps no vault: the restore finds nothing and cannot fail.
    src_ = std::string(kNoVault);
    err_ = Error();
    done_ = true;
  }
  return src_;
}

void identityRestore::rearm() {
  std::lock_guard<std::mutex> g(mu_);
  done_ = false;
  src_.clear();
  err_ = Error();
}

bool identityRestore::done() const {
  std::lock_guard<std::mutex> g(mu_);
  return done_;
}

std::string identityRestore::source() const {
  std::lock_guard<std::mutex> g(mu_);
  return src_;
}

std::string Client::IdentitySource() { return vault.ensure(); }

base::Result<Identity> Client::LoadIdentity() {
  vault.ensure();
  Identity id;
  if (auto r = readJSON(base::Join(dir(), "identity.json"), id); !r) {
    if (base::Is(r.error(), base::ErrNotExist)) return Fail(ErrNotRegistered);
    return Fail(r.error());
  }
  if (id.ClientID.empty() || id.DeviceKeyPrivate.empty() || id.TunnelKeyPrivate.empty()) {
    return Fail(ErrNotRegistered);
  }
  return id;
}

bool Client::Registered() { return LoadIdentity().has_value(); }

Adopted Client::loadAdopted() const {
  Adopted a;
  if (!readJSON(base::Join(dir(), kAdoptedFile), a)) return Adopted{};
  return a;
}

std::optional<Adopted> Client::loadStaged() const {
  const std::string path = base::Join(dir(), kStagedFile);
  Adopted a;
  if (auto r = readJSON(path, a); !r) {
    if (base::Is(r.error(), base::ErrNotExist)) return std::nullopt;
    logf("the staged configuration is unreadable and has been discarded: %v", r.error());
    (void)base::Remove(path);
    return std::nullopt;
  }
  if (a.Body.empty()) {
    (void)base::Remove(path);
    return std::nullopt;
  }
  return a;
}

std::pair<Adopted, bool> Client::activeAdopted() const {
  if (auto staged = loadStaged()) return {std::move(*staged), true};
  return {loadAdopted(), false};
}

Error Client::disabledError(const clientgen::Document* doc) const {
  const std::string reason = doc != nullptr ? doc->DisableReason : std::string();
  const std::string suffix = reason.empty() ? std::string() : " (" + reason + ")";
  logf("[no_approved_working_transport] the configuration this device holds was disabled by the authority%s; "
       "no tunnel will be built and the kill switch stays armed",
       suffix);
  Error first("no approved working transport: the authority has disabled the configuration this device holds");
  Error joined(first.message() + "\n" + clientgen::ErrEmergencyDisable.message(),
               {first, clientgen::ErrEmergencyDisable});
  return NewCodeError("transport-disabled", "the authority has disabled this configuration" + suffix, joined);
}

base::Result<Accepted> Client::lastKnownGood(const Identity& id, const Adopted& rec, const signing::TrustStore* store) {
  if (rec.Body.empty()) return Fail(Error("this device holds no configuration"));
  clientgen::VerifyInput in;
  in.Payload = std::string(base::AsText(rec.Body));
  in.Signature = std::string(base::AsText(rec.Signature));
  in.Store = store;
  in.ClientID = id.ClientID;
  in.DeviceKey = id.TunnelKeyPublic;
  in.HaveGeneration = rec.Generation;
  in.HaveRevision = rec.Revision;
  in.HaveDigest = rec.Digest;
  in.TrustBundleVersion = rec.TrustBundleVersion;
  in.HavePublicationRevision = rec.PublicationRevision;
  in.Floor = rec.LineageFloor;
  const base::Time t = now();
  if (store != nullptr) in.VerifyTransition = transitionChecker(store, t);
  in.LegacyWindow = rec.LegacyWindow;
  in.BuildVersion = std::string(kBuildVersion);
  std::vector<std::string> caps = BuildCapabilities();
  in.Capabilities.emplace(caps.begin(), caps.end());
  in.Now = t;
  clientgen::VerifyOutcome out = clientgen::Verify(in);
  if (out.Err) {
    if (out.Result && base::Is(out.Err, clientgen::ErrEmergencyDisable)) {
      return Fail(disabledError(&out.Result->Doc));
    }
    return Fail(Errorf("the stored configuration is no longer usable: %w", out.Err));
  }
  Accepted a;
  a.Verified = std::move(*out.Result);
  a.Body = rec.Body;
  a.Signature = rec.Signature;
  return a;
}

base::Result<std::function<void()>> Client::holdState(const base::Context& ctx) {
  NUMIR_TRY(configSync::stateHeld held, cfgSync.holdState(ctx));
  // Copies of the release share one hold, so a second call releases nothing.
  auto shared = std::make_shared<configSync::stateHeld>(std::move(held));
  return std::function<void()>([shared] { shared->release(); });
}

base::Result<Accepted> Client::offlineLocked() {
  NUMIR_TRY(Identity id, LoadIdentity());
  NUMIR_TRY(TrustStores stores, trustStores());
  auto [rec, staged] = activeAdopted();
  (void)staged;
  return lastKnownGood(id, rec, &stores.Config);
}

base::Result<Accepted> Client::Offline(const base::Context& ctx) {
  auto held = cfgSync.holdState(ctx);
  if (!held) return Fail(Errorf("%w: %v", ErrSynchronising, ctx.Err()));
  return offlineLocked();
}

namespace {

// The durable writer's temporaries of a file: "." + name + "." + digits beside it. One left
// by a writer that died before its rename holds the whole record, private keys included.
bool isWriterTemp(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() + 2 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry[name.size() + 1] != '.') {
    return false;
  }
  return std::all_of(entry.begin() + std::ptrdiff_t(name.size() + 2), entry.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; });
}

base::Status removeWriterTemps(const std::string& dir, std::string_view name) {
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return base::Ok();
    return Fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    if (!isWriterTemp(e.name, name)) continue;
    if (auto r = base::Remove(base::Join(dir, e.name)); !r && !base::Is(r.error(), base::ErrNotExist)) {
      return Fail(r.error());
    }
  }
  return base::Ok();
}

}  // namespace

base::Status Client::Reset() {
  // Nothing cancels a reset: both holds always succeed.
  auto config = cfgSync.holdConfig(base::Background());
  auto state = cfgSync.holdState(base::Background());
  static constexpr std::string_view kFiles[] = {
      "identity.json",     "adopted.json",        "adopted-candidate.json", "fleet-document.json",
      "fleet-state.json",  "doors.json",          "identity.json.tmp",      "unknown-device.json",
      "walk-failed.json",  "enrolled-as.json"};
  for (std::string_view name : kFiles) {
    if (auto r = base::Remove(base::Join(dir(), name)); !r && !base::Is(r.error(), base::ErrNotExist)) {
      return Fail(r.error());
    }
    // The identity's temporaries go with its old fixed-name one.
    if (name == "identity.json.tmp") NUMIR_TRY_STATUS(removeWriterTemps(dir(), "identity.json"));
  }
  vault.rearm();
  return base::Ok();
}

Client::DiagIdentityResult Client::DiagIdentity() {
  auto held = cfgSync.holdState(base::Background());
  auto [rec, staged] = activeAdopted();
  (void)staged;
  DiagIdentityResult out;
  out.publicationRevision = rec.PublicationRevision;
  issuedOnly body;
  if (!rec.Body.empty() && base::json::Unmarshal(base::AsText(rec.Body), body)) out.issuedAt = body.issuedAt;
  return out;
}

std::string Client::DiagDigest() {
  auto held = cfgSync.holdState(base::Background());
  auto [rec, staged] = activeAdopted();
  (void)staged;
  return digestPrefix(rec.Digest);
}

}  // namespace numir::clientflow
