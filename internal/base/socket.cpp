// The portable half of the socket layer: waiting with deadlines, wake-ups and
// cancellation, address resolution and Go-style error texts. The system calls are in
// socket_host.cpp / socket_windows.cpp behind socket_sys.h.
#include "internal/base/socket.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/socket_sys.h"
#include "internal/base/sync.h"

namespace numir::base {

namespace socket_detail {

namespace {

int64_t Ticks(IODeadline d) { return d.time_since_epoch().count(); }

IODeadline FromWall(std::chrono::system_clock::time_point wall) {
  if (wall == std::chrono::system_clock::time_point{}) return kNoDeadline;
  auto left = wall - std::chrono::system_clock::now();
  auto d = std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  // A deadline that maps onto the "none" value must still be a deadline.
  return d == kNoDeadline ? d + std::chrono::steady_clock::duration(1) : d;
}

IODeadline FromTime(Time wall) {
  if (wall.IsZero()) return kNoDeadline;
  Duration left = wall.Sub(SystemClock().Now());
  auto d = std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(left.Chrono());
  return d == kNoDeadline ? d + std::chrono::steady_clock::duration(1) : d;
}

}  // namespace

enum Dir { kRead = 0, kWrite = 1 };

// One socket shared by every copy of its handle.
class Socket {
 public:
  Socket(Handle h, Family family, bool stream, std::string net)
      : h_(h), family_(family), stream_(stream), net_(std::move(net)) {}
  ~Socket() {
    if (h_ != kInvalid) CloseSocket(h_);
    CloseWaker(waker_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Status InitWaker() {
    int err = 0;
    if (!MakeWaker(waker_, err)) return Fail(SysError("socket", err));
    return Ok();
  }

  Handle handle() const { return h_; }
  Family family() const { return family_; }
  bool stream() const { return stream_; }
  const std::string& net() const { return net_; }
  bool coalesced() const { return coalesced_.load(std::memory_order_relaxed); }
  void set_coalesced(bool on) { coalesced_.store(on, std::memory_order_relaxed); }

  void RefreshNames() {
    SockAddr sa;
    if (LocalName(h_, sa)) local_ = FromSockAddr(sa);
    if (PeerName(h_, sa)) remote_ = FromSockAddr(sa);
  }
  const AddrPort& local() const { return local_; }
  const AddrPort& remote() const { return remote_; }

  // Marks one operation as running; fails once the socket is closed.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    busy_++;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--busy_ == 0) idle_.notify_all();
  }

  bool Close() {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    SignalLocked();
    // Running operations see the flag at their next wake-up and leave; only then is the
    // handle released, so it is never reused under them.
    idle_.wait(lock, [&] { return busy_ == 0; });
    CloseSocket(h_);
    h_ = kInvalid;
    return true;
  }

  // Wakes every waiter so it re-reads deadlines, the closed flag and its context.
  void Signal() {
    std::lock_guard lock(mu_);
    SignalLocked();
  }

  // Only a nearer deadline wakes the waiter, and only the waiter of that direction: one
  // that moves later or goes away is read again when the old one passes. A pump that
  // re-arms its deadline before every write must not wake the reader on the same socket.
  void SetDeadline(Dir dir, IODeadline d) {
    int64_t next = Ticks(d);
    int64_t old = deadline_[dir].exchange(next);
    if (next == 0 || (old != 0 && next >= old)) return;
    std::lock_guard lock(mu_);
    SignalLocked(dir);
  }
  IODeadline deadline(Dir dir) const {
    return IODeadline(std::chrono::steady_clock::duration(deadline_[dir].load()));
  }
  bool DeadlinePassed(Dir dir) const {
    IODeadline d = deadline(dir);
    return d != kNoDeadline && std::chrono::steady_clock::now() >= d;
  }

  std::mutex& op_mutex(Dir dir) { return op_mu_[dir]; }

  // Waits until the socket is ready in the direction. Returns no error when ready;
  // ErrClosed, ErrDeadline, ErrDeadlineExceeded (the context's deadline passed) or the
  // context's error when ctx ended; or an OS error.
  Error Wait(Dir dir, const Context* ctx) {
    AfterFuncStop stop;
    Error result;
    {
      std::lock_guard lock(mu_);
      active_[dir] = true;
    }
    if (ctx) {
      stop = AfterFunc(*ctx, [this] { Signal(); });
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          result = ErrClosed;
          break;
        }
      }
      if (ctx && ctx->IsDone()) {
        result = ctx->Err();
        break;
      }
      auto now = std::chrono::steady_clock::now();
      IODeadline until = deadline(dir);
      bool from_ctx = false;
      if (ctx) {
        if (auto cd = ctx->GetDeadline(); cd && (until == kNoDeadline || *cd < until)) {
          until = *cd;
          from_ctx = true;
        }
      }
      int timeout_ms = -1;
      if (until != kNoDeadline) {
        if (now >= until) {
          result = from_ctx ? ErrDeadlineExceeded : ErrDeadline;
          break;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        timeout_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      int err = 0;
      PollResult r = Poll(h_, dir == kWrite, waker_, timeout_ms, err);
      if (r == PollResult::kReady) break;
      if (r == PollResult::kError) {
        if (IsInterrupted(err)) continue;
        result = SysError("poll", err);
        break;
      }
      if (r == PollResult::kWoken) {
        std::lock_guard lock(mu_);
        ConsumeLocked(dir);
      }
      // On a wake-up or time-out, the loop re-checks everything.
    }
    if (ctx) {
      // The callback captures this socket; make sure it is not left running.
      if (!stop.Stop()) stop.WaitFinished();
    }
    {
      std::lock_guard lock(mu_);
      ConsumeLocked(dir);
      active_[dir] = false;
    }
    return result;
  }

 private:
  void SignalLocked(int only = -1) {
    bool any = false;
    for (int d = 0; d < 2; d++) {
      if (only >= 0 && d != only) continue;
      if (active_[d]) {
        pending_[d] = true;
        any = true;
      }
    }
    if (any && !armed_) {
      SignalWaker(waker_);
      armed_ = true;
    }
  }
  // A waiter has seen the wake-up; the channel is drained once no other waiter still
  // has to see it.
  void ConsumeLocked(Dir dir) {
    pending_[dir] = false;
    if (armed_ && !pending_[1 - dir]) {
      DrainWaker(waker_);
      armed_ = false;
    }
  }

  Handle h_;
  Family family_;
  bool stream_;
  std::string net_;
  std::atomic<bool> coalesced_{false};  // UDP receive coalescing is on
  AddrPort local_, remote_;
  Waker waker_;

  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int busy_ = 0;
  bool active_[2] = {false, false};
  bool pending_[2] = {false, false};
  bool armed_ = false;

  std::atomic<int64_t> deadline_[2] = {0, 0};
  std::mutex op_mu_[2];
};

namespace {

// Go's OpError text: "<op> <net> [<source>->]<addr>: <inner>".
Error OpError(std::string_view op, std::string_view net, const AddrPort& source,
              const AddrPort& addr, Error inner) {
  std::string text(op);
  if (!net.empty()) {
    text += ' ';
    text.append(net);
  }
  if (source.IsValid()) text += " " + source.String();
  if (addr.IsValid()) text += (source.IsValid() ? "->" : " ") + addr.String();
  text += ": " + inner.message();
  bool timeout = Is(inner, ErrDeadline);
  return Error::WithPayload(std::move(text), NetOpError{std::string(op), timeout}, {std::move(inner)});
}

// Holds Enter/Leave for the scope of one operation.
class OpScope {
 public:
  explicit OpScope(Socket& s) : s_(s), ok_(s.Enter()) {}
  ~OpScope() {
    if (ok_) s_.Leave();
  }
  bool ok() const { return ok_; }

