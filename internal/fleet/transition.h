// A signed instruction that moves the devices of a scope from one node to another at a
// higher fleet revision, under an unchanged user policy. Only the publisher makes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/fleet/document.h"
#include "internal/signing/signing.h"

namespace numir::fleet {

inline constexpr std::string_view kTransitionKind = "numir.fleet.transition";
inline constexpr std::string_view kTransitionLabel = "numir.fleet.transition.v1";

struct Transition {
  int64_t SchemaVersion = 0;       // "schemaVersion"
  std::string Kind;                // "kind"
  std::string ClusterID;           // "clusterId"
  uint64_t FromRevision = 0;       // "fromRevision"
  uint64_t ToRevision = 0;         // "toRevision"
  std::string FromNodeID;          // "fromNodeId": always written
  std::string FromNodeKey;         // "fromNodeKey", optional
  std::string ToNodeID;            // "toNodeId"
  std::string ToNodeKey;           // "toNodeKey"
  std::string Scope;               // "scope"
  PolicyCompat Policy;             // "policy"
  base::Time IssuedAt;             // "issuedAt"
  base::Time ExpiresAt;            // "expiresAt"
  std::string Reason;              // "reason"
  std::string SignerID;            // "signerId"
  std::vector<uint8_t> Signature;  // "signature", optional: the detached signature document

  // "numir.fleet.transition.v1\n" and the SHA-256 of the canonical JSON.
  base::Result<std::string> SigningBytes() const;
  // "sha256:<hex>" of the signing bytes; "" when they cannot be made.
  std::string Digest() const;
  base::Status Structure() const;
  // Publisher side.
  base::Status Sign(const signing::Signer& signer, base::Time now);

  bool operator==(const Transition&) const = default;
  static constexpr std::string_view kJsonName = "Transition";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using T = Transition;
    return std::tuple{Field("schemaVersion", &T::SchemaVersion), Field("kind", &T::Kind),
                      Field("clusterId", &T::ClusterID),         Field("fromRevision", &T::FromRevision),
                      Field("toRevision", &T::ToRevision),       Field("fromNodeId", &T::FromNodeID),
                      Field("fromNodeKey", &T::FromNodeKey, OmitEmpty), Field("toNodeId", &T::ToNodeID),
                      Field("toNodeKey", &T::ToNodeKey),         Field("scope", &T::Scope),
                      Field("policy", &T::Policy),               Field("issuedAt", &T::IssuedAt),
                      Field("expiresAt", &T::ExpiresAt),         Field("reason", &T::Reason),
                      Field("signerId", &T::SignerID),           Field("signature", &T::Signature, OmitEmpty)};
  }
};

}  // namespace numir::fleet
