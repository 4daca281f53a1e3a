#include "internal/fleettrial/fleettrial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "internal/base/json_codec.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace numir::fleettrial {
namespace fleettrial_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FakeStaged : public Staged {
 public:
  FakeStaged(std::string digest, std::string activation, uint64_t generation = 3, uint64_t revision = 4)
      : digest_(std::move(digest)), activation_(std::move(activation)), generation_(generation), revision_(revision) {}
  std::string ActivationID() const override { return activation_; }
  std::string Digest() const override { return digest_; }
  base::Status Drop() override {
    ++drops;
    if (fail_drop) return base::Fail(base::Error("disk on fire"));
    held = false;
    return base::Ok();
  }
  uint64_t Generation() const override { return generation_; }
  std::string Kind() const override { return kind; }
  base::Status Promote() override {
    ++promotes;
    if (before_promote) before_promote();
    if (fail_promote) return base::Fail(base::Error("adopted.json is read-only"));
    durable = true;
    held = false;
    return base::Ok();
  }
  uint64_t Revision() const override { return revision_; }

  std::string kind = "clientgen";
  int drops = 0, promotes = 0;
  bool fail_drop = false, fail_promote = false;
  // What its files hold: still staged, and made the durable configuration.
  bool held = true, durable = false;
  std::function<void()> before_promote;

 private:
  std::string digest_, activation_;
  uint64_t generation_, revision_;
};

const std::string kActA = "act1:" + std::string(64, 'a');
const std::string kActB = "act1:" + std::string(64, 'b');

class TrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(base::TempDir(), "fleettrial-*");
    ASSERT_THAT(d, IsOk());
    dir_ = *d;
    store_.Dir = base::Join(dir_, "state");
    auto trust = signing::ParseTrustStore(base::testing::ReadTestdata("store.json"));
    ASSERT_THAT(trust, IsOk());
    trust_ = *trust;
    auto docs = base::json::Decode<std::map<std::string, std::string>>(base::testing::ReadTestdata("documents.json"));
    ASSERT_THAT(docs, IsOk());
    for (const auto& [name, text] : *docs) docs_[name] = *fleet::ParseDocument(text);
    auto st = store_.Load();
    ASSERT_THAT(st, IsOk());
    state_ = *st;
  }
  // Leftovers in the temporary folder fail no test.
  void TearDown() override { (void)base::RemoveAll(dir_); }

  Deps deps(Staged* staged = nullptr) {
    Deps d;
    d.State = &state_;
    d.Store = &store_;
    d.Staged = staged;
    d.ClientID = "dev-1";
    d.Trust = &trust_;
    d.Now = clock_.Now();
    d.Logf = [this](std::string_view line) { log_.emplace_back(line); };
    d.DurableActivationID = durable_;
    d.NoDurable = no_durable_;
    d.Network = network_;
    return d;
  }
  fleet::Verified verified(const std::string& name) {
    auto v = fleet::Verify(&docs_.at(name), &trust_, clock_.Now(), "dev-1", state_.Floor, nullptr);
    EXPECT_THAT(v, IsOk());
    return v ? *v : fleet::Verified{};
  }
  Resolution resolve(const std::string& served = "", Staged* staged = nullptr) {
    fleet::Verified v;
    if (!served.empty()) v = verified(served);
    auto r = Resolve(served.empty() ? nullptr : &v, "node-1", base::Error(), deps(staged));
    EXPECT_THAT(r, IsOk());
    return r ? *r : Resolution{};
  }
  // What is on disk now.
  fleet::ClientState saved() { return *store_.Load(); }
  bool exists(std::string_view name) { return base::Stat(store_.Path(name)).has_value(); }
  void bootstrap() {
    Resolution r = resolve("rev1");
    ASSERT_EQ(r.Source, SourceBootstrap);
  }
  // Bootstrap on revision 1, then revision 2 on trial, opened at the clock's time.
  void candidate() {
    bootstrap();
    Resolution r = resolve("rev2");
    ASSERT_EQ(r.Source, SourceCandidate);
    ASSERT_TRUE(state_.Trial);
  }

  base::ManualClock clock_{base::Time::Date(2026, 1, 10)};
  std::string dir_;
  fleet::Store store_;
  fleet::ClientState state_;
  signing::TrustStore trust_;
  std::map<std::string, fleet::FleetDocument> docs_;
  std::vector<std::string> log_;
  std::string durable_, network_;
  bool no_durable_ = false;
};

