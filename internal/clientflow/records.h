// The small records of the tunnel profile, identity, enrolment, re-registration and status
// operations of the client, kept apart so the client's own header stays readable.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/enrol/enrol.h"
#include "internal/serverdir/serverdir.h"

namespace numir::clientflow {

struct attempt;
struct Enrolment;

// What the status query answers without touching the network.
struct Status {
  bool Registered = false;
  std::string ClientID;
  std::string NodeID;
  uint64_t Generation = 0;
  uint64_t Revision = 0;
  bool HasConfig = false;
  base::Time ExpiresAt;
  int64_t FleetNodes = 0;
  bool PeerPending = false;
  bool OnTrial = false;
  uint64_t DurableRevision = 0;

  static constexpr std::string_view kJsonName = "Status";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using S = Status;
    return std::tuple{Field("registered", &S::Registered),
                      Field("clientId", &S::ClientID, OmitEmpty),
                      Field("nodeId", &S::NodeID, OmitEmpty),
                      Field("generation", &S::Generation, OmitEmpty),
                      Field("revision", &S::Revision, OmitEmpty),
                      Field("hasConfig", &S::HasConfig),
                      Field("expiresAt", &S::ExpiresAt),
                      Field("fleetNodes", &S::FleetNodes, OmitEmpty),
                      Field("peerPending", &S::PeerPending, OmitEmpty),
                      Field("onTrial", &S::OnTrial, OmitEmpty),
                      Field("durableRevision", &S::DurableRevision)};
  }
};

// unknown-device.json: the current run of doors saying they do not know this device.
struct unknownDeviceNote {
  base::Time Since;
  std::map<std::string, base::Time> Doors;
  base::Time TriedAt;
  int64_t Tries = 0;
  std::string LastAnswer;

  static constexpr std::string_view kJsonName = "unknownDeviceNote";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using base::json::OmitZero;
    using N = unknownDeviceNote;
    return std::tuple{Field("since", &N::Since), Field("doors", &N::Doors, OmitEmpty),
                      Field("triedAt", &N::TriedAt, OmitZero), Field("tries", &N::Tries, OmitEmpty),
                      Field("lastAnswer", &N::LastAnswer, OmitEmpty)};
  }
};

// readmitted.json: when the service last took this device back.
struct readmitNote {
  base::Time At;
  std::string Why;

  static constexpr std::string_view kJsonName = "readmitNote";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("at", &readmitNote::At), Field("why", &readmitNote::Why, base::json::OmitEmpty)};
  }
};

}  // namespace numir::clientflow
