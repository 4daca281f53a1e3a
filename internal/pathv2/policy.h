// The path policy document (kind "numir.paths", schema 2): every way one client may
// reach the service, with its strict parse and validation, the race budget, the
// canonical hash and the candidate keys. Everything here is a pure function.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"

namespace numir::pathv2 {

inline const base::Error ErrBadPolicy = base::NewError("pathv2: bad policy");
inline const base::Error ErrOutsideWindow = base::NewError("pathv2: policy outside its validity window");
inline const base::Error ErrNoCandidate = base::NewError("pathv2: no candidate this build can use");

using base::json::Field;
using base::json::OmitEmpty;
using base::json::Raw;

struct Endpoint {
  std::string Addr;
  int64_t Port = 0;
  // "[addr]:port" when the address text is an IPv6 address (zones and mapped forms
  // included), else "addr:port"; the text is never rewritten.
  std::string HostPort() const;
  static constexpr std::string_view kJsonName = "Endpoint";
  static auto JsonFields() { return std::tuple{Field("addr", &Endpoint::Addr), Field("port", &Endpoint::Port)}; }
};

struct Slot {
  std::string ID;
  std::string PublicKey;
  std::vector<std::string> Addresses;
  std::vector<std::string> Egress;
  bool ServesEgress(std::string_view egress_id) const;
  static constexpr std::string_view kJsonName = "Slot";
  static auto JsonFields() {
    return std::tuple{Field("id", &Slot::ID), Field("publicKey", &Slot::PublicKey),
                      Field("addresses", &Slot::Addresses), Field("egress", &Slot::Egress, OmitEmpty)};
  }
};

struct RaceConfig {
  int64_t MaxInFlight = 0, MaxAttempts = 0, FirstWave = 0, WaveGapMs = 0, LKGHeadMs = 0, LKGPatienceMs = 0,
          DeadlineMs = 0, PerDestMax = 0, ConnectMs = 0, TransportMs = 0, TunnelMs = 0, FirstRxMs = 0,
          UsableMs = 0, UDPPerMinute = 0, RacesPerMinute = 0, DestCooldownBaseMs = 0, DestCooldownMaxMs = 0;
  static constexpr std::string_view kJsonName = "RaceConfig";
  static auto JsonFields() {
    return std::tuple{Field("maxInFlight", &RaceConfig::MaxInFlight, OmitEmpty),
                      Field("maxAttempts", &RaceConfig::MaxAttempts, OmitEmpty),
                      Field("firstWave", &RaceConfig::FirstWave, OmitEmpty),
                      Field("waveGapMs", &RaceConfig::WaveGapMs, OmitEmpty),
                      Field("lkgHeadStartMs", &RaceConfig::LKGHeadMs, OmitEmpty),
                      Field("lkgPatienceMs", &RaceConfig::LKGPatienceMs, OmitEmpty),
                      Field("deadlineMs", &RaceConfig::DeadlineMs, OmitEmpty),
                      Field("perDestinationMax", &RaceConfig::PerDestMax, OmitEmpty),
                      Field("connectMs", &RaceConfig::ConnectMs, OmitEmpty),
                      Field("transportMs", &RaceConfig::TransportMs, OmitEmpty),
                      Field("tunnelMs", &RaceConfig::TunnelMs, OmitEmpty),
                      Field("firstRxMs", &RaceConfig::FirstRxMs, OmitEmpty),
                      Field("usableMs", &RaceConfig::UsableMs, OmitEmpty),
                      Field("udpPerMinute", &RaceConfig::UDPPerMinute, OmitEmpty),
                      Field("racesPerMinute", &RaceConfig::RacesPerMinute, OmitEmpty),
                      Field("destCooldownBaseMs", &RaceConfig::DestCooldownBaseMs, OmitEmpty),
                      Field("destCooldownMaxMs", &RaceConfig::DestCooldownMaxMs, OmitEmpty)};
  }
};

// The effective race limits; durations are nanosecond counts.
struct RaceBudget {
  int64_t MaxInFlight = 0;
  int64_t MaxAttempts = 0;
  int64_t FirstWave = 0;
  base::Duration WaveGap, LKGHeadStart, LKGPatience, Deadline;
  int64_t PerDestMax = 0;
  base::Duration Connect, Transport, Tunnel, FirstRx, Usable;
  int64_t UDPPerMinute = 0;
  int64_t RacesPerMinute = 0;
  base::Duration DestCooldownBase, DestCooldownMax;
  double JitterFrac = 0;
  base::Duration VerdictConnect, VerdictCarrier, VerdictTunnelUDP, VerdictTunnelCarrier, VerdictProof;
  bool operator==(const RaceBudget&) const = default;
};

RaceBudget DefaultRace();
// The race section laid over the defaults; on a refusal the budget is all zero and the
// error reads "pathv2: bad policy: race: <detail>".
std::pair<RaceBudget, base::Error> Budget(const RaceConfig& race);

struct Egress {
  std::string ID;
  std::string NodeID;
  std::string PublicKey;
  std::string Provider;
  int64_t ASN = 0;
  std::string Region;
  std::map<std::string, Raw> Profiles;
  std::vector<std::string> DNS;
  int64_t MTU = 0;
  static constexpr std::string_view kJsonName = "Egress";
  static auto JsonFields() {
    return std::tuple{Field("id", &Egress::ID), Field("nodeId", &Egress::NodeID, OmitEmpty),
                      Field("publicKey", &Egress::PublicKey), Field("provider", &Egress::Provider, OmitEmpty),
                      Field("asn", &Egress::ASN, OmitEmpty), Field("region", &Egress::Region, OmitEmpty),
                      Field("profiles", &Egress::Profiles), Field("dns", &Egress::DNS, OmitEmpty),
                      Field("mtu", &Egress::MTU, OmitEmpty)};
  }
};

struct IngressRoute {
  Endpoint Upstream;
  std::string L4;
  std::string Addr;
  int64_t Port = 0;
  std::string Class;
  int64_t Hint = 0;
  std::string Egress;
  std::vector<std::string> Families;
  bool ServesFamily(std::string_view family) const;
  bool IsControlPlane() const { return Egress == "control-plane"; }
  static constexpr std::string_view kJsonName = "IngressRoute";
  static auto JsonFields() {
    return std::tuple{Field("upstream", &IngressRoute::Upstream), Field("l4", &IngressRoute::L4),
                      Field("addr", &IngressRoute::Addr), Field("port", &IngressRoute::Port),
                      Field("serviceClass", &IngressRoute::Class), Field("hint", &IngressRoute::Hint, OmitEmpty),
                      Field("egress", &IngressRoute::Egress, OmitEmpty),
                      Field("families", &IngressRoute::Families, OmitEmpty)};
  }
};

struct IngressDomain {
  std::string Prefix;
  std::string Netname;
  std::string Datacenter;
  std::vector<std::string> Transit;
  static constexpr std::string_view kJsonName = "IngressDomain";
  static auto JsonFields() {
    return std::tuple{Field("prefix", &IngressDomain::Prefix, OmitEmpty),
                      Field("netname", &IngressDomain::Netname, OmitEmpty),
                      Field("datacenter", &IngressDomain::Datacenter, OmitEmpty),
                      Field("transit", &IngressDomain::Transit, OmitEmpty)};
  }
};

struct Ingress {
  std::string ID;
  std::string Mode;
  std::string Provider;
  int64_t ASN = 0;
  std::string Region;
  std::string Class;
  std::vector<IngressRoute> Routes;
  std::string State;
  std::optional<IngressDomain> Domain;
  std::vector<std::string> AllowedEgress;