TEST_F(TrialTest, BootstrapAdoptsTheFirstDocumentWithoutATrial) {
  Resolution r = resolve("rev2");
  EXPECT_EQ(r.Source, SourceBootstrap);
  EXPECT_FALSE(r.OnTrial);
  ASSERT_NE(r.Document(), nullptr);
  EXPECT_EQ(r.Document()->Revision, 2u);
  EXPECT_THAT(r.Notes, ElementsAre("adopted fleet revision 2 without a trial: this device had no confirmed "
                                   "document, so there was nothing a trial could protect"));
  EXPECT_EQ(r.Notes, log_);
  fleet::ClientState disk = saved();
  EXPECT_EQ(disk, state_);
  EXPECT_EQ(disk.Confirmed.Revision, 2u);
  EXPECT_EQ(disk.Confirmed.NodeID, "node-1");
  EXPECT_EQ(disk.Confirmed.How, "first document; this device had no confirmed one to protect");
  EXPECT_EQ(disk.Seen, 2u);
  EXPECT_EQ(disk.Revision(), 2u);
  EXPECT_EQ(store_.LoadConfirmedDocument()->Digest(), docs_["rev2"].Digest());

  // The same document again keeps running as confirmed.
  r = resolve("rev2");
  EXPECT_EQ(r.Source, SourceConfirmed);
  EXPECT_TRUE(r.Notes.empty());

  // The confirmed revision with another digest is not put on trial.
  r = resolve("rev2b");
  EXPECT_EQ(r.Source, SourceConfirmed);
  EXPECT_FALSE(r.OnTrial);
  EXPECT_EQ(r.Verified->Digest, docs_["rev2"].Digest());
  ASSERT_EQ(r.Notes.size(), 2u);
  EXPECT_EQ(r.Notes[0], "the served fleet document is revision 2 and this device has proved 2; keeping the proved one");
  EXPECT_THAT(r.Notes[1], StartsWith("using the last PROVED fleet document, revision 2: fresh; refresh due in "));
  EXPECT_FALSE(state_.Trial);
}

TEST_F(TrialTest, CandidateIsProvedByAHandshakeAfterItsApply) {
  candidate();
  EXPECT_THAT(log_.back(), HasSubstr("fleet revision 2 is a CANDIDATE: it verified and has never been shown to work. "
                                     "This device is running on it on trial and will return to revision 1 if it does "
                                     "not produce a handshake"));
  EXPECT_TRUE(exists("fleet-candidate.json"));
  EXPECT_EQ(saved().Trial->Revision, 2u);

  // A later synchronisation without a served document continues the trial.
  clock_.Advance(base::Minute);
  Resolution r = resolve();
  EXPECT_EQ(r.Source, SourceCandidate);
  EXPECT_TRUE(r.OnTrial);
  EXPECT_THAT(r.Notes, ElementsAre("continuing the trial of fleet revision 2 from durable state"));

  fleet::Verified v2 = verified("rev2");
  EXPECT_THAT(Prove(&v2, "node-2", clock_.Now(), deps()), ErrIs(fleet::ErrNoHandshakeSinceApply));
  ASSERT_THAT(MarkApplied(deps()), IsOk());
  EXPECT_EQ(log_.back(), "fleet revision 2 applied at 2026-01-10T00:01:00Z (0 failure(s) charged so far, of 3)");
  const base::Time applied = clock_.Now();

  // A handshake before the apply changes nothing.
  const fleet::ClientState before = saved();
  auto early = Prove(&v2, "node-2", applied.Add(-base::Nanosecond), deps());
  EXPECT_THAT(early, ErrIs(fleet::ErrNoHandshakeSinceApply));
  EXPECT_EQ(state_, before);
  EXPECT_EQ(Prove(nullptr, "node-2", applied, deps()).error().message(),
            "fleettrial: a trial is open for a fleet document and none was offered to prove it");

  clock_.Advance(30 * base::Second);
  ASSERT_THAT(Prove(&v2, "node-2", applied.Add(5 * base::Second), deps()), IsOk());
  EXPECT_EQ(log_.back(),
            "fleet document revision 2 CONFIRMED: path selected, configuration applied at 2026-01-10T00:01:00Z, "
            "handshake at 2026-01-10T00:01:05Z");
  fleet::ClientState disk = saved();
  EXPECT_FALSE(disk.Trial);
  EXPECT_EQ(disk.Confirmed.Revision, 2u);
  EXPECT_EQ(disk.Confirmed.NodeID, "node-2");
  EXPECT_EQ(disk.Revision(), 2u);
  EXPECT_FALSE(exists("fleet-candidate.json"));
  EXPECT_EQ(store_.LoadConfirmedDocument()->Digest(), docs_["rev2"].Digest());
  EXPECT_EQ(resolve().Source, SourceConfirmed);
  EXPECT_THAT(Prove(&v2, "node-2", applied, deps()), ErrIs(ErrNoTrial));
}

