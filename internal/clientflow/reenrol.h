// Re-registration: a lasting run of doors answering that they do not recognise this
// device presents the same device again, with its existing keys and client id.
#pragma once

#include <string>

#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/clientflow/records.h"

namespace numir::clientflow {

struct Identity;

inline constexpr std::string_view kUnknownDeviceFile = "unknown-device.json";
inline constexpr int kReenrolDoorsNeeded = 2;
inline constexpr base::Duration kReenrolRunNeeded = base::Hour;
inline constexpr base::Duration kReenrolEvery = 6 * base::Hour;
inline constexpr size_t kReenrolDoorsAsked = 2;

// Why a presentation is held back now; "" when it is not.
std::string reenrolHeld(const Identity& id, base::Time now, const unknownDeviceNote& note);
// The identity's client id is the one its device key derives, and the key matches its seed.
bool identityDerives(const Identity& id);

}  // namespace numir::clientflow
