#include "internal/fleet/selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::fleet {

using base::Errorf;
using base::Fail;

namespace {

// Each field as its length in 8 bytes big-endian, then its bytes.
void AppendField(std::string& out, std::string_view s) {
  uint64_t n = s.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(s);
}

std::string Span(base::Duration d) { return d.Round(base::Second).String(); }

}  // namespace

double Unit(std::string_view client_id, std::string_view cluster_id, std::string_view node_id) {
  std::string input;
  input.reserve(32 + kRendezvousLabel.size() + cluster_id.size() + client_id.size() + node_id.size());
  AppendField(input, kRendezvousLabel);
  AppendField(input, cluster_id);
  AppendField(input, client_id);
  AppendField(input, node_id);
  base::Sha256Digest sum = base::Sha256(input);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | sum[i];
  return std::ldexp(static_cast<double>(v >> 11), -53);
}

double Score(std::string_view client_id, std::string_view cluster_id, const Node& node) {
  if (node.Weight == 0) return -std::numeric_limits<double>::infinity();
  double u = Unit(client_id, cluster_id, node.NodeID);
  if (u <= 0) u = std::numeric_limits<double>::denorm_min();
  if (u >= 1) u = std::nextafter(1.0, 0.0);
  return static_cast<double>(node.Weight) / -std::log(u);
}

base::Status Eligible(const Node& node, const SelectRequest& req) {
  if (req.NewSession) {
    if (!node.State.AcceptsNew()) return Fail(Errorf("state is %s", node.State.String()));
    if (node.Capacity.Draining) return Fail(base::Error("node reports itself draining"));
    if (!node.Capacity.AdmissionOpen) return Fail(base::Error("admission is closed"));
    if (node.Capacity.Headroom() == 0) {
      return Fail(Errorf("no headroom (%d/%d sessions)", node.Capacity.ActiveSessions, node.Capacity.SessionLimit));
    }
    if (node.Weight == 0) return Fail(base::Error("placement weight is 0"));
  } else if (!node.State.ServesExisting()) {
    return Fail(Errorf("state is %s", node.State.String()));
  }
  if (auto ok = node.PolicyCompatibility.Satisfies(req.Policy); !ok) return Fail(Errorf("policy: %v", ok.error()));
  if (!req.Transport.empty() && !node.TransportSet().contains(req.Transport)) {
    return Fail(Errorf("does not offer transport %s", req.Transport));
  }
  if (req.RequireFresh && !node.HealthFreshness.Fresh(req.Now)) {
    return Fail(Errorf("health observation is %s old, past its %s bound", Span(node.HealthFreshness.Age(req.Now)),
                       node.HealthFreshness.MaxAge.String()));
  }
  if (req.HoldDown) {
    if (auto [until, held] = req.HoldDown->Held(node.NodeID, req.Now); held) {
      return Fail(Errorf("in hold-down for another %s", Span(until.Sub(req.Now))));
    }
  }
  if (req.Reachable && !req.Reachable(node)) return Fail(base::Error("not reachable from this client"));
  return base::Ok();
}

namespace {

std::vector<Node> SpreadOf(const std::vector<const Node*>& rest, std::string_view primary_domain, int64_t n) {
  std::vector<Node> taken;
  if (n < 1 || rest.empty()) return taken;
  std::vector<const Node*> waiting, weightless;
  for (const Node* node : rest) (node->Weight != 0 ? waiting : weightless).push_back(node);
  bool first_round = true;
  while (static_cast<int64_t>(taken.size()) < n && !waiting.empty()) {
    std::set<std::string_view> seen;
    if (first_round) seen.insert(primary_domain);
    first_round = false;
    std::vector<const Node*> next;
    for (const Node* node : waiting) {
      if (static_cast<int64_t>(taken.size()) < n && seen.insert(node->ProviderDomain).second) {
        taken.push_back(*node);
      } else {
        next.push_back(node);
      }
    }
    waiting = std::move(next);
  }
  for (const Node* node : weightless) {
    if (static_cast<int64_t>(taken.size()) >= n) break;
    taken.push_back(*node);
  }
  return taken;
}

}  // namespace

std::vector<Node> Spread(const std::vector<Node>& rest, std::string_view primary_domain, int64_t n) {
  std::vector<const Node*> list;
  for (const Node& node : rest) list.push_back(&node);
  return SpreadOf(list, primary_domain, n);
}

SelectResult Select(const FleetDocument* doc, const SelectRequest& request) {
  SelectResult result;
  if (doc == nullptr) return result;
  SelectRequest req = request;
  if (req.Now.IsZero()) req.Now = base::SystemClock().Now();
  for (const Node& node : doc->Nodes) {
    if (auto ok = Eligible(node, req); !ok) {
      result.Ineligible.push_back({node.NodeID, ok.error().message()});
    } else {
      result.Ranked.push_back({node, Score(req.ClientID, doc->ClusterID, node)});
    }
  }
  std::sort(result.Ranked.begin(), result.Ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.Node.State.Rank() != b.Node.State.Rank()) return a.Node.State.Rank() < b.Node.State.Rank();
    return a.Node.NodeID < b.Node.NodeID;
  });
  if (result.Ranked.empty()) return result;
  std::vector<const Node*> working;
  working.reserve(result.Ranked.size());
  for (const Ranked& r : result.Ranked) working.push_back(&r.Node);
  const Assignment& a = doc->Assignment;
  if (a.Mode == ModePinned && !a.PrimaryNodeID.empty()) {
    auto it = std::find_if(working.begin(), working.end(),
                           [&](const Node* n) { return n->NodeID == a.PrimaryNodeID; });
    if (it != working.end()) std::rotate(working.begin(), it, it + 1);
  }
  result.Primary = *working.front();
  std::vector<const Node*> rest(working.begin() + 1, working.end());
  result.Backups = SpreadOf(rest, result.Primary->ProviderDomain, a.Candidates - 1);
  return result;
}

std::pair<base::Time, bool> HoldDown::Held(std::string_view node_id, base::Time now) const {
  if (!Failures) return {base::Time{}, false};
  auto it = Failures->find(std::string(node_id));
  if (it == Failures->end() || !now.Before(it->second.Until)) return {base::Time{}, false};
  return {it->second.Until, true};
}

}  // namespace numir::fleet
