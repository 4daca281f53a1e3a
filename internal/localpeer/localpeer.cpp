#include "internal/localpeer/localpeer.h"

namespace numir::localpeer {

bool Accept(const base::AddrPort& src, const PortFunc& port) {
  if (!port) return true;
  uint16_t want = port();
  if (want == 0) return false;
  if (!src.IsValid() || src.Port() != want) return false;
  return src.Addr().Unmap().IsLoopback();
}

}  // namespace numir::localpeer