  bool Active() const { return State.empty() || State == "active"; }
  bool Draining() const { return State == "draining"; }
  bool Disabled() const { return State == "disabled"; }
  bool AllowsEgress(std::string_view egress_id) const;
  bool HostileIngress() const { return Class == "hostile"; }
  std::string FailureDomainKey() const;
  static constexpr std::string_view kJsonName = "Ingress";
  static auto JsonFields() {
    return std::tuple{Field("id", &Ingress::ID), Field("mode", &Ingress::Mode),
                      Field("provider", &Ingress::Provider, OmitEmpty), Field("asn", &Ingress::ASN, OmitEmpty),
                      Field("region", &Ingress::Region, OmitEmpty), Field("class", &Ingress::Class, OmitEmpty),
                      Field("routes", &Ingress::Routes, OmitEmpty), Field("state", &Ingress::State, OmitEmpty),
                      Field("domain", &Ingress::Domain, OmitEmpty),
                      Field("allowedEgress", &Ingress::AllowedEgress, OmitEmpty)};
  }
};

struct Candidate {
  std::string ID;
  std::string Family;
  std::string L4;
  std::string IP;
  pathv2::Endpoint Endpoint;
  std::string Class;
  std::string IngressMode;
  std::string Via;
  std::string Egress;
  std::string Profile;
  pathv2::Endpoint Upstream;
  int64_t Hint = 0;
  Raw Params;

