// The machine's local time zone.
#pragma once

#include "internal/base/time.h"

namespace numir::base {

// The same instant shown with the offset the machine's time zone has at that instant.
// The zero time stays the zero time (in UTC).
Time InLocalZone(Time t);

}  // namespace numir::base
