// Winsock under socket.cpp. Waiting uses WSAPoll on the socket and a wake-up socket: a
// loopback UDP socket connected to itself, so a signal is one datagram sent to it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "internal/base/os.h"
#include "internal/base/socket_sys.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace numir::base::socket_detail {

namespace {

SOCKET S(Handle h) { return static_cast<SOCKET>(h); }

}  // namespace

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

uint32_t ZoneIndex(const std::string& zone) {
  // Windows zones are interface indexes; a name is looked up as an alias.
  char* end = nullptr;
  unsigned long v = std::strtoul(zone.c_str(), &end, 10);
  if (end && *end == '\0') return static_cast<uint32_t>(v);
  NET_LUID luid;
  std::wstring w(zone.begin(), zone.end());
  NET_IFINDEX idx = 0;
  if (ConvertInterfaceAliasToLuid(w.c_str(), &luid) == NO_ERROR && ConvertInterfaceLuidToIndex(&luid, &idx) == NO_ERROR)
    return idx;
  return 0;
}

std::string ZoneName(uint32_t index) { return std::to_string(index); }

int LastError() { return WSAGetLastError(); }
bool IsWouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool IsInProgress(int err) { return err == WSAEINPROGRESS || err == WSAEALREADY || err == WSAEWOULDBLOCK; }
bool IsInterrupted(int err) { return err == WSAEINTR; }

Error SysError(std::string_view syscall, int err) {
  std::vector<Error> causes;
  switch (err) {
    case WSAECONNREFUSED: causes.push_back(ErrConnRefused); break;
    case WSAECONNRESET:
    case WSAECONNABORTED: causes.push_back(ErrConnReset); break;
    case WSAEADDRINUSE: causes.push_back(ErrAddrInUse); break;
    case WSAEHOSTUNREACH: causes.push_back(ErrHostUnreachable); break;
    case WSAENETUNREACH: causes.push_back(ErrNetUnreachable); break;
    case WSAETIMEDOUT: causes.push_back(ErrDeadline); break;
    case WSAEACCES: causes.push_back(ErrPermission); break;
    default: break;
  }
  std::string text(syscall);
  text += ": " + OSErrorText(err);
  return Error::FromOS(std::move(text), err, std::move(causes));
}

Handle NewSocket(Family family, bool stream, int& err) {
  Startup();
  SOCKET s = WSASocketW(family == kFamily4 ? AF_INET : AF_INET6, stream ? SOCK_STREAM : SOCK_DGRAM,
                        stream ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = WSAGetLastError();
    return kInvalid;
  }
  u_long nb = 1;
  if (ioctlsocket(s, FIONBIO, &nb) != 0) {
    err = WSAGetLastError();
    closesocket(s);
    return kInvalid;
  }
  if (family == kFamily6) {
    DWORD off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  if (!stream) {
    // An ICMP port-unreachable must not fail the next receive of an unconnected socket.
    BOOL no = FALSE;
    DWORD got = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &no, sizeof no, nullptr, 0, &got, nullptr, nullptr);
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  }
  return static_cast<Handle>(s);
}

void CloseSocket(Handle h) {
  if (h != kInvalid) closesocket(S(h));
}

int Bind(Handle h, const SockAddr& a) {
  return bind(S(h), reinterpret_cast<const sockaddr*>(a.data), a.len) == 0 ? 0 : WSAGetLastError();
}

int ListenOn(Handle h) { return listen(S(h), SOMAXCONN) == 0 ? 0 : WSAGetLastError(); }

int Connect(Handle h, const SockAddr& a) {
  return connect(S(h), reinterpret_cast<const sockaddr*>(a.data), a.len) == 0 ? 0 : WSAGetLastError();
}

int PendingError(Handle h) {
  int v = 0;
  int len = sizeof v;
  if (getsockopt(S(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&v), &len) != 0) return WSAGetLastError();
  return v;
}

int ShutdownWrite(Handle h) { return shutdown(S(h), SD_SEND) == 0 ? 0 : WSAGetLastError(); }

