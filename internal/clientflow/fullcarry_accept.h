// The signed acceptance document a full-carry run needs: asked of the proven minter for
// the configuration the tunnel runs, verified, and opened as a session. Every refusal is a
// verdict and a reason, never an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/clientflow/adopted.h"
#include "internal/signing/signing.h"

namespace numir::clientflow {

inline constexpr std::string_view kClientVersion = "2.0.8";
inline constexpr size_t kMaxAcceptanceRequest = 16384;
inline constexpr uint64_t kMaxTunnelRefNumber = (uint64_t{1} << 53) - 1;

inline constexpr std::string_view kNotTested = "NOT_TESTED";
inline constexpr std::string_view kInconclusive = "INCONCLUSIVE";

// The configuration document a tunnel runs.
struct TunnelRef {
  uint64_t Generation = 0;  // "generation"
  uint64_t Revision = 0;    // "revision"
  std::string Digest;       // "digest": "sha256:" and 64 lower-case hex digits

  bool operator==(const TunnelRef&) const = default;
  base::Status Validate() const;
};

// The acceptance request object (unsigned).
base::Result<base::json::Value> RequestFields(std::string_view client_id, std::string_view nonce,
                                              std::string_view client_version, const TunnelRef& ref);
// The verdict and reason of an HTTP status other than 200 (0: no answer).
std::pair<std::string, std::string> HTTPOutcome(int status);
// A reason as a verdict, and the reason kept (an unknown one becomes "acceptance_invalid").
std::pair<std::string, std::string> acceptanceOutcome(std::string_view reason);

// The reference of a held record; none when its body is missing or disagrees with it.
std::optional<TunnelRef> tunnelRefOf(const Adopted* rec);

// Time since this component started, on the monotonic clock.
base::Duration monoNow();

// The acceptance component's document and session, opaque here.
class acceptanceDocument {
 public:
  virtual ~acceptanceDocument() = default;
};
class acceptanceSession {
 public:
  virtual ~acceptanceSession() = default;
};

// What the acceptance component checks and opens; installed by the program once the
// component is linked in.
struct acceptanceComponent {
  // The document, or the refusal's reason.
  std::function<std::pair<std::shared_ptr<acceptanceDocument>, std::string>(
      std::string_view document, std::string_view signature, const signing::TrustStore& trust,
      std::string_view client_id, std::string_view nonce, const TunnelRef& ref, base::Time now)>
      verify;
  std::function<std::pair<std::shared_ptr<acceptanceSession>, std::string>(
      std::shared_ptr<acceptanceDocument> doc, base::Time now, base::Duration mono,
      std::function<base::Duration()> mono_clock, std::function<std::optional<TunnelRef>()> active)>
      open;
};
void installAcceptanceComponent(std::optional<acceptanceComponent> c);

struct acceptanceResult {
  std::shared_ptr<acceptanceSession> session;
  std::string verdict;  // empty with a session
  std::string reason;
};

}  // namespace numir::clientflow
