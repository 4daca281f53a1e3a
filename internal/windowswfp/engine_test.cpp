#include "internal/windowswfp/engine.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/intents.h"
#include "internal/windowswfp/wfp_guids.h"

namespace numir::windowswfp {
namespace engine_test {

using base::testing::IsOk;
using fakefwp::FakeFilter;
using fakefwp::Platform;

// A failed open is recorded as a test failure and yields null. Tests that expect Open to fail call
// WinEngine::Open themselves and look at the error.
std::unique_ptr<WinEngine> MustOpen(bool dynamic = false, bool readOnly = false,
                                    EngineOptions opts = {}) {
  auto e = WinEngine::Open(Platform::Api(), dynamic, readOnly, "", std::move(opts));
  EXPECT_THAT(e, IsOk());
  return e ? std::move(*e) : nullptr;
}

// Sorted, so that two sets of filters compare equal whatever order the platform lists them in.
// Duplicates are kept, so a filter installed twice would show as a difference.
std::vector<GUID> KeysOf(const std::vector<FakeFilter>& fs) {
  std::vector<GUID> out;
  for (const FakeFilter& f : fs) out.push_back(f.Key);
  std::sort(out.begin(), out.end());
  return out;
}

// The same order as KeysOf, which lets a rule set be compared directly with what the platform
// holds.
std::vector<GUID> SortedKeys(const Set& s) {
  std::vector<GUID> k = s.Keys();
  std::sort(k.begin(), k.end());
  return k;
}

// Matches the whole call name, so the version digit at its end has to be given.
size_t Count(const std::vector<std::string>& log, const std::string& name) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), name));
}

// Every way out of every operation leaves no page unreleased, no enumeration open and no
// transaction running.
void ExpectClean(const Platform& p) {
  // Open sessions are not looked at, because most callers still hold their engine here; the
  // failed-open test checks them separately.
  EXPECT_EQ(p.Outstanding(), 0u);
  EXPECT_EQ(p.BadFrees(), 0u);
  EXPECT_EQ(p.OpenEnumHandles(), 0u);
  EXPECT_FALSE(p.TransactionOpen());
}

// Applying the same set twice must leave the filters alone: the second run reports all rules as
// kept and none as added or removed.
TEST(EngineApply, InstallsTheSetAndASecondApplyKeepsEveryFilter) {
  Platform p;
  base::ManualClock clock;
  auto e = MustOpen(false, false, EngineOptions{&clock, {}});
  Set set = fakefwp::MustCompile(fakefwp::ConnectedIntent());

  Applied first = e->Apply(set);
  ASSERT_FALSE(first.Err) << first.Err.message();
  EXPECT_TRUE(first.Result.Committed);
  EXPECT_EQ(first.Result.Added, static_cast<int64_t>(set.Rules.size()));
  EXPECT_EQ(first.Result.Digest, set.Digest());
  EXPECT_EQ(first.Result.Session, "persistent");
  EXPECT_EQ(KeysOf(p.Filters()), SortedKeys(set));
  for (const FakeFilter& f : p.Filters()) {
    // Equality rather than a mask test, so a filter with any further flag set fails as well.
    EXPECT_EQ(f.Flags, abi::FWPM_FILTER_FLAG_PERSISTENT) << f.Name;
    EXPECT_EQ(f.SubLayer, SubLayerKey());
    ASSERT_TRUE(f.Provider.has_value());
    EXPECT_EQ(*f.Provider, ProviderKey());
  }

  // From here the log holds the second apply alone.
  p.ClearCallLog();
  Applied second = e->Apply(set);
  ASSERT_FALSE(second.Err) << second.Err.message();
  EXPECT_EQ(second.Result.Added, 0);
  EXPECT_EQ(second.Result.Removed, 0);
  EXPECT_EQ(second.Result.Kept, static_cast<int64_t>(set.Rules.size()));
  auto log = p.CallLog();
  // Rules already installed are still handed to the platform, one add call each, yet Added stays
  // 0. Added therefore counts new filters and not calls made.
  EXPECT_EQ(Count(log, "FwpmFilterAdd0"), set.Rules.size());
  EXPECT_EQ(Count(log, "FwpmFilterDeleteById0"), 0u);
  EXPECT_EQ(Count(log, "FwpmTransactionCommit0"), 1u);
  ExpectClean(p);
}

