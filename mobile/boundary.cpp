#include <tuple>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/trim_space.h"
#include "internal/coldtrace/coldtrace.h"
#include "mobile/board.h"
#include "mobile/core.h"
#include "mobile/internal.h"

namespace numir::mobile {

namespace {

struct innerError {
  std::string message;
  std::string reason;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("message", &innerError::message), Field("reason", &innerError::reason)};
  }
};

std::string reasonFor(const base::Error& err) {
  if (const auto* ce = core::CodeErrorIn(err)) return ce->Reason;
  if (base::Is(err, core::ErrNotRegistered())) return "not-registered";
  if (std::string r = core::ReasonIn(err); !r.empty()) return r;
  return "error";
}

struct deliveredAuthority {
  std::string addr;
  int64_t port = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("addr", &deliveredAuthority::addr), Field("port", &deliveredAuthority::port)};
  }
};

struct deliveredPaths {
  std::vector<deliveredAuthority> authorities;
  bool trust = false;
  std::string doorSource;
  uint64_t doorRevision = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("authorities", &deliveredPaths::authorities), Field("trust", &deliveredPaths::trust),
                      Field("doorSource", &deliveredPaths::doorSource),
                      Field("doorRevision", &deliveredPaths::doorRevision)};
  }
};

}  // namespace

base::Error asJSONError(const base::Error& err) {
  innerError e{err.message(), reasonFor(err)};
  auto text = base::json::Marshal(e);
  if (!text) return err;
  return base::NewError(std::move(*text));
}

std::string boundaryError(const base::Error& err) {
  std::string text = asJSONError(err).message();
  if (!base::json::Parse(text)) text = "{\"reason\":\"error\",\"message\":" + base::json::Quote(text) + "}";
  return "{\"error\":" + text + "}";
}

std::string firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  if (text.size() > 160) text = text.substr(0, 160);
  return std::string(text);
}

std::string durationText(base::Duration d) { return base::Duration(d.ns - d.ns % base::Second.ns).String(); }

base::Error nothingStoredWhy(clientflow::Client& c, const base::Error& err, base::Time now) {
  if (base::Is(err, core::ErrNotRegistered()) || !core::ReasonIn(err).empty()) return err;
  core::BusyNote busy = core::IssuerBusyAt(c, now);
  if (!busy.held) return err;
  std::string msg = base::Sprintf(
      "the NUMIR service answered %q and asks this device to wait %s; this device holds no usable configuration yet: "
      "%v",
      busy.reason, durationText(busy.until.Sub(now)), err);
  return core::NewCodeError(busy.reason, std::move(msg), err);
}

base::Status codedStatus(const base::Error& err) {
  if (!err) return base::Ok();
  return base::Fail(asJSONError(err));
}

std::unique_ptr<Client> NewClient(std::string dir, std::shared_ptr<Logger> logger, base::Clock* clock) {
  return NewClientWithHooks(std::move(dir), std::move(logger), clientHooks{}, clock);
}

std::unique_ptr<Client> NewClientWithHooks(std::string dir, std::shared_ptr<Logger> logger, clientHooks hooks,
                                           base::Clock* clock) {
  std::unique_ptr<Client> out(new Client());
  out->clock_ = clock ? clock : &base::SystemClock();
  std::function<void(const std::string&)> log;
  if (logger) log = [logger](const std::string& line) { logger->Log("numir: " + line); };
  out->c_ = core::Make(std::move(dir), std::move(log), clock, std::move(hooks.core));
  serversSeam seam = coreServersSeam(*out->c_);
  if (hooks.servers) hooks.servers(seam);
  out->seam_ = std::make_shared<const serversSeam>(std::move(seam));
  return out;
}

Client::~Client() { joinBackground(); }

std::string Client::IdentitySource() { return core::IdentitySource(*c_); }
bool Client::Registered() { return bool(core::LoadIdentity(*c_)); }
std::string Client::StatusJSON() { return core::StatusJSON(*c_); }

base::Status Client::Enrol(std::string_view label, std::string_view platform) {
  auto st = core::Enrol(*c_, label, platform);
  if (!st && base::Is(st.error(), core::ErrAlreadyRegistered())) return base::Ok();
  return codedStatus(base::ErrorOf(st));
}

