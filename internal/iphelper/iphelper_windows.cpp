// IP Helper from iphlpapi.dll in the system directory, each procedure looked up at its
// first use. Our row layouts are the platform's, checked here field by field.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "internal/base/os.h"
#include "internal/iphelper/iphelper.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::iphelper {
namespace {

#define NUMIR_SAME_FIELD(ours, theirs, field) \
  static_assert(offsetof(ours, field) == offsetof(theirs, field), #theirs "." #field)

static_assert(sizeof(SockaddrInet) == sizeof(SOCKADDR_INET));
static_assert(offsetof(SockaddrInet, u.v4.addr) == offsetof(SOCKADDR_IN, sin_addr));
static_assert(offsetof(SockaddrInet, u.v6.addr) == offsetof(SOCKADDR_IN6, sin6_addr));
static_assert(offsetof(SockaddrInet, u.v6.scope_id) == offsetof(SOCKADDR_IN6, sin6_scope_id));
static_assert(sizeof(IpAddressPrefix) == sizeof(IP_ADDRESS_PREFIX));

static_assert(sizeof(MibIpForwardRow2) == sizeof(MIB_IPFORWARD_ROW2));
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, InterfaceLuid);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, InterfaceIndex);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, DestinationPrefix);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, NextHop);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, SitePrefixLength);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, ValidLifetime);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, PreferredLifetime);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, Metric);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, Protocol);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, Loopback);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, Immortal);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, Age);
NUMIR_SAME_FIELD(MibIpForwardRow2, MIB_IPFORWARD_ROW2, Origin);

static_assert(sizeof(MibUnicastIpAddressRow) == sizeof(MIB_UNICASTIPADDRESS_ROW));
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, Address);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, InterfaceLuid);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, InterfaceIndex);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, PrefixOrigin);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, SuffixOrigin);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, ValidLifetime);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, PreferredLifetime);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, OnLinkPrefixLength);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, SkipAsSource);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, DadState);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, ScopeId);
NUMIR_SAME_FIELD(MibUnicastIpAddressRow, MIB_UNICASTIPADDRESS_ROW, CreationTimeStamp);

static_assert(sizeof(MibIpInterfaceRow) == sizeof(MIB_IPINTERFACE_ROW));
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, Family);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, InterfaceLuid);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, InterfaceIndex);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, InterfaceIdentifier);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, AdvertisingEnabled);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, AdvertiseDefaultRoute);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, RouterDiscoveryBehavior);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, LinkLocalAddressTimeout);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, ZoneIndices);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, SitePrefixLength);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, Metric);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, NlMtu);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, Connected);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, ReachableTime);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, TransmitOffload);
NUMIR_SAME_FIELD(MibIpInterfaceRow, MIB_IPINTERFACE_ROW, DisableDefaultRoutes);

static_assert(kMibParameterNotification == MibParameterNotification);
static_assert(kDadPreferred == IpDadStatePreferred);
static_assert(kErrorObjectAlreadyExists == ERROR_OBJECT_ALREADY_EXISTS);
static_assert(kErrorNotFound == ERROR_NOT_FOUND);

#undef NUMIR_SAME_FIELD

using FnInitForward = VOID WINAPI(PMIB_IPFORWARD_ROW2);
using FnForward = DWORD WINAPI(const MIB_IPFORWARD_ROW2*);
using FnGetForward = DWORD WINAPI(PMIB_IPFORWARD_ROW2);
using FnForwardTable = DWORD WINAPI(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2*);
using FnFree = VOID WINAPI(PVOID);
using FnBestRoute = DWORD WINAPI(NET_LUID*, NET_IFINDEX, const SOCKADDR_INET*, const SOCKADDR_INET*, ULONG,
                                 PMIB_IPFORWARD_ROW2, SOCKADDR_INET*);
