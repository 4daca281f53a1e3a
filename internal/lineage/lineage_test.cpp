#include "internal/lineage/lineage.h"

#include <gtest/gtest.h>

namespace numir::lineage {
namespace lineage_test {

const std::string kFive = "inst-five-aaaaaaaa";
const std::string kSix = "inst-six-bbbbbbbb";

Lineage L(std::string cluster, uint64_t epoch, std::string instance, std::string authority = "") {
  return Lineage{std::move(cluster), epoch, std::move(instance), std::move(authority)};
}

Floor At(Lineage l, uint64_t counter, uint64_t highest = 0) {
  Floor f;
  f.HighestEpochSeen = highest ? highest : l.IssuerEpoch;
  f.SeenInstances[l.IssuerEpoch] = l.Instance;
  f.Position = Position{std::move(l), counter};
  return f;
}

Transition T(uint64_t from, uint64_t to, std::string from_instance = "", std::string to_instance = "",
             std::string cluster = "c1") {
  Transition t;
  t.ClusterID = std::move(cluster);
  t.FromEpoch = from;
  t.ToEpoch = to;
  t.FromInstance = std::move(from_instance);
  t.ToInstance = std::move(to_instance);
  return t;
}

const Verifier kAcceptAll = [](const Transition&) { return base::Ok(); };

std::vector<std::pair<uint64_t, uint64_t>> Epochs(const std::vector<Transition>& chain) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& t : chain) out.emplace_back(t.FromEpoch, t.ToEpoch);
  return out;
}

TEST(Lineage, TextForms) {
  EXPECT_EQ(L("c1", 5, kFive).ID(), "c1/e5");
  EXPECT_EQ(L("c1", 5, kFive, "fleet:eu").ID(), "fleet:eu/c1/e5");
  EXPECT_EQ(L("c1", 5, kFive).String(), "c1/e5/inst-fiv");
  EXPECT_EQ(L("c1", 5, "ab", "node:n1").String(), "node:n1@c1/e5/ab");
  EXPECT_EQ((Position{L("c1", 5, kFive), 42}).String(), "c1/e5/inst-fiv@42");
  EXPECT_TRUE(L("c1", 1, "i", "fleet:x").IsFleet());
  EXPECT_TRUE(L("c1", 1, "i", "node:x").IsNode());
  EXPECT_FALSE(L("c1", 1, "i", "fleetx").IsFleet());
  EXPECT_TRUE(L("", 0, "i").Zero());
  EXPECT_FALSE(L("", 1, "").Zero());
  EXPECT_TRUE(L("c1", 1, "a").SameDomain(L("c1", 2, "b")));
  EXPECT_FALSE(L("c1", 1, "a", "fleet:x").SameDomain(L("c1", 1, "a")));
}

