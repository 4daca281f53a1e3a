/*
 * Builds the list of addresses and routes that sends traffic into a tunnel interface, and gives
 * plans and rows their text, keys and digest. Build turns the profile's inner addresses into
 * address rows, the split policy into tunnel routes and the pins into host routes over the
 * physical hop, then sorts them and fills in Meta. A problem that would leave the plan incomplete
 * ends in an error, apart from IPv6 without an inner address, which is withheld and explained.
 * LabHostRoute makes a minimal plan of one address and one route. The digest is taken last,
 * because it depends on the rows and their order.
 */
#include "internal/windowsroute/plan.h"

#include <algorithm>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/splitcore/ipprefix.h"

namespace numir::windowsroute {
namespace {

std::string HopText(const base::IPAddr& a) { return a.IsValid() ? a.String() : "on-link"; }

const char kV6Explanation[] =
    "IPv6 is NOT routed into the tunnel because the profile assigned no address inside it; the fail-closed "
    "layer blocks foreign IPv6 instead";

}  // namespace

std::string Hop::String() const {
  return base::Sprintf("luid=%#x ifIndex=%d via %s", LUID, Index, HopText(NextHop));
}

// Identity of a row for removing duplicates, sorting and matching against the ledger. Index and
// Reason are left out, so a change in either does not make it another row.
std::string Address::Key() const { return base::Sprintf("addr/%#x/%s", LUID, Prefix.String()); }

std::string Address::String() const { return base::Sprintf("%s on luid %#x (%s)", Prefix.String(), LUID, Reason); }

std::string Route::Key() const {
  return base::Sprintf("route/%#x/%s/%s", LUID, Dest.String(), NextHop.IsValid() ? NextHop.String() : "");
}

std::string Route::String() const {
  return base::Sprintf("%s via %s on luid %#x metric %d (%s)", Dest.String(), HopText(NextHop), LUID, Metric, Reason);
}

// Hashes the keys in the order the rows stand, so equal plans give equal digests only once they
// are sorted. The metric is added by hand because the key lacks it. The first 8 bytes of the hash
// become 16 hex digits.
std::string Plan::Digest() const {
  std::string text = "numir.windowsroute.v1\n";
  for (const auto& a : Addresses) text += "A " + a.Key() + "\n";
  for (const auto& r : Routes) text += base::Sprintf("R %s %d\n", r.Key(), r.Metric);
  auto h = base::Sha256(base::AsBytes(text));
  return base::HexEncode(std::span<const uint8_t>(h.data(), 8));
}

std::string Plan::String() const {
  std::string out = base::Sprintf(
      "route plan %s: mode=%s %d addresses, %d routes (%d into the tunnel, %d pinned outside it); %d signed direct "
      "prefixes take the machine's own default route; v4=%v v6=%v carriesAll=%v\n",
      Meta.Digest, Meta.Mode, Meta.Addresses, Meta.Routes, Meta.TunnelRows, Meta.PinRows, Meta.DirectPrefixes,
      Meta.V4, Meta.V6, Meta.CarriesAll);
  for (const auto& a : Addresses) out += "  A " + a.String() + "\n";
  int64_t shown = 0;
  for (const auto& r : Routes) {
    // Only tunnel routes are cut short, since a split policy can hold thousands; pins and
    // laboratory routes are all printed. With 10 tunnel routes, 6 are shown and the last line says
    // 4 more.
    if (r.Reason == "tunnel") {
      if (shown >= 6) continue;
      ++shown;
    }
    out += "  R " + r.String() + "\n";
  }
  if (Meta.TunnelRows > shown) out += base::Sprintf("  R ... and %d more tunnel routes\n", Meta.TunnelRows - shown);
  if (!Meta.Explanation.empty()) out += "  NOTE: " + Meta.Explanation + "\n";
  return out;
}

std::string family(const base::IPAddr& a) { return a.Is6() ? "IPv6" : "IPv4"; }

std::string familyName(bool v6) { return v6 ? "IPv6" : "IPv4"; }

base::Result<base::IPPrefix> prefixOf(const splitcore::Prefix& p) { return splitcore::IPPrefixOf(p, "windowsroute"); }

// Builds each key once and sorts the pairs, where sorting the routes directly would format two
// strings for every comparison. The order is that of the text, not of the numeric address.
void sortRoutes(std::vector<Route>& routes) {
  std::vector<std::pair<std::string, Route>> keyed;
  keyed.reserve(routes.size());
  for (auto& r : routes) keyed.emplace_back(r.Key(), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  routes.clear();
  for (auto& [k, r] : keyed) routes.push_back(std::move(r));
}

void sortAddresses(std::vector<Address>& addrs) {
  std::stable_sort(addrs.begin(), addrs.end(), [](const Address& a, const Address& b) { return a.Key() < b.Key(); });
}

// Tells whether the prefixes together reach every IPv4 address, by walking their ranges in order
// and looking for a gap. Overlaps are fine, other families are skipped, and an empty list is
// false.
bool coversV4Space(const std::vector<base::IPPrefix>& prefixes) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const auto& p : prefixes) {
    if (!p.IsValid() || !p.Addr().Is4()) continue;
    auto b = p.Masked().Addr().As4();
    uint64_t start = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    spans.emplace_back(start, start + (uint64_t{1} << (32 - p.Bits())) - 1);
  }
  if (spans.empty()) return false;
  std::sort(spans.begin(), spans.end());
  if (spans[0].first != 0) return false;
  uint64_t end = spans[0].second;
  for (const auto& [s, e] : spans) {
    if (s > end + 1) return false;
    // A range inside an earlier one must not pull the end back.
    end = std::max(end, e);
  }
  return end == 0xffffffffull;
}

