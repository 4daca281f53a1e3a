#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/fleet/floor.h"

namespace numir::fleet {
namespace ledger_test {

using base::testing::ErrIs;
using base::testing::IsOk;

const base::Time kT0 = base::Time::Date(2026, 1, 10, 12);

base::Time At(base::Duration d) { return kT0.Add(d); }

ClientState WithRecord(std::string id = "act1:a") {
  ClientState s = ClientState::Fresh();
  EXPECT_FALSE(s.NoteActivation(id, "clientgen", 1, 1, kT0).second);
  return s;
}

TEST(Ledger, EvictionPrefersProvedThenUntriedThenTried) {
  // 32 records seen at increasing times; the last one added is the newest.
  auto fill = [](ClientState& s) {
    for (int i = 0; i < 32; ++i) {
      std::string id = "act1:" + std::to_string(i);
      ASSERT_FALSE(s.NoteActivation(id, "clientgen", 1, 1, At(i * base::Minute)).second);
    }
  };
  ClientState s = ClientState::Fresh();
  fill(s);
  s.ProveActivation("act1:31", "works", At(40 * base::Minute));  // the newest
  s.ChargeActivation("act1:0", "x", At(41 * base::Minute));      // open, with an attempt
  ASSERT_FALSE(s.NoteActivation("act1:new", "clientgen", 1, 1, At(50 * base::Minute)).second);
  ASSERT_EQ(s.Activations.size(), 32u);
  EXPECT_FALSE(s.Activation("act1:31"));
  EXPECT_TRUE(s.Activation("act1:0"));
  EXPECT_EQ(s.Activations.back().ID, "act1:new");

  // No proof: the oldest open record without attempts goes, records with attempts stay.
  ASSERT_FALSE(s.NoteActivation("act1:newer", "clientgen", 1, 1, At(51 * base::Minute)).second);
  EXPECT_TRUE(s.Activation("act1:0"));
  EXPECT_FALSE(s.Activation("act1:1"));
  EXPECT_TRUE(s.Activation("act1:2"));

  // Refutations stay longest: with only tried and refuted records, a tried one goes first.
  ClientState r = ClientState::Fresh();
  fill(r);
  for (int i = 0; i < 32; ++i) {
    std::string id = "act1:" + std::to_string(i);
    for (int k = 0; k < (i == 5 ? 1 : 3); ++k) r.ChargeActivation(id, "x", At(i * base::Minute));
  }
  ASSERT_FALSE(r.NoteActivation("act1:new", "clientgen", 1, 1, At(base::Hour)).second);
  EXPECT_FALSE(r.Activation("act1:5"));
  EXPECT_TRUE(r.Activation("act1:0"));
}

TEST(Ledger, NoteActivation) {
  ClientState s = ClientState::Fresh();
  auto [none, empty_err] = s.NoteActivation("", "clientgen", 1, 1, kT0);
  EXPECT_FALSE(none);
  EXPECT_EQ(empty_err.message(), "refusing to record a configuration with no identity");

  auto [rec, err] = s.NoteActivation("act1:abcdefghijklmnop", "clientgen", 3, 4, kT0);
  ASSERT_FALSE(err);
  EXPECT_EQ(rec->FirstSeenAt, kT0);
  auto [again, err2] = s.NoteActivation("act1:abcdefghijklmnop", "other", 5, 6, At(base::Minute));
  ASSERT_FALSE(err2);
  EXPECT_EQ(again->Kind, "clientgen");
  EXPECT_EQ(again->Generation, 5u);
  EXPECT_EQ(again->LastSeenAt, At(base::Minute));
  EXPECT_EQ(again->FirstSeenAt, kT0);

  for (int i = 0; i < 3; ++i) s.ChargeActivation("act1:abcdefghijklmnop", "dead", kT0);
  auto [refuted, err3] = s.NoteActivation("act1:abcdefghijklmnop", "clientgen", 7, 8, At(base::Hour));
  ASSERT_TRUE(refuted);
  EXPECT_TRUE(refuted->Rejected());
  EXPECT_EQ(refuted->Generation, 5u);
  EXPECT_THAT(err3, ErrIs(ErrRefutedHere));
  EXPECT_THAT(err3, ErrIs(ErrAlreadyFailed));
  EXPECT_EQ(err3.message(),
            "fleet: this document has already failed a trial on this device: this configuration was refuted by "
            "measurement on this device: act1:abcdefg (3 attempt(s), 3 attempt(s) produced no proof that this "
            "configuration works: dead)");
}

TEST(Ledger, ThirdConclusiveChargeRejects) {
  ClientState s = WithRecord();
  s.ProveActivation("act1:a", "was fine", kT0);
  auto [r1, rej1] = s.ChargeActivationOn("act1:a", "e1", "net-1", At(base::Minute));
  EXPECT_FALSE(rej1);
  EXPECT_EQ(r1->Verdict, "");  // a proved record loses its proof
  EXPECT_EQ(r1->Attempts, 1);
  EXPECT_EQ(r1->LastConclusiveNet, "net-1");
  EXPECT_EQ(r1->LastConclusiveAt, At(base::Minute));
  EXPECT_FALSE(s.ChargeActivation("act1:a", "e2", At(2 * base::Minute)).second);
  auto [r3, rej3] = s.ChargeActivation("act1:a", "e3", At(3 * base::Minute));
  EXPECT_TRUE(rej3);
  EXPECT_EQ(r3->Verdict, "rejected");
  EXPECT_EQ(r3->Rules, 2);
  EXPECT_EQ(r3->DecidedAt, At(3 * base::Minute));
  EXPECT_EQ(r3->Why, "3 attempt(s) produced no proof that this configuration works: e3");
  EXPECT_FALSE(r3->Retryable());

  const ClientState before = s;
  auto [r4, rej4] = s.ChargeActivation("act1:a", "e4", At(4 * base::Minute));
  EXPECT_FALSE(r4);
  EXPECT_FALSE(rej4);
  EXPECT_EQ(s, before);
  EXPECT_FALSE(s.ChargeActivation("act1:none", "e", kT0).first);
}

TEST(Ledger, UnreachedAttemptsDeferWithGrowingLengths) {
  ClientState s = WithRecord();
  s.ChargeActivation("act1:a", "c1", kT0);
  s.ChargeActivation("act1:a", "c2", kT0);
  auto [r, deferred] = s.ChargeActivationUnreached("act1:a", "u1", At(base::Minute), /*count=*/true);
  EXPECT_TRUE(deferred);
  EXPECT_EQ(r->Deferrals, 1);
  EXPECT_EQ(r->DeferredUntil, At(31 * base::Minute));
  EXPECT_EQ(r->DeferredFrom, At(base::Minute));
  EXPECT_EQ(r->Unreached, 0);
  EXPECT_EQ(r->Attempts, 2);
  EXPECT_FALSE(r->Rejected());
  EXPECT_TRUE(r->DeferredAt(At(30 * base::Minute)));
  EXPECT_FALSE(r->DeferredAt(At(31 * base::Minute)));

  // Without the count flag an unreached attempt is only counted.
  auto [u, not_deferred] = s.ChargeActivationUnreached("act1:a", "u2", At(2 * base::Hour), false);
  EXPECT_FALSE(not_deferred);
  EXPECT_EQ(u->Unreached, 1);
  EXPECT_EQ(u->LastError, "u2");

  const std::vector<base::Duration> lengths = {2 * base::Hour, 6 * base::Hour, 6 * base::Hour};
  base::Time now = At(3 * base::Hour);
  for (base::Duration want : lengths) {
    s.ChargeActivationUnreached("act1:a", "u", now, false);
    ASSERT_TRUE(s.DeferSpentActivation("act1:a", now));
    EXPECT_EQ(s.Activation("act1:a")->DeferredUntil, now.Add(want));
    now = now.Add(7 * base::Hour);
  }
  EXPECT_EQ(s.Activation("act1:a")->Deferrals, 4);

  ClientState fresh = WithRecord();
  EXPECT_FALSE(fresh.DeferSpentActivation("act1:a", kT0));  // episode not spent
  EXPECT_FALSE(fresh.ChargeActivationUnreached("act1:none", "u", kT0, true).first);
}

TEST(Ledger, GiveWayLimitsAndDurableFailures) {
  for (auto [give_ways, limit] : std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {1, 6}, {2, 12}, {3, 24}, {7, 24}}) {
    ActivationRecord r;
    r.GiveWays = give_ways;
    EXPECT_EQ(r.GiveWayLimit(), limit) << give_ways;
  }

