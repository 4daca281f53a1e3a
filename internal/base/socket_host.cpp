// BSD sockets (Linux) under socket.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/os.h"
#include "internal/base/socket_sys.h"

namespace numir::base::socket_detail {

void Startup() {}

uint32_t ZoneIndex(const std::string& zone) {
  if (unsigned idx = if_nametoindex(zone.c_str())) return idx;
  // A numeric zone is an interface index.
  char* end = nullptr;
  unsigned long v = std::strtoul(zone.c_str(), &end, 10);
  return end && *end == '\0' ? static_cast<uint32_t>(v) : 0;
}

std::string ZoneName(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(index, name)) return name;
  return std::to_string(index);
}

int LastError() { return errno; }
bool IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool IsInProgress(int err) { return err == EINPROGRESS || err == EALREADY; }
bool IsInterrupted(int err) { return err == EINTR; }

Error SysError(std::string_view syscall, int err) {
  std::vector<Error> causes;
  switch (err) {
    case ECONNREFUSED: causes.push_back(ErrConnRefused); break;
    case ECONNRESET: causes.push_back(ErrConnReset); break;
    case EADDRINUSE: causes.push_back(ErrAddrInUse); break;
    case EHOSTUNREACH: causes.push_back(ErrHostUnreachable); break;
    case ENETUNREACH: causes.push_back(ErrNetUnreachable); break;
    case ETIMEDOUT: causes.push_back(ErrDeadline); break;
    case EACCES:
    case EPERM: causes.push_back(ErrPermission); break;
    default: break;
  }
  std::string text(syscall);
  text += ": " + OSErrorText(err);
  return Error::FromOS(std::move(text), err, std::move(causes));
}

Handle NewSocket(Family family, bool stream, int& err) {
  int fd = ::socket(family == kFamily4 ? AF_INET : AF_INET6,
                    (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return kInvalid;
  }
  if (family == kFamily6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (!stream) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  return fd;
}

void CloseSocket(Handle h) {
  if (h != kInvalid) ::close(static_cast<int>(h));
}

int Bind(Handle h, const SockAddr& a) {
  return ::bind(static_cast<int>(h), reinterpret_cast<const sockaddr*>(a.data), a.len) == 0 ? 0 : errno;
}

int ListenOn(Handle h) { return ::listen(static_cast<int>(h), SOMAXCONN) == 0 ? 0 : errno; }

int Connect(Handle h, const SockAddr& a) {
  return ::connect(static_cast<int>(h), reinterpret_cast<const sockaddr*>(a.data), a.len) == 0 ? 0 : errno;
}

int PendingError(Handle h) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(static_cast<int>(h), SOL_SOCKET, SO_ERROR, &v, &len) != 0) return errno;
  return v;
}

int ShutdownWrite(Handle h) { return ::shutdown(static_cast<int>(h), SHUT_WR) == 0 ? 0 : errno; }

