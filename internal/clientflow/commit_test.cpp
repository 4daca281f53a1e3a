#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/testing.h"
#include "internal/clientflow/commit.h"
#include "internal/clientflow/trialrig_test.h"

namespace numir::clientflow {
namespace commit_test {

using base::testing::IsOk;
using ::testing::HasSubstr;
using testutil::kRigNow;

const base::Time kDecided = base::Time::Date(2026, 2, 27, 8, 0, 0);

fleet::ActivationRecord Record(const std::string& id, std::string verdict, int64_t attempts, int64_t rules,
                               std::string why) {
  fleet::ActivationRecord r;
  r.ID = id;
  r.Kind = "clientgen";
  r.Generation = 5;
  r.Revision = 1;
  r.Attempts = attempts;
  r.Verdict = std::move(verdict);
  r.Rules = rules;
  r.Why = std::move(why);
  r.DecidedAt = kDecided;
  return r;
}

class Commit : public testutil::TrialRig {};

// Each outcome of the commit rules, with what it leaves on disk. A rule run out of its
// order gives another row's outcome.
TEST_F(Commit, OutcomesTable) {
  struct Row {
    std::string name;
    std::function<void(testutil::RigState&, const Accepted&)> setup;
    bool taken;          // the answer comes back
    bool staged_after;   // adopted-candidate.json holds the served configuration
    bool trial_open;     // the fleet state holds a trial naming it
    std::string line;    // a line the outcome logs, "%s" standing for the short activation id
  };
  const Accepted other = Served(4, 9, 99);
  const std::vector<Row> rows = {
      {"staged, on trial",
       [](testutil::RigState&, const Accepted&) {},
       true, true, true,
       "[candidate_trial_started] configuration generation 5 revision 2 is on TRIAL; it is not durable and a failure "
       "returns this device to what it holds"},
      {"amnesty, then staged",
       [](testutil::RigState& t, const Accepted& a) { t.PutRecord(Record(ActOf(a), "rejected", 2, 1, "no handshake")); },
       true, true, true,
       "[legacy_verdict_amnesty] configuration generation 5 revision 2 (%s) was REFUTED by a build whose verdict rules "
       "are superseded (rules 1 < 2; 2 attempt(s) at 2026-02-27T08:00:00Z: no handshake). It gets ONE new trial under "
       "the current rules; if that trial refutes it, the refutation is final."},
      {"reopened as the durable content, then staged",
       [](testutil::RigState& t, const Accepted& a) {
         t.MakeDurable(Served(5, 1, 1));  // same content, an older issue
         t.durable_ok = false;
         t.PutRecord(Record(ActOf(a), "rejected", 3, 2, "dns failed"));
       },
       true, true, true,
       "[durable_refutation_reopened] configuration generation 5 revision 2 (%s) was REFUTED on this device (3 "
       "attempt(s) at 2026-02-27T08:00:00Z: dns failed), and it is the configuration this device holds durably, whose "
       "copy is no longer usable. The refutation is set aside and this reissue goes on trial: a reissue of the durable "
       "content is never refuted again, and without it this device holds no configuration at all."},
      {"reopened with nothing usable, then staged",
       [](testutil::RigState& t, const Accepted& a) {
         t.MakeDurable(Served(3, 1, 3));
         t.durable_ok = false;
         t.PutRecord(Record(ActOf(a), "rejected", 3, 2, "dns failed"));
       },
       true, true, true,
       "[refutation_reopened_nothing_usable] configuration generation 5 revision 2 (%s) was REFUTED on this device (3 "
       "attempt(s) at 2026-02-27T08:00:00Z: dns failed), and this device holds no configuration it can use (its "
       "durable configuration, generation 3 revision 1, is no longer usable). The refutation is set aside and the "
       "configuration goes on trial again: without it this device holds no configuration at all, and while it holds "
       "none nothing is refuted."},
      {"reopened on a new device, then staged",
       [](testutil::RigState& t, const Accepted& a) { t.PutRecord(Record(ActOf(a), "rejected", 3, 2, "dns failed")); },
       true, true, true,
       "[refutation_reopened_nothing_usable] configuration generation 5 revision 2 (%s) was REFUTED on this device (3 "
       "attempt(s) at 2026-02-27T08:00:00Z: dns failed), and this device holds no configuration it can use (it holds "
       "no durable configuration — a new or restored device). The refutation is set aside and the configuration goes "
       "on trial again: without it this device holds no configuration at all, and while it holds none nothing is "
       "refuted."},
      {"refused: rejected while the durable one works",
       [](testutil::RigState& t, const Accepted& a) {
         t.MakeDurable(Served(3, 1, 3));
         t.MakeStaged(Served(5, 1, 1));  // an earlier issue of the same content
         t.PutRecord(Record(ActOf(a), "rejected", 3, 2, "dns failed"));
       },
       false, false, false,
       "REFUSING configuration generation 5 revision 2: this device has already measured this configuration (%s) not "
       "working — dns failed. It is not staged, not applied and not tried; this device stays on what it proved."},
      {"refused: an authority disable keeps the refutation",
       [](testutil::RigState& t, const Accepted& a) {
         t.MakeDurable(Served(3, 1, 3, /*disabled=*/true));
         t.durable_ok = false;
         t.PutRecord(Record(ActOf(a), "rejected", 1, 2, "tls failed"));
       },
       false, false, false,
       "REFUSING configuration generation 5 revision 2: this device has already measured this configuration (%s) not "
       "working — tls failed. It is not staged, not applied and not tried; this device stays on what it proved."},
      {"refused: three attempts and no verdict",
       [](testutil::RigState& t, const Accepted& a) {
         t.MakeDurable(Served(3, 1, 3));
         // Deferred as well: the refusal comes first.
         fleet::ActivationRecord r = Record(ActOf(a), "", 3, 0, "");
         r.DeferredUntil = kRigNow.Add(6 * base::Hour);
         t.PutRecord(r);
       },
       false, false, false,
       "REFUSING configuration generation 5 revision 2: this device has already measured this configuration (%s) not "
       "working — . It is not staged, not applied and not tried; this device stays on what it proved."},
      {"deferred while the durable one works",
       [](testutil::RigState& t, const Accepted& a) {
         t.MakeDurable(Served(3, 1, 3));
         fleet::ActivationRecord r = Record(ActOf(a), "", 0, 0, "");
         r.Unreached = 3;
         r.DeferredUntil = kRigNow.Add(6 * base::Hour);
         t.PutRecord(r);
       },
       false, false, false,
       "DEFERRING configuration generation 5 revision 2 (%s) until 2026-03-01T18:00:00Z: its last trial ended without "
       "any evidence about it (no door of it was reached); this device stays on what it proved and offers it a new "
       "trial after that."},
      {"deferral set aside while the durable one is unusable",
       [](testutil::RigState& t, const Accepted& a) {
         t.MakeDurable(Served(3, 1, 3));
         t.durable_ok = false;
         fleet::ActivationRecord r = Record(ActOf(a), "", 0, 0, "");
         r.DeferredUntil = kRigNow.Add(6 * base::Hour);
         t.PutRecord(r);
       },
       true, true, true,
       "configuration generation 5 revision 2 STAGED, not adopted: it verified and has never been shown to work on "
       "this device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::RigState t;
    t.Start();
    const Accepted a = Served(5, 2, 1);
    row.setup(t, a);
    t.lines.clear();
    auto got = t.c.commitOrStage(a);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value(), row.taken);
    if (*got) {
      EXPECT_EQ((*got)->Verified.Digest, a.Verified.Digest);
    }
    std::optional<Adopted> staged = t.c.loadStaged();
    EXPECT_EQ(staged && staged->Digest == a.Verified.Digest, row.staged_after);
    if (!row.taken) {
      EXPECT_FALSE(staged) << "a refused or deferred configuration leaves nothing staged";
    }
    fleet::ClientState st = t.State();
    const bool open = st.Trial && st.Trial->Staged && st.Trial->Staged->ActivationID == ActOf(a);
    EXPECT_EQ(open, row.trial_open);
    std::string want = row.line;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, ActOf(a).substr(0, 19));
    EXPECT_TRUE(t.Logged(want)) << t.AllLines();
    t.Stop();
  }
  (void)other;
}

TEST_F(Commit, TheDurableConfigurationServedAgainConsultsNoLedger) {
  const Accepted a = Served(5, 2, 1);
  MakeDurable(a);
  MakeStaged(Served(6, 1, 2));
  // A refutation of the same content would refuse it if the ledger were read first.
  PutRecord(Record(ActOf(a), "rejected", 3, 2, "dns failed"));
  const std::string adopted = Read(kAdoptedFile);
  const std::string fleet_state = Read(fleet::kStateFile);
  lines.clear();
  auto got = c.commitOrStage(a);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE(Exists(kStagedFile));
  EXPECT_EQ(Read(kAdoptedFile), adopted);
  EXPECT_EQ(Read(fleet::kStateFile), fleet_state);
  EXPECT_EQ(lines, std::vector<std::string>{"the control plane is serving the configuration this device has proved; "
                                            "discarding the staged generation 6 revision 1"});
}

TEST_F(Commit, StagedThenOnTrialInThatOrder) {
  const Accepted a = Served(5, 2, 1);
  MakeDurable(Served(3, 1, 3));
  auto got = c.commitOrStage(a);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const std::string id = ActOf(a).substr(0, 19);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "configuration generation 5 revision 2 STAGED, not adopted: it verified and has never been "
                       "shown to work on this device",
                       "configuration generation 5 revision 2 is a CANDIDATE (" + id +
                           ", attempt 1 of 3): it verified and has never been shown to work. This device is running on "
                           "it ON TRIAL and returns to the configuration it proved unless a handshake follows the "
                           "apply.",
                       "[candidate_trial_started] configuration generation 5 revision 2 is on TRIAL; it is not durable "
                       "and a failure returns this device to what it holds"}));
  // Not durable on arrival.
  EXPECT_EQ(c.loadAdopted().Generation, 3u);
  auto [running, staged] = c.activeAdopted();
  EXPECT_TRUE(staged);
  EXPECT_EQ(running.Digest, a.Verified.Digest);
}

