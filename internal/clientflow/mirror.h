// The control-plane client's document mirrors and the door-set refresh around them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clientflow/client.h"
#include "internal/docmirror/docmirror.h"

namespace numir::clientflow {

// The mirror settings fixed when the program is built (texts; empty means not set).
struct MirrorSettings {
  std::string MirrorBucketURL;
  std::string MirrorBucketAddrs;  // comma-separated literal addresses
  std::string MirrorEnvName;
  std::string WebMirrorURLs;      // comma-separated base URLs
  std::string WebMirrorAddrs;     // comma-separated, shared by every web mirror
};

MirrorSettings mirrorSettings();
// Test seam: replaces the settings; nullptr restores the build's.
void setMirrorSettingsForTest(const MirrorSettings* s);

// The standard base64 of the emergency door set's JSON; empty in the shipped build.
std::string EmergencyDoorSetB64();
// Test seam: replaces the setting; nullopt restores the build's.
void setEmergencyDoorSetForTest(std::optional<std::string> b64);

// The doors themselves as the refresh's first channel: GET /v1/fleet/doors of each door
// the device may ask for the role "fleet".
class doorChannel : public doorsync::Channel {
 public:
  doorChannel(const doorAccess* c, Identity idt) : c_(c), idt_(std::move(idt)) {}
  std::string Name() const override { return "door"; }
  std::vector<door::Door> Doors(const door::State& state, base::Time now) override;
  base::Result<door::Set> Get(const base::Context& ctx, const door::Door& d) override;

 private:
  const doorAccess* c_;
  Identity idt_;
};

// Test seam: the door-set refresh asks these channels instead of the doors and the
// mirrors; nullopt restores them.
void setRefreshChannelsForTest(std::optional<std::vector<std::shared_ptr<doorsync::Channel>>> channels);

struct namedMirror {
  std::string Name;
  std::shared_ptr<docmirror::Mirror> M;
};

// The environment of the mirror objects: the setting, or "prod".
std::string mirrorEnv();

// The built-in emergency door set; a broken setting gives none.
std::optional<door::Set> emergencyDoorSet();

// The file that carries the refresh back-off across restarts.
inline constexpr std::string_view kDoorSyncFile = "doorsync.json";

struct doorSyncSchedule {
  int Failures = 0;         // "failures"
  base::Time LastAttempt;   // "lastAttempt"
  base::Time NextAttempt;   // "nextAttempt"
  std::string Source;       // "source"
  uint64_t Revision = 0;    // "revision"

  static constexpr std::string_view kJsonName = "doorSyncSchedule";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("failures", &doorSyncSchedule::Failures),
                      Field("lastAttempt", &doorSyncSchedule::LastAttempt),
                      Field("nextAttempt", &doorSyncSchedule::NextAttempt),
                      Field("source", &doorSyncSchedule::Source),
                      Field("revision", &doorSyncSchedule::Revision)};
  }
};

}  // namespace numir::clientflow
