#include "internal/fleet/document.h"
#include "internal/fleet/text_internal.h"

#include <algorithm>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::fleet {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {
using detail::Stamp;

bool ByNodeID(const Node& a, const Node& b) { return a.NodeID < b.NodeID; }

// The form that is hashed: signature emptied, fixed members forced, nodes in id order.
// Works on a copy so that the caller's list keeps its order.
FleetDocument Canonical(const FleetDocument& doc) {
  FleetDocument c = doc;
  c.Signature.clear();
  c.SchemaVersion = 1;
  c.Kind = std::string(kDocumentKind);
  std::stable_sort(c.Nodes.begin(), c.Nodes.end(), ByNodeID);
  return c;
}

std::string HexSum(std::string_view data) {
  base::Sha256Digest sum = base::Sha256(data);
  return "sha256:" + base::HexEncode(base::ByteView(sum.data(), sum.size()));
}


base::Status RefuseAllTransitions(const lineage::Transition& t) {
  return Fail(Errorf(
      "no lineage-transition verifier was supplied, so the succession %d → %d cannot be checked; refusing rather "
      "than assuming",
      t.FromEpoch, t.ToEpoch));
}

}  // namespace

base::Result<FleetDocument> ParseDocument(std::string_view text) { return base::json::Decode<FleetDocument>(text); }

base::Result<std::string> FleetDocument::SigningBytes() const {
  NUMIR_TRY(std::string json, signing::CanonicalJSON(Canonical(*this)));
  return signing::LabelledDigest(kDocumentLabel, json);
}

std::string FleetDocument::Digest() const {
  auto sb = SigningBytes();
  if (!sb) return "";
  return HexSum(*sb);
}

std::string FleetDocument::BodyDigest() const {
  FleetDocument c = Canonical(*this);
  c.Revision = 0;
  auto json = signing::CanonicalJSON(c);
  if (!json) return "";
  std::string input(kDocumentBodyLabel);
  input.push_back('\n');
  input += *json;
  return HexSum(input);
}

std::pair<Node, bool> FleetDocument::NodeByID(std::string_view id) const {
  for (const Node& n : Nodes) {
    if (n.NodeID == id) return {n, true};
  }
  return {Node{}, false};
}

base::Status FleetDocument::Structure() const {
  if (ClusterID.empty()) return Fail(Error("fleet document has no cluster id"));
  if (auto ok = Lineage.Validate(); !ok) return Fail(Errorf("fleet document lineage is not usable: %w", ok.error()));
  if (Lineage.ClusterID != ClusterID) {
    return Fail(Errorf("fleet document is for cluster %q but its lineage names %q", ClusterID, Lineage.ClusterID));
  }
  if (Revision == 0) return Fail(Error("fleet revision 0 is reserved for 'never issued'"));
  if (PolicyID.empty()) return Fail(Error("fleet document declares no policy identity"));
  if (ExpiresAt.IsZero()) {
    return Fail(Error(
        "fleet document has no expiry; invariant 12 requires that a control-plane outage eventually fail closed, "
        "and a document that never expires never does"));
  }
  if (!ExpiresAt.After(IssuedAt)) {
    return Fail(Errorf("fleet document expires at %s, at or before its issue time %s", Stamp(ExpiresAt),
                       Stamp(IssuedAt)));
  }
  if (Nodes.empty()) return Fail(Error("fleet document lists no nodes"));
  if (Nodes.size() > kMaxNodes) {
    return Fail(Errorf("fleet document lists %d nodes; the bound is %d", Nodes.size(), kMaxNodes));
  }
  std::set<std::string> ids;
  std::map<std::string, std::string> keys;  // public key -> the node that published it
  for (const Node& n : Nodes) {
    NUMIR_TRY_STATUS(n.Validate());
    if (!ids.insert(n.NodeID).second) {
      return Fail(Errorf("node %s appears twice in one fleet document", n.NodeID));
    }
    auto [it, fresh] = keys.emplace(n.NodePublicKey, n.NodeID);
    if (!fresh) {
      return Fail(Errorf("nodes %s and %s publish the same public key; two machines cannot share one identity",
                         it->second, n.NodeID));
    }
  }
  NUMIR_TRY_STATUS(Assignment.Validate());
  if (Assignment.Policy.PolicyID != PolicyID) {
    return Fail(Errorf("the assignment requires policy %q but the document declares %q", Assignment.Policy.PolicyID,
                       PolicyID));
  }
  if (Assignment.Mode == ModePinned && !ids.contains(Assignment.PrimaryNodeID)) {
    return Fail(Errorf("the assignment pins node %s, which is not in this document", Assignment.PrimaryNodeID));
  }
  for (const std::string& b : Assignment.BackupNodeIDs) {
    if (!ids.contains(b)) return Fail(Errorf("the assignment names backup node %s, which is not in this document", b));
  }
  return base::Ok();
}