TEST_F(Commit, AnAmnestyIsGrantedOnce) {
  const Accepted a = Served(5, 2, 1);
  MakeDurable(Served(3, 1, 3));
  PutRecord(Record(ActOf(a), "rejected", 2, 1, "no handshake"));
  ASSERT_TRUE(c.commitOrStage(a));
  fleet::ClientState st = State();
  auto rec = st.Activation(ActOf(a));
  ASSERT_TRUE(rec && rec->Amnesty);
  EXPECT_EQ(rec->Amnesty->Rules, 1);
  EXPECT_EQ(rec->Amnesty->GrantedUnder, 2);
  // Refuted again under the old rules' number: the amnesty on record means refusal.
  for (auto& r : st.Activations) {
    if (r.ID == ActOf(a)) {
      r.Verdict = "rejected";
      r.Rules = 1;
      r.Why = "refuted again";
    }
  }
  st.Trial.reset();
  SaveState(st);
  (void)base::Remove(dir.Join(kStagedFile));
  lines.clear();
  auto again = c.commitOrStage(a);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_THAT(AllLines(), HasSubstr("REFUSING configuration generation 5 revision 2"));
  EXPECT_THAT(AllLines(), ::testing::Not(HasSubstr("legacy_verdict_amnesty")));
}

TEST_F(Commit, AnUnnamedConfigurationIsStagedThenDiscarded) {
  Accepted a = Served(5, 2, 1);
  a.Body = {'n', 'o', 't', ' ', 'j', 's', 'o', 'n'};  // its activation id cannot be computed
  MakeDurable(Served(3, 1, 3));
  fleet::ActivationRecord marked = Record("act1:other", "", 0, 0, "");
  marked.GiveWays = 2;
  marked.GaveWayAt = kDecided;
  PutRecord(marked);
  auto got = c.commitOrStage(a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(Exists(kStagedFile));
  auto rec = State().Activation("act1:other");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->GiveWays, 0);
  EXPECT_TRUE(rec->GaveWayAt.IsZero());
  const std::string why =
      "refusing to stage a configuration whose identity could not be computed: a subject that cannot be named cannot "
      "be judged";
  EXPECT_TRUE(Logged("configuration generation 5 revision 2 STAGED, not adopted: it verified and has never been shown "
                     "to work on this device"));
  EXPECT_TRUE(Logged("the staged configuration was not put on trial: " + why));
  EXPECT_TRUE(Logged("[candidate_trial_failed] configuration generation 5 revision 2 was NOT put on trial and is "
                     "discarded: " +
                     why));
}

