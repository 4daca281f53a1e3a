// The fleet nodes in a region where the user must never be placed, taken only from fleet
// documents that verify.
#include "internal/clientflow/client.h"
#include "internal/clientflow/servers_local.h"

namespace numir::clientflow {

std::optional<std::set<std::string>> Client::NeverPlaceNodes(base::Time now) const {
  auto stores = trustStores();
  if (!stores || !stores->Fleet) return std::nullopt;
  std::set<std::string> out;
  auto add = [&](const fleet::FleetDocument& fd) {
    for (const fleet::Node& n : fd.Nodes) {
      if (serverdir::NeverPlaceRegion(n.Region)) out.insert(n.NodeID);
    }
  };
  if (auto held = heldFleet(dir(), *stores->Fleet, now); held) add(*held);
  const fleet::Store store{dir()};
  if (auto cand = store.LoadCandidateDocument(); cand && verifyHeldFleet(*cand, *stores->Fleet, store, now)) {
    add(*cand);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace numir::clientflow
