#include "internal/fleet/floor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/fleet/fleet_testing.h"
#include "internal/fleet/transition.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace numir::fleet {
namespace floor_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Time kNow = base::Time::Date(2026, 1, 10, 12);

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(base::TempDir(), "fleet-*");
    ASSERT_THAT(d, IsOk());
    dir_ = *d;
  }
  // Leftovers in the temporary folder fail no test.
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string Read(std::string_view name) { return *base::ReadFile(base::Join(dir_, name)); }
  void Put(std::string_view name, std::string_view text) {
    ASSERT_THAT(base::WriteFile(base::Join(dir_, name), text, 0600), IsOk());
  }
  std::string dir_;
};

// A verified document for the state operations, which do not look at signatures.
Verified MakeVerified(uint64_t revision, std::string cluster = "eu1", PolicyCompat policy = {"pol", 4, ""},
                      uint64_t epoch = 1) {
  FleetDocument d;
  d.SchemaVersion = 1;
  d.Kind = std::string(kDocumentKind);
  d.ClusterID = cluster;
  d.Lineage = {cluster, epoch, "inst", ""};
  d.Revision = revision;
  d.PolicyID = policy.PolicyID;
  d.Assignment.Policy = policy;
  Verified v;
  v.Verdict = lineage::Advance;
  v.Digest = d.Digest();
  v.Document = std::make_shared<const FleetDocument>(std::move(d));
  return v;
}

TEST_F(TempDir, FreshStateIsSavedAsTheIndentedRecord) {
  Store store{base::Join(dir_, "state")};
  auto s = store.Load();
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(*s, ClientState::Fresh());
  ClientState blank;
  ASSERT_THAT(store.Save(blank), IsOk());
  EXPECT_EQ(blank.Kind, "numir.fleet.clientstate");
  EXPECT_EQ(*base::ReadFile(store.Path("fleet-state.json")),
            R"({
  "schemaVersion": 1,
  "kind": "numir.fleet.clientstate",
  "clusterId": "",
  "clientId": "",
  "floor": {
    "position": {
      "lineage": {
        "clusterId": "",
        "issuerEpoch": 0,
        "instance": ""
      },
      "counter": 0
    },
    "highestEpochSeen": 0
  },
  "confirmed": {
    "revision": 0,
    "digest": "",
    "provenAt": "0001-01-01T00:00:00Z"
  },
  "policy": {
    "policyId": "",
    "policyRevision": 0,
    "whitelistDigest": ""
  },
  "lastAcceptedAt": "0001-01-01T00:00:00Z",
  "acceptedTransitions": 0
}
)");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(store.Path("fleet-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST_F(TempDir, LoadRefusesForeignAndBrokenFiles) {
  Store store{dir_};
  Put("fleet-state.json", R"({"schemaVersion":1,"kind":"numir.fleet.document"})");
  auto foreign = store.Load();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "fleet state has kind=\"numir.fleet.document\" schemaVersion=1");
  Put("fleet-state.json", R"({"schemaVersion":2,"kind":"numir.fleet.clientstate"})");
  EXPECT_EQ(store.Load().error().message(), "fleet state has kind=\"numir.fleet.clientstate\" schemaVersion=2");
  Put("fleet-state.json", "{\"schemaVersion\":1,");
  auto broken = store.Load();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("the fleet state file is unusable: "));
  Put("fleet-state.json", R"({"schemaVersion":1,"kind":"numir.fleet.clientstate","seen":"many"})");
  EXPECT_THAT(store.Load().error().message(), StartsWith("the fleet state file is unusable: json: cannot unmarshal"));
  // Unknown members are ignored, names match without regard to case.
  Put("fleet-state.json", R"({"SCHEMAVERSION":1,"kind":"numir.fleet.clientstate","future":[1],"seen":4})");
  auto ok = store.Load();
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->Seen, 4u);
}