TEST_F(Commit, AnUnreadableFleetStateStagesAndReturnsTheError) {
  const Accepted a = Served(5, 2, 1);
  ASSERT_TRUE(base::WriteFile(dir.Join(fleet::kStateFile), "{not json", 0600));
  auto got = c.commitOrStage(a);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("the fleet state file is unusable"));
  std::optional<Adopted> staged = c.loadStaged();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->Digest, a.Verified.Digest);
}

TEST_F(Commit, PromoteNeedsAProofAndDropToleratesAMissingFile) {
  const Accepted durable = Served(3, 1, 3);
  MakeDurable(durable);
  MakeStaged(Served(5, 2, 1));
  const std::string before = Read(kAdoptedFile);
  auto s = c.stagedSubject();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind(), "clientgen");
  EXPECT_EQ(s->ActivationID(), ActOf(Served(5, 2, 1)));
  auto refused = s->Promote();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to make a configuration durable with no proof that it works");
  EXPECT_EQ(Read(kAdoptedFile), before);
  EXPECT_TRUE(Exists(kStagedFile));

  stagedClient empty(&c, Adopted{}, "", "");
  EXPECT_EQ(empty.Promote().error().message(), "refusing to promote an empty configuration");

  ASSERT_THAT(s->Drop(), IsOk());
  EXPECT_FALSE(Exists(kStagedFile));
  EXPECT_THAT(s->Drop(), IsOk());
}