TEST(Lineage, ValidateInOrder) {
  struct Case {
    Lineage l;
    std::string want;  // "" for valid
  } cases[] = {
      {L("", 0, ""), "lineage has no cluster id"},
      {L("a/b", 0, ""), R"(cluster id "a/b" contains a separator)"},
      {L("a b", 1, "i"), R"(cluster id "a b" contains a separator)"},
      {L("a\tb", 1, "i"), R"(cluster id "a\tb" contains a separator)"},
      {L("a\nb", 1, "i"), R"(cluster id "a\nb" contains a separator)"},
      {L("c1", 0, ""), "lineage has no issuer epoch (0 is reserved for 'never issued')"},
      {L("c1", 3, ""),
       "lineage has no instance; an epoch with no instance cannot be distinguished from a second issuer that claimed "
       "the same epoch"},
      {L("c1", 3, "i", "anything/ goes"), ""},
  };
  for (const auto& c : cases) {
    auto st = c.l.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(Compare, VerdictTable) {
  const Floor floor = At(L("c1", 5, kFive), 10);
  const Floor owned = At(L("c1", 5, kFive, "fleet:a"), 10);
  Floor unseen = floor;  // an older floor that never recorded its instance
  unseen.SeenInstances.clear();
  Floor ahead = floor;  // left epoch 7 behind after a rollback of its own
  ahead.HighestEpochSeen = 7;
  const std::vector<Transition> none;
  const std::vector<Transition> five_six{T(5, 6, kFive, kSix)};
  struct Case {
    std::string name;
    Floor f;
    Lineage d;
    uint64_t counter;
    std::vector<Transition> t;
    Verifier v;
    Verdict want;
    std::string reason;
  } cases[] = {
      {"invalid even at bootstrap", Floor{}, L("", 1, "i"), 1, none, nullptr, UnauthorisedMigration,
       "the document's lineage is not usable: lineage has no cluster id"},
      {"bootstrap", Floor{}, L("c9", 3, "x", "fleet:z"), 0, none, nullptr, Advance,
       "first lineage adopted at bootstrap"},
      {"equal counter", floor, L("c1", 5, kFive), 10, none, nullptr, Advance, ""},
      {"higher counter", floor, L("c1", 5, kFive), 11, none, nullptr, Advance, ""},
      {"lower counter", floor, L("c1", 5, kFive), 9, none, nullptr, Downgrade,
       "publication counter 9 is below this device's floor 10 inside lineage c1/e5"},
      {"foreign cluster", floor, L("c2", 9, "x"), 1, five_six, kAcceptAll, ForeignCluster,
       "the document is issued under cluster \"c2\"; this device belongs to \"c1\". Changing cluster is not a "
       "migration and there is no transition that authorises it"},
      {"owner dropped", owned, L("c1", 5, kFive), 11, none, nullptr, LineageRollback,
       "this device's publication line is owned by fleet:a and the document names no owner. An unattributed "
       "counter cannot be ordered against an attributed one, and accepting it would let an issuer escape the "
       "domain rules by omitting a field"},
      {"owner named by the line itself", floor, L("c1", 5, kFive, "fleet:a"), 10, none, nullptr, Advance,
       "publication line attributed to fleet:a at epoch 5 (instance unchanged)"},
      {"owner named, counter lower", floor, L("c1", 5, kFive, "fleet:a"), 9, none, nullptr, Downgrade,
       "publication counter 9 is below this device's floor 10 inside lineage fleet:a/c1/e5"},
      {"owner named by another instance", floor, L("c1", 5, "other-instance", "fleet:a"), 10, none, nullptr,
       AmbiguousIdentity,
       "the document attributes epoch 5 to fleet:a, but this device accepted that epoch under issuer instance "
       "inst-fiv and the document carries other-in; an owner may be named for a line only by the line itself"},
      {"owner named with no seen instance", unseen, L("c1", 5, kFive, "fleet:a"), 10, none, nullptr,
       AmbiguousIdentity,
       "the document attributes epoch 5 to fleet:a, but this device accepted that epoch under issuer instance  "
       "and the document carries inst-fiv; an owner may be named for a line only by the line itself"},
      {"second authority", owned, L("c1", 5, kFive, "fleet:b"), 11, none, nullptr, AmbiguousIdentity,
       "epoch 5 under cluster c1 is claimed by fleet:b and this device holds it under fleet:a; two authorities "
       "allocate counters out of different stores, so neither number orders the other. A change of owner must "
       "raise the epoch and carry a signed transition"},
      {"second issuer", floor, L("c1", 5, "other-instance"), 11, none, nullptr, AmbiguousIdentity,
       "epoch 5 has already been seen under issuer instance inst-fiv and this document carries other-in; two "
       "issuers claim the same epoch and neither can be trusted to order the other"},
      {"unseen instance advances", unseen, L("c1", 5, "other-instance"), 10, none, nullptr, Advance, ""},
      {"higher epoch without transitions", floor, L("c1", 6, kSix), 1, none, kAcceptAll, UnauthorisedMigration,
       "epoch 6 is above this device's 5 but the document carries no lineage transition; a higher number is not "
       "authority"},
      {"epoch left behind", ahead, L("c1", 6, kSix), 1, five_six, kAcceptAll, LineageRollback,
       "epoch 6 is not above this device's current epoch 5 / highest seen 7. An issuer restored from a backup "
       "resumes at an epoch the device has already left, and its counter is not comparable with anything the "
       "device now holds"},
      {"lower epoch", floor, L("c1", 4, "old"), 100, none, nullptr, LineageRollback,
       "epoch 4 is not above this device's current epoch 5 / highest seen 5. An issuer restored from a backup "
       "resumes at an epoch the device has already left, and its counter is not comparable with anything the "
       "device now holds"},
      {"authorised migration", floor, L("c1", 6, kSix), 0, five_six, kAcceptAll, Migration,
       "authorised migration c1/e5 → c1/e6"},
      {"no verifier", floor, L("c1", 6, kSix), 0, five_six, nullptr, UnauthorisedMigration,
       "no transition verifier supplied; an unverified migration is a rollback"},
      {"verifier refuses", floor, L("c1", 6, kSix), 0, five_six,
       [](const Transition&) { return base::Fail(base::Error("bad signature")); }, UnauthorisedMigration,
       "transition 0 (5 → 6): bad signature"},
      {"no chain", floor, L("c1", 7, "seven"), 0, five_six, kAcceptAll, UnauthorisedMigration,
       "none of the 1 published lineage transitions leaves c1/e6; this device's line has no authorised successor "
       "in the set the document carries"},
  };
  for (const auto& c : cases) {
    Judgement j = Compare(c.f, c.d, c.counter, c.t, c.v);
    EXPECT_EQ(j.Verdict, c.want) << c.name << ": " << j.Verdict.String() << ": " << j.Reason;
    EXPECT_EQ(j.Reason, c.reason) << c.name;
    EXPECT_EQ(j.Verdict.OK(), c.want == Advance || c.want == Migration) << c.name;
  }
}

TEST(Apply, MovesOnlyOnAcceptedVerdicts) {
  const Floor floor = At(L("c1", 5, kFive), 10);
  for (const Verdict& v : {Downgrade, LineageRollback, AmbiguousIdentity, ForeignCluster, UnauthorisedMigration,
                           Verdict("")}) {
    auto r = Apply(floor, v, L("c1", 5, kFive), 11);
    ASSERT_FALSE(r) << v.String();
    EXPECT_EQ(r.error().message(), "refusing to advance the lineage floor on verdict \"" + v.String() + "\"");
  }
  auto lower = Apply(floor, Advance, L("c1", 5, kFive), 3);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message(), "internal: Advance with a lower counter (3 < 10)");

  auto same = Apply(floor, Advance, L("c1", 5, kFive), 12);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Position.Counter, 12u);
  EXPECT_EQ(same->HighestEpochSeen, 5u);

  // A migration may restart the counter and records the new epoch's instance in a new map.
  auto moved = Apply(floor, Migration, L("c1", 6, kSix, "fleet:a"), 0);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Position, (Position{L("c1", 6, kSix, "fleet:a"), 0}));
  EXPECT_EQ(moved->HighestEpochSeen, 6u);
  EXPECT_EQ(moved->SeenInstances, (std::map<uint64_t, std::string>{{5, kFive}, {6, kSix}}));
  EXPECT_EQ(floor.SeenInstances, (std::map<uint64_t, std::string>{{5, kFive}}));

  // The highest epoch seen never goes down.
  Floor high = floor;
  high.HighestEpochSeen = 9;
  auto kept = Apply(high, Advance, L("c1", 5, kFive), 10);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->HighestEpochSeen, 9u);

  auto first = Apply(Floor{}, Advance, L("c1", 2, "i"), 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SeenInstances, (std::map<uint64_t, std::string>{{2, "i"}}));
}

