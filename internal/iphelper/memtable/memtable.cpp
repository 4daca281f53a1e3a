#include "internal/iphelper/memtable/memtable.h"

#include <cstring>

namespace numir::iphelper::memtable {
namespace {

std::string DestText(const IpAddressPrefix& p) {
  base::IPAddr a = AddrOf(p.Prefix);
  return a.IsValid() ? base::IPPrefix(a, p.PrefixLength).String() : std::string("?");
}

bool SameAddr(const SockaddrInet& a, const SockaddrInet& b) { return AddrOf(a) == AddrOf(b); }

// A next hop of zeros in either family means on-link.
base::IPAddr HopOf(const SockaddrInet& s) {
  base::IPAddr a = AddrOf(s);
  return a.IsValid() && a.IsUnspecified() ? base::IPAddr() : a;
}

bool Contains(const IpAddressPrefix& p, const base::IPAddr& a) {
  base::IPAddr pa = AddrOf(p.Prefix);
  if (!pa.IsValid() || pa.BitLen() != a.BitLen()) return false;
  return base::IPPrefix(pa, p.PrefixLength).Masked().Contains(a);
}

}  // namespace

void Table::AddInterface(const Interface& i) {
  std::lock_guard lock(mu_);
  interfaces_.push_back(i);
}

void Table::Seed(const MibIpForwardRow2& row) {
  std::lock_guard lock(mu_);
  routes_.push_back(row);
}

void Table::FailNth(const std::string& proc, int nth, uint32_t code) {
  std::lock_guard lock(mu_);
  faults_[proc][calls_[proc] + nth] = code;
}

void Table::FailAll(const std::string& proc, uint32_t code) {
  std::lock_guard lock(mu_);
  always_[proc] = code;
}

void Table::StayTentative(const base::IPAddr& a) {
  std::lock_guard lock(mu_);
  tentative_.insert(a.String());
}

std::vector<std::string> Table::Calls() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<MibIpForwardRow2> Table::Routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::vector<MibUnicastIpAddressRow> Table::Addresses() const {
  std::lock_guard lock(mu_);
  return addresses_;
}

uint32_t Table::Mtu(uint64_t luid, uint16_t family) const {
  std::lock_guard lock(mu_);
  const Interface* i = Find(luid);
  if (!i) return 0;
  return family == kAfInet ? i->mtu4 : i->mtu6;
}

int Table::Registrations() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(regs_.size());
}

uint32_t Table::Enter(const std::string& proc, const std::string& arg) {
  int n = ++calls_[proc];
  log_.push_back(arg.empty() ? proc : proc + " " + arg);
  if (auto a = always_.find(proc); a != always_.end()) return a->second;
  auto f = faults_.find(proc);
  if (f == faults_.end()) return 0;
  auto g = f->second.find(n);
  if (g == f->second.end()) return 0;
  uint32_t code = g->second;
  f->second.erase(g);
  return code;
}

const Interface* Table::Find(uint64_t luid) const {
  for (const auto& i : interfaces_) {
    if (i.luid == luid) return &i;
  }
  return nullptr;
}

int Table::FindRoute(const MibIpForwardRow2& row) const {
  for (size_t i = 0; i < routes_.size(); ++i) {
    const auto& r = routes_[i];
    if (r.InterfaceLuid != row.InterfaceLuid) continue;
    if (r.DestinationPrefix.PrefixLength != row.DestinationPrefix.PrefixLength) continue;
    if (!SameAddr(r.DestinationPrefix.Prefix, row.DestinationPrefix.Prefix)) continue;
    if (HopOf(r.NextHop) != HopOf(row.NextHop)) continue;
    return static_cast<int>(i);
  }
  return -1;
}