// Two intents that differ in LAN access and tunnel interface compile to sets with partly different
// keys, so the second apply has both stale filters to delete and new ones to add.
TEST(EngineApply, ReplacesStaleFiltersDeletingBeforeAddingInOneTransaction) {
  Platform p;
  auto e = MustOpen();
  Intent in = fakefwp::ConnectedIntent();
  ASSERT_FALSE(e->Apply(fakefwp::MustCompile(in)).Err);
  in.AllowLAN = true;
  in.TunnelLUID = 0x2000;
  Set next = fakefwp::MustCompile(in);
  p.ClearCallLog();
  Applied a = e->Apply(next);
  ASSERT_FALSE(a.Err) << a.Err.message();
  EXPECT_GT(a.Result.Removed, 0);
  EXPECT_EQ(KeysOf(p.Filters()), SortedKeys(next));
  auto log = p.CallLog();
  // The search runs backwards, so this is a reverse iterator whose base() points one past the
  // element found. For a log of begin, delete, delete, add, base() is at index 3, the last delete
  // is at 3 - 1 = 2, and the first add at 3 comes after it.
  auto last_delete = std::find(log.rbegin(), log.rend(), "FwpmFilterDeleteById0");
  auto first_add = std::find(log.begin(), log.end(), "FwpmFilterAdd0");
  ASSERT_NE(last_delete, log.rend());
  EXPECT_LT(std::distance(log.begin(), last_delete.base()) - 1,
            std::distance(log.begin(), first_add));
  // One begin for the whole log shows that deletions and additions share a transaction, so no
  // state between the two is ever committed.
  EXPECT_EQ(Count(log, "FwpmTransactionBegin0"), 1u);
  ExpectClean(p);
}

// A set without rules makes each installed filter of ours stale. The provider and both sublayers
// stay, which is how this differs from RemoveAll.
TEST(EngineApply, EmptySetRemovesOwnFiltersAndKeepsProviderAndSublayers) {
  Platform p;
  auto e = MustOpen();
  Set set = fakefwp::MustCompile(fakefwp::ProtectingIntent());
  ASSERT_FALSE(e->Apply(set).Err);
  Applied a = e->Apply(Set{});
  ASSERT_FALSE(a.Err) << a.Err.message();
  EXPECT_EQ(a.Result.Removed, static_cast<int64_t>(set.Rules.size()));
  EXPECT_TRUE(p.Filters().empty());
  EXPECT_TRUE(p.SubLayer(SubLayerKey()).has_value());
  EXPECT_TRUE(p.SubLayer(BootSubLayerKey()).has_value());
  EXPECT_EQ(p.Providers().size(), 1u);
}

TEST(EngineApply, AFilterGoneBetweenListingAndDeletionIsNoFailure) {
  Platform p;
  auto e = MustOpen();
  Intent in = fakefwp::ProtectingIntent();
  ASSERT_FALSE(e->Apply(fakefwp::MustCompile(in)).Err);
  // Changing the bootstrap address makes some installed filter stale, so the second apply has a
  // deletion to attempt.
  in.Bootstrap = {fakefwp::BootAt("192.0.2.2")};
  // The first delete is told the filter is already gone.
  p.FailCall("FwpmFilterDeleteById0", 1, abi::FWP_E_FILTER_NOT_FOUND);
  Applied a = e->Apply(fakefwp::MustCompile(in));
  EXPECT_FALSE(a.Err) << a.Err.message();
  EXPECT_TRUE(a.Result.Committed);
}

// Two separate refusals are covered: one for a set marked persistent, one for a single boot-time
// rule inside a set that is not.
TEST(EngineApply, DynamicSessionRefusalsComeBeforeThePlatform) {
  Platform p;
  base::ManualClock clock;
  auto e = MustOpen(true, false, EngineOptions{&clock, {}});
  Set persistent = fakefwp::MustCompile(fakefwp::ProtectingIntent());
  // Opening made calls of its own; clearing them lets the empty log below prove that the apply was
  // refused before any call.
  p.ClearCallLog();
  Applied a = e->Apply(persistent);
  EXPECT_EQ(a.Err.message(),
            "windowswfp: this is a dynamic session and the set asks for persistent objects; a "
            "dynamic session cannot install anything that outlives it");
  EXPECT_TRUE(p.CallLog().empty());
  EXPECT_FALSE(a.Result.Committed);
  // No transaction ran, so no time is reported, but the digest and session kind are filled in even
  // on a refusal.
  EXPECT_EQ(a.Result.Elapsed, base::Duration());
  EXPECT_EQ(a.Result.Digest, persistent.Digest());
  EXPECT_EQ(a.Result.Session, "dynamic");

  Rule boot{"boot/x", "boot", kOutboundTransportV4, kBlock, 5, {}};
  // The default meta does not ask for persistence, so the set as a whole passes and the rule is
  // what gets refused. That is why the message starts with the rule's ID.
  Set boot_set = *finalise({boot}, SetMeta{});
  Applied b = e->Apply(boot_set);
  ASSERT_TRUE(b.Err);
  EXPECT_EQ(b.Err.message(),
            "boot/x: a dynamic session cannot add persistent or boot-time filters");
  EXPECT_TRUE(p.Filters().empty());
  ExpectClean(p);
}

