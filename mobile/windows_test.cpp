#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/clientflow/client.h"
#include "mobile/internal.h"

namespace numir::mobile {
namespace windows_test {

// A ladder of rungs on the given nodes as the core would answer it: a rung's profile
// names its node and the others as alternatives; an index past the ladder is refused.
struct Ladder {
  explicit Ladder(std::vector<std::string> n) : nodes(std::move(n)) {}
  std::vector<std::string> nodes;
  std::map<int64_t, base::Error> refused;  // rungs the core refuses otherwise
  std::vector<int64_t> asked;

  clientflow::Accepted Answer() const {
    clientflow::Accepted a;
    a.Verified.Doc.Generation = 6;
    a.Verified.Doc.Revision = 2;
    a.Verified.Doc.PublicationRevision = 40;
    a.Verified.Doc.MinClientVersion = "2.0.1";
    a.Verified.Doc.KillSwitch.AllowLan = true;
    a.Verified.Digest = "sha256:" + std::string("ABCDEF0123456789") + std::string(48, '0');
    a.Verified.Doc.Transports = std::vector<clientgen::TransportRef>(nodes.size());
    return a;
  }
  ProfileFn Fn() {
    return [this](int64_t i) -> base::Result<clientflow::Profile> {
      asked.push_back(i);
      if (i < 0 || i >= int64_t(nodes.size())) return base::Fail(clientflow::makeNoTransportError(i, nodes.size()));
      if (auto it = refused.find(i); it != refused.end()) return base::Fail(it->second);
      clientflow::Profile p;
      p.NodeID = nodes[size_t(i)];
      p.MTU = 1000 + i;
      p.Alternatives = int64_t(nodes.size()) - 1;
      return p;
    };
  }
};

int64_t Field(const std::string& json, const char* name) {
  auto v = base::json::Parse(json);
  if (!v || !v->Find(name)) return -999;
  return v->Find(name)->Int64().value_or(-999);
}

TEST(WindowsLadder, WithoutNeverPlaceNodesTheCoreLadderIsUnchanged) {
  Ladder l({"n0", "n1", "n2"});
  clientflow::Accepted acc = l.Answer();
  for (const std::optional<std::set<std::string>>& never :
       {std::optional<std::set<std::string>>(), std::optional<std::set<std::string>>(std::set<std::string>{})}) {
    auto [json, doc] = windowsProfileWith(acc, 2, never, l.Fn());
    EXPECT_EQ(Field(json, "mtu"), 1002);
    EXPECT_EQ(Field(json, "alternatives"), 2);
    EXPECT_EQ(doc, (WindowsDoc{true, 6, 2, 40, "abcdef0123456789", "2.0.1", 0}));
  }
  Client::Ladder all = windowsLadderWith(acc, std::nullopt, l.Fn());
  ASSERT_EQ(all.profiles.size(), 3u);
  EXPECT_EQ(all.error, "");
  EXPECT_EQ(Field(all.profiles[1], "mtu"), 1001);
  EXPECT_EQ(all.doc.Skipped, 0);
}

TEST(WindowsLadder, NeverPlaceRungsAreLeftOutAndIndicesRemapped) {
  Ladder l({"n0", "banned", "n2", "n3"});
  clientflow::Accepted acc = l.Answer();
  const std::set<std::string> never{"banned"};
  auto [json, doc] = windowsProfileWith(acc, 1, never, l.Fn());
  EXPECT_EQ(Field(json, "mtu"), 1002);
  EXPECT_EQ(Field(json, "alternatives"), 2);
  EXPECT_EQ(doc.Skipped, 1);
  EXPECT_EQ(doc.Generation, 6u);

  struct Case {
    int64_t index;
    std::string want;
  };
  const Case refusals[] = {
      {3, R"({"error":{"message":"no transport 3: this configuration offers 3","reason":"error"}})"},
      {-1, R"({"error":{"message":"no transport -1: this configuration offers 3","reason":"error"}})"},
  };
  for (const auto& c : refusals) {
    auto [err, zero] = windowsProfileWith(acc, c.index, never, l.Fn());
    EXPECT_EQ(err, c.want) << c.index;
    EXPECT_EQ(zero, WindowsDoc{}) << c.index;
  }

  Client::Ladder ladder = windowsLadderWith(acc, never, l.Fn());
  ASSERT_EQ(ladder.profiles.size(), 3u);
  EXPECT_EQ(Field(ladder.profiles[0], "mtu"), 1000);
  EXPECT_EQ(Field(ladder.profiles[1], "mtu"), 1002);
  EXPECT_EQ(Field(ladder.profiles[2], "mtu"), 1003);
  for (const auto& p : ladder.profiles) EXPECT_EQ(Field(p, "alternatives"), 2);
  EXPECT_EQ(ladder.doc.Skipped, 1);
}

TEST(WindowsLadder, EveryRungNeverAPlaceAnswersNoDoorAndAZeroDocument) {
  Ladder l({"a", "b"});
  clientflow::Accepted acc = l.Answer();
  const std::set<std::string> never{"a", "b"};
  const std::string want =
      R"x({"error":{"message":"this configuration offers this device no door yet (skipped: 2)","reason":"error"}})x";
  auto [json, doc] = windowsProfileWith(acc, 0, never, l.Fn());
  EXPECT_EQ(json, want);
  EXPECT_EQ(doc, WindowsDoc{});
  Client::Ladder ladder = windowsLadderWith(acc, never, l.Fn());
  EXPECT_TRUE(ladder.profiles.empty());
  EXPECT_EQ(ladder.error, want);
  EXPECT_EQ(ladder.doc, WindowsDoc{});
}

TEST(WindowsLadder, ARungTheCoreRefusesCountsAsAdmittedAndAnswersItsRefusal) {
  Ladder l({"n0", "banned", "n2"});
  l.refused[2] = clientflow::NewCodeError("transport-disabled", "rung disabled by the operator");
  clientflow::Accepted acc = l.Answer();
  const std::set<std::string> never{"banned"};
  auto [json, doc] = windowsProfileWith(acc, 1, never, l.Fn());
  EXPECT_EQ(json, R"({"error":{"message":"rung disabled by the operator","reason":"transport-disabled"}})");
  EXPECT_EQ(doc, WindowsDoc{});
  // The walk ends at the first failure and drops what it made.
  Client::Ladder ladder = windowsLadderWith(acc, never, l.Fn());
  EXPECT_TRUE(ladder.profiles.empty());
  EXPECT_EQ(ladder.error, json);
  EXPECT_EQ(ladder.doc, WindowsDoc{});
}

TEST(WindowsLadder, TheAdmittedWalkStopsAtTheCoresEndOfLadder) {
  // The document lists more transports than the core climbs.
  Ladder l({"n0", "banned"});
  clientflow::Accepted acc = l.Answer();
  acc.Verified.Doc.Transports->resize(5);
  auto [admitted, skipped] = windowsAdmittedWith(acc, std::set<std::string>{"banned"}, l.Fn());
  EXPECT_EQ(admitted, std::vector<int64_t>{0});
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(l.asked, (std::vector<int64_t>{0, 1, 2}));
}

}  // namespace windows_test
}  // namespace numir::mobile
