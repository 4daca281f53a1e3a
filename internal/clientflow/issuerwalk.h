// The walk over the issuer doors of one configuration sync, and the stored fallback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/clientflow/adopted.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/door/door.h"
#include "internal/fleet/document.h"
#include "internal/signing/signing.h"

namespace numir::clientflow {

struct Identity;
struct authorityState;

// What the sync hands the walk.
struct issuerWalkInput {
  base::Context ctx;               // Background: nothing abandons the walk
  std::vector<door::Door> doors;   // in the order to ask
  const Identity* id = nullptr;
  const signing::TrustStore* store = nullptr;  // the configuration trust store
  Adopted durable;
  base::Time at;  // the sync instant
  authorityState* authority = nullptr;
  bool overdue = false;
  bool failing = false;
  const coldtrace::Span* span = nullptr;  // the sync's span; absent: no marks
};

// What the fleet document fetch gives: the verified document or an error, and the door
// that served it ({ID: "mirror"} for the mirror, empty on failure).
struct fleetFetch {
  std::optional<fleet::Verified> verified;
  base::Error err;
  door::Door door;
};

// The door ids joined by ", ".
std::string doorNames(const std::vector<door::Door>& doors);

// The held copy has expired, as opposed to not being valid yet.
bool storedExpired(const base::Error& err);

}  // namespace numir::clientflow
