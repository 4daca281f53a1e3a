#include "internal/clientflow/dooraccess.h"

#include <algorithm>

namespace numir::clientflow {

base::Duration doorAccess::timeout() const {
  return settings_.Timeout > base::Duration(0) ? settings_.Timeout : kDefaultTimeout;
}

base::Duration doorAccess::dialTimeout() const {
  if (settings_.DialTimeout > base::Duration(0)) return settings_.DialTimeout;
  return std::min(timeout(), kMaxDialTimeout);
}

base::Time doorAccess::now() const { return (settings_.Now ? settings_.Now() : base::SystemClock().Now()).UTC(); }

base::MonoTime doorAccess::clock() const {
  if (settings_.Monotonic) return settings_.Monotonic();
  if (settings_.Now) return base::MonoTime{settings_.Now().UnixNano()};
  return base::SystemClock().Monotonic();
}

}  // namespace numir::clientflow
