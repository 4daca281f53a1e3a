// Intents and sets the engine and guard suites share.
#pragma once

#include <string>
#include <vector>

#include "internal/base/net.h"
#include "internal/windowswfp/compile.h"
#include "internal/windowswfp/intent.h"

namespace numir::windowswfp::fakefwp {

// The parse result is dereferenced unchecked, so the literal must be a valid address; the helpers
// below pass theirs through here.
inline base::IPAddr IP(const char* s) { return *base::ParseAddr(s); }

inline Endpoint NodeAt(const char* addr, const char* proto = "udp", int64_t port = 51820) {
  return Endpoint{IP(addr), proto, port, "node", "door-state"};
}
inline Endpoint BootAt(const char* addr, const char* proto = "tcp", int64_t port = 443) {
  return Endpoint{IP(addr), proto, port, "bootstrap", "embedded-bootstrap"};
}
inline splitcore::Prefix SplitPrefix(const char* text) {
  std::string s(text);
  size_t slash = s.find('/');
  auto a = base::ParseAddr(s.substr(0, slash));
  splitcore::Prefix p;
  p.Addr = *splitcore::Address::FromBytes(a->AsSlice());
  p.Bits = std::stoi(s.substr(slash + 1));
  return p;
}
// One byte per character of the path, with no terminator.
inline std::vector<uint8_t> ServiceAppID() {
  std::string s = "\\device\\harddiskvolume3\\program files\\numir\\numir-windows-service.exe";
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A persistent "connected" intent with a node, a bootstrap door and a direct prefix.
inline Intent ConnectedIntent() {
  Intent in;
  in.State = "connected";
  in.Persistent = true;
  in.TunnelLUID = 0x1000;
  in.Policy = PolicyView{"embedded-infra", "infra 2026-12", "complement",
                         {SplitPrefix("77.88.0.0/18"), SplitPrefix("2a02:6b8::/32")}};
  in.NodeEndpoints = {NodeAt("198.51.100.7"), NodeAt("2001:db8::7", "tcp", 443)};
  in.Bootstrap = {BootAt("192.0.2.1")};
  in.ServiceAppID = ServiceAppID();
  return in;
}

// A persistent intent for the state before any tunnel: no LUID, node endpoint or service app ID is
// set, and the policy has no direct prefixes, so the bootstrap door is its only endpoint.
inline Intent ProtectingIntent() {
  Intent in;
  in.State = "protecting";
  in.Persistent = true;
  in.Policy = PolicyView{"none", "", "", {}};
  in.Bootstrap = {BootAt("192.0.2.1")};
  return in;
}

// Only for intents that are known to compile, since the result is dereferenced unchecked.
inline Set MustCompile(const Intent& in) { return *Compile(in); }

}  // namespace numir::windowswfp::fakefwp
