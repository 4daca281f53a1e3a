#include "internal/fleet/selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "internal/base/json_codec.h"
#include "internal/base/testing.h"

namespace numir::fleet {
namespace selection_test {

using base::testing::IsOk;

const base::Time kNow = base::Time::Date(2026, 1, 10);
const PolicyCompat kPolicy{"pol", 4, ""};

Node MakeNode(std::string id, std::string domain, uint32_t weight = 10, NodeState state = StateActive) {
  Node n;
  n.NodeID = std::move(id);
  n.NodePublicKey = "pk-" + n.NodeID;
  n.State = std::move(state);
  n.Endpoints = std::vector<Endpoint>{{"awg", "ip4", "192.0.2.1", 51820, "udp", ""}};
  n.Transports = std::vector<std::string>{"awg"};
  n.Capacity.SessionLimit = 100;
  n.Capacity.AdmissionOpen = true;
  n.Weight = weight;
  n.ProviderDomain = std::move(domain);
  n.PolicyCompatibility = kPolicy;
  n.HealthFreshness = {kNow, base::Hour};
  return n;
}

FleetDocument MakeDoc(std::vector<Node> nodes, int64_t candidates = 3) {
  FleetDocument d;
  d.ClusterID = "eu1";
  d.Nodes = std::move(nodes);
  d.Assignment.Mode = ModeDerived;
  d.Assignment.Scope = "*";
  d.Assignment.Candidates = candidates;
  d.Assignment.Policy = kPolicy;
  return d;
}

SelectRequest Request(std::string client = "dev-1", bool new_session = true) {
  SelectRequest r;
  r.ClientID = std::move(client);
  r.Policy = kPolicy;
  r.NewSession = new_session;
  r.Now = kNow;
  return r;
}

std::vector<std::string> IDs(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.NodeID);
  return out;
}

std::vector<std::string> RankedIDs(const SelectResult& r) {
  std::vector<std::string> out;
  for (const Ranked& x : r.Ranked) out.push_back(x.Node.NodeID);
  return out;
}

struct Vector {
  std::string client, cluster, node;
  uint32_t weight = 0;
  uint64_t unit_bits = 0;
  std::string score;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("client", &Vector::client),        Field("cluster", &Vector::cluster),
                      Field("node", &Vector::node),            Field("weight", &Vector::weight),
                      Field("unitBits", &Vector::unit_bits),   Field("score", &Vector::score)};
  }
};

TEST(Rendezvous, UnitAndScoreMatchTheIndependentComputation) {
  auto vectors = base::json::Decode<std::vector<Vector>>(base::testing::ReadTestdata("rendezvous.json"));
  ASSERT_THAT(vectors, IsOk());
  ASSERT_FALSE(vectors->empty());
  for (const Vector& v : *vectors) {
    SCOPED_TRACE(v.client + "/" + v.cluster + "/" + v.node);
    double u = Unit(v.client, v.cluster, v.node);
    EXPECT_EQ(static_cast<uint64_t>(std::ldexp(u, 53)), v.unit_bits);
    Node n = MakeNode(v.node, "", v.weight);
    double want = std::strtod(v.score.c_str(), nullptr);  // hexadecimal float
    EXPECT_NEAR(Score(v.client, v.cluster, n), want, std::abs(want) * 1e-14);
  }
  EXPECT_EQ(Score("dev-1", "eu1", MakeNode("z", "", 0)), -std::numeric_limits<double>::infinity());
}

TEST(Spread, FailureDomainsFirstThenRepeatsThenWeightless) {
  // A is the primary in d1; B, C, D, E follow in rank order.
  std::vector<Node> rest = {MakeNode("B", "d1"), MakeNode("C", "d2"), MakeNode("D", "d2"), MakeNode("E", "d3")};
  EXPECT_EQ(IDs(Spread(rest, "d1", 3)), (std::vector<std::string>{"C", "E", "B"}));
  EXPECT_EQ(IDs(Spread(rest, "d1", 10)), (std::vector<std::string>{"C", "E", "B", "D"}));
  EXPECT_TRUE(Spread(rest, "d1", 0).empty());
  EXPECT_TRUE(Spread({}, "d1", 3).empty());

  // Nodes without a domain share one; weight-0 nodes come after every weighted one.
  std::vector<Node> mixed = {MakeNode("F", ""), MakeNode("G", "", 0), MakeNode("H", ""), MakeNode("I", "d9")};
  EXPECT_EQ(IDs(Spread(mixed, "d1", 4)), (std::vector<std::string>{"F", "I", "H", "G"}));
  EXPECT_EQ(IDs(Spread(mixed, "", 2)), (std::vector<std::string>{"I", "F"}));
}

