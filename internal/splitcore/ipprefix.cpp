#include "internal/splitcore/ipprefix.h"

#include "internal/base/format.h"

namespace numir::splitcore {

base::Result<base::IPPrefix> IPPrefixOf(const Prefix& p, std::string_view component) {
  if (p.Addr.size() != 4 && p.Addr.size() != 16) {
    return base::Fail(base::Errorf("%s: prefix %s has a %d-byte address", component, p.String(),
                                   static_cast<int64_t>(p.Addr.size())));
  }
  const base::IPAddr a = base::IPAddr::FromSlice(p.Addr.bytes());
  if (p.Bits < 0 || p.Bits > a.BitLen()) {
    return base::Fail(base::Errorf("%s: prefix %s has %d bits", component, p.String(), p.Bits));
  }
  return base::IPPrefix(a, p.Bits);
}

}  // namespace numir::splitcore