TEST(SelectChain, PicksTheSuccessors) {
  const Lineage from = L("c1", 5, kFive);
  struct Case {
    std::string name;
    std::vector<Transition> t;
    uint64_t to;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {"linked list is taken whole", {T(5, 6), T(6, 7)}, 7, {{5, 6}, {6, 7}}},
      // The shortcut checks only the epochs; VerifyChain judges the rest.
      {"shortcut skips the cluster", {T(5, 6, "", "", "c9"), T(6, 7)}, 7, {{5, 6}, {6, 7}}},
      {"out of order is walked", {T(6, 7), T(5, 6)}, 7, {{5, 6}, {6, 7}}},
      {"exact candidate wins", {T(5, 7), T(5, 6)}, 7, {{5, 7}}},
      {"overshoot is ignored", {T(5, 6), T(5, 8), T(6, 7)}, 7, {{5, 6}, {6, 7}}},
      {"other instances are no candidates", {T(5, 7, "someone-else"), T(5, 6, kFive, kSix), T(6, 7, kSix)}, 7,
       {{5, 6}, {6, 7}}},
      {"other clusters are no candidates", {T(5, 7, "", "", "c2"), T(6, 7), T(5, 6)}, 7, {{5, 6}, {6, 7}}},
  };
  for (const auto& c : cases) {
    auto chain = SelectChain(c.t, from, L("c1", c.to, "target"));
    ASSERT_TRUE(chain) << c.name << ": " << chain.error().message();
    EXPECT_EQ(Epochs(*chain), c.want) << c.name;
  }
}