TEST_F(Commit, PromoteWritesTheProofAndLeavesADisable) {
  MakeDurable(Served(3, 1, 3, /*disabled=*/true));
  MakeStaged(Served(5, 2, 1));
  auto s = c.stagedSubject();
  ASSERT_TRUE(s);
  const base::Time hs = kRigNow.Add(-base::Minute);
  s->attach(Proof{hs, StrengthEndToEnd, "it worked"});
  lines.clear();
  ASSERT_THAT(s->Promote(), IsOk());
  Adopted d = c.loadAdopted();
  EXPECT_EQ(d.Generation, 5u);
  EXPECT_EQ(d.Revision, 2u);
  EXPECT_EQ(d.ProvenAt, hs);
  EXPECT_EQ(d.ProvenStrength, "end-to-end");
  EXPECT_EQ(d.ProvenHow, "it worked");
  EXPECT_FALSE(Exists(kStagedFile));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[candidate_trial_passed] configuration generation 5 revision 2 is DURABLE: it handshaked (it "
                       "worked)",
                       "[recovered] this device was under an authority disable and is no longer: generation 5 "
                       "revision 2 was explicitly allowed and has been shown to work"}));
}

TEST_F(Commit, ADisableDiscardsAnOlderStagedConfigurationOnly) {
  struct Case {
    uint64_t staged_revision;
    bool survives;
  } cases[] = {{3, false}, {4, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.staged_revision);
    testutil::RigState t;
    t.Start();
    t.MakeDurable(Served(4, 1, 3));
    const Accepted s = Served(5, k.staged_revision, 1);
    t.MakeStaged(s);
    auto oc = t.c.outcomeDeps();
    ASSERT_TRUE(oc) << oc.error().message();
    ASSERT_THAT(fleettrial::OpenStaged((*oc)->Deps), IsOk());
    t.lines.clear();
    const Accepted disable = Served(5, 3, 2, /*disabled=*/true, "compromised");
    ASSERT_THAT(t.c.commitVeto(disable), IsOk());
    std::vector<std::string> want = {
        "[authority_disabled] the authority DISABLED configuration generation 5 revision 3 (compromised); this device "
        "will not run it and will not roll back onto anything it supersedes"};
    if (k.survives) {
      want.push_back("[stale_document_rejected] the staged configuration generation 5 revision 4 is NEWER than the "
                     "disabling document and survives it; a failure of it now rolls back onto the disable");
    } else {
      want.push_back("[candidate_trial_failed] the staged configuration generation 5 revision 3 is DISCARDED: the "
                     "authority disabled at generation 5 revision 3");
    }
    want.push_back("[authority_disabled] the disable is DURABLE at generation 5 revision 3; a restart, a dead issuer "
                   "and a stale relay all now find it");
    EXPECT_EQ(t.lines, want);
    EXPECT_EQ(t.Exists(kStagedFile), k.survives);
    EXPECT_EQ(t.State().Trial.has_value(), k.survives);
    Adopted d = t.c.loadAdopted();
    EXPECT_EQ(d.Digest, disable.Verified.Digest);
    EXPECT_TRUE(d.ProvenAt.IsZero());
    EXPECT_TRUE(d.ProvenHow.empty());
    EXPECT_TRUE(t.c.vetoStands());
    t.Stop();
  }
}

