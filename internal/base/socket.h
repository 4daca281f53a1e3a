// Sockets: TCP connections and listeners, UDP sockets with batch I/O, deadlines and
// cancellation. BSD sockets on the host build (socket_host.cpp), Winsock on Windows
// (socket_windows.cpp, initialised once on first use).
//
// Every blocking call can be woken: Close from another thread ends a blocked Read or
// Accept with ErrClosed, a passed deadline ends it with ErrDeadline, and a Context ends
// Dial and Accept with the context's error. Errors read like Go's net package
// ("dial tcp 127.0.0.1:1: connect: connection refused", "read tcp a->b: i/o timeout"),
// carry the OS error code, and wrap the portable sentinels below.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/time.h"

namespace numir::base {

inline const Error ErrClosed = NewError("use of closed network connection");
inline const Error ErrDeadline = NewError("i/o timeout");
inline const Error ErrConnRefused = NewError("connection refused");
inline const Error ErrConnReset = NewError("connection reset by peer");
inline const Error ErrAddrInUse = NewError("address already in use");
// The system resolver answered that the name does not exist.
inline const Error ErrNoSuchHost = NewError("no such host");
inline const Error ErrHostUnreachable = NewError("no route to host");
inline const Error ErrNetUnreachable = NewError("network is unreachable");
// Dial ended by its context being cancelled (the context's error is wrapped too).
inline const Error ErrOperationCanceled = NewError("operation was canceled");

// A deadline for socket I/O; the default value means none. Wall-clock deadlines are
// turned into monotonic ones when set.
using IODeadline = std::chrono::steady_clock::time_point;
inline constexpr IODeadline kNoDeadline{};

// The platform's socket handle (a file descriptor, or a SOCKET on Windows).
using NativeSocket = intptr_t;

// Options applied to a new socket before it is bound or connected.
struct SocketOptions {
  // Called with the raw handle, e.g. to set a routing mark or bind to an interface so
  // the socket bypasses a tunnel; an error aborts the dial or listen.
  std::function<Status(NativeSocket)> control;
  int recv_buffer = 0;  // SO_RCVBUF when above 0
  int send_buffer = 0;  // SO_SNDBUF when above 0
  uint32_t mark = 0;    // routing mark when not 0 (see SocketBase::SetMark)
  uint32_t interface_index = 0;  // bound interface when not 0 (see BindToInterface)
  // The local address to bind before connecting, when valid (port 0: any port).
  AddrPort local;
};

// The payload of every socket operation error: which operation failed, and whether it
// failed because a deadline passed (Go's net.OpError and its Timeout).
struct NetOpError {
  std::string op;
  bool timeout = false;
};

namespace socket_detail {
class Socket;
}

// Deadline handling shared by the connection types.
class SocketBase {
 public:
  bool IsValid() const { return s_ != nullptr; }
  // Closes the socket; blocked calls on it return ErrClosed. A second Close fails with
  // ErrClosed.
  Status Close();
  AddrPort LocalAddr() const;
  // The peer of a connected socket; invalid otherwise.
  AddrPort RemoteAddr() const;

  void SetDeadline(IODeadline d);
  void SetReadDeadline(IODeadline d);
  void SetWriteDeadline(IODeadline d);
  void SetDeadline(std::chrono::system_clock::time_point wall);
  void SetReadDeadline(std::chrono::system_clock::time_point wall);
  void SetWriteDeadline(std::chrono::system_clock::time_point wall);
  // Wall-clock deadlines as Time; the zero Time means none.
  void SetDeadline(Time wall);
  void SetReadDeadline(Time wall);
  void SetWriteDeadline(Time wall);

  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);
  // Sets the routing mark (SO_MARK, needs CAP_NET_ADMIN) so policy routing can steer the
  // socket's packets around a tunnel. Windows has no marks: succeeds without effect.
  Status SetMark(uint32_t mark);
  // Sends through the interface with this index whatever the routing table says
  // (SO_BINDTOIFINDEX on Linux, IP_UNICAST_IF / IPV6_UNICAST_IF on Windows); 0 unbinds.
  Status BindToInterface(uint32_t index);
  // Runs fn with the raw handle (Go's RawConn.Control).
  Status Control(const std::function<Status(NativeSocket)>& fn);

 protected:
  SocketBase() = default;
  explicit SocketBase(std::shared_ptr<socket_detail::Socket> s) : s_(std::move(s)) {}
  std::shared_ptr<socket_detail::Socket> s_;
};

// BindToInterface for a raw socket handed over before it connects (a protect hook's socket):
// its family unknown, the IPv6 option is tried first, then the IPv4 one.
Status BindNativeToInterface(NativeSocket h, uint32_t index);

// A TCP connection. Copies share one socket; it closes on Close() or when the last copy
// goes away. One Read and one Write may run at the same time from different threads.
class Conn : public SocketBase {
 public:
  Conn() = default;
  // Reads what is available, at least one byte; 0 means the peer closed its side.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of data.
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data);
  // Shuts down the sending side; the peer reads end of stream.
  Status CloseWrite();
  Status SetNoDelay(bool on);

 private:
  friend class Listener;
  friend Result<Conn> Dial(const Context&, std::string_view, std::string_view, const SocketOptions&);
  using SocketBase::SocketBase;
};

