/*
 * Renders filters and sublayers as the text of an nftables script that rebuilds one inet table; it
 * runs nothing and keeps no state between calls. NftMirror sorts the filters into four base chains
 * by layer, then into one chain per sublayer, ordered by weight. matchOf turns each filter's
 * conditions into nftables expressions, using the caller's lookups for interface names and
 * accounts. Neighbours that joinable accepts grow into one rule, which matchText prints once no
 * further filter fits it.
 */
#include "internal/windowswfp/fakefwp/nftmirror.h"

#include <algorithm>
#include <bit>
#include <map>

#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/windowswfp/rules.h"
#include "internal/windowswfp/wfp_guids.h"

namespace numir::windowswfp::fakefwp {

namespace {

struct LayerPlace {
  GUID key;
  bool v6;
  bool in;
  bool transport;
};

// A layer that is not in this table has no counterpart in the script, and filters on it are left
// out without a note.
constexpr LayerPlace kPlaces[] = {
    {keys::kLayerAleAuthConnectV4, false, false, false},   {keys::kLayerAleAuthConnectV6, true, false, false},
    {keys::kLayerAleAuthRecvAcceptV4, false, true, false}, {keys::kLayerAleAuthRecvAcceptV6, true, true, false},
    {keys::kLayerOutboundTransportV4, false, false, true}, {keys::kLayerOutboundTransportV6, true, false, true},
    {keys::kLayerInboundTransportV4, false, true, true},   {keys::kLayerInboundTransportV6, true, true, true},
};

const LayerPlace* placeOf(const GUID& layer) {
  for (const auto& p : kPlaces) {
    if (p.key == layer) return &p;
  }
  return nullptr;
}

// A quote, backslash or control character becomes an apostrophe, so a filter name can neither end
// the string early nor start a new line of the script: a"b is written as "a'b". Only the first 120
// bytes are kept.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s.substr(0, 120)) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(c == '"' || c == '\\' || u < 0x20 ? '\'' : c);
  }
  return out + "\"";
}

std::string addrText(const FakeCond& c, bool v6) {
  if (!v6) {
    auto n = static_cast<uint32_t>(c.Num);
    int bits = std::popcount(c.Mask);
    return base::Sprintf("%d.%d.%d.%d/%d", static_cast<int64_t>(n >> 24), static_cast<int64_t>((n >> 16) & 0xFF),
                         static_cast<int64_t>((n >> 8) & 0xFF), static_cast<int64_t>(n & 0xFF),
                         static_cast<int64_t>(bits));
  }
  auto a = base::IPAddr::From16(c.Addr);
  // For v6 the Mask field already holds the prefix length.
  return a.String() + "/" + std::to_string(c.Mask);
}

// One filter's match: its expressions in order, each a left-hand side and its values; none
// when a condition cannot match on this machine.
struct Expr {
  std::string what;
  std::vector<std::string> values;
  bool operator==(const Expr&) const = default;
};
struct Match {
  std::string family;
  std::vector<Expr> exprs;
};