int SetNoDelay(Handle h, bool on) {
  BOOL v = on ? TRUE : FALSE;
  return setsockopt(S(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) == 0
             ? 0
             : WSAGetLastError();
}

int SetBuffer(Handle h, bool recv, int bytes) {
  return setsockopt(S(h), SOL_SOCKET, recv ? SO_RCVBUF : SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                    sizeof bytes) == 0
             ? 0
             : WSAGetLastError();
}

// SO_REUSEADDR on Windows lets another socket steal the port; use exclusive use instead.
int SetReuseAddr(Handle h) {
  BOOL on = TRUE;
  return setsockopt(S(h), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0
             ? 0
             : WSAGetLastError();
}

int SetMark(Handle, uint32_t) { return 0; }

int BindToInterface(Handle h, Family family, uint32_t index) {
  if (family == kFamily4) {
    // IP_UNICAST_IF takes the index in network byte order.
    DWORD v = htonl(index);
    return setsockopt(S(h), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v), sizeof v) == 0
               ? 0
               : WSAGetLastError();
  }
  DWORD v = index;
  if (setsockopt(S(h), IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return WSAGetLastError();
  }
  // A dual-stack socket also sends IPv4; bind that side too where the stack allows it.
  DWORD v4 = htonl(index);
  setsockopt(S(h), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v4), sizeof v4);
  return 0;
}

Handle Accept(Handle h, int& err) {
  SOCKET s = accept(S(h), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    err = WSAGetLastError();
    if (err == WSAECONNRESET) err = WSAEWOULDBLOCK;  // died in the queue
    return kInvalid;
  }
  u_long nb = 1;
  ioctlsocket(s, FIONBIO, &nb);
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Handle>(s);
}

bool LocalName(Handle h, SockAddr& out) {
  int len = sizeof out.data;
  if (getsockname(S(h), reinterpret_cast<sockaddr*>(out.data), &len) != 0) return false;
  out.len = len;
  return true;
}

bool PeerName(Handle h, SockAddr& out) {
  int len = sizeof out.data;
  if (getpeername(S(h), reinterpret_cast<sockaddr*>(out.data), &len) != 0) return false;
  out.len = len;
  return true;
}

namespace {
int Clamp(size_t len) { return static_cast<int>(std::min<size_t>(len, 1 << 30)); }
}  // namespace

long long Recv(Handle h, void* buf, size_t len, int& err) {
  int n = recv(S(h), static_cast<char*>(buf), Clamp(len), 0);
  if (n == SOCKET_ERROR) {
    err = WSAGetLastError();
    // A graceful close seen as an error on some stacks still means end of stream.
    if (err == WSAESHUTDOWN) return 0;
    return -1;
  }
  return n;
}

long long Send(Handle h, const void* buf, size_t len, int& err) {
  int n = send(S(h), static_cast<const char*>(buf), Clamp(len), 0);
  if (n == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  return n;
}

long long RecvFrom(Handle h, void* buf, size_t len, SockAddr& from, int& err) {
  int alen = sizeof from.data;
  int n = recvfrom(S(h), static_cast<char*>(buf), Clamp(len), 0, reinterpret_cast<sockaddr*>(from.data), &alen);
  if (n == SOCKET_ERROR) {
    err = WSAGetLastError();
    // A datagram larger than the buffer: Windows fails but has filled the buffer.
    if (err == WSAEMSGSIZE) {
      from.len = alen;
      return static_cast<long long>(len);
    }
    return -1;
  }
  from.len = alen;
  return n;
}

long long SendTo(Handle h, const void* buf, size_t len, const SockAddr* to, int& err) {
  int n = sendto(S(h), static_cast<const char*>(buf), Clamp(len), 0,
                 to ? reinterpret_cast<const sockaddr*>(to->data) : nullptr, to ? to->len : 0);
  if (n == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  return n;
}

namespace {
#ifndef UDP_SEND_MSG_SIZE
constexpr int UDP_SEND_MSG_SIZE = 2;
#endif
// Receive coalescing (Windows 10 2004 on): the option's value is the largest buffer the
// stack may fill, and the control message of the same number carries the datagram size.
#ifndef UDP_RECV_MAX_COALESCED_SIZE
constexpr int UDP_RECV_MAX_COALESCED_SIZE = 3;
#endif
#ifndef UDP_COALESCED_INFO
constexpr int UDP_COALESCED_INFO = 3;
#endif
// The largest UDP payload over IPv4; callers give 64 KiB buffers (socket.h).
constexpr DWORD kMaxCoalesced = 65507;

// WSARecvMsg is an extension reached through the provider. Every UDP socket here comes from
// the same base provider, so the first answer serves them all.
std::atomic<LPFN_WSARECVMSG> g_recv_msg{nullptr};

LPFN_WSARECVMSG LookUpRecvMsg(SOCKET s) {
  if (LPFN_WSARECVMSG fn = g_recv_msg.load(std::memory_order_acquire)) return fn;
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD got = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &got, nullptr, nullptr) != 0 ||
      fn == nullptr)
    return nullptr;
  g_recv_msg.store(fn, std::memory_order_release);
  return fn;
}

// One datagram, or a coalesced run of them with the run's datagram size from the control
// data. Returns the byte count or -1 with err set, as RecvFrom does.
long long RecvMsg(LPFN_WSARECVMSG fn, SOCKET s, UDPMessage& m, SockAddr& from, int& err) {
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD)) * 4];
  WSABUF data{static_cast<ULONG>(Clamp(m.buf.size())), reinterpret_cast<char*>(m.buf.data())};
  WSAMSG msg{};
  msg.name = reinterpret_cast<LPSOCKADDR>(from.data);
  msg.namelen = sizeof from.data;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control, control};
  DWORD n = 0;
  m.segment = 0;
  if (fn(s, &msg, &n, nullptr, nullptr) == SOCKET_ERROR) {
    err = WSAGetLastError();
    if (err != WSAEMSGSIZE) return -1;
    n = data.len;  // filled, the rest cut off, as RecvFrom reports it
  }
  from.len = msg.namelen;
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_UDP || c->cmsg_type != UDP_COALESCED_INFO ||
        c->cmsg_len < WSA_CMSG_LEN(sizeof(DWORD)))
      continue;
    DWORD seg;
    std::memcpy(&seg, WSA_CMSG_DATA(c), sizeof seg);
    if (seg > 0 && seg < n) m.segment = seg;
  }
  return n;
}
}  // namespace