 private:
  Socket& s_;
  bool ok_;
};

struct NetKind {
  bool stream = true;
  bool only4 = false;
  bool only6 = false;
};

Result<NetKind> ParseNetwork(std::string_view network, bool stream) {
  std::string_view base = stream ? "tcp" : "udp";
  NetKind k;
  k.stream = stream;
  if (network == base) return k;
  if (network.size() == 4 && network.substr(0, 3) == base) {
    if (network[3] == '4') k.only4 = true;
    if (network[3] == '6') k.only6 = true;
    if (k.only4 || k.only6) return k;
  }
  return Fail(Error("unknown network " + std::string(network)));
}

struct Target {
  std::vector<IPAddr> addrs;
  uint16_t port = 0;
};

bool Allowed(const NetKind& k, const IPAddr& a) {
  if (k.only4) return a.Is4() || a.Is4In6();
  if (k.only6) return a.Is6() && !a.Is4In6();
  return true;
}

Result<uint16_t> ParsePort(std::string_view port) {
  if (port.empty()) return uint16_t{0};
  unsigned long v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Error("unknown port"));
    v = std::min<unsigned long>(v * 10 + static_cast<unsigned>(c - '0'), 70000);
  }
  if (v > 65535) return Fail(Error("invalid port"));
  return static_cast<uint16_t>(v);
}

// The system resolver cannot be cancelled, so a lookup runs on its own thread and the
// caller stops waiting when its context ends; the thread then finishes on its own (the
// resolver's own time-outs bound it) and its answer is dropped.
Result<std::vector<IPAddr>> LookupHost(const Context& ctx, const std::string& host) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<std::vector<IPAddr>> result = std::vector<IPAddr>();
  };
  auto st = std::make_shared<Lookup>();
  // On the process's group, not a detached thread: under winpthreads one could start
  // without resolving, and this wait would last until ctx ends (see ProcessTasks).
  ProcessTasks().Go([st, host](const Context&) {
    auto r = socket_detail::Resolve(host);
    std::lock_guard lock(st->mu);
    st->result = std::move(r);
    st->done = true;
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  if (!WaitCondition(ctx, lock, st->cv, [&] { return st->done; })) {
    return Fail(Error("lookup " + host + ": " + ctx.Err().message(), {ctx.Err()}));
  }
  return std::move(st->result);
}

// Resolves "host:port". An empty host is the loopback address for a dial and every
// interface for a listen.
Result<Target> Resolve(const Context& ctx, const NetKind& k, std::string_view address, bool listening) {
  NUMIR_TRY(HostPort hp, SplitHostPort(address));
  auto port = ParsePort(hp.port);
  if (!port) return Fail(Error("address " + std::string(address) + ": " + port.error().message()));
  Target t;
  t.port = *port;
  if (hp.host.empty()) {
    if (listening) {
      if (k.only4) {
        t.addrs.push_back(IPAddr::IPv4Unspecified());
      } else {
        t.addrs.push_back(IPAddr::IPv6Unspecified());
        if (!k.only6) t.addrs.push_back(IPAddr::IPv4Unspecified());
      }
    } else {
      if (!k.only6) t.addrs.push_back(IPAddr::From4({127, 0, 0, 1}));
      if (!k.only4) t.addrs.push_back(IPAddr::IPv6Loopback());
    }
    return t;
  }
  if (auto a = ParseAddr(hp.host)) {
    if (!Allowed(k, *a)) return Fail(Error("address " + std::string(address) + ": no suitable address"));
    t.addrs.push_back(*a);
    return t;
  }
  NUMIR_TRY(auto found, LookupHost(ctx, hp.host));
  for (const IPAddr& a : found) {
    if (Allowed(k, a)) t.addrs.push_back(a);
  }
  if (t.addrs.empty()) return Fail(Error("lookup " + hp.host + ": no suitable address found"));
  return t;
}

Family FamilyFor(const IPAddr& a) { return a.Is4() ? kFamily4 : kFamily6; }

Result<std::shared_ptr<Socket>> Open(Family family, bool stream, std::string_view net) {
  Startup();
  int err = 0;
  Handle h = NewSocket(family, stream, err);
  if (h == kInvalid) return Fail(SysError("socket", err));
  auto s = std::make_shared<Socket>(h, family, stream, std::string(net));
  NUMIR_TRY_STATUS(s->InitWaker());
  return s;
}

Status ApplyOptions(Socket& s, const SocketOptions& opts) {
  if (opts.recv_buffer > 0) {
    if (int e = SetBuffer(s.handle(), true, opts.recv_buffer)) return Fail(SysError("setsockopt", e));
  }
  if (opts.send_buffer > 0) {
    if (int e = SetBuffer(s.handle(), false, opts.send_buffer)) return Fail(SysError("setsockopt", e));
  }
  if (opts.mark != 0) {
    if (int e = SetMark(s.handle(), opts.mark)) return Fail(SysError("setsockopt", e));
  }
  if (opts.interface_index != 0) {
    if (int e = BindToInterface(s.handle(), s.family(), opts.interface_index)) {
      return Fail(SysError("setsockopt", e));
    }
  }
  if (opts.control) NUMIR_TRY_STATUS(opts.control(s.handle()));
  if (opts.local.IsValid()) {
    SockAddr sa;
    if (!ToSockAddr(opts.local, s.family(), sa)) return Fail(Error("bind: address family mismatch"));
    if (int e = Bind(s.handle(), sa)) return Fail(SysError("bind", e));
  }
  return Ok();
}

// Connects s to a, waiting under ctx. The error is the inner one (syscall or ctx).
Error ConnectWait(Socket& s, const AddrPort& a, const Context& ctx) {
  SockAddr sa;
  if (!ToSockAddr(a, s.family(), sa)) return Error("connect: address family mismatch");
  int e = Connect(s.handle(), sa);
  if (e == 0) return Error();
  if (!IsInProgress(e) && !IsWouldBlock(e) && !IsInterrupted(e)) return SysError("connect", e);
  OpScope op(s);
  if (Error w = s.Wait(kWrite, &ctx)) return w;
  if (int pe = PendingError(s.handle())) return SysError("connect", pe);
  return Error();
}

// The error a dial returns when its context ended.
Error ContextDialError(const Context& ctx, const Error& waited) {
  Error err = ctx.Err();
  bool deadline = Is(waited, ErrDeadlineExceeded) || Is(err, ErrDeadlineExceeded);
  if (!err) err = waited;
  std::vector<Error> causes = {deadline ? ErrDeadline : ErrOperationCanceled, err};
  Error cause = ctx.Cause();
  if (cause && !cause.same(err)) causes.push_back(cause);
  return Error(deadline ? ErrDeadline.message() : ErrOperationCanceled.message(), std::move(causes));
}

}  // namespace

}  // namespace socket_detail