TEST_F(TrialTest, ThreeFailedAttemptsRollBackAndTheDocumentStaysRefused) {
  candidate();
  for (int i = 1; i <= 2; ++i) {
    Charge c = ChargeAttempt("no handshake", deps());
    ASSERT_FALSE(c.Err);
    EXPECT_FALSE(c.Record);
    EXPECT_EQ(log_.back(), base::Sprintf("fleet candidate revision 2: attempt %d of 3 failed (no handshake)", i));
  }
  EXPECT_EQ(saved().Trial->Attempts, 2);
  clock_.Advance(base::Minute);
  Charge c = ChargeAttempt("still nothing", deps());
  ASSERT_FALSE(c.Err);
  ASSERT_TRUE(c.Record);
  EXPECT_EQ(c.Record->Revision, 2u);
  EXPECT_EQ(c.Record->Attempts, 3);
  EXPECT_EQ(c.Record->Why, "3 attempts produced no proof that the configuration works: still nothing");
  EXPECT_EQ(log_.back(),
            "fleet revision 2 REJECTED and quarantined: 3 attempts produced no proof that the configuration works: "
            "still nothing. This device is returning to the configuration it has proved.");
  EXPECT_FALSE(exists("fleet-candidate.json"));
  EXPECT_EQ(saved().Quarantine.size(), 1u);

  Resolution r = resolve();
  EXPECT_EQ(r.Source, SourceRollback);
  EXPECT_EQ(r.Document()->Revision, 1u);
  EXPECT_THAT(r.Notes, ElementsAre(StartsWith("using the last PROVED fleet document, revision 1: fresh;")));

  r = resolve("rev2");
  EXPECT_EQ(r.Source, SourceRollback);
  EXPECT_THAT(r.Notes[0], StartsWith("REFUSING a fleet document this device has already tried and rejected: fleet: "
                                     "this document has already failed a trial on this device: revision 2 failed at "
                                     "2026-01-10T00:01:00Z (3 attempts"));
  EXPECT_FALSE(state_.Trial);

  // A newer revision may still go on trial.
  EXPECT_EQ(resolve("rev3").Source, SourceCandidate);
  // Unreached failures of a fleet trial are charged as attempts.
  UnreachedCharge u = ChargeUnreached("no door", deps());
  EXPECT_FALSE(u.Err);
  EXPECT_FALSE(u.EpisodeEnded);
  EXPECT_EQ(state_.Trial->Attempts, 1);
}

TEST_F(TrialTest, TrialWindowBoundary) {
  candidate();
  FakeStaged stray("sha256:stray", kActA, 1, 2);
  clock_.Advance(kTrialWindow);
  Resolution r = resolve("", &stray);
  EXPECT_EQ(r.Source, SourceCandidate);
  EXPECT_EQ(stray.drops, 0);

  clock_.Advance(base::Nanosecond);
  r = resolve("", &stray);
  EXPECT_EQ(r.Source, SourceRollback);
  EXPECT_EQ(stray.drops, 1);
  ASSERT_EQ(r.Notes.size(), 3u);
  EXPECT_EQ(r.Notes[0],
            "DISCARDING the staged configuration generation 1 revision 2: the trial window elapsed with no proof. "
            "This device returns to the configuration it has proved.");
  EXPECT_EQ(r.Notes[1], "fleet document revision 2 rejected: the trial window of 10m0s elapsed with no proof");
  EXPECT_THAT(r.Notes[2], StartsWith("using the last PROVED fleet document, revision 1"));
  fleet::ClientState disk = saved();
  EXPECT_FALSE(disk.Trial);
  ASSERT_EQ(disk.Quarantine.size(), 1u);
  EXPECT_EQ(disk.Quarantine[0].Why, "the trial window of 10m0s elapsed with no proof");
  EXPECT_FALSE(exists("fleet-candidate.json"));
}

TEST_F(TrialTest, StagedConfigurationIsProvedAndPromoted) {
  bootstrap();
  FakeStaged staged("sha256:staged", kActA);
  ASSERT_THAT(OpenStaged(deps(&staged)), IsOk());
  EXPECT_EQ(log_.back(),
            "configuration generation 3 revision 4 is a CANDIDATE (act1:aaaaaaaaaaaaaa, attempt 1 of 3): it verified "
            "and has never been shown to work. This device is running on it ON TRIAL and returns to the "
            "configuration it proved unless a handshake follows the apply.");
  ASSERT_TRUE(saved().Trial);
  EXPECT_EQ(saved().Trial->Staged->ActivationID, kActA);

  // The resolution keeps the configuration trial and runs the proved fleet document.
  Resolution r = resolve("", &staged);
  EXPECT_EQ(r.Source, SourceConfirmed);
  EXPECT_EQ(staged.drops, 0);

  EXPECT_THAT(Prove(nullptr, "", clock_.Now(), deps(&staged)), ErrIs(fleet::ErrNoHandshakeSinceApply));
  ASSERT_THAT(MarkApplied(deps(&staged)), IsOk());
  EXPECT_EQ(log_.back(),
            "configuration generation 3 revision 4 applied at 2026-01-10T00:00:00Z (0 failure(s) charged so far, of 3)");
  clock_.Advance(2 * base::Second);
  const base::Time hs = clock_.Now();
  FakeStaged other("sha256:other", kActA);
  auto missing = Prove(nullptr, "", hs, deps(&other));
  EXPECT_EQ(missing.error().message(),
            "fleettrial: the trial named staged configuration sha256:staged and this device does not hold it; nothing "
            "was promoted");
  EXPECT_EQ(other.promotes, 0);
}

