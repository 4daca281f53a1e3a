// The signed fleet document: which nodes exist, how they are reached, what they report
// and how this device is placed on them. The service only reads and verifies it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/deadline/deadline.h"
#include "internal/lineage/lineage.h"
#include "internal/signing/signing.h"

namespace numir::fleet {

inline constexpr std::string_view kDocumentKind = "numir.fleet.document";
inline constexpr std::string_view kDocumentLabel = "numir.fleet.document.v1";
inline constexpr std::string_view kDocumentBodyLabel = "numir.fleet.document.body.v1";
inline constexpr size_t kMaxNodes = 512;
// An observation this far in the future still counts as fresh.
inline constexpr base::Duration kFutureObservationSlack = 90 * base::Second;

// A JSON string with a few meaningful values; unknown words are kept as read.
template <class Self>
class Word {
 public:
  Word() = default;
  explicit Word(std::string word) : word_(std::move(word)) {}
  const std::string& String() const { return word_; }
  bool operator==(const Word&) const = default;

 private:
  std::string word_;
};

class NodeState : public Word<NodeState> {
 public:
  using Word::Word;
  bool operator==(const NodeState&) const = default;
  bool Known() const;
  bool AcceptsNew() const;
  bool ServesExisting() const;
  // Orders ties in placement: active 0, degraded 1, anything else 2.
  int Rank() const;
};

inline const NodeState StateActive{"active"};
inline const NodeState StateDegraded{"degraded"};
inline const NodeState StateDraining{"draining"};
inline const NodeState StateMaintenance{"maintenance"};
inline const NodeState StateFull{"full"};
inline const NodeState StateUnavailable{"unavailable"};

class AssignmentMode : public Word<AssignmentMode> {
 public:
  using Word::Word;
  bool operator==(const AssignmentMode&) const = default;
};

inline const AssignmentMode ModeDerived{"derived"};
inline const AssignmentMode ModePinned{"pinned"};

struct PolicyCompat {
  std::string PolicyID;          // "policyId"
  uint64_t PolicyRevision = 0;   // "policyRevision"
  std::string WhitelistDigest;   // "whitelistDigest"

  // Called on a node's compatibility with the client's required identity.
  base::Status Satisfies(const PolicyCompat& required) const;

  bool operator==(const PolicyCompat&) const = default;
  static constexpr std::string_view kJsonName = "PolicyCompat";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("policyId", &PolicyCompat::PolicyID),
                      Field("policyRevision", &PolicyCompat::PolicyRevision),
                      Field("whitelistDigest", &PolicyCompat::WhitelistDigest)};
  }
};

struct Endpoint {
  std::string Kind;     // "kind": "issuer" and "fleet" are control-plane endpoints
  std::string Family;   // "family"
  std::string Addr;     // "addr"
  int64_t Port = 0;     // "port"
  std::string Proto;    // "proto"
  std::string PeerKey;  // "peerKey", optional

  std::string String() const;
  std::string ID() const;
  base::Status Validate() const;

  bool operator==(const Endpoint&) const = default;
  static constexpr std::string_view kJsonName = "Endpoint";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("kind", &Endpoint::Kind),   Field("family", &Endpoint::Family),
                      Field("addr", &Endpoint::Addr),   Field("port", &Endpoint::Port),
                      Field("proto", &Endpoint::Proto), Field("peerKey", &Endpoint::PeerKey, base::json::OmitEmpty)};
  }
};

struct Capacity {
  uint64_t ActiveSessions = 0;                // "activeSessions"
  uint64_t SessionLimit = 0;                  // "sessionLimit": 0 is no room
  bool AdmissionOpen = false;                 // "admissionOpen"
  bool Draining = false;                      // "draining"
  bool Overload = false;                      // "overload"
  std::vector<std::string> TransportClasses;  // "transportClasses", optional
  base::Time ObservedAt;                      // "observedAt"

  uint64_t Headroom() const;
  double Occupancy() const;

  bool operator==(const Capacity&) const = default;
  static constexpr std::string_view kJsonName = "Capacity";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("activeSessions", &Capacity::ActiveSessions),
                      Field("sessionLimit", &Capacity::SessionLimit),
                      Field("admissionOpen", &Capacity::AdmissionOpen),
                      Field("draining", &Capacity::Draining),
                      Field("overload", &Capacity::Overload),
                      Field("transportClasses", &Capacity::TransportClasses, base::json::OmitEmpty),
                      Field("observedAt", &Capacity::ObservedAt)};
  }
};

