// The control pipe on Windows: a local named pipe in message mode, served with overlapped I/O so
// that every read and every hand-over of an answer has a deadline.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <mutex>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsdll/security_windows.h"
#include "internal/windowsdll/windowsdll.h"
#include "internal/windowsipc/pipe.h"

namespace numir::windowsipc {

namespace {

// advapi32, by its full path in the system directory.
#define NUMIR_ADVAPI(name)                                                               \
  const windowsdll::LazyProc<decltype(::name)>& P##name() {                              \
    static const windowsdll::LazyProc<decltype(::name)> p(windowsdll::Sys("advapi32.dll"), #name); \
    return p;                                                                            \
  }
NUMIR_ADVAPI(ConvertStringSecurityDescriptorToSecurityDescriptorW)
NUMIR_ADVAPI(ImpersonateNamedPipeClient)
NUMIR_ADVAPI(RevertToSelf)
NUMIR_ADVAPI(AllocateAndInitializeSid)
NUMIR_ADVAPI(CheckTokenMembership)
NUMIR_ADVAPI(FreeSid)
NUMIR_ADVAPI(OpenThreadToken)
NUMIR_ADVAPI(GetTokenInformation)
NUMIR_ADVAPI(IsWellKnownSid)
NUMIR_ADVAPI(ConvertSidToStringSidW)
#undef NUMIR_ADVAPI

base::Error WinErr(DWORD code) { return base::OSError(static_cast<int64_t>(code)); }

// The procedure, or the error naming it as the system error of the call.
template <class Fn>
base::Result<Fn*> Proc(const windowsdll::LazyProc<Fn>& p) {
  return p.Find();
}

base::Error CtxCause(const base::Context& ctx) {
  base::Error c = ctx.Cause();
  return c ? c : ctx.Err();
}

// Waits for an overlapped operation to finish within the context; an operation that does not is
// cancelled and waited for, so that its buffer is never written after this returns.
base::Result<DWORD> Finish(const base::Context& ctx, HANDLE h, OVERLAPPED& ov, BOOL started) {
  DWORD n = 0;
  if (started) {
    if (!GetOverlappedResult(h, &ov, &n, FALSE)) return base::Fail(WinErr(GetLastError()));
    return n;
  }
  DWORD code = GetLastError();
  if (code != ERROR_IO_PENDING) return base::Fail(WinErr(code));
  for (;;) {
    DWORD slice = 50;  // a cancel is noticed within this
    if (auto dl = ctx.GetDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::ContextClock::now()).count();
      slice = static_cast<DWORD>(std::clamp<int64_t>(left + 1, 0, 50));
    }
    if (ctx.IsDone()) slice = 0;
    DWORD w = WaitForSingleObject(ov.hEvent, slice);
    if (w == WAIT_OBJECT_0) break;
    if (ctx.IsDone()) {
      CancelIoEx(h, &ov);
      GetOverlappedResult(h, &ov, &n, TRUE);  // the cancellation's own result does not matter
      return base::Fail(CtxCause(ctx));
    }
  }
  if (!GetOverlappedResult(h, &ov, &n, FALSE)) return base::Fail(WinErr(GetLastError()));
  return n;
}

struct Overlapped {
  OVERLAPPED ov{};
  Overlapped() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() {
    if (ov.hEvent) CloseHandle(ov.hEvent);
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
};

// One message of at most kMaxMessage bytes; ERROR_MORE_DATA for a longer one.
base::Result<std::string> ReadMessage(const base::Context& ctx, HANDLE h) {
  std::string buf(kMaxMessage, '\0');
  Overlapped o;
  BOOL ok = ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &o.ov);
  NUMIR_TRY(DWORD n, Finish(ctx, h, o.ov, ok));
  buf.resize(n);
  return buf;
}

base::Status WriteMessage(const base::Context& ctx, HANDLE h, std::string_view msg) {
  Overlapped o;
  BOOL ok = WriteFile(h, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &o.ov);
  NUMIR_TRY(DWORD n, Finish(ctx, h, o.ov, ok));
  if (n != msg.size()) return base::Fail(base::ShortWriteError(n, msg.size()));
  return base::Ok();
}

std::string ProcessName(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return "unknown program";
  wchar_t buf[1024];
  DWORD size = 1024;
  std::string out = "unknown program";
  if (QueryFullProcessImageNameW(p, 0, buf, &size)) out = base::WideToUTF8(std::wstring_view(buf, size));
  CloseHandle(p);
  return out;
}

// The pipe object's owner as a string SID, read through the client's own handle: every caller
// the pipe admits holds READ_CONTROL on it, while the serving process's token is closed to
// everyone but SYSTEM and the Administrators.
base::Result<std::string> PipeOwner(HANDLE pipe) {
  NUMIR_TRY(auto sec, windowsdll::ReadSecurity(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION));
  NUMIR_TRY(auto text, Proc(PConvertSidToStringSidW()));
  PSID owner = sec.Owner();
  LPWSTR s = nullptr;
  BOOL ok = owner != nullptr && text(owner, &s);
  DWORD code = GetLastError();
  if (!ok) return base::Fail(WinErr(owner ? code : ERROR_INVALID_OWNER));
  std::string out = base::WideToUTF8(s);
  LocalFree(s);
  return out;
}

// Whether the pipe is the service's: its owner is LocalSystem, or the Administrators for an
// elevated console run.
base::Status CheckServer(HANDLE pipe, const std::string& address) {
  ULONG pid = 0;
  std::string who = "a process that could not be identified";
  if (GetNamedPipeServerProcessId(pipe, &pid)) {
    who = base::Sprintf("process %d (%s)", static_cast<int64_t>(pid), ProcessName(pid));
  }
  auto owner = PipeOwner(pipe);
  if (!owner) {
    return base::Fail(base::Error(base::Sprintf("windowsipc: %s is served by %s, and the pipe's owner cannot be read (%v); "
                                                "nothing was sent",
                                                address, who, owner.error()),
                                  {ErrImpostor}));
  }
  if (pipe_internal::TrustedServerOwner(*owner)) return base::Ok();
  return base::Fail(base::Error(
      base::Sprintf("windowsipc: %s is served by %s, whose pipe is owned by %s, neither LocalSystem nor the "
                    "Administrators; nothing was sent",
                    address, who, *owner),
      {ErrImpostor}));
}

HANDLE OpenClient(const std::wstring& name) {
  // Identification only: whoever serves the name may learn who calls, but never act as them.
  return CreateFileW(name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

}  // namespace

std::string DefaultAddress() { return "\\\\.\\pipe\\numir-service"; }

struct SecurityAttributes {
  SECURITY_ATTRIBUTES sa{};
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~SecurityAttributes() {
    if (sd) LocalFree(sd);
  }
};

// The descriptor converted for one instance; freed with the returned record.
base::Status securityAttributes(const std::string& sddl, SecurityAttributes& out) {
  if (sddl.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("windowsipc: the pipe's security descriptor holds a zero character; the descriptor is %q", sddl));
  }
  NUMIR_TRY(auto convert, Proc(PConvertStringSecurityDescriptorToSecurityDescriptorW()));
  std::wstring w = base::UTF8ToWide(sddl);
  if (!convert(w.c_str(), SDDL_REVISION_1, &out.sd, nullptr)) {
    return base::Fail(base::Errorf("windowsipc: the pipe's security descriptor does not convert (%w); the descriptor is %s",
                                   WinErr(GetLastError()), sddl));
  }
  out.sa.nLength = sizeof out.sa;
  out.sa.lpSecurityDescriptor = out.sd;
  out.sa.bInheritHandle = FALSE;
  return base::Ok();
}

struct Server::Impl {
  Handler handler;
  LogFunc log;
  std::string sddl;
  ServerOptions opts;
  std::string address;
  std::wstring wname;
  pipe_internal::ReadLogLimiter limiter;
  mutable std::mutex mu;
  bool closed = false;  // guarded by mu
  HANDLE stop = nullptr;
  HANDLE lis = INVALID_HANDLE_VALUE;
  std::jthread task;

