#include "internal/base/format.h"
#include "internal/fleet/document.h"

namespace numir::fleet {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Sprintf;

bool NodeState::Known() const {
  return *this == StateActive || *this == StateDegraded || *this == StateDraining || *this == StateMaintenance ||
         *this == StateFull || *this == StateUnavailable;
}

bool NodeState::AcceptsNew() const { return *this == StateActive || *this == StateDegraded; }

bool NodeState::ServesExisting() const {
  return *this == StateActive || *this == StateDegraded || *this == StateDraining || *this == StateMaintenance ||
         *this == StateFull;
}

int NodeState::Rank() const {
  if (*this == StateActive) return 0;
  if (*this == StateDegraded) return 1;
  return 2;
}

std::string Endpoint::String() const { return Sprintf("%s/%s/%s:%d/%s", Kind, Family, Addr, Port, Proto); }

std::string Endpoint::ID() const { return Sprintf("%s|%s|%s|%d|%s", Kind, Family, Addr, Port, Proto); }

base::Status Endpoint::Validate() const {
  if (Kind.empty()) return Fail(Error("endpoint has no transport kind"));
  if (Addr.empty()) return Fail(Error("endpoint has no address"));
  if (Port <= 0 || Port > 65535) return Fail(Errorf("endpoint port %d is out of range", Port));
  if (Family != "ip4" && Family != "ip6") return Fail(Errorf("endpoint family %q is not ip4 or ip6", Family));
  if (Proto != "udp" && Proto != "tcp") return Fail(Errorf("endpoint proto %q is not udp or tcp", Proto));
  return base::Ok();
}

uint64_t Capacity::Headroom() const {
  if (SessionLimit > 0 && SessionLimit > ActiveSessions) return SessionLimit - ActiveSessions;
  return 0;
}

double Capacity::Occupancy() const {
  if (SessionLimit > 0 && SessionLimit > ActiveSessions) {
    return static_cast<double>(ActiveSessions) / static_cast<double>(SessionLimit);
  }
  return 1.0;
}

bool Freshness::Fresh(base::Time now) const {
  if (ObservedAt.IsZero() || MaxAge <= base::Duration(0)) return false;
  base::Duration age = Age(now);
  return age >= -kFutureObservationSlack && age <= MaxAge;
}

namespace {
std::string First12(const std::string& s) { return s.substr(0, 12); }
}  // namespace

base::Status PolicyCompat::Satisfies(const PolicyCompat& required) const {
  if (required.PolicyID.empty()) {
    return Fail(Error("no policy identity was required; refusing to place a client under an unnamed policy"));
  }
  if (PolicyID.empty()) return Fail(Error("the node declares no policy identity"));
  if (PolicyID != required.PolicyID) {
    return Fail(Errorf("the node serves policy %q, the client requires %q", PolicyID, required.PolicyID));
  }
  if (PolicyRevision < required.PolicyRevision) {
    return Fail(Errorf("the node serves policy %s revision %d, the client requires at least %d", PolicyID,
                       PolicyRevision, required.PolicyRevision));
  }
  if (PolicyRevision == required.PolicyRevision && !WhitelistDigest.empty() && !required.WhitelistDigest.empty() &&
      WhitelistDigest != required.WhitelistDigest) {
    return Fail(Errorf(
        "the node and the client agree on policy %s revision %d but the compiled allow-lists differ (%s vs %s); a "
        "migration here would change the user's policy silently",
        PolicyID, PolicyRevision, First12(WhitelistDigest), First12(required.WhitelistDigest)));
  }
  return base::Ok();
}

std::pair<Endpoint, bool> Node::ControlEndpoint(std::string_view kind) const {
  if (Endpoints) {
    for (const Endpoint& e : *Endpoints) {
      if (e.Kind == kind) return {e, true};
    }
  }
  return {Endpoint{}, false};
}

std::pair<std::string, bool> Node::ControlURL(std::string_view kind) const {
  auto [e, ok] = ControlEndpoint(kind);
  if (!ok) return {"", false};
  if (e.Family == "ip6") return {Sprintf("https://[%s]:%d", e.Addr, e.Port), true};
  return {Sprintf("https://%s:%d", e.Addr, e.Port), true};
}

std::vector<Endpoint> Node::DataEndpoints() const {
  std::vector<Endpoint> out;
  if (Endpoints) {
    for (const Endpoint& e : *Endpoints) {
      if (e.Kind != "issuer" && e.Kind != "fleet") out.push_back(e);
    }
  }
  return out;
}

std::vector<Endpoint> Node::EndpointsFor(std::string_view kind) const {
  std::vector<Endpoint> out;
  if (Endpoints) {
    for (const Endpoint& e : *Endpoints) {
      if (e.Kind == kind) out.push_back(e);
    }
  }
  return out;
}

std::set<std::string> Node::TransportSet() const {
  if (!Transports) return {};
  return {Transports->begin(), Transports->end()};
}

base::Status Node::Validate() const {
  if (NodeID.empty()) return Fail(Error("node has no id"));
  if (NodeID.find_first_of("/ \t\n") != std::string::npos) {
    return Fail(Errorf("node id %q contains a separator", NodeID));
  }
  if (NodePublicKey.empty()) {
    return Fail(Errorf("node %s has no public key; a member a client cannot verify is not a member", NodeID));
  }
  if (!State.Known()) {
    return Fail(Errorf(
        "node %s has state %q, which is not one of active, degraded, draining, maintenance, full, unavailable",
        NodeID, State.String()));
  }
  const bool none = !Endpoints || Endpoints->empty();
  if (none && State.ServesExisting()) {
    return Fail(Errorf("node %s is in state %s but publishes no endpoint", NodeID, State.String()));
  }
  if (Endpoints) {
    for (size_t i = 0; i < Endpoints->size(); ++i) {
      if (auto ok = (*Endpoints)[i].Validate(); !ok) {
        return Fail(Errorf("node %s endpoint %d: %w", NodeID, i, ok.error()));
      }
    }
  }
  return base::Ok();
}

bool Assignment::AppliesTo(std::string_view client_id) const {
  return Scope == "*" || Scope == "client:" + std::string(client_id);
}

base::Status Assignment::Validate() const {
  if (Mode != ModeDerived && Mode != ModePinned) {
    return Fail(Errorf("assignment mode %q is neither derived nor pinned", Mode.String()));
  }
  if (Scope.empty()) {
    return Fail(Error("assignment has no scope; an unscoped assignment is one a client cannot tell was meant for it"));
  }
  if (Mode == ModePinned && PrimaryNodeID.empty()) return Fail(Error("a pinned assignment names no primary node"));
  if (Candidates <= 0) {
    return Fail(Error(
        "assignment allows 0 candidates; a client with one node has no failover and invariant 8 is unsatisfiable"));
  }
  if (Policy.PolicyID.empty()) {
    return Fail(Error(
        "assignment carries no policy identity; a migration under an unnamed policy cannot be shown to preserve the "
        "user's policy"));
  }
  return base::Ok();
}

}  // namespace numir::fleet