  ClientState s = WithRecord("act1:a");
  ASSERT_FALSE(s.NoteActivation("act1:b", "clientgen", 1, 1, kT0).second);
  ASSERT_FALSE(s.NoteActivation("act1:durable", "clientgen", 1, 1, kT0).second);
  for (std::string id : {"act1:a", "act1:b", "act1:durable"}) {
    for (int i = 0; i < 3; ++i) s.ChargeActivationUnreached(id, "u", kT0, true);
  }
  ASSERT_TRUE(s.Activation("act1:a")->DeferredAt(At(base::Minute)));

  // The durable configuration fails inside the deferral: the third failure makes it give way.
  EXPECT_FALSE(s.MarkGiveWayOpened("act1:a", At(base::Minute)));
  for (int i = 1; i <= 3; ++i) {
    auto [reached, counted] = s.NoteDurableFailed("act1:durable", At(i * base::Minute));
    EXPECT_TRUE(counted);
    if (i < 3) {
      EXPECT_TRUE(reached.empty());
    } else {
      ASSERT_EQ(reached.size(), 2u);
      EXPECT_EQ(reached[0].ID, "act1:a");
      EXPECT_EQ(reached[1].ID, "act1:b");
    }
  }
  EXPECT_EQ(s.Activation("act1:durable")->DurableFails, 0);
  EXPECT_TRUE(s.Activation("act1:a")->DurableGaveWay());
  EXPECT_FALSE(s.Activation("act1:a")->DeferredAt(At(4 * base::Minute)));
  EXPECT_FALSE(s.NoteDurableFailed("act1:durable", At(5 * base::Minute)).second);  // both at the limit

