/*
 * Puts addresses and routes on an interface through the IP Helper calls, takes them off again and
 * reads the live tables. Apply works through a Diff: addresses first, each awaited until usable,
 * then new routes, then removals. Remove takes down a whole Plan, routes before addresses. Both
 * stop at the first real failure and return the counts so far beside the error, with nothing
 * rolled back. A foreign route that is in the way is adopted: its old metric is kept in the Route,
 * and delRoute writes it back instead of deleting the row.
 */
#include "internal/windowsroute/install.h"

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::windowsroute {
namespace {

using iphelper::kAfInet;
using iphelper::kAfInet6;

base::Error Win(uint32_t code) { return iphelper::WinError(code); }

// An error that carries no system code matches nothing and so counts as a real failure.
bool HasCode(const base::Error& err, std::initializer_list<int64_t> codes) {
  auto c = base::OSCode(err);
  return c && std::find(codes.begin(), codes.end(), *c) != codes.end();
}

// Holds a reference to the clock, which must outlive it.
class Stopwatch {
 public:
  explicit Stopwatch(base::Clock& c) : c_(c), start_(c.Monotonic()) {}
  base::Duration Elapsed() const { return c_.Monotonic() - start_; }

 private:
  base::Clock& c_;
  base::MonoTime start_;
};

}  // namespace

// Apply counts a route as added or as replaced, never both: one created and one overwritten print
// as "+1 routes (1 replaced)".
std::string Result::String() const {
  return base::Sprintf("+%d addr +%d routes (%d replaced) -%d routes -%d addr in %s", AddedAddresses, AddedRoutes,
                       ReplacedRoutes, RemovedRoutes, RemovedAddresses, Elapsed.Round(base::Millisecond).String());
}

// Codes that a removal takes as already done: Apply and Remove pass over the row without counting
// it. The list is wider than errInterfaceGone by 87, so the two are not interchangeable.
bool isGone(const base::Error& err) { return HasCode(err, {1168, 2, 87}); }
bool errInterfaceGone(const base::Error& err) { return HasCode(err, {2, 1168}); }

// The unspecified address in a row means on-link and comes back as an invalid IPAddr, the reverse
// of what rowOf does. Without this, an on-link route read from the table would not compare equal
// to the planned one.
base::IPAddr nextHopOf(const iphelper::MibIpForwardRow2& row) {
  base::IPAddr a = iphelper::AddrOf(row.NextHop);
  if (!a.IsValid() || a.IsUnspecified()) return {};
  return a;
}

// Returns the IPv4 and IPv6 MTU. The cap comes before the casts, so a large value cannot be cut
// off: 0 gives 1380 and 1380, 1000 gives 1000 and 1280, 500 gives 576 and 1280, 100000 gives 65535
// twice.
std::pair<uint32_t, uint32_t> AdapterMTUs(int64_t mtu) {
  int64_t base = mtu > 0 ? mtu : 1380;
  base = std::min<int64_t>(base, 65535);
  return {static_cast<uint32_t>(std::max<int64_t>(base, 576)), static_cast<uint32_t>(std::max<int64_t>(base, 1280))};
}

IPHelper::IPHelper() : IPHelper(iphelper::System(), base::SystemClock()) {}

// An empty sleep falls back to sleeping the thread. With a clock that does not move by itself, the
// sleep passed in has to advance it, or WaitPreferred can never reach its deadline.
IPHelper::IPHelper(iphelper::Api& api, base::Clock& clock, std::function<void(base::Duration)> sleep)
    : api_(api), clock_(clock), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](base::Duration d) { std::this_thread::sleep_for(d.Chrono()); };
}