TEST(SelectChain, Refusals) {
  const Lineage from = L("c1", 5, kFive);
  struct Case {
    std::string name;
    std::vector<Transition> t;
    uint64_t to;
    std::string want;
  } cases[] = {
      {"empty", {}, 7, "no lineage transition supplied"},
      {"two successors", {T(5, 6, "", "a"), T(5, 6, "", "b")}, 7,
       "2 published lineage transitions leave c1/e5 and 0 of them reach epoch 7; two successors to one line is an "
       "ambiguity a device cannot resolve by picking a side"},
      {"two exact successors", {T(5, 7, "", "a"), T(5, 7, "", "b"), T(5, 6)}, 7,
       "3 published lineage transitions leave c1/e5 and 2 of them reach epoch 7; two successors to one line is an "
       "ambiguity a device cannot resolve by picking a side"},
      {"no successor", {T(6, 7), T(4, 5)}, 7,
       "none of the 2 published lineage transitions leaves c1/e5; this device's line has no authorised successor "
       "in the set the document carries"},
      {"dead end after a hop", {T(5, 6), T(5, 8)}, 7,
       "none of the 2 published lineage transitions leaves c1/e6; this device's line has no authorised successor "
       "in the set the document carries"},
  };
  for (const auto& c : cases) {
    auto chain = SelectChain(c.t, from, L("c1", c.to, "target"));
    ASSERT_FALSE(chain) << c.name;
    EXPECT_EQ(chain.error().message(), c.want) << c.name;
  }
}

TEST(SelectChain, HopLimit) {
  auto reversed = [](uint64_t from, int hops) {
    std::vector<Transition> t;
    for (int i = hops - 1; i >= 0; --i) t.push_back(T(from + i, from + i + 1));
    return t;
  };
  const Lineage from = L("c1", 5, kFive);
  auto ok = SelectChain(reversed(5, 32), from, L("c1", 37, "x"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 32u);
  EXPECT_EQ(ok->front().FromEpoch, 5u);
  EXPECT_EQ(ok->back().ToEpoch, 37u);
  EXPECT_TRUE(VerifyChain(*ok, kAcceptAll, from, L("c1", 37, "")));

  auto far = SelectChain(reversed(5, 33), from, L("c1", 38, "x"));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "the published transitions do not reach epoch 38 from c1/e5 within 32 hops");
}

