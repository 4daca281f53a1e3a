// The device's view of its UDP sockets: batches of datagrams in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/crypto.h"
#include "internal/base/net.h"

namespace numir::awgdevice {

using Endpoint = base::AddrPort;

inline const base::Error ErrBindClosed = base::NewError("awgdevice: bind closed");

struct Datagram {
  // Room to receive into. Receive may point it instead at where the datagram lies inside the
  // room of another Datagram of the same call (with the rest of that room after it), so a
  // caller sets every buf again before each call.
  std::span<uint8_t> buf;
  size_t size = 0;  // bytes received
  Endpoint from;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the sockets on port (0 = any) and returns the port actually bound.
  virtual base::Result<uint16_t> Open(uint16_t port) = 0;
  // Closes the sockets; a blocked Receive returns an error.
  virtual base::Status Close() = 0;
  virtual base::Status SetMark(uint32_t mark) = 0;
  // Receives up to msgs.size() datagrams; blocks until at least one or an error.
  virtual base::Result<size_t> Receive(std::span<Datagram> msgs) = 0;
  // Sends every buffer as one datagram to the endpoint.
  virtual base::Status Send(std::span<const base::ByteView> bufs, const Endpoint& to) = 0;
  virtual base::Result<Endpoint> ParseEndpoint(std::string_view text) = 0;
  virtual size_t BatchSize() const = 0;
  // The socket descriptors (IPv4, IPv6; -1 for one that is not open) where the bind can name
  // them, for callers that must protect the sockets; false where it cannot.
  virtual bool Descriptors(int64_t& v4, int64_t& v6) { return false; }
};

// The standard bind over the platform's UDP sockets (one dual-stack socket).
std::unique_ptr<Bind> NewStdBind();

}  // namespace numir::awgdevice
