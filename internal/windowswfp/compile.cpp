#include "internal/windowswfp/compile.h"

#include "internal/base/format.h"

namespace numir::windowswfp {

using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {

Cond loopback() { return Cond{kFlags, kFlagsAllSet, kFlagIsLoopback, {}, {}}; }
Cond protocol(uint8_t n) { return Cond{kProtocol, kEq, n, {}, {}}; }
Cond remoteAddr(const base::IPPrefix& p) { return Cond{kRemoteAddress, kEq, 0, p, {}}; }
Cond remotePort(uint16_t p) { return Cond{kRemotePort, kEq, p, {}, {}}; }
Cond localPort(uint16_t p) { return Cond{kLocalPort, kEq, p, {}, {}}; }
Cond localIface(uint64_t luid) { return Cond{kLocalInterface, kEq, luid, {}, {}}; }
Cond appID(const std::vector<uint8_t>& blob) { return Cond{kAppID, kEq, 0, {}, blob}; }
Cond icmpType(uint8_t t) { return Cond{kICMPType, kEq, t, {}, {}}; }

Rule makeRule(std::string id, const char* reason, Layer layer, Action action, uint64_t weight,
              Conds conds) {
  return Rule{std::move(id), reason, layer, action, weight, std::move(conds)};
}

SetMeta labMeta(const base::IPAddr& destination) {
  SetMeta m;
  m.State = kStateProtecting;
  m.Scoped = true;
  m.PolicySource = "none";
  m.PolicyMode = "laboratory/" + destination.String();
  return m;
}

}  // namespace

Layer connectLayer(bool v6) { return v6 ? kAleAuthConnectV6 : kAleAuthConnectV4; }
Layer recvAcceptLayer(bool v6) { return v6 ? kAleAuthRecvAcceptV6 : kAleAuthRecvAcceptV4; }

const std::vector<base::IPPrefix>& lanPrefixes() {
  static const std::vector<base::IPPrefix> t = [] {
    std::vector<base::IPPrefix> out;
    for (const char* s : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                          "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "ff00::/8"}) {
      out.push_back(*base::ParsePrefix(s));
    }
    return out;
  }();
  return t;
}

std::vector<Rule> dhcpRules() {
  std::vector<Rule> out;
  struct Fam {
    bool v6;
    const char* name;
    uint16_t local, remote;
  };
  for (Fam f : {Fam{false, "v4", 68, 67}, Fam{true, "v6", 546, 547}}) {
    for (Layer l : {connectLayer(f.v6), recvAcceptLayer(f.v6)}) {
      out.push_back(makeRule(Sprintf("permit/dhcp/%s/%s", f.name, l.String()), "dhcp", l, kPermit,
                             kWeightDHCP,
                             {protocol(17), localPort(f.local), remotePort(f.remote)}));
    }
  }
  return out;
}

std::vector<Rule> ndpRules() {
  std::vector<Rule> out;
  struct Type {
    uint8_t t;
    const char* name;
  };
  for (Type t : {Type{133, "router-solicitation"}, Type{134, "router-advertisement"},
                 Type{135, "neighbour-solicitation"}, Type{136, "neighbour-advertisement"}}) {
    for (Layer l : {kAleAuthConnectV6, kAleAuthRecvAcceptV6}) {
      out.push_back(makeRule(Sprintf("permit/ndp/%d-%s/%s", t.t, t.name, l.String()), "ndp", l,
                             kPermit, kWeightNDP, {protocol(58), icmpType(t.t)}));
    }
  }
  return out;
}

// Name-server ports leave only through the tunnel, whatever the destination: a resolver
// inside a direct prefix would otherwise be reached outside it.
std::vector<Rule> dnsBlockRules() {
  std::vector<Rule> out;
  for (Layer l : {kAleAuthConnectV4, kAleAuthConnectV6}) {
    for (uint16_t port : {uint16_t{53}, uint16_t{853}}) {
      out.push_back(makeRule(Sprintf("block/dns/%d/%s", port, l.String()), "dns", l, kBlock,
                             kWeightDNS, {remotePort(port)}));
    }
    for (uint16_t port : {uint16_t{5353}, uint16_t{5355}}) {
      out.push_back(makeRule(Sprintf("block/dns/udp%d/%s", port, l.String()), "dns", l, kBlock,
                             kWeightDNS, {protocol(17), remotePort(port)}));
    }
  }
  return out;
}

std::vector<Rule> lanRules() {
  std::vector<Rule> out;
  for (const base::IPPrefix& p : lanPrefixes()) {
    bool v6 = p.Addr().Is6();
    for (Layer l : {connectLayer(v6), recvAcceptLayer(v6)}) {
      out.push_back(makeRule(Sprintf("permit/lan/%s/%s", p.String(), l.String()), "lan", l,
                             kPermit, kWeightLAN, {remoteAddr(p)}));
    }
  }
  return out;
}

base::Result<Set> Compile(const Intent& intent) {
  NUMIR_TRY_STATUS(intent.Validate());
  SetMeta meta;
  meta.State = intent.State;
  meta.Persistent = intent.Persistent;
  meta.Scoped = false;
  meta.PolicySource = intent.Policy.Source;
  meta.PolicyRevision = intent.Policy.Revision;
  meta.PolicyMode = intent.Policy.Mode;
  meta.DirectPrefixes = static_cast<int64_t>(intent.Policy.Direct.size());
  meta.TunnelLUID = intent.TunnelLUID;
  meta.NodeEndpoints = static_cast<int64_t>(intent.NodeEndpoints.size());
  meta.BootstrapCount = static_cast<int64_t>(intent.Bootstrap.size());
  meta.AllowLAN = intent.AllowLAN;
  if (intent.State == kStateDisabled) return finalise({}, std::move(meta));

  std::vector<Rule> rules;
  for (Layer l : aleLayers) {
    rules.push_back(makeRule(Sprintf("block-all/%s", l.String()), "block-all", l, kBlock,
                             kWeightBlockAll, {}));
  }
  for (Layer l : aleLayers) {
    rules.push_back(makeRule(Sprintf("permit/loopback/%s", l.String()), "loopback", l, kPermit,
                             kWeightLoopback, {loopback()}));
  }
  if (intent.TunnelLUID != 0) {
    for (Layer l : aleLayers) {
      rules.push_back(makeRule(Sprintf("permit/tunnel/%#x/%s", intent.TunnelLUID, l.String()),
                               "tunnel", l, kPermit, kWeightTunnel,
                               {localIface(intent.TunnelLUID)}));
    }
  }

  NUMIR_TRY(std::vector<Endpoint> nodes, dedupeEndpoints(intent.NodeEndpoints));
  for (const Endpoint& e : nodes) {
    std::vector<Cond> c = {protocol(e.protoNum()), remoteAddr(base::HostPrefix(e.Addr)),
                           remotePort(static_cast<uint16_t>(e.Port))};
    if (!intent.ServiceAppID.empty()) c.push_back(appID(intent.ServiceAppID));
    Conds shared(std::move(c));
    bool v6 = e.Addr.Is6();
    std::vector<Layer> layers = {connectLayer(v6)};
    if (e.Proto == "udp") layers.push_back(recvAcceptLayer(v6));
    for (Layer l : layers) {
      rules.push_back(makeRule(Sprintf("permit/node/%s/%s", e.Key(), l.String()), "node", l,
                               kPermit, kWeightNode, shared));
    }
  }

  NUMIR_TRY(std::vector<Endpoint> boots, dedupeEndpoints(intent.Bootstrap));
  for (const Endpoint& e : boots) {
    Layer l = connectLayer(e.Addr.Is6());
    rules.push_back(makeRule(Sprintf("permit/bootstrap/%s/%s", e.Key(), l.String()), "bootstrap",
                             l, kPermit, kWeightBootstrap,
                             {protocol(e.protoNum()), remoteAddr(base::HostPrefix(e.Addr)),
                              remotePort(static_cast<uint16_t>(e.Port))}));
  }

  for (const splitcore::Prefix& sp : intent.Policy.Direct) {
    NUMIR_TRY(base::IPPrefix p, prefixOf(sp));
    Layer l = connectLayer(p.Addr().Is6());
    rules.push_back(makeRule(Sprintf("permit/ru-direct/%s/%s", p.String(), l.String()),
                             "ru-direct", l, kPermit, kWeightDirect, {remoteAddr(p)}));
  }

  for (Rule& r : dhcpRules()) rules.push_back(std::move(r));
  for (Rule& r : ndpRules()) rules.push_back(std::move(r));
  for (Rule& r : dnsBlockRules()) rules.push_back(std::move(r));
  if (intent.AllowLAN) {
    for (Rule& r : lanRules()) rules.push_back(std::move(r));
  }
  return finalise(std::move(rules), std::move(meta));
}

base::Result<Set> LabBlockDestination(const base::IPAddr& destination) {
  if (!destination.IsValid() || destination.Is4In6()) {
    return Fail(Errorf("windowswfp: laboratory destination %q is not an address",
                       destination.String()));
  }
  base::IPPrefix p = base::HostPrefix(destination);
  Layer l = connectLayer(destination.Is6());
  std::vector<Rule> rules = {makeRule(Sprintf("lab/block/%s/%s", p.String(), l.String()), "lab",
                                      l, kBlock, 100, {remoteAddr(p)})};
  return finalise(std::move(rules), labMeta(destination));
}

base::Result<Set> LabPermitInterface(const base::IPAddr& destination, uint64_t luid) {
  if (luid == 0) return Fail(Errorf("windowswfp: laboratory interface permit needs a LUID"));
  NUMIR_TRY(Set block, LabBlockDestination(destination));
  base::IPPrefix p = base::HostPrefix(destination);
  Layer l = connectLayer(destination.Is6());
  std::vector<Rule> rules = block.Rules;
  rules.push_back(makeRule(Sprintf("lab/permit-iface/%s/%#x/%s", p.String(), luid, l.String()),
                           "lab", l, kPermit, 200, {remoteAddr(p), localIface(luid)}));
  SetMeta meta = block.Meta;
  meta.TunnelLUID = luid;
  return finalise(std::move(rules), std::move(meta));
}

}  // namespace numir::windowswfp