iphelper::MibIpForwardRow2 IPHelper::rowOf(const Route& r) {
  iphelper::MibIpForwardRow2 row;
  // Has to run first: it fills the whole row with defaults and would wipe fields set earlier.
  api_.InitializeIpForwardEntry(&row);
  row.InterfaceLuid = r.LUID;
  row.InterfaceIndex = r.Index;
  base::IPPrefix dest = r.Dest.Masked();
  row.DestinationPrefix.Prefix = iphelper::SockaddrOf(dest.Addr());
  // A negative length would wrap in the cast, -1 becoming 255.
  row.DestinationPrefix.PrefixLength = static_cast<uint8_t>(std::max(dest.Bits(), 0));
  if (r.NextHop.IsValid()) {
    row.NextHop = iphelper::SockaddrOf(r.NextHop);
  } else {
    // An on-link route still needs a next hop of the destination's own family.
    row.NextHop = iphelper::SockaddrOf(r.Dest.Addr().Is6() ? base::IPAddr::IPv6Unspecified()
                                                           : base::IPAddr::IPv4Unspecified());
  }
  row.Metric = r.Metric;
  row.Protocol = iphelper::kProtoNetmgmt;
  return row;
}

iphelper::MibUnicastIpAddressRow IPHelper::addrRowOf(const Address& a) {
  iphelper::MibUnicastIpAddressRow row;
  api_.InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = a.LUID;
  row.InterfaceIndex = a.Index;
  // Unlike a route's destination, the address keeps its host bits; the prefix length travels
  // separately.
  row.Address = iphelper::SockaddrOf(a.Prefix.Addr());
  row.OnLinkPrefixLength = static_cast<uint8_t>(std::max(a.Prefix.Bits(), 0));
  row.PrefixOrigin = iphelper::kOriginManual;
  row.SuffixOrigin = iphelper::kOriginManual;
  row.ValidLifetime = iphelper::kInfinite;
  row.PreferredLifetime = iphelper::kInfinite;
  return row;
}

// An address that already exists counts as success, with its row left as it is, so the same Diff
// can be applied again.
base::Status IPHelper::addAddress(const Address& a) {
  auto row = addrRowOf(a);
  uint32_t st = api_.CreateUnicastIpAddressEntry(&row);
  if (st == 0 || st == iphelper::kErrorObjectAlreadyExists) return base::Ok();
  return base::Fail(base::Errorf("windowsroute: CreateUnicastIpAddressEntry(%s): %w", a.String(), Win(st)));
}

base::Status IPHelper::delAddress(const Address& a) {
  auto row = addrRowOf(a);
  uint32_t st = api_.DeleteUnicastIpAddressEntry(&row);
  if (st == 0) return base::Ok();
  return base::Fail(base::Errorf("windowsroute: DeleteUnicastIpAddressEntry(%s): %w", a.String(), Win(st)));
}

// Returns false when the row was created and true when an existing one was overwritten. On
// adoption it also sets r.Adopted, so the caller's copy carries the old metric.
base::Result<bool> IPHelper::addRoute(Route& r, const std::set<std::string>& named, const AdoptFn& adopt) {
  auto row = rowOf(r);
  uint32_t st = api_.CreateIpForwardEntry2(&row);
  if (st == 0) return false;
  if (st != iphelper::kErrorObjectAlreadyExists) {
    return base::Fail(base::Errorf("windowsroute: CreateIpForwardEntry2(%s): %w", r.String(), Win(st)));
  }
  // Rows in named are already ours, and a set Adopted already holds the first metric. Reading
  // again in either case could record our own metric as the one to give back.
  if (!named.contains(r.Key()) && !r.Adopted) {
    // Somebody else's row: remember what it was before it becomes ours, so that retracting
    // the plan gives it back instead of deleting it.
    auto existing = rowOf(r);
    // Reads into a second row, because the call overwrites what it is given and row must keep the
    // wanted metric for the Set below.
    uint32_t g = api_.GetIpForwardEntry2(&existing);
    if (g != 0) return base::Fail(base::Errorf("windowsroute: GetIpForwardEntry2(%s): %w", r.String(), Win(g)));
    r.Adopted = existing.Metric;
    // Runs while the foreign metric is still in the table: if adopt fails, the row has not been
    // touched.
    if (adopt) NUMIR_TRY_STATUS(adopt(r));
  }
  st = api_.SetIpForwardEntry2(&row);
  if (st != 0) return base::Fail(base::Errorf("windowsroute: SetIpForwardEntry2(%s): %w", r.String(), Win(st)));
  return true;
}