TEST(EngineApply, BootTimeRulesGoToTheBootSublayerAlone) {
  Platform p;
  auto e = MustOpen();
  Rule boot{"boot/x", "boot", kOutboundTransportV4, kBlock, 5, {}};
  SetMeta meta;
  // Marks the set persistent, yet the installed filter must carry the boot-time flag alone and not
  // the persistent flag beside it.
  meta.Persistent = true;
  ASSERT_FALSE(e->Apply(*finalise({boot}, meta)).Err);
  auto fs = p.Filters();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].Flags, abi::FWPM_FILTER_FLAG_BOOTTIME);
  EXPECT_EQ(fs[0].SubLayer, BootSubLayerKey());

  // The stand-in enforces it only while the filtering engine has not started.
  Packet pk;
  pk.Dir = kOut;
  pk.Remote = fakefwp::IP("203.0.113.9");
  pk.Protocol = 6;
  // The filter has no conditions, so the verdict depends on the platform's state alone: permitted
  // while running, blocked between Reboot and StartBFE, permitted again afterwards. The filter
  // itself is still stored at the end.
  EXPECT_TRUE(p.Classify(pk, true).Permitted);
  p.Reboot();
  EXPECT_FALSE(p.Classify(pk, true).Permitted);
  p.StartBFE();
  EXPECT_TRUE(p.Classify(pk, true).Permitted);
  EXPECT_EQ(p.Filters().size(), 1u);
}

// Each platform call that can fail inside an apply: the error names it, nothing changes, and
// nothing is left open or unreleased.
TEST(EngineApply, AFailingCallAbortsAndLeavesTheOldFilters) {
  struct Case {
    const char* call;
    uint32_t code;
  };
  // The provider and sublayer calls are listed although Open has already created those objects: an
  // apply goes through them again, so a failure there must abort it too.
  const Case cases[] = {
      {"FwpmTransactionBegin0", abi::FWP_E_TIMEOUT},
      {"FwpmProviderAdd0", abi::kErrAccessDenied},
      {"FwpmSubLayerAdd0", abi::kErrAccessDenied},
      {"FwpmFilterCreateEnumHandle0", abi::kErrInvalidParameter},
      {"FwpmFilterEnum0", abi::FWP_E_SESSION_ABORTED},
      {"FwpmFilterDeleteById0", abi::FWP_E_IN_USE},
      {"FwpmFilterAdd0", abi::FWP_E_TYPE_MISMATCH},
      {"FwpmTransactionCommit0", abi::FWP_E_TXN_ABORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // A fresh platform for each row keeps an injected failure or a leftover filter from reaching
    // the next one.
    Platform p;
    auto e = MustOpen();
    Intent in = fakefwp::ConnectedIntent();
    Set old = fakefwp::MustCompile(in);
    ASSERT_FALSE(e->Apply(old).Err);
    // Another tunnel interface changes the compiled rules, so that the apply gets as far as
    // deleting and adding filters.
    in.TunnelLUID = 0x3000;
    // Armed after the first apply has succeeded, so the failure strikes the second one.
    p.FailCall(c.call, 1, c.code);
    Applied a = e->Apply(fakefwp::MustCompile(in));
    ASSERT_TRUE(a.Err);
    EXPECT_TRUE(IsWfpError(a.Err, c.code, c.call)) << a.Err.message();
    EXPECT_NE(a.Err.message().find(c.call), std::string::npos);
    EXPECT_FALSE(a.Result.Committed);
    // For the later rows some filters were already deleted or added when the call failed. Finding
    // exactly the old keys shows that the abort undid that work.
    EXPECT_EQ(KeysOf(p.Filters()), SortedKeys(old));
    ExpectClean(p);
  }
}

// Elapsed runs from before the transaction begins to after it commits or aborts: with every
// platform call taking one millisecond it is the number of calls the apply made.
TEST(EngineApply, ElapsedCoversTheWholeTransaction) {
  for (bool fail_commit : {false, true}) {
    SCOPED_TRACE(fail_commit ? "failed commit" : "commit");
    Platform p;
    base::ManualClock clock;
    auto e = MustOpen(false, false, EngineOptions{&clock, {}});
    // The clock is attached after opening, so only calls made from here on move it.
    p.SetClock(&clock, std::chrono::milliseconds(1));
    if (fail_commit) p.FailCall("FwpmTransactionCommit0", 1, abi::FWP_E_TXN_ABORTED);
    p.ClearCallLog();
    Applied a = e->Apply(fakefwp::MustCompile(fakefwp::ConnectedIntent()));
    EXPECT_EQ(static_cast<bool>(a.Err), fail_commit);
    auto log = p.CallLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "FwpmTransactionBegin0");
    EXPECT_EQ(log.back(), fail_commit ? "FwpmTransactionAbort0" : "FwpmTransactionCommit0");
    // Reading the start time after Begin returned, or the end time before the commit or abort,
    // would each make the figure one millisecond less than the number of calls.
    EXPECT_EQ(a.Result.Elapsed.Milliseconds(), static_cast<int64_t>(log.size()));
  }
}

