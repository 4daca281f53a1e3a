// Placement of this device on the nodes of a verified fleet document by weighted
// rendezvous hashing: stable, spread in proportion to weight, no coordination.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/fleet/document.h"

namespace numir::fleet {

inline constexpr std::string_view kRendezvousLabel = "numir.fleet.hrw.v1";

// Per-node failure memory; placement reads only Until.
struct Failure {
  int64_t Consecutive = 0;  // "consecutive"
  base::Time Until;         // "until"
  base::Time LastAt;        // "lastAt"
  std::string LastReason;   // "lastReason", optional

  bool operator==(const Failure&) const = default;
  static constexpr std::string_view kJsonName = "failure";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("consecutive", &Failure::Consecutive), Field("until", &Failure::Until),
                      Field("lastAt", &Failure::LastAt),
                      Field("lastReason", &Failure::LastReason, base::json::OmitEmpty)};
  }
};

struct HoldDown {
  std::optional<std::map<std::string, Failure>> Failures;  // node id -> failure

  // The end of the node's hold-down while it runs.
  std::pair<base::Time, bool> Held(std::string_view node_id, base::Time now) const;
};

struct SelectRequest {
  std::string ClientID;
  PolicyCompat Policy;
  std::string Transport;  // empty: any
  std::function<bool(const Node&)> Reachable;
  bool NewSession = false;
  base::Time Now;  // zero: the current time
  const fleet::HoldDown* HoldDown = nullptr;
  bool RequireFresh = false;
};

struct Ranked {
  fleet::Node Node;
  double Score = 0;
};

struct Ineligible {
  std::string NodeID;
  std::string Reason;
};

struct SelectResult {
  std::optional<Node> Primary;
  std::vector<Node> Backups;
  std::vector<fleet::Ranked> Ranked;
  std::vector<fleet::Ineligible> Ineligible;
};

SelectResult Select(const FleetDocument* doc, const SelectRequest& req);
// Nothing when the node may take the device; otherwise the reason.
base::Status Eligible(const Node& node, const SelectRequest& req);
// The rendezvous unit in [0, 1) for one client, cluster and node.
double Unit(std::string_view client_id, std::string_view cluster_id, std::string_view node_id);
double Score(std::string_view client_id, std::string_view cluster_id, const Node& node);
// Backups from the rest of the ranked list: at most one node per failure domain in each
// round, the first round also avoiding the primary's domain; weight-0 nodes last.
std::vector<Node> Spread(const std::vector<Node>& rest, std::string_view primary_domain, int64_t n);

}  // namespace numir::fleet