TEST(Select, SpreadExampleEndToEnd) {
  // Name five nodes after their rank for this client, then give them the example's domains.
  std::vector<Node> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(MakeNode("node-" + std::to_string(i), ""));
  std::sort(nodes.begin(), nodes.end(),
            [](const Node& a, const Node& b) { return Score("dev-1", "eu1", a) > Score("dev-1", "eu1", b); });
  const char* domains[] = {"d1", "d1", "d2", "d2", "d3"};
  for (int i = 0; i < 5; ++i) nodes[i].ProviderDomain = domains[i];
  const std::vector<std::string> by_rank = IDs(nodes);
  std::vector<Node> shuffled = {nodes[3], nodes[0], nodes[4], nodes[2], nodes[1]};

  for (const auto& list : {nodes, shuffled}) {
    FleetDocument doc = MakeDoc(list, 4);
    SelectResult r = Select(&doc, Request());
    ASSERT_TRUE(r.Primary);
    EXPECT_EQ(r.Primary->NodeID, by_rank[0]);
    EXPECT_EQ(RankedIDs(r), by_rank);
    EXPECT_EQ(IDs(r.Backups), (std::vector<std::string>{by_rank[2], by_rank[4], by_rank[1]}));
    EXPECT_TRUE(r.Ineligible.empty());
  }
}

TEST(Select, DevicesSpreadInProportionToWeight) {
  const std::vector<uint32_t> weights = {1, 2, 3, 4};
  std::vector<Node> nodes;
  for (size_t i = 0; i < weights.size(); ++i) {
    Node n = MakeNode("w" + std::to_string(i), "", weights[i]);
    n.Endpoints.reset();  // placement does not look at them; lighter copies keep the run short
    n.Transports.reset();
    nodes.push_back(n);
  }
  FleetDocument doc = MakeDoc(nodes);
  std::map<std::string, int> wins;
  // The hashes are fixed, so the counts are too: the bound is checked, not sampled.
  const int clients = 4000;
  for (int c = 0; c < clients; ++c) {
    SelectResult r = Select(&doc, Request("client-" + std::to_string(c)));
    ASSERT_TRUE(r.Primary);
    ++wins[r.Primary->NodeID];
  }
  // The binomial standard deviation is at most 0.008 here; these hashes stay within 0.007.
  for (size_t i = 0; i < weights.size(); ++i) {
    double share = static_cast<double>(wins["w" + std::to_string(i)]) / clients;
    EXPECT_NEAR(share, weights[i] / 10.0, 0.015) << "node w" << i;
  }
  // Removing a node moves only the devices it held.
  FleetDocument smaller = MakeDoc({nodes[0], nodes[1], nodes[2]});
  for (int c = 0; c < 300; ++c) {
    std::string id = "client-" + std::to_string(c);
    std::string before = Select(&doc, Request(id)).Primary->NodeID;
    std::string after = Select(&smaller, Request(id)).Primary->NodeID;
    if (before != "w3") {
      EXPECT_EQ(after, before) << id;
    }
  }
}

TEST(Select, PinnedPrimary) {
  std::vector<Node> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(MakeNode("p" + std::to_string(i), "d" + std::to_string(i)));
  FleetDocument doc = MakeDoc(nodes, 3);
  const std::vector<std::string> order = RankedIDs(Select(&doc, Request()));

  doc.Assignment.Mode = ModePinned;
  doc.Assignment.PrimaryNodeID = order[2];
  SelectResult r = Select(&doc, Request());
  ASSERT_TRUE(r.Primary);
  EXPECT_EQ(r.Primary->NodeID, order[2]);
  EXPECT_EQ(RankedIDs(r), order);
  EXPECT_EQ(IDs(r.Backups), (std::vector<std::string>{order[0], order[1]}));

  // An ineligible pinned node is simply not chosen.
  for (Node& n : doc.Nodes) {
    if (n.NodeID == order[2]) n.State = StateMaintenance;
  }
  r = Select(&doc, Request());
  ASSERT_TRUE(r.Primary);
  EXPECT_EQ(r.Primary->NodeID, order[0]);
  ASSERT_EQ(r.Ineligible.size(), 1u);
  EXPECT_EQ(r.Ineligible[0].NodeID, order[2]);
  EXPECT_EQ(r.Ineligible[0].Reason, "state is maintenance");
}

