// The door walk: one budgeted pass over the doors of a role, asking them one after the
// other; it fixes each door's time-outs, cuts the connect time of doors known dark, feeds
// outcomes back into door health and the device clock, and keeps walk-failed.json.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/time.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/door/door.h"

namespace numir::clientflow {

class doorAccess;

inline constexpr base::Duration kDoorWalkBudget = 45 * base::Second;
inline constexpr std::string_view kWalkFailedFile = "walk-failed.json";
inline constexpr base::Duration kWalkFailedRewrite = 10 * base::Minute;
inline constexpr base::Duration kWalkFailedFresh = 2 * base::Hour;
// A note dated further ahead than this was written by a clock that ran ahead.
inline constexpr base::Duration kWalkFailedAhead = 300 * base::Second;

// What one door is given.
struct attempt {
  base::Duration Connect;
  base::Duration Request;
  std::string TraceID;
  base::Context Ctx;
};

// What the door transport answers to one POST of JSON: the status, the answer's headers
// and its body bytes (read only for status 200).
struct doorAnswer {
  int status = 0;
  base::http::Header header;
  std::string body;
};

// One door's HTTP client, as the door transport builds it.
struct doorHTTP {
  std::function<base::Result<doorAnswer>(std::string_view url, std::string_view body)> postJSONH;
};

class walk {
 public:
  // The attempt for the door, or nothing: do not ask it, end the walk.
  std::optional<attempt> next(const door::Door& d);
  // The outcome of asking the door; err absent on success.
  void note(base::Duration elapsed, const base::Error& err, const door::Door& d);
  void done();

  std::string what;
  base::MonoTime deadline;  // on the client's clock()
  attempt perDoor;
  doorAccess* access = nullptr;
  int64_t tried = 0;
  int64_t skipped = 0;
  std::set<std::string> darkNow;
  coldtrace::Span span;
  coldtrace::Span door;
  base::Context ctx;
};

}  // namespace numir::clientflow
