// The client configuration document: the signed, per-device document that names the
// device's tunnel identity, the server, the transport ladder and the policies, its
// verification, and the activation identifier that names a configuration's content.
// Pure: no files, no network, no clock of its own, no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/net.h"
#include "internal/base/time.h"
#include "internal/engprofile/engprofile.h"
#include "internal/lineage/lineage.h"
#include "internal/signing/signing.h"

namespace numir::clientgen {

inline const base::Error ErrMalformedDocument = base::NewError("clientgen: malformed document");
inline const base::Error ErrWrongClient = base::NewError("clientgen: document is addressed to another client");
inline const base::Error ErrWrongDeviceKey = base::NewError("clientgen: document is for a different device key");
inline const base::Error ErrNonceMismatch = base::NewError("clientgen: response nonce does not match the request");
inline const base::Error ErrOutsideWindow = base::NewError("clientgen: document is outside its validity window");
inline const base::Error ErrNotYetValid = base::NewError("clientgen: document is not valid yet");
inline const base::Error ErrOlderGeneration =
    base::NewError("clientgen: document is older than the stored generation");
inline const base::Error ErrRestartClass = base::NewError(
    "clientgen: the document's rungs disagree on device-scoped engine parameters, which would require an engine "
    "restart to move between them");
inline const base::Error ErrOlderTrustBundle =
    base::NewError("clientgen: document names an older trust bundle than the device holds");
inline const base::Error ErrBuildTooOld = base::NewError("clientgen: this client build is below minClientVersion");
inline const base::Error ErrRequiredTransport =
    base::NewError("clientgen: a required transport needs a capability this build lacks");
inline const base::Error ErrNoViableLadder =
    base::NewError("clientgen: no viable ladder survives capability filtering");
inline const base::Error ErrEmergencyDisable = base::NewError("clientgen: emergency disable is set");

inline constexpr std::string_view kKind = "numir.clientgen";
// Clock skew tolerated on either side of the validity window.
inline constexpr base::Duration kClockSkew = 5 * base::Minute;

struct Identity {
  std::string PublicKey;                // "publicKey"
  int64_t KeyVersion = 0;               // "keyVersion"
  std::vector<std::string> Addresses;   // "addresses", optional
  std::string NodeID;                   // "nodeId", optional
  std::optional<base::Time> NotAfter;   // "notAfter", optional

  // One flag per address family among the addresses: false for IPv4 (or IPv4-mapped)
  // first, then true for other IPv6.
  std::vector<bool> Families() const;

  bool operator==(const Identity&) const = default;
  static constexpr std::string_view kJsonName = "Identity";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("publicKey", &Identity::PublicKey), Field("keyVersion", &Identity::KeyVersion),
                      Field("addresses", &Identity::Addresses, OmitEmpty),
                      Field("nodeId", &Identity::NodeID, OmitEmpty),
                      Field("notAfter", &Identity::NotAfter, OmitEmpty)};
  }
};

struct Endpoint {
  std::string Family;  // "family": "v4", "v6" or empty
  std::string Addr;    // "addr"
  int64_t Port = 0;    // "port"
  std::string Proto;   // "proto", optional: empty means "udp"

  std::string Protocol() const { return Proto.empty() ? "udp" : Proto; }
  std::string String() const;
  std::string Key() const;
  // The address; an IPv4-mapped address comes back as IPv4.
  base::Result<base::IPAddr> IP() const;
  base::Status Validate() const;
  Endpoint Normalized() const;

  bool operator==(const Endpoint&) const = default;
  static constexpr std::string_view kJsonName = "Endpoint";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("family", &Endpoint::Family), Field("addr", &Endpoint::Addr),
                      Field("port", &Endpoint::Port), Field("proto", &Endpoint::Proto, base::json::OmitEmpty)};
  }
};

struct EngineParams {
  int64_t Jc = 0, Jmin = 0, Jmax = 0, S1 = 0, S2 = 0;
  uint32_t H1 = 0, H2 = 0, H3 = 0, H4 = 0;
  int64_t Keepalive = 0;  // optional
  int64_t FwMark = 0;     // optional

  engprofile::DeviceScoped DeviceScoped() const { return {Jc, Jmin, Jmax, S1, S2, H1, H2, H3, H4}; }