base::Status Client::Sync() { return SyncContext(base::Background()); }

base::Status Client::SyncContext(const base::Context& ctx) {
  auto acc = core::Sync(*c_, ctx);
  if (!acc) return codedStatus(acc.error());
  afterSync(*acc);
  return base::Ok();
}

void Client::afterSync(const clientflow::Accepted& acc) {
  const std::string& dir = core::Dir(*c_);
  noteSyncReached(dir, &acc, clock_->Now());
  noteAccepted(&acc, clock_->Now());
  std::string id(base::TrimSpace(core::SelectionID(*c_)));
  if (!id.empty() && id != "auto") catalogueAfterSync(clock_->Now());
}

std::string Client::ProfileJSON(int64_t index) {
  auto acc = core::Offline(*c_);
  if (!acc) return boundaryError(nothingStoredWhy(*c_, acc.error(), clock_->Now()));
  auto p = core::Profile(*c_, *acc, index);
  if (!p) return boundaryError(p.error());
  return boundaryJSON(*p);
}

base::Status Client::Applied() { return codedStatus(base::ErrorOf(core::Applied(*c_))); }

base::Result<bool> Client::Proved(std::string_view report_json) {
  auto r = core::Proved(*c_, report_json);
  if (!r) return base::Fail(asJSONError(r.error()));
  return *r;
}

base::Result<bool> Client::Handshaked(int64_t unix_ms) {
  if (unix_ms <= 0) return false;
  auto r = core::Handshaked(*c_, base::Time::FromUnixMilli(unix_ms));
  if (!r) return base::Fail(asJSONError(r.error()));
  return *r;
}

base::Result<bool> Client::AttemptFailed(std::string_view reason) {
  auto r = core::AttemptUnreached(*c_, std::string(reason) + " [no planner evidence]");
  if (!r) return base::Fail(asJSONError(r.error()));
  return *r;
}

std::string Client::TrialJSON() {
  auto r = core::TrialJSON(*c_);
  return r ? *r : "{}";
}

std::string Client::DeliveredPathsJSON() {
  deliveredPaths d;
  for (const auto& a : core::DeliveredPathsAuthorities(*c_)) d.authorities.push_back({a.addr, a.port});
  d.trust = core::DeliveredPathsTrust(*c_);
  std::tie(d.doorSource, d.doorRevision) = core::DoorSource(*c_);
  auto r = base::json::Marshal(d);
  if (!r) return "{\"authorities\":[],\"trust\":false,\"error\":" + base::json::Quote(r.error().message()) + "}";
  return *r;
}

std::string Client::DoorsJSON() {
  auto r = core::DoorsJSON(*c_);
  return r ? *r : "{}";
}

base::Status Client::Reset() { return core::Reset(*c_); }

void Client::TraceColdStart(bool on) {
  if (on && core::HasLog(*c_)) {
    coldtrace::SetSink([log = core::LogSink(*c_)](std::string_view line) { log(std::string(line)); });
  }
  coldtrace::SetEnabled(on);
}

// A list of the process's threads and the caller's own backtrace: no other thread is
// suspended or signalled to unwind it.
std::string Client::ThreadStacks() { return coldtrace::Stacks(); }

std::string Client::OpenSpans() {
  auto r = base::json::Marshal(coldtrace::Open());
  return r ? *r : "[]";
}

std::string Client::ClockJSON() {
  auto r = core::ClockJSON(*c_);
  if (!r) return boundaryError(r.error());
  return *r;
}

std::string ClockJSONOf(Client* c) {
  if (!c) return boundaryError(base::NewError("clock: no client"));
  return c->ClockJSON();
}

std::string Client::RecoverySalt() { return core::RecoverySalt(*c_); }

void Client::prefetchLog(const std::string& line) { core::Log(*c_, line); }

void Client::serversLog(std::string_view subject, std::string_view text) {
  if (!core::HasLog(*c_)) return;
  std::string line = "servers: check ";
  if (!subject.empty()) line += std::string(subject) + ": ";
  line += text;
  core::Log(*c_, line);
}

}  // namespace numir::mobile
