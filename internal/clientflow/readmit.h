// Readmission: when the service last took this device back, and the window after it in
// which a node may not yet know the device's tunnel key.
#pragma once

#include "internal/base/duration.h"

namespace numir::clientflow {

inline constexpr std::string_view kReadmittedFile = "readmitted.json";
inline constexpr base::Duration kReadmitWindow = 240 * base::Second;

}  // namespace numir::clientflow