int Table::FindAddress(const MibUnicastIpAddressRow& row) const {
  for (size_t i = 0; i < addresses_.size(); ++i) {
    if (addresses_[i].InterfaceLuid == row.InterfaceLuid && SameAddr(addresses_[i].Address, row.Address)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void Table::InitializeIpForwardEntry(MibIpForwardRow2* row) { DefaultForwardRow(row); }

uint32_t Table::CreateIpForwardEntry2(const MibIpForwardRow2* row) {
  std::lock_guard lock(mu_);
  if (uint32_t c = Enter("CreateIpForwardEntry2", DestText(row->DestinationPrefix))) return c;
  if (!Find(row->InterfaceLuid)) return kErrorFileNotFound;
  if (FindRoute(*row) >= 0) return kErrorObjectAlreadyExists;
  routes_.push_back(*row);
  return 0;
}

uint32_t Table::SetIpForwardEntry2(const MibIpForwardRow2* row) {
  std::lock_guard lock(mu_);
  if (uint32_t c = Enter("SetIpForwardEntry2", DestText(row->DestinationPrefix))) return c;
  int i = FindRoute(*row);
  if (i < 0) return kErrorNotFound;
  routes_[static_cast<size_t>(i)] = *row;
  return 0;
}

uint32_t Table::DeleteIpForwardEntry2(const MibIpForwardRow2* row) {
  std::lock_guard lock(mu_);
  if (uint32_t c = Enter("DeleteIpForwardEntry2", DestText(row->DestinationPrefix))) return c;
  int i = FindRoute(*row);
  if (i < 0) return kErrorNotFound;
  routes_.erase(routes_.begin() + i);
  return 0;
}

uint32_t Table::GetIpForwardEntry2(MibIpForwardRow2* row) {
  std::lock_guard lock(mu_);
  if (uint32_t c = Enter("GetIpForwardEntry2", DestText(row->DestinationPrefix))) return c;
  int i = FindRoute(*row);
  if (i < 0) return kErrorNotFound;
  *row = routes_[static_cast<size_t>(i)];
  return 0;
}

uint32_t Table::GetIpForwardTable2(uint16_t family, std::vector<MibIpForwardRow2>* table) {
  std::lock_guard lock(mu_);
  if (uint32_t c = Enter("GetIpForwardTable2", family == kAfInet ? "IPv4" : "IPv6")) return c;
  table->clear();
  for (const auto& r : routes_) {
    if (family == kAfUnspec || r.DestinationPrefix.Prefix.si_family == family) table->push_back(r);
  }
  return 0;
}

uint32_t Table::GetBestRoute2(const uint64_t*, uint32_t, const SockaddrInet*, const SockaddrInet* dest, uint32_t,
                              MibIpForwardRow2* best, SockaddrInet* best_source) {
  std::lock_guard lock(mu_);
  base::IPAddr d = AddrOf(*dest);
  if (uint32_t c = Enter("GetBestRoute2", d.IsValid() ? d.String() : "?")) return c;
  int pick = -1;
  uint64_t pick_metric = 0;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const auto& r = routes_[i];
    if (!Contains(r.DestinationPrefix, d)) continue;
    const Interface* ifc = Find(r.InterfaceLuid);
    uint64_t m = uint64_t{r.Metric} + (ifc ? (d.Is4() ? ifc->metric4 : ifc->metric6) : 0);
    if (pick < 0 || r.DestinationPrefix.PrefixLength > routes_[static_cast<size_t>(pick)].DestinationPrefix.PrefixLength ||
        (r.DestinationPrefix.PrefixLength == routes_[static_cast<size_t>(pick)].DestinationPrefix.PrefixLength &&
         m < pick_metric)) {
      pick = static_cast<int>(i);
      pick_metric = m;
    }
  }
  if (pick < 0) return 1231;  // ERROR_NETWORK_UNREACHABLE
  *best = routes_[static_cast<size_t>(pick)];
  if (best_source) *best_source = SockaddrInet{};
  return 0;
}

void Table::InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row) { DefaultAddressRow(row); }

uint32_t Table::CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) {
  std::lock_guard lock(mu_);
  base::IPAddr a = AddrOf(row->Address);
  if (uint32_t c = Enter("CreateUnicastIpAddressEntry", a.IsValid() ? a.String() : "?")) return c;
  if (!Find(row->InterfaceLuid)) return kErrorFileNotFound;
  if (FindAddress(*row) >= 0) return kErrorObjectAlreadyExists;
  MibUnicastIpAddressRow r = *row;
  r.DadState = kDadTentative;
  addresses_.push_back(r);
  return 0;
}

uint32_t Table::DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) {
  std::lock_guard lock(mu_);
  base::IPAddr a = AddrOf(row->Address);
  if (uint32_t c = Enter("DeleteUnicastIpAddressEntry", a.IsValid() ? a.String() : "?")) return c;
  int i = FindAddress(*row);
  if (i < 0) return kErrorNotFound;
  addresses_.erase(addresses_.begin() + i);
  return 0;
}

uint32_t Table::GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row) {
  std::lock_guard lock(mu_);
  base::IPAddr a = AddrOf(row->Address);
  if (uint32_t c = Enter("GetUnicastIpAddressEntry", a.IsValid() ? a.String() : "?")) return c;
  int i = FindAddress(*row);
  if (i < 0) return kErrorNotFound;
  auto& r = addresses_[static_cast<size_t>(i)];
  // Detection ends at the first look unless the address was told to stay tentative.
  if (!tentative_.contains(a.String())) r.DadState = kDadPreferred;
  *row = r;
  return 0;
}

uint32_t Table::ConvertInterfaceAliasToLuid(const char16_t* alias, uint64_t* luid) {
  std::lock_guard lock(mu_);
  if (uint32_t c = Enter("ConvertInterfaceAliasToLuid", "")) return c;
  for (const auto& i : interfaces_) {
    if (i.alias == alias) {
      *luid = i.luid;
      return 0;
    }
  }
  return kErrorInvalidParameter;
}

uint32_t Table::ConvertInterfaceLuidToIndex(const uint64_t* luid, uint32_t* index) {
  std::lock_guard lock(mu_);
  if (uint32_t c = Enter("ConvertInterfaceLuidToIndex", "")) return c;
  const Interface* i = Find(*luid);
  if (!i) return kErrorFileNotFound;
  *index = i->index;
  return 0;
}