base::Status FleetDocument::Sign(const signing::Signer& signer, base::Time now) {
  SchemaVersion = 1;
  Kind = std::string(kDocumentKind);
  SignerID = signer.KeyID();
  std::stable_sort(Nodes.begin(), Nodes.end(), ByNodeID);
  NUMIR_TRY_STATUS(Structure());
  NUMIR_TRY(std::string sb, SigningBytes());
  NUMIR_TRY(std::string sig, signer.Sign(sb, now));
  Signature.assign(sig.begin(), sig.end());
  return base::Ok();
}

std::string FloorRefusal::String() const {
  return base::Sprintf("fleet document revision %d refused by the durable floor (%s): %s", Revision,
                       Verdict.String(), Why);
}

base::Result<Verified> Verify(const FleetDocument* doc, const signing::TrustStore* trust, base::Time now,
                              std::string_view client_id, const lineage::Floor& floor,
                              const lineage::Verifier& verify_transition) {
  if (doc == nullptr) return Fail(Error("no fleet document"));
  if (doc->Kind != kDocumentKind || doc->SchemaVersion != 1) {
    return Fail(Errorf("fleet document has kind=%q schemaVersion=%d", doc->Kind, doc->SchemaVersion));
  }
  if (trust == nullptr) {
    return Fail(Error("no fleet trust bundle; an unverified fleet document is a list of servers an attacker chose"));
  }
  NUMIR_TRY_STATUS(doc->Structure());
  NUMIR_TRY(std::string sb, doc->SigningBytes());
  std::string_view sig_doc(reinterpret_cast<const char*>(doc->Signature.data()), doc->Signature.size());
  auto sig = signing::Verify(sb, sig_doc, *trust, now);
  if (!sig) return Fail(Errorf("fleet document signature: %w", sig.error()));
  if (sig->KeyID != doc->SignerID) {
    return Fail(Errorf("the fleet document names signer %q but is signed by %q", doc->SignerID, sig->KeyID));
  }
  const deadline::Window window = doc->Window();
  const deadline::State state = window.At(now);
  if (state == deadline::Dead) {
    return Fail(Errorf(
        "fleet document revision %d is past its survival deadline: %s; a fleet whose control plane has been gone "
        "longer than that must stop, not guess",
        doc->Revision, window.Describe(now)));
  }
  if (state == deadline::NotYetValid) {
    return Fail(Errorf("fleet document revision %d is not valid until %s", doc->Revision, Stamp(doc->IssuedAt)));
  }
  if (!client_id.empty() && !doc->Assignment.AppliesTo(client_id)) {
    return Fail(Errorf("the assignment scope %q does not cover client %s", doc->Assignment.Scope, client_id));
  }
  const lineage::Verifier& check = verify_transition ? verify_transition : lineage::Verifier(RefuseAllTransitions);
  lineage::Judgement j = lineage::Compare(floor, doc->Lineage, doc->Revision, doc->LineageTransitions, check);
  if (!j.Verdict.OK()) {
    FloorRefusal r{j.Verdict, j.Reason, doc->Revision};
    return Fail(Error::WithPayload(r.String(), r));
  }
  // The verified document is kept in node id order, the order its signature covers.
  FleetDocument ordered = *doc;
  std::stable_sort(ordered.Nodes.begin(), ordered.Nodes.end(), ByNodeID);
  Verified v;
  v.Document = std::make_shared<const FleetDocument>(std::move(ordered));
  v.Verdict = j.Verdict;
  v.Why = j.Reason;
  v.SignerID = sig->KeyID;
  v.Digest = HexSum(sb);
  v.State = state;
  return v;
}

}  // namespace numir::fleet