TEST(Eligible, ReasonsInOrder) {
  HoldDown hold;
  hold.Failures = std::map<std::string, Failure>{{"n", Failure{2, kNow.Add(90 * base::Second), kNow, "x"}}};
  struct Case {
    std::string name;
    std::function<void(Node&, SelectRequest&)> edit;
    std::string want;  // "" when eligible
  };
  std::vector<Case> cases = {
      {"plain", [](Node&, SelectRequest&) {}, ""},
      {"draining state", [](Node& n, SelectRequest&) { n.State = StateDraining; }, "state is draining"},
      {"draining state, existing session",
       [](Node& n, SelectRequest& r) {
         n.State = StateDraining;
         n.Weight = 0;
         n.Capacity.AdmissionOpen = false;
         r.NewSession = false;
       },
       ""},
      {"unavailable, existing session",
       [](Node& n, SelectRequest& r) {
         n.State = StateUnavailable;
         r.NewSession = false;
       },
       "state is unavailable"},
      {"draining report", [](Node& n, SelectRequest&) { n.Capacity.Draining = true; }, "node reports itself draining"},
      {"admission", [](Node& n, SelectRequest&) { n.Capacity.AdmissionOpen = false; }, "admission is closed"},
      {"headroom",
       [](Node& n, SelectRequest&) { n.Capacity.ActiveSessions = 100; },
       "no headroom (100/100 sessions)"},
      {"no limit", [](Node& n, SelectRequest&) { n.Capacity.SessionLimit = 0; }, "no headroom (0/0 sessions)"},
      {"weight", [](Node& n, SelectRequest&) { n.Weight = 0; }, "placement weight is 0"},
      {"policy",
       [](Node& n, SelectRequest&) { n.PolicyCompatibility.PolicyRevision = 3; },
       "policy: the node serves policy pol revision 3, the client requires at least 4"},
      {"transport", [](Node&, SelectRequest& r) { r.Transport = "ntls"; }, "does not offer transport ntls"},
      {"future observation, freshness not asked",
       [](Node& n, SelectRequest&) { n.HealthFreshness.ObservedAt = kNow.Add(91 * base::Second); }, ""},
      {"future observation",
       [](Node& n, SelectRequest& r) {
         n.HealthFreshness.ObservedAt = kNow.Add(91 * base::Second);
         r.RequireFresh = true;
       },
       "health observation is -1m31s old, past its 1h0m0s bound"},
      {"stale observation",
       [](Node& n, SelectRequest& r) {
         n.HealthFreshness.ObservedAt = kNow.Add(-base::Hour - 1500 * base::Millisecond);
         r.RequireFresh = true;
       },
       "health observation is 1h0m2s old, past its 1h0m0s bound"},
      {"hold-down", [&](Node&, SelectRequest& r) { r.HoldDown = &hold; }, "in hold-down for another 1m30s"},
      {"hold-down over",
       [&](Node&, SelectRequest& r) {
         r.HoldDown = &hold;
         r.Now = kNow.Add(90 * base::Second);
       },
       ""},
      {"unreachable",
       [](Node&, SelectRequest& r) { r.Reachable = [](const Node&) { return false; }; },
       "not reachable from this client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = MakeNode("n", "d");
    SelectRequest r = Request();
    c.edit(n, r);
    auto st = Eligible(n, r);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(Select, TiesCandidatesAndEmptyResults) {
  // Weight 0 scores minus infinity: ties fall to the state rank, then the id.
  FleetDocument ties = MakeDoc({MakeNode("zz", "a", 0, StateActive), MakeNode("bb", "a", 0, StateDegraded),
                                MakeNode("aa", "a", 0, StateDegraded), MakeNode("cc", "a", 0, StateFull)});
  SelectResult r = Select(&ties, Request("dev-1", /*new_session=*/false));
  EXPECT_EQ(RankedIDs(r), (std::vector<std::string>{"zz", "aa", "bb", "cc"}));
  EXPECT_EQ(IDs(r.Backups), (std::vector<std::string>{"aa", "bb"}));

  FleetDocument one = MakeDoc({MakeNode("a", "d1"), MakeNode("b", "d2")}, 1);
  r = Select(&one, Request());
  EXPECT_TRUE(r.Primary);
  EXPECT_TRUE(r.Backups.empty());

  FleetDocument lonely = MakeDoc({MakeNode("a", "d1"), MakeNode("b", "d2", 10, StateFull)}, 5);
  r = Select(&lonely, Request());
  ASSERT_TRUE(r.Primary);
  EXPECT_EQ(r.Primary->NodeID, "a");
  EXPECT_TRUE(r.Backups.empty());

  FleetDocument none = MakeDoc({MakeNode("a", "d1", 10, StateFull), MakeNode("b", "d2", 0)});
  r = Select(&none, Request());
  EXPECT_FALSE(r.Primary);
  EXPECT_TRUE(r.Backups.empty());
  EXPECT_TRUE(r.Ranked.empty());
  ASSERT_EQ(r.Ineligible.size(), 2u);
  EXPECT_EQ(r.Ineligible[0].NodeID, "a");
  EXPECT_EQ(r.Ineligible[1].Reason, "placement weight is 0");

  r = Select(nullptr, Request());
  EXPECT_FALSE(r.Primary);
  EXPECT_TRUE(r.Ineligible.empty());
}

TEST(HoldDown, Held) {
  HoldDown empty;
  EXPECT_FALSE(empty.Held("n", kNow).second);
  HoldDown h;
  h.Failures = std::map<std::string, Failure>{{"n", Failure{1, kNow, kNow, ""}}};
  EXPECT_FALSE(h.Held("m", kNow).second);
  EXPECT_FALSE(h.Held("n", kNow).second);
  auto [until, held] = h.Held("n", kNow.Add(-base::Nanosecond));
  EXPECT_TRUE(held);
  EXPECT_EQ(until, kNow);
}

}  // namespace
}  // namespace numir::fleet