using namespace socket_detail;

// ---- SocketBase ----

Status SocketBase::Close() {
  if (!s_ || !s_->Close()) {
    std::string net = s_ ? s_->net() : "";
    AddrPort local = s_ ? s_->local() : AddrPort();
    AddrPort remote = s_ ? s_->remote() : AddrPort();
    return Fail(OpError("close", net, local, remote, ErrClosed));
  }
  return Ok();
}

AddrPort SocketBase::LocalAddr() const { return s_ ? s_->local() : AddrPort(); }
AddrPort SocketBase::RemoteAddr() const { return s_ ? s_->remote() : AddrPort(); }

void SocketBase::SetDeadline(IODeadline d) {
  SetReadDeadline(d);
  SetWriteDeadline(d);
}
void SocketBase::SetReadDeadline(IODeadline d) {
  if (s_) s_->SetDeadline(kRead, d);
}
void SocketBase::SetWriteDeadline(IODeadline d) {
  if (s_) s_->SetDeadline(kWrite, d);
}
void SocketBase::SetDeadline(std::chrono::system_clock::time_point wall) { SetDeadline(FromWall(wall)); }
void SocketBase::SetReadDeadline(std::chrono::system_clock::time_point wall) {
  SetReadDeadline(FromWall(wall));
}
void SocketBase::SetWriteDeadline(std::chrono::system_clock::time_point wall) {
  SetWriteDeadline(FromWall(wall));
}

