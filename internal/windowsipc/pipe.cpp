/*
 * Carries one request and one answer over a pipe, with helpers for both ends. On the client, Call
 * builds a Request and CallReq dials, runs a single exchange under its own deadline and closes the
 * connection. On the server, RoleOf turns token facts into a role, and Answer decodes, authorizes
 * and handles the bytes before encoding a reply.
 */
#include "internal/windowsipc/pipe.h"

#include "internal/base/format.h"
#include "internal/winsec/winsec.h"

namespace numir::windowsipc {

// Used only when the caller's options set no answer_deadline.
base::Duration callDeadline(std::string_view op) {
  return op == kOpStatus ? 5 * base::Second : 30 * base::Second;
}

namespace pipe_internal {

// Held failures don't move last_, so a steady stream still yields a line once per period. If three
// failures are held after a line, the next line reports 3 more and the count restarts.
std::optional<std::string> ReadLogLimiter::Note(const base::Error& err) {
  base::MonoTime now = clock_.Monotonic();
  if (last_ && now - *last_ < kReadLogPeriod) {
    ++held_;
    return std::nullopt;
  }
  std::string line = "ipc: read: " + err.message();
  if (held_ > 0) line += base::Sprintf(" (%d more read failures since the last such line)", held_);
  last_ = now;
  held_ = 0;
  return line;
}

// The first match wins, so an administrator who is also interactive gets the admin role. A failed
// lookup ends as unknown instead of falling through to a later role.
Role RoleOf(const TokenQuestions& q) {
  const Role unknown(kRoleUnknown);
  auto anonymous = q.anonymous();
  if (!anonymous || *anonymous) return unknown;
  auto admin = q.member(32, 544);
  if (!admin) return unknown;
  if (*admin) return std::string(kRoleAdmin);
  auto system = q.member(18, 0);
  if (!system) return unknown;
  if (*system) return std::string(kRoleSystem);
  auto interactive = q.member(4, 0);
  if (interactive && *interactive) return std::string(kRoleInteractive);
  return unknown;
}

bool TrustedServerOwner(std::string_view owner_sid) {
  return owner_sid == winsec::kSystem || owner_sid == winsec::kAdministrators;
}

std::string OwnedByAdministrators(std::string_view sddl) {
  if (!sddl.starts_with("O:")) return std::string(sddl);
  size_t end = 2;
  // The owner ends where G, D or S is followed by a colon: O:SYG:SYD:P becomes O:BAG:SYD:P.
  while (end + 1 < sddl.size() && !(sddl[end + 1] == ':' && std::string_view("GDS").find(sddl[end]) != std::string_view::npos)) {
    ++end;
  }
  // No further section follows, so the whole owner is replaced.
  if (end + 1 >= sddl.size()) end = sddl.size();
  return "O:BA" + std::string(sddl.substr(end));
}

base::Result<intptr_t> ReplaceInstance(const InstanceOps& ops, intptr_t old) {
  auto fresh = ops.create(false);  // the name stays ours meanwhile
  ops.close(old);
  if (fresh) return fresh;
  return ops.create(true);
}

// Undecodable and refused requests still get an encoded failure and never reach the handler;
// nullopt means only that encoding failed.
std::optional<std::string> Answer(const Handler& handler, const LogFunc& log, std::string_view bytes,
                                  const Role& role) {
  Response resp;
  auto req = DecodeRequest(bytes);
  if (!req) {
    resp = Fail(MinimalStatus(), req.error().message());
  } else if (base::Error err = Authorize(req->op, role)) {
    log(base::Sprintf("ipc: refused %s from a %s caller", req->op, role));
    resp = Fail(MinimalStatus(), err.message());
  } else {
    resp = handler(*req, role);
  }
  auto out = EncodeResponse(std::move(resp));
  if (!out) {
    log("ipc: encode: " + out.error().message());
    return std::nullopt;
  }
  return std::move(*out);
}

}  // namespace pipe_internal

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    // Taking the handle and clearing the source leaves one owner.
    h_ = o.h_;
    o.h_ = kNone;
  }
  return *this;
}

base::Result<Response> exchange(const base::Context& ctx, Conn& conn, const Request& req) {
  NUMIR_TRY(std::string bytes, EncodeRequest(req));
  if (auto st = conn.Send(ctx, bytes); !st) {
    return base::Fail(base::Errorf("windowsipc: write: %w", st.error()));
  }
  auto got = conn.Receive(ctx);
  if (!got) return base::Fail(base::Errorf("windowsipc: read: %w", got.error()));
  return DecodeResponse(*got);
}

base::Result<Response> CallReq(const base::Context& ctx, const Request& req, const ClientOptions& opts) {
  NUMIR_TRY(Conn conn, dial(ctx, opts, opts.dial_deadline));
  // The dial's own wait is not counted in the answer's time.
  auto [call_ctx, cancel] =
      base::WithTimeout(ctx, opts.answer_deadline.value_or(callDeadline(req.op)), ErrNoAnswer);
  auto r = exchange(call_ctx, conn, req);
  // Must be computed before cancel(), which itself ends call_ctx. If the caller's own context is
  // done, the exchange's error is returned instead of ErrNoAnswer.
  bool late = !r && !ctx.IsDone() && call_ctx.IsDone();
  cancel();
  // The exchange has returned: every pending I/O on the handle is finished or cancelled, so
  // closing it now cannot free anything a late answer is written into.
  conn.Close();
  if (late) return base::Fail(ErrNoAnswer);
  return r;
}

base::Result<Response> Call(const base::Context& ctx, std::string_view op, std::string_view reason,
                            const ClientOptions& opts) {
  Request req;
  req.op = std::string(op);
  req.reason = std::string(reason);
  return CallReq(ctx, req, opts);
}

}  // namespace numir::windowsipc
