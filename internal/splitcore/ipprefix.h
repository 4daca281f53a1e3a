// A split prefix as the platform layers' IP prefix: the conversion the filter compiler and
// the route planner share, each naming itself in its refusals.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/splitcore/prefix.h"

namespace numir::splitcore {

// 4 bytes give IPv4, 16 bytes IPv6 (an IPv4-mapped value stays IPv6); the bits must fit the
// family. Host bits stay as they are. Refusals read "<component>: prefix %s has ...".
base::Result<base::IPPrefix> IPPrefixOf(const Prefix& p, std::string_view component);

}  // namespace numir::splitcore