base::Result<Plan> Build(const Input& in) {
  if (in.TunnelLUID == 0) {
    return base::Fail(base::NewError(
        "windowsroute: no tunnel interface; a route plan that names no adapter cannot be installed and must not be "
        "pretended"));
  }
  if (in.Inner.empty()) {
    return base::Fail(base::NewError(
        "windowsroute: the profile assigned no address inside the tunnel; an interface with no address cannot source "
        "a packet, so routing into it would blackhole every destination in the plan"));
  }
  Plan plan;
  bool v4 = false, v6 = false;
  std::set<std::string> seen;
  for (const auto& p : in.Inner) {
    if (!p.IsValid()) return base::Fail(base::Errorf("windowsroute: %q is not a prefix", p.String()));
    if (p.Addr().Is4In6()) {
      return base::Fail(base::Errorf(
          "windowsroute: inner address %s is a v4-mapped v6 address; give it as one family or the other",
          p.Addr().String()));
    }
    Address a{in.TunnelLUID, in.TunnelIndex, base::HostPrefix(p.Addr()), "inner"};
    if (!seen.insert(a.Key()).second) continue;
    (p.Addr().Is4() ? v4 : v6) = true;
    plan.Addresses.push_back(std::move(a));
  }
  sortAddresses(plan.Addresses);

  bool withheld = false;
  std::vector<Route> tunnel;
  for (const auto& sp : in.Split.Add) {
    NUMIR_TRY(base::IPPrefix p, prefixOf(sp));
    // The two families differ here: IPv6 without an inner address is left out and noted in Meta,
    // while IPv4 in the same state fails the build.
    if (p.Addr().Is6() && !v6) {
      withheld = true;
      continue;
    }
    if (p.Addr().Is4() && !v4) {
      return base::Fail(base::Errorf(
          "windowsroute: the plan routes %s into the tunnel and the profile assigned no IPv4 address inside it",
          p.String()));
    }
    tunnel.push_back(Route{in.TunnelLUID, in.TunnelIndex, p, {}, 0, "tunnel", std::nullopt});
  }
  if (tunnel.empty()) {
    return base::Fail(base::NewError(
        "windowsroute: the plan routes NOTHING into the tunnel; installing it would leave every destination on the "
        "physical path, which is the exact shape of a silent leak"));
  }

  // Reads the finished tunnel list, so withheld IPv6 routes do not count and an IPv6 pin without a
  // hop is then skipped, not refused.
  auto tunnelled = [&](bool v6_family) {
    return std::any_of(tunnel.begin(), tunnel.end(),
                       [&](const Route& r) { return r.Dest.Addr().Is6() == v6_family; });
  };
  std::vector<Route> pins;
  std::set<std::string> pin_keys;
  for (const auto& a : in.Pins) {
    if (!a.IsValid() || a.IsUnspecified()) return base::Fail(base::NewError("windowsroute: a pin names no address"));
    if (a.Is4In6()) return base::Fail(base::Errorf("windowsroute: pin %s is a v4-mapped v6 address", a.String()));
    if (a.IsLoopback()) {
      return base::Fail(
          base::Errorf("windowsroute: %s is a loopback address and is not an endpoint this device dials", a.String()));
    }
    const Hop& hop = a.Is4() ? in.V4Hop : in.V6Hop;
    // With no tunnel route of its family the endpoint cannot be routed into the tunnel: there
    // is nothing to pin it against.
    if (!hop.Valid() && !tunnelled(a.Is6())) continue;
    if (!hop.Valid()) {
      return base::Fail(base::Errorf(
          "windowsroute: %s must be reached OUTSIDE the tunnel and this machine has no %s path to pin it to; "
          "installing the plan without the pin would route NUMIR's own transport into NUMIR's own tunnel, and the "
          "tunnel would die as soon as it came up",
          a.String(), family(a)));
    }
    Route r{hop.LUID, hop.Index, base::HostPrefix(a), hop.NextHop, 0, "pin", std::nullopt};
    // An endpoint listed twice gives the same hop and key, so one row is kept.
    if (!pin_keys.insert(r.Key()).second) continue;
    pins.push_back(std::move(r));
  }

  int64_t ceiling = in.MaxRoutes == 0 ? kDefaultMaxRoutes : in.MaxRoutes;
  // Counted after duplicates and withheld routes are gone. A plan of exactly the ceiling passes; a
  // MaxRoutes of 0 selects the default.
  int64_t need = static_cast<int64_t>(tunnel.size() + pins.size());
  if (need > ceiling) {
    return base::Fail(base::Errorf(
        "windowsroute: the plan needs %d routes and the ceiling is %d; refusing to install a truncated split policy, "
        "because the destinations that fell off the end would leave the tunnel and nobody would be told",
        need, ceiling));
  }

  // Direct prefixes produce no routes; they only feed the count and the coverage test below. One
  // that does not convert is left out, while one in Split.Add ends the build.
  std::vector<base::IPPrefix> direct;
  for (const auto& sp : in.Split.Direct) {
    auto p = prefixOf(sp);
    if (p) direct.push_back(*p);
  }

  // Both counts are taken before the lists are moved from.
  int64_t tunnel_rows = static_cast<int64_t>(tunnel.size());
  int64_t pin_rows = static_cast<int64_t>(pins.size());
  plan.Routes = std::move(tunnel);
  for (auto& r : pins) plan.Routes.push_back(std::move(r));
  sortRoutes(plan.Routes);

  std::vector<base::IPPrefix> cover;
  for (const auto& r : plan.Routes) {
    if (r.Reason == "tunnel" && r.Dest.Addr().Is4()) cover.push_back(r.Dest);
  }
  for (const auto& p : direct) {
    if (p.Addr().Is4()) cover.push_back(p);
  }

  PlanMeta& m = plan.Meta;
  m.Mode = in.Split.Mode;
  m.TunnelLUID = in.TunnelLUID;
  m.Addresses = static_cast<int64_t>(plan.Addresses.size());
  m.Routes = tunnel_rows + pin_rows;
  m.TunnelRows = tunnel_rows;
  m.PinRows = pin_rows;
  m.DirectPrefixes = static_cast<int64_t>(direct.size());
  m.V4 = v4;
  m.V6 = v6;
  m.Scoped = false;
  m.CarriesAll = coversV4Space(cover);
  m.V6Withheld = withheld;
  // Needs the sorted rows; a route added or reordered after this would leave the stored digest
  // stale.
  m.Digest = plan.Digest();
  if (withheld) m.Explanation = kV6Explanation;
  return plan;
}

