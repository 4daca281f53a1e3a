#include "internal/fleet/transition.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::fleet {

using base::Error;
using base::Errorf;
using base::Fail;

base::Result<std::string> Transition::SigningBytes() const {
  Transition c = *this;
  c.Signature.clear();
  c.SchemaVersion = 1;
  c.Kind = std::string(kTransitionKind);
  NUMIR_TRY(std::string json, signing::CanonicalJSON(c));
  return signing::LabelledDigest(kTransitionLabel, json);
}

std::string Transition::Digest() const {
  auto sb = SigningBytes();
  if (!sb) return "";
  base::Sha256Digest sum = base::Sha256(*sb);
  return "sha256:" + base::HexEncode(base::ByteView(sum.data(), sum.size()));
}

base::Status Transition::Structure() const {
  if (ClusterID.empty()) return Fail(Error("transition has no cluster id"));
  if (ToNodeID.empty()) return Fail(Error("transition names no destination node"));
  if (ToNodeKey.empty()) {
    return Fail(Errorf(
        "transition to node %s carries no destination key; a client cannot verify the node it is being sent to",
        ToNodeID));
  }
  if (FromNodeID == ToNodeID) return Fail(Errorf("transition moves node %s to itself", ToNodeID));
  if (FromRevision >= ToRevision) {
    return Fail(Errorf(
        "transition does not advance the fleet revision (%d → %d); a migration that did not raise the revision "
        "would be indistinguishable from a replay of an older placement",
        FromRevision, ToRevision));
  }
  if (Scope.empty()) {
    return Fail(Error(
        "transition has no scope; an unscoped migration authorises the movement of clients nobody named"));
  }
  if (Policy.PolicyID.empty()) {
    return Fail(Error(
        "transition carries no policy identity; invariant 10 requires that a migration be shown not to change the "
        "user's policy"));
  }
  if (ExpiresAt.IsZero() || !ExpiresAt.After(IssuedAt)) {
    return Fail(Error(
        "transition has no usable expiry; an authorisation to move that never expires is a standing invitation"));
  }
  return base::Ok();
}

base::Status Transition::Sign(const signing::Signer& signer, base::Time now) {
  SchemaVersion = 1;
  Kind = std::string(kTransitionKind);
  SignerID = signer.KeyID();
  NUMIR_TRY_STATUS(Structure());
  NUMIR_TRY(std::string sb, SigningBytes());
  NUMIR_TRY(std::string sig, signer.Sign(sb, now));
  Signature.assign(sig.begin(), sig.end());
  return base::Ok();
}

}  // namespace numir::fleet
