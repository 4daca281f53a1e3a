// Socket addresses to and from AddrPort: the same structures on both platforms, so one
// conversion; only the zone lookups differ (socket_host.cpp, socket_windows.cpp).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "internal/base/socket_sys.h"

namespace numir::base::socket_detail {

bool ToSockAddr(const AddrPort& a, Family family, SockAddr& out) {
  out = SockAddr();
  const IPAddr& ip = a.Addr();
  if (family == kFamily4) {
    if (!ip.Is4() && !ip.Is4In6()) return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a.Port());
    auto b = ip.As4();
    std::memcpy(&sin.sin_addr, b.data(), 4);
    std::memcpy(out.data, &sin, sizeof sin);
    out.len = sizeof sin;
    return true;
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(a.Port());
  auto b = ip.As16();  // IPv4 addresses come out mapped
  std::memcpy(&sin6.sin6_addr, b.data(), 16);
  if (!ip.Zone().empty()) sin6.sin6_scope_id = ZoneIndex(ip.Zone());
  std::memcpy(out.data, &sin6, sizeof sin6);
  out.len = sizeof sin6;
  return true;
}

AddrPort FromSockAddr(const SockAddr& sa) {
  sockaddr_storage head{};
  std::memcpy(&head, sa.data, sizeof head.ss_family);
  if (head.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa.data, sizeof sin);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return AddrPort(IPAddr::From4(b), ntohs(sin.sin_port));
  }
  if (head.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa.data, sizeof sin6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    IPAddr ip = IPAddr::From16(b);
    if (sin6.sin6_scope_id != 0) ip = ip.WithZone(ZoneName(sin6.sin6_scope_id));
    return AddrPort(ip, ntohs(sin6.sin6_port));
  }
  return AddrPort();
}

}  // namespace numir::base::socket_detail