  Impl(Handler h, LogFunc l, std::string s, ServerOptions o)
      : handler(std::move(h)), log(std::move(l)), sddl(std::move(s)), opts(std::move(o)),
        limiter(opts.clock ? *opts.clock : base::SystemClock()) {}

  bool isClosed() const {
    std::lock_guard lock(mu);
    return closed;
  }

  base::Result<HANDLE> create(bool first) {
    SecurityAttributes sa;
    base::Status st = securityAttributes(sddl, sa);
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD code = 0;
    // The first-instance flag is the guard; asking whether the name exists first also covers
    // systems that do not honour it. Without an instance the wait fails with file-not-found.
    if (st && first && (WaitNamedPipeW(wname.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND)) {
      st = base::Fail(WinErr(ERROR_ALREADY_EXISTS));
    } else if (st) {
      DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
      h = CreateNamedPipeW(wname.c_str(), open,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS | PIPE_WAIT,
                           kMaxInstances, static_cast<DWORD>(kMaxMessage), static_cast<DWORD>(kMaxMessage), 5000,
                           &sa.sa);
      code = GetLastError();
      // Only LocalSystem may name itself the owner; an elevated console run may name the
      // Administrators, which the client accepts as well.
      if (h == INVALID_HANDLE_VALUE && code == ERROR_INVALID_OWNER) {
        std::string admins = pipe_internal::OwnedByAdministrators(sddl);
        if (admins != sddl) {
          sddl = std::move(admins);
          return create(first);
        }
      }
    }
    if (st && h != INVALID_HANDLE_VALUE && h != nullptr) return h;
    base::Error cause = st ? WinErr(code) : st.error();
    if (!first) return base::Fail(base::Errorf("windowsipc: CreateNamedPipeW: %w", cause));
    base::Error e = base::Errorf(
        "windowsipc: CreateNamedPipeW(%s) as the FIRST instance failed (%w); if the name is already taken, something "
        "else on this machine is serving NUMIR's control pipe and this service will not run beside it",
        address, cause);
    return base::Fail(base::Error(e.message() + "; the name is held by " + Holder(), {e}));
  }

  // Who serves the name now, asked as a client would.
  std::string Holder() {
    HANDLE c = OpenClient(wname);
    if (c == INVALID_HANDLE_VALUE) return "a process that could not be identified";
    ULONG pid = 0;
    std::string out = "a process that could not be identified";
    if (GetNamedPipeServerProcessId(c, &pid)) {
      out = base::Sprintf("process %d (%s)", static_cast<int64_t>(pid), ProcessName(pid));
    }
    CloseHandle(c);
    return out;
  }

  void closeLis() {
    if (lis != INVALID_HANDLE_VALUE) CloseHandle(lis);
    lis = INVALID_HANDLE_VALUE;
  }

  enum class Wait { kConnected, kClosed, kLeft };
  // Waits for a client.
  base::Result<Wait> connect() {
    Overlapped o;
    if (ConnectNamedPipe(lis, &o.ov)) return Wait::kConnected;
    DWORD code = GetLastError();
    // Connected between the instance's creation and this wait (535); or connected and already
    // gone again, which costs the client only.
    if (code == ERROR_PIPE_CONNECTED) return Wait::kConnected;
    if (code == ERROR_NO_DATA) return Wait::kLeft;
    if (code != ERROR_IO_PENDING) return base::Fail(WinErr(code));
    HANDLE both[2] = {o.ov.hEvent, stop};
    DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    DWORD n = 0;
    if (w != WAIT_OBJECT_0) {
      CancelIoEx(lis, &o.ov);
      GetOverlappedResult(lis, &o.ov, &n, TRUE);  // cancelled; its result does not matter
      return Wait::kClosed;
    }
    if (!GetOverlappedResult(lis, &o.ov, &n, FALSE)) {
      code = GetLastError();
      if (code == ERROR_NO_DATA) return Wait::kLeft;
      return base::Fail(WinErr(code));
    }
    return Wait::kConnected;
  }

  base::Result<bool> tokenIsMember(DWORD first, DWORD second) {
    NUMIR_TRY(auto alloc, Proc(PAllocateAndInitializeSid()));
    NUMIR_TRY(auto check, Proc(PCheckTokenMembership()));
    NUMIR_TRY(auto free_sid, Proc(PFreeSid()));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    BYTE count = second == 0 ? 1 : 2;
    if (!alloc(&nt, count, first, second, 0, 0, 0, 0, 0, 0, &sid)) {
      return base::Fail(base::Errorf("windowsipc: AllocateAndInitializeSid: %w", WinErr(GetLastError())));
    }
    BOOL member = FALSE;
    BOOL ok = check(nullptr, sid, &member);
    DWORD code = GetLastError();
    free_sid(sid);
    if (!ok) return base::Fail(base::Errorf("windowsipc: CheckTokenMembership: %w", WinErr(code)));
    return member != FALSE;
  }

  // Anything that cannot be answered, and an anonymous caller, is "unknown": only a token that
  // plainly says who it is gets a role.
  Role callerRole(HANDLE h) {
    auto impersonate = Proc(PImpersonateNamedPipeClient());
    auto revert = Proc(PRevertToSelf());
    if (!impersonate || !revert) {
      log(base::Sprintf("ipc: ImpersonateNamedPipeClient: %v", impersonate ? revert.error() : impersonate.error()));
      return std::string(kRoleUnknown);
    }
    if (!(*impersonate)(h)) {
      log(base::Sprintf("ipc: ImpersonateNamedPipeClient: %v", WinErr(GetLastError())));
      return std::string(kRoleUnknown);
    }
    Role role = roleWhileImpersonating();
    if (!(*revert)()) {
      // A task left with the caller's identity must not serve anyone else.
      log(base::Sprintf("ipc: RevertToSelf: %v", WinErr(GetLastError())));
      std::terminate();
    }
    return role;
  }

  Role roleWhileImpersonating() {
    pipe_internal::TokenQuestions q;
    q.anonymous = []() -> base::Result<bool> {
      NUMIR_TRY(auto open, Proc(POpenThreadToken()));
      NUMIR_TRY(auto well, Proc(PIsWellKnownSid()));
      NUMIR_TRY(auto get, Proc(PGetTokenInformation()));
      HANDLE tok = nullptr;
      // An anonymous impersonation level gives no token to open at all.
      if (!open(GetCurrentThread(), TOKEN_QUERY, TRUE, &tok)) {
        return base::Fail(base::Errorf("windowsipc: OpenThreadToken: %w", WinErr(GetLastError())));
      }
      alignas(8) char buf[512];
      DWORD len = 0;
      BOOL ok = get(tok, TokenUser, buf, sizeof buf, &len);
      DWORD code = GetLastError();
      CloseHandle(tok);
      if (!ok) return base::Fail(base::Errorf("windowsipc: GetTokenInformation: %w", WinErr(code)));
      return well(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, WinAnonymousSid) != FALSE;
    };
    q.member = [this](uint32_t first, uint32_t second) { return tokenIsMember(first, second); };
    return pipe_internal::RoleOf(q);
  }

  void serveConn(HANDLE h) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), opts.io_deadline, ErrTimeout);
    auto got = ReadMessage(ctx, h);
    if (!got) {
      if (base::OSCode(got.error()) == ERROR_BROKEN_PIPE) return;  // left without writing
      if (auto line = limiter.Note(got.error())) log(*line);
      return;
    }
    // Asked after the read: a client cannot be impersonated before data was read from it.
    Role role = callerRole(h);
    auto answer = pipe_internal::Answer(handler, log, *got, role);
    if (!answer) return;
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), opts.io_deadline, ErrTimeout);
    if (auto st = WriteMessage(wctx, h, *answer); !st) {
      log("ipc: write: " + st.error().message());
      return;
    }
    // Disconnecting throws away what the client has not read yet: wait, within the same bound,
    // for the client to close its end after reading, reading away anything else it sends.
    for (;;) {
      auto more = ReadMessage(wctx, h);
      if (!more && base::OSCode(more.error()) != ERROR_MORE_DATA) return;
    }
  }

  void run() {
    for (;;) {
      auto c = connect();
      if (isClosed() || (c && *c == Wait::kClosed)) {
        closeLis();
        return;
      }
      if (c && *c == Wait::kLeft) {
        DisconnectNamedPipe(lis);  // the same instance waits for the next client
        continue;
      }
      if (!c) {
        log(base::Sprintf("ipc: ConnectNamedPipe: %v", c.error()));
        if (!replaceLis()) return;
        continue;
      }
      // The reserve exists before this client is answered, so the next one can connect meanwhile.
      auto reserve = create(false);
      serveConn(lis);
      DisconnectNamedPipe(lis);
      if (isClosed()) {
        closeLis();
        if (reserve) CloseHandle(*reserve);
        return;
      }
      if (reserve) {
        closeLis();
        lis = *reserve;
        continue;
      }
      log("ipc: the next control pipe instance could not be made: " + reserve.error().message());
      if (!replaceLis()) return;
    }
  }

  // A new waiting instance in place of lis, made while lis still holds the name.
  bool replaceLis() {
    pipe_internal::InstanceOps ops;
    ops.create = [this](bool first) -> base::Result<intptr_t> {
      NUMIR_TRY(HANDLE h, create(first));
      return reinterpret_cast<intptr_t>(h);
    };
    ops.close = [](intptr_t h) { CloseHandle(reinterpret_cast<HANDLE>(h)); };
    auto fresh = pipe_internal::ReplaceInstance(ops, reinterpret_cast<intptr_t>(lis));
    lis = INVALID_HANDLE_VALUE;
    if (!fresh) {
      log("ipc: the control pipe could not be re-created: " + fresh.error().message());
      return false;
    }
    lis = reinterpret_cast<HANDLE>(*fresh);
    return true;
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
  // The accept task waits on this beside the pipe, so no connection to ourselves is needed.
  SetEvent(impl_->stop);
  if (impl_->task.joinable()) impl_->task.join();
  impl_->closeLis();
  CloseHandle(impl_->stop);
}