// Open returns no engine on failure, so there is no destructor to close the session later; Open
// has to do it before returning.
TEST(EngineOpen, AFailedProviderOrSublayerClosesTheSession) {
  for (const char* call : {"FwpmProviderAdd0", "FwpmSubLayerAdd0"}) {
    SCOPED_TRACE(call);
    Platform p;
    p.FailCall(call, 1, abi::kErrAccessDenied);
    auto e = WinEngine::Open(Platform::Api(), false, false, "");
    ASSERT_FALSE(e);
    EXPECT_TRUE(IsWfpError(e.error(), abi::kErrAccessDenied, call));
    EXPECT_EQ(p.OpenSessions(), 0);
    // In the sublayer case the provider had been accepted before the failure, so an empty list
    // means that addition was rolled back.
    EXPECT_TRUE(p.Providers().empty());
    ExpectClean(p);
  }
}

// A read-only engine leaves the platform untouched when opened, but an apply with rules creates
// the provider and both sublayers on demand.
TEST(EngineOpen, ReadOnlyCreatesNothingUntilANonEmptyApply) {
  Platform p;
  auto e = MustOpen(false, true);
  EXPECT_EQ(e->SessionKind(), "read-only");
  EXPECT_TRUE(p.Providers().empty());
  EXPECT_TRUE(p.SubLayers().empty());
  ASSERT_FALSE(e->Apply(fakefwp::MustCompile(fakefwp::ProtectingIntent())).Err);
  EXPECT_EQ(p.Providers().size(), 1u);
  EXPECT_EQ(p.SubLayers().size(), 2u);
}

// A provider made by a dynamic session disappears with that session, so persistent filters cannot
// hang on it and a persistent Open has to refuse.
TEST(EngineOpen, ADynamicSessionHoldingTheProviderRefusesPersistentUse) {
  Platform p;
  // The dynamic session is opened as process 2, so that killing this process below ends that
  // session and leaves process 1 alone.
  p.SetProcess(2);
  auto other = MustOpen(true);
  p.SetProcess(1);
  auto e = WinEngine::Open(Platform::Api(), false, false, "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "windowswfp: NUMIR's provider already exists and is NOT persistent, so persistent "
            "filters cannot be attached to it; run RemoveAll from an elevated process (or end "
            "the dynamic session that created it) and open again");
  ExpectClean(p);
  // When that session ends its objects go with it.
  p.KillProcess(2);
  EXPECT_TRUE(p.Providers().empty());
  // With the dynamic provider gone, Open creates a new one, this time with the persistent flag.
  auto again = MustOpen();
  EXPECT_TRUE(p.Providers()[0].Flags & abi::FWPM_PROVIDER_FLAG_PERSISTENT);
}