// A route adopted at metric 25 and overwritten with 5 goes back to 25 and stays in the table; one
// that was created is deleted. A missing row comes back as an error, which the callers sort out
// with isGone.
base::Status IPHelper::delRoute(const Route& r) {
  auto row = rowOf(r);
  if (r.Adopted) {
    row.Metric = *r.Adopted;
    uint32_t st = api_.SetIpForwardEntry2(&row);
    if (st == 0) return base::Ok();
    return base::Fail(base::Errorf("windowsroute: SetIpForwardEntry2(%s): %w", r.String(), Win(st)));
  }
  uint32_t st = api_.DeleteIpForwardEntry2(&row);
  if (st == 0) return base::Ok();
  return base::Fail(base::Errorf("windowsroute: DeleteIpForwardEntry2(%s): %w", r.String(), Win(st)));
}

// Yields true once the address is preferred, false when the limit passes, and an error when the
// row cannot be read. The state is read before the deadline is checked, so even a limit of 0 gets
// one look.
base::Result<bool> IPHelper::WaitPreferred(const Address& a, base::Duration limit) {
  base::MonoTime deadline = clock_.Monotonic() + limit;
  for (;;) {
    // Built anew on each pass, since the call fills the row with what it found.
    auto row = addrRowOf(a);
    uint32_t st = api_.GetUnicastIpAddressEntry(&row);
    if (st != 0) {
      return base::Fail(base::Errorf("windowsroute: GetUnicastIpAddressEntry(%s): %w", a.String(), Win(st)));
    }
    if (row.DadState == iphelper::kDadPreferred) return true;
    if (clock_.Monotonic() > deadline) return false;
    sleep_(100 * base::Millisecond);
  }
}

// Records foreign metrics in the Diff before Apply changes anything. A route marked here is not
// adopted a second time by addRoute, so Apply neither calls adopt for it nor lists it in
// Result::Adopted. Routes not in the table stay unmarked and will be created.
base::Status IPHelper::AdoptExisting(Diff& d) {
  for (auto& r : d.AddRoutes) {
    if (d.NamedRoutes.contains(r.Key()) || r.Adopted) continue;
    auto row = rowOf(r);
    uint32_t st = api_.GetIpForwardEntry2(&row);
    if (st == iphelper::kErrorNotFound || st == iphelper::kErrorFileNotFound) continue;
    if (st != 0) return base::Fail(base::Errorf("windowsroute: GetIpForwardEntry2(%s): %w", r.String(), Win(st)));
    r.Adopted = row.Metric;
  }
  return base::Ok();
}

std::pair<Result, base::Error> IPHelper::Apply(const Diff& d, const AdoptFn& adopt) {
  Stopwatch sw(clock_);
  Result res;
  // Moves res out, so it may only be called as part of a return.
  auto done = [&](base::Error err) {
    res.Elapsed = sw.Elapsed();
    return std::pair<Result, base::Error>{std::move(res), std::move(err)};
  };
  for (const auto& a : d.AddAddresses) {
    if (auto st = addAddress(a); !st) return done(st.error());
    ++res.AddedAddresses;
    // Routes must wait for this: until the address is preferred, traffic sent into the tunnel has
    // no usable source.
    auto ok = WaitPreferred(a, kPreferredLimit);
    if (!ok) {
      return done(base::Errorf("windowsroute: waiting for %s to leave the Tentative state: %w", a.String(), ok.error()));
    }
    if (!*ok) {
      return done(base::Errorf(
          "windowsroute: %s did not leave the Tentative state within %s; duplicate address detection has not "
          "finished, so nothing can be sourced from the tunnel and a route into it would blackhole",
          a.String(), kPreferredLimit.String()));
    }
  }
  for (const auto& want : d.AddRoutes) {
    // A copy, because the Diff is const and addRoute writes the adopted metric into the route.
    Route r = want;
    bool had = r.Adopted.has_value();
    auto replaced = addRoute(r, d.NamedRoutes, adopt);
    if (!replaced) return done(replaced.error());
    // Lists what this call adopted; a route that came in with its metric already recorded is left
    // out.
    if (r.Adopted && !had) res.Adopted.push_back(r);
    ++(*replaced ? res.ReplacedRoutes : res.AddedRoutes);
  }
  for (const auto& r : d.RemoveRoutes) {
    auto st = delRoute(r);
    if (st) {
      ++res.RemovedRoutes;
    } else if (!isGone(st.error())) {
      return done(st.error());
    }
  }
  for (const auto& a : d.RemoveAddresses) {
    auto st = delAddress(a);
    if (st) {
      ++res.RemovedAddresses;
    } else if (!isGone(st.error())) {
      return done(st.error());
    }
  }
  return done(base::Error());
}

