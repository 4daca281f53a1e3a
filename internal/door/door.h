// Doors (the control plane's pinned HTTPS access points), the signed door set with its
// three signature domains, and the device's door state file. No locks, no tasks; the
// set's operations do no input or output, the store reads and writes doors.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/net.h"
#include "internal/base/time.h"
#include "internal/deadline/deadline.h"
#include "internal/lineage/lineage.h"
#include "internal/lockdown/lockdown.h"
#include "internal/signing/signing.h"

namespace numir::door {

// What may be asked through a door.
using Role = std::string;
inline constexpr std::string_view RoleIssuer = "issuer";
inline constexpr std::string_view RoleFleet = "fleet";
inline constexpr std::string_view RoleEnrolment = "enrolment";

inline constexpr std::string_view kSetKind = "numir.fleet.doorset";
inline constexpr std::string_view kStateKind = "numir.client.doors";
inline constexpr std::string_view kBaseDomain = "numir.fleet.doorset.v1";
inline constexpr std::string_view kNamesDomain = "numir.fleet.doorset.names.v1";
inline constexpr std::string_view kPathsDomain = "numir.fleet.doorset.paths.v1";
inline constexpr size_t kMaxDoors = 512;
// A door stays live this long on either side of its window, for clock disagreement.
inline constexpr base::Duration kLiveMargin = 5 * base::Minute;
// How long a retired door stays usable while none of its replacements is proved.
inline constexpr base::Duration kRetention = 48 * base::Hour;

struct Door {
  std::string ID;                         // "id"
  std::optional<std::vector<Role>> Roles;  // "roles"; absent is written null
  std::string NodeID;                     // "nodeId", optional
  std::string Family;                     // "family": "v4", "v6" or ""
  std::string Addr;                       // "addr": an IP literal
  int64_t Port = 0;                       // "port"
  std::string Proto;                      // "proto": "tcp"
  std::string TLSPin;                     // "tlsPin": sha256/<base64>
  base::Time NotBefore;                   // "notBefore"
  base::Time NotAfter;                    // "notAfter"
  std::string Comment;                    // "comment", optional
  std::string ServerName;                 // "serverName", optional

  // family/addr/proto/port: names the endpoint wherever doors are compared.
  std::string Key() const;
  std::string URL() const;
  bool Serves(std::string_view role) const;
  // Roles sorted and joined with "+".
  std::string RoleList() const;
  std::string String() const;
  // The address, an IPv4-mapped one unmapped.
  base::Result<base::IPAddr> IP() const;
  base::Status Validate() const;
  bool Live(base::Time now) const;
  base::Result<lockdown::Grant> Grant() const;

  const std::vector<Role>& roles() const;

  bool operator==(const Door&) const = default;
  static constexpr std::string_view kJsonName = "Door";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("id", &Door::ID),
                      Field("roles", &Door::Roles),
                      Field("nodeId", &Door::NodeID, OmitEmpty),
                      Field("family", &Door::Family),
                      Field("addr", &Door::Addr),
                      Field("port", &Door::Port),
                      Field("proto", &Door::Proto),
                      Field("tlsPin", &Door::TLSPin),
                      Field("notBefore", &Door::NotBefore),
                      Field("notAfter", &Door::NotAfter),
                      Field("comment", &Door::Comment, OmitEmpty),
                      Field("serverName", &Door::ServerName, OmitEmpty)};
  }
};

struct PathsAuthority {
  std::string Addr;         // "addr": a bare host
  int64_t Port = 0;         // "port"
  std::string Pin;          // "pin"
  uint64_t Generation = 0;  // "generation", optional; carried, never checked

  bool operator==(const PathsAuthority&) const = default;
  static constexpr std::string_view kJsonName = "PathsAuthority";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("addr", &PathsAuthority::Addr), Field("port", &PathsAuthority::Port),
                      Field("pin", &PathsAuthority::Pin),
                      Field("generation", &PathsAuthority::Generation, base::json::OmitEmpty)};
  }
};