// An existing sublayer is read back: one with another weight, or without the persistent flag,
// is recreated in the same transaction, with our filters inside it put back.
TEST(EngineOpen, ASublayerWithAnotherWeightOrLifetimeIsRecreated) {
  struct Case {
    const char* name;
    uint16_t weight;
    uint16_t flags;
  };
  const Case cases[] = {
      {"low weight", 0x0100, abi::FWPM_SUBLAYER_FLAG_PERSISTENT},
      {"not persistent", kSubLayerWeight, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform p;
    Set set = fakefwp::MustCompile(fakefwp::ConnectedIntent());
    {
      // The inner scope ends this engine before the sublayer is altered, so the next Open meets
      // the changed sublayer as something left by an earlier session. The filters are persistent
      // and outlive it.
      auto e = MustOpen();
      ASSERT_FALSE(e->Apply(set).Err);
    }
    auto s = *p.SubLayer(SubLayerKey());
    // Each row changes one property and leaves the other as we set it, so either mismatch alone
    // must trigger the recreation.
    s.Weight = c.weight;
    s.Flags = c.flags;
    p.SetSubLayerForTesting(s);

    // Opening leaves our filters standing: nothing there would put them back.
    auto e = MustOpen();
    EXPECT_EQ(KeysOf(p.Filters()), SortedKeys(set));
    EXPECT_EQ(p.SubLayer(SubLayerKey())->Weight, c.weight);
    // The apply recreates the sublayer and puts the filters back in one transaction.
    Applied a = e->Apply(set);
    ASSERT_FALSE(a.Err) << a.Err.message();
    auto fixed = p.SubLayer(SubLayerKey());
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(fixed->Weight, kSubLayerWeight);
    EXPECT_EQ(fixed->Flags, abi::FWPM_SUBLAYER_FLAG_PERSISTENT);
    EXPECT_EQ(KeysOf(p.Filters()), SortedKeys(set));
    // The same set was installed before, yet all of it counts as added: replacing the sublayer
    // took the old filters along, and none was left to keep.
    EXPECT_EQ(a.Result.Added, static_cast<int64_t>(set.Rules.size()));
    ExpectClean(p);
  }
}

// The counterpart of the case above: nothing was applied, so the sublayer holds no filters that
// could be lost and Open replaces it without waiting for an apply.
TEST(EngineOpen, AnEmptySublayerOfAnotherWeightIsRecreatedAtOnce) {
  Platform p;
  { auto e = MustOpen(); }
  auto s = *p.SubLayer(BootSubLayerKey());
  s.Weight = 0x0001;
  p.SetSubLayerForTesting(s);
  auto e = MustOpen();
  EXPECT_EQ(p.SubLayer(BootSubLayerKey())->Weight, kBootSubLayerWeight);
  ExpectClean(p);
}

// A foreign sublayer above ours with a hard permit lets through what our blocks would stop;
// the stand-in shows it, and Open names it in the log.
TEST(EngineOpen, AForeignSublayerAtOrAboveOursIsReported) {
  // All foreign objects are in place before the engine opens, since the warning is given during
  // Open.
  Platform p;
  GUID foreign_provider = DeriveGUID("test: other vendor");
  GUID foreign_sub = DeriveGUID("test: other sublayer");
  p.AddForeignProvider(foreign_provider, "Other", true);
  // This weight equals kSubLayerWeight, so the case tested is a tie and not a sublayer strictly
  // above ours.
  p.AddForeignSubLayer(foreign_sub, "Other top", 0xFFFF, foreign_provider);
  FakeFilter hard;
  hard.Key = DeriveGUID("test: hard permit");
  hard.Name = "other hard permit";
  // This flag makes the permit a hard one, which a block in a lower sublayer does not override.
  hard.Flags = abi::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
  hard.Provider = foreign_provider;
  hard.Layer = keys::kLayerAleAuthConnectV4;
  hard.SubLayer = foreign_sub;
  hard.WeightType = abi::FWP_UINT64;
  hard.Weight = 10;
  hard.Action = abi::FWP_ACTION_PERMIT;
  p.AddForeignFilter(hard);

  std::vector<std::string> logged;
  auto e = MustOpen(false, false, EngineOptions{nullptr, [&](const std::string& s) {
                                                  logged.push_back(s);
                                                }});
  // Exactly one line: the foreign sublayer is named, and our own two are not reported.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(foreign_sub.String()), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("0xffff"), std::string::npos) << logged[0];

  Set set = fakefwp::MustCompile(fakefwp::ProtectingIntent());
  ASSERT_FALSE(e->Apply(set).Err);
  Packet out;
  out.Dir = kOut;
  out.Remote = fakefwp::IP("203.0.113.9");
  out.Protocol = 6;
  out.RemotePort = 443;
  // The plain evaluation knows just our rules and says blocked, while the platform weighs the
  // foreign permit as well and lets the packet through. The two may disagree once other sublayers
  // take part.
  EXPECT_TRUE(Classify(set, out).Blocked());
  EXPECT_TRUE(p.Classify(out).Permitted) << "the hard permit above ours decides";
}

// A session that was closed refuses every operation without reaching the platform.
TEST(EngineClose, OperationsAfterCloseAreRefused) {
  Platform p;
  auto e = MustOpen();
  ASSERT_THAT(e->Close(), IsOk());
  // Closing twice is allowed, and the second call reports success.
  ASSERT_THAT(e->Close(), IsOk());
  // Cleared after the close, whose own platform call would otherwise spoil the empty-log check at
  // the end.
  p.ClearCallLog();
  EXPECT_TRUE(e->Apply(fakefwp::MustCompile(fakefwp::ProtectingIntent())).Err);
  EXPECT_FALSE(e->List());
  EXPECT_TRUE(e->RemoveAll().Err);
  EXPECT_FALSE(e->AllFilters());
  EXPECT_FALSE(e->Layers());
  EXPECT_FALSE(e->SubLayers());
  EXPECT_FALSE(e->Providers());
  EXPECT_TRUE(p.CallLog().empty());
}

TEST(EngineRemoveAll, RemovesOnlyOurObjects) {
  Platform p;
  GUID foreign_provider = DeriveGUID("test: other vendor");
  p.AddForeignProvider(foreign_provider, "Other", true);
  p.AddForeignSubLayer(DeriveGUID("test: other sublayer"), "Other", 0x10, foreign_provider);
  FakeFilter f;
  f.Key = DeriveGUID("test: other filter");
  f.Provider = foreign_provider;
  f.Layer = keys::kLayerAleAuthConnectV4;
  f.SubLayer = DeriveGUID("test: other sublayer");
  f.Action = abi::FWP_ACTION_BLOCK;
  p.AddForeignFilter(f);

  auto e = MustOpen();
  // Opening created a provider and two sublayers, but Count is 0: it counts filters and leaves
  // those objects out.
  EXPECT_EQ(e->RemoveAll().Count, 0);
  // RemoveAll took our provider and sublayers away, so a new Open puts them back. The new engine
  // is opened before the assignment destroys the old one, and both sessions exist for a moment.
  e = MustOpen();
  Set set = fakefwp::MustCompile(fakefwp::ConnectedIntent());
  ASSERT_FALSE(e->Apply(set).Err);
  Removed r = e->RemoveAll();
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Count, static_cast<int64_t>(set.Rules.size()));
  // What remains is the foreign filter, its sublayer and its provider, one of each.
  ASSERT_EQ(p.Filters().size(), 1u);
  EXPECT_EQ(p.Filters()[0].Key, f.Key);
  EXPECT_EQ(p.SubLayers().size(), 1u);
  EXPECT_EQ(p.Providers().size(), 1u);
  ExpectClean(p);
}

