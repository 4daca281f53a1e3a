// Every call this component makes into the control-plane client, in one place: the rest of
// the component reaches the core client only through these functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/clientflow/adopted.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/profile.h"
#include "internal/notice/notice.h"

namespace numir::mobile::core {

using Core = clientflow::Client;
using Accepted = clientflow::Accepted;

// A core client on dir with the boundary's time-out, log sink and clock.
std::unique_ptr<Core> Make(std::string dir, std::function<void(const std::string&)> log, base::Clock* clock,
                           clientflow::testHooks hooks = {});

const std::string& Dir(const Core& c);
// The core's log sink: absent when the core was made without one.
bool HasLog(const Core& c);
void Log(const Core& c, const std::string& line);
std::function<void(const std::string&)> LogSink(const Core& c);

std::string IdentitySource(Core& c);
base::Status LoadIdentity(Core& c);
std::string StatusJSON(Core& c);
base::Status Enrol(Core& c, std::string_view label, std::string_view platform);
base::Result<Accepted> Sync(Core& c, const base::Context& ctx);
base::Result<Accepted> Offline(Core& c);
base::Result<Accepted> OfflineWithin(Core& c, const base::Context& ctx);
base::Result<clientflow::Profile> Profile(Core& c, const Accepted& acc, int64_t index);
// Whether err is the core's "no transport" refusal of a ladder index.
bool IsNoTransport(const base::Error& err);
base::Status Applied(Core& c);
base::Result<bool> Proved(Core& c, std::string_view report_json);
base::Result<bool> Handshaked(Core& c, base::Time at);
base::Result<bool> AttemptUnreached(Core& c, std::string_view reason);
base::Result<std::string> TrialJSON(Core& c);
base::Result<std::string> DoorsJSON(Core& c);
base::Result<std::string> ClockJSON(Core& c);
// The door set's source and revision.
std::pair<std::string, uint64_t> DoorSource(Core& c);
struct Authority {
  std::string addr;
  int64_t port = 0;
};
std::vector<Authority> DeliveredPathsAuthorities(Core& c);
bool DeliveredPathsTrust(const Core& c);
base::Status Reset(Core& c);
std::string RecoverySalt(Core& c);
std::string RecoverySaltHeld(Core& c);
// The issuer-busy note covering at: its error, reason and end.
struct BusyNote {
  bool held = false;
  std::string reason;
  base::Time until;
  base::Error err;
};
BusyNote IssuerBusyAt(const Core& c, base::Time at);
std::optional<std::set<std::string>> NeverPlaceNodes(const Core& c, base::Time at);
base::Status FetchServers(Core& c, const base::Context& ctx, base::Time at);
std::string SelectionID(const Core& c);
// The notices fetch: status, ETag and the client view's JSON members.
struct Notices {
  std::string status, etag;
  std::optional<notice::View> view;  // with "new" and a document only
};
// Whether the built-in notice trust store can be used.
bool NoticeTrustUsable();
base::Result<Notices> FetchNotices(Core& c, const base::Context& ctx, std::string_view etag,
                                   std::optional<base::Time> floor);
struct Overlay {
  std::string body, rev;
  base::Time signed_at;
  std::string sig;  // the detached signature as served
};
base::Result<Overlay> FetchOverlay(Core& c, const base::Context& ctx, std::string_view rev);
std::vector<std::string> BuildCapabilities();
bool FleetCredentialHeld();

// The core's sentinels, as the boundary tests them.
const base::Error& ErrNotRegistered();
const base::Error& ErrAlreadyRegistered();
const base::Error& ErrSynchronising();
const base::Error& ErrNoIssuer();
const base::Error& ErrOverlayCurrent();
const base::Error& ErrOverlayNotPublished();
std::string_view OuterPlaceholder();

// The core's coded error and its reason, when one is in err's chain.
const clientflow::CodeError* CodeErrorIn(const base::Error& err);
base::Error NewCodeError(std::string reason, std::string message, base::Error cause);
std::string ReasonIn(const base::Error& err);
bool RateLimited(std::string_view reason);
std::pair<base::Time, bool> BusyUntil(const base::Error& err);

}  // namespace numir::mobile::core