// Safe to repeat after a partial failure: rows already gone are passed over and the rest is
// removed.
std::pair<Result, base::Error> IPHelper::Remove(const Plan& p) {
  Stopwatch sw(clock_);
  Result res;
  auto done = [&](base::Error err) {
    res.Elapsed = sw.Elapsed();
    return std::pair<Result, base::Error>{std::move(res), std::move(err)};
  };
  for (const auto& r : p.Routes) {
    auto st = delRoute(r);
    if (st) {
      ++res.RemovedRoutes;
    } else if (!isGone(st.error())) {
      return done(st.error());
    }
  }
  for (const auto& a : p.Addresses) {
    auto st = delAddress(a);
    if (st) {
      ++res.RemovedAddresses;
    } else if (!isGone(st.error())) {
      return done(st.error());
    }
  }
  return done(base::Error());
}

base::Result<std::vector<iphelper::MibIpForwardRow2>> IPHelper::forwardTable(uint16_t family) {
  std::vector<iphelper::MibIpForwardRow2> rows;
  uint32_t st = api_.GetIpForwardTable2(family, &rows);
  if (st != 0) return base::Fail(base::Errorf("windowsroute: GetIpForwardTable2: %w", Win(st)));
  return rows;
}

// Reads both families and keeps the rows of one interface. Adopted stays unset, since the table
// does not tell what a row was before.
base::Result<std::vector<Route>> IPHelper::Installed(uint64_t luid) {
  std::vector<Route> out;
  for (uint16_t fam : {kAfInet, kAfInet6}) {
    NUMIR_TRY(auto rows, forwardTable(fam));
    for (const auto& row : rows) {
      if (row.InterfaceLuid != luid) continue;
      uint16_t f = row.DestinationPrefix.Prefix.si_family;
      if (f != kAfInet && f != kAfInet6) continue;
      Route r;
      r.LUID = row.InterfaceLuid;
      r.Index = row.InterfaceIndex;
      r.Dest = base::IPPrefix(iphelper::AddrOf(row.DestinationPrefix.Prefix), row.DestinationPrefix.PrefixLength);
      r.NextHop = nextHopOf(row);
      r.Metric = row.Metric;
      out.push_back(std::move(r));
    }
  }
  sortRoutes(out);
  return out;
}

