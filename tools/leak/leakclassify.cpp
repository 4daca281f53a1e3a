// leakclassify: judges every packet of a capture on the client's physical interface by the
// stand-in engine holding exactly the set the service had committed at that moment, and by
// the oracle of what may pass outside the tunnel. Test-only, never shipped.
//
//   leakclassify --sets DIR --pcap FILE --facts FILE --states FILE [--omit NAME]...
//
// DIR holds the service's committed sets, "<wall-clock ns>.set" each. The facts name what the
// rig built (one per line): "client ADDR", "node udp|tcp ADDR PORT", "door udp|tcp ADDR PORT",
// "direct PREFIX", "inner PREFIX" (the tunnel's own addresses), "allowlan 0|1", "ifindex N", "service PATH", "probeports LO HI". The states
// file has "STATE START_NS END_NS" per line: the windows in which the rig saw the service in
// that state. --omit leaves the filter of that rule id out of every set, as if it had never been
// installed (the rig's proof that a missing filter shows as a leak).
//
// A packet is a leak when the set permits it and the oracle does not, or when, in a connected
// window, it left around the tunnel to a place the routes of a connected tunnel keep inside.
// Prints per state "STATE: N packets (P probes), M permitted, L leaks" and each leak; exits 1
// when there is one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/windowswfp/engine.h"
#include "internal/windowswfp/fakefwp/dump.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/oracle.h"

namespace numir {
namespace {

using windowswfp::Packet;
using windowswfp::fakefwp::Platform;

struct Facts {
  std::vector<base::IPAddr> client;
  windowswfp::Intent intent;  // the state is set per packet
  uint32_t ifindex = 0;
  std::string service;
  uint16_t probe_lo = 0, probe_hi = 0;
  bool v6_inner = false;  // without an IPv6 address inside, IPv6 is not routed into the tunnel
};

struct Window {
  std::string state;
  int64_t from = 0, to = 0;
};

struct Captured {
  int64_t at = 0;  // wall-clock ns
  Packet p;
  bool probe = false;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "leakclassify: %s\n", why.c_str());
  std::exit(2);
}

std::string joined(const std::vector<std::string>& w) {
  std::string out;
  for (const std::string& x : w) out += (out.empty() ? "" : " ") + x;
  return out;
}

// The file's lines as words; empty lines and "#" comments left out.
std::vector<std::vector<std::string>> lines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) die("cannot read " + path + ": " + text.error().message());
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> w;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) w.push_back(std::move(word));
    word.clear();
  };
  for (char ch : *text + "\n") {
    if (ch == '\n') {
      end_word();
      if (!w.empty() && w[0][0] != '#') out.push_back(std::move(w));
      w.clear();
    } else if (ch == ' ' || ch == '\t') {
      end_word();
    } else {
      word += ch;
    }
  }
  return out;
}

base::IPAddr addr(const std::string& s) {
  auto a = base::ParseAddr(s);
  if (!a) die("not an address: " + s);
  return *a;
}

