// What the firewall is to enforce, in the state machine's terms: the protection state, the
// tunnel interface, the policy's direct prefixes and the endpoints that may be reached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/splitcore/plan.h"
#include "internal/splitcore/prefix.h"

namespace numir::windowswfp {

// "disabled", "protecting", "connected", "recovering" or "updating-policy".
using State = std::string;
inline constexpr const char* kStateDisabled = "disabled";
inline constexpr const char* kStateProtecting = "protecting";
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateRecovering = "recovering";
inline constexpr const char* kStateUpdatingPolicy = "updating-policy";

// True for the five words exactly (case-sensitive).
bool validState(const State& s);

struct PolicyView {
  std::string Source;  // "none", "embedded-infra" or "signed-overlay"
  std::string Revision;
  std::string Mode;
  std::vector<splitcore::Prefix> Direct;

  base::Status validate() const;
};

struct Endpoint {
  base::IPAddr Addr;
  std::string Proto;  // "udp" or "tcp"
  int64_t Port = 0;
  std::string Role;  // "node" or "bootstrap"
  std::string Src;   // "door-state", "signed-fleet", "signed-document" or "embedded-bootstrap"

  // "v4/192.0.2.1/udp/443": role and source do not enter it.
  std::string Key() const;
  std::string String() const;
  base::Status Validate() const;
  // 6 for "tcp", 17 otherwise.
  uint8_t protoNum() const;
};

struct Intent {
  std::string State;  // a State word
  bool Persistent = false;
  uint64_t TunnelLUID = 0;
  PolicyView Policy;
  std::vector<Endpoint> NodeEndpoints;
  std::vector<Endpoint> Bootstrap;
  bool AllowLAN = false;
  std::vector<uint8_t> ServiceAppID;

  base::Status Validate() const;
};

// Validates each endpoint, keeps the first of each key and sorts by key byte-wise.
base::Result<std::vector<Endpoint>> dedupeEndpoints(const std::vector<Endpoint>& list);

// A split prefix as an IP prefix; host bits stay set.
base::Result<base::IPPrefix> prefixOf(const splitcore::Prefix& p);

PolicyView PolicyFromPlan(std::string source, std::string revision, const splitcore::Plan& plan);

}  // namespace numir::windowswfp