// Returns the part of the plan that is really in the system. The entries are the plan's own, not
// rebuilt from the table, so an adopted metric survives.
base::Result<Plan> IPHelper::Present(const Plan& p) {
  // The table keeps a destination masked; a plan's row may name it unmasked.
  auto heldKey = [](Route r) {
    r.Dest = r.Dest.Masked();
    return r.Key();
  };
  Plan out;
  out.Meta = p.Meta;
  for (const Address& a : p.Addresses) {
    auto row = addrRowOf(a);
    uint32_t st = api_.GetUnicastIpAddressEntry(&row);
    if (st == iphelper::kErrorNotFound || st == iphelper::kErrorFileNotFound) continue;
    if (st != 0) {
      return base::Fail(base::Errorf("windowsroute: GetUnicastIpAddressEntry(%s): %w", a.String(), Win(st)));
    }
    out.Addresses.push_back(a);
  }
  if (p.Routes.empty()) return out;
  std::set<std::string> held;
  for (uint16_t fam : {kAfInet, kAfInet6}) {
    NUMIR_TRY(auto rows, forwardTable(fam));
    for (const auto& row : rows) {
      uint16_t f = row.DestinationPrefix.Prefix.si_family;
      if (f != kAfInet && f != kAfInet6) continue;
      // Index and Metric are not filled in, so the comparison rests on interface, destination and
      // next hop.
      Route r;
      r.LUID = row.InterfaceLuid;
      r.Dest = base::IPPrefix(iphelper::AddrOf(row.DestinationPrefix.Prefix), row.DestinationPrefix.PrefixLength);
      r.NextHop = nextHopOf(row);
      held.insert(heldKey(r));
    }
  }
  for (const Route& r : p.Routes)
    if (held.contains(heldKey(r))) out.Routes.push_back(r);
  return out;
}

base::Result<Hop> IPHelper::bestDefaultExcluding(bool v6, uint64_t avoid) {
  uint16_t fam = v6 ? kAfInet6 : kAfInet;
  NUMIR_TRY(auto rows, forwardTable(fam));
  // Windows ranks routes by the route's metric plus its interface's: two defaults of
  // metric 0 are told apart by the interfaces (Ethernet before Wi-Fi). An interface whose
  // metric cannot be read ranks after every one that can.
  std::map<uint64_t, uint64_t> if_metric;
  auto interface_metric = [&](uint64_t luid) {
    auto it = if_metric.find(luid);
    if (it != if_metric.end()) return it->second;
    iphelper::MibIpInterfaceRow row;
    api_.InitializeIpInterfaceEntry(&row);
    row.Family = fam;
    row.InterfaceLuid = luid;
    // 2^32 lies above every 32-bit metric, and the 64-bit sum cannot wrap.
    uint64_t m = api_.GetIpInterfaceEntry(&row) == 0 ? row.Metric : (uint64_t{1} << 32);
    if_metric[luid] = m;
    return m;
  };
  // Points into rows, which therefore has to stay unchanged until the return.
  const iphelper::MibIpForwardRow2* best = nullptr;
  uint64_t best_metric = std::numeric_limits<uint64_t>::max();
  for (const auto& row : rows) {
    if (row.DestinationPrefix.PrefixLength != 0 || row.InterfaceLuid == avoid) continue;
    if (row.Metric == iphelper::kInfinite) continue;
    uint64_t m = uint64_t{row.Metric} + interface_metric(row.InterfaceLuid);
    // The lowest sum wins: route 0 on interface metric 50 beats route 30 on interface metric 25,
    // 50 against 55. On a tie the earlier row stays.
    if (m < best_metric) {
      best = &row;
      best_metric = m;
    }
  }
  if (!best) {
    return base::Fail(base::Errorf("windowsroute: this machine has no %s default route outside the NUMIR interface",
                                   familyName(v6)));
  }
  return Hop{best->InterfaceLuid, best->InterfaceIndex, nextHopOf(*best)};
}

base::Result<Hop> IPHelper::BestHopTo(const base::IPAddr& dest, uint64_t avoid) {
  if (!dest.IsValid()) return base::Fail(base::NewError("windowsroute: BestHopTo needs a destination"));
  // The unspecified address asks for "anywhere": the best route to it is the stack's own
  // (Linux answers the loopback), and a socket bound there never reaches the network.
  if (dest.IsUnspecified()) return bestDefaultExcluding(dest.Is6(), avoid);
  // LUID 0, index 0 and a null source leave the choice of interface and source to the stack.
  uint64_t zero = 0;
  iphelper::SockaddrInet dst = iphelper::SockaddrOf(dest);
  iphelper::MibIpForwardRow2 row;
  iphelper::SockaddrInet src;
  uint32_t st = api_.GetBestRoute2(&zero, 0, nullptr, &dst, 0, &row, &src);
  if (st == 0 && row.InterfaceLuid != avoid) return Hop{row.InterfaceLuid, row.InterfaceIndex, nextHopOf(row)};
  // Reached when the lookup fails or its answer leads through avoid. From here only default routes
  // are considered, and the lookup's own error is not reported.
  return bestDefaultExcluding(dest.Is6(), avoid);
}

