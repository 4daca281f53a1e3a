// The loopback peer filter every carrier applies to its local UDP socket: only the engine's
// own socket may send through a carrier.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/base/net.h"

namespace numir::localpeer {

// The engine's bound UDP port; 0 while it has no bound socket.
using PortFunc = std::function<uint16_t()>;

// Without a port function every source is accepted; while the port reads 0 none is;
// otherwise only a loopback source on that port.
bool Accept(const base::AddrPort& src, const PortFunc& port);

}  // namespace numir::localpeer
