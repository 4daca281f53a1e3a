// Issuer busy: a 429 answer of the issuer puts this device on hold for the answer's
// Retry-After, clamped and spread by a fraction of its client id, remembered in
// issuer-busy.json; and the reading of reason codes out of errors.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/time.h"

namespace numir::clientflow {

inline constexpr std::string_view kIssuerBusyFile = "issuer-busy.json";
inline constexpr base::Duration kBusyMinWait = 30 * base::Second;
inline constexpr base::Duration kBusyMaxWait = 600 * base::Second;
// The longest span a note of ours can have (600 s and its largest fraction); a longer
// one was not written by this device and holds nothing.
inline constexpr base::Duration kBusyMaxSpan = 901 * base::Second;

struct BusyError {
  std::string Step;    // "challenge", "enrol", "fetch"; "held" for the stored note
  std::string Reason;  // the service's reason code
  base::Duration RetryAfter;
  base::Time Until;  // zero until recorded
  base::Error Err;

  // The step, ": " and Err's text; for "held" Err's text alone.
  std::string Text() const;
  // This record as an error: its text, unwrapping to Err, found with base::As<BusyError>.
  base::Error AsError() const;
};

// The answer's Retry-After (seconds, or one of the three HTTP dates); 0 when absent,
// negative, past or unusable. header may be absent.
base::Duration retryAfterOf(const base::http::Header* header, base::Time now);
BusyError busyFrom(std::string step, const base::Error& err, const base::http::Header* header, base::Time now);
// The clamped Retry-After plus the client id's fraction of it (0 to 49.9 %).
base::Duration busyWait(base::Duration retry_after, std::string_view client_id);

// The first BusyError in the chain with its Until set.
std::pair<base::Time, bool> BusyUntil(const base::Error& err);
// The reason code an error carries, or "".
std::string ReasonIn(const base::Error& err);
bool RateLimited(std::string_view code);

}  // namespace numir::clientflow