  bool operator==(const EngineParams&) const = default;
  static constexpr std::string_view kJsonName = "EngineParams";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("jc", &EngineParams::Jc),     Field("jmin", &EngineParams::Jmin),
                      Field("jmax", &EngineParams::Jmax), Field("s1", &EngineParams::S1),
                      Field("s2", &EngineParams::S2),     Field("h1", &EngineParams::H1),
                      Field("h2", &EngineParams::H2),     Field("h3", &EngineParams::H3),
                      Field("h4", &EngineParams::H4),     Field("keepalive", &EngineParams::Keepalive, OmitEmpty),
                      Field("fwMark", &EngineParams::FwMark, OmitEmpty)};
  }
};

// One rung of the transport ladder.
struct TransportRef {
  std::string ID;                                 // "id"
  std::string Kind;                               // "kind"
  int64_t Order = 0;                              // "order"; 0 is the primary
  int64_t Schema = 0;                             // "schemaVersion"
  bool Required = false;                          // "required"
  std::vector<std::string> RequiredCapabilities;  // "requiredCapabilities", optional
  Endpoint Ingress;                               // "ingress"
  std::optional<EngineParams> Engine;             // "engine", optional
  std::string NodeID;                             // "nodeId", optional
  std::string PublicKey;                          // "publicKey", optional
  base::json::Raw OpaqueConfig;                   // "opaqueConfig", optional, kept byte for byte

  bool operator==(const TransportRef&) const = default;
  static constexpr std::string_view kJsonName = "TransportRef";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("id", &TransportRef::ID),
                      Field("kind", &TransportRef::Kind),
                      Field("order", &TransportRef::Order),
                      Field("schemaVersion", &TransportRef::Schema),
                      Field("required", &TransportRef::Required),
                      Field("requiredCapabilities", &TransportRef::RequiredCapabilities, OmitEmpty),
                      Field("ingress", &TransportRef::Ingress),
                      Field("engine", &TransportRef::Engine, OmitEmpty),
                      Field("nodeId", &TransportRef::NodeID, OmitEmpty),
                      Field("publicKey", &TransportRef::PublicKey, OmitEmpty),
                      Field("opaqueConfig", &TransportRef::OpaqueConfig, OmitEmpty)};
  }
};

struct HealthTarget {
  std::string ID, Kind;
  std::string Target, Server, Name;  // optional
  std::vector<int64_t> Sizes;        // optional
  std::string FailureDomain;         // optional
  bool Optional = false;             // optional

  bool operator==(const HealthTarget&) const = default;
  static constexpr std::string_view kJsonName = "HealthTarget";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("id", &HealthTarget::ID),
                      Field("kind", &HealthTarget::Kind),
                      Field("target", &HealthTarget::Target, OmitEmpty),
                      Field("server", &HealthTarget::Server, OmitEmpty),
                      Field("name", &HealthTarget::Name, OmitEmpty),
                      Field("sizes", &HealthTarget::Sizes, OmitEmpty),
                      Field("failureDomain", &HealthTarget::FailureDomain, OmitEmpty),
                      Field("optional", &HealthTarget::Optional, OmitEmpty)};
  }
};

struct HealthPolicy {
  int64_t IntervalSeconds = 0, TimeoutSeconds = 0, HandshakeMaxAgeSeconds = 0;
  std::vector<HealthTarget> Local, Tunnel, Product;  // optional

  bool operator==(const HealthPolicy&) const = default;
  static constexpr std::string_view kJsonName = "HealthPolicy";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("intervalSeconds", &HealthPolicy::IntervalSeconds),
                      Field("timeoutSeconds", &HealthPolicy::TimeoutSeconds),
                      Field("handshakeMaxAgeSeconds", &HealthPolicy::HandshakeMaxAgeSeconds),
                      Field("local", &HealthPolicy::Local, OmitEmpty),
                      Field("tunnel", &HealthPolicy::Tunnel, OmitEmpty),
                      Field("product", &HealthPolicy::Product, OmitEmpty)};
  }
};

struct FailoverPolicy {
  int64_t FailuresToTrip = 0, SuccessesToRecover = 0, CooldownSeconds = 0, ReturnToPrimaryAfterSeconds = 0,
          FlapWindowSeconds = 0, FlapThreshold = 0, HoldDownSeconds = 0, BackoffInitialSeconds = 0,
          BackoffMaxSeconds = 0, ResumeGraceSeconds = 0;

