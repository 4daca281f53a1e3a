// Path reports: checked, stripped of every network key hash, and uploaded with a signed
// request through the path authorities or the issuer doors.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clientflow/client.h"

namespace numir::clientflow {

inline constexpr size_t kMaxPathReports = 262144;
inline const base::Error ErrNoDoorAcceptedReports = base::NewError("clientflow: no door accepted path reports");
inline const base::Error ErrReportsNotAccepted = base::NewError("clientflow: this issuer does not accept path reports");

// The reports as they are sent: the JSON array with "networkKeyHash" removed from every
// element object and from its "report" object. Nothing else changes.
base::Result<base::json::Value> scrubPathReports(std::string_view reports);

}  // namespace numir::clientflow
