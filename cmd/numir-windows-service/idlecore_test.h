// A control-port core that answers every call quietly; tests override what they read.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cmd/numir-windows-service/control.h"

namespace numir::service::idlecore_test {

// Each override gives a fixed answer and keeps no state, so calls can come in any order and a test
// replaces just the ones whose answers it cares about. The device counts as registered, while
// profiles and the ladder come back empty.
class IdleCore : public coreClient {
 public:
  bool Registered() override { return true; }
  base::Status Enrol(std::string_view, std::string_view) override { return {}; }
  base::Status Sync() override { return {}; }
  base::Status SyncContext(const base::Context&) override { return {}; }
  std::pair<std::string, mobile::WindowsDoc> WindowsProfileJSON(int64_t) override { return {}; }
  mobile::Client::Ladder WindowsLadderJSON() override { return {}; }
  std::string PolicyOverlayJSON() override { return "{}"; }
  std::string TrialJSON() override { return "{}"; }
  // False is a successful answer here, not an error, so callers take their "not yet" path rather
  // than their failure path.
  base::Result<bool> Proved(std::string_view) override { return false; }
  base::Result<bool> Handshaked(int64_t) override { return false; }
  std::string LastDocumentJSON() override { return "{}"; }
  base::Status Applied() override { return {}; }
  base::Result<bool> AttemptFailed(std::string_view) override { return false; }
  base::Status Reset() override { return {}; }
};

}  // namespace numir::service::idlecore_test