TEST(EngineRemoveAll, AFailureRemovesNothingAndKeepsTheCount) {
  Platform p;
  auto e = MustOpen();
  Set set = fakefwp::MustCompile(fakefwp::ProtectingIntent());
  ASSERT_FALSE(e->Apply(set).Err);
  // The provider goes after the filters inside it, so failing this call tests the point where all
  // filters have already been deleted within the transaction.
  p.FailCall("FwpmProviderDeleteByKey0", 1, abi::kErrAccessDenied);
  Removed r = e->RemoveAll();
  EXPECT_TRUE(IsWfpError(r.Err, abi::kErrAccessDenied, "FwpmProviderDeleteByKey0"));
  // The count is what the transaction had deleted when it failed, even though the abort brought
  // those filters back. Err has to be read before Count is taken as a result.
  EXPECT_EQ(r.Count, static_cast<int64_t>(set.Rules.size()));
  EXPECT_EQ(KeysOf(p.Filters()), SortedKeys(set));
  ExpectClean(p);
}

TEST(EngineList, ReadsPagesWeightsAndNames) {
  Platform p;
  auto e = MustOpen();
  // More than one page of filters of ours.
  std::vector<Rule> rules;
  // Weights run from 10 to 309 and ports from 1000 to 1299, so no two rules are alike.
  for (int i = 0; i < 300; ++i) {
    rules.push_back(Rule{base::Sprintf("r/%03d", i), "test", kAleAuthConnectV4, kBlock,
                         static_cast<uint64_t>(10 + i),
                         Conds{Cond{kRemotePort, kEq, static_cast<uint64_t>(1000 + i), {}, {}}}});
  }
  ASSERT_FALSE(e->Apply(*finalise(rules, SetMeta{})).Err);
  FakeFilter eff;
  eff.Key = DeriveGUID("test: effective");
  // Longer than the limit on names that are read back: 1100 characters go in and 1024 must come
  // out.
  eff.Name = std::string(1100, 'n');
  // Added behind the engine's back, but under our provider, so List has to include it: 300 rules
  // and this one make 301.
  eff.Provider = ProviderKey();
  eff.Layer = keys::kLayerAleAuthConnectV4;
  eff.SubLayer = SubLayerKey();
  eff.Weight = 77;
  eff.EffectiveOnly = true;
  eff.Action = abi::FWP_ACTION_PERMIT;
  p.AddForeignFilter(eff);
  auto list = e->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->size(), 301u);
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const Installed& f) { return f.Key == eff.Key; });
  ASSERT_NE(it, list->end());
  // The filter is marked EffectiveOnly, and the listing must still report its weight.
  EXPECT_EQ(it->Weight, 77u);
  EXPECT_EQ(it->Name.size(), 1024u);
  EXPECT_EQ(it->Action, kPermit);
  ExpectClean(p);
}

