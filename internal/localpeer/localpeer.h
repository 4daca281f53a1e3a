// The loopback peer filter every carrier applies to its local UDP socket: only the engine's
// own socket may send through a carrier.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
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

// Hands a carrier's decoded datagrams to the engine. Each run of equal-sized datagrams to one
// address (the last of a run may be shorter) goes as one segmented send: the engine's socket
// takes it whole as one coalesced buffer, where one message per datagram cost a trip through
// the stack and a wake-up each. Where the system refuses segmentation (found on the first
// run sent), every datagram goes as its own message from then on.
class EngineSender {
 public:
  // Sends the messages' bufs to their addrs, in order; the same contract as SendMany.
  base::Result<size_t> Send(base::UDPSocket& s, std::span<const base::UDPMessage> msgs);
  // Whether runs go segmented: unknown until the first run was sent.
  enum class Offload { kUntried, kOn, kOff };
  Offload offload() const { return offload_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Offload> offload_{Offload::kUntried};
};

}  // namespace numir::localpeer