  bool operator==(const FailoverPolicy&) const = default;
  static constexpr std::string_view kJsonName = "FailoverPolicy";
  static auto JsonFields() {
    using base::json::Field;
    using F = FailoverPolicy;
    return std::tuple{Field("failuresToTrip", &F::FailuresToTrip),
                      Field("successesToRecover", &F::SuccessesToRecover),
                      Field("cooldownSeconds", &F::CooldownSeconds),
                      Field("returnToPrimaryAfterSeconds", &F::ReturnToPrimaryAfterSeconds),
                      Field("flapWindowSeconds", &F::FlapWindowSeconds),
                      Field("flapThreshold", &F::FlapThreshold),
                      Field("holdDownSeconds", &F::HoldDownSeconds),
                      Field("backoffInitialSeconds", &F::BackoffInitialSeconds),
                      Field("backoffMaxSeconds", &F::BackoffMaxSeconds),
                      Field("resumeGraceSeconds", &F::ResumeGraceSeconds)};
  }
};

struct KillSwitchPolicy {
  std::string Mode;
  bool AllowLan = false;
  int64_t RotationWindowSeconds = 0;
  std::vector<Endpoint> BootstrapEndpoints;  // optional

  bool operator==(const KillSwitchPolicy&) const = default;
  static constexpr std::string_view kJsonName = "KillSwitchPolicy";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("mode", &KillSwitchPolicy::Mode), Field("allowLan", &KillSwitchPolicy::AllowLan),
                      Field("rotationWindowSeconds", &KillSwitchPolicy::RotationWindowSeconds),
                      Field("bootstrapEndpoints", &KillSwitchPolicy::BootstrapEndpoints, base::json::OmitEmpty)};
  }
};

struct DNSPolicy {
  std::string Mode;
  std::vector<std::string> Servers;  // optional

  bool operator==(const DNSPolicy&) const = default;
  static constexpr std::string_view kJsonName = "DNSPolicy";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("mode", &DNSPolicy::Mode), Field("servers", &DNSPolicy::Servers, base::json::OmitEmpty)};
  }
};

struct MTUPolicy {
  int64_t Value = 0;
  bool Probe = false;
  int64_t Floor = 0;  // optional

  bool operator==(const MTUPolicy&) const = default;
  static constexpr std::string_view kJsonName = "MTUPolicy";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("value", &MTUPolicy::Value), Field("probe", &MTUPolicy::Probe),
                      Field("floor", &MTUPolicy::Floor, base::json::OmitEmpty)};
  }
};

struct AntiRollback {
  uint64_t MinGeneration = 0, MinRevision = 0;

  bool operator==(const AntiRollback&) const = default;
  static constexpr std::string_view kJsonName = "AntiRollback";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("minGeneration", &AntiRollback::MinGeneration),
                      Field("minRevision", &AntiRollback::MinRevision)};
  }
};

struct Document {
  int64_t SchemaVersion = 0;
  std::string Kind;
  std::string ClientID;
  uint64_t Generation = 0;
  uint64_t Revision = 0;
  uint64_t PublicationRevision = 0;  // optional
  std::string SourceStateHash;       // optional
  base::Time ProducedAt;             // optional, but always written
  base::Time IssuedAt;
  base::Time NotBefore;
  base::Time ExpiresAt;
  std::string Nonce;
  std::string MinClientVersion;  // optional
  uint64_t TrustBundleVersion = 0;
  Identity ClientIdentity;
  Identity ServerIdentity;
  // The ladder in any order; absent and empty are told apart only when written.
  std::optional<std::vector<TransportRef>> Transports;
  std::string UnknownTransportPolicy;
  int64_t MinViableLadder = 0;
  HealthPolicy Health;
  FailoverPolicy Failover;
  KillSwitchPolicy KillSwitch;
  DNSPolicy DNS;
  MTUPolicy MTU;
  clientgen::AntiRollback AntiRollback;
  bool EmergencyDisable = false;
  std::string DisableReason;                        // optional
  lineage::Lineage Lineage;                         // optional, but always written
  std::vector<lineage::Transition> LineageTransitions;  // optional

  // The rungs sorted stably by order, lowest first.
  std::vector<TransportRef> Ladder() const;
  // The rung's node, else the server identity's.
  std::string NodeOf(const TransportRef& rung) const;
  // The document's lineage with its publication revision as counter.
  lineage::Position Position() const;
  // Whether the document is later than the given generation and revision.
  bool Newer(uint64_t generation, uint64_t revision) const;
  // Every rung's ingress, then the bootstrap endpoints, each key once, in first-seen order.
  std::vector<Endpoint> Endpoints() const;
  // Every rung's ingress, its protocol filled from its kind, duplicates kept.
  std::vector<Endpoint> DataEndpoints() const;
  // "act1:" and the SHA-256 of the content's canonical form; "" when it cannot be written.
  std::string ActivationID() const;