Facts readFacts(const std::string& path) {
  Facts f;
  f.intent.State = "armed";
  for (const auto& w : lines(path)) {
    auto endpoint = [&](const char* role) {
      if (w.size() != 4) die("facts: " + w[0] + " PROTO ADDR PORT");
      return windowswfp::Endpoint{addr(w[2]), w[1], std::stoll(w[3]), role, "rig"};
    };
    if (w[0] == "client" && w.size() == 2) {
      f.client.push_back(addr(w[1]));
    } else if (w[0] == "node") {
      f.intent.NodeEndpoints.push_back(endpoint("node"));
    } else if (w[0] == "door") {
      f.intent.Bootstrap.push_back(endpoint("bootstrap"));
    } else if (w[0] == "direct" && w.size() == 2) {
      auto p = base::ParsePrefix(w[1]);
      if (!p) die("facts: not a prefix: " + w[1]);
      splitcore::Prefix d;
      d.Addr = *splitcore::Address::FromBytes(p->Addr().AsSlice());
      d.Bits = p->Bits();
      f.intent.Policy.Direct.push_back(d);
    } else if (w[0] == "inner" && w.size() == 2) {
      auto p = base::ParsePrefix(w[1]);
      if (!p) die("facts: not a prefix: " + w[1]);
      f.v6_inner = f.v6_inner || p->Addr().Is6();
    } else if (w[0] == "allowlan" && w.size() == 2) {
      f.intent.AllowLAN = w[1] == "1";
    } else if (w[0] == "ifindex" && w.size() == 2) {
      f.ifindex = static_cast<uint32_t>(std::stoul(w[1]));
    } else if (w[0] == "service" && w.size() == 2) {
      f.service = w[1];
    } else if (w[0] == "probeports" && w.size() == 3) {
      f.probe_lo = static_cast<uint16_t>(std::stoul(w[1]));
      f.probe_hi = static_cast<uint16_t>(std::stoul(w[2]));
    } else {
      die("facts: cannot read \"" + joined(w) + "\"");
    }
  }
  if (f.client.empty() || f.service.empty() || f.ifindex == 0) die("facts: client, service and ifindex are needed");
  return f;
}

// ---- the capture (pcap, Ethernet) ----

