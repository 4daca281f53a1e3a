// Which rungs of a document this build can climb, and the order it tries them in. Pure:
// the rung list, the document, the build's capabilities and the carrier registry.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/carrier/carrier.h"
#include "internal/clientgen/clientgen.h"

namespace numir::clientflow {

using capabilitySet = std::set<std::string, std::less<>>;

// "" when this build can climb the rung, else one sentence saying why not. The registry
// defaults to the program's.
std::string whyNotClimbable(const capabilitySet& caps, const clientgen::TransportRef& rung);
std::string whyNotClimbable(const capabilitySet& caps, const clientgen::TransportRef& rung,
                            const carrier::Registry& reg);
std::string whyNotClimbableNTLS(const capabilitySet& caps, const clientgen::TransportRef& rung);
std::string whyNotClimbableXray(const capabilitySet& caps, const clientgen::TransportRef& rung,
                                const carrier::Registry& reg);

// 0 for a "vision" rung, else 1.
int xrayRank(const clientgen::TransportRef& rung);

// The rungs (already sorted by order) in the order they are tried: a lead rung, the other
// AmneziaWG rungs, the xray rungs vision first, then the rest. doc may be absent.
std::vector<clientgen::TransportRef> climbOrder(const clientgen::Document* doc,
                                                const std::vector<clientgen::TransportRef>& rungs);

// The rung's node, else the document's server node; "" without either.
std::string effectiveNode(const clientgen::Document* doc, const clientgen::TransportRef& rung);

}  // namespace numir::clientflow