  std::string DestKey() const { return L4 + "/" + Endpoint.HostPort(); }
  std::string DiversityKey() const { return Family + "|" + L4 + "|" + Class + "|" + IngressMode; }
  std::string PathKey() const;
  const pathv2::Endpoint& FirstHop() const { return Endpoint; }
  const pathv2::Endpoint& ExitEndpoint() const;
  bool Composed() const { return IngressMode == "relay" && !Via.empty() && !Upstream.Addr.empty(); }
  std::string LegKey() const;
  static constexpr std::string_view kJsonName = "Candidate";
  static auto JsonFields() {
    return std::tuple{Field("id", &Candidate::ID), Field("family", &Candidate::Family), Field("l4", &Candidate::L4),
                      Field("ip", &Candidate::IP), Field("endpoint", &Candidate::Endpoint),
                      Field("serviceClass", &Candidate::Class), Field("ingressMode", &Candidate::IngressMode),
                      Field("via", &Candidate::Via, OmitEmpty), Field("egress", &Candidate::Egress),
                      Field("profile", &Candidate::Profile, OmitEmpty),
                      Field("upstream", &Candidate::Upstream), Field("hint", &Candidate::Hint),
                      Field("params", &Candidate::Params, OmitEmpty)};
  }
};

struct Policy {
  std::string Kind;
  int64_t Schema = 0;
  std::string Scope;
  int64_t Revision = 0;
  base::Time IssuedAt;
  base::Time NotBefore;
  base::Time ExpiresAt;
  base::Time RefreshAfter;  // zero when absent
  int64_t LegacyRevision = 0;
  std::vector<Slot> Slots;
  RaceConfig Race;
  std::vector<pathv2::Egress> Egress;
  std::vector<pathv2::Ingress> Ingress;
  std::vector<Candidate> Candidates;
  std::map<std::string, Raw> Ext;

  // Failure-domain key -> ids of the relays in it that are not disabled, in byte order.
  std::map<std::string, std::vector<std::string>> IngressDomains() const;
  // SHA-256 of the canonical form, 64 lower-case hex characters.
  std::string CanonicalHash() const;
  // The canonical form itself (compact JSON).
  std::string CanonicalForm() const;
  // (relay, route) pairs of every relay not disabled and every route to the control plane.
  std::vector<std::pair<const pathv2::Ingress*, const IngressRoute*>> ControlPlaneRoutes() const;
  bool WantsLegacyMerge() const;

  static constexpr std::string_view kJsonName = "Policy";
  static auto JsonFields() {
    return std::tuple{Field("kind", &Policy::Kind), Field("schemaVersion", &Policy::Schema),
                      Field("scope", &Policy::Scope), Field("revision", &Policy::Revision),
                      Field("issuedAt", &Policy::IssuedAt), Field("notBefore", &Policy::NotBefore),
                      Field("expiresAt", &Policy::ExpiresAt), Field("refreshAfter", &Policy::RefreshAfter, base::json::OmitZero),
                      Field("legacyRevision", &Policy::LegacyRevision, OmitEmpty), Field("slots", &Policy::Slots),
                      Field("race", &Policy::Race), Field("egress", &Policy::Egress),
                      Field("ingress", &Policy::Ingress, OmitEmpty), Field("candidates", &Policy::Candidates),
                      Field("ext", &Policy::Ext, OmitEmpty)};
  }
};

// Candidate family names this build can use (name -> true).
using Capabilities = std::map<std::string, bool>;

struct Skipped {
  std::string ID;
  std::string Reason;
  static constexpr std::string_view kJsonName = "Skipped";
  static auto JsonFields() { return std::tuple{Field("id", &Skipped::ID), Field("reason", &Skipped::Reason)}; }
  bool operator==(const Skipped&) const = default;
};

struct Parsed {
  pathv2::Policy Policy;
  std::vector<Candidate> Usable;
  std::vector<pathv2::Skipped> Skipped;
  RaceBudget Race;

  const pathv2::Egress* EgressByID(std::string_view id) const;
  const pathv2::Ingress* IngressByID(std::string_view id) const;

 private:
  friend struct ParseInternals;
  std::map<std::string, size_t, std::less<>> egress_index_;
  std::map<std::string, size_t, std::less<>> ingress_index_;
};

struct ParseResult {
  std::optional<Parsed> parsed;  // on success, and with ErrNoCandidate
  base::Error err;
};

// Strict decode, then the rules in their fixed order; the first that fails decides.
ParseResult Parse(std::string_view data, const Capabilities& caps, base::Time now);

// The slots authorised at an exit: a slot that lists exits at the ones it lists; a slot
// that lists none at the exits that no slot lists.
std::vector<Slot> AuthorisedSlots(const std::vector<Slot>& slots, std::string_view egress_id);

}  // namespace numir::pathv2