namespace {
Error ClosedError(Socket* s, std::string_view op) {
  return OpError(op, s ? s->net() : "", s ? s->local() : AddrPort(), s ? s->remote() : AddrPort(),
                 ErrClosed);
}
}  // namespace

namespace {
// One socket option on an open socket; `set` returns the system error code, 0 on success.
template <class F>
Status SetOption(Socket* s, F set) {
  if (!s) return Fail(ClosedError(nullptr, "set"));
  OpScope op(*s);
  if (!op.ok()) return Fail(ClosedError(s, "set"));
  if (int e = set(s->handle())) {
    return Fail(OpError("set", s->net(), s->local(), s->remote(), SysError("setsockopt", e)));
  }
  return Ok();
}
}  // namespace

Status SocketBase::SetReadBuffer(int bytes) {
  return SetOption(s_.get(), [&](auto h) { return SetBuffer(h, true, bytes); });
}

Status SocketBase::SetWriteBuffer(int bytes) {
  return SetOption(s_.get(), [&](auto h) { return SetBuffer(h, false, bytes); });
}

Status SocketBase::SetMark(uint32_t mark) {
  return SetOption(s_.get(), [&](auto h) { return socket_detail::SetMark(h, mark); });
}

Status SocketBase::BindToInterface(uint32_t index) {
  Socket* s = s_.get();
  return SetOption(s, [&](auto h) { return socket_detail::BindToInterface(h, s->family(), index); });
}

