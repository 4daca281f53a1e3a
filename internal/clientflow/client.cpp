/*
 * Implements small shared parts of the client: forwarding to the door access, loading the built-in
 * trust stores, decoding a key seed, building coded errors, the commit gate and the check of
 * lineage transitions. The gate has the strictest call order: a true enter leaves its mutex locked
 * until leave.
 */
#include "internal/clientflow/client.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/privdir.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/clock.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

ClockState Client::Clock() const { return access_.Clock(); }
std::pair<BusyError, bool> Client::issuerBusyAt(base::Time now) const { return access_.issuerBusyAt(now); }

base::Result<TrustStores> Client::trustStores() const {
  NUMIR_TRY(SharedBundle bundle, Bootstrap());
  TrustStores out;
  auto config = signing::ParseTrustStore(bundle->Trust.bytes);
  if (!config) return Fail(Errorf("the trust bundle built into this app does not parse: %w", config.error()));
  out.Config = std::move(*config);
  // A bundle without fleet trust is valid and leaves Fleet unset, but one that is present and does
  // not parse fails the whole call.
  if (!bundle->FleetTrust.empty()) {
    auto fleet = signing::ParseTrustStore(bundle->FleetTrust.bytes);
    if (!fleet) return Fail(Errorf("the fleet trust bundle built into this app does not parse: %w", fleet.error()));
    out.Fleet = std::move(*fleet);
  }
  return out;
}

base::Result<std::array<uint8_t, 32>> decodeSeed(std::string_view text) {
  auto raw = base::Base64Std.Decode(base::TrimSpace(text));
  if (!raw || raw->size() != 32) return Fail(Error("this device's key material is malformed"));
  std::array<uint8_t, 32> seed;
  std::copy(raw->begin(), raw->end(), seed.begin());
  // Wipes the decoded copy; the returned array still holds the seed.
  base::SecureZero(*raw);
  return seed;
}

Error NewCodeError(std::string reason, std::string message, Error err) {
  // Taken before reason and message are moved from below.
  std::string text = message.empty() ? reason : message;
  std::vector<Error> causes;
  if (err) causes.push_back(err);
  return Error::WithPayload<CodeError>(std::move(text), CodeError{std::move(reason), std::move(message), err},
                                       std::move(causes));
}

void CommitGate::SetClosed(bool closed) {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = closed;
}

void CommitGate::SetConfirm(bool confirm) {
  std::lock_guard<std::mutex> g(mu_);
  confirm_ = confirm;
}

bool CommitGate::confirming() const {
  std::lock_guard<std::mutex> g(mu_);
  return confirm_;
}

std::optional<std::pair<std::string, bool>> CommitGate::FirstRefused() const {
  std::lock_guard<std::mutex> g(mu_);
  return refused_;
}

// On true the mutex stays locked, so the same thread must call leave, and must not call another
// method of this gate before that. SetClosed on another thread waits for the commit to end, so
// once SetClosed(true) returns none is under way. On false the lock is already released and leave
// must not be called.
bool CommitGate::enter(std::string_view label, bool delivered) {
  mu_.lock();
  if (!closed_) return true;  // held until leave()
  // Later refusals do not replace the first, even after the gate has opened and closed again.
  if (!refused_) refused_.emplace(std::string(label), delivered);
  mu_.unlock();
  return false;
}

void CommitGate::leave() { mu_.unlock(); }

// The pointer is borrowed from the shared_ptr in the context and does not keep the gate alive by
// itself.
CommitGate* commitGateOf(const base::Context& ctx) {
  const std::shared_ptr<CommitGate>* g = ctx.Value(kCommitGateKey);
  return g ? g->get() : nullptr;
}

bool confirming(const CommitGate* gate) { return gate != nullptr && gate->confirming(); }
bool enter(CommitGate* gate, std::string_view label, bool delivered) {
  return gate == nullptr || gate->enter(label, delivered);
}
void leave(CommitGate* gate) {
  if (gate != nullptr) gate->leave();
}

// The returned function keeps the bare store pointer and the fixed time at, so the store must
// outlive it.
lineage::Verifier transitionChecker(const signing::TrustStore* store, base::Time at) {
  return [store, at](const lineage::Transition& t) -> base::Status {
    if (t.Kind != lineage::kTransitionKind || t.SchemaVersion != 1) {
      return Fail(Errorf("lineage transition has kind=%q schemaVersion=%d", t.Kind, t.SchemaVersion));
    }
    // An absent signature counts as 0 bytes and fails the size check, which is what allows the
    // dereference further down.
    const size_t size = t.Signature ? t.Signature->size() : 0;
    if (size != 64) {
      return Fail(Errorf("lineage transition %d -> %d carries a %d-byte signature", t.FromEpoch, t.ToEpoch, size));
    }
    NUMIR_TRY(std::string bytes, t.SigningBytes());
    if (auto ok = signing::VerifyAny(store, bytes, base::AsText(*t.Signature), at); !ok) {
      return Fail(Errorf("the lineage transition %d -> %d is not signed by any key this device trusts: %w",
                         t.FromEpoch, t.ToEpoch, ok.error()));
    }
    return base::Ok();
  };
}

}  // namespace numir::clientflow