base::Result<std::unique_ptr<Server>> Serve(Handler handler, LogFunc log, std::string sddl, ServerOptions opts) {
  if (!handler) return base::Fail(base::Error("windowsipc: Serve needs a handler"));
  if (!log) log = [](std::string_view) {};
  auto impl = std::make_unique<Server::Impl>(std::move(handler), std::move(log), std::move(sddl), std::move(opts));
  impl->address = impl->opts.address.empty() ? DefaultAddress() : impl->opts.address;
  impl->wname = base::UTF8ToWide(impl->address);
  NUMIR_TRY(HANDLE first, impl->create(true));
  impl->lis = first;
  impl->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl->stop) {
    DWORD code = GetLastError();
    impl->closeLis();
    return base::Fail(base::Errorf("windowsipc: CreateEventW: %w", WinErr(code)));
  }
  Server::Impl* raw = impl.get();
  impl->task = std::jthread([raw] { raw->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Status Conn::Send(const base::Context& ctx, std::string_view message) {
  if (h_ == kNone) return base::Fail(base::ErrFileClosed);
  return WriteMessage(ctx, reinterpret_cast<HANDLE>(h_), message);
}

base::Result<std::string> Conn::Receive(const base::Context& ctx) {
  if (h_ == kNone) return base::Fail(base::ErrFileClosed);
  return ReadMessage(ctx, reinterpret_cast<HANDLE>(h_));
}

void Conn::Close() {
  if (h_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(h_));
  h_ = kNone;
}

base::Result<Conn> dial(const base::Context& ctx, const ClientOptions& opts, base::Duration deadline) {
  const std::string address = opts.address.empty() ? DefaultAddress() : opts.address;
  const std::wstring wname = base::UTF8ToWide(address);
  const auto until = base::DeadlineAfter(deadline);
  std::optional<base::ContextClock::time_point> first_missing;
  for (;;) {
    if (ctx.IsDone()) return base::Fail(CtxCause(ctx));
    HANDLE h = OpenClient(wname);
    if (h != INVALID_HANDLE_VALUE) {
      Conn conn(reinterpret_cast<intptr_t>(h));
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(h, &mode, nullptr, nullptr);  // a failure shows in the exchange
      NUMIR_TRY_STATUS(CheckServer(h, address));
      return conn;
    }
    DWORD code = GetLastError();
    auto now = base::ContextClock::now();
    if (code == ERROR_FILE_NOT_FOUND) {
      if (!first_missing) first_missing = now;
      if (now - *first_missing < kMissingGrace.Chrono() && now < until) {
        if (base::WaitFor(ctx, kMissingStep)) return base::Fail(CtxCause(ctx));
        continue;
      }
      return base::Fail(ErrNotRunning);
    }
    if (code == ERROR_PIPE_BUSY && now < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      // Either way, try again; a wait that returns at once is not left to spin.
      if (!WaitNamedPipeW(wname.c_str(), static_cast<DWORD>(std::clamp<int64_t>(left, 1, 200))) &&
          base::WaitFor(ctx, 10 * base::Millisecond)) {
        return base::Fail(CtxCause(ctx));
      }
      continue;
    }
    return base::Fail(base::Errorf("windowsipc: opening %s: %w", address, WinErr(code)));
  }
}

}  // namespace numir::windowsipc