using FnInitAddress = VOID WINAPI(PMIB_UNICASTIPADDRESS_ROW);
using FnAddress = DWORD WINAPI(const MIB_UNICASTIPADDRESS_ROW*);
using FnGetAddress = DWORD WINAPI(PMIB_UNICASTIPADDRESS_ROW);
using FnAliasToLuid = DWORD WINAPI(PCWSTR, PNET_LUID);
using FnLuidToIndex = DWORD WINAPI(const NET_LUID*, PNET_IFINDEX);
using FnInitInterface = VOID WINAPI(PMIB_IPINTERFACE_ROW);
using FnInterface = DWORD WINAPI(PMIB_IPINTERFACE_ROW);
using FnNotifyInterface = DWORD WINAPI(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
using FnNotifyRoute = DWORD WINAPI(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
using FnNotifyAddress = DWORD WINAPI(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
using FnCancel = DWORD WINAPI(HANDLE);

template <class T>
auto W(T* p) {
  if constexpr (std::is_same_v<std::remove_const_t<T>, MibIpForwardRow2>) {
    return reinterpret_cast<std::conditional_t<std::is_const_v<T>, const MIB_IPFORWARD_ROW2*, MIB_IPFORWARD_ROW2*>>(p);
  } else if constexpr (std::is_same_v<std::remove_const_t<T>, MibUnicastIpAddressRow>) {
    return reinterpret_cast<
        std::conditional_t<std::is_const_v<T>, const MIB_UNICASTIPADDRESS_ROW*, MIB_UNICASTIPADDRESS_ROW*>>(p);
  } else if constexpr (std::is_same_v<std::remove_const_t<T>, MibIpInterfaceRow>) {
    return reinterpret_cast<MIB_IPINTERFACE_ROW*>(p);
  } else {
    return reinterpret_cast<std::conditional_t<std::is_const_v<T>, const SOCKADDR_INET*, SOCKADDR_INET*>>(p);
  }
}

class Iphlp : public Api {
 public:
  Iphlp() : dll_(windowsdll::Sys("iphlpapi.dll")) {}

  void InitializeIpForwardEntry(MibIpForwardRow2* row) override {
    if (auto* f = init_forward_.Get()) {
      f(W(row));
    } else {
      DefaultForwardRow(row);
    }
  }
  uint32_t CreateIpForwardEntry2(const MibIpForwardRow2* row) override { return Call(create_forward_, W(row)); }
  uint32_t SetIpForwardEntry2(const MibIpForwardRow2* row) override { return Call(set_forward_, W(row)); }
  uint32_t DeleteIpForwardEntry2(const MibIpForwardRow2* row) override { return Call(delete_forward_, W(row)); }
  uint32_t GetIpForwardEntry2(MibIpForwardRow2* row) override { return Call(get_forward_, W(row)); }

  uint32_t GetIpForwardTable2(uint16_t family, std::vector<MibIpForwardRow2>* table) override {
    auto* get = forward_table_.Get();
    auto* free = free_table_.Get();
    if (!get || !free) return kErrorProcNotFound;
    PMIB_IPFORWARD_TABLE2 t = nullptr;
    DWORD st = get(family, &t);
    if (st != NO_ERROR) return st;
    table->clear();
    table->reserve(t->NumEntries);
    for (ULONG i = 0; i < t->NumEntries; ++i) {
      MibIpForwardRow2 r;
      std::memcpy(&r, &t->Table[i], sizeof r);
      table->push_back(r);
    }
    free(t);
    return 0;
  }

  uint32_t GetBestRoute2(const uint64_t* luid, uint32_t index, const SockaddrInet* source, const SockaddrInet* dest,
                         uint32_t options, MibIpForwardRow2* best, SockaddrInet* best_source) override {
    auto* f = best_route_.Get();
    if (!f) return kErrorProcNotFound;
    NET_LUID l;
    l.Value = luid ? *luid : 0;
    SOCKADDR_INET src_out{};
    DWORD st = f(&l, index, source ? W(source) : nullptr, W(dest), options, W(best), &src_out);
    if (best_source) std::memcpy(best_source, &src_out, sizeof src_out);
    return st;
  }

  void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row) override {
    if (auto* f = init_address_.Get()) {
      f(W(row));
    } else {
      DefaultAddressRow(row);
    }
  }
  uint32_t CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) override { return Call(create_address_, W(row)); }
  uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) override { return Call(delete_address_, W(row)); }
  uint32_t GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row) override { return Call(get_address_, W(row)); }

  uint32_t ConvertInterfaceAliasToLuid(const char16_t* alias, uint64_t* luid) override {
    auto* f = alias_to_luid_.Get();
    if (!f) return kErrorProcNotFound;
    NET_LUID l{};
    DWORD st = f(reinterpret_cast<PCWSTR>(alias), &l);
    if (st == NO_ERROR) *luid = l.Value;
    return st;
  }

  uint32_t ConvertInterfaceLuidToIndex(const uint64_t* luid, uint32_t* index) override {
    auto* f = luid_to_index_.Get();
    if (!f) return kErrorProcNotFound;
    NET_LUID l;
    l.Value = *luid;
    NET_IFINDEX i = 0;
    DWORD st = f(&l, &i);
    if (st == NO_ERROR) *index = i;
    return st;
  }

  void InitializeIpInterfaceEntry(MibIpInterfaceRow* row) override {
    if (auto* f = init_interface_.Get()) {
      f(W(row));
    } else {
      DefaultInterfaceRow(row);
    }
  }
  uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row) override { return Call(get_interface_, W(row)); }
  uint32_t SetIpInterfaceEntry(MibIpInterfaceRow* row) override { return Call(set_interface_, W(row)); }

  // Our callbacks take the same arguments as the system's, in the same layouts; on x64 there
  // is one calling convention, so they are handed over as they are.
  uint32_t NotifyIpInterfaceChange(uint16_t family, InterfaceChangeCallback cb, void* context, bool initial,
                                   Handle* handle) override {
    auto* f = notify_interface_.Get();
    if (!f) return kErrorProcNotFound;
    return f(family, reinterpret_cast<PIPINTERFACE_CHANGE_CALLBACK>(reinterpret_cast<void*>(cb)), context,
             initial ? TRUE : FALSE, handle);
  }
  uint32_t NotifyRouteChange2(uint16_t family, RouteChangeCallback cb, void* context, bool initial,
                              Handle* handle) override {
    auto* f = notify_route_.Get();
    if (!f) return kErrorProcNotFound;
    return f(family, reinterpret_cast<PIPFORWARD_CHANGE_CALLBACK>(reinterpret_cast<void*>(cb)), context,
             initial ? TRUE : FALSE, handle);
  }
  uint32_t NotifyUnicastIpAddressChange(uint16_t family, AddressChangeCallback cb, void* context, bool initial,
                                        Handle* handle) override {
    auto* f = notify_address_.Get();
    if (!f) return kErrorProcNotFound;
    return f(family, reinterpret_cast<PUNICAST_IPADDRESS_CHANGE_CALLBACK>(reinterpret_cast<void*>(cb)), context,
             initial ? TRUE : FALSE, handle);
  }
  // The system waits for a callback in flight before it returns.
  uint32_t CancelMibChangeNotify2(Handle handle) override { return Call(cancel_, handle); }

 private:
  template <class Fn, class... Args>
  static uint32_t Call(const windowsdll::LazyProc<Fn>& p, Args... args) {
    auto* f = p.Get();
    if (!f) return kErrorProcNotFound;
    return f(args...);
  }

  windowsdll::Dll dll_;
  windowsdll::LazyProc<FnInitForward> init_forward_{dll_, "InitializeIpForwardEntry"};
  windowsdll::LazyProc<FnForward> create_forward_{dll_, "CreateIpForwardEntry2"};
  windowsdll::LazyProc<FnForward> set_forward_{dll_, "SetIpForwardEntry2"};
  windowsdll::LazyProc<FnForward> delete_forward_{dll_, "DeleteIpForwardEntry2"};
  windowsdll::LazyProc<FnGetForward> get_forward_{dll_, "GetIpForwardEntry2"};
  windowsdll::LazyProc<FnForwardTable> forward_table_{dll_, "GetIpForwardTable2"};
  windowsdll::LazyProc<FnFree> free_table_{dll_, "FreeMibTable"};
  windowsdll::LazyProc<FnBestRoute> best_route_{dll_, "GetBestRoute2"};
  windowsdll::LazyProc<FnInitAddress> init_address_{dll_, "InitializeUnicastIpAddressEntry"};
  windowsdll::LazyProc<FnAddress> create_address_{dll_, "CreateUnicastIpAddressEntry"};
  windowsdll::LazyProc<FnAddress> delete_address_{dll_, "DeleteUnicastIpAddressEntry"};
  windowsdll::LazyProc<FnGetAddress> get_address_{dll_, "GetUnicastIpAddressEntry"};
  windowsdll::LazyProc<FnAliasToLuid> alias_to_luid_{dll_, "ConvertInterfaceAliasToLuid"};
  windowsdll::LazyProc<FnLuidToIndex> luid_to_index_{dll_, "ConvertInterfaceLuidToIndex"};
  windowsdll::LazyProc<FnInitInterface> init_interface_{dll_, "InitializeIpInterfaceEntry"};
  windowsdll::LazyProc<FnInterface> get_interface_{dll_, "GetIpInterfaceEntry"};
  windowsdll::LazyProc<FnInterface> set_interface_{dll_, "SetIpInterfaceEntry"};
  windowsdll::LazyProc<FnNotifyInterface> notify_interface_{dll_, "NotifyIpInterfaceChange"};
  windowsdll::LazyProc<FnNotifyRoute> notify_route_{dll_, "NotifyRouteChange2"};
  windowsdll::LazyProc<FnNotifyAddress> notify_address_{dll_, "NotifyUnicastIpAddressChange"};
  windowsdll::LazyProc<FnCancel> cancel_{dll_, "CancelMibChangeNotify2"};
};

}  // namespace

Api& System() {
  static Iphlp* sys = new Iphlp();  // callbacks may run until process exit
  return *sys;
}

base::Result<std::unique_ptr<Api>> OpenNamespace(std::string_view) {
  return base::Fail(base::NewError("iphelper: network namespaces exist only on Linux"));
}

base::Error WinError(uint32_t code) { return base::OSError(code); }

}  // namespace numir::iphelper