TEST(VerifyChain, ChecksEveryLink) {
  const Lineage from = L("c1", 5, kFive, "fleet:a");
  Transition owner_change = T(5, 6, kFive, kSix);
  owner_change.ToAuthority = "fleet:b";
  Transition wrong_owner = T(5, 6);
  wrong_owner.FromAuthority = "fleet:x";
  base::Error refused("signature refused");
  struct Case {
    std::string name;
    std::vector<Transition> chain;
    Verifier v;
    Lineage to;
    std::string want;  // "" when accepted
  } cases[] = {
      {"empty", {}, kAcceptAll, L("c1", 6, kSix, "fleet:a"), "no lineage transition supplied"},
      {"no verifier", {T(5, 6)}, nullptr, L("c1", 6, kSix, "fleet:a"),
       "no transition verifier supplied; an unverified migration is a rollback"},
      {"cluster", {T(5, 6, "", "", "c2")}, kAcceptAll, L("c1", 6, kSix, "fleet:a"),
       "transition 0 is for cluster \"c2\", the device belongs to \"c1\""},
      {"gap", {T(5, 6), T(7, 8)}, kAcceptAll, L("c1", 8, "", "fleet:a"),
       "transition 1 starts at epoch 7; the chain is at 6"},
      {"other instance", {T(5, 6, "other-instance")}, kAcceptAll, L("c1", 6, "", "fleet:a"),
       "transition 0 supersedes issuer instance other-in; the device holds inst-fiv"},
      {"other owner", {wrong_owner}, kAcceptAll, L("c1", 6, "", "fleet:a"),
       "transition 0 supersedes the line owned by fleet:x; this device is on the line owned by fleet:a"},
      {"no increase", {T(5, 5)}, kAcceptAll, L("c1", 5, "", "fleet:a"),
       "transition 0 does not increase the epoch (5 → 5)"},
      {"verifier", {T(5, 6), T(6, 7)}, [&](const Transition& t) -> base::Status {
         if (t.FromEpoch == 6) return base::Fail(refused);
         return base::Ok();
       },
       L("c1", 7, "", "fleet:a"), "transition 1 (6 → 7): signature refused"},
      {"short", {T(5, 6)}, kAcceptAll, L("c1", 7, "", "fleet:a"), "the chain ends at epoch 6, the document is at 7"},
      {"second issuer", {T(5, 6, kFive, kSix)}, kAcceptAll, L("c1", 6, "other-six", "fleet:a"),
       "the chain authorises issuer instance inst-six at epoch 6; the document carries other-si — a second issuer "
       "claimed the epoch this migration granted"},
      {"owner carries over", {T(5, 6, kFive, kSix)}, kAcceptAll, L("c1", 6, kSix, "fleet:a"), ""},
      {"owner must still be named", {T(5, 6, kFive, kSix)}, kAcceptAll, L("c1", 6, kSix),
       "the chain authorises the line owned by \"fleet:a\" at epoch 6; the document is published by \"\" — the "
       "migration and the document disagree about who owns the counter"},
      {"owner change", {owner_change}, kAcceptAll, L("c1", 6, kSix, "fleet:b"), ""},
      {"owner change not followed", {owner_change}, kAcceptAll, L("c1", 6, kSix, "fleet:a"),
       "the chain authorises the line owned by \"fleet:b\" at epoch 6; the document is published by \"fleet:a\" — "
       "the migration and the document disagree about who owns the counter"},
  };
  for (const auto& c : cases) {
    auto st = VerifyChain(c.chain, c.v, from, c.to);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  auto st = VerifyChain({T(5, 6)}, [&](const Transition&) { return base::Status(base::Fail(refused)); },
                        L("c1", 5, kFive), L("c1", 6, ""));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), refused));

  // Without an owner on either side the chain is fine too.
  EXPECT_TRUE(VerifyChain({T(5, 6)}, kAcceptAll, L("c1", 5, kFive), L("c1", 6, kSix)));
}

}  // namespace
}  // namespace numir::lineage