TEST_F(TempDir, PopulatedStateRoundTrips) {
  Store store{dir_};
  ClientState s = ClientState::Fresh();
  s.ClusterID = "eu1";
  s.Floor.Position = {{"eu1", 2, "inst", "fleet:eu"}, 7};
  s.Floor.HighestEpochSeen = 2;
  s.Floor.SeenInstances[2] = "inst";
  s.Confirmed = {7, "sha256:c", kNow, "n1", "how"};
  s.Trial = TrialRecord{8, "sha256:t", kNow, base::Time{}, 1, "boom", StagedRecord{"clientgen", "d", 3, 4, "act1:x"}};
  s.Quarantine.push_back({6, "sha256:q", kNow, 3, "why"});
  ActivationRecord a;
  a.ID = "act1:x";
  a.Amnesty = Amnesty{kNow, 1, 2, 3, kNow, "old"};
  a.Reopened = Reopening{kNow, 1, "durable", 2, 3, kNow, ""};
  a.DeferredFrom = kNow;
  a.GiveWays = 2;
  s.Activations.push_back(a);
  s.Seen = 8;
  s.LastAcceptedAt = kNow.WithOffset(3600);
  ASSERT_THAT(store.Save(s), IsOk());
  auto back = store.Load();
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, s);
  const std::string text = *base::ReadFile(store.Path("fleet-state.json"));
  EXPECT_THAT(text, HasSubstr("\"lastAcceptedAt\": \"2026-01-10T13:00:00+01:00\""));
  EXPECT_THAT(text, HasSubstr("\"deferredFrom\""));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"gaveWayAt\"")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"durableCarriedAt\"")));
}

