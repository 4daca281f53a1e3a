#include "internal/windowswfp/guard.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/intents.h"

namespace numir::windowswfp {
namespace guard_test {

using base::testing::IsOk;
using fakefwp::Platform;

// The unnamed parameter makes callers have a Platform before opening, although the engine reaches
// it through the static table. A failed open is recorded and yields null.
std::unique_ptr<WinEngine> OpenOn(Platform&) {
  auto e = WinEngine::Open(Platform::Api(), false, false, "");
  EXPECT_THAT(e, IsOk());
  return e ? std::move(*e) : nullptr;
}

TEST(GuardRefusals, ReapplyingBeforeAnythingWasAppliedReachesNoEngine) {
  Platform p;
  auto e = OpenOn(p);
  Guard g(e.get());
  // Opening the engine may already have called the platform; the log is emptied so that the check
  // after the loop speaks of the refused operations alone.
  p.ClearCallLog();
  struct Case {
    const char* text;
    std::function<Applied()> op;
  };
  const Case cases[] = {
      {"windowswfp: SetTunnel before anything was applied", [&] { return g.SetTunnel(7); }},
      {"windowswfp: SetNodeEndpoints before anything was applied",
       [&] { return g.SetNodeEndpoints({}); }},
      {"windowswfp: SetAllowLAN before anything was applied", [&] { return g.SetAllowLAN(true); }},
      {"windowswfp: Repair before anything was applied", [&] { return g.Repair(); }},
      {"windowswfp: UpdatePolicy before anything was applied",
       [&] { return g.UpdatePolicy(PolicyView{"none", "", "", {}}); }},
  };
  for (const Case& c : cases) {
    Applied a = c.op();
    EXPECT_EQ(a.Err.message(), c.text);
    EXPECT_FALSE(a.Result.Committed);
  }
  EXPECT_TRUE(p.CallLog().empty());

  // Without an engine, Apply still compiles first, so it needs a valid intent to get as far as the
  // platform error. Status has no error to return and reports the session as "none".
  Guard none(nullptr);
  const std::string only = "windowswfp: the Windows Filtering Platform exists only on Windows";
  EXPECT_EQ(none.Apply(fakefwp::ProtectingIntent()).Err.message(), only);
  EXPECT_EQ(none.DisableProtection().Err.message(), only);
  EXPECT_EQ(none.RemoveAllNumirFilters().Err.message(), only);
  EXPECT_EQ(none.Drift().error().message(), only);
  EXPECT_EQ(none.Status().Session, "none");
}

TEST(GuardStatus, AFreshGuardReportsWhatAnEarlierRunLeft) {
  Platform p;
  auto e = OpenOn(p);
  Set left = fakefwp::MustCompile(fakefwp::ProtectingIntent());
  // Applied through the engine and not through the guard, which therefore has no record of these
  // filters, as after a restart of the service.
  ASSERT_FALSE(e->Apply(left).Err);
  Guard g(e.get());
  Status s = g.Status();
  EXPECT_EQ(s.State, "disabled");
  EXPECT_FALSE(s.Protecting);
  EXPECT_EQ(s.Rules, 0);
  EXPECT_EQ(s.Digest, "e3b0c44298fc");
  EXPECT_EQ(s.LastApply, "");
  EXPECT_EQ(s.Session, "persistent");
  EXPECT_EQ(s.Installed, static_cast<int64_t>(left.Rules.size()));
  // Measured against an empty record, each installed filter is one to remove and one not
  // recognised.
  EXPECT_EQ(s.Drift, base::Sprintf("add=0 remove=%d keep=0 (of which unrecognised=%d)",
                                   left.Rules.size(), left.Rules.size()));
}

// Protection is reported from the filters the engine lists, not from the recorded set.
TEST(GuardStatus, ProtectingFollowsTheInstalledBlockAllFilters) {
  struct Case {
    const char* name;
    std::function<void(Platform&, Guard&)> damage;
  };
  // Builds the key from the same text as the rule's id. If the naming changed, the deletions below
  // would find nothing and their assertions would fail.
  auto block_all_key = [](Layer l) { return DeriveGUID("filter:block-all/" + l.String()); };
  const Case cases[] = {
      {"everything removed", [](Platform&, Guard& g) { ASSERT_FALSE(g.RemoveAllNumirFilters().Err); }},
      {"one block-all gone",
       [&](Platform& p, Guard&) { ASSERT_TRUE(p.DeleteFilterByKey(block_all_key(kAleAuthRecvAcceptV6))); }},
      {"one block-all turned into a permit",
       [&](Platform& p, Guard&) {
         // Puts the filter back with its key and the rest of its fields as they were and the
         // action alone changed, so a check by key would still count it as present.
         GUID k = block_all_key(kAleAuthConnectV4);
         fakefwp::FakeFilter f;
         for (const auto& have : p.Filters()) {
           if (have.Key == k) f = have;
         }
         ASSERT_TRUE(p.DeleteFilterByKey(k));
         f.Action = abi::FWP_ACTION_PERMIT;
         p.AddForeignFilter(f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform p;
    auto e = OpenOn(p);
    Guard g(e.get());
    Intent in = fakefwp::ConnectedIntent();
    ASSERT_FALSE(g.Apply(in).Err);
    Status before = g.Status();
    EXPECT_TRUE(before.Protecting);
    EXPECT_EQ(before.Drift, "");
    auto prot = g.Protected();
    ASSERT_THAT(prot, IsOk());
    EXPECT_TRUE(*prot);

    c.damage(p, g);
    Status after = g.Status();
    // The state comes from the record, which the damage did not touch; the protection flag comes
    // from the listing and must differ.
    EXPECT_EQ(after.State, "connected");
    EXPECT_FALSE(after.Protecting);
    EXPECT_NE(after.Drift, "");
    EXPECT_FALSE(*g.Protected());

    // Repair compiles the recorded intent again, so it needs no knowledge of what was damaged.
    ASSERT_FALSE(g.Repair().Err);
    Status repaired = g.Status();
    EXPECT_TRUE(repaired.Protecting);
    EXPECT_EQ(repaired.Drift, "");
    EXPECT_EQ(repaired.Installed, repaired.Rules);
  }
}

TEST(GuardStatus, AnUnreadableEngineClaimsNoProtection) {
  Platform p;
  auto e = OpenOn(p);
  Guard g(e.get());
  ASSERT_FALSE(g.Apply(fakefwp::ConnectedIntent()).Err);
  // Set after the apply has succeeded, so the failure meets the listing that Status makes.
  p.FailCall("FwpmFilterEnum0", 1, abi::kErrAccessDenied);
  Status s = g.Status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_FALSE(s.Protecting);
  EXPECT_EQ(s.Installed, 0);
  EXPECT_EQ(s.Drift, "unreadable: " + wfpError("FwpmFilterEnum0", abi::kErrAccessDenied).message());
  // The enumeration handle has to be closed on the failing path as well.
  EXPECT_EQ(p.OpenEnumHandles(), 0u);
}

TEST(GuardStatus, AfterRemoveAllTheDriftCountsEveryRuleToAdd) {
  Platform p;
  auto e = OpenOn(p);
  Guard g(e.get());
  ASSERT_FALSE(g.Apply(fakefwp::ConnectedIntent()).Err);
  Removed r = g.RemoveAllNumirFilters();
  ASSERT_FALSE(r.Err);
  Status s = g.Status();
  EXPECT_EQ(s.Installed, 0);
  // The removal left the recorded set in place, so its rules are the ones counted as missing.
  EXPECT_EQ(s.Drift, base::Sprintf("add=%d remove=0 keep=0 (of which unrecognised=0)", s.Rules));
}

TEST(GuardChanges, TunnelPolicyAndFailuresKeepTheRecordedState) {
  Platform p;
  auto e = OpenOn(p);
  Guard g(e.get());
  ASSERT_FALSE(g.Apply(fakefwp::ConnectedIntent()).Err);

  // Dropping the tunnel has to take its permits along as well as change the state, so the compiled
  // rules are searched by reason.
  ASSERT_FALSE(g.SetTunnel(0).Err);
  EXPECT_EQ(g.intent().State, "protecting");
  for (const Rule& r : g.set().Rules) EXPECT_NE(r.Reason, "tunnel") << r.ID;
  ASSERT_FALSE(g.SetTunnel(0x1000).Err);
  EXPECT_EQ(g.intent().State, "connected");

  Status before = g.Status();
  Applied bad = g.UpdatePolicy(PolicyView{"bogus", "", "", {}});
  ASSERT_TRUE(bad.Err);
  // Finding the text at position 0 makes this a prefix check; the compiler's own message follows
  // and is left open.
  EXPECT_EQ(bad.Err.message().rfind(
                "windowswfp: the new policy does not compile, so the installed one stands: ", 0),
            0u);
  EXPECT_EQ(g.Status().Digest, before.Digest);

  auto old_nodes = g.intent().NodeEndpoints;
  // The new node needs a filter that is not there yet, so the change is sure to reach the failing
  // add.
  p.FailCall("FwpmFilterAdd0", 1, abi::kErrAccessDenied);
  Applied failed = g.SetNodeEndpoints({fakefwp::NodeAt("203.0.113.50")});
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(g.intent().NodeEndpoints.size(), old_nodes.size());
  // Works from the intent that was kept, so an empty drift and the old endpoint count show that
  // the refused node left no trace.
  ASSERT_FALSE(g.Repair().Err);
  EXPECT_EQ(g.Status().Drift, "");
  EXPECT_EQ(g.Status().NodeEndpoints, static_cast<int64_t>(old_nodes.size()));
}

TEST(GuardDisable, RemovesWhatAnEarlierRunLeftAndRecordsDisabled) {
  Platform p;
  auto e = OpenOn(p);
  Set left = fakefwp::MustCompile(fakefwp::ProtectingIntent());
  ASSERT_FALSE(e->Apply(left).Err);
  base::ManualClock clock;
  Guard g(e.get(), &clock);
  p.SetClock(&clock, std::chrono::milliseconds(1));
  p.ClearCallLog();
  Applied d = g.DisableProtection();
  ASSERT_FALSE(d.Err) << d.Err.message();
  // The guard never applied these filters, so the count shows that disabling removes what the
  // platform holds and not what was recorded.
  EXPECT_EQ(d.Result.Removed, static_cast<int64_t>(left.Rules.size()));
  EXPECT_EQ(d.Result.Elapsed.Milliseconds(), static_cast<int64_t>(p.CallLog().size()));
  Status s = g.Status();
  EXPECT_EQ(s.State, "disabled");
  EXPECT_EQ(s.Rules, 0);
  // Disabling records a result without a digest, hence nothing between the equals sign and the
  // bracket.
  EXPECT_NE(s.LastApply.find("session=persistent committed=true digest=)"), std::string::npos)
      << s.LastApply;
  EXPECT_TRUE(p.Filters().empty());
}

// An engine whose listing waits until the test lets it go.
class HeldEngine : public Engine {
 public:
  explicit HeldEngine(Engine* inner) : inner_(inner) {}
  Applied Apply(const Set& s) override { return inner_->Apply(s); }
  base::Status Close() override { return inner_->Close(); }
  // The flag is cleared before waiting, so one listing is held and later ones pass. That also
  // matters for the promises, which can be fulfilled just once; a test needs a new engine for each
  // round.
  base::Result<std::vector<Installed>> List() override {
    if (hold_) {
      hold_ = false;
      entered_.set_value();
      release_.get_future().wait();
    }
    return inner_->List();
  }
  Removed RemoveAll() override { return inner_->RemoveAll(); }
  std::string SessionKind() override { return inner_->SessionKind(); }

  std::atomic<bool> hold_{false};
  std::promise<void> entered_;
  std::promise<void> release_;

 private:
  Engine* inner_;
};

// Status and Drift list the engine after releasing the guard's lock: while one of them waits
// inside the engine, changes still go through.
TEST(GuardConcurrency, StatusAndDriftReadTheEngineOutsideTheLock) {
  for (bool use_status : {true, false}) {
    SCOPED_TRACE(use_status ? "Status" : "Drift");
    Platform p;
    auto e = OpenOn(p);
    HeldEngine held(e.get());
    Guard g(&held);
    ASSERT_FALSE(g.Apply(fakefwp::ProtectingIntent()).Err);
    // Set after the first apply, so that the reader's listing is the one to wait.
    held.hold_ = true;
    auto entered = held.entered_.get_future();
    std::thread reader([&] {
      if (use_status) {
        EXPECT_EQ(g.Status().State, "protecting");
      } else {
        EXPECT_THAT(g.Drift(), IsOk());
      }
    });
    // From here the reader is known to be inside the engine's listing, so the change started next
    // truly overlaps with it.
    entered.wait();
    auto change = std::async(std::launch::async, [&] { return g.SetAllowLAN(true); });
    // The time limit turns a guard that kept its lock while listing into a failed check instead of
    // a test that hangs.
    bool done = change.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The reader is released and joined before the assertion, because an early return with a
    // thread still joinable would end the whole process.
    held.release_.set_value();
    reader.join();
    ASSERT_TRUE(done) << "the change waited for the reader's listing";
    EXPECT_FALSE(change.get().Err);
    EXPECT_TRUE(g.intent().AllowLAN);
  }
}

}  // namespace guard_test
}  // namespace numir::windowswfp