TEST(BodyIsDisabled, OnlyTheFlagOfAJSONObject) {
  struct Case {
    std::string body;
    bool want;
  } cases[] = {
      {"", false},
      {"not json", false},
      {"[true]", false},
      {R"({"emergencyDisable":false})", false},
      {R"({"emergencyDisable":true,"other":[1,2]})", true},
      {R"({"emergencyDisable":"yes"})", false},
  };
  for (const Case& k : cases) EXPECT_EQ(bodyIsDisabled(std::string_view(k.body)), k.want) << k.body;
}

TEST_F(Commit, ReopensRefutationRules) {
  const std::string id = ActOf(Served(5, 2, 1));
  fleet::ActivationRecord rejected = Record(id, "rejected", 3, 2, "x");
  fleet::ActivationRecord undecided = Record(id, "", 1, 2, "");
  Adopted same = *c.nextAdopted(Served(5, 1, 1));
  Adopted other = *c.nextAdopted(Served(3, 1, 3));
  Adopted disabled = *c.nextAdopted(Served(3, 1, 3, true));
  struct Case {
    const fleet::ActivationRecord* r;
    std::string id;
    const Adopted* d;
    bool usable;
    std::string want;
  } cases[] = {
      {nullptr, id, &other, false, ""},      {&undecided, id, &other, false, ""},
      {&rejected, "", &other, false, ""},    {&rejected, id, &other, true, ""},
      {&rejected, id, &same, false, "durable"}, {&rejected, id, &other, false, "nothing_usable"},
      {&rejected, id, nullptr, false, "nothing_usable"}, {&rejected, id, &disabled, false, ""},
  };
  for (const Case& k : cases) {
    durable_ok = k.usable;
    EXPECT_EQ(c.reopensRefutation(k.r, k.id, k.d), k.want) << k.want;
  }
}

}  // namespace
}  // namespace numir::clientflow