  ASSERT_TRUE(s.MarkGiveWayOpened("act1:a", At(5 * base::Minute)));
  EXPECT_FALSE(s.MarkGiveWayOpened("act1:a", At(6 * base::Minute)));  // one per deferral
  auto a = *s.Activation("act1:a");
  EXPECT_EQ(a.GiveWays, 1);
  EXPECT_EQ(a.GaveWayAt, At(5 * base::Minute));
  EXPECT_TRUE(a.InsideGaveWayDeferral(At(6 * base::Minute)));
  EXPECT_EQ(a.GiveWayLimit(), 6);

  // A later deferral clears the give-way moment but keeps the chain's count.
  s.ChargeActivationUnreached("act1:a", "u", At(40 * base::Minute), false);
  s.ChargeActivationUnreached("act1:a", "u", At(40 * base::Minute), false);
  ASSERT_TRUE(s.ChargeActivationUnreached("act1:a", "u", At(40 * base::Minute), true).second);
  a = *s.Activation("act1:a");
  EXPECT_TRUE(a.GaveWayAt.IsZero());
  EXPECT_EQ(a.GiveWays, 1);
  EXPECT_EQ(a.DurableFails, 0);

  EXPECT_TRUE(s.EndGiveWayChainsExcept("act1:b"));
  EXPECT_EQ(s.Activation("act1:a")->GiveWays, 0);
  EXPECT_FALSE(s.EndGiveWayChainsExcept("act1:b"));
}

TEST(Ledger, DurableCarried) {
  ClientState s = WithRecord();
  for (int i = 0; i < 3; ++i) s.ChargeActivationUnreached("act1:a", "u", At(10 * base::Minute), true);
  s.NoteDurableFailed("", At(11 * base::Minute));
  EXPECT_FALSE(s.NoteDurableCarried("", base::Time{}, At(12 * base::Minute)));
  const ClientState before = s;
  EXPECT_FALSE(s.NoteDurableCarried("", At(9 * base::Minute), At(12 * base::Minute)));  // before deferredFrom
  EXPECT_EQ(s, before);
  EXPECT_FALSE(s.NoteDurableCarried("act1:a", At(11 * base::Minute), At(12 * base::Minute)));
  ASSERT_TRUE(s.NoteDurableCarried("", At(11 * base::Minute), At(12 * base::Minute)));
  auto a = *s.Activation("act1:a");
  EXPECT_EQ(a.DurableCarriedAt, At(11 * base::Minute));
  EXPECT_EQ(a.DurableFails, 0);
  EXPECT_FALSE(s.NoteDurableCarried("", At(11 * base::Minute + base::Second), At(12 * base::Minute)));
  EXPECT_FALSE(s.NoteDurableCarried("", At(11 * base::Minute), At(2 * base::Hour)));  // deferral over
}

TEST(Ledger, SameObservation) {
  ClientState s = WithRecord();
  s.ChargeActivationOn("act1:a", "c", "net-1", kT0);
  auto a = *s.Activation("act1:a");
  struct Case {
    std::string network;
    base::Duration offset;
    bool same;
  };
  for (const Case& c : std::vector<Case>{{"net-1", 9 * base::Minute + 59 * base::Second, true},
                                         {"net-1", 10 * base::Minute, false},
                                         {"net-1", -(9 * base::Minute + 59 * base::Second), true},
                                         {"net-1", -10 * base::Minute, false},
                                         {"net-2", base::Minute, false},
                                         {"", base::Duration(0), false}}) {
    EXPECT_EQ(a.SameObservation(c.network, kT0.Add(c.offset)), c.same) << c.network << " " << c.offset.String();
  }
  EXPECT_FALSE(a.SameObservationInsideGiveWay("net-1", kT0));
  a.GaveWayAt = kT0;
  a.DeferredUntil = kT0.Add(base::Hour * 6);
  EXPECT_TRUE(a.SameObservationInsideGiveWay("net-1", kT0.Add(5 * base::Hour)));
  EXPECT_FALSE(a.SameObservationInsideGiveWay("", kT0.Add(5 * base::Hour)));
  EXPECT_FALSE(a.SameObservationInsideGiveWay("net-1", kT0.Add(6 * base::Hour)));
}

TEST(Ledger, ProofClearsTheEpisodeAndKeepsHistory) {
  ClientState s = WithRecord();
  for (int i = 0; i < 3; ++i) s.ChargeActivation("act1:a", "c", kT0);
  ASSERT_TRUE(s.ReopenDurableRefutation("act1:a", At(base::Minute)).second);
  s.ChargeActivationOn("act1:a", "c", "net", At(2 * base::Minute));
  for (int i = 0; i < 2; ++i) s.ChargeActivationUnreached("act1:a", "u", At(2 * base::Minute), true);
  s.ProveActivation("act1:a", "handshake", At(3 * base::Minute));
  auto a = *s.Activation("act1:a");
  EXPECT_EQ(a.Verdict, "proved");
  EXPECT_EQ(a.Why, "handshake");
  EXPECT_EQ(a.Rules, 2);
  EXPECT_EQ(a.Attempts, 0);
  EXPECT_EQ(a.Unreached, 0);
  EXPECT_EQ(a.Deferrals, 0);
  EXPECT_TRUE(a.DeferredUntil.IsZero());
  EXPECT_TRUE(a.DeferredFrom.IsZero());
  EXPECT_TRUE(a.LastConclusiveAt.IsZero());
  EXPECT_EQ(a.LastConclusiveNet, "");
  EXPECT_EQ(a.LastError, "u");
  EXPECT_EQ(a.LastAttemptAt, At(2 * base::Minute));
  EXPECT_TRUE(a.Reopened);
  // A measured proof also sets a refutation aside.
  for (int i = 0; i < 3; ++i) s.ChargeActivation("act1:a", "c", kT0);
  s.ProveActivation("act1:a", "again", At(base::Hour));
  EXPECT_EQ(s.Activation("act1:a")->Verdict, "proved");
}

TEST(Ledger, AmnestyOnceAndOnlyForOlderRules) {
  auto rejected_under = [](int64_t rules) {
    ClientState s = WithRecord();
    for (int i = 0; i < 3; ++i) s.ChargeActivationOn("act1:a", "c", "net", kT0);
    for (ActivationRecord& r : s.Activations) r.Rules = rules;
    return s;
  };
  for (int64_t rules : {0, 1}) {
    ClientState s = rejected_under(rules);
    ASSERT_TRUE(s.Activation("act1:a")->AmnestyDue());
    auto [a, granted] = s.GrantLegacyAmnesty("act1:a", At(base::Minute));
    ASSERT_TRUE(granted) << rules;
    EXPECT_EQ(*a->Amnesty, (Amnesty{At(base::Minute), rules, 2, 3, kT0,
                                    "3 attempt(s) produced no proof that this configuration works: c"}));
    EXPECT_EQ(a->Verdict, "");
    EXPECT_EQ(a->Attempts, 0);
    EXPECT_EQ(a->Rules, rules);
    EXPECT_TRUE(a->DecidedAt.IsZero());
    EXPECT_EQ(a->Why, "");
    EXPECT_EQ(a->LastConclusiveNet, "");
    EXPECT_EQ(a->LastSeenAt, At(base::Minute));
    // A second refutation is final.
    for (int i = 0; i < 3; ++i) s.ChargeActivation("act1:a", "c", At(base::Hour));
    for (ActivationRecord& r : s.Activations) r.Rules = rules;
    EXPECT_FALSE(s.Activation("act1:a")->AmnestyDue());
    EXPECT_FALSE(s.GrantLegacyAmnesty("act1:a", At(2 * base::Hour)).second);
  }
  ClientState current = rejected_under(2);
  EXPECT_FALSE(current.GrantLegacyAmnesty("act1:a", kT0).second);
  ClientState open = WithRecord();
  EXPECT_FALSE(open.GrantLegacyAmnesty("act1:a", kT0).second);
  EXPECT_FALSE(open.GrantLegacyAmnesty("act1:none", kT0).first);
}

TEST(Ledger, ReopeningCountsAndKeepsTheAmnesty) {
  ClientState s = WithRecord();
  for (int i = 0; i < 3; ++i) s.ChargeActivation("act1:a", "c", kT0);
  for (ActivationRecord& r : s.Activations) r.Rules = 1;
  ASSERT_TRUE(s.GrantLegacyAmnesty("act1:a", kT0).second);
  EXPECT_FALSE(s.ReopenRefutation("act1:a", "durable", kT0).second);  // not rejected now
  for (int i = 0; i < 3; ++i) s.ChargeActivation("act1:a", "d", At(base::Minute));
  auto [first, ok1] = s.ReopenDurableRefutation("act1:a", At(2 * base::Minute));
  ASSERT_TRUE(ok1);
  EXPECT_EQ(*first->Reopened, (Reopening{At(2 * base::Minute), 1, "durable", 2, 3, At(base::Minute),
                                         "3 attempt(s) produced no proof that this configuration works: d"}));
  for (int i = 0; i < 3; ++i) s.ChargeActivation("act1:a", "e", At(3 * base::Minute));
  auto [second, ok2] = s.ReopenRefutation("act1:a", "operator", At(4 * base::Minute));
  ASSERT_TRUE(ok2);
  EXPECT_EQ(second->Reopened->Times, 2);
  EXPECT_EQ(second->Reopened->Rule, "operator");
  EXPECT_TRUE(second->Amnesty);
  EXPECT_EQ(second->Rules, 2);
  EXPECT_EQ(second->Verdict, "");
  EXPECT_FALSE(s.ReopenRefutation("act1:none", "x", kT0).first);
}

TEST(Ledger, OpenStagedTrial) {
  const StagedRecord staged{"clientgen", "sha256:d", 3, 4, "act1:0123456789abcdef"};
  struct Refusal {
    StagedRecord r;
    std::string want;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {{"clientgen", "", 1, 1, "act1:x"}, "refusing to stage an object with no digest"},
           {{"", "d", 1, 1, "act1:x"}, "refusing to stage an object of no stated kind"},
           {{"clientgen", "d", 1, 1, ""},
            "refusing to stage a configuration whose identity could not be computed: a subject that cannot be named "
            "cannot be judged"}}) {
    ClientState s = ClientState::Fresh();
    auto st = s.OpenStagedTrial(c.r, kT0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }

  // No trial: a configuration-only trial.
  ClientState s = ClientState::Fresh();
  ASSERT_THAT(s.OpenStagedTrial(staged, kT0), IsOk());
  ASSERT_TRUE(s.Trial);
  EXPECT_EQ(s.Trial->Digest, "");
  EXPECT_EQ(s.Trial->OpenedAt, kT0);
  EXPECT_EQ(*s.Trial->Staged, staged);
  EXPECT_TRUE(s.Activation(staged.ActivationID));

  // The same activation again replaces the staged record only.
  s.Trial->AppliedAt = At(base::Minute);
  StagedRecord newer = staged;
  newer.Revision = 5;
  ASSERT_THAT(s.OpenStagedTrial(newer, At(2 * base::Minute)), IsOk());
  EXPECT_EQ(s.Trial->Staged->Revision, 5u);
  EXPECT_EQ(s.Trial->OpenedAt, kT0);
  EXPECT_EQ(s.Trial->AppliedAt, At(base::Minute));

  // A fleet trial gains the configuration and a fresh window.
  s.Trial = TrialRecord{7, "sha256:f", kT0, At(base::Minute), 1, "", std::nullopt};
  ASSERT_THAT(s.OpenStagedTrial(staged, At(3 * base::Minute)), IsOk());
  EXPECT_EQ(s.Trial->Digest, "sha256:f");
  EXPECT_EQ(s.Trial->OpenedAt, At(3 * base::Minute));
  EXPECT_TRUE(s.Trial->AppliedAt.IsZero());
  EXPECT_EQ(s.Trial->Attempts, 1);

  // Another activation replaces the whole trial.
  StagedRecord other{"clientgen", "sha256:o", 9, 9, "act1:other"};
  ASSERT_THAT(s.OpenStagedTrial(other, At(4 * base::Minute)), IsOk());
  EXPECT_EQ(s.Trial->Digest, "");
  EXPECT_EQ(s.Trial->Revision, 0u);
  EXPECT_EQ(s.Trial->Attempts, 0);
  EXPECT_EQ(s.Trial->Staged->ActivationID, "act1:other");

  // Spent and refuted configurations.
  for (int i = 0; i < 3; ++i) s.ChargeActivation("act1:other", "c", At(5 * base::Minute));
  auto refuted = s.OpenStagedTrial(other, At(6 * base::Minute));
  EXPECT_THAT(refuted, ErrIs(ErrRefutedHere));
  ClientState spent = ClientState::Fresh();
  ASSERT_THAT(spent.OpenStagedTrial(staged, kT0), IsOk());
  for (ActivationRecord& r : spent.Activations) r.Attempts = 3;
  auto out = spent.OpenStagedTrial(staged, kT0);
  EXPECT_THAT(out, ErrIs(ErrAlreadyFailed));
  EXPECT_EQ(out.error().message(),
            "fleet: this document has already failed a trial on this device: act1:0123456 is out of attempts after 3 "
            "attempt(s)");
}

}  // namespace
}  // namespace numir::fleet
