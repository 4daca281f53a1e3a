// Device-scoped engine parameters: the ones a device cannot change without restarting
// its engine, so every rung of one document must agree on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace numir::engprofile {

struct DeviceScoped {
  int64_t Jc = 0, Jmin = 0, Jmax = 0, S1 = 0, S2 = 0;
  uint32_t H1 = 0, H2 = 0, H3 = 0, H4 = 0;
};

// The names of the parameters that differ, in the order jc, jmin, jmax, s1, s2, h1..h4.
std::vector<std::string> DeviceScopedDiff(const DeviceScoped& a, const DeviceScoped& b);

}  // namespace numir::engprofile
