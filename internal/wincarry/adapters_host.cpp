// The host has no adapter-address table: its stand-in is one adapter that is up, holding the
// name servers of resolv.conf (a network namespace's own, under ip netns exec).
#include <sstream>

#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/wincarry/wincarry.h"

namespace numir::wincarry {

AdapterCall resolvConfAdapters(std::string path) {
  return [path](std::vector<uint8_t>&, uint32_t*, std::vector<AdapterEntry>& out) -> uint32_t {
    auto text = base::ReadFile(path);
    if (!text) return 0;  // no file, no name server: what a machine without one reports
    AdapterEntry a;
    a.oper_status = 1;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string key, value;
      if (!(words >> key >> value) || key != "nameserver") continue;
      // A scoped one (fe80::1%eth0) names no address a plan could hold: left out.
      if (value.find('%') != std::string::npos) continue;
      auto ip = base::ParseAddr(value);
      if (!ip || !ip->IsValid()) continue;
      base::IPAddr addr = ip->Unmap();
      SockAddrEntry sa;
      if (addr.Is4()) {
        sa.length = 16;
        sa.bytes.assign(16, 0);
        sa.bytes[0] = 2;  // AF_INET, little-endian as the platform lays it out
        auto b = addr.As4();
        std::copy(b.begin(), b.end(), sa.bytes.begin() + 4);
      } else {
        sa.length = 28;
        sa.bytes.assign(28, 0);
        sa.bytes[0] = 23;  // AF_INET6 on the platform
        auto b = addr.As16();
        std::copy(b.begin(), b.end(), sa.bytes.begin() + 8);
      }
      a.dns.push_back(std::move(sa));
    }
    out.push_back(std::move(a));
    return 0;
  };
}

AdapterCall platformAdapters() { return resolvConfAdapters("/etc/resolv.conf"); }

}  // namespace numir::wincarry
