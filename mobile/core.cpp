/*
 * Passes the component's calls on to the control-plane client and cuts the answers down to what
 * the component needs: a bare status, a JSON string or a small struct of its own. It keeps no
 * state; what lasts lives in the Core handed to each call or in that core's directory, which two
 * functions read directly. A core comes from Make, and the functions without a Core parameter ask
 * about the build or about an error.
 */
#include "mobile/core.h"

#include "internal/base/json_codec.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/clock.h"
#include "internal/clientflow/credential.h"
#include "internal/clientflow/enrolment.h"
#include "internal/clientflow/notice_fetch.h"
#include "internal/clientflow/pathfetch.h"
#include "internal/clientflow/policy.h"
#include "internal/clientflow/servers.h"
#include "internal/clientflow/trial.h"

namespace numir::mobile::core {

// The core keeps the bare clock pointer inside two callbacks, so the clock must outlive it. Wall
// and monotonic time are set together and so come from the same clock; with a null clock both
// settings keep their defaults.
std::unique_ptr<Core> Make(std::string dir, std::function<void(const std::string&)> log, base::Clock* clock,
                           clientflow::testHooks hooks) {
  clientflow::clientSettings s;
  s.Dir = std::move(dir);
  s.Timeout = 20 * base::Second;
  s.Log = std::move(log);
  if (clock) {
    s.Now = [clock] { return clock->Now(); };
    s.Monotonic = [clock] { return clock->Monotonic(); };
  }
  return std::make_unique<Core>(std::move(s), std::move(hooks));
}

const std::string& Dir(const Core& c) { return c.dir(); }
bool HasLog(const Core& c) { return bool(c.settings().Log); }
void Log(const Core& c, const std::string& line) {
  // The sink may be empty, and calling an empty std::function throws, so a line without a sink is
  // dropped.
  if (c.settings().Log) c.settings().Log(line);
}
// Returns a copy that may be empty; test it before calling it.
std::function<void(const std::string&)> LogSink(const Core& c) { return c.settings().Log; }

std::string IdentitySource(Core& c) { return c.IdentitySource(); }

// The loaded identity is dropped here; the caller learns just whether loading worked, and if not,
// why.
base::Status LoadIdentity(Core& c) {
  auto id = c.LoadIdentity();
  if (!id) return base::Fail(id.error());
  return base::Ok();
}

std::string StatusJSON(Core& c) { return c.StatusJSON(); }

// The error alone decides the outcome; an enrolment returned beside it is not passed on.
base::Status Enrol(Core& c, std::string_view label, std::string_view platform) {
  auto [enrolment, err] = c.EnrolEx(label, platform);
  if (err) return base::Fail(err);
  return base::Ok();
}

base::Result<Accepted> Sync(Core& c, const base::Context& ctx) { return c.Sync(ctx); }
// The background context has no deadline and is never cancelled, so a caller that must be able to
// stop the call needs OfflineWithin.
base::Result<Accepted> Offline(Core& c) { return c.Offline(base::Background()); }
base::Result<Accepted> OfflineWithin(Core& c, const base::Context& ctx) { return c.Offline(ctx); }

base::Result<clientflow::Profile> Profile(Core& c, const Accepted& acc, int64_t index) { return c.Profile(&acc, index); }

bool IsNoTransport(const base::Error& err) { return base::As<clientflow::noTransportError>(err) != nullptr; }

base::Status Applied(Core& c) { return c.Applied(); }

// The report is parsed first, so one that does not parse returns its error and never reaches the
// core.
base::Result<bool> Proved(Core& c, std::string_view report_json) {
  NUMIR_TRY(clientflow::Report r, clientflow::ParseReport(report_json));
  return c.Proved(r);
}

base::Result<bool> Handshaked(Core& c, base::Time at) { return c.Handshaked(at); }
base::Result<bool> AttemptUnreached(Core& c, std::string_view reason) { return c.AttemptUnreached(reason); }

base::Result<std::string> TrialJSON(Core& c) { return base::json::Marshal(c.Trial()); }
base::Result<std::string> DoorsJSON(Core& c) { return base::json::Marshal(c.Doors()); }
base::Result<std::string> ClockJSON(Core& c) { return base::json::Marshal(c.Clock()); }

// Both values come from one Doors call and so belong together; two calls could straddle a change
// of the door set.
std::pair<std::string, uint64_t> DoorSource(Core& c) {
  doorsync::Status st = c.Doors();
  return {st.Source, st.Revision};
}

// An empty result means either that the core gave no list or that its list was empty; the caller
// cannot tell which.
std::vector<Authority> DeliveredPathsAuthorities(Core& c) {
  std::vector<Authority> out;
  if (auto list = c.DeliveredPathsAuthorities()) {
    for (const auto& a : *list) out.push_back(Authority{a.Addr, a.Port});
  }
  return out;
}

// A failed read and an empty trust set both give false.
bool DeliveredPathsTrust(const Core& c) {
  auto t = clientflow::DeliveredPathsTrustIn(c.dir());
  return t && !t->empty();
}

base::Status Reset(Core& c) { return c.Reset(); }
std::string RecoverySalt(Core& c) { return c.RecoverySalt(); }
std::string RecoverySaltHeld(Core& c) { return c.RecoverySaltHeld(); }

// The other fields are filled just when held is true; otherwise they keep their defaults and say
// nothing about the issuer.
BusyNote IssuerBusyAt(const Core& c, base::Time at) {
  auto [busy, held] = c.issuerBusyAt(at);
  BusyNote out;
  if (!held) return out;
  out.held = true;
  out.reason = busy.Reason;
  out.until = busy.Until;
  out.err = busy.AsError();
  return out;
}

std::optional<std::set<std::string>> NeverPlaceNodes(const Core& c, base::Time at) { return c.NeverPlaceNodes(at); }

base::Status FetchServers(Core& c, const base::Context& ctx, base::Time at) {
  auto r = c.FetchServers(ctx, at);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Reads the selection through a short-lived store on the core's directory, not through the core,
// and returns the ID as a string of its own.
std::string SelectionID(const Core& c) {
  serverdir::Store store;
  store.Dir = c.dir();
  return store.Selection().ID;
}

bool NoticeTrustUsable() { return bool(clientflow::noticeTrust()); }

// An absent floor is passed as a default-constructed time. The view is set just for status "new"
// with a document, so callers must check it before use; any other result carries the status and
// ETag alone.
base::Result<Notices> FetchNotices(Core& c, const base::Context& ctx, std::string_view etag,
                                   std::optional<base::Time> floor) {
  NUMIR_TRY(clientflow::NoticeResult r, c.FetchNoticeIfNewer(ctx, etag, floor.value_or(base::Time())));
  Notices out;
  out.status = r.Status;
  out.etag = r.ETag;
  if (r.Status == "new" && r.Doc) out.view = r.Doc->View();
  return out;
}

base::Result<Overlay> FetchOverlay(Core& c, const base::Context& ctx, std::string_view rev) {
  NUMIR_TRY(clientflow::PolicyOverlay o, c.FetchPolicyOverlayIfNewer(ctx, rev));
  return Overlay{std::move(o.Body), std::move(o.Rev), o.SignedAt, std::move(o.Sig)};
}

std::vector<std::string> BuildCapabilities() { return clientflow::BuildCapabilities(); }
// Checks the length alone: a key of 31 or 33 bytes counts as not held, just like a missing one.
bool FleetCredentialHeld() { return clientflow::fleetCredKey().size() == 32; }

const base::Error& ErrNotRegistered() { return clientflow::ErrNotRegistered; }
const base::Error& ErrAlreadyRegistered() { return clientflow::ErrAlreadyRegistered; }
const base::Error& ErrSynchronising() { return clientflow::ErrSynchronising; }
const base::Error& ErrNoIssuer() { return clientflow::ErrNoIssuerServesServers; }
const base::Error& ErrOverlayCurrent() { return clientflow::ErrPolicyCurrent; }
const base::Error& ErrOverlayNotPublished() { return clientflow::ErrPolicyNotPublished; }
std::string_view OuterPlaceholder() { return clientflow::kOuterPlaceholder; }

// The pointer leads into err's own chain, so use it only while err is alive. It is null when the
// chain holds no coded error.
const clientflow::CodeError* CodeErrorIn(const base::Error& err) { return base::As<clientflow::CodeError>(err); }
base::Error NewCodeError(std::string reason, std::string message, base::Error cause) {
  return clientflow::NewCodeError(std::move(reason), std::move(message), std::move(cause));
}
std::string ReasonIn(const base::Error& err) { return clientflow::ReasonIn(err); }
bool RateLimited(std::string_view reason) { return clientflow::RateLimited(reason); }
std::pair<base::Time, bool> BusyUntil(const base::Error& err) { return clientflow::BusyUntil(err); }

}  // namespace numir::mobile::core
