// The control pipe's two ends: the service's server, which answers one request per connection
// on one task, and the client call of the desktop application and the sub-commands. On Windows
// a local named pipe in message mode (pipe_windows.cpp); on this machine's own builds an
// AF_UNIX SOCK_SEQPACKET socket in a directory only root may write (pipe_host.cpp), which keeps
// message boundaries the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/windowsipc/proto.h"

namespace numir::windowsipc {

using Handler = std::function<Response(const Request&, const Role&)>;
using LogFunc = std::function<void(std::string_view line)>;

// The access list of every pipe instance: SYSTEM and the administrators may do anything;
// interactive users may read and write the pipe but not add instances of it (0x12019b is read,
// write data, write attributes and write extended attributes, without FILE_APPEND_DATA, which
// for a pipe is the right to create another instance); network logons are refused.
inline constexpr std::string_view kPipeSDDL =
    "O:SYG:SYD:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
// What the client asks for: exactly what interactive users are granted.
inline constexpr uint32_t kClientAccess = 0x12019b;
// The one being served and the reserve.
inline constexpr int kMaxInstances = 2;

inline constexpr base::Duration kDialDeadline = 2 * base::Second;
inline constexpr base::Duration kMissingGrace = 300 * base::Millisecond;
inline constexpr base::Duration kMissingStep = 25 * base::Millisecond;
inline constexpr base::Duration kBusyWait = 200 * base::Millisecond;
// The server's bound on reading one request and on handing over one answer.
inline constexpr base::Duration kServerIODeadline = 2 * base::Second;
inline constexpr base::Duration kCloseDial = 200 * base::Millisecond;
// One "ipc: read: " line per period; the ones in between are counted.
inline constexpr base::Duration kReadLogPeriod = 60 * base::Second;

// "\\.\pipe\numir-service" on Windows; "/run/numir/numir-service" here.
std::string DefaultAddress();

// 5 seconds for "status", 30 for every other operation.
base::Duration callDeadline(std::string_view op);

struct ServerOptions {
  std::string address;  // empty: DefaultAddress()
  base::Duration io_deadline = kServerIODeadline;
  base::Clock* clock = nullptr;  // for the read-failure limiter; none: the system's
};

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // closes
  // Stops accepting; a request being served is answered first. A second call does nothing.
  void Close();
  bool isClosed() const;
  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Server>> Serve(Handler, LogFunc, std::string, ServerOptions);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Creates the first instance (refused when anything else holds the name) and starts the accept
// task. No log drops the lines.
base::Result<std::unique_ptr<Server>> Serve(Handler handler, LogFunc log,
                                            std::string sddl = std::string(kPipeSDDL),
                                            ServerOptions opts = {});

struct ClientOptions {
  std::string address;  // empty: DefaultAddress()
  base::Duration dial_deadline = kDialDeadline;
  std::optional<base::Duration> answer_deadline;  // none: callDeadline of the operation
};

// An open client end, checked to be served by the service's own account.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& o) noexcept : h_(o.h_) { o.h_ = kNone; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  // One message; the context's deadline bounds it and its end cancels it.
  base::Status Send(const base::Context& ctx, std::string_view message);
  // One message of at most kMaxMessage bytes.
  base::Result<std::string> Receive(const base::Context& ctx);
  void Close();
  bool is_open() const { return h_ != kNone; }

 private:
  friend base::Result<Conn> dial(const base::Context&, const ClientOptions&, base::Duration);
  static constexpr intptr_t kNone = -1;
  explicit Conn(intptr_t h) : h_(h) {}
  intptr_t h_ = kNone;
};

inline const base::Error ErrNotRunning =
    base::NewError("windowsipc: the NUMIR service is not running on this machine");
inline const base::Error ErrNoAnswer = base::NewError("windowsipc: the NUMIR service did not answer in time");
inline const base::Error ErrTimeout = base::NewError("i/o timeout");
// The pipe is served by a process that is not the service's account.
inline const base::Error ErrImpostor = base::NewError("windowsipc: the control pipe is not served by the service");

base::Result<Conn> dial(const base::Context& ctx, const ClientOptions& opts, base::Duration deadline);
base::Result<Response> exchange(const base::Context& ctx, Conn& conn, const Request& req);

// The whole call: dial, one request, one response. An answer with ok false is not an error.
base::Result<Response> CallReq(const base::Context& ctx, const Request& req, const ClientOptions& opts = {});
base::Result<Response> Call(const base::Context& ctx, std::string_view op, std::string_view reason,
                            const ClientOptions& opts = {});

namespace pipe_internal {

// One "ipc: read: " line per period; the failures in between are counted into the next.
class ReadLogLimiter {
 public:
  explicit ReadLogLimiter(base::Clock& clock) : clock_(clock) {}
  // The line to write for this failure, or nothing.
  std::optional<std::string> Note(const base::Error& err);

 private:
  base::Clock& clock_;
  std::optional<base::MonoTime> last_;
  int64_t held_ = 0;
};

// What the server asks of the caller's token while it impersonates the caller.
struct TokenQuestions {
  // Whether the token is the anonymous logon's (or cannot be opened at all: an error).
  std::function<base::Result<bool>()> anonymous;
  // Whether the NT-authority identifier (first, second; second 0 for one sub-authority) is
  // enabled in the token.
  std::function<base::Result<bool>(uint32_t first, uint32_t second)> member;
};
// "admin" for enabled Administrators, "system" for LocalSystem, "interactive" for the enabled
// INTERACTIVE group; anything else, and any question that fails, is "unknown".
Role RoleOf(const TokenQuestions& q);

// Whether the client may trust the pipe's server by the owner of the pipe object, which any
// client may read (its open includes READ_CONTROL): LocalSystem, or the Administrators for an
// elevated console run. An account without administrative rights can name neither as the owner
// of an object it creates, and cannot add an instance to a pipe another account created under
// our access list.
bool TrustedServerOwner(std::string_view owner_sid);

// The descriptor with the Administrators as its owner: what an elevated console run, which may
// not name LocalSystem, creates the pipe with. A descriptor that names no owner is unchanged.
std::string OwnedByAdministrators(std::string_view sddl);

// Making a waiting instance in place of one that is given up. While one of ours exists, a new
// instance joins our pipe; once none is left, any account may create the name with a descriptor
// of its own, so only the first-instance flag may be used then.
struct InstanceOps {
  std::function<base::Result<intptr_t>(bool first)> create;
  std::function<void(intptr_t)> close;
};
// Closes old in every case; the new instance, or the error of the last attempt.
base::Result<intptr_t> ReplaceInstance(const InstanceOps& ops, intptr_t old);

// Steps 3 to 6 of serving one connection: the bytes to answer with, or nothing.
std::optional<std::string> Answer(const Handler& handler, const LogFunc& log, std::string_view bytes,
                                  const Role& role);

}  // namespace pipe_internal

}  // namespace numir::windowsipc