TEST_F(TempDir, DocumentFiles) {
  Store store{base::Join(dir_, "sub")};
  EXPECT_FALSE(store.LoadConfirmedDocument());
  EXPECT_FALSE(store.LoadCandidateDocument());
  EXPECT_FALSE(store.LoadDocument());
  EXPECT_THAT(store.DropCandidate(), IsOk());

  FleetDocument older = *ParseDocument(FixtureNamed("base").json);
  FleetDocument newer = *ParseDocument(FixtureNamed("revision-2").json);
  ASSERT_THAT(base::MkdirAll(store.Dir, 0700), IsOk());
  ASSERT_THAT(base::WriteFile(store.Path("fleet-document.json"), FixtureNamed("base").json, 0600), IsOk());
  ASSERT_THAT(base::WriteFile(store.Path("fleet-confirmed.json"), "{\"revision\": ", 0600), IsOk());
  auto fallback = store.LoadConfirmedDocument();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->Digest(), older.Digest());

  ASSERT_THAT(store.SaveConfirmedDocument(newer), IsOk());
  EXPECT_EQ(store.LoadConfirmedDocument()->Digest(), newer.Digest());
  const std::string text = *base::ReadFile(store.Path("fleet-confirmed.json"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_THAT(text, StartsWith("{\n  \"schemaVersion\": 1,\n  \"kind\": \"numir.fleet.document\","));

  ASSERT_THAT(store.SaveCandidateDocument(newer), IsOk());
  EXPECT_EQ(*store.LoadCandidateDocument(), newer);
  ASSERT_THAT(store.DropCandidate(), IsOk());
  EXPECT_FALSE(store.LoadCandidateDocument());
  EXPECT_FALSE(base::Stat(store.Path("fleet-candidate.json")));
}

TEST(Adopt, MovesFloorAndPolicyOrNothing) {
  ClientState s = ClientState::Fresh();
  Verified v1 = MakeVerified(1, "eu1", {"pol", 4, "w"});
  ASSERT_THAT(s.Adopt(&v1, kNow.WithOffset(7200)), IsOk());
  EXPECT_EQ(s.ClusterID, "eu1");
  EXPECT_EQ(s.Revision(), 1u);
  EXPECT_EQ(s.LastDocumentDigest, v1.Digest);
  EXPECT_EQ(s.LastAcceptedAt.Offset(), 7200);
  EXPECT_EQ(s.Policy, (PolicyCompat{"pol", 4, "w"}));

  // A lower policy revision is adopted and the device keeps its own.
  Verified lower = MakeVerified(2, "eu1", {"pol", 3, "x"});
  ASSERT_THAT(s.Adopt(&lower, kNow), IsOk());
  EXPECT_EQ(s.Revision(), 2u);
  EXPECT_EQ(s.Policy, (PolicyCompat{"pol", 4, "w"}));

  struct Case {
    std::string name;
    Verified v;
    std::string want;
  };
  Verified backwards = MakeVerified(1);
  backwards.Verdict = lineage::Downgrade;
  std::vector<Case> cases = {
      {"unverified", Verified{}, "refusing to adopt an unverified fleet document"},
      {"other cluster", MakeVerified(3, "us1"), "this device belongs to cluster \"eu1\"; the document is for \"us1\""},
      {"floor refuses", backwards, "refusing to advance the lineage floor on verdict \"downgrade\""},
      {"other policy", MakeVerified(3, "eu1", {"other", 9, ""}),
       "this device holds policy \"pol\"; the document assigns \"other\". A fleet document is not a policy-change "
       "mechanism"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientState before = s;
    auto st = s.Adopt(&c.v, kNow.Add(base::Hour));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // A refused document leaves nothing behind that a later save could persist.
    EXPECT_EQ(s, before);
  }
}

TEST(Trial, OpenReplaceAndQuarantine) {
  ClientState s = ClientState::Fresh();
  Verified v2 = MakeVerified(2), v3 = MakeVerified(3);
  ASSERT_THAT(s.OpenTrial(&v2, kNow), IsOk());
  EXPECT_EQ(s.Seen, 2u);
  ASSERT_THAT(s.OpenTrial(&v2, kNow.Add(base::Minute)), IsOk());
  EXPECT_EQ(s.Trial->OpenedAt, kNow);

  s.Trial->Staged = StagedRecord{"clientgen", "d", 1, 2, "act1:a"};
  ASSERT_THAT(s.OpenTrial(&v3, kNow.Add(2 * base::Minute)), IsOk());
  EXPECT_EQ(s.Trial->Digest, v3.Digest);
  EXPECT_EQ(s.Trial->OpenedAt, kNow);
  ASSERT_TRUE(s.Trial->Staged);
  EXPECT_EQ(s.Trial->Staged->ActivationID, "act1:a");
  EXPECT_EQ(Subject(&*s.Trial), "fleet revision 3 and configuration revision 2");

  s.Trial->Attempts = 2;
  auto q = s.FailTrial("it broke", kNow.Add(3 * base::Minute));
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (QuarantineRecord{3, v3.Digest, kNow.Add(3 * base::Minute), 2, "it broke"}));
  EXPECT_FALSE(s.Trial);
  auto again = s.OpenTrial(&v3, kNow.Add(base::Hour));
  ASSERT_FALSE(again);
  EXPECT_THAT(again, ErrIs(ErrAlreadyFailed));
  EXPECT_EQ(again.error().message(),
            "fleet: this document has already failed a trial on this device: revision 3 failed at "
            "2026-01-10T12:03:00Z (it broke)");

  Verified foreign = MakeVerified(4, "us1");
  s.ClusterID = "eu1";
  EXPECT_EQ(s.OpenTrial(&foreign, kNow).error().message(),
            "this device belongs to cluster \"eu1\"; the document is for \"us1\"");
  EXPECT_EQ(s.OpenTrial(nullptr, kNow).error().message(), "refusing to open a trial on an unverified fleet document");
}

TEST(Trial, QuarantineKeepsTheNewestEight) {
  ClientState s = ClientState::Fresh();
  for (uint64_t rev = 1; rev <= 9; ++rev) {
    Verified v = MakeVerified(rev);
    ASSERT_THAT(s.OpenTrial(&v, kNow), IsOk());
    ASSERT_TRUE(s.FailTrial("no", kNow));
  }
  ASSERT_EQ(s.Quarantine.size(), 8u);
  EXPECT_EQ(s.Quarantine.front().Revision, 9u);
  EXPECT_EQ(s.Quarantine.back().Revision, 2u);

  // A configuration-only trial quarantines nothing.
  s.Trial = TrialRecord{};
  s.Trial->Staged = StagedRecord{"clientgen", "d", 1, 1, "act1:a"};
  EXPECT_FALSE(s.FailTrial("no", kNow));
  EXPECT_FALSE(s.Trial);
  EXPECT_EQ(s.Quarantine.size(), 8u);
  EXPECT_FALSE(s.FailTrial("nothing open", kNow));
}

TEST(Trial, WindowPostconditionAndProof) {
  ClientState s = ClientState::Fresh();
  EXPECT_FALSE(s.TrialExpired(kNow));
  EXPECT_EQ(s.PostconditionMet(kNow).error().message(),
            "no handshake has completed since the candidate configuration was applied: no trial is open");
  Verified v = MakeVerified(2);
  ASSERT_THAT(s.OpenTrial(&v, kNow), IsOk());
  EXPECT_FALSE(s.TrialExpired(kNow.Add(10 * base::Minute)));
  EXPECT_TRUE(s.TrialExpired(kNow.Add(10 * base::Minute + base::Nanosecond)));

  EXPECT_EQ(s.PostconditionMet(kNow).error().message(),
            "no handshake has completed since the candidate configuration was applied: the candidate was never "
            "applied");
  const base::Time applied = kNow.Add(1500 * base::Millisecond);
  s.MarkApplied(applied.WithOffset(3600));
  EXPECT_EQ(s.Trial->AppliedAt.Offset(), 0);
  EXPECT_THAT(s.PostconditionMet(applied), IsOk());
  auto early = s.PostconditionMet(applied.Add(-base::Nanosecond));
  EXPECT_THAT(early, ErrIs(ErrNoHandshakeSinceApply));
  EXPECT_EQ(early.error().message(),
            "no handshake has completed since the candidate configuration was applied: applied at "
            "2026-01-10T12:00:01.5Z, newest handshake 2026-01-10T12:00:01.499999999Z");
  EXPECT_THAT(s.PostconditionMet(base::Time{}).error().message(), HasSubstr("newest handshake none"));

  Verified other = MakeVerified(3);
  EXPECT_EQ(s.ProveTrial(&other, "n1", applied, kNow).error().message(),
            "no trial is open for fleet document " + other.Digest.substr(0, 12));
  const ClientState before = s;
  EXPECT_THAT(s.ProveTrial(&v, "n1", applied.Add(-base::Second), kNow), ErrIs(ErrNoHandshakeSinceApply));
  EXPECT_EQ(s, before);

  const base::Time hs = applied.Add(2 * base::Second);
  ASSERT_THAT(s.ProveTrial(&v, "n1", hs, kNow.Add(base::Minute)), IsOk());
  EXPECT_FALSE(s.Trial);
  EXPECT_EQ(s.Confirmed, (ConfirmedRecord{2, v.Digest, kNow.Add(base::Minute), "n1",
                                          "path selected, configuration applied at 2026-01-10T12:00:01Z, handshake "
                                          "at 2026-01-10T12:00:03Z"}));
  EXPECT_EQ(s.Revision(), 2u);
}

TEST(Trial, BootstrapAndSubjects) {
  ClientState s = ClientState::Fresh();
  s.Trial = TrialRecord{};
  Verified v = MakeVerified(5);
  ASSERT_THAT(s.AdoptConfirmedBootstrap(&v, "n1", "first", kNow), IsOk());
  EXPECT_EQ(s.Confirmed, (ConfirmedRecord{5, v.Digest, kNow, "n1", "first"}));
  EXPECT_EQ(s.Seen, 5u);
  EXPECT_FALSE(s.Trial);

  TrialRecord fleet_only{4, "sha256:x", {}, {}, 0, "", std::nullopt};
  TrialRecord config_only{0, "", {}, {}, 0, "", StagedRecord{"clientgen", "d", 7, 9, ""}};
  TrialRecord none;
  EXPECT_EQ(Subject(&fleet_only), "fleet revision 4");
  EXPECT_EQ(Subject(&config_only), "configuration generation 7 revision 9");
  EXPECT_EQ(Subject(&none), "nothing");
  EXPECT_EQ(Subject(nullptr), "nothing");
  s.NoteSeen(3);
  EXPECT_EQ(s.Seen, 5u);
}

TEST(Transition, SigningBytesMatchTheIndependentSigner) {
  FixtureFile file = ReadFixtures();
  auto t = base::json::Decode<Transition>(file.transition.json);
  ASSERT_THAT(t, IsOk());
  auto sb = t->SigningBytes();
  ASSERT_THAT(sb, IsOk());
  EXPECT_EQ(sb->size(), 58u);
  EXPECT_EQ(base::HexEncode(*sb), file.transition.signing_bytes);
  EXPECT_EQ(t->Digest(), file.transition.digest);
  ASSERT_FALSE(t->Signature.empty());
  std::string sig(t->Signature.begin(), t->Signature.end());
  EXPECT_THAT(signing::Verify(*sb, sig, FixtureStore(), kNow), IsOk());
  Transition resigned = *t;
  resigned.Signature = {1, 2, 3};
  EXPECT_EQ(resigned.Digest(), t->Digest());
  EXPECT_THAT(t->Structure(), IsOk());
}

TEST(Transition, StructureRules) {
  // The publisher's transition from the fixtures passes; each case breaks one rule.
  const Transition published = *base::json::Decode<Transition>(ReadFixtures().transition.json);
  auto valid = [&] { return published; };
  ASSERT_THAT(valid().Structure(), IsOk());
  struct Case {
    std::function<void(Transition&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](Transition& t) { t.ClusterID.clear(); }, "transition has no cluster id"},
      {[](Transition& t) { t.ToNodeID.clear(); }, "transition names no destination node"},
      {[](Transition& t) { t.ToNodeKey.clear(); },
       "transition to node n-delta carries no destination key; a client cannot verify the node it is being sent "
       "to"},
      {[](Transition& t) { t.FromNodeID = t.ToNodeID; }, "transition moves node n-delta to itself"},
      {[](Transition& t) { t.FromRevision = t.ToRevision; },
       "transition does not advance the fleet revision (5 → 5); a migration that did not raise the revision would "
       "be indistinguishable from a replay of an older placement"},
      {[](Transition& t) { t.Scope.clear(); },
       "transition has no scope; an unscoped migration authorises the movement of clients nobody named"},
      {[](Transition& t) { t.Policy.PolicyID.clear(); },
       "transition carries no policy identity; invariant 10 requires that a migration be shown not to change the "
       "user's policy"},
      {[](Transition& t) { t.ExpiresAt = base::Time{}; },
       "transition has no usable expiry; an authorisation to move that never expires is a standing invitation"},
      {[](Transition& t) { t.ExpiresAt = t.IssuedAt; },
       "transition has no usable expiry; an authorisation to move that never expires is a standing invitation"},
  };
  for (const Case& c : cases) {
    Transition t = valid();
    c.edit(t);
    auto st = t.Structure();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(Transition, AdoptMovesTheCounterOnly) {
  Transition t;
  t.ToRevision = 3;
  t.ToNodeID = "n-new";
  t.Policy = {"pol", 5, ""};
  ClientState fresh = ClientState::Fresh();
  ASSERT_THAT(fresh.AdoptTransition(t, kNow), IsOk());
  EXPECT_EQ(fresh.Revision(), 3u);

  ClientState s = ClientState::Fresh();
  s.Floor.Position = {{"eu1", 2, "inst", "fleet:eu"}, 9};
  s.Floor.HighestEpochSeen = 2;
  s.Floor.SeenInstances[2] = "inst";
  t.ToRevision = 9;
  const ClientState before = s;
  EXPECT_EQ(s.AdoptTransition(t, kNow).error().message(),
            "the transition ends at revision 9, at or below this device's floor 9");
  EXPECT_EQ(s, before);
  t.ToRevision = 10;
  ASSERT_THAT(s.AdoptTransition(t, kNow), IsOk());
  EXPECT_EQ(s.Revision(), 10u);
  EXPECT_EQ(s.Floor.Position.Lineage, before.Floor.Position.Lineage);
  EXPECT_EQ(s.CurrentNodeID, "n-new");
  EXPECT_EQ(s.AcceptedTransitions, 1u);
  EXPECT_EQ(s.LastAcceptedAt, kNow);
  EXPECT_EQ(s.Policy, (PolicyCompat{"pol", 5, ""}));
}

}  // namespace
}  // namespace numir::fleet