TEST_F(TrialTest, PromotionOutcomes) {
  struct Case {
    std::string name;
    std::string kind;
    bool fail_promote;
    std::string want;  // "" for success
    bool trial_stays;  // a failed promotion changes nothing, so the trial can still be proved
  };
  for (const Case& c : std::vector<Case>{
           {"promoted", "clientgen", false, "", false},
           {"unknown kind", "future", false,
            "fleettrial: refusing to promote a staged object of kind \"future\", which this build does not understand",
            false},
           {"promotion fails", "clientgen", true,
            "the configuration was proved and could not be made durable: adopted.json is read-only", true}}) {
    SCOPED_TRACE(c.name);
    state_ = fleet::ClientState::Fresh();
    FakeStaged staged("sha256:staged", kActA);
    staged.kind = c.kind;
    staged.fail_promote = c.fail_promote;
    fleet::StagedRecord rec{c.kind, "sha256:staged", 3, 4, kActA};
    ASSERT_THAT(state_.OpenStagedTrial(rec, clock_.Now()), IsOk());
    ASSERT_THAT(MarkApplied(deps(&staged)), IsOk());
    auto st = Prove(nullptr, "", clock_.Now().Add(base::Second), deps(&staged));
    EXPECT_EQ(state_.Trial.has_value(), c.trial_stays);
    if (c.want.empty()) {
      ASSERT_THAT(st, IsOk());
      EXPECT_EQ(staged.promotes, 1);
      fleet::ActivationCopy a = saved().Activation(kActA);
      EXPECT_EQ(a->Verdict, "proved");
      EXPECT_EQ(a->Why, "handshake at 2026-01-10T00:00:01Z, after the configuration was applied");
      EXPECT_EQ(log_.back(),
                "configuration generation 3 revision 4 CONFIRMED (act1:aaaaaaaaaaaaaa) by a handshake at "
                "2026-01-10T00:00:01Z, which is after it was applied");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_NE(saved().Activation(kActA)->Verdict, "proved");
      EXPECT_EQ(saved().Trial.has_value(), c.trial_stays);
    }
    if (c.trial_stays) {
      staged.fail_promote = false;
      ASSERT_THAT(Prove(nullptr, "", clock_.Now().Add(base::Second), deps(&staged)), IsOk());
      EXPECT_TRUE(staged.durable);
      EXPECT_FALSE(saved().Trial);
      EXPECT_EQ(saved().Activation(kActA)->Verdict, "proved");
    }
  }
}

// The files of one directory, read without the file layer so that a fault hook is not asked.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files[e.path().filename().string()] = text.str();
  }
  return files;
}

void Restore(const std::string& dir, const std::map<std::string, std::string>& files) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const auto& [name, text] : files) {
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
    out << text;
  }
}