TEST(EngineSurvey, LayersAreListedByKeyAndPrinted) {
  Platform p;
  auto e = MustOpen();
  auto layers = e->Layers();
  ASSERT_THAT(layers, IsOk());
  std::string text = LayersText(*layers);
  // Walks the eight layer values 0 to 7 and expects the key of each in the printed text.
  for (int i = 0; i < 8; ++i) {
    Layer l{static_cast<uint8_t>(i)};
    EXPECT_NE(text.find(l.Info().Key.String()), std::string::npos) << l.String();
  }
  // A field without a key is skipped.
  EXPECT_EQ((*layers)[0].Fields.size(), 8u);
  auto subs = e->SubLayers();
  ASSERT_THAT(subs, IsOk());
  // The regular and the boot-time sublayer, both made by Open.
  EXPECT_EQ(subs->size(), 2u);
  auto providers = e->Providers();
  ASSERT_THAT(providers, IsOk());
  ASSERT_EQ(providers->size(), 1u);
  EXPECT_EQ((*providers)[0].Name, "NUMIR");
  EXPECT_TRUE((*providers)[0].Persistent);
  ExpectClean(p);
}

TEST(EngineAppID, CopiesAndReleasesThePlatformsBlob) {
  Platform p;
  auto e = MustOpen();
  auto id = e->AppIDForFile("C:\\Program Files\\NUMIR\\svc.exe");
  ASSERT_THAT(id, IsOk());
  EXPECT_FALSE(id->empty());
  // Nothing is owed to the platform while id is still in use, so the result is a copy and not a
  // view of the platform's memory.
  EXPECT_EQ(p.Outstanding(), 0u);
  // The explicit length keeps the zero byte inside the string: six characters, where a plain
  // literal would end after four. A path with an embedded zero must be refused and not cut short.
  EXPECT_FALSE(e->AppIDForFile(std::string("C:\\a\0b", 6)));
  auto missing = e->AppIDForFile("relative.exe");
  ASSERT_FALSE(missing);
  // Code 2 is the system's "file not found".
  EXPECT_TRUE(IsWfpError(missing.error(), 2, "FwpmGetAppIdFromFileName0"));
}

TEST(EngineErrors, TextsAndMatching) {
  base::Error known = wfpError("FwpmFilterAdd0", 0x80320009);
  EXPECT_EQ(known.message(), "windowswfp: FwpmFilterAdd0 failed: FWP_E_ALREADY_EXISTS (0x80320009)");
  // 1764 is 0x6e4 and has no entry in the fixed table. The expected text calls platformMessage
  // itself, so the test holds on Windows and elsewhere alike.
  base::Error other = wfpError("FwpmEngineOpen0", 1764);
  EXPECT_EQ(other.message(), base::Sprintf("windowswfp: FwpmEngineOpen0 failed: %s (0x000006e4)",
                                           platformMessage(1764)));
  base::Error wrapped = base::Errorf("rule: %w", known);
  // The failure is recognised through a wrapping error, and leaving out the call name matches on
  // the code alone.
  EXPECT_TRUE(IsWfpError(wrapped, 0x80320009));
  EXPECT_TRUE(IsWfpError(wrapped, 0x80320009, "FwpmFilterAdd0"));
  EXPECT_FALSE(IsWfpError(wrapped, 0x80320009, "FwpmSubLayerAdd0"));
  EXPECT_FALSE(IsWfpError(wrapped, 0x80320003));
}