// Conditions on one field are alternatives and become the values of one expression; different
// fields must all hold and become separate expressions. A filter without conditions yields the
// family alone, which matches everything of that family.
std::optional<Match> matchOf(const FakeFilter& f, const LayerPlace& at, const NftNames& names) {
  std::map<std::string, std::vector<const FakeCond*>> by_field;
  // Keeps the fields in the order the filter first names them, because the map would order them by
  // the raw bytes of their GUIDs.
  std::vector<std::string> order;
  auto field_key = [](const GUID& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); };
  for (const auto& c : f.Conds) {
    auto k = field_key(c.Field);
    if (!by_field.count(k)) order.push_back(k);
    by_field[k].push_back(&c);
  }
  bool icmp_only = false;
  for (const auto& c : f.Conds) {
    if (c.Field == keys::kCondIPProtocol) icmp_only = c.Num == 1 || c.Num == 58;
  }
  // The first pass leaves the answer of the last protocol condition, and this one withdraws it if
  // any other protocol is listed. With protocols 6 and 1 the first pass ends true and this one
  // makes it false, so the local port stays a port and is not read as an ICMP type.
  for (const auto& c : f.Conds) {
    if (c.Field == keys::kCondIPProtocol && c.Num != 1 && c.Num != 58) icmp_only = false;
  }
  Match out;
  out.family = at.v6 ? "meta nfproto ipv6" : "meta nfproto ipv4";
  const std::string ip = at.v6 ? "ip6" : "ip";
  for (const auto& k : order) {
    const auto& cs = by_field[k];
    const GUID& field = cs.front()->Field;
    std::string what;
    std::vector<std::string> values;
    for (const FakeCond* c : cs) {
      if (field == keys::kCondIPRemoteAddress) {
        // The remote end is the destination of what is sent and the source of what arrives; ports
        // and interfaces swap with direction in the same way.
        what = ip + (at.in ? " saddr" : " daddr");
        values.push_back(addrText(*c, at.v6));
      } else if (field == keys::kCondIPLocalAddress) {
        what = ip + (at.in ? " daddr" : " saddr");
        values.push_back(addrText(*c, at.v6));
      } else if (field == keys::kCondIPProtocol) {
        what = "meta l4proto";
        values.push_back(std::to_string(c->Num));
      } else if (field == keys::kCondIPRemotePort) {
        what = at.in ? "th sport" : "th dport";
        values.push_back(std::to_string(c->Num));
      } else if (field == keys::kCondIPLocalPort) {
        // ICMP carries its type in the local-port field.
        what = icmp_only ? (at.v6 ? "icmpv6 type" : "icmp type") : (at.in ? "th dport" : "th sport");
        values.push_back(std::to_string(c->Num));
      } else if (field == keys::kCondIPLocalInterface) {
        what = at.in ? "iifname" : "oifname";
        std::string name = names.ifname ? names.ifname(c->Num) : "";
        // An interface with no name here adds no value, so a filter that names only such
        // interfaces ends up as one that never matches.
        if (!name.empty()) values.push_back(quoted(name));
      } else if (field == keys::kCondFlags) {
        what = at.in ? "iifname" : "oifname";
        if (c->Num == kFlagIsLoopback) values.push_back("\"lo\"");
      } else if (field == keys::kCondAleAppID) {
        // Only what a socket of this machine sends names its account.
        what = "meta skuid";
        // On inbound layers no account is looked up, so a filter with an app condition there never
        // matches.
        auto uid = (!at.in && names.uid) ? names.uid(c->Blob) : std::nullopt;
        if (uid) values.push_back(std::to_string(*uid));
      }
    }
    // With values sorted and made unique, two expressions compare equal whatever the order of
    // their conditions, which joinable relies on. Two app IDs that map to one account also
    // collapse into one value.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    // The whole filter is given up when a field is unknown or none of its values could be
    // translated: leaving out just that expression would make the rule match more than the filter
    // does. If some values remain they are kept, as they are alternatives.
    if (what.empty() || values.empty()) return std::nullopt;
    out.exprs.push_back({std::move(what), std::move(values)});
  }
  return out;
}

std::string matchText(const Match& m) {
  std::string out = m.family;
  for (const Expr& e : m.exprs) {
    out += " " + e.what + " ";
    if (e.values.size() == 1) {
      out += e.values.front();
    } else {
      out += "{ ";
      for (size_t i = 0; i < e.values.size(); ++i) out += (i ? ", " : "") + e.values[i];
      out += " }";
    }
  }
  return out;
}

// Two neighbours in a chain with one verdict that differ only in the addresses of one
// expression match as one rule with the union of those addresses: between them no other rule
// can decide, so the chain decides the same. The one address expression where they differ, or
// -1 when they cannot join.
int joinable(const Match& a, const Match& b) {
  if (a.family != b.family || a.exprs.size() != b.exprs.size()) return -1;
  int differs = -1;
  for (size_t i = 0; i < a.exprs.size(); ++i) {
    if (a.exprs[i] == b.exprs[i]) continue;
    // A second difference rules the join out, since the union would match mixtures: source A to B
    // joined with source C to D would also match A to D. Ports and other fields that differ are
    // not joined either. Identical matches leave differs at -1 and stay separate rules.
    if (differs >= 0 || a.exprs[i].what != b.exprs[i].what || a.exprs[i].what.find("addr") == std::string::npos)
      return -1;
    differs = static_cast<int>(i);
  }
  return differs;
}

}  // namespace

