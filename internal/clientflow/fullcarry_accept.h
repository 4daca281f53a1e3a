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
#include "internal/carryaccept/carryaccept.h"
#include "internal/clientflow/adopted.h"
#include "internal/signing/signing.h"

namespace numir::clientflow {

inline constexpr size_t kMaxAcceptanceRequest = 16384;
inline constexpr uint64_t kMaxTunnelRefNumber = carryaccept::kMaxRefNumber;

inline constexpr std::string_view kNotTested = "NOT_TESTED";
inline constexpr std::string_view kInconclusive = "INCONCLUSIVE";

// The configuration document a tunnel runs, the request body and the answer's status, as
// the acceptance component defines them.
using carryaccept::HTTPOutcome;
using carryaccept::RequestFields;
using carryaccept::TunnelRef;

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

// The built-in component's document and session.
class carryDocument : public acceptanceDocument {
 public:
  carryaccept::Document doc;
};
class carrySession : public acceptanceSession {
 public:
  std::shared_ptr<carryaccept::Session> session;
};

// What checks and opens the acceptance document: the acceptance component unless a test
// installs a stand-in.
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
// nullopt restores the acceptance component.
void installAcceptanceComponent(std::optional<acceptanceComponent> c);

struct acceptanceResult {
  std::shared_ptr<acceptanceSession> session;
  std::string verdict;  // empty with a session
  std::string reason;
};

}  // namespace numir::clientflow
