// The component's helpers shared between its sources and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/time.h"
#include "internal/clientflow/adopted.h"
#include "internal/clientflow/profile.h"
#include "internal/pathv2/netfacts.h"
#include "mobile/mobile.h"

namespace numir::mobile {

// --- error forms -----------------------------------------------------------------------

// The coded error: an error whose whole text is {"message":…,"reason":…}; it keeps no cause.
base::Error asJSONError(const base::Error& err);
// The error object {"error":{…}}.
std::string boundaryError(const base::Error& err);
template <class T>
std::string boundaryJSON(const T& v) {
  auto r = base::json::Marshal(v);
  if (!r) return boundaryError(r.error());
  return std::move(*r);
}
// The text up to its first line feed, at most 160 bytes.
std::string firstLine(std::string_view text);
// A duration cut to whole seconds in its text form (45s, 2m30s, 1h0m0s, 0s).
std::string durationText(base::Duration d);
// Why nothing usable is stored, with the issuer's wait when a busy note covers now.
base::Error nothingStoredWhy(clientflow::Client& c, const base::Error& err, base::Time now);
// A coded error made from a text that carries no reason.
base::Status codedStatus(const base::Error& err);

// --- sync bookkeeping ------------------------------------------------------------------

inline constexpr std::string_view kSyncReachedFile = "connect-sync-reached.json";
inline constexpr std::string_view kNotServedFile = "servers-not-served.json";
inline constexpr base::Duration kCataloguePause = 6 * base::Hour;

std::string digestPrefix(std::string_view digest);
void noteAccepted(const clientflow::Accepted* acc, base::Time at);
void noteSyncReached(std::string_view dir, const clientflow::Accepted* acc, base::Time now);
void clearSyncOwed(std::string_view dir);
void clearSyncDebtPaid(std::string_view dir);
void pauseCatalogue(std::string_view dir, base::Time now);
std::pair<std::string, bool> cataloguePaused(std::string_view dir, base::Time at);
// The process's last-document record as JSON ("{}" without one).
std::string lastDocumentJSON();

// --- Windows profile -------------------------------------------------------------------

std::string docDigest16(std::string_view digest);
WindowsDoc windowsDocOf(const clientflow::Accepted* acc);
base::Error errNoWindowsRung(int64_t skipped);
// The ladder's operations over a given answer, never-place set and profile source.
using ProfileFn = std::function<base::Result<clientflow::Profile>(int64_t)>;
std::pair<std::vector<int64_t>, int64_t> windowsAdmittedWith(const clientflow::Accepted& acc,
                                                             const std::optional<std::set<std::string>>& never,
                                                             const ProfileFn& profile);
std::pair<std::string, WindowsDoc> windowsProfileWith(const clientflow::Accepted& acc, int64_t index,
                                                      const std::optional<std::set<std::string>>& never,
                                                      const ProfileFn& profile);
Client::Ladder windowsLadderWith(const clientflow::Accepted& acc, const std::optional<std::set<std::string>>& never,
                                 const ProfileFn& profile);

// --- path-plan memory ------------------------------------------------------------------

inline constexpr std::string_view kPlanFile = "pathplan.json";
std::string planNetKey(std::string_view salt, std::string_view identity, const pathv2::NetFacts& facts);

// --- prefetch --------------------------------------------------------------------------

std::pair<base::Duration, bool> prefetchSpacedFor(std::string_view dir, base::Time now);
void notePrefetchEnded(std::string_view dir, base::Time now, bool without_config);
struct ReasonFields {
  std::string reason;
  bool rate_limited = false;
  int64_t retry_in_ms = 0;
};
ReasonFields reasonFields(const base::Error& err, base::Time now);

// --- servers directory state (what the tunnel needs of it) -----------------------------

// Cancels every running door-check sweep of the process with the cause and waits up to
// grace for them to end (none when grace is not positive).
void stopServersChecks(std::string_view cause, base::Duration grace);
inline constexpr std::string_view kTunnelStarting = "servers: this app's tunnel is starting";
// How long configuring the tunnel or raising its carrier waits for the stopped sweeps.
inline constexpr base::Duration kSweepGrace = 500 * base::Millisecond;

}  // namespace numir::mobile
