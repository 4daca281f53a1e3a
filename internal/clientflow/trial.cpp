// The client's side of a configuration trial: its dependencies, apply, proofs, failed
// attempts, the durable configuration's own records and the trial status.
#include "internal/clientflow/trial.h"

#include "internal/base/encoding.h"
#include "internal/clientflow/commit.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

trialDepsResult Client::trialDeps(fleet::ClientState* st, const fleet::Store* store, const Identity& id,
                                  const signing::TrustStore* fleet_trust, base::Time at) {
  const Adopted durable = loadAdopted();
  trialDepsResult out;
  out.Staged = stagedSubject();
  fleettrial::Deps& d = out.Deps;
  d.State = st;
  d.Store = store;
  d.Staged = out.Staged.get();
  d.ClientID = id.ClientID;
  d.Trust = fleet_trust;
  if (fleet_trust != nullptr) d.VerifyTransition = transitionChecker(fleet_trust, at);
  d.Now = at;
  if (Log) {
    d.Logf = [this](std::string_view line) { Log(std::string(line)); };
  }
  d.NoDurable = !durableUsable(&durable);
  d.DurableDisabled = bodyIsDisabled(durable.Body);
  d.DurableActivationID = clientgen::ActivationIDOf(base::AsText(durable.Body));
  return out;
}

base::Result<std::unique_ptr<outcomeContext>> Client::outcomeDeps() {
  auto oc = std::make_unique<outcomeContext>();
  NUMIR_TRY(oc->Ident, LoadIdentity());
  NUMIR_TRY(oc->Stores, trustStores());
  oc->Store = fleet::Store{Dir};
  NUMIR_TRY(oc->State, oc->Store.Load());
  oc->State.ClientID = oc->Ident.ClientID;
  const signing::TrustStore* fleet_trust = oc->Stores.Fleet ? &*oc->Stores.Fleet : nullptr;
  trialDepsResult td = trialDeps(&oc->State, &oc->Store, oc->Ident, fleet_trust, now());
  oc->Staged = std::move(td.Staged);
  oc->Deps = std::move(td.Deps);
  return oc;
}

namespace {
const Error kNotYet = base::NewError("clientflow: the trial operations are not available yet");
}

std::optional<fleet::Verified> Client::candidateFor(const fleettrial::Deps&) { return std::nullopt; }
base::Status Client::Applied() { return Fail(kNotYet); }
base::Result<bool> Client::Proved(const Report&) { return Fail(kNotYet); }
base::Result<bool> Client::Handshaked(base::Time) { return Fail(kNotYet); }
base::Result<bool> Client::AttemptUnreached(std::string_view) { return Fail(kNotYet); }
base::Result<bool> Client::AttemptFailed(std::string_view) { return Fail(kNotYet); }
base::Result<Client::ConclusiveCharge> Client::AttemptConclusive(std::string_view, std::string_view) {
  return Fail(kNotYet);
}
TrialStatus Client::Trial() { return TrialStatus{}; }
Client::proofNeedNowResult Client::proofNeedNow(const fleet::ClientState*) const { return {}; }
std::vector<std::string> Client::assignedAddresses() const { return {}; }
void Client::noteDurableProof(const Proof&, fleettrial::Deps&) {}
void Client::noteDurableCarried(base::Time, fleettrial::Deps&) {}
void Client::noteDurableFailed(std::string_view, fleettrial::Deps&) {}
base::Result<bool> Client::chargeUnreached(std::string_view, std::string_view, fleettrial::Deps&) {
  return Fail(kNotYet);
}
base::Result<bool> Client::chargeConclusive(std::string_view, fleettrial::Deps&) { return Fail(kNotYet); }

}  // namespace numir::clientflow