Status BindNativeToInterface(NativeSocket h, uint32_t index) {
  socket_detail::Startup();
  if (socket_detail::BindToInterface(h, socket_detail::kFamily6, index) == 0) return Ok();
  if (int e = socket_detail::BindToInterface(h, socket_detail::kFamily4, index)) {
    return Fail(socket_detail::SysError("setsockopt", e));
  }
  return Ok();
}

Status SocketBase::Control(const std::function<Status(NativeSocket)>& fn) {
  if (!s_) return Fail(ClosedError(nullptr, "raw-control"));
  OpScope op(*s_);
  if (!op.ok()) return Fail(ClosedError(s_.get(), "raw-control"));
  return fn(s_->handle());
}

void SocketBase::SetDeadline(Time wall) { SetDeadline(FromTime(wall)); }
void SocketBase::SetReadDeadline(Time wall) { SetReadDeadline(FromTime(wall)); }
void SocketBase::SetWriteDeadline(Time wall) { SetWriteDeadline(FromTime(wall)); }

// One system call tried until it settles: before each try the direction's deadline (and
// the context, when given) is checked; an interrupted call is retried; a would-block waits
// for readiness. attempt sets err and says whether it is done, made progress and wants
// another go at once, or failed.
enum class Try { kDone, kAgain, kFailed };

template <class Attempt>
Error RetryIO(Socket& s, Dir dir, const Context* ctx, std::string_view call, Attempt attempt) {
  for (;;) {
    if (s.DeadlinePassed(dir)) return ErrDeadline;
    if (ctx != nullptr && ctx->IsDone()) return ctx->Err();
    int err = 0;
    switch (attempt(err)) {
      case Try::kDone: return {};
      case Try::kAgain: continue;
      case Try::kFailed: break;
    }
    if (IsInterrupted(err)) continue;
    if (!IsWouldBlock(err)) return SysError(call, err);
    if (Error w = s.Wait(dir, ctx)) return w;
  }
}

// ---- Conn ----

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (!s_) return Fail(ClosedError(nullptr, "read"));
  Socket& s = *s_;
  std::lock_guard serial(s.op_mutex(kRead));
  OpScope op(s);
  auto fail = [&](Error inner) { return Fail(OpError("read", s.net(), s.local(), s.remote(), inner)); };
  if (!op.ok()) return fail(ErrClosed);
  if (buf.empty()) return size_t{0};
  long long n = 0;
  if (Error e = RetryIO(s, kRead, nullptr, "read", [&](int& err) {
        n = Recv(s.handle(), buf.data(), buf.size(), err);
        return n >= 0 ? Try::kDone : Try::kFailed;
      }))
    return fail(e);
  return static_cast<size_t>(n);
}

Status Conn::Write(std::span<const uint8_t> data) {
  if (!s_) return Fail(ClosedError(nullptr, "write"));
  Socket& s = *s_;
  std::lock_guard serial(s.op_mutex(kWrite));
  OpScope op(s);
  auto fail = [&](Error inner) { return Fail(OpError("write", s.net(), s.local(), s.remote(), inner)); };
  if (!op.ok()) return fail(ErrClosed);
  size_t done = 0;
  if (data.empty()) return Ok();
  if (Error e = RetryIO(s, kWrite, nullptr, "write", [&](int& err) {
        long long n = Send(s.handle(), data.data() + done, data.size() - done, err);
        if (n < 0) return Try::kFailed;
        done += static_cast<size_t>(n);
        return done < data.size() ? Try::kAgain : Try::kDone;
      }))
    return fail(e);
  return Ok();
}