// A proof of a fleet document and a staged configuration on one trial, with each of its
// steps failed, or cut short by a crash just before it: the next start runs the old or
// the new fleet document, never none, the proved one is never quarantined, and a later
// proof completes with both subjects durable.
TEST_F(TrialTest, EveryStepOfAProofLeavesAStateTheNextStartResolves) {
  // The steps in the order a proof takes them; "" is the end of the proof.
  const auto at = [](std::string_view step, std::string_view op, std::string_view path) {
    const std::string name = base::Base(path);
    if (step == "fleet-state.json" || step == "fleet-confirmed.json") {
      return op == "open" && name.starts_with("." + std::string(step) + ".");
    }
    return step == "remove fleet-candidate.json" && op == "remove" && name == "fleet-candidate.json";
  };
  struct Case {
    std::string step;
    bool fail;               // fail the step; else crash just before it
    uint64_t want_running;   // the fleet revision the next start runs
    bool want_trial;         // the trial is still open after the next start
  };
  const std::vector<Case> cases = {
      {"promote", false, 2, true},
      {"promote", true, 2, true},
      // The configuration is durable; its trial names a staged file that is gone.
      {"fleet-state.json", false, 1, false},
      {"fleet-state.json", true, 1, false},
      // The saved state is the proof; the next start finishes moving the document.
      {"fleet-confirmed.json", false, 2, false},
      {"fleet-confirmed.json", true, 2, false},
      {"remove fleet-candidate.json", false, 2, false},
      {"remove fleet-candidate.json", true, 2, false},
      {"", false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.fail ? "fail " : "crash before ") + (c.step.empty() ? std::string("the end") : c.step));
    ASSERT_THAT(base::RemoveAll(store_.Dir), IsOk());
    state_ = fleet::ClientState::Fresh();
    durable_.clear();
    candidate();
    FakeStaged staged("sha256:staged", kActA);
    ASSERT_THAT(OpenStaged(deps(&staged)), IsOk());
    ASSERT_THAT(MarkApplied(deps(&staged)), IsOk());
    clock_.Advance(base::Second);
    const fleet::Verified v2 = verified("rev2");

    std::optional<std::map<std::string, std::string>> crash_files;
    bool crash_held = true, crash_durable = false;
    auto crash = [&] {
      if (crash_files) return;
      crash_files = Snapshot(store_.Dir);
      crash_held = staged.held;
      crash_durable = staged.durable;
    };
    if (c.step == "promote") {
      staged.fail_promote = c.fail;
      if (!c.fail) staged.before_promote = crash;
    }
    bool hit = false;
    base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view path) -> base::Error {
      if (hit || c.step.empty() || !at(c.step, op, path)) return {};
      hit = true;
      if (c.fail) return base::OSError(5);
      crash();
      return {};
    });
    auto proved = Prove(&v2, "node-2", clock_.Now(), deps(&staged));
    base::SetOSFaultHookForTesting({});
    if (c.fail) {
      EXPECT_FALSE(proved);
    } else {
      EXPECT_THAT(proved, IsOk());
    }
    if (c.step.empty()) crash();
    if (c.step == "promote") {
      EXPECT_EQ(staged.promotes, 1);
    } else if (!c.step.empty()) {
      EXPECT_TRUE(hit) << "the proof never reached the step";
    }

    // The next start: what the disk holds, nothing of this process's memory.
    bool held = staged.held, durable = staged.durable;
    if (!c.fail) {
      ASSERT_TRUE(crash_files);
      Restore(store_.Dir, *crash_files);
      held = crash_held;
      durable = crash_durable;
    }
    auto loaded = store_.Load();
    ASSERT_THAT(loaded, IsOk());
    state_ = *loaded;
    durable_ = durable ? kActA : "";
    FakeStaged next("sha256:staged", kActA);
    next.durable = durable;
    Staged* on_disk = held ? &next : nullptr;
    auto peeked = Peek(deps(on_disk));
    ASSERT_THAT(peeked, IsOk());
    if (peeked->Decided) EXPECT_NE(peeked->Resolution->Document(), nullptr);
    Resolution r = resolve("", on_disk);
    ASSERT_NE(r.Document(), nullptr) << ::testing::PrintToString(r.Notes);
    EXPECT_EQ(r.Document()->Revision, c.want_running);
    EXPECT_EQ(state_.Trial.has_value(), c.want_trial);
    EXPECT_TRUE(state_.Quarantine.empty());

    // A later proof completes.
    if (!state_.Trial && r.Document()->Revision != 2) {
      ASSERT_EQ(resolve("rev2", on_disk).Source, SourceCandidate);
    }
    if (state_.Trial) {
      ASSERT_THAT(MarkApplied(deps(on_disk)), IsOk());
      clock_.Advance(base::Second);
      ASSERT_THAT(Prove(&v2, "node-2", clock_.Now(), deps(on_disk)), IsOk());
    }
    EXPECT_TRUE(durable || next.durable);
    fleet::ClientState disk = saved();
    EXPECT_FALSE(disk.Trial);
    EXPECT_EQ(disk.Confirmed.Digest, v2.Digest);
    EXPECT_EQ(store_.LoadConfirmedDocument()->Digest(), v2.Digest);
    EXPECT_FALSE(exists("fleet-candidate.json"));
    r = resolve();
    EXPECT_EQ(r.Source, SourceConfirmed);
    ASSERT_NE(r.Document(), nullptr);
    EXPECT_EQ(r.Document()->Revision, 2u);
  }
}

TEST_F(TrialTest, ThreeConclusiveFailuresRefuteTheConfiguration) {
  bootstrap();
  FakeStaged staged("sha256:staged", kActA);
  ASSERT_THAT(OpenStaged(deps(&staged)), IsOk());
  const std::vector<std::string> nets = {"net-1", "net-2", "net-3"};
  for (size_t i = 0; i < nets.size(); ++i) {
    network_ = nets[i];
    clock_.Advance(base::Minute);
    Charge c = ChargeAttempt("handshake refused", deps(&staged));
    ASSERT_FALSE(c.Err);
    if (i < 2) {
      EXPECT_FALSE(c.Record);
      EXPECT_EQ(log_.back(), base::Sprintf("configuration revision 4 (act1:aaaaaaaaaaaaaa): attempt %d of 3 failed "
                                           "(handshake refused)",
                                           i + 1));
    } else {
      ASSERT_TRUE(c.Record);
      EXPECT_EQ(c.Record->Digest, kActA);
      EXPECT_EQ(c.Record->Revision, 4u);
      EXPECT_EQ(c.Record->Attempts, 3);
    }
  }
  EXPECT_EQ(log_.back(),
            "configuration generation 3 revision 4 REFUTED (act1:aaaaaaaaaaaaaa): 3 attempt(s) produced no proof that "
            "this configuration works: handshake refused. This device is returning to the configuration it has "
            "proved, and will refuse this one however it is republished while that one is usable.");
  EXPECT_EQ(staged.drops, 1);
  fleet::ClientState disk = saved();
  EXPECT_FALSE(disk.Trial);
  EXPECT_TRUE(disk.Quarantine.empty());  // the refutation lives in the ledger
  EXPECT_TRUE(disk.Activation(kActA)->Rejected());
  EXPECT_THAT(OpenStaged(deps(&staged)), ErrIs(fleet::ErrRefutedHere));
}

