// Turns a firewall intent into the finalised fail-closed rule set, and builds the two small
// scoped sets of the laboratory firewall.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/windowswfp/intent.h"
#include "internal/windowswfp/rules.h"

namespace numir::windowswfp {

// Weights within our sublayer, from first arbitrated to last.
inline constexpr uint64_t kWeightLoopback = 7000;
inline constexpr uint64_t kWeightTunnel = 6000;
inline constexpr uint64_t kWeightNode = 5000;
inline constexpr uint64_t kWeightBootstrap = 4000;
inline constexpr uint64_t kWeightNDP = 3100;
inline constexpr uint64_t kWeightDHCP = 3000;
inline constexpr uint64_t kWeightDNS = 2100;
inline constexpr uint64_t kWeightLAN = 2000;
inline constexpr uint64_t kWeightDirect = 1000;
inline constexpr uint64_t kWeightBlockAll = 1;

base::Result<Set> Compile(const Intent& intent);
base::Result<Set> LabBlockDestination(const base::IPAddr& destination);
base::Result<Set> LabPermitInterface(const base::IPAddr& destination, uint64_t luid);

// 10.0.0.0/8 … ff00::/8, in their fixed order.
const std::vector<base::IPPrefix>& lanPrefixes();

// The connect layer of a family, and its receive-accept layer.
Layer connectLayer(bool v6);
Layer recvAcceptLayer(bool v6);

// The rule families in generation order.
std::vector<Rule> dhcpRules();
std::vector<Rule> ndpRules();
std::vector<Rule> dnsBlockRules();
std::vector<Rule> lanRules();

}  // namespace numir::windowswfp
