// This machine has no per-interface resolver settings: SetTunnelDNS reads the procedure as
// missing, as on a Windows that predates it.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/numir-windows-service/dataplane.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/iphelper/iphelper.h"

namespace numir::service {

// In the calling thread's network namespace, where the device was made.
base::Status raiseAdapter(std::string_view name) {
  ifreq ifr{};
  if (name.empty() || name.size() >= sizeof ifr.ifr_name) {
    return base::Fail(base::Errorf("%q is not an interface name", name));
  }
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(base::OSError(errno));
  int rc = ::ioctl(s, SIOCGIFFLAGS, &ifr);
  if (rc == 0 && !(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags |= IFF_UP;
    rc = ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  int code = errno;
  ::close(s);
  if (rc != 0) return base::Fail(base::Errorf("%s: %w", name, base::OSError(code)));
  return base::Ok();
}

dnsProcs systemDNS() {
  dnsProcs p;
  p.available = [] { return base::Status(base::Fail(iphelper::WinError(iphelper::kErrorProcNotFound))); };
  p.luidToGuid = [](uint64_t, interfaceGUID*) { return iphelper::kErrorProcNotFound; };
  p.setSettings = [](const interfaceGUID&, const dnsInterfaceSettings&) { return iphelper::kErrorProcNotFound; };
  return p;
}

}  // namespace numir::service
