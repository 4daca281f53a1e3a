// The user's intent ("on" or "off") kept in desired.json across lives of the service, and the
// rule that turns that file and what the firewall has installed into the intent at start.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/time.h"

namespace numir::windowsfsm {

using Protection = std::string;
inline const Protection kOn = "on";
inline const Protection kOff = "off";
inline bool On(std::string_view p) { return p == "on"; }
inline bool ValidProtection(std::string_view p) { return p == "on" || p == "off"; }

inline constexpr int kIntentVersion = 1;
inline constexpr std::string_view kDesiredFile = "desired.json";

inline const base::Error ErrNoDesiredState =
    base::NewError("windowsfsm: this machine holds no desired state");
// Wrapped by the load error of a file a newer build wrote: it is not ours to rewrite.
inline const base::Error ErrNewerDesiredState =
    base::NewError("windowsfsm: the desired-state file is of a newer format");

struct Intent {
  int64_t version = 0;
  Protection protection;
  std::string updated_at;
  std::string reason;
  std::string String() const;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("version", &Intent::version), Field("protection", &Intent::protection),
                      Field("updatedAt", &Intent::updated_at),
                      Field("reason", &Intent::reason, base::json::OmitEmpty)};
  }
  friend bool operator==(const Intent&, const Intent&) = default;
};

class IntentStore {
 public:
  explicit IntentStore(std::string path) : Path(std::move(path)) {}
  // The store of a service whose data directory is state_dir.
  static IntentStore In(std::string_view state_dir);

  base::Result<Intent> Load() const;
  base::Status Save(std::string_view protection, std::string_view reason, base::Time now,
                    base::Clock& clock = base::SystemClock()) const;

  std::string Path;
};

struct Resolution {
  Protection protection;
  std::string explanation;
  bool rewrite = false;
};

// installed_protects must be read from the filters the engine lists, not from a guard's
// record of what it applied: a restarted service's guard has recorded nothing yet.
Resolution Resolve(const Intent& intent, const base::Error& load_err, bool installed_protects);

}  // namespace numir::windowsfsm

namespace numir::windowsfsm {

// Start-up's reading of the intent: load the file, resolve it by whether the listed filters
// protect the machine, log the outcome and rewrite the file when the resolution asks.
Resolution LoadAndResolve(const IntentStore& store, const base::Result<bool>& installed_protects,
                          base::Time now, const std::function<void(const std::string&)>& log,
                          base::Clock& clock = base::SystemClock());

}  // namespace numir::windowsfsm
