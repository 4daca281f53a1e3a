// The first hops of a rung: the TCP endpoints its outer carrier dials, which the scout probes
// and the control port's discovery permits in the firewall.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/clientflow/profile.h"
#include "internal/windowswfp/intent.h"

namespace numir::service {

struct CarrierHops {
  windowswfp::Endpoint first;
  std::vector<windowswfp::Endpoint> further;
  std::string summary;
};

base::Result<CarrierHops> carrierEndpoints(const clientflow::OuterConfig& outer);

}  // namespace numir::service
