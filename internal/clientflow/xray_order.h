// Which rungs of a document this build can climb, and the order it tries them in. Pure:
// the rung list, the document, the build's capabilities and the carrier registry.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/awgopaque/awgopaque.h"
#include "internal/base/error.h"
#include "internal/carrier/carrier.h"
#include "internal/clientgen/clientgen.h"
#include "internal/ntls/ntls.h"
#include "internal/xrayrung/xrayrung.h"

namespace numir::clientflow {

using capabilitySet = std::set<std::string, std::less<>>;

// A rung with its payload read once, by the reader of its kind; the checks and the climb
// order take this and never read the payload's text again.
struct typedRung {
  clientgen::TransportRef ref;
  // Kind "awg" (or none): whether an opaque profile is there, and its strict reading.
  bool awgPresent = false;
  base::Result<awgopaque::Config> awg;
  ntls::Payload ntls;      // kind "ntls"
  xrayrung::Payload xray;  // kind "xray"
};
typedRung typeRung(clientgen::TransportRef rung);
std::vector<typedRung> typeRungs(const std::vector<clientgen::TransportRef>& rungs);

// "" when this build can climb the rung, else one sentence saying why not. The registry
// defaults to the program's.
std::string whyNotClimbable(const capabilitySet& caps, const typedRung& rung,
                            const carrier::Registry& reg = carrier::Default());
std::string whyNotClimbableNTLS(const capabilitySet& caps, const typedRung& rung);
std::string whyNotClimbableXray(const capabilitySet& caps, const typedRung& rung, const carrier::Registry& reg);

// 0 for a "vision" rung, else 1.
int xrayRank(const typedRung& rung);

// The rungs (already sorted by order) in the order they are tried: a lead rung, the other
// AmneziaWG rungs, the xray rungs vision first, then the rest. doc may be absent.
std::vector<clientgen::TransportRef> climbOrder(const clientgen::Document* doc, const std::vector<typedRung>& rungs);

// The rung's node, else the document's server node; "" without either.
std::string effectiveNode(const clientgen::Document* doc, const clientgen::TransportRef& rung);

}  // namespace numir::clientflow