void Table::InitializeIpInterfaceEntry(MibIpInterfaceRow* row) { DefaultInterfaceRow(row); }

uint32_t Table::GetIpInterfaceEntry(MibIpInterfaceRow* row) {
  std::lock_guard lock(mu_);
  if (uint32_t c = Enter("GetIpInterfaceEntry", row->Family == kAfInet ? "IPv4" : "IPv6")) return c;
  const Interface* i = Find(row->InterfaceLuid);
  if (!i) return kErrorFileNotFound;
  bool v4 = row->Family == kAfInet;
  if (v4 ? !i->v4 : !i->v6) return kErrorNotFound;
  row->InterfaceIndex = i->index;
  row->NlMtu = v4 ? i->mtu4 : i->mtu6;
  row->Metric = v4 ? i->metric4 : i->metric6;
  row->SitePrefixLength = v4 ? 0 : 64;
  return 0;
}

uint32_t Table::SetIpInterfaceEntry(MibIpInterfaceRow* row) {
  std::lock_guard lock(mu_);
  bool v4 = row->Family == kAfInet;
  if (uint32_t c = Enter("SetIpInterfaceEntry", v4 ? "IPv4" : "IPv6")) return c;
  for (auto& i : interfaces_) {
    if (i.luid != row->InterfaceLuid) continue;
    if (v4 && row->SitePrefixLength != 0) return kErrorInvalidParameter;
    (v4 ? i.mtu4 : i.mtu6) = row->NlMtu;
    return 0;
  }
  return kErrorFileNotFound;
}

uint32_t Table::Register(int kind, void* cb, void* context, Handle* handle) {
  static const char* const kNames[] = {"NotifyIpInterfaceChange", "NotifyRouteChange2",
                                       "NotifyUnicastIpAddressChange"};
  std::lock_guard lock(mu_);
  if (uint32_t c = Enter(kNames[kind], "")) return c;
  uintptr_t h = next_handle_++;
  regs_[h] = Registration{kind, cb, context};
  *handle = reinterpret_cast<Handle>(h);
  return 0;
}

uint32_t Table::NotifyIpInterfaceChange(uint16_t, InterfaceChangeCallback cb, void* context, bool, Handle* handle) {
  return Register(0, reinterpret_cast<void*>(cb), context, handle);
}

uint32_t Table::NotifyRouteChange2(uint16_t, RouteChangeCallback cb, void* context, bool, Handle* handle) {
  return Register(1, reinterpret_cast<void*>(cb), context, handle);
}

uint32_t Table::NotifyUnicastIpAddressChange(uint16_t, AddressChangeCallback cb, void* context, bool,
                                             Handle* handle) {
  return Register(2, reinterpret_cast<void*>(cb), context, handle);
}

uint32_t Table::CancelMibChangeNotify2(Handle handle) {
  std::lock_guard fire(fire_mu_);
  std::lock_guard lock(mu_);
  Enter("CancelMibChangeNotify2", "");
  regs_.erase(reinterpret_cast<uintptr_t>(handle));
  return 0;
}

void Table::Fire(int kind, uint64_t luid, uint32_t type, bool with_row) {
  std::lock_guard fire(fire_mu_);
  std::vector<Registration> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [h, r] : regs_) {
      if (r.kind == kind || kind < 0) targets.push_back(r);
    }
  }
  if (!with_row) {
    for (const auto& r : targets) {
      if (r.kind == 0) reinterpret_cast<InterfaceChangeCallback>(r.cb)(r.context, nullptr, type);
      if (r.kind == 1) reinterpret_cast<RouteChangeCallback>(r.cb)(r.context, nullptr, type);
      if (r.kind == 2) reinterpret_cast<AddressChangeCallback>(r.cb)(r.context, nullptr, type);
    }
    return;
  }
  for (const auto& r : targets) {
    if (kind == 0) {
      MibIpInterfaceRow row;
      row.InterfaceLuid = luid;
      reinterpret_cast<InterfaceChangeCallback>(r.cb)(r.context, &row, type);
    } else if (kind == 1) {
      MibIpForwardRow2 row;
      row.InterfaceLuid = luid;
      reinterpret_cast<RouteChangeCallback>(r.cb)(r.context, &row, type);
    } else {
      MibUnicastIpAddressRow row;
      row.InterfaceLuid = luid;
      reinterpret_cast<AddressChangeCallback>(r.cb)(r.context, &row, type);
    }
  }
}

void Table::FireInterface(uint64_t luid, uint32_t type) { Fire(0, luid, type); }
void Table::FireRoute(uint64_t luid, uint32_t type) { Fire(1, luid, type); }
void Table::FireAddress(uint64_t luid, uint32_t type) { Fire(2, luid, type); }
void Table::FireWithoutRow(uint32_t type) { Fire(-1, 0, type, false); }

}  // namespace numir::iphelper::memtable
