#include <time.h>

#include "internal/base/local_time.h"

namespace numir::base {

Time InLocalZone(Time t) {
  if (t.IsZero()) return t;
  __time64_t s = t.Unix();
  struct tm local {};
  if (::_localtime64_s(&local, &s) != 0) return t.UTC();
  // The local calendar reading read back as if it were UTC differs from the instant by the
  // zone's offset at that instant.
  __time64_t as_utc = ::_mkgmtime64(&local);
  if (as_utc == -1) return t.UTC();
  return t.WithOffset(int(as_utc - s));
}

}  // namespace numir::base
