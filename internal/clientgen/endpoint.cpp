#include "internal/base/format.h"
#include "internal/clientgen/clientgen.h"
#include "internal/epid/epid.h"

namespace numir::clientgen {

using base::Errorf;
using base::Fail;

std::string Endpoint::String() const {
  if (Addr.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", Addr, Port);
  return base::Sprintf("%s:%d", Addr, Port);
}

std::string Endpoint::Key() const { return base::Sprintf("%s/%s/%s/%d", Family, Addr, Protocol(), Port); }

base::Result<base::IPAddr> Endpoint::IP() const {
  auto ip = base::ParseAddr(Addr);
  if (!ip) return Fail(Errorf("endpoint address %q is not an IP address: %w", Addr, ip.error()));
  return ip->Unmap();
}

base::Status Endpoint::Validate() const {
  NUMIR_TRY(base::IPAddr ip, IP());
  if (ip.IsUnspecified()) return Fail(Errorf("endpoint address %q names no host", Addr));
  if (ip.IsMulticast()) return Fail(Errorf("endpoint address %q is multicast and cannot be a unicast grant", Addr));
  const std::string own = ip.Is4() ? "v4" : "v6";
  if (!Family.empty() && Family != own) {
    return Fail(Errorf("endpoint %s declares family %q and its address is %s", Addr, Family, own));
  }
  if (Port < 1 || Port > 65535) return Fail(Errorf("endpoint %s carries port %d, which is not a port", Addr, Port));
  const std::string proto = Protocol();
  if (proto != "udp" && proto != "tcp") {
    return Fail(
        Errorf("endpoint %s carries protocol %q; a grant can only be rendered for udp or tcp", Addr, proto));
  }
  return base::Ok();
}

Endpoint Endpoint::Normalized() const {
  Endpoint e = *this;
  e.Proto = Protocol();
  if (auto ip = IP()) {
    e.Addr = ip->String();
    e.Family = ip->Is4() ? "v4" : "v6";
  }
  return e;
}

std::vector<bool> Identity::Families() const {
  bool v4 = false, v6 = false;
  for (const auto& a : Addresses) {
    auto p = base::ParsePrefix(a);
    if (!p) continue;
    const base::IPAddr& ip = p->Addr();
    if (ip.Is4() || ip.Is4In6()) {
      v4 = true;
    } else {
      v6 = true;
    }
  }
  std::vector<bool> out;
  if (v4) out.push_back(false);
  if (v6) out.push_back(true);
  return out;
}

std::vector<Endpoint> Document::DataEndpoints() const {
  std::vector<Endpoint> out;
  if (!Transports) return out;
  for (const auto& r : *Transports) {
    Endpoint e = r.Ingress;
    if (e.Proto.empty()) e.Proto = std::string(epid::ProtoOf(r.Kind));
    out.push_back(e.Normalized());
  }
  return out;
}

std::vector<Endpoint> Document::Endpoints() const {
  std::vector<Endpoint> all = DataEndpoints();
  for (const auto& e : KillSwitch.BootstrapEndpoints) all.push_back(e.Normalized());
  std::vector<Endpoint> out;
  std::set<std::string> seen;
  for (auto& e : all) {
    if (seen.insert(e.Key()).second) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace numir::clientgen
