// The resolver procedures bound at run time: SetInterfaceDnsSettings exists only from
// Windows 10 build 19041 on, and mingw-w64 10 declares neither it nor its record.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstddef>
#include <cstring>

#include "cmd/numir-windows-service/dataplane.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::service {

static_assert(sizeof(dnsInterfaceSettings) == 64);
static_assert(offsetof(dnsInterfaceSettings, Flags) == 8);
static_assert(offsetof(dnsInterfaceSettings, NameServer) == 24);
static_assert(offsetof(dnsInterfaceSettings, RegistrationEnabled) == 40);
static_assert(offsetof(dnsInterfaceSettings, ProfileNameServer) == 56);
static_assert(sizeof(interfaceGUID) == sizeof(GUID));

namespace {

using setInterfaceDnsSettingsFn = DWORD WINAPI(GUID, const dnsInterfaceSettings*);
using convertLuidToGuidFn = DWORD WINAPI(const NET_LUID*, GUID*);
using dnsFlushResolverCacheFn = BOOL WINAPI();

const windowsdll::LazyProc<setInterfaceDnsSettingsFn>& setSettingsProc() {
  static const windowsdll::LazyProc<setInterfaceDnsSettingsFn> p(windowsdll::Sys("iphlpapi.dll"),
                                                                  "SetInterfaceDnsSettings");
  return p;
}

const windowsdll::LazyProc<convertLuidToGuidFn>& luidToGuidProc() {
  static const windowsdll::LazyProc<convertLuidToGuidFn> p(windowsdll::Sys("iphlpapi.dll"),
                                                            "ConvertInterfaceLuidToGuid");
  return p;
}

const windowsdll::LazyProc<dnsFlushResolverCacheFn>& flushProc() {
  static const windowsdll::LazyProc<dnsFlushResolverCacheFn> p(windowsdll::Sys("dnsapi.dll"),
                                                                "DnsFlushResolverCache");
  return p;
}

}  // namespace

base::Status raiseAdapter(std::string_view) { return base::Ok(); }

dnsProcs systemDNS() {
  dnsProcs p;
  p.available = []() -> base::Status {
    NUMIR_TRY(auto fn, setSettingsProc().Find());
    (void)fn;
    return base::Ok();
  };
  p.luidToGuid = [](uint64_t luid, interfaceGUID* out) -> uint32_t {
    auto* fn = luidToGuidProc().Get();
    if (!fn) return ERROR_PROC_NOT_FOUND;
    NET_LUID l;
    l.Value = luid;
    GUID g;
    DWORD st = fn(&l, &g);
    if (st == 0) std::memcpy(out->data(), &g, sizeof g);
    return st;
  };
  p.setSettings = [](const interfaceGUID& guid, const dnsInterfaceSettings& s) -> uint32_t {
    auto* fn = setSettingsProc().Get();
    if (!fn) return ERROR_PROC_NOT_FOUND;
    GUID g;
    std::memcpy(&g, guid.data(), sizeof g);
    return fn(g, &s);
  };
  p.flush = []() -> bool {
    auto* fn = flushProc().Get();
    if (!fn) return false;
    (void)fn();  // its answer changes nothing here
    return true;
  };
  return p;
}

}  // namespace numir::service