struct Set {
  int64_t SchemaVersion = 0;                             // "schemaVersion"
  std::string Kind;                                      // "kind"
  std::string ClusterID;                                 // "clusterId"
  lineage::Lineage Lineage;                              // "lineage"
  uint64_t Revision = 0;                                 // "revision"
  base::Time IssuedAt;                                   // "issuedAt"
  base::Time ExpiresAt;                                  // "expiresAt"
  std::optional<std::vector<Door>> Doors;                // "doors"; absent is written null
  std::vector<lineage::Transition> LineageTransitions;   // "lineageTransitions", optional
  std::string SignerID;                                  // "signerId"
  base::Bytes Signature;                                 // "signature", optional
  base::Bytes NameSignature;                             // "nameSignature", optional
  std::vector<door::PathsAuthority> PathsAuthority;      // "pathsAuthority", optional
  base::Bytes PathsTrust;                                // "pathsTrust", optional: raw trust store
  base::Bytes PathsSignature;                            // "pathsSignature", optional

  const std::vector<Door>& doors() const;

  // The 55, 61 and 61 bytes the three signatures cover.
  base::Result<std::string> SigningBytes() const;
  base::Result<std::string> NameSigningBytes() const;
  base::Result<std::string> PathsSigningBytes() const;
  // "sha256:<hex>" of the base signing bytes; "" when they cannot be built. Names and
  // paths take no part, so cleaning them leaves it unchanged.
  std::string Digest() const;

  lineage::Position Position() const { return lineage::Position{Lineage, Revision}; }
  deadline::Window Window() const { return deadline::Window{IssuedAt, ExpiresAt}; }
  base::Time RefreshAfter() const { return Window().RefreshAfter(); }
  base::Time SurvivalUntil() const { return Window().SurvivalUntil(); }
  bool HasNames() const;
  bool HasPathsAuthority() const { return !PathsAuthority.empty() || !PathsTrust.empty(); }

  // Live doors ordered by id, then by key.
  std::vector<Door> Live(base::Time now) const;
  std::vector<Door> LiveFor(std::string_view role, base::Time now) const;
  std::optional<Door> ByID(std::string_view id) const;
  // Distinct failure domains among the live doors.
  int Independence(base::Time now) const;
  int IndependentFor(std::string_view role, base::Time now) const;
  base::Result<std::vector<lockdown::Grant>> Grants(base::Time now) const;

  // Publisher side: makes the set verifiable.
  base::Status Sign(const signing::Signer& signer, base::Time now);

  bool operator==(const Set&) const = default;
  static constexpr std::string_view kJsonName = "Set";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("schemaVersion", &Set::SchemaVersion),
                      Field("kind", &Set::Kind),
                      Field("clusterId", &Set::ClusterID),
                      Field("lineage", &Set::Lineage),
                      Field("revision", &Set::Revision),
                      Field("issuedAt", &Set::IssuedAt),
                      Field("expiresAt", &Set::ExpiresAt),
                      Field("doors", &Set::Doors),
                      Field("lineageTransitions", &Set::LineageTransitions, OmitEmpty),
                      Field("signerId", &Set::SignerID),
                      Field("signature", &Set::Signature, OmitEmpty),
                      Field("nameSignature", &Set::NameSignature, OmitEmpty),
                      Field("pathsAuthority", &Set::PathsAuthority, OmitEmpty),
                      Field("pathsTrust", &Set::PathsTrust, OmitEmpty),
                      Field("pathsSignature", &Set::PathsSignature, OmitEmpty)};
  }
};

// The result of a successful Verify.
struct Verified {
  door::Set Set;  // the verified set, names and paths cleaned
  lineage::Verdict Verdict;
  std::string Why;
  std::string SignerID;
  std::string Digest;
  deadline::State State;
  bool NamesVerified = false;
  bool PathsVerified = false;
};