// Windows has no recvmmsg/sendmmsg: loop over single calls until one would block. A socket
// with coalescing on is read through WSARecvMsg, the only call that returns the run's size.
int RecvBatch(Handle h, std::span<UDPMessage> msgs, int& err, bool coalesced) {
  LPFN_WSARECVMSG fn = coalesced ? g_recv_msg.load(std::memory_order_acquire) : nullptr;
  int done = 0;
  for (UDPMessage& m : msgs) {
    SockAddr from;
    int e = 0;
    long long n = fn ? RecvMsg(fn, S(h), m, from, e) : RecvFrom(h, m.buf.data(), m.buf.size(), from, e);
    if (n < 0) {
      if (done > 0) break;
      err = e;
      return -1;
    }
    m.n = static_cast<size_t>(n);
    m.addr = FromSockAddr(from);
    if (!fn) m.segment = 0;
    done++;
  }
  return done;
}

void EnableUDPOffload(Handle h, bool& send, bool& receive) {
  // Windows 10 (1703 on) segments sends through UDP_SEND_MSG_SIZE and (2004 on) coalesces
  // receives; Wine and older systems refuse the options. Coalescing is only asked for when
  // WSARecvMsg is there to report the sizes: without them a run could not be split.
  DWORD v = 0;
  int len = sizeof v;
  send = ::getsockopt(S(h), IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&v), &len) == 0;
  receive = false;
  if (!LookUpRecvMsg(S(h))) return;
  DWORD max = kMaxCoalesced;
  receive = ::setsockopt(S(h), IPPROTO_UDP, UDP_RECV_MAX_COALESCED_SIZE, reinterpret_cast<const char*>(&max),
                         sizeof max) == 0;
}