int SetNoDelay(Handle h, bool on) {
  int v = on ? 1 : 0;
  return ::setsockopt(static_cast<int>(h), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : errno;
}

int SetBuffer(Handle h, bool recv, int bytes) {
  return ::setsockopt(static_cast<int>(h), SOL_SOCKET, recv ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof bytes) == 0
             ? 0
             : errno;
}

int SetReuseAddr(Handle h) {
  int on = 1;
  return ::setsockopt(static_cast<int>(h), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

int SetMark(Handle h, uint32_t mark) {
  return ::setsockopt(static_cast<int>(h), SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
}

int BindToInterface(Handle h, Family, uint32_t index) {
  int fd = static_cast<int>(h);
  int v = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &v, sizeof v) == 0) return 0;
  if (errno != ENOPROTOOPT) return errno;
  // Kernels before 5.0 only take the interface's name.
  char name[IF_NAMESIZE] = {};
  if (index != 0 && !if_indextoname(index, name)) return errno;
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) == 0
             ? 0
             : errno;
}

Handle Accept(Handle h, int& err) {
  int fd = ::accept4(static_cast<int>(h), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    err = errno;
    // A connection that died in the queue is skipped like a spurious wake-up.
    if (err == ECONNABORTED) err = EAGAIN;
    return kInvalid;
  }
  return fd;
}

bool LocalName(Handle h, SockAddr& out) {
  socklen_t len = sizeof out.data;
  if (::getsockname(static_cast<int>(h), reinterpret_cast<sockaddr*>(out.data), &len) != 0) return false;
  out.len = static_cast<int>(len);
  return true;
}

bool PeerName(Handle h, SockAddr& out) {
  socklen_t len = sizeof out.data;
  if (::getpeername(static_cast<int>(h), reinterpret_cast<sockaddr*>(out.data), &len) != 0) return false;
  out.len = static_cast<int>(len);
  return true;
}

long long Recv(Handle h, void* buf, size_t len, int& err) {
  ssize_t n = ::recv(static_cast<int>(h), buf, len, 0);
  if (n < 0) err = errno;
  return n;
}

long long Send(Handle h, const void* buf, size_t len, int& err) {
  ssize_t n = ::send(static_cast<int>(h), buf, len, MSG_NOSIGNAL);
  if (n < 0) err = errno;
  return n;
}

long long RecvFrom(Handle h, void* buf, size_t len, SockAddr& from, int& err) {
  socklen_t alen = sizeof from.data;
  ssize_t n = ::recvfrom(static_cast<int>(h), buf, len, 0, reinterpret_cast<sockaddr*>(from.data), &alen);
  if (n < 0) {
    err = errno;
  } else {
    from.len = static_cast<int>(alen);
  }
  return n;
}

long long SendTo(Handle h, const void* buf, size_t len, const SockAddr* to, int& err) {
  ssize_t n = ::sendto(static_cast<int>(h), buf, len, MSG_NOSIGNAL,
                       to ? reinterpret_cast<const sockaddr*>(to->data) : nullptr, to ? to->len : 0);
  if (n < 0) err = errno;
  return n;
}

namespace {
constexpr size_t kBatch = 64;
#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;
#endif
#ifndef UDP_GRO
constexpr int UDP_GRO = 104;
#endif
// Room for one int-sized control message per datagram.
constexpr size_t kControl = CMSG_SPACE(sizeof(int));
}  // namespace

void EnableUDPOffload(Handle h, bool& send, bool& receive) {
  int v = 0;
  socklen_t len = sizeof v;
  // Kernels that know the option answer for it; segments are asked for per send.
  send = ::getsockopt(static_cast<int>(h), SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
  int one = 1;
  receive = ::setsockopt(static_cast<int>(h), SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

int RecvBatch(Handle h, std::span<UDPMessage> msgs, int& err, bool) {
  size_t count = std::min(msgs.size(), kBatch);
  mmsghdr hdrs[kBatch] = {};
  iovec iovs[kBatch];
  SockAddr addrs[kBatch];
  alignas(cmsghdr) unsigned char control[kBatch][kControl];
  for (size_t i = 0; i < count; i++) {
    iovs[i].iov_base = msgs[i].buf.data();
    iovs[i].iov_len = msgs[i].buf.size();
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
    hdrs[i].msg_hdr.msg_name = addrs[i].data;
    hdrs[i].msg_hdr.msg_namelen = sizeof addrs[i].data;
    hdrs[i].msg_hdr.msg_control = control[i];
    hdrs[i].msg_hdr.msg_controllen = kControl;
  }
  int n = ::recvmmsg(static_cast<int>(h), hdrs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    err = errno;
    return -1;
  }
  for (int i = 0; i < n; i++) {
    addrs[i].len = static_cast<int>(hdrs[i].msg_hdr.msg_namelen);
    msgs[i].n = hdrs[i].msg_len;
    msgs[i].addr = FromSockAddr(addrs[i]);
    msgs[i].segment = 0;
    msghdr& mh = hdrs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int seg;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0 && size_t(seg) < msgs[i].n) msgs[i].segment = size_t(seg);
      }
    }
  }
  return n;
}

int SendBatch(Handle h, Family family, std::span<const UDPMessage> msgs, int& err) {
  size_t count = std::min(msgs.size(), kBatch);
  mmsghdr hdrs[kBatch] = {};
  // One vector per message, or its parts; a batch whose parts outgrow the array is cut short
  // and the caller sends the rest.
  constexpr size_t kVecs = kBatch * 4;
  iovec iovs[kVecs];
  size_t used = 0;
  SockAddr addrs[kBatch];
  alignas(cmsghdr) unsigned char control[kBatch][kControl];
  for (size_t i = 0; i < count; i++) {
    const UDPMessage& m = msgs[i];
    if (m.parts.size() > kMaxUDPParts) {
      if (i == 0) {
        err = EINVAL;
        return -1;
      }
      count = i;
      break;
    }
    const size_t nvec = m.parts.empty() ? 1 : m.parts.size();
    if (used + nvec > kVecs) {
      count = i;
      break;
    }
    size_t len = 0;
    if (m.parts.empty()) {
      iovs[used] = iovec{const_cast<uint8_t*>(m.buf.data()), m.buf.size()};
      len = m.buf.size();
    } else {
      for (size_t k = 0; k < nvec; k++) {
        iovs[used + k] = iovec{const_cast<uint8_t*>(m.parts[k].data()), m.parts[k].size()};
        len += m.parts[k].size();
      }
    }
    hdrs[i].msg_hdr.msg_iov = &iovs[used];
    hdrs[i].msg_hdr.msg_iovlen = nvec;
    used += nvec;
    if (m.segment > 0 && len > m.segment) {
      std::memset(control[i], 0, kControl);
      hdrs[i].msg_hdr.msg_control = control[i];
      hdrs[i].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&hdrs[i].msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(msgs[i].segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    if (msgs[i].addr.IsValid()) {
      if (!ToSockAddr(msgs[i].addr, family, addrs[i])) {
        if (i == 0) {
          err = EAFNOSUPPORT;
          return -1;
        }
        count = i;
        break;
      }
      hdrs[i].msg_hdr.msg_name = addrs[i].data;
      hdrs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(addrs[i].len);
    }
  }
  int n = ::sendmmsg(static_cast<int>(h), hdrs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    err = errno;
    return -1;
  }
  return n;
}

bool MakeWaker(Waker& w, int& err) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  w.read = w.write = fd;
  return true;
}

void SignalWaker(const Waker& w) {
  uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(static_cast<int>(w.write), &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void DrainWaker(const Waker& w) {
  uint64_t v;
  ssize_t r;
  do {
    r = ::read(static_cast<int>(w.read), &v, sizeof v);
  } while (r < 0 && errno == EINTR);
}

void CloseWaker(Waker& w) {
  if (w.read != kInvalid) ::close(static_cast<int>(w.read));
  w.read = w.write = kInvalid;
}

PollResult Poll(Handle h, bool write, const Waker& w, int timeout_ms, int& err) {
  pollfd fds[2] = {};
  fds[0].fd = static_cast<int>(h);
  fds[0].events = write ? POLLOUT : POLLIN;
  fds[1].fd = static_cast<int>(w.read);
  fds[1].events = POLLIN;
  int n = ::poll(fds, 2, timeout_ms);
  if (n < 0) {
    err = errno;
    return PollResult::kError;
  }
  if (n == 0) return PollResult::kTimeout;
  if (fds[1].revents) return PollResult::kWoken;
  // Errors and hang-ups count as ready: the next call reports them.
  return PollResult::kReady;
}

Result<std::vector<IPAddr>> Resolve(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    if (why == "no such host") return Fail(Error("lookup " + h + ": " + why, {ErrNoSuchHost}));
    return Fail(Error("lookup " + h + ": " + why));
  }
  std::vector<IPAddr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    SockAddr sa;
    if (p->ai_addrlen > sizeof sa.data) continue;
    std::memcpy(sa.data, p->ai_addr, p->ai_addrlen);
    sa.len = static_cast<int>(p->ai_addrlen);
    AddrPort ap = FromSockAddr(sa);
    if (ap.IsValid() && std::find(out.begin(), out.end(), ap.Addr()) == out.end()) out.push_back(ap.Addr());
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace numir::base::socket_detail
