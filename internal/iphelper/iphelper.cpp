#include "internal/iphelper/iphelper.h"

#include <cstring>

namespace numir::iphelper {

void DefaultForwardRow(MibIpForwardRow2* row) {
  *row = MibIpForwardRow2{};
  row->ValidLifetime = kInfinite;
  row->PreferredLifetime = kInfinite;
  row->Metric = kInfinite;
  row->Protocol = kProtoNetmgmt;
  row->Loopback = 1;
  row->AutoconfigureAddress = 1;
  row->Immortal = 1;
}

void DefaultAddressRow(MibUnicastIpAddressRow* row) {
  *row = MibUnicastIpAddressRow{};
  row->PrefixOrigin = 16;  // "unchanged"
  row->SuffixOrigin = 16;
  row->ValidLifetime = kInfinite;
  row->PreferredLifetime = kInfinite;
  row->OnLinkPrefixLength = 0xff;
}

void DefaultInterfaceRow(MibIpInterfaceRow* row) { *row = MibIpInterfaceRow{}; }

SockaddrInet SockaddrOf(const base::IPAddr& a) {
  SockaddrInet s;
  if (a.Is4()) {
    s.si_family = kAfInet;
    auto b = a.As4();
    std::memcpy(s.u.v4.addr, b.data(), 4);
  } else if (a.Is6()) {
    s.si_family = kAfInet6;
    auto b = a.As16();
    std::memcpy(s.u.v6.addr, b.data(), 16);
  }
  return s;
}

base::IPAddr AddrOf(const SockaddrInet& s) {
  if (s.si_family == kAfInet) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), s.u.v4.addr, 4);
    return base::IPAddr::From4(b);
  }
  if (s.si_family == kAfInet6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), s.u.v6.addr, 16);
    return base::IPAddr::From16(b);
  }
  return {};
}

}  // namespace numir::iphelper
