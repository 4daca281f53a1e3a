#include "internal/localpeer/localpeer.h"

namespace numir::localpeer {

bool Accept(const base::AddrPort& src, const PortFunc& port) {
  if (!port) return true;
  uint16_t want = port();
  if (want == 0) return false;
  if (!src.IsValid() || src.Port() != want) return false;
  return src.Addr().Unmap().IsLoopback();
}

base::Result<base::UDPSocket> Listen(std::string_view address) {
  base::SocketOptions o;
  o.recv_buffer = kSocketReceiveBuffer;
  return base::ListenUDP("udp", address, o);
}

}  // namespace numir::localpeer
