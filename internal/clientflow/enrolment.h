// Enrolment: the device makes its keys, asks an issuer door for a nonce and presents both
// public keys in a request signed with the device key; the answer names its client id.
#pragma once

#include <functional>

#include "internal/base/duration.h"
#include "internal/clientflow/client.h"

namespace numir::clientflow {

inline constexpr std::string_view kEnrolledAsFile = "enrolled-as.json";
inline constexpr std::string_view kEnrolVersion = "2.0.8";
inline constexpr int kBusyReasks = 2;

struct Enrolment {
  clientflow::Identity Identity;
  bool AlreadyEnrolled = false;
};

inline const base::Error ErrAlreadyRegistered = base::NewError("this device is already registered");

// enrolled-as.json: how the device named itself at its last successful enrolment.
struct enrolledAs {
  std::string Label;
  std::string Platform;
  static constexpr std::string_view kJsonName = "enrolledAs";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("label", &enrolledAs::Label), Field("platform", &enrolledAs::Platform)};
  }
};

// The wait before a busy door is asked again, from its Retry-After: that when above 0 and
// at most 5 s, else 2 s, plus up to a second of spread. Replaceable for the component.
base::Duration defaultBusyPause(base::Duration retry_after);
extern std::function<base::Duration(base::Duration)> busyPause;

}  // namespace numir::clientflow
