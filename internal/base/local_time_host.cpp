#include <time.h>

#include "internal/base/local_time.h"

namespace numir::base {

Time InLocalZone(Time t) {
  if (t.IsZero()) return t;
  time_t s = time_t(t.Unix());
  struct tm tm {};
  if (::localtime_r(&s, &tm) == nullptr) return t.UTC();
  return t.WithOffset(int(tm.tm_gmtoff));
}

}  // namespace numir::base