base::Result<Plan> LabHostRoute(const base::IPAddr& dest, const base::IPPrefix& inner, uint64_t tunnel_luid,
                                uint32_t tunnel_index) {
  if (tunnel_luid == 0) return base::Fail(base::NewError("windowsroute: no tunnel interface"));
  if (!dest.IsValid() || !inner.IsValid()) {
    return base::Fail(base::NewError("windowsroute: a laboratory plan needs a destination and an inner address"));
  }
  // Without this check the route would be of one family and the only source address of the other.
  if (dest.Is4() != inner.Addr().Is4()) {
    return base::Fail(
        base::NewError("windowsroute: the laboratory destination and the inner address are different families"));
  }
  Plan plan;
  plan.Addresses.push_back(Address{tunnel_luid, tunnel_index, base::HostPrefix(inner.Addr()), "inner"});
  // The reason "lab" keeps this row out of the tunnel count and the shortened listing in
  // Plan::String.
  plan.Routes.push_back(Route{tunnel_luid, tunnel_index, base::HostPrefix(dest), {}, 0, "lab", std::nullopt});
  PlanMeta& m = plan.Meta;
  m.Mode = "laboratory";
  m.TunnelLUID = tunnel_luid;
  m.Addresses = 1;
  m.Routes = 1;
  m.V4 = inner.Addr().Is4();
  m.V6 = !m.V4;
  // Build sets this to false; the ledger saves it, so a plan read back still tells the two kinds
  // apart.
  m.Scoped = true;
  m.Explanation =
      "one address and one host route, on an adapter that ceases to exist when the tunnel stops; no default route is "
      "touched";
  m.Digest = plan.Digest();
  return plan;
}

}  // namespace numir::windowsroute