struct Freshness {
  base::Time ObservedAt;  // "observedAt"
  base::Duration MaxAge;  // "maxAge": nanoseconds

  base::Duration Age(base::Time now) const { return now.Sub(ObservedAt); }
  bool Fresh(base::Time now) const;

  bool operator==(const Freshness&) const = default;
  static constexpr std::string_view kJsonName = "Freshness";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("observedAt", &Freshness::ObservedAt), Field("maxAge", &Freshness::MaxAge)};
  }
};

struct Node {
  std::string NodeID;                                // "nodeId"
  std::string NodePublicKey;                         // "nodePublicKey"
  std::optional<std::vector<Endpoint>> Endpoints;    // "endpoints": null when absent
  std::optional<std::vector<std::string>> Transports;  // "transports": null when absent
  NodeState State;                                   // "state"
  fleet::Capacity Capacity;                          // "capacity"
  uint32_t Weight = 0;                               // "weight"
  std::string Region;                                // "region", optional
  std::string ProviderDomain;                        // "providerDomain", optional
  PolicyCompat PolicyCompatibility;                  // "policyCompatibility"
  Freshness HealthFreshness;                         // "healthFreshness"
  uint64_t EnrolledAtRevision = 0;                   // "enrolledAtRevision"

  const std::string& FailureDomain() const { return ProviderDomain; }
  std::pair<Endpoint, bool> ControlEndpoint(std::string_view kind) const;
  std::pair<std::string, bool> ControlURL(std::string_view kind) const;
  std::vector<Endpoint> DataEndpoints() const;
  std::vector<Endpoint> EndpointsFor(std::string_view kind) const;
  std::set<std::string> TransportSet() const;
  base::Status Validate() const;

  bool operator==(const Node&) const = default;
  static constexpr std::string_view kJsonName = "Node";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("nodeId", &Node::NodeID),
                      Field("nodePublicKey", &Node::NodePublicKey),
                      Field("endpoints", &Node::Endpoints),
                      Field("transports", &Node::Transports),
                      Field("state", &Node::State),
                      Field("capacity", &Node::Capacity),
                      Field("weight", &Node::Weight),
                      Field("region", &Node::Region, OmitEmpty),
                      Field("providerDomain", &Node::ProviderDomain, OmitEmpty),
                      Field("policyCompatibility", &Node::PolicyCompatibility),
                      Field("healthFreshness", &Node::HealthFreshness),
                      Field("enrolledAtRevision", &Node::EnrolledAtRevision)};
  }
};

struct Assignment {
  AssignmentMode Mode;                    // "mode"
  std::string Scope;                      // "scope": "*" or "client:<id>"
  std::string PrimaryNodeID;              // "primaryNodeId", optional
  std::vector<std::string> BackupNodeIDs;  // "backupNodeIds", optional
  int64_t Candidates = 0;                 // "candidates": the primary included
  PolicyCompat Policy;                    // "policy"
  base::Time RebalanceAfter;              // "rebalanceAfter"

  bool AppliesTo(std::string_view client_id) const;
  base::Status Validate() const;

  bool operator==(const Assignment&) const = default;
  static constexpr std::string_view kJsonName = "Assignment";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("mode", &Assignment::Mode),
                      Field("scope", &Assignment::Scope),
                      Field("primaryNodeId", &Assignment::PrimaryNodeID, OmitEmpty),
                      Field("backupNodeIds", &Assignment::BackupNodeIDs, OmitEmpty),
                      Field("candidates", &Assignment::Candidates),
                      Field("policy", &Assignment::Policy),
                      Field("rebalanceAfter", &Assignment::RebalanceAfter)};
  }
};

struct FleetDocument {
  int64_t SchemaVersion = 0;                          // "schemaVersion"
  std::string Kind;                                   // "kind"
  std::string ClusterID;                              // "clusterId"
  lineage::Lineage Lineage;                           // "lineage"
  uint64_t Revision = 0;                              // "revision"
  base::Time IssuedAt;                                // "issuedAt"
  base::Time ExpiresAt;                               // "expiresAt"
  std::string PolicyID;                               // "policyId"
  uint64_t PolicyRevision = 0;                        // "policyRevision"
  std::vector<Node> Nodes;                            // "nodes"
  fleet::Assignment Assignment;                       // "assignment"
  std::vector<lineage::Transition> LineageTransitions;  // "lineageTransitions", optional
  std::string SignerID;                               // "signerId"
  std::vector<uint8_t> Signature;                     // "signature": the detached signature document