std::string NftMirror(const std::vector<FakeFilter>& filters, const std::vector<FakeSubLayer>& sublayers,
                      const NftNames& names) {
  struct Sub {
    uint16_t weight = 0;
    // A filter whose sublayer is not in the list keeps weight 0 and this highest sequence, so its
    // sublayer sorts last.
    uint64_t seq = UINT64_MAX;
    GUID key;
  };
  auto subOf = [&](const GUID& k) {
    Sub s;
    s.key = k;
    for (const auto& sl : sublayers) {
      if (sl.Key == k) {
        s.weight = sl.Weight;
        s.seq = sl.Seq;
      }
    }
    return s;
  };
  // The four base chains: what a socket sends, what arrives, and the per-packet layers of each.
  struct Base {
    const char* name;
    const char* hook;
    int priority;
    bool in, transport;
  };
  // Lower priorities run first on a hook, so the per-packet chains at 10 see only what the chains
  // at 0 let through. An accept at priority 0 does not skip them, while a drop is final.
  constexpr Base kBases[] = {
      {"out", "output", 0, false, false},
      {"in", "input", 0, true, false},
      {"out_packet", "output", 10, false, true},
      {"in_packet", "input", 10, true, true},
  };
  const std::string t = names.table.empty() ? "numir_lab" : names.table;
  std::string body;
  std::string chains;
  for (const Base& b : kBases) {
    // The sublayers this base chain meets, in the classifier's order.
    std::vector<Sub> subs;
    for (const auto& f : filters) {
      const LayerPlace* at = placeOf(f.Layer);
      if (!at || at->in != b.in || at->transport != b.transport) continue;
      if (std::none_of(subs.begin(), subs.end(), [&](const Sub& s) { return s.key == f.SubLayer; })) {
        subs.push_back(subOf(f.SubLayer));
      }
    }
    std::sort(subs.begin(), subs.end(), [](const Sub& a, const Sub& c) {
      return a.weight != c.weight ? a.weight > c.weight : a.seq < c.seq;
    });
    std::string base = base::Sprintf("  chain %s {\n    type filter hook %s priority %d; policy accept;\n", b.name,
                                     b.hook, static_cast<int64_t>(b.priority));
    // The connection layer judges arriving connections, not each packet, so replies to what this
    // machine opened must pass before the sublayer chains. The per-packet chain has no such rule
    // and tests every arriving packet.
    if (b.in && !b.transport) base += "    ct state established,related accept\n";
    for (size_t i = 0; i < subs.size(); ++i) {
      std::string chain = base::Sprintf("%s_%d", b.name, static_cast<int64_t>(i));
      base += "    jump " + chain + "\n";
      std::vector<const FakeFilter*> fs;
      for (const auto& f : filters) {
        const LayerPlace* at = placeOf(f.Layer);
        if (at && at->in == b.in && at->transport == b.transport && f.SubLayer == subs[i].key) fs.push_back(&f);
      }
      // At equal weight a block comes before a permit; other ties keep the order of the input.
      std::stable_sort(fs.begin(), fs.end(), [](const FakeFilter* a, const FakeFilter* c) {
        if (a->Weight != c->Weight) return a->Weight > c->Weight;
        return a->Action == abi::FWP_ACTION_BLOCK && c->Action != abi::FWP_ACTION_BLOCK;
      });
      // Filters that join (the policy's direct prefixes, a few hundred of them) are one rule
      // with a set of addresses: nftables takes a rule's time per rule, and every commit
      // replaces the table.
      std::string rules;
      std::optional<Match> open;
      std::string open_verdict, open_name;
      size_t joined = 0;
      // Which expression the open rule has grown at, or -1 before its first join; later filters
      // must differ at the same one.
      int open_at = -1;
      auto close = [&] {
        if (!open) return;
        // Three joined filters leave joined at 2, so the comment reads as the first one's name
        // "and 2 more".
        std::string name = joined == 0 ? open_name : base::Sprintf("%s and %d more", open_name, static_cast<int64_t>(joined));
        rules += "    " + matchText(*open) + " counter " + open_verdict + " comment " + quoted(name) + "\n";
        open.reset();
        joined = 0;
        open_at = -1;
      };
      for (const FakeFilter* f : fs) {
        auto m = matchOf(*f, *placeOf(f->Layer), names);
        if (!m) {
          // The pending rule is written first, so that the script keeps the order of the filters.
          close();
          rules += "    # never matches on this machine: " + quoted(f->Name) + "\n";
          continue;
        }
        // A drop ends the packet's path. Accept ends this base chain, so lower sublayers can no
        // longer block it. Return only leaves the sublayer's chain, and the next jump lets a lower
        // sublayer still decide otherwise.
        const char* verdict = f->Action == abi::FWP_ACTION_BLOCK                           ? "drop"
                              : (f->Flags & abi::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT) != 0 ? "accept"
                                                                                           : "return";
        if (open && open_verdict == verdict) {
          int at = joinable(*open, *m);
          if (at >= 0 && (open_at < 0 || at == open_at)) {
            auto& vs = open->exprs[static_cast<size_t>(at)].values;
            for (auto& v : m->exprs[static_cast<size_t>(at)].values) {
              // An address already in the set is not repeated, but its filter still counts as
              // joined.
              if (std::find(vs.begin(), vs.end(), v) == vs.end()) vs.push_back(std::move(v));
            }
            open_at = at;
            ++joined;
            continue;
          }
        }
        close();
        open = std::move(*m);
        open_verdict = verdict;
        open_name = f->Name;
      }
      close();
      chains += "  chain " + chain + " {\n" + rules + "  }\n";
    }
    body += base + "  }\n";
  }
  // Made first so that the delete never fails, then replaced whole in one transaction.
  return "table inet " + t + "\ndelete table inet " + t + "\ntable inet " + t + " {\n" + chains + body + "}\n";
}

}  // namespace numir::windowswfp::fakefwp
