// The split policy of one bootstrap or discovery: which ranges may leave the machine outside
// the tunnel and how the tunnel's routes are shaped, with the machine's own resolvers cut out
// of the direct set. Nothing here fails outward: a failure narrows the policy and says so in a
// provenance line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/net.h"
#include "internal/splitcore/plan.h"
#include "internal/wincarry/wincarry.h"
#include "internal/windowswfp/intent.h"

namespace numir::service {

struct BuiltPolicy {
  windowswfp::PolicyView view;
  splitcore::Plan plan;
  std::vector<std::string> lines;  // provenance
};

BuiltPolicy buildPolicy(std::string_view infra, std::string_view services, std::string_view overlay,
                        const std::vector<base::IPAddr>& resolvers);

// The infrastructure list: the base64 text built in when it decodes, else ru-direct.txt in
// dir, else empty. embeddedInfra reads the build's text and the executable's directory.
std::string embeddedInfraFrom(std::string_view built_in_b64, std::string_view dir);
std::string embeddedInfra();
// ru-direct-services.txt in dir (the executable's), empty when it cannot be read.
std::string embeddedServicesFrom(std::string_view dir);
std::string embeddedServices();

// The name servers of the adapters that are up, first occurrence kept; none on any failure.
std::vector<base::IPAddr> systemResolversUsing(const wincarry::AdapterCall& call);
std::vector<base::IPAddr> systemResolvers();

std::string overlayRevision(std::string_view overlay);
// The first 6 bytes of the text's SHA-256 in lower-case hexadecimal.
std::string shortDigest(std::string_view text);

// The direct prefixes with every global unicast address cut out, and how many addresses cut.
std::pair<std::vector<base::IPPrefix>, int> carveHosts(const splitcore::Policy& direct,
                                                        const std::vector<base::IPAddr>& addrs);
// The prefixes that, with the address, cover the prefix exactly; the widest first.
std::vector<base::IPPrefix> splitAround(const base::IPPrefix& p, const base::IPAddr& a);
base::IPAddr lastOf(const base::IPPrefix& p);

}  // namespace numir::service
