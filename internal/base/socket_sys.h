// The thin system layer under socket.cpp; socket_host.cpp (BSD sockets) and
// socket_windows.cpp (Winsock) implement it. Internal to internal/base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/socket.h"

namespace numir::base::socket_detail {

using Handle = NativeSocket;
inline constexpr Handle kInvalid = -1;

enum Family { kFamily4 = 4, kFamily6 = 6 };

// Room for a sockaddr_in6 on every platform.
struct SockAddr {
  alignas(8) unsigned char data[128] = {};
  int len = 0;
};

void Startup();
// Address conversion (socket_addr.cpp); the platform files supply the zone lookups: the
// interface index for a zone (0 when unknown) and the zone for an index.
bool ToSockAddr(const AddrPort& a, Family family, SockAddr& out);
AddrPort FromSockAddr(const SockAddr& sa);
uint32_t ZoneIndex(const std::string& zone);
std::string ZoneName(uint32_t index);

// The error of the last failed call (errno / WSAGetLastError).
int LastError();
bool IsWouldBlock(int err);
bool IsInProgress(int err);
bool IsInterrupted(int err);
// "<syscall>: <text>" with the OS code, wrapping the portable sentinel for the code.
Error SysError(std::string_view syscall, int err);

// A non-blocking, close-on-exec socket; IPv6 sockets accept IPv4-mapped peers.
Handle NewSocket(Family family, bool stream, int& err);
void CloseSocket(Handle h);

// Each returns 0 or the error code.
int Bind(Handle h, const SockAddr& a);
int ListenOn(Handle h);
int Connect(Handle h, const SockAddr& a);
int PendingError(Handle h);  // SO_ERROR after a non-blocking connect
int ShutdownWrite(Handle h);
int SetNoDelay(Handle h, bool on);
int SetBuffer(Handle h, bool recv, int bytes);
int SetReuseAddr(Handle h);
int SetMark(Handle h, uint32_t mark);
int BindToInterface(Handle h, Family family, uint32_t index);

Handle Accept(Handle h, int& err);
bool LocalName(Handle h, SockAddr& out);
bool PeerName(Handle h, SockAddr& out);

// Byte counts, or -1 with err set.
long long Recv(Handle h, void* buf, size_t len, int& err);
long long Send(Handle h, const void* buf, size_t len, int& err);
long long RecvFrom(Handle h, void* buf, size_t len, SockAddr& from, int& err);
long long SendTo(Handle h, const void* buf, size_t len, const SockAddr* to, int& err);
// Batches: how many messages were done (at least 1), or -1 with err set (a would-block
// error when nothing was queued). family converts addresses for the socket. coalesced says
// EnableUDPOffload turned receive coalescing on for h.
int RecvBatch(Handle h, std::span<UDPMessage> msgs, int& err, bool coalesced);
int SendBatch(Handle h, Family family, std::span<const UDPMessage> msgs, int& err);
// Turns on what the system has of UDP segmentation (send) and coalescing (receive).
void EnableUDPOffload(Handle h, bool& send, bool& receive);

// A wake-up channel whose handle polls readable once signalled, until drained.
struct Waker {
  Handle read = kInvalid;
  Handle write = kInvalid;
};
bool MakeWaker(Waker& w, int& err);
void SignalWaker(const Waker& w);
void DrainWaker(const Waker& w);
void CloseWaker(Waker& w);

enum class PollResult { kReady, kWoken, kTimeout, kError };
// Waits until h is readable (or writable when write is true), the waker is signalled, or
// timeout_ms passes (-1: no limit).
PollResult Poll(Handle h, bool write, const Waker& w, int timeout_ms, int& err);

// The addresses of a host name from the system resolver.
Result<std::vector<IPAddr>> Resolve(std::string_view host);

}  // namespace numir::base::socket_detail
