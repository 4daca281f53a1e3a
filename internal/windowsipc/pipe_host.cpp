// The control pipe on this machine: an AF_UNIX SOCK_SEQPACKET socket, which keeps message
// boundaries as a message-mode pipe does (MSG_TRUNC reports a message longer than the buffer,
// as ERROR_MORE_DATA does), in a directory that only root may write, so that nobody else can
// put a socket of that name there. The caller's role comes from SO_PEERCRED.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsipc/pipe.h"

namespace numir::windowsipc {

namespace {

base::Error HostErr(int code) { return base::OSError(code); }

base::Error CtxCause(const base::Context& ctx) {
  base::Error c = ctx.Cause();
  return c ? c : ctx.Err();
}

// Waits until fd is ready for events, the context's deadline passes or it is cancelled.
base::Status WaitFd(const base::Context& ctx, int fd, short events) {
  for (;;) {
    if (ctx.IsDone()) return base::Fail(CtxCause(ctx));
    int timeout_ms = 50;  // a cancel is noticed within this
    if (auto dl = ctx.GetDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::ContextClock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left + 1, 0, 50));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return base::Ok();  // errors and hang-ups are reported by the call that follows
    if (r < 0 && errno != EINTR) return base::Fail(HostErr(errno));
  }
}

bool FillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

std::string ProcessName(pid_t pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "unknown program";
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<ucred> PeerCred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// Only root may add or replace entries of the socket's directory.
base::Status CheckDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("stat", dir, HostErr(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return base::Fail(base::Errorf("windowsipc: %s may be changed by others than root, so the control socket is not trusted there",
                                   dir));
  }
  return base::Ok();
}

// A message, read whole; more than kMaxMessage bytes is an error as on a message pipe.
base::Result<std::string> ReadMessage(const base::Context& ctx, int fd, bool* left) {
  std::string buf(kMaxMessage, '\0');
  for (;;) {
    NUMIR_TRY_STATUS(WaitFd(ctx, fd, POLLIN));
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0 && errno == ECONNRESET) n = 0;
    if (n < 0) return base::Fail(HostErr(errno));
    if (n == 0) {
      if (left) *left = true;
      return base::Fail(base::NewError("the other end closed the pipe"));
    }
    if (static_cast<size_t>(n) > kMaxMessage) {
      return base::Fail(base::Errorf("more data is available: a %d-byte message", static_cast<int64_t>(n)));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

base::Status WriteMessage(const base::Context& ctx, int fd, std::string_view msg) {
  for (;;) {
    NUMIR_TRY_STATUS(WaitFd(ctx, fd, POLLOUT));
    ssize_t n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return base::Fail(HostErr(errno));
    return base::Ok();
  }
}

}  // namespace

std::string DefaultAddress() { return "/run/numir/numir-service"; }

struct Server::Impl {
  Handler handler;
  LogFunc log;
  std::string sddl;  // Windows only; the directory's mode does its work here
  ServerOptions opts;
  std::string address;
  pipe_internal::ReadLogLimiter limiter;
  mutable std::mutex mu;
  bool closed = false;  // guarded by mu
  int lis = -1;
  int wake[2] = {-1, -1};
  std::jthread task;

  Impl(Handler h, LogFunc l, std::string s, ServerOptions o)
      : handler(std::move(h)), log(std::move(l)), sddl(std::move(s)), opts(std::move(o)),
        limiter(opts.clock ? *opts.clock : base::SystemClock()) {}

  bool isClosed() const {
    std::lock_guard lock(mu);
    return closed;
  }

  Role callerRole(int fd) {
    auto cred = PeerCred(fd);
    if (!cred) return std::string(kRoleUnknown);
    return std::string(cred->uid == 0 ? kRoleAdmin : kRoleInteractive);
  }

  void serveConn(int fd) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), opts.io_deadline, ErrTimeout);
    bool left = false;
    auto got = ReadMessage(ctx, fd, &left);
    if (!got) {
      if (left) return;  // the client went without writing
      if (auto line = limiter.Note(got.error())) log(*line);
      return;
    }
    // Asked after the read, as on Windows, where a client cannot be impersonated before.
    Role role = callerRole(fd);
    auto answer = pipe_internal::Answer(handler, log, *got, role);
    if (!answer) return;
    // A fresh bound for handing the answer over; the handler's own time is not the client's.
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), opts.io_deadline, ErrTimeout);
    if (auto st = WriteMessage(wctx, fd, *answer); !st) {
      log("ipc: write: " + st.error().message());
      return;
    }
    awaitHangup(wctx, fd);
  }

  // Closing a socket with unread messages in its queue resets the peer, which may then lose the
  // answer still waiting for it: so the client's close is awaited (within the same bound) and
  // whatever else it sent is read away.
  static void awaitHangup(const base::Context& ctx, int fd) {
    char sink[512];
    for (;;) {
      if (!WaitFd(ctx, fd, POLLIN)) return;
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
    }
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{lis, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (isClosed()) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        log(base::Sprintf("ipc: poll: %v", HostErr(errno)));
        break;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
      if (isClosed()) {
        if (fd >= 0) ::close(fd);
        break;
      }
      if (fd < 0) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
          log(base::Sprintf("ipc: accept: %v", HostErr(errno)));
        }
        continue;
      }
      serveConn(fd);
      ::close(fd);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

bool Server::isClosed() const { return impl_->isClosed(); }

void Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  char b = 1;
  (void)!::write(impl_->wake[1], &b, 1);  // a full pipe already wakes the task
  if (impl_->task.joinable()) impl_->task.join();
  ::close(impl_->lis);
  ::unlink(impl_->address.c_str());
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

base::Result<std::unique_ptr<Server>> Serve(Handler handler, LogFunc log, std::string sddl, ServerOptions opts) {
  if (!handler) return base::Fail(base::Error("windowsipc: Serve needs a handler"));
  if (!log) log = [](std::string_view) {};
  auto impl = std::make_unique<Server::Impl>(std::move(handler), std::move(log), std::move(sddl), std::move(opts));
  impl->address = impl->opts.address.empty() ? DefaultAddress() : impl->opts.address;
  const std::string& address = impl->address;
  std::string dir = base::Dir(address);
  NUMIR_TRY_STATUS(base::MkdirAll(dir, 0755));
  NUMIR_TRY_STATUS(CheckDirectory(dir));

  auto first_failed = [&](base::Error cause) {
    return base::Errorf(
        "windowsipc: bind(%s) as the FIRST instance failed (%w); if the name is already taken, something "
        "else on this machine is serving NUMIR's control pipe and this service will not run beside it",
        address, cause);
  };
  sockaddr_un addr{};
  if (!FillAddr(address, addr)) return base::Fail(first_failed(HostErr(ENAMETOOLONG)));

  // Someone answering on the name holds it; a socket nobody listens on is left from a crash.
  {
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return base::Fail(HostErr(errno));
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int code = rc == 0 ? 0 : errno;
    if (rc == 0 || code == EAGAIN) {
      std::string holder = "a process that could not be identified";
      if (auto cred = PeerCred(probe); cred && rc == 0) {
        holder = base::Sprintf("process %d (%s)", static_cast<int64_t>(cred->pid), ProcessName(cred->pid));
      }
      ::close(probe);
      base::Error e = first_failed(HostErr(EADDRINUSE));
      return base::Fail(base::Error(e.message() + "; the name is held by " + holder, {e}));
    }
    ::close(probe);
    if (code == ECONNREFUSED) ::unlink(address.c_str());
  }

  impl->lis = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->lis < 0) return base::Fail(first_failed(HostErr(errno)));
  if (::bind(impl->lis, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int code = errno;
    ::close(impl->lis);
    return base::Fail(first_failed(HostErr(code)));
  }
  // Any local user may connect; the directory keeps them from replacing the socket.
  ::chmod(address.c_str(), 0666);
  // One waits in the backlog while another is served: two instances, as on Windows.
  if (::listen(impl->lis, 0) != 0 || ::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int code = errno;
    ::close(impl->lis);
    ::unlink(address.c_str());
    return base::Fail(first_failed(HostErr(code)));
  }
  Server::Impl* raw = impl.get();
  impl->task = std::jthread([raw] { raw->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Status Conn::Send(const base::Context& ctx, std::string_view message) {
  if (h_ == kNone) return base::Fail(base::ErrFileClosed);
  return WriteMessage(ctx, static_cast<int>(h_), message);
}

base::Result<std::string> Conn::Receive(const base::Context& ctx) {
  if (h_ == kNone) return base::Fail(base::ErrFileClosed);
  return ReadMessage(ctx, static_cast<int>(h_), nullptr);
}

void Conn::Close() {
  if (h_ != kNone) ::close(static_cast<int>(h_));
  h_ = kNone;
}

base::Result<Conn> dial(const base::Context& ctx, const ClientOptions& opts, base::Duration deadline) {
  const std::string address = opts.address.empty() ? DefaultAddress() : opts.address;
  const auto until = base::DeadlineAfter(deadline);
  std::optional<base::ContextClock::time_point> first_missing;
  sockaddr_un addr{};
  if (!FillAddr(address, addr)) {
    return base::Fail(base::Errorf("windowsipc: opening %s: %w", address, HostErr(ENAMETOOLONG)));
  }
  for (;;) {
    if (ctx.IsDone()) return base::Fail(CtxCause(ctx));
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail(base::Errorf("windowsipc: opening %s: %w", address, HostErr(errno)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      Conn conn(fd);
      // The socket must be the service's: in a directory only root may change, served by root.
      NUMIR_TRY_STATUS(CheckDirectory(base::Dir(address)));
      auto cred = PeerCred(fd);
      if (!cred || cred->uid != 0) {
        int64_t pid = cred ? cred->pid : 0;
        return base::Fail(base::Error(
            base::Sprintf("windowsipc: %s is served by process %d (%s), which does not run as root; nothing was sent",
                          address, pid, cred ? ProcessName(cred->pid) : std::string("unknown program")),
            {ErrImpostor}));
      }
      return conn;
    }
    int code = errno;
    ::close(fd);
    auto now = base::ContextClock::now();
    if (code == ENOENT || code == ECONNREFUSED) {
      if (!first_missing) first_missing = now;
      if (now - *first_missing < kMissingGrace.Chrono() && now < until) {
        if (base::WaitFor(ctx, kMissingStep)) return base::Fail(CtxCause(ctx));
        continue;
      }
      return base::Fail(ErrNotRunning);
    }
    if (code == EAGAIN && now < until) {
      auto wait = std::min<base::ContextClock::duration>(kBusyWait.Chrono(), until - now);
      if (base::WaitFor(ctx, base::Duration(wait))) return base::Fail(CtxCause(ctx));
      continue;
    }
    return base::Fail(base::Errorf("windowsipc: opening %s: %w", address, HostErr(code)));
  }
}

}  // namespace numir::windowsipc
