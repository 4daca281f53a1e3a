#include <time.h>

#include "internal/diagjournal/clock.h"

namespace numir::diagjournal {

namespace {
// The boot clock keeps counting while the machine sleeps, as the Windows tick count does.
uint64_t BootTicks() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}
}  // namespace

MonoReading BootMonotonic() { return ReadTicks(&BootTicks); }

}  // namespace numir::diagjournal