  bool operator==(const Document&) const = default;
  static constexpr std::string_view kJsonName = "Document";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using D = Document;
    return std::tuple{Field("schemaVersion", &D::SchemaVersion),
                      Field("kind", &D::Kind),
                      Field("clientId", &D::ClientID),
                      Field("generation", &D::Generation),
                      Field("revision", &D::Revision),
                      Field("publicationRevision", &D::PublicationRevision, OmitEmpty),
                      Field("sourceStateHash", &D::SourceStateHash, OmitEmpty),
                      Field("producedAt", &D::ProducedAt, OmitEmpty),
                      Field("issuedAt", &D::IssuedAt),
                      Field("notBefore", &D::NotBefore),
                      Field("expiresAt", &D::ExpiresAt),
                      Field("nonce", &D::Nonce),
                      Field("minClientVersion", &D::MinClientVersion, OmitEmpty),
                      Field("trustBundleVersion", &D::TrustBundleVersion),
                      Field("clientIdentity", &D::ClientIdentity),
                      Field("serverIdentity", &D::ServerIdentity),
                      Field("transports", &D::Transports),
                      Field("unknownTransportPolicy", &D::UnknownTransportPolicy),
                      Field("minViableLadder", &D::MinViableLadder),
                      Field("health", &D::Health),
                      Field("failover", &D::Failover),
                      Field("killSwitch", &D::KillSwitch),
                      Field("dns", &D::DNS),
                      Field("mtu", &D::MTU),
                      Field("antiRollback", &D::AntiRollback),
                      Field("emergencyDisable", &D::EmergencyDisable),
                      Field("disableReason", &D::DisableReason, OmitEmpty),
                      Field("lineage", &D::Lineage, OmitEmpty),
                      Field("lineageTransitions", &D::LineageTransitions, OmitEmpty)};
  }
};

// Everything Verify judges a served document against.
struct VerifyInput {
  std::string Payload;    // the document as served
  std::string Signature;  // the detached signature document
  const signing::TrustStore* Store = nullptr;
  std::string ClientID;   // empty: not compared
  std::string DeviceKey;  // empty: not compared
  std::string Nonce;      // empty: not compared
  uint64_t HaveGeneration = 0;
  uint64_t HaveRevision = 0;  // both zero: the device holds none
  std::string HaveDigest;     // empty: unknown
  uint64_t TrustBundleVersion = 0;       // zero: not compared
  uint64_t HavePublicationRevision = 0;  // zero: none
  lineage::Floor Floor;
  lineage::Verifier VerifyTransition;  // may be empty
  lineage::LegacyWindow LegacyWindow;
  base::Duration LegacyWindowLength;  // zero: the default
  std::string BuildVersion;           // empty: not compared
  std::optional<std::set<std::string>> Capabilities;  // absent: nothing counts as missing
  base::Time Now;
};

struct Verified {
  Document Doc;
  std::string Digest;
  std::string KeyID;
  // For each skipped rung, the missing capabilities then "kind:<kind>" for an unknown kind.
  std::map<std::string, std::vector<std::string>> SkippedRungs;
  lineage::Verdict LineageVerdict;  // empty without a lineage
  std::string LineageWhy;
};

// Verify's answer: a refusal has no result; an emergency disable has both.
struct VerifyOutcome {
  std::optional<Verified> Result;
  base::Error Err;
};

// The payload of the error returned when the lineage comparison refuses a document; the
// error matches ErrOlderGeneration.
struct LineageRefusal {
  lineage::Verdict Verdict;
  std::string Why;
  lineage::Position Position;
  lineage::Floor Floor;

  std::string Error() const;
  base::Error Unwrap() const { return ErrOlderGeneration; }
  // The error value that carries this refusal.
  base::Error AsError() const;
};

// Carried by the error returned for a document that is not valid yet; that error matches
// both ErrOutsideWindow and ErrNotYetValid.
struct notYetValid {
  base::Time NotBefore;
};

VerifyOutcome Verify(const VerifyInput& in);
base::Status CheckNoRestartClass(const Document& doc);
// The notBefore instant of a not-yet-valid refusal anywhere in the chain.
std::pair<base::Time, bool> NotBeforeOf(const base::Error& err);
// The activation identifier of an absent document is "".
std::string ActivationID(const Document* doc);
// The activation identifier of a stored body, read leniently; "" when it does not decode.
std::string ActivationIDOf(std::string_view body);
std::string NodeOf(const Document* doc, const TransportRef& rung);
// Whether version a is below version b, compared number by number.
bool VersionBelow(std::string_view a, std::string_view b);

}  // namespace numir::clientgen