  // "numir.fleet.document.v1\n" and the SHA-256 of the canonical JSON with the signature
  // emptied and the nodes in node id order. The document itself is not reordered.
  base::Result<std::string> SigningBytes() const;
  // "sha256:<hex>" of the signing bytes; "" when they cannot be made.
  std::string Digest() const;
  // The same content across revisions; "" on failure.
  std::string BodyDigest() const;
  // Publisher side: fills the fixed members, orders the nodes, checks and signs.
  base::Status Sign(const signing::Signer& signer, base::Time now);
  base::Status Structure() const;

  lineage::Position Position() const { return {Lineage, Revision}; }
  deadline::Window Window() const { return {IssuedAt, ExpiresAt}; }
  base::Time RefreshAfter() const { return ExpiresAt; }
  base::Time SurvivalUntil() const { return Window().SurvivalUntil(); }
  base::Time NotBeforeEffective() const { return IssuedAt; }
  std::pair<Node, bool> NodeByID(std::string_view id) const;

  bool operator==(const FleetDocument&) const = default;
  static constexpr std::string_view kJsonName = "FleetDocument";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("schemaVersion", &FleetDocument::SchemaVersion),
                      Field("kind", &FleetDocument::Kind),
                      Field("clusterId", &FleetDocument::ClusterID),
                      Field("lineage", &FleetDocument::Lineage),
                      Field("revision", &FleetDocument::Revision),
                      Field("issuedAt", &FleetDocument::IssuedAt),
                      Field("expiresAt", &FleetDocument::ExpiresAt),
                      Field("policyId", &FleetDocument::PolicyID),
                      Field("policyRevision", &FleetDocument::PolicyRevision),
                      Field("nodes", &FleetDocument::Nodes),
                      Field("assignment", &FleetDocument::Assignment),
                      Field("lineageTransitions", &FleetDocument::LineageTransitions, OmitEmpty),
                      Field("signerId", &FleetDocument::SignerID),
                      Field("signature", &FleetDocument::Signature, OmitEmpty)};
  }
};

// Reads a fleet document leniently (unknown members dropped, names matched without
// regard to case, the last duplicate kept).
base::Result<FleetDocument> ParseDocument(std::string_view text);

// What Verify accepted. The document is held in node id order and never changes.
struct Verified {
  std::shared_ptr<const FleetDocument> Document;
  lineage::Verdict Verdict;
  std::string Why;
  std::string SignerID;
  std::string Digest;
  deadline::State State;
};

// A document refused by the device's lineage floor; found with base::As<FloorRefusal>.
struct FloorRefusal {
  lineage::Verdict Verdict;
  std::string Why;
  uint64_t Revision = 0;
  std::string String() const;
};

// Checks a document in full. An empty client id skips the scope check; an empty
// transition verifier refuses every lineage transition.
base::Result<Verified> Verify(const FleetDocument* doc, const signing::TrustStore* trust, base::Time now,
                              std::string_view client_id, const lineage::Floor& floor,
                              const lineage::Verifier& verify_transition);

}  // namespace numir::fleet

namespace numir::base::json {

template <class W>
struct WordCodec {
  static Status Encode(Encoder& e, const W& v) { return Codec<std::string>::Encode(e, v.String()); }
  static Status Decode(Decoder& d, const Value& v, W& out) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Fail(d.TypeError(v, Codec<W>::TypeName()));
    out = W(v.text());
    return Ok();
  }
  static bool Empty(const W& v) { return v.String().empty(); }
  static bool Zero(const W& v) { return v.String().empty(); }
};

template <>
struct Codec<numir::fleet::NodeState> : WordCodec<numir::fleet::NodeState> {
  static std::string TypeName() { return "fleet.NodeState"; }
};
template <>
struct Codec<numir::fleet::AssignmentMode> : WordCodec<numir::fleet::AssignmentMode> {
  static std::string TypeName() { return "fleet.AssignmentMode"; }
};

}  // namespace numir::base::json
