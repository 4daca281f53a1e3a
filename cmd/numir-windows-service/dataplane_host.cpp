// This machine has no per-interface resolver settings: SetTunnelDNS reads the procedure as
// missing, as on a Windows that predates it.
#include "cmd/numir-windows-service/dataplane.h"
#include "internal/iphelper/iphelper.h"

namespace numir::service {

dnsProcs systemDNS() {
  dnsProcs p;
  p.available = [] { return base::Status(base::Fail(iphelper::WinError(iphelper::kErrorProcNotFound))); };
  p.luidToGuid = [](uint64_t, interfaceGUID*) { return iphelper::kErrorProcNotFound; };
  p.setSettings = [](const interfaceGUID&, const dnsInterfaceSettings&) { return iphelper::kErrorProcNotFound; };
  return p;
}

}  // namespace numir::service