Status Conn::Write(std::string_view data) {
  return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Status Conn::CloseWrite() {
  if (!s_) return Fail(ClosedError(nullptr, "close"));
  OpScope op(*s_);
  if (!op.ok()) return Fail(ClosedError(s_.get(), "close"));
  if (int e = ShutdownWrite(s_->handle())) {
    return Fail(OpError("close", s_->net(), s_->local(), s_->remote(), SysError("shutdown", e)));
  }
  return Ok();
}

Status Conn::SetNoDelay(bool on) {
  if (!s_) return Fail(ClosedError(nullptr, "set"));
  OpScope op(*s_);
  if (!op.ok()) return Fail(ClosedError(s_.get(), "set"));
  if (int e = socket_detail::SetNoDelay(s_->handle(), on)) {
    return Fail(OpError("set", s_->net(), s_->local(), s_->remote(), SysError("setsockopt", e)));
  }
  return Ok();
}

Result<std::vector<IPAddr>> LookupHostAddrs(const Context& ctx, std::string_view host) {
  return LookupHost(ctx, std::string(host));
}

Result<Conn> Dial(const Context& ctx, std::string_view network, std::string_view address,
                  const SocketOptions& opts) {
  auto dial_error = [&](const AddrPort& to, Error inner) {
    return OpError("dial", network, AddrPort(), to, std::move(inner));
  };
  auto kind = ParseNetwork(network, true);
  if (!kind) return Fail(dial_error(AddrPort(), kind.error()));
  auto target = Resolve(ctx, *kind, address, false);
  if (!target) return Fail(dial_error(AddrPort(), target.error()));
  Error first;
  for (const IPAddr& ip : target->addrs) {
    AddrPort to(ip, target->port);
    if (ctx.IsDone()) return Fail(dial_error(to, ContextDialError(ctx, ctx.Err())));
    auto s = Open(FamilyFor(ip), true, network);
    if (!s) {
      if (!first) first = dial_error(to, s.error());
      continue;
    }
    if (auto o = ApplyOptions(**s, opts); !o) {
      if (!first) first = dial_error(to, o.error());
      continue;
    }
    Error e = ConnectWait(**s, to, ctx);
    if (!e) {
      (*s)->RefreshNames();
      return Conn(std::move(*s));
    }
    if (Is(e, ErrCanceled) || Is(e, ErrDeadlineExceeded)) {
      return Fail(dial_error(to, ContextDialError(ctx, e)));
    }
    if (!first) first = dial_error(to, e);
  }
  return Fail(first);
}

Result<Conn> DialTimeout(std::string_view network, std::string_view address, Duration timeout) {
  return DialControlled(Background(), network, address, nullptr, timeout);
}

Result<Conn> DialControlled(const Context& ctx, std::string_view network, std::string_view address,
                            std::function<Status(NativeSocket)> control, std::optional<Duration> timeout) {
  SocketOptions opts;
  opts.control = std::move(control);
  if (!timeout) return Dial(ctx, network, address, opts);
  auto bounded = WithTimeout(ctx, *timeout);
  auto r = Dial(bounded.ctx, network, address, opts);
  bounded.cancel();
  return r;
}

// ---- Listener ----

Result<Listener> Listen(std::string_view network, std::string_view address) {
  auto listen_error = [&](const AddrPort& at, Error inner) {
    return OpError("listen", network, AddrPort(), at, std::move(inner));
  };
  auto kind = ParseNetwork(network, true);
  if (!kind) return Fail(listen_error(AddrPort(), kind.error()));
  auto target = Resolve(Context(), *kind, address, true);
  if (!target) return Fail(listen_error(AddrPort(), target.error()));
  Error first;
  for (const IPAddr& ip : target->addrs) {
    AddrPort at(ip, target->port);
    auto s = Open(FamilyFor(ip), true, network);
    if (!s) {
      if (!first) first = listen_error(at, s.error());
      continue;
    }
    SetReuseAddr((*s)->handle());
    SockAddr sa;
    ToSockAddr(at, (*s)->family(), sa);
    if (int e = Bind((*s)->handle(), sa)) {
      if (!first) first = listen_error(at, SysError("bind", e));
      continue;
    }
    if (int e = ListenOn((*s)->handle())) {
      if (!first) first = listen_error(at, SysError("listen", e));
      continue;
    }
    (*s)->RefreshNames();
    return Listener(std::move(*s));
  }
  return Fail(first);
}

Result<Conn> Listener::Accept(const Context& ctx) {
  if (!s_) return Fail(ClosedError(nullptr, "accept"));
  Socket& s = *s_;
  std::lock_guard serial(s.op_mutex(kRead));
  OpScope op(s);
  auto fail = [&](Error inner) { return Fail(OpError("accept", s.net(), AddrPort(), s.local(), inner)); };
  if (!op.ok()) return fail(ErrClosed);
  Handle h = kInvalid;
  if (Error e = RetryIO(s, kRead, &ctx, "accept", [&](int& err) {
        h = socket_detail::Accept(s.handle(), err);
        return h != kInvalid ? Try::kDone : Try::kFailed;
      }))
    return fail(e);
  auto c = std::make_shared<Socket>(h, s.family(), true, s.net());
  if (auto w = c->InitWaker(); !w) return fail(w.error());
  c->RefreshNames();
  return Conn(std::move(c));
}

// ---- UDP ----

namespace {

Result<UDPSocket> MakeUDP(std::string_view op, std::string_view network, std::string_view address,
                          const SocketOptions& opts, bool connect,
                          Result<UDPSocket> (*wrap)(std::shared_ptr<Socket>)) {
  auto op_error = [&](const AddrPort& at, Error inner) {
    return OpError(op, network, AddrPort(), at, std::move(inner));
  };
  auto kind = ParseNetwork(network, false);
  if (!kind) return Fail(op_error(AddrPort(), kind.error()));
  auto target = Resolve(Context(), *kind, address, !connect);
  if (!target) return Fail(op_error(AddrPort(), target.error()));
  Error first;
  for (const IPAddr& ip : target->addrs) {
    AddrPort at(ip, target->port);
    auto s = Open(FamilyFor(ip), false, network);
    if (!s) {
      if (!first) first = op_error(at, s.error());
      continue;
    }
    if (auto o = ApplyOptions(**s, opts); !o) {
      if (!first) first = op_error(at, o.error());
      continue;
    }
    SockAddr sa;
    ToSockAddr(at, (*s)->family(), sa);
    int e = connect ? Connect((*s)->handle(), sa) : Bind((*s)->handle(), sa);
    if (e) {
      if (!first) first = op_error(at, SysError(connect ? "connect" : "bind", e));
      continue;
    }
    (*s)->RefreshNames();
    return wrap(std::move(*s));
  }
  return Fail(first);
}

}  // namespace

Result<UDPSocket> ListenUDP(std::string_view network, std::string_view address, const SocketOptions& opts) {
  return MakeUDP("listen", network, address, opts, false,
                 [](std::shared_ptr<Socket> s) -> Result<UDPSocket> { return UDPSocket(std::move(s)); });
}

Result<UDPSocket> DialUDP(std::string_view network, std::string_view address, const SocketOptions& opts) {
  return MakeUDP("dial", network, address, opts, true,
                 [](std::shared_ptr<Socket> s) -> Result<UDPSocket> { return UDPSocket(std::move(s)); });
}

Result<UDPReceived> UDPSocket::RecvFrom(std::span<uint8_t> buf) {
  if (!s_) return Fail(ClosedError(nullptr, "read"));
  Socket& s = *s_;
  std::lock_guard serial(s.op_mutex(kRead));
  OpScope op(s);
  auto fail = [&](Error inner) { return Fail(OpError("read", s.net(), s.local(), s.remote(), inner)); };
  if (!op.ok()) return fail(ErrClosed);
  SockAddr from;
  long long n = 0;
  if (Error e = RetryIO(s, kRead, nullptr, "recvfrom", [&](int& err) {
        n = socket_detail::RecvFrom(s.handle(), buf.data(), buf.size(), from, err);
        return n >= 0 ? Try::kDone : Try::kFailed;
      }))
    return fail(e);
  return UDPReceived{static_cast<size_t>(n), FromSockAddr(from)};
}

Result<size_t> UDPSocket::SendTo(std::span<const uint8_t> data, const AddrPort& to) {
  if (!s_) return Fail(ClosedError(nullptr, "write"));
  Socket& s = *s_;
  std::lock_guard serial(s.op_mutex(kWrite));
  OpScope op(s);
  auto fail = [&](Error inner) { return Fail(OpError("write", s.net(), s.local(), to, inner)); };
  if (!op.ok()) return fail(ErrClosed);
  SockAddr sa;
  const SockAddr* dest = nullptr;
  if (to.IsValid()) {
    if (!ToSockAddr(to, s.family(), sa)) return fail(Error("address family mismatch"));
    dest = &sa;
  }
  long long n = 0;
  if (Error e = RetryIO(s, kWrite, nullptr, "sendto", [&](int& err) {
        n = socket_detail::SendTo(s.handle(), data.data(), data.size(), dest, err);
        return n >= 0 ? Try::kDone : Try::kFailed;
      }))
    return fail(e);
  return static_cast<size_t>(n);
}

Result<size_t> UDPSocket::Read(std::span<uint8_t> buf) {
  NUMIR_TRY(UDPReceived r, RecvFrom(buf));
  return r.n;
}

Result<size_t> UDPSocket::Write(std::span<const uint8_t> data) { return SendTo(data, AddrPort()); }

Result<size_t> UDPSocket::RecvMany(std::span<UDPMessage> msgs) {
  if (!s_) return Fail(ClosedError(nullptr, "read"));
  Socket& s = *s_;
  std::lock_guard serial(s.op_mutex(kRead));
  OpScope op(s);
  auto fail = [&](Error inner) { return Fail(OpError("read", s.net(), s.local(), s.remote(), inner)); };
  if (!op.ok()) return fail(ErrClosed);
  if (msgs.empty()) return size_t{0};
  int n = 0;
  if (Error e = RetryIO(s, kRead, nullptr, "recvmmsg", [&](int& err) {
        n = RecvBatch(s.handle(), msgs, err, s.coalesced());
        return n > 0 ? Try::kDone : Try::kFailed;
      }))
    return fail(e);
  return static_cast<size_t>(n);
}

Result<size_t> UDPSocket::SendMany(std::span<const UDPMessage> msgs) {
  if (!s_) return Fail(ClosedError(nullptr, "write"));
  Socket& s = *s_;
  std::lock_guard serial(s.op_mutex(kWrite));
  OpScope op(s);
  size_t done = 0;
  auto fail = [&](Error inner) {
    AddrPort to = done < msgs.size() ? msgs[done].addr : AddrPort();
    return Fail(OpError("write", s.net(), s.local(), to.IsValid() ? to : s.remote(), inner));
  };
  if (!op.ok()) return fail(ErrClosed);
  if (msgs.empty()) return done;
  if (Error e = RetryIO(s, kWrite, nullptr, "sendmmsg", [&](int& err) {
        int n = SendBatch(s.handle(), s.family(), msgs.subspan(done), err);
        if (n <= 0) return Try::kFailed;
        done += static_cast<size_t>(n);
        return done < msgs.size() ? Try::kAgain : Try::kDone;
      }))
    return fail(e);
  return done;
}

void AppendUDPRuns(std::span<const std::span<const uint8_t>> datagrams, bool segment, const AddrPort& to,
                   std::vector<UDPMessage>& msgs) {
  // The system's limits on one segmented send: its segment count, and the datagram it would
  // be without segmentation.
  constexpr size_t kMaxSegments = 64, kMaxRunBytes = 65507;
  for (size_t i = 0; i < datagrams.size();) {
    const size_t seg = datagrams[i].size();
    size_t j = i + 1, bytes = seg;
    if (segment && seg > 0) {
      while (j < datagrams.size() && j - i < std::min(kMaxSegments, kMaxUDPParts) && datagrams[j].size() <= seg &&
             datagrams[j].size() > 0 && bytes + datagrams[j].size() <= kMaxRunBytes) {
        bytes += datagrams[j].size();
        if (datagrams[j++].size() < seg) break;
      }
    }
    UDPMessage m;
    m.addr = to;
    if (j - i == 1) {
      m.buf = std::span<uint8_t>(const_cast<uint8_t*>(datagrams[i].data()), seg);
    } else {
      m.parts = datagrams.subspan(i, j - i);
      m.segment = seg;
    }
    msgs.push_back(m);
    i = j;
  }
}

UDPOffload UDPSocket::EnableOffload() {
  UDPOffload o;
  if (!s_) return o;
  Socket& s = *s_;
  OpScope op(s);
  if (!op.ok()) return o;
  EnableUDPOffload(s.handle(), o.send, o.receive);
  s.set_coalesced(o.receive);
  return o;
}

}  // namespace numir::base
