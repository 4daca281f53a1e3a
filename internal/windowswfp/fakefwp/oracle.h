// What the firewall's design lets through outside the tunnel and loopback, written from its
// description rather than from the compiler, for the leak checks over the stand-in.
#pragma once

#include "internal/base/net.h"
#include "internal/windowswfp/intent.h"
#include "internal/windowswfp/reconcile.h"

namespace numir::windowswfp::fakefwp {

inline const char* const kLANPrefixes[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                           "224.0.0.0/4",    "255.255.255.255/32", "fe80::/10", "ff00::/8"};

inline bool inLAN(const base::IPAddr& a) {
  for (const char* lan : kLANPrefixes) {
    if (base::ParsePrefix(lan)->Contains(a)) return true;
  }
  return false;
}

inline bool inDirect(const Intent& in, const base::IPAddr& a) {
  for (const splitcore::Prefix& d : in.Policy.Direct) {
    auto pf = prefixOf(d);
    if (pf && pf->Contains(a)) return true;
  }
  return false;
}

// The node endpoints for the service (UDP both ways), the bootstrap doors outwards, IPv6
// neighbour discovery, DHCP, and then, below the name-server block, the local networks (when
// allowed) and the direct prefixes outwards.
inline bool Allowed(const Intent& in, const Packet& p) {
  if (in.State.empty() || in.State == kStateDisabled) return true;
  bool v6 = p.Remote.Is6();
  for (const Endpoint& e : in.NodeEndpoints) {
    bool udp = e.Proto == "udp";
    if (e.Addr == p.Remote && p.Protocol == (udp ? 17 : 6) && p.RemotePort == e.Port &&
        (p.Dir == kOut || udp) && (in.ServiceAppID.empty() || p.AppID == in.ServiceAppID)) {
      return true;
    }
  }
  for (const Endpoint& e : in.Bootstrap) {
    if (p.Dir == kOut && e.Addr == p.Remote && p.Protocol == (e.Proto == "udp" ? 17 : 6) &&
        p.RemotePort == e.Port) {
      return true;
    }
  }
  if (v6 && p.Protocol == 58 && p.ICMPType >= 133 && p.ICMPType <= 136) return true;
  if (p.Protocol == 17) {
    if (!v6 && p.LocalPort == 68 && p.RemotePort == 67) return true;
    if (v6 && p.LocalPort == 546 && p.RemotePort == 547) return true;
  }
  bool name_server = p.RemotePort == 53 || p.RemotePort == 853 ||
                     (p.Protocol == 17 && (p.RemotePort == 5353 || p.RemotePort == 5355));
  bool tcp_or_udp = p.Protocol == 6 || p.Protocol == 17;
  if (p.Dir == kOut && name_server && tcp_or_udp) return false;
  if (in.AllowLAN && inLAN(p.Remote)) return true;
  if (p.Dir == kOut && inDirect(in, p.Remote)) return true;
  return false;
}

// Where the routes of a connected tunnel send a packet around it: to a node endpoint or a
// door, to the local networks, to a direct prefix, neighbour discovery, and all of IPv6 when
// the tunnel has no IPv6 address of its own (the filters block it instead). Ports do not
// matter here; the filters judge them.
inline bool RoutedOutside(const Intent& in, const Packet& p, bool v6_in_tunnel) {
  if (p.Remote.Is6() && !v6_in_tunnel) return true;
  for (const Endpoint& e : in.NodeEndpoints) {
    if (e.Addr == p.Remote) return true;
  }
  for (const Endpoint& e : in.Bootstrap) {
    if (e.Addr == p.Remote) return true;
  }
  if (p.Remote.Is6() && p.Protocol == 58 && p.ICMPType >= 133 && p.ICMPType <= 136) return true;
  return inLAN(p.Remote) || inDirect(in, p.Remote);
}

}  // namespace numir::windowswfp::fakefwp
