#include "internal/splitcore/sets.h"

#include <algorithm>
#include <unordered_set>

namespace numir::splitcore {

bool IsDirect(const Policy& set, const Address& ip) {
  return std::any_of(set.begin(), set.end(), [&](const Prefix& p) { return p.ContainsIP(ip); });
}

Policy WithPins(const Policy& set, const std::vector<std::string>& pins) {
  if (pins.empty()) return set;
  Policy added;
  std::unordered_set<std::string> seen;
  for (const std::string& pin : pins) {
    std::optional<Address> ip = ParseAddr(pin);
    if (!ip || IsDirect(set, *ip)) continue;
    Prefix host = NewPrefix(*ip, static_cast<int>(ip->size()) * 8);
    if (seen.insert(host.key()).second) added.push_back(host);
  }
  if (added.empty()) return set;
  Policy out = set;
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

namespace {

Policy CollapseFamily(const Policy& set, bool v6) {
  Policy members;
  std::unordered_set<std::string> seen;
  for (const Prefix& p : set) {
    if (p.V6() == v6 && seen.insert(p.key()).second) members.push_back(p);
  }
  std::stable_sort(members.begin(), members.end(), [](const Prefix& a, const Prefix& b) {
    if (a.Addr != b.Addr) return a.Addr < b.Addr;
    return a.Bits < b.Bits;
  });
  Policy list;
  for (const Prefix& p : members) {
    if (!list.empty() && list.back().ContainsPrefix(p)) continue;
    list.push_back(p);
  }
  for (bool merged = true; merged;) {
    merged = false;
    Policy next;
    next.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      if (i + 1 < list.size()) {
        const Prefix& a = list[i];
        const Prefix& b = list[i + 1];
        if (a.Bits == b.Bits && a.Bits > 0) {
          Prefix parent = NewPrefix(a.Addr, a.Bits - 1);
          if (parent.ContainsPrefix(a) && parent.ContainsPrefix(b) && !a.ContainsIP(b.Addr)) {
            next.push_back(parent);
            ++i;
            merged = true;
            continue;
          }
        }
      }
      next.push_back(list[i]);
    }
    list = std::move(next);
  }
  return list;
}

}  // namespace

Policy Collapsed(const Policy& set) {
  Policy out = CollapseFamily(set, false);
  Policy v6 = CollapseFamily(set, true);
  out.insert(out.end(), v6.begin(), v6.end());
  return out;
}

std::pair<Policy, Policy> Protecting(const Policy& set, const std::vector<Address>& addrs) {
  if (addrs.empty()) return {set, {}};
  Policy refused;
  std::unordered_set<std::string> keys;
  for (const Prefix& p : set) {
    bool holds = std::any_of(addrs.begin(), addrs.end(), [&](const Address& a) { return p.ContainsIP(a); });
    if (holds) {
      refused.push_back(p);
      keys.insert(p.key());
    }
  }
  if (refused.empty()) return {set, {}};
  Policy kept;
  for (const Prefix& p : set) {
    if (!keys.contains(p.key())) kept.push_back(p);
  }
  return {kept, refused};
}

Policy Minus(const Policy& set, const Policy& reserved) {
  if (reserved.empty()) return set;
  Policy out;
  for (const Prefix& p : set) {
    bool hit = std::any_of(reserved.begin(), reserved.end(), [&](const Prefix& r) { return p.Overlaps(r); });
    if (!hit) out.push_back(p);
  }
  return out;
}

Policy V4(const Policy& set) {
  Policy out;
  for (const Prefix& p : set) {
    if (!p.V6()) out.push_back(p);
  }
  return out;
}

bool complementWalk(const Prefix& node, const Policy& members, Policy& out, int budget) {
  if (members.empty()) {
    out.push_back(node);
    return static_cast<long long>(out.size()) > budget;
  }
  for (const Prefix& m : members) {
    if (m.ContainsPrefix(node)) return false;  // direct: nothing to route
  }
  std::optional<std::pair<Prefix, Prefix>> halves = node.Halves();
  if (!halves) return false;  // a full-width node inside a member never gets here
  for (const Prefix* half : {&halves->first, &halves->second}) {
    Policy inside;
    for (const Prefix& m : members) {
      if (m.Overlaps(*half)) inside.push_back(m);
    }
    if (complementWalk(*half, inside, out, budget)) return true;
  }
  return false;
}

std::optional<Policy> Complement(const Policy& set, bool v6, int budget) {
  Policy members;
  for (const Prefix& p : set) {
    if (p.V6() == v6) members.push_back(p);
  }
  const Prefix& root = v6 ? DefaultV6() : DefaultV4();
  if (members.empty()) return Policy{root};
  Policy out;
  if (complementWalk(root, members, out, budget)) return std::nullopt;
  return out;
}

}  // namespace numir::splitcore