TEST_F(TrialTest, TheDurableConfigurationIsNeverRefuted) {
  bootstrap();
  durable_ = kActA;
  FakeStaged staged("sha256:staged", kActA);
  ASSERT_THAT(OpenStaged(deps(&staged)), IsOk());
  for (int i = 1; i <= 2; ++i) {
    clock_.Advance(20 * base::Minute);
    Charge c = ChargeAttempt("handshake refused", deps(&staged));
    ASSERT_FALSE(c.Err);
    EXPECT_FALSE(c.Record);
  }
  fleet::ActivationCopy a = state_.Activation(kActA);
  EXPECT_EQ(a->Attempts, 0);
  EXPECT_EQ(a->Unreached, 2);
  EXPECT_EQ(a->Verdict, "");
  EXPECT_EQ(a->LastError,
            "handshake refused [charged as unreached: it is the configuration this device holds durably, and a "
            "refutation of it could only roll the device back onto the same content]");
  EXPECT_THAT(log_, Contains(HasSubstr("a conclusive failure (handshake refused) is charged as UNREACHED: it is the "
                                       "configuration this device holds durably")));

  // The third spends the episode: deferred, never refuted.
  clock_.Advance(20 * base::Minute);
  Charge c = ChargeAttempt("handshake refused", deps(&staged));
  ASSERT_FALSE(c.Err);
  EXPECT_FALSE(c.Record);
  a = saved().Activation(kActA);
  EXPECT_FALSE(a->Rejected());
  EXPECT_EQ(a->Deferrals, 1);
  EXPECT_FALSE(state_.Trial);
  EXPECT_EQ(staged.drops, 1);
  EXPECT_THAT(log_.back(), StartsWith("configuration generation 3 revision 4 (act1:aaaaaaaaaaaaaa) DEFERRED until "
                                      "2026-01-10T01:30:00Z: 3 failure(s) and none reached a door"));
}

TEST_F(TrialTest, ConclusiveDowngrades) {
  fleet::StagedRecord s{"clientgen", "sha256:s", 3, 4, kActB};
  ASSERT_FALSE(state_.NoteActivation(kActB, "clientgen", 3, 4, clock_.Now()).second);
  EXPECT_EQ(ConclusiveDowngrade(&s, deps()), "");
  EXPECT_EQ(ConclusiveDowngrade(nullptr, deps()), "");

  state_.ChargeActivationOn(kActB, "x", "net-1", clock_.Now());
  clock_.Advance(9 * base::Minute);
  network_ = "net-1";
  EXPECT_EQ(ConclusiveDowngrade(&s, deps()),
            "the same network charged it a conclusive failure at 2026-01-10T00:00:00Z, and one network inside 10m0s "
            "is one observation");
  network_ = "net-2";
  EXPECT_EQ(ConclusiveDowngrade(&s, deps()), "");

  for (fleet::ActivationRecord& r : state_.Activations) {
    r.GaveWayAt = clock_.Now();
    r.DeferredUntil = clock_.Now().Add(base::Hour);
  }
  network_ = "net-1";
  clock_.Advance(20 * base::Minute);
  EXPECT_EQ(ConclusiveDowngrade(&s, deps()),
            "this episode was opened because the durable configuration gave way inside a deferral that runs until "
            "2026-01-10T01:09:00Z; until then the network that charged it a conclusive failure at "
            "2026-01-10T00:00:00Z is one observation");

  for (fleet::ActivationRecord& r : state_.Activations) r.Reopened = fleet::Reopening{clock_.Now(), 1, "durable", 2, 3, clock_.Now(), "refuted"};
  no_durable_ = true;
  EXPECT_THAT(ConclusiveDowngrade(&s, deps()),
              StartsWith("this device holds no other configuration it can use, and it already set a refutation of "
                         "this one aside for that reason (2026-01-10T00:29:00Z)"));
  Deps disabled = deps();
  disabled.DurableDisabled = true;
  EXPECT_THAT(ConclusiveDowngrade(&s, disabled), StartsWith("this episode was opened"));
}