// Connects to "host:port" over "tcp", "tcp4" or "tcp6". Host names are resolved by the
// system resolver and tried in order; the context bounds the lookup and the attempts.
Result<Conn> Dial(const Context& ctx, std::string_view network, std::string_view address,
                  const SocketOptions& opts = {});
Result<Conn> DialTimeout(std::string_view network, std::string_view address, Duration timeout);
// Dial under ctx, bounded by timeout when one is given; control, when given, gets the new
// socket before it connects (a platform's protect hook) and its error fails the dial.
Result<Conn> DialControlled(const Context& ctx, std::string_view network, std::string_view address,
                            std::function<Status(NativeSocket)> control, std::optional<Duration> timeout = {});

// The addresses of a host name from the system resolver (every family); the context bounds
// the wait, and a name that does not exist is ErrNoSuchHost.
Result<std::vector<IPAddr>> LookupHostAddrs(const Context& ctx, std::string_view host);

// A TCP listener.
class Listener : public SocketBase {
 public:
  Listener() = default;
  // Waits for the next connection; ends with ErrClosed after Close and with the
  // context's error when it ends.
  Result<Conn> Accept(const Context& ctx = Context());
  AddrPort Addr() const { return LocalAddr(); }

 private:
  friend Result<Listener> Listen(std::string_view, std::string_view);
  using SocketBase::SocketBase;
};

// Listens on "host:port" ("127.0.0.1:0" picks a free port) over tcp, tcp4 or tcp6.
Result<Listener> Listen(std::string_view network, std::string_view address);

struct UDPReceived {
  size_t n = 0;
  AddrPort from;
};

// One datagram of a batch: RecvMany fills n and addr; SendMany sends buf to addr (or to
// the connected peer when addr is invalid).
struct UDPMessage {
  std::span<uint8_t> buf;
  size_t n = 0;
  AddrPort addr;
  // Segmentation offload (see UDPSocket::EnableOffload). On send, a non-zero segment means
  // buf holds datagrams of segment bytes back to back, the last one possibly shorter, handed
  // to the system in one call. On receive, RecvMany sets it to the size of the datagrams
  // coalesced into buf (the last one possibly shorter), or 0 for a single datagram.
  size_t segment = 0;
  // On send, when not empty: the datagram (or the run of segments) is these buffers back to
  // back, gathered by the system, and buf is not read. At most kMaxUDPParts.
  std::span<const std::span<const uint8_t>> parts;
};
inline constexpr size_t kMaxUDPParts = 64;

// Appends datagrams to msgs for SendMany, each to `to`. With segment (the socket's send
// offload on), each run of equal-sized datagrams, a shorter one ending it, becomes one
// segmented message gathered from the datagrams, within the system's limits of 64 segments
// and 64 KiB a send; otherwise one message a datagram. The messages point into datagrams.
void AppendUDPRuns(std::span<const std::span<const uint8_t>> datagrams, bool segment, const AddrPort& to,
                   std::vector<UDPMessage>& msgs);

// Calls fn with each datagram a received message holds (several when it came coalesced).
template <class F>
void ForEachDatagram(const UDPMessage& m, F&& fn) {
  const size_t seg = m.segment ? m.segment : m.n;
  if (seg == 0) return fn(std::span<const uint8_t>(m.buf.data(), 0));
  for (size_t at = 0; at < m.n; at += seg) fn(std::span<const uint8_t>(m.buf.data() + at, std::min(seg, m.n - at)));
}

// Which offloads a UDP socket has on.
struct UDPOffload {
  bool send = false;     // UDPMessage::segment may be set on send
  bool receive = false;  // received messages may hold several datagrams
};

// A UDP socket, bound and optionally connected.
class UDPSocket : public SocketBase {
 public:
  UDPSocket() = default;
  Result<UDPReceived> RecvFrom(std::span<uint8_t> buf);
  Result<size_t> SendTo(std::span<const uint8_t> data, const AddrPort& to);
  // Connected form.
  Result<size_t> Read(std::span<uint8_t> buf);
  Result<size_t> Write(std::span<const uint8_t> data);
  // Waits for at least one datagram, then takes as many more as are queued, up to the
  // number of messages; returns how many were filled.
  Result<size_t> RecvMany(std::span<UDPMessage> msgs);
  // Sends every message in order, waiting while the send buffer is full; returns the
  // number sent (all of them) or the first error.
  Result<size_t> SendMany(std::span<const UDPMessage> msgs);
  // Turns on segmentation on send and coalescing on receive where the system has them
  // (Linux UDP_SEGMENT and UDP_GRO; Windows UDP_SEND_MSG_SIZE and UDP_RECV_MAX_COALESCED_SIZE
  // read through WSARecvMsg); off where it does not. With receive on, give RecvMany buffers
  // of 64 KiB: a coalesced run fills up to that.
  UDPOffload EnableOffload();

 private:
  friend Result<UDPSocket> ListenUDP(std::string_view, std::string_view, const SocketOptions&);
  friend Result<UDPSocket> DialUDP(std::string_view, std::string_view, const SocketOptions&);
  using SocketBase::SocketBase;
};

// A UDP socket bound to "host:port" ("127.0.0.1:0", ":0" for every interface).
Result<UDPSocket> ListenUDP(std::string_view network, std::string_view address,
                            const SocketOptions& opts = {});
// A UDP socket connected to "host:port" (a numeric address), bound to a free port.
Result<UDPSocket> DialUDP(std::string_view network, std::string_view address,
                          const SocketOptions& opts = {});

}  // namespace numir::base
