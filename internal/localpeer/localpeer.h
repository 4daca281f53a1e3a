// The loopback peer filter every carrier applies to its local UDP socket: only the engine's
// own socket may send through a carrier.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/base/net.h"
#include "internal/base/socket.h"

namespace numir::localpeer {

// The engine's bound UDP port; 0 while it has no bound socket.
using PortFunc = std::function<uint16_t()>;

// Without a port function every source is accepted; while the port reads 0 none is;
// otherwise only a loopback source on that port.
bool Accept(const base::AddrPort& src, const PortFunc& port);

// A carrier's local UDP socket, listening on `address`. Its receive buffer holds the engine's
// bursts (the engine's own socket has 7 MiB): with the system's default a burst overflowed
// it while the carrier's reader was between wake-ups, and the tunnel's TCP took the drops as
// loss.
inline constexpr int kSocketReceiveBuffer = 4 << 20;
base::Result<base::UDPSocket> Listen(std::string_view address);

}  // namespace numir::localpeer