TEST_F(TrialTest, ElapsedConfigurationTrials) {
  // Without another usable configuration the trial gets a fresh window and keeps its attempts.
  bootstrap();
  no_durable_ = true;
  FakeStaged staged("sha256:staged", kActA);
  ASSERT_THAT(OpenStaged(deps(&staged)), IsOk());
  network_ = "net-1";
  ASSERT_FALSE(ChargeAttempt("refused", deps(&staged)).Err);
  network_.clear();
  clock_.Advance(kTrialWindow + base::Second);
  Resolution r = resolve("", &staged);
  EXPECT_THAT(r.Notes[0], Eq("the trial window of 10m0s elapsed with no proof; this device holds no other "
                             "configuration, so the staged one stays on trial in a new window"));
  fleet::ClientState disk = saved();
  ASSERT_TRUE(disk.Trial);
  EXPECT_EQ(disk.Trial->OpenedAt, clock_.Now());
  EXPECT_EQ(disk.Activation(kActA)->Attempts, 1);
  EXPECT_EQ(disk.Activation(kActA)->Unreached, 1);
  EXPECT_EQ(staged.drops, 0);

  // With a durable configuration to return to, the staged one is given up until it is offered again.
  no_durable_ = false;
  FakeStaged second("sha256:second", kActB);
  ASSERT_THAT(OpenStaged(deps(&second)), IsOk());
  clock_.Advance(kTrialWindow + base::Second);
  r = resolve("", &second);
  EXPECT_EQ(second.drops, 1);
  EXPECT_FALSE(state_.Trial);
  EXPECT_THAT(r.Notes, Contains("DISCARDING the staged configuration generation 3 revision 4: the trial window "
                                "elapsed with no proof. This device returns to the configuration it has proved."));
  EXPECT_THAT(r.Notes, Contains("the trial window of 10m0s elapsed with no proof; the configuration keeps the "
                                "attempts it has spent"));
  EXPECT_EQ(saved().Activation(kActB)->Unreached, 1);
  EXPECT_FALSE(saved().Activation(kActB)->Rejected());
}

TEST_F(TrialTest, StagedConfigurationAndTrialMustMatch) {
  bootstrap();
  FakeStaged staged("sha256:staged", kActA);
  FakeStaged stray("sha256:stray-digest-long-enough", kActB);

  // Staged without a trial.
  Resolution r = resolve("", &stray);
  EXPECT_EQ(stray.drops, 1);
  EXPECT_THAT(r.Notes[0], StartsWith("DISCARDING the staged configuration generation 3 revision 4: no trial is open, "
                                     "so nothing could ever prove it."));

  // A different object on disk.
  ASSERT_THAT(OpenStaged(deps(&staged)), IsOk());
  r = resolve("", &stray);
  EXPECT_EQ(r.Notes[0],
            "the staged configuration digests to sha256:stray-digest and the open trial is about sha256:staged; "
            "these are not the same object");
  EXPECT_EQ(stray.drops, 2);
  EXPECT_FALSE(state_.Trial);

  // Nothing on disk; a failing discard is only reported.
  ASSERT_THAT(OpenStaged(deps(&staged)), IsOk());
  r = resolve();
  EXPECT_EQ(r.Notes[0],
            "a trial is open for a staged configuration that is not on disk; closing it and keeping the configuration "
            "this device has proved");
  EXPECT_FALSE(saved().Trial);
  stray.fail_drop = true;
  r = resolve("", &stray);
  EXPECT_EQ(r.Notes[0],
            "the staged configuration generation 3 revision 4 could not be discarded (disk on fire); it is an orphan "
            "and the next resolution will reap it");
}

TEST_F(TrialTest, PeekDecidesOnlyWithoutBookkeeping) {
  FakeStaged staged("sha256:staged", kActA);
  // Nothing stored yet: nothing to recall, and nothing is written.
  auto p = Peek(deps());
  ASSERT_THAT(p, IsOk());
  EXPECT_TRUE(p->Decided);
  EXPECT_FALSE(p->Resolution->Verified);
  EXPECT_THAT(p->Resolution->Notes,
              ElementsAre("the confirmed fleet document is no longer usable: this device has no confirmed fleet "
                          "document to return to"));
  EXPECT_FALSE(exists("fleet-state.json"));

  candidate();
  const std::string before = *base::ReadFile(store_.Path("fleet-state.json"));
  p = Peek(deps());
  ASSERT_THAT(p, IsOk());
  ASSERT_TRUE(p->Decided);
  EXPECT_EQ(p->Resolution->Source, SourceCandidate);
  EXPECT_THAT(p->Resolution->Notes,
              ElementsAre("continuing the trial of fleet revision 2 from durable state (read only)"));

  EXPECT_TRUE(Peek(deps(&staged))->Decided);  // a fleet trial leaves the staged configuration alone
  clock_.Advance(kTrialWindow + base::Nanosecond);
  p = Peek(deps());
  ASSERT_THAT(p, IsOk());
  EXPECT_FALSE(p->Decided);
  EXPECT_FALSE(p->Resolution);
  EXPECT_EQ(*base::ReadFile(store_.Path("fleet-state.json")), before);

  // Rolled back: read only as well.
  resolve();
  p = Peek(deps());
  ASSERT_TRUE(p->Decided);
  EXPECT_EQ(p->Resolution->Source, SourceRollback);
  EXPECT_TRUE(p->Resolution->Notes.empty());
  EXPECT_FALSE(Peek(deps(&staged))->Decided);  // staged while no trial is open

  ASSERT_THAT(OpenStaged(deps(&staged)), IsOk());
  EXPECT_TRUE(Peek(deps(&staged))->Decided);
  EXPECT_FALSE(Peek(deps())->Decided);
  FakeStaged other("sha256:other", kActA);
  EXPECT_FALSE(Peek(deps(&other))->Decided);
}

