// libFuzzer target for the firewall: bytes decode into an intent (state, tunnel, local
// network, program, direct prefixes, node and bootstrap endpoints with addresses, zones,
// protocols and ports of the fuzzer's choosing); the guard installs it into the stand-in
// platform, and no packet outside the tunnel and loopback that the set then permits may be
// one the design's oracle refuses. An intent the guard refuses installs nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/intents.h"
#include "internal/windowswfp/fakefwp/oracle.h"
#include "internal/windowswfp/guard.h"

namespace {

using namespace numir;
using namespace numir::windowswfp;
using fakefwp::IP;

// The two interfaces must differ: the corpus travels on the physical one, so a permit tied to the
// tunnel's LUID can't account for a packet getting through.
constexpr uint64_t kPhysical = 0x2000;
constexpr uint64_t kTunnel = 0x1000;

// Reads the input front to back and yields zeros once it is used up, so input of any length, even
// none, decodes into a complete intent.
class Bytes {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t next() { return i_ < n_ ? d_[i_++] : 0; }
  uint16_t next16() { return uint16_t(next() << 8 | next()); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// The first byte picks the kind: below 200 a pool entry, 200 to 227 four raw bytes, from 228
// sixteen raw bytes, and above 250 a zone as well. For example 14 gives 14 % 12 = 2, the pool's
// 2001:db8::7, and 251 gives sixteen bytes with zone eth0.
base::IPAddr addrFrom(Bytes& b) {
  static const char* const pool[] = {"198.51.100.7", "192.0.2.1", "2001:db8::7", "192.168.1.10", "fe80::1",
                                     "10.9.8.7", "224.0.0.251", "255.255.255.255", "::ffff:192.0.2.1", "0.0.0.0",
                                     "77.88.1.1", "2a02:6b8::1"};
  uint8_t k = b.next();
  if (k < 200) return IP(pool[k % (sizeof pool / sizeof pool[0])]);
  // Braced initialisers are evaluated left to right, so a given input keeps decoding to the same
  // address.
  if (k < 228) return base::IPAddr::From4({b.next(), b.next(), b.next(), b.next()});
  std::array<uint8_t, 16> a{};
  for (auto& x : a) x = b.next();
  base::IPAddr ip = base::IPAddr::From16(a);
  if (k > 250) ip = ip.WithZone(k % 2 ? "eth0" : "wlan0");
  return ip;
}

// One byte chooses protocol, port and source from overlapping bits. With 26, 26 % 4 is 2, so the
// protocol comes from (26 >> 4) % 4 = 1, tcp; 26 >> 2 is 6, which selects port 0; and 26 >> 5 is
// 0, door-state.
Endpoint endpointFrom(Bytes& b, const char* role) {
  static const char* const protos[] = {"udp", "tcp", "icmp", "UDP"};
  static const char* const srcs[] = {"door-state", "signed-fleet", "signed-document", "embedded-bootstrap", "dns"};
  Endpoint e;
  e.Addr = addrFrom(b);
  uint8_t k = b.next();
  e.Proto = protos[k % 4 < 2 ? k % 2 : (k >> 4) % 4];
  static const int64_t ports[] = {51820, 443, 53, 8443, 1, 65535, 0, 65536};
  // Remainders 6 and 7 reach the last two entries, 0 and 65536, which lie just outside the valid
  // port range; the rest choose among the six valid ports.
  e.Port = ports[(k >> 2) % 8 < 6 ? (k >> 2) % 6 : (k >> 2) % 8];
  e.Role = role;
  e.Src = srcs[(k >> 5) % 5];
  return e;
}

// State and flags come from the same byte without regard to each other, so odd pairs turn up: 0x31
// is 49, and 49 % 5 = 4 gives disabled, with local network access and a tunnel set.
Intent intentFrom(Bytes& b) {
  static const char* const states[] = {"protecting", "connected", "recovering", "updating-policy", "disabled"};
  Intent in;
  uint8_t k = b.next();
  in.State = states[k % 5];
  in.Persistent = (k >> 3) & 1;
  in.AllowLAN = (k >> 4) & 1;
  in.TunnelLUID = ((k >> 5) & 1) ? kTunnel : 0;
  if ((k >> 6) & 1) in.ServiceAppID = fakefwp::ServiceAppID();
  // One byte sets three list lengths: up to 3 direct prefixes, 4 node endpoints and 3 bootstrap
  // endpoints. 0x2D, for instance, gives one of each.
  uint8_t counts = b.next();
  std::vector<splitcore::Prefix> direct;
  for (int i = counts % 4; i > 0; --i) {
    base::IPAddr a = addrFrom(b);
    splitcore::Prefix p;
    if (auto s = splitcore::Address::FromBytes(a.WithZone("").AsSlice())) p.Addr = *s;
    // Lengths run from -4 to 135, which takes in negative ones and ones too long for IPv4 or IPv6.
    p.Bits = int(b.next() % 140) - 4;
    direct.push_back(p);
  }
  in.Policy = direct.empty() ? PolicyView{"none", "", "", {}} : PolicyView{"embedded-infra", "r1", "complement", direct};
  for (int i = (counts >> 2) % 5; i > 0; --i) in.NodeEndpoints.push_back(endpointFrom(b, "node"));
  for (int i = (counts >> 5) % 4; i > 0; --i) in.Bootstrap.push_back(endpointFrom(b, "bootstrap"));
  return in;
}

// Crosses destinations with packet shapes, both directions and two programs. The intent's own
// addresses and ports are added to the fixed ones, so that the holes it asks for are probed too.
std::vector<Packet> corpusFor(const Intent& in) {
  std::vector<base::IPAddr> dests;
  std::set<std::string> seen;
  auto add = [&](const base::IPAddr& a) {
    // On the wire a remote address is its bytes alone.
    base::IPAddr bare = a.WithZone("");
    if (bare.IsValid() && seen.insert(bare.String()).second) dests.push_back(bare);
  };
  for (const char* a : {"203.0.113.9", "2001:db8:ffff::9", "192.168.1.10", "fe80::1", "224.0.0.251", "ff02::fb",
                        "255.255.255.255", "77.88.1.1", "2a02:6b8::1", "8.8.8.8"})
    add(IP(a));
  for (const Endpoint& e : in.NodeEndpoints) add(e.Addr);
  for (const Endpoint& e : in.Bootstrap) add(e.Addr);
  for (const splitcore::Prefix& d : in.Policy.Direct)
    if (auto p = prefixOf(d)) add(p->Addr());
  struct Shape {
    uint8_t proto;
    uint16_t rport, lport;
    uint8_t icmp;
  };
  // The fields are protocol, remote port, local port and ICMP type. Type 135 lies within the
  // oracle's neighbour discovery range of 133 to 136 and type 128 outside it.
  std::vector<Shape> shapes = {{6, 443, 50000, 0}, {17, 51820, 50000, 0}, {6, 53, 50001, 0}, {17, 53, 50001, 0},
                               {17, 67, 68, 0},    {17, 547, 546, 0},     {1, 0, 8, 8},      {58, 0, 135, 135},
                               {58, 0, 128, 128},  {6, 8443, 50003, 0}};
  // Ports that don't fit are left out, as the cast would wrap them: 65536 would become 0.
  for (const Endpoint& e : in.NodeEndpoints)
    if (e.Port > 0 && e.Port < 65536) shapes.push_back({e.protoNum(), uint16_t(e.Port), 50010, 0});
  for (const Endpoint& e : in.Bootstrap)
    if (e.Port > 0 && e.Port < 65536) shapes.push_back({e.protoNum(), uint16_t(e.Port), 50011, 0});
  std::vector<Packet> out;
  for (const base::IPAddr& d : dests) {
    const bool v6 = d.Is6();
    for (const Shape& s : shapes) {
      if ((s.proto == 1 && v6) || (s.proto == 58 && !v6)) continue;
      for (Direction dir : {kOut, kIn}) {
        for (bool ours : {true, false}) {
          Packet p;
          p.Dir = dir;
          p.Remote = d;
          p.Local = v6 ? IP("2001:db8:1::2") : IP("192.168.1.2");
          p.Protocol = s.proto;
          p.RemotePort = s.rport;
          p.LocalPort = s.lport;
          p.ICMPType = s.icmp;
          p.Interface = kPhysical;
          // Otherwise the application id stays empty, standing for a program that is not the
          // service.
          if (ours) p.AppID = fakefwp::ServiceAppID();
          out.push_back(std::move(p));
        }
      }
    }
  }
  return out;
}

}  // namespace

// The platform is declared before the engine and the engine before the guard, so they are
// destroyed in the reverse order and none outlives what it uses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b(data, size);
  const Intent in = intentFrom(b);
  fakefwp::Platform p;
  p.SetProcess(1);
  auto e = WinEngine::Open(fakefwp::Platform::Api(), false, false, "");
  if (!e) std::abort();
  Guard g(e->get());
  Applied a = g.Apply(in);
  if (a.Err) {
    // Refused: nothing of the product's may have been installed.
    for (const auto& f : p.Filters())
      if (f.Provider && *f.Provider == ProviderKey()) std::abort();
    return 0;
  }
  for (const Packet& pk : corpusFor(in)) {
    fakefwp::FakeVerdict v = p.Classify(pk);
    // The check runs one way: a packet the filters block although the oracle would allow it is not
    // reported.
    if (v.Permitted && !fakefwp::Allowed(in, pk)) {
      std::fprintf(stderr, "under state %s, %s is permitted by \"%s\" and the oracle refuses it\n", in.State.c_str(),
                   pk.String().c_str(), v.By.c_str());
      std::abort();
    }
  }
  return 0;
}