namespace {
// One datagram (or run of segments) from the buffers back to back.
long long SendGathered(Handle h, std::span<const std::span<const uint8_t>> parts, const SockAddr* to, int& err) {
  WSABUF bufs[kMaxUDPParts];
  for (size_t i = 0; i < parts.size(); i++) {
    bufs[i].buf = const_cast<char*>(reinterpret_cast<const char*>(parts[i].data()));
    bufs[i].len = static_cast<ULONG>(parts[i].size());
  }
  DWORD sent = 0;
  if (WSASendTo(S(h), bufs, static_cast<DWORD>(parts.size()), &sent, 0,
                to ? reinterpret_cast<const sockaddr*>(to->data) : nullptr, to ? to->len : 0, nullptr,
                nullptr) == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  return static_cast<long long>(sent);
}
}  // namespace

int SendBatch(Handle h, Family family, std::span<const UDPMessage> msgs, int& err) {
  int done = 0;
  for (const UDPMessage& m : msgs) {
    SockAddr to;
    const SockAddr* dest = nullptr;
    if (m.addr.IsValid()) {
      if (!ToSockAddr(m.addr, family, to)) {
        if (done > 0) break;
        err = WSAEAFNOSUPPORT;
        return -1;
      }
      dest = &to;
    }
    if (m.parts.size() > kMaxUDPParts) {
      if (done > 0) break;
      err = WSAEINVAL;
      return -1;
    }
    size_t len = m.buf.size();
    if (!m.parts.empty()) {
      len = 0;
      for (auto p : m.parts) len += p.size();
    }
    int e = 0;
    const bool segmented = m.segment > 0 && len > m.segment;
    if (segmented) {
      DWORD seg = static_cast<DWORD>(m.segment);
      if (::setsockopt(h, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<const char*>(&seg), sizeof seg) != 0) {
        if (done > 0) break;
        err = LastError();
        return -1;
      }
    }
    long long n = m.parts.empty() ? SendTo(h, m.buf.data(), m.buf.size(), dest, e) : SendGathered(h, m.parts, dest, e);
    if (segmented) {
      DWORD zero = 0;
      (void)::setsockopt(h, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<const char*>(&zero), sizeof zero);
    }
    if (n < 0) {
      if (done > 0) break;
      err = e;
      return -1;
    }
    done++;
  }
  return done;
}

bool MakeWaker(Waker& w, int& err) {
  int e = 0;
  Handle s = NewSocket(kFamily4, false, e);
  if (s == kInvalid) {
    err = e;
    return false;
  }
  SockAddr sa;
  ToSockAddr(AddrPort(IPAddr::From4({127, 0, 0, 1}), 0), kFamily4, sa);
  SockAddr bound;
  if ((e = Bind(s, sa)) != 0 || !LocalName(s, bound) || (e = Connect(s, bound)) != 0) {
    err = e ? e : WSAGetLastError();
    CloseSocket(s);
    return false;
  }
  w.read = w.write = s;
  return true;
}

void SignalWaker(const Waker& w) {
  char b = 1;
  send(S(w.write), &b, 1, 0);
}

void DrainWaker(const Waker& w) {
  char buf[64];
  while (recv(S(w.read), buf, sizeof buf, 0) > 0) {
  }
}

void CloseWaker(Waker& w) {
  if (w.read != kInvalid) closesocket(S(w.read));
  w.read = w.write = kInvalid;
}

// select rather than WSAPoll: WSAPoll on some Windows 10 builds never reports a failed
// non-blocking connect, while select reports it in the exception set.
PollResult Poll(Handle h, bool write, const Waker& w, int timeout_ms, int& err) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(S(w.read), &rd);
  if (write) {
    FD_SET(S(h), &wr);
    FD_SET(S(h), &ex);
  } else {
    FD_SET(S(h), &rd);
  }
  timeval tv{};
  timeval* ptv = nullptr;
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ptv = &tv;
  }
  int n = select(0, &rd, &wr, &ex, ptv);
  if (n == SOCKET_ERROR) {
    err = WSAGetLastError();
    return PollResult::kError;
  }
  if (n == 0) return PollResult::kTimeout;
  if (FD_ISSET(S(w.read), &rd)) return PollResult::kWoken;
  return PollResult::kReady;
}

Result<std::vector<IPAddr>> Resolve(std::string_view host) {
  Startup();
  std::wstring w;
  int n = MultiByteToWideChar(CP_UTF8, 0, host.data(), static_cast<int>(host.size()), nullptr, 0);
  w.resize(static_cast<size_t>(std::max(n, 0)));
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, host.data(), static_cast<int>(host.size()), w.data(), n);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  int rc = GetAddrInfoW(w.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == WSAHOST_NOT_FOUND ? "no such host" : OSErrorText(rc);
    if (why == "no such host") return Fail(Error("lookup " + std::string(host) + ": " + why, {ErrNoSuchHost}));
    return Fail(Error("lookup " + std::string(host) + ": " + why));
  }
  std::vector<IPAddr> out;
  for (ADDRINFOW* p = res; p; p = p->ai_next) {
    SockAddr sa;
    if (p->ai_addrlen > sizeof sa.data) continue;
    std::memcpy(sa.data, p->ai_addr, p->ai_addrlen);
    sa.len = static_cast<int>(p->ai_addrlen);
    AddrPort ap = FromSockAddr(sa);
    if (ap.IsValid() && std::find(out.begin(), out.end(), ap.Addr()) == out.end()) out.push_back(ap.Addr());
  }
  FreeAddrInfoW(res);
  return out;
}

}  // namespace numir::base::socket_detail