TEST_F(TrialTest, StoredDocumentsAreVerifiedAgain) {
  bootstrap();
  state_.Confirmed.Digest = "sha256:0123456789abcdef0123";
  auto r = Recall(deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the stored confirmed document digests to " + docs_["rev1"].Digest().substr(0, 19) +
                " and this device proved sha256:0123456789ab; these are not the same object and only the proved one "
                "may be recalled");
  EXPECT_THAT(Candidate(deps()), ErrIs(ErrNoTrial));

  state_ = saved();
  fleet::Verified v2 = verified("rev2");
  ASSERT_THAT(state_.OpenTrial(&v2, clock_.Now()), IsOk());
  EXPECT_EQ(Candidate(deps()).error().message(), "fleettrial: a trial is open and its candidate is not on disk");
  ASSERT_THAT(store_.SaveCandidateDocument(docs_["rev3"]), IsOk());
  EXPECT_THAT(Candidate(deps()).error().message(), StartsWith("the candidate on disk digests to "));

  // A stored document is refused once it no longer verifies.
  fleet::FleetDocument forged = docs_["rev1"];
  forged.Nodes[0].Weight = 99;
  ASSERT_THAT(store_.SaveConfirmedDocument(forged), IsOk());
  EXPECT_THAT(Recall(deps()), ErrIs(signing::ErrDigestMismatch));
  Deps untrusted = deps();
  untrusted.Trust = nullptr;
  EXPECT_THAT(Recall(untrusted).error().message(), StartsWith("no fleet trust bundle"));
}

TEST_F(TrialTest, DepsAreCheckedFirst) {
  struct Case {
    std::function<void(Deps&)> edit;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{[](Deps& d) { d.State = nullptr; }, "fleettrial: no durable fleet state"},
                                         {[](Deps& d) { d.Store = nullptr; }, "fleettrial: no fleet store"},
                                         {[](Deps& d) { d.Now = base::Time{}; }, "fleettrial: no instant"}}) {
    Deps d = deps();
    c.edit(d);
    EXPECT_EQ(Resolve(nullptr, "", base::Error(), d).error().message(), c.want);
    EXPECT_EQ(Peek(d).error().message(), c.want);
    EXPECT_EQ(MarkApplied(d).error().message(), c.want);
    EXPECT_EQ(ChargeAttempt("x", d).Err.message(), c.want);
    EXPECT_EQ(OpenStaged(d).error().message(), c.want);
  }
  EXPECT_FALSE(exists("fleet-state.json"));
  EXPECT_THAT(MarkApplied(deps()), ErrIs(ErrNoTrial));
  EXPECT_THAT(base::Status(base::Fail(ChargeAttempt("x", deps()).Err)), ErrIs(ErrNoTrial));
  UnreachedCharge u = ChargeUnreached("x", deps());
  EXPECT_FALSE(u.EpisodeEnded);
  EXPECT_TRUE(base::Is(u.Err, ErrNoTrial));
  EXPECT_EQ(OpenStaged(deps()).error().message(), "fleettrial: nothing is staged");
}

TEST_F(TrialTest, RefusalIsNoted) {
  bootstrap();
  auto r = Resolve(nullptr, "", base::Error("fleet document signature: bad"), deps());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Notes[0], "the served fleet document was REFUSED: fleet document signature: bad");
  EXPECT_EQ(r->Source, SourceConfirmed);

  std::string other = base::Join(dir_, "elsewhere");
  fleet::Store empty{other};
  fleet::ClientState fresh = fleet::ClientState::Fresh();
  Deps d = deps();
  d.Store = &empty;
  d.State = &fresh;
  r = Resolve(nullptr, "", base::Error("no door answered"), d);
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->Verified);
  EXPECT_EQ(r->Notes.back(), "no usable fleet document (no door answered)");
}

}  // namespace
}  // namespace numir::fleettrial
