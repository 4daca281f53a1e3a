#include "internal/splitcore/limits.h"

#include <algorithm>

namespace numir::splitcore {

namespace {

constexpr int kNarrowestV4 = 12;
constexpr int kNarrowestV6 = 29;
constexpr uint64_t kMaxV4Addresses = uint64_t{1} << 24;
constexpr int kUnregisteredFloor = 10;
constexpr double kUnregisteredShare = 0.03;

}  // namespace

Policy sortedPrefixes(const Policy& set) {
  Policy out = set;
  std::stable_sort(out.begin(), out.end(), [](const Prefix& a, const Prefix& b) { return a.Addr < b.Addr; });
  return out;
}

bool coveredBySorted(const Policy& sorted, const Prefix& p) {
  auto it = std::upper_bound(sorted.begin(), sorted.end(), p.Addr,
                             [](const Address& a, const Prefix& block) { return a < block.Addr; });
  if (it == sorted.begin()) return false;
  return std::prev(it)->ContainsPrefix(p);
}

Limits Limits::FromTexts(std::string_view v4, std::string_view v6, std::string_view allow,
                         std::string_view deny) {
  Limits l;
  l.V4Registry = sortedPrefixes(Parse(v4).prefixes);
  l.V6Registry = sortedPrefixes(Parse(v6).prefixes);
  l.ForeignAllow = Parse(allow).prefixes;
  l.ForeignDeny = Parse(deny).prefixes;
  return l;
}

bool Limits::Permitted(const Prefix& p) const {
  if (coveredBySorted(p.V6() ? V6Registry : V4Registry, p)) return true;
  return std::any_of(ForeignAllow.begin(), ForeignAllow.end(),
                     [&](const Prefix& a) { return a.ContainsPrefix(p); });
}

std::optional<Prefix> Limits::Anchor(const Prefix& p) const {
  for (const Prefix& a : ForeignDeny) {
    if (a.Overlaps(p)) return a;
  }
  return std::nullopt;
}

std::pair<Policy, Policy> Limits::Registered(const Policy& set) const {
  std::pair<Policy, Policy> out;
  for (const Prefix& p : set) (Permitted(p) ? out.first : out.second).push_back(p);
  return out;
}

std::string Limits::CheckLimits(const Policy& set) const {
  uint64_t total = 0;
  size_t unregistered = 0;
  for (const Prefix& p : set) {
    if (Anchor(p)) return "anchor";
    if (!p.V6()) {
      if (p.Bits < kNarrowestV4) return "width";
      total += uint64_t{1} << (32 - p.Bits);
    } else if (p.Bits < kNarrowestV6) {
      return "width";
    }
    if (!Permitted(p)) ++unregistered;
  }
  if (total > kMaxV4Addresses) return "space";
  if (unregistered > kUnregisteredFloor &&
      static_cast<double>(unregistered) > kUnregisteredShare * static_cast<double>(set.size())) {
    return "unregistered";
  }
  return "";
}

const Limits& LimitsLoader::Get() {
  std::call_once(once_, [this] {
    auto text = [this](std::string_view name) { return reader_(name).value_or(std::string_view{}); };
    limits_ = Limits::FromTexts(text("limits/ru-registry-v4.txt"), text("limits/ru-registry-v6.txt"),
                                text("limits/foreign-allow.txt"), text("limits/foreign-deny.txt"));
  });
  return limits_;
}

const Limits& loadLimits() {
  static LimitsLoader loader(EmbeddedFile);
  return loader.Get();
}

bool Permitted(const Prefix& p) { return loadLimits().Permitted(p); }
std::optional<Prefix> Anchor(const Prefix& p) { return loadLimits().Anchor(p); }
std::pair<Policy, Policy> Registered(const Policy& set) { return loadLimits().Registered(set); }
std::string CheckLimits(const Policy& set) { return loadLimits().CheckLimits(set); }

}  // namespace numir::splitcore
