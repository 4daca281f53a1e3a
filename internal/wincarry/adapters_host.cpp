// The host has no adapter-address table: no adapter, no name server.
#include "internal/wincarry/wincarry.h"

namespace numir::wincarry {

AdapterCall platformAdapters() {
  return [](std::vector<uint8_t>&, uint32_t*, std::vector<AdapterEntry>&) -> uint32_t { return 0; };
}

}  // namespace numir::wincarry