// For sets in our sublayer alone the platform's arbitration and the plain evaluation agree.
TEST(EngineDifferential, StandInVerdictEqualsClassify) {
  // The fixed seed gives the same sequence of draws on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(4301);
  const char* addrs[] = {"10.1.2.3", "192.0.2.1", "198.51.100.7", "224.0.0.251",
                         "255.255.255.255", "2001:db8::7", "fe80::1", "ff02::1", "77.88.1.1"};
  for (int round = 0; round < 12; ++round) {
    Platform p;
    auto e = MustOpen();
    std::vector<Rule> rules;
    // Between 3 and 12 rules.
    int n = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      Rule r;
      r.ID = base::Sprintf("d/%d", i);
      r.Reason = "diff";
      r.Layer = Layer{static_cast<uint8_t>(rng() % 4)};
      r.Action = rng() % 2 ? kPermit : kBlock;
      // Weights span 1 to 5, so with six or more rules at least two share one.
      r.Weight = 1 + rng() % 5;
      std::vector<Cond> cs;
      if (rng() % 2) cs.push_back(Cond{kProtocol, kEq, rng() % 2 ? 6u : 17u, {}, {}});
      if (rng() % 2) cs.push_back(Cond{kRemotePort, kEq, rng() % 2 ? 53u : 443u, {}, {}});
      if (rng() % 3 == 0) cs.push_back(Cond{kFlags, kFlagsAllSet, kFlagIsLoopback, {}, {}});
      // The same interface that the packets below carry when they are not loopback, so the
      // condition can match.
      if (rng() % 3 == 0) cs.push_back(Cond{kLocalInterface, kEq, 0x1000, {}, {}});
      // One of the two at most: they share the platform's field.
      if (uint64_t pick = rng() % 4; pick == 0) {
        cs.push_back(Cond{kICMPType, kEq, 135, {}, {}});
      } else if (pick == 1) {
        cs.push_back(Cond{kLocalPort, kEq, 68, {}, {}});
      }
      if (rng() % 4 == 0) cs.push_back(Cond{kAppID, kEq, 0, {}, fakefwp::ServiceAppID()});
      if (rng() % 3 == 0) {
        // The prefix has to be of the layer's address family.
        bool v6 = r.Layer.V6();
        auto pfx = base::ParsePrefix(v6 ? "2001:db8::/32" : "10.0.0.0/8");
        cs.push_back(Cond{kRemoteAddress, kEq, 0, *pfx, {}});
      }
      r.Conds = Conds(std::move(cs));
      rules.push_back(std::move(r));
    }
    auto set = finalise(rules, SetMeta{});
    ASSERT_THAT(set, IsOk());
    ASSERT_FALSE(e->Apply(*set).Err);
    for (const char* a : addrs) {
      bool v6 = fakefwp::IP(a).Is6();
      for (uint8_t proto : {uint8_t{6}, uint8_t{17}, uint8_t(v6 ? 58 : 1)}) {
        // The port also selects the other fields: 53 goes with ICMP type 135, local port 68 and
        // the service's app ID, 443 with type 8, port 50000 and a foreign ID. Each of those
        // conditions is thus met by some packets and missed by others. Nine addresses, three
        // protocols, two ports, loopback or not and two directions make 216 packets a round.
        for (uint16_t port : {uint16_t{53}, uint16_t{443}}) {
          for (bool loop : {false, true}) {
            for (Direction d : {kOut, kIn}) {
              Packet pk;
              pk.Dir = d;
              pk.Remote = fakefwp::IP(a);
              pk.Protocol = proto;
              bool icmp = proto == 1 || proto == 58;
              pk.RemotePort = icmp ? 0 : port;
              // The platform reports an ICMP type in the local-port field.
              pk.ICMPType = icmp ? (port == 53 ? 135 : 8) : 0;
              pk.LocalPort = icmp ? pk.ICMPType : (port == 53 ? 68 : 50000);
              pk.AppID = port == 53 ? fakefwp::ServiceAppID() : std::vector<uint8_t>{1, 2};
              pk.Loopback = loop;
              // Loopback packets come from another interface, so the interface condition fails for
              // them.
              pk.Interface = loop ? 1 : 0x1000;
              Verdict want = Classify(*set, pk);
              fakefwp::FakeVerdict got = p.Classify(pk);
              EXPECT_EQ(got.Permitted, !want.Blocked()) << pk.String() << " " << want.String();
            }
          }
        }
      }
    }
  }
}

}  // namespace engine_test
}  // namespace numir::windowswfp