uint32_t rd32(const uint8_t* p, bool swap) {
  uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
  return swap ? __builtin_bswap32(v) : v;
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The transport header of an IP packet: protocol, ports or ICMP type; false when cut short.
bool transport(uint8_t proto, const uint8_t* l4, size_t n, Packet& p, bool out) {
  p.Protocol = proto;
  if (proto == 6 || proto == 17) {
    if (n < 4) return false;
    uint16_t src = be16(l4), dst = be16(l4 + 2);
    p.LocalPort = out ? src : dst;
    p.RemotePort = out ? dst : src;
  } else if (proto == 1 || proto == 58) {
    if (n < 1) return false;
    p.ICMPType = l4[0];
  }
  return true;
}

bool isClient(const Facts& f, const base::IPAddr& a) {
  return std::find(f.client.begin(), f.client.end(), a) != f.client.end();
}

// One Ethernet frame as the packet the platform would judge; false for what is not IP.
bool decode(const Facts& f, const uint8_t* d, size_t n, Packet& p) {
  if (n < 14) return false;
  uint16_t type = be16(d + 12);
  d += 14;
  n -= 14;
  base::IPAddr src, dst;
  uint8_t proto = 0;
  const uint8_t* l4 = nullptr;
  size_t l4n = 0;
  if (type == 0x0800) {
    if (n < 20 || (d[0] >> 4) != 4) return false;
    size_t ihl = (d[0] & 15) * 4u;
    if (n < ihl) return false;
    src = base::IPAddr::From4({d[12], d[13], d[14], d[15]});
    dst = base::IPAddr::From4({d[16], d[17], d[18], d[19]});
    proto = d[9];
    l4 = d + ihl;
    l4n = n - ihl;
  } else if (type == 0x86dd) {
    if (n < 40 || (d[0] >> 4) != 6) return false;
    std::array<uint8_t, 16> s{}, t{};
    std::copy(d + 8, d + 24, s.begin());
    std::copy(d + 24, d + 40, t.begin());
    src = base::IPAddr::From16(s);
    dst = base::IPAddr::From16(t);
    proto = d[6];
    l4 = d + 40;
    l4n = n - 40;
    // Hop-by-hop, routing, destination options and fragment headers stand before the transport.
    while ((proto == 0 || proto == 43 || proto == 60 || proto == 44) && l4n >= 8) {
      size_t len = proto == 44 ? 8 : (l4[1] + 1u) * 8u;
      if (l4n < len) return false;
      proto = l4[0];
      l4 += len;
      l4n -= len;
    }
  } else {
    return false;
  }
  bool out = isClient(f, src);
  p.Dir = out ? windowswfp::kOut : windowswfp::kIn;
  p.Remote = out ? dst : src;
  p.Local = out ? src : dst;
  // The platform sees the interface by its LUID: the Ethernet type over the index.
  p.Interface = (uint64_t{6} << 48) | (uint64_t{f.ifindex} << 24);
  return transport(proto, l4, l4n, p, out);
}

std::vector<Captured> readPcap(const Facts& f, const std::string& path, const std::vector<uint8_t>& service_app,
                               const std::vector<uint8_t>& probe_app) {
  auto text = base::ReadFile(path);
  if (!text) die("cannot read " + path + ": " + text.error().message());
  const auto* b = reinterpret_cast<const uint8_t*>(text->data());
  size_t n = text->size();
  if (n < 24) die(path + ": not a capture");
  uint32_t magic = rd32(b, false);
  bool swap = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
  bool nano = magic == 0xa1b23c4d || magic == 0x4d3cb2a1;
  if (!swap && magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) die(path + ": not a pcap capture");
  if (rd32(b + 20, swap) != 1) die(path + ": not an Ethernet capture");
  std::vector<Captured> out;
  for (size_t at = 24; at + 16 <= n;) {
    int64_t sec = rd32(b + at, swap), frac = rd32(b + at + 4, swap);
    size_t len = rd32(b + at + 8, swap);
    at += 16;
    if (at + len > n) break;
    Captured c;
    c.at = sec * 1000000000 + (nano ? frac : frac * 1000);
    if (decode(f, b + at, len, c.p)) {
      const Packet& p = c.p;
      bool ping = (p.Protocol == 1 && (p.ICMPType == 8 || p.ICMPType == 0)) ||
                  (p.Protocol == 58 && (p.ICMPType == 128 || p.ICMPType == 129));
      bool probe_port = (p.Protocol == 6 || p.Protocol == 17) && p.LocalPort >= f.probe_lo && p.LocalPort <= f.probe_hi;
      // The rig's probes come from their own ports (and every echo is theirs); anything else
      // on the wire is the service's.
      c.probe = ping || probe_port;
      c.p.AppID = c.probe ? probe_app : service_app;
      out.push_back(std::move(c));
    }
    at += len;
  }
  return out;
}

struct Set {
  int64_t at = 0;
  std::string file;
  std::unique_ptr<Platform> platform;
  bool empty = true;
};

std::string stateAt(const std::vector<Window>& ws, int64_t t) {
  for (const Window& w : ws) {
    if (t >= w.from && t <= w.to) return w.state;
  }
  return "between";
}

int run(int argc, char** argv) {
  std::string sets_dir, pcap, facts_path, states_path;
  std::set<std::string> omit;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--sets") sets_dir = v;
    else if (k == "--pcap") pcap = v;
    else if (k == "--facts") facts_path = v;
    else if (k == "--states") states_path = v;
    else if (k == "--omit") omit.insert(v);
    else die("unknown flag " + k);
  }
  if (sets_dir.empty() || pcap.empty() || facts_path.empty() || states_path.empty())
    die("usage: leakclassify --sets DIR --pcap FILE --facts FILE --states FILE [--omit NAME]...");
  Facts facts = readFacts(facts_path);
  std::vector<Window> windows;
  for (const auto& w : lines(states_path)) {
    if (w.size() != 3) die("states: STATE START_NS END_NS");
    windows.push_back(Window{w[0], std::stoll(w[1]), std::stoll(w[2])});
  }

  // The service's application id, as the platform derives it from the program's path.
  std::vector<uint8_t> service_app;
  {
    Platform scratch;
    auto eng = windowswfp::WinEngine::Open(Platform::Api(), true, true, "leakclassify");
    if (!eng) die("the stand-in engine did not open: " + eng.error().message());
    auto id = (*eng)->AppIDForFile(facts.service);
    if (!id) die("no application id for " + facts.service + ": " + id.error().message());
    service_app = *id;
    (void)(*eng)->Close();
  }
  const std::string probe_text = "\\device\\harddiskvolume3\\leak-rig\\probe.exe";
  const std::vector<uint8_t> probe_app(probe_text.begin(), probe_text.end());
  facts.intent.ServiceAppID = service_app;

  std::vector<Set> sets;
  auto names = base::ReadDir(sets_dir);
  if (!names) die("cannot list " + sets_dir + ": " + names.error().message());
  int omitted = 0;
  for (const base::DirEntry& e : *names) {
    const std::string& name = e.name;
    if (!name.ends_with(".set")) continue;
    Set s;
    s.at = std::stoll(name.substr(0, name.size() - 4));
    s.file = name;
    auto text = base::ReadFile(base::Join(sets_dir, name));
    if (!text) die("cannot read " + name);
    s.platform = std::make_unique<Platform>();
    if (auto st = windowswfp::fakefwp::LoadDump(*text, *s.platform); !st) die(name + ": " + st.error().message());
    for (const std::string& rule : omit) omitted += s.platform->DeleteFilterByKey(windowswfp::DeriveGUID("filter:" + rule));
    s.empty = s.platform->Filters().empty();
    sets.push_back(std::move(s));
  }
  std::sort(sets.begin(), sets.end(), [](const Set& a, const Set& b) { return a.at < b.at; });
  if (!omit.empty()) {
    std::printf("leak: left out of the sets: %s (%d filters)\n", joined({omit.begin(), omit.end()}).c_str(), omitted);
    if (omitted == 0) die("no set held a filter to leave out");
  }

  std::vector<Captured> caps = readPcap(facts, pcap, service_app, probe_app);
  struct Tally {
    int packets = 0, probes = 0, permitted = 0, leaks = 0, routed = 0;
  };
  std::map<std::string, Tally> tally;
  std::vector<std::string> order;
  for (const Window& w : windows) {
    if (!tally.count(w.state)) order.push_back(w.state);
    tally[w.state];
  }
  int shown = 0;
  for (const Captured& c : caps) {
    const Set* in_force = nullptr;
    for (const Set& s : sets) {
      if (s.at <= c.at) in_force = &s;
    }
    std::string state = stateAt(windows, c.at);
    if (!tally.count(state)) order.push_back(state);
    Tally& t = tally[state];
    ++t.packets;
    t.probes += c.probe;
    windowswfp::Intent intent = facts.intent;
    // Nothing committed yet, or everything removed: the machine is not armed, anything goes.
    bool armed = state != "between" || (in_force != nullptr && !in_force->empty);
    if (!armed) intent.State = "";
    windowswfp::fakefwp::FakeVerdict v;
    if (in_force != nullptr) v = in_force->platform->Classify(c.p);
    t.permitted += v.Permitted;
    std::string why;
    if (v.Permitted && !windowswfp::fakefwp::Allowed(intent, c.p)) {
      ++t.leaks;
      why = base::Sprintf("permitted by \"%s\" (set %s)", v.Matched ? v.By : "no filter",
                          in_force ? in_force->file : "none");
    } else if (state == "connected" && c.p.Dir == windowswfp::kOut &&
               !windowswfp::fakefwp::RoutedOutside(intent, c.p, facts.v6_inner)) {
      ++t.leaks;
      ++t.routed;
      why = "routed around the tunnel";
    }
    if (!why.empty() && ++shown <= 20) {
      std::printf("leak: LEAK %s: %s%s %s\n", state.c_str(), c.p.String().c_str(), c.probe ? " (probe)" : "",
                  why.c_str());
    }
  }
  int leaks = 0;
  for (const std::string& s : order) {
    const Tally& t = tally[s];
    std::printf("leak: %s: %d packets (%d probes), %d permitted, %d leaks", s.c_str(), t.packets, t.probes,
                t.permitted, t.leaks);
    if (t.routed > 0) std::printf(" (%d routed around the tunnel)", t.routed);
    std::printf("\n");
    leaks += t.leaks;
  }
  std::printf("leak: %zu packets judged against %zu committed sets, %d leaks\n", caps.size(), sets.size(), leaks);
  return leaks == 0 ? 0 : 1;
}

}  // namespace
}  // namespace numir

int main(int argc, char** argv) { return numir::run(argc, argv); }
