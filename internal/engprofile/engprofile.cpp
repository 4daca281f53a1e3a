#include "internal/engprofile/engprofile.h"

namespace numir::engprofile {

std::vector<std::string> DeviceScopedDiff(const DeviceScoped& a, const DeviceScoped& b) {
  std::vector<std::string> out;
  if (a.Jc != b.Jc) out.push_back("jc");
  if (a.Jmin != b.Jmin) out.push_back("jmin");
  if (a.Jmax != b.Jmax) out.push_back("jmax");
  if (a.S1 != b.S1) out.push_back("s1");
  if (a.S2 != b.S2) out.push_back("s2");
  if (a.H1 != b.H1) out.push_back("h1");
  if (a.H2 != b.H2) out.push_back("h2");
  if (a.H3 != b.H3) out.push_back("h3");
  if (a.H4 != b.H4) out.push_back("h4");
  return out;
}

}  // namespace numir::engprofile