base::Result<uint64_t> IPHelper::LUIDByAlias(std::string_view alias) {
  // c_str() below would end at an embedded NUL and look up a shorter name than the one asked for.
  if (alias.find('\0') != std::string_view::npos) return base::Fail(base::NewError("invalid argument"));
  std::u16string w = base::UTF8ToUTF16(alias);
  uint64_t luid = 0;
  uint32_t st = api_.ConvertInterfaceAliasToLuid(w.c_str(), &luid);
  if (st != 0) return base::Fail(base::Errorf("windowsroute: ConvertInterfaceAliasToLuid(%q): %w", alias, Win(st)));
  return luid;
}

base::Result<uint32_t> IPHelper::IndexByLUID(uint64_t luid) {
  uint32_t index = 0;
  uint32_t st = api_.ConvertInterfaceLuidToIndex(&luid, &index);
  if (st != 0) return base::Fail(base::Errorf("windowsroute: ConvertInterfaceLuidToIndex(%#x): %w", luid, Win(st)));
  return index;
}

// Returns false, not an error, when the interface does not carry this family. The row is read
// first because the Set writes all of it back, and only the changed fields should differ.
base::Result<bool> IPHelper::setInterfaceMTU(uint64_t luid, uint16_t family, uint32_t mtu) {
  iphelper::MibIpInterfaceRow row;
  api_.InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid = luid;
  uint32_t st = api_.GetIpInterfaceEntry(&row);
  if (st != 0) {
    base::Error e = Win(st);
    if (errInterfaceGone(e)) return false;
    return base::Fail(base::Errorf("windowsroute: GetIpInterfaceEntry(%#x, family %d): %w", luid, family, e));
  }
  row.NlMtu = mtu;
  // Windows can reject an IPv4 row with the SitePrefixLength it has just returned, so it is zeroed
  // before the Set.
  if (family == kAfInet) row.SitePrefixLength = 0;
  st = api_.SetIpInterfaceEntry(&row);
  if (st != 0) {
    return base::Fail(
        base::Errorf("windowsroute: SetIpInterfaceEntry(%#x, family %d, NlMtu %d): %w", luid, family, mtu, Win(st)));
  }
  return true;
}

// Tries both families whatever happens to the first, so a summary can come together with an error.
// An mtu of 1000 gives "IPv4 MTU 1000, IPv6 MTU 1280". A missing IPv6 is mentioned, a missing IPv4
// is silently left out.
std::pair<std::string, base::Error> IPHelper::SetInterfaceMTU(uint64_t luid, int64_t mtu) {
  auto [m4, m6] = AdapterMTUs(mtu);
  auto r4 = setInterfaceMTU(luid, kAfInet, m4);
  auto r6 = setInterfaceMTU(luid, kAfInet6, m6);
  std::vector<std::string> parts;
  if (r4 && *r4) parts.push_back(base::Sprintf("IPv4 MTU %d", m4));
  if (r6) parts.push_back(*r6 ? base::Sprintf("IPv6 MTU %d", m6) : std::string("IPv6 not on the interface"));
  std::string summary;
  for (size_t i = 0; i < parts.size(); ++i) summary += (i ? ", " : "") + parts[i];
  std::vector<base::Error> errs;
  if (!r4) errs.push_back(r4.error());
  if (!r6) errs.push_back(r6.error());
  if (errs.empty()) return {summary, base::Error()};
  if (errs.size() == 1) return {summary, errs[0]};
  // Joins both messages and passes both errors along as causes.
  return {summary, base::Error(errs[0].message() + "\n" + errs[1].message(), errs)};
}

}  // namespace numir::windowsroute
