// The adapter-address table of IP Helper, parsed into name-server entries.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "internal/wincarry/wincarry.h"

namespace numir::wincarry {

// The returned call makes one attempt and leaves retrying to its caller: size goes in as the
// buffer's length and comes back as the API set it, on failure too, so the caller can grow buf.
AdapterCall platformAdapters() {
  return [](std::vector<uint8_t>& buf, uint32_t* size, std::vector<AdapterEntry>& out) -> uint32_t {
    ULONG len = *size;
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    ULONG code = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, first, &len);
    *size = len;
    // After a failure buf holds no list to walk.
    if (code != NO_ERROR) return code;
    for (auto* a = first; a; a = a->Next) {
      AdapterEntry e;
      e.luid = a->Luid.Value;
      e.oper_status = int(a->OperStatus);
      for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
        SockAddrEntry s;
        s.length = d->Address.iSockaddrLength;
        if (d->Address.lpSockaddr && s.length > 0) {
          auto* p = reinterpret_cast<const uint8_t*>(d->Address.lpSockaddr);
          // The list's pointers refer to memory the caller owns, so the bytes are copied for the
          // entry to outlive it.
          s.bytes.assign(p, p + s.length);
        }
        e.dns.push_back(std::move(s));
      }
      out.push_back(std::move(e));
    }
    return 0;
  };
}

}  // namespace numir::wincarry