base::Status ValidateServerName(std::string_view name);
base::Status ValidatePin(std::string_view pin);
base::Status ValidatePathsAuthority(std::string_view addr, int64_t port, std::string_view pin, uint64_t generation);

// Verifies a fetched set. set and trust may be absent. On success the caller's set is
// replaced by its cleaned form (server names and paths members that did not verify are
// dropped) and Verified holds the same; a refused set is left exactly as it was given.
base::Result<Verified> Verify(Set* set, const signing::TrustStore* trust, base::Time now,
                              const lineage::Floor& floor, const lineage::Verifier& verify_transition);

// --- door state ------------------------------------------------------------------------

struct Proof {
  std::string DoorID;  // "doorId"
  std::string Key;     // "key"
  base::Time At;       // "at", UTC
  std::string What;    // "what"

  bool operator==(const Proof&) const = default;
  static constexpr std::string_view kJsonName = "Proof";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("doorId", &Proof::DoorID), Field("key", &Proof::Key), Field("at", &Proof::At),
                      Field("what", &Proof::What)};
  }
};

struct Retention {
  door::Door Door;   // "door"
  base::Time Until;  // "until", UTC
  std::string Why;   // "why"

  bool operator==(const Retention&) const = default;
  static constexpr std::string_view kJsonName = "Retention";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("door", &Retention::Door), Field("until", &Retention::Until),
                      Field("why", &Retention::Why)};
  }
};

// What the proof of a door-set refresh says the door answered.
inline constexpr std::string_view kProofFleetDoors = "fleet.doors";

struct State {
  int64_t SchemaVersion = 0;            // "schemaVersion"
  std::string Kind;                     // "kind"
  std::string ClusterID;                // "clusterId"
  std::string ClientID;                 // "clientId", optional
  std::optional<door::Set> Set;         // "set", optional
  std::optional<door::Set> LastGood;    // "lastGood", optional
  lineage::Floor Floor;                 // "floor"
  std::map<std::string, Proof> Proven;  // "proven", optional
  std::vector<Retention> Retained;      // "retained", optional
  base::Time AdoptedAt;                 // "adoptedAt"

  // A state with nothing adopted yet.
  static State New();

  base::Status Adopt(const Verified* verified, base::Time now);
  void MarkProven(const Door& door, std::string_view what, base::Time now);
  bool IsProven(std::string_view door_id) const;
  std::vector<Door> Usable(base::Time now) const;
  std::vector<Door> UsableFor(std::string_view role, base::Time now) const;
  // Usable doors of the role, most recently proved first, then unproved by id.
  std::vector<Door> PreferOrder(std::string_view role, base::Time now) const;
  int Independence(base::Time now) const;
  base::Result<std::vector<lockdown::Grant>> Grants(base::Time now) const;

  bool operator==(const State&) const = default;
  static constexpr std::string_view kJsonName = "State";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("schemaVersion", &State::SchemaVersion),
                      Field("kind", &State::Kind),
                      Field("clusterId", &State::ClusterID),
                      Field("clientId", &State::ClientID, OmitEmpty),
                      Field("set", &State::Set, OmitEmpty),
                      Field("lastGood", &State::LastGood, OmitEmpty),
                      Field("floor", &State::Floor),
                      Field("proven", &State::Proven, OmitEmpty),
                      Field("retained", &State::Retained, OmitEmpty),
                      Field("adoptedAt", &State::AdoptedAt)};
  }
};

inline constexpr std::string_view kStateFile = "doors.json";

// doors.json in a state directory.
struct Store {
  std::string Dir;

  std::string Path() const;
  // A missing file gives State::New().
  base::Result<State> Load() const;
  // Indented by two spaces with a final newline, 0600 in a 0700 directory, through the
  // durable writer.
  base::Status Save(State& state) const;
};

}  // namespace numir::door
