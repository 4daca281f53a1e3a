#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/durable/durable_testing.h"

namespace numir::clientflow {
namespace core_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using testutil::TempDir;

class NamedAdapter : public carrier::Adapter {
 public:
  explicit NamedAdapter(std::string f) : family_(std::move(f)) {}
  std::string Family() const override { return family_; }
  std::string L4() const override { return "tcp"; }
  base::Result<std::shared_ptr<carrier::Carrier>> Start(const base::Context&, const carrier::Spec&) override {
    return base::Fail(base::Error("not started in these tests"));
  }
  base::Status Validate(const base::json::Raw&) override { return base::Ok(); }

 private:
  std::string family_;
};

TEST(BuildCapabilities, FollowsTheRegisteredFamilies) {
  const std::vector<std::string> base{"awg.v1", "awg.v2", "awg.opaque.v1", "ntls.v1", "ntls.v2"};
  struct Case {
    std::vector<std::string> families;
    std::vector<std::string> extra;
  } cases[] = {
      {{}, {}},
      {{"xhttp"}, {"xray.xhttp.v1"}},
      {{"vision"}, {"xray.v1", "xa1.desktop.v1"}},
      {{"xhttp", "vision", "web"}, {"xray.v1", "xray.xhttp.v1", "xa1.desktop.v1"}},
  };
  for (const Case& c : cases) {
    carrier::Registry reg;
    for (const auto& f : c.families) reg.Register(std::make_shared<NamedAdapter>(f));
    std::vector<std::string> want = base;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(BuildCapabilities(reg), want) << c.families.size();
  }
  // A new list every time: changing one leaves the next alone.
  carrier::Registry reg;
  auto first = BuildCapabilities(reg);
  first.push_back("x");
  EXPECT_EQ(BuildCapabilities(reg), base);
}

TEST(ReasonOf, JsonMemberThenBareWordThenRefused) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"(door d1: HTTP 503: {"reason":"service-busy","message":"later"})", "service-busy"},
      {R"(HTTP 403: {"reason":""})", "refused"},
      {R"(HTTP 403: {"reason":"unterminated)", "refused"},
      // The JSON form wins even when a bare word comes first.
      {R"(reason:early {"reason":"late"})", "late"},
      {"refused [reason: peer-not-admitted] by door", "peer-not-admitted"},
      {"refused {reason:device_clock}", "device_clock"},
      {"reason: spaced-out", "spaced-out"},
      // Written with a blank the member is neither form.
      {R"(HTTP 403: {"reason": "with-blank"})", "refused"},
      {"no code at all", "refused"},
      {"", "refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(reasonOf(c.text), c.want) << c.text;
  EXPECT_EQ(reasonOf(base::Errorf("fetch: %w", base::Error(R"({"reason":"peer-not-admitted"})"))),
            "peer-not-admitted");
}

TEST(RouteNotHere, OnlyABare404) {
  const base::Error bare("HTTP 404: not found");
  const base::Error coded(R"(HTTP 404: {"reason":"unknown-device"})");
  struct Case {
    int status;
    base::Error err;
    bool want;
  } cases[] = {
      {404, bare, true}, {404, coded, false}, {404, base::Error(), false}, {403, bare, false}, {500, bare, false},
  };
  for (const Case& c : cases) EXPECT_EQ(routeNotHere(c.status, c.err), c.want) << c.status << " " << c.err.message();
}

TEST(DigestPrefix, SixteenHexDigitsLowerCased) {
  struct Case {
    std::string digest, want;
  } cases[] = {
      {"sha256:ABCDEF0123456789AB", "abcdef0123456789"},
      {"0123456789abcdef0123", "0123456789abcdef"},
      {"sha256:0123456789abcde", ""},      // 15 after the prefix
      {"sha256:0123456789abcdeg00", ""},   // a letter past f
      {"sha256:0123-56789abcdef0", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(digestPrefix(c.digest), c.want) << c.digest;
}

TEST(ClientDiag, DigestAndIdentityOfTheActiveRecord) {
  TempDir dir;
  Client c{clientSettings{.Dir = dir.path()}};
  EXPECT_EQ(c.DiagDigest(), "");
  EXPECT_EQ(c.DiagIdentity().publicationRevision, 0u);

  Adopted durable;
  durable.Digest = "sha256:1111111111111111ffff";
  durable.PublicationRevision = 7;
  const std::string body = R"({"issuedAt":"2026-01-02T03:04:05Z","other":1})";
  durable.Body.assign(body.begin(), body.end());
  ASSERT_THAT(writeJSONPrivate(dir.Join("adopted.json"), durable), IsOk());
  EXPECT_EQ(c.DiagDigest(), "1111111111111111");
  auto di = c.DiagIdentity();
  EXPECT_EQ(di.publicationRevision, 7u);
  EXPECT_EQ(di.issuedAt, base::Time::FromUnix(1767323045));

  // A staged configuration is the one that runs; a body that does not decode gives no instant.
  Adopted staged;
  staged.Digest = "sha256:2222222222222222";
  staged.PublicationRevision = 8;
  staged.Body = {'n', 'o', 't', ' ', 'j', 's', 'o', 'n'};
  ASSERT_THAT(writeJSONPrivate(dir.Join("adopted-candidate.json"), staged), IsOk());
  EXPECT_EQ(c.DiagDigest(), "2222222222222222");
  di = c.DiagIdentity();
  EXPECT_EQ(di.publicationRevision, 8u);
  EXPECT_TRUE(di.issuedAt.IsZero());
}

TEST(ClientStaged, DamagedOrEmptyStagedFileIsDiscarded) {
  TempDir dir;
  std::vector<std::string> logs;
  Client c{clientSettings{.Dir = dir.path(), .Log = [&](const std::string& l) { logs.push_back(l); }}};

  ASSERT_THAT(base::WriteFile(dir.Join("adopted-candidate.json"), "{not json", 0600), IsOk());
  EXPECT_FALSE(c.loadStaged().has_value());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("the staged configuration is unreadable and has been discarded: ")) << logs[0];
  EXPECT_FALSE(base::Stat(dir.Join("adopted-candidate.json")));

  Adopted empty;
  empty.Generation = 3;
  ASSERT_THAT(writeJSONPrivate(dir.Join("adopted-candidate.json"), empty), IsOk());
  EXPECT_FALSE(c.loadStaged().has_value());
  EXPECT_EQ(logs.size(), 1u);  // silently
  EXPECT_FALSE(base::Stat(dir.Join("adopted-candidate.json")));

  // A damaged durable file reads as nothing held.
  ASSERT_THAT(base::WriteFile(dir.Join("adopted.json"), "[1,", 0600), IsOk());
  EXPECT_EQ(c.loadAdopted().Digest, "");
}

TEST(AdoptedRecord, WrittenFormKeepsItsKeysAndAlwaysTheInstants) {
  Adopted a;
  a.Generation = 4;
  a.Revision = 2;
  a.Digest = "sha256:ab";
  auto text = base::json::Marshal(a);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"generation":4,"revision":2,"publicationRevision":0,"digest":"sha256:ab","trustBundleVersion":0,)"
            R"("lineageFloor":{"position":{"lineage":{"clusterId":"","issuerEpoch":0,"instance":""},"counter":0},)"
            R"("highestEpochSeen":0},"legacyWindow":{"openedAt":"0001-01-01T00:00:00Z","closedAt":"0001-01-01T00:00:00Z"},)"
            R"("provenAt":"0001-01-01T00:00:00Z"})");
}

TEST(ClientIdentity, NotRegisteredUnlessAWholeIdentityIsStored) {
  TempDir dir;
  Client c{clientSettings{.Dir = dir.path()}};
  EXPECT_THAT(c.LoadIdentity(), ErrIs(ErrNotRegistered));
  EXPECT_EQ(c.LoadIdentity().error().message(), "this device is not registered");

  Identity pending;
  pending.DeviceKeyPrivate = "a2V5";
  pending.TunnelKeyPrivate = "a2V5";
  ASSERT_THAT(writeJSONPrivate(dir.Join("identity.json"), pending), IsOk());
  EXPECT_THAT(c.LoadIdentity(), ErrIs(ErrNotRegistered));

  ASSERT_THAT(base::WriteFile(dir.Join("identity.json"), "{\"clientId\":", 0600), IsOk());
  auto corrupt = c.LoadIdentity();
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(base::Is(corrupt.error(), ErrNotRegistered)) << corrupt.error().message();
  EXPECT_FALSE(c.Registered());

  pending.ClientID = "c-1";
  ASSERT_THAT(writeJSONPrivate(dir.Join("identity.json"), pending), IsOk());
  ASSERT_TRUE(c.LoadIdentity());
  EXPECT_EQ(c.LoadIdentity()->ClientID, "c-1");
  EXPECT_EQ(c.IdentitySource(), "no_vault");
}

const std::vector<std::string> kResetRemoves{
    "identity.json",    "adopted.json", "adopted-candidate.json", "fleet-document.json", "fleet-state.json",
    "doors.json",       "identity.json.tmp", "unknown-device.json", "walk-failed.json", "enrolled-as.json"};

TEST(ClientReset, RemovesItsFilesAndRearmsTheRestore) {
  TempDir dir;
  Client c{clientSettings{.Dir = dir.path()}};
  EXPECT_THAT(c.Reset(), IsOk());  // an empty directory

  const std::vector<std::string> kept{"readmitted.json", "authority.json", "doorsync.json", "catalogue.json"};
  for (const auto& f : kResetRemoves) ASSERT_THAT(base::WriteFile(dir.Join(f), "{}", 0600), IsOk());
  for (const auto& f : kept) ASSERT_THAT(base::WriteFile(dir.Join(f), "{}", 0600), IsOk());
  EXPECT_EQ(c.IdentitySource(), "no_vault");
  ASSERT_TRUE(c.vault.done());
  EXPECT_THAT(c.Reset(), IsOk());
  for (const auto& f : kResetRemoves) EXPECT_FALSE(base::Stat(dir.Join(f))) << f;
  for (const auto& f : kept) EXPECT_TRUE(base::Stat(dir.Join(f))) << f;
  EXPECT_FALSE(c.vault.done());
  EXPECT_EQ(c.vault.source(), "");
  EXPECT_FALSE(c.Registered());
  EXPECT_TRUE(c.vault.done());  // the load ran the restore again
}

// A write of the identity that died before its rename leaves the durable writer's
// temporary, keys and all; Reset removes it and nothing that merely looks like one.
TEST(ClientReset, RemovesTheTemporariesOfTheIdentityWriter) {
  TempDir dir;
  Client c{clientSettings{.Dir = dir.path()}};
  Identity id;
  id.ClientID = "c-1";
  id.DeviceKeyPrivate = "device-private-key";
  id.TunnelKeyPrivate = "tunnel-private-key";
  // The writer's own temporary, kept as a crash between its write and its rename keeps it.
  std::string temp, bytes;
  durable::SetStepHookForTesting([&](durable::Step step, const std::string& t) -> base::Error {
    if (step != durable::StepRename) return {};
    temp = t;
    bytes = base::ReadFile(t).value_or("");
    return base::NewError("the process died here");
  });
  EXPECT_FALSE(writeJSONPrivate(dir.Join("identity.json"), id));
  durable::SetStepHookForTesting(nullptr);
  ASSERT_FALSE(temp.empty());
  ASSERT_NE(bytes.find("tunnel-private-key"), std::string::npos);
  ASSERT_THAT(base::WriteFile(temp, bytes, 0600), IsOk());
  ASSERT_EQ(base::Dir(temp), dir.path());

  const std::vector<std::string> kept{".identity.json.", ".identity.json.12a", "identity.json.123",
                                      ".adopted.json.123", ".identity.json.d"};
  for (const auto& f : kept) ASSERT_THAT(base::WriteFile(dir.Join(f), "{}", 0600), IsOk());
  ASSERT_THAT(base::WriteFile(dir.Join(".identity.json.0042"), bytes, 0600), IsOk());
  EXPECT_THAT(c.Reset(), IsOk());
  EXPECT_FALSE(base::Stat(temp)) << temp;
  EXPECT_FALSE(base::Stat(dir.Join(".identity.json.0042")));
  for (const auto& f : kept) EXPECT_TRUE(base::Stat(dir.Join(f))) << f;
}

TEST(ClientReset, StopsAtTheFirstRealFailureInOrder) {
  // A file that cannot be removed at each position: the ones before it are gone, it and the
  // ones after it stay.
  for (size_t stuck = 0; stuck < kResetRemoves.size(); ++stuck) {
    TempDir dir;
    Client c{clientSettings{.Dir = dir.path()}};
    for (size_t i = 0; i < kResetRemoves.size(); ++i) {
      if (i == stuck) {
        // A non-empty directory in place of the file: its removal fails for real.
        ASSERT_THAT(base::MkdirAll(dir.Join(kResetRemoves[i]) + "/inner", 0700), IsOk());
      } else {
        ASSERT_THAT(base::WriteFile(dir.Join(kResetRemoves[i]), "{}", 0600), IsOk());
      }
    }
    EXPECT_FALSE(c.Reset()) << kResetRemoves[stuck];
    for (size_t i = 0; i < kResetRemoves.size(); ++i) {
      EXPECT_EQ(bool(base::Stat(dir.Join(kResetRemoves[i]))), i >= stuck) << stuck << " " << kResetRemoves[i];
    }
    // The locks were let go.
    EXPECT_TRUE(c.cfgSync.tryConfig());
    EXPECT_TRUE(c.cfgSync.tryState());
  }
}

TEST(LockMuCtx, FreeLockIsTakenWhateverTheContext) {
  ctxMutex m;
  auto cc = base::WithCancel(base::Background());
  cc.cancel();
  EXPECT_THAT(lockMuCtx(m, cc.ctx, "the configuration lock"), IsOk());
  m.unlock();
  EXPECT_THAT(lockMuCtx(m, base::Background(), "the configuration lock"), IsOk());
  m.unlock();
}

TEST(LockMuCtx, GivesUpAtTheContextsEndWithTheLocksName) {
  ctxMutex m;
  m.lock();
  struct Case {
    bool deadline;
    std::string want;
  } cases[] = {
      {false, "sync abandoned before the configuration lock: context canceled"},
      {true, "sync abandoned before the configuration lock: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    base::CancelableContext cc = c.deadline ? base::WithTimeout(base::Background(), 60 * base::Millisecond)
                                            : base::WithCancel(base::Background());
    std::thread canceller;
    if (!c.deadline) canceller = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      cc.cancel();
    });
    auto r = lockMuCtx(m, cc.ctx, "the configuration lock");
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(base::Is(r.error(), c.deadline ? base::ErrDeadlineExceeded : base::ErrCanceled));
    EXPECT_EQ(ownerDeadline(cc.ctx), c.deadline);
  }
  EXPECT_FALSE(ownerDeadline(base::Background()));
  m.unlock();
}

TEST(LockMuCtx, WaitsForTheHolderWhileTheContextLives) {
  ctxMutex m;
  m.lock();
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    released = true;
    m.unlock();
  });
  auto cc = base::WithTimeout(base::Background(), 10 * base::Second);
  EXPECT_THAT(lockMuCtx(m, cc.ctx, "the device-state lock"), IsOk());
  EXPECT_TRUE(released.load());
  m.unlock();
  holder.join();
}

// A hold owns its lock once: a move hands it on, the moved-from hold and a second release
// let go of nothing, a hold assigned over lets go of what it held, and a hold that goes
// releases its lock.
TEST(ConfigSyncHold, OwnsItsLockOnce) {
  configSync s, t;
  {
    auto first = s.holdConfig(base::Background());
    ASSERT_THAT(first, IsOk());
    configSync::configHeld moved = std::move(*first);
    first->release();  // moved from: holds nothing
    EXPECT_FALSE(s.tryConfig());
    moved.release();
    auto other = s.tryConfig();
    ASSERT_TRUE(other);
    moved.release();  // released already: must not free the lock other holds
    std::thread([&] { EXPECT_FALSE(s.tryConfig()); }).join();

    auto mine = s.tryState();
    auto theirs = t.tryState();
    ASSERT_TRUE(mine && theirs);
    *mine = std::move(*theirs);
    EXPECT_TRUE(s.tryState());   // let go by the assignment
    EXPECT_FALSE(t.tryState());  // now held through mine
    theirs.reset();
    EXPECT_FALSE(t.tryState());
  }
  EXPECT_TRUE(s.tryConfig());
  EXPECT_TRUE(t.tryState());

  auto held = s.tryState();
  ASSERT_TRUE(held);
  auto cc = base::WithTimeout(base::Background(), 20 * base::Millisecond);
  auto waited = s.holdState(cc.ctx);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "sync abandoned before the device-state lock: " + cc.ctx.Err().message());
}

TEST(HoldState, ReleaseRunsOnce) {
  Client c;
  auto release = c.holdState(base::Background());
  ASSERT_TRUE(release);
  EXPECT_FALSE(c.cfgSync.tryState());
  (*release)();
  (*release)();  // a second call must not unlock a lock someone else took since
  auto taken = c.cfgSync.tryState();
  ASSERT_TRUE(taken);
  (*release)();
  std::thread([&] { EXPECT_FALSE(c.cfgSync.tryState()); }).join();
  taken.reset();
}

TEST(OfflineUnderContext, GivesUpWhileASyncHoldsTheState) {
  TempDir dir;
  Client c{clientSettings{.Dir = dir.path()}};
  auto sync = c.cfgSync.holdState(base::Background());
  auto cc = base::WithTimeout(base::Background(), 60 * base::Millisecond);
  auto r = c.Offline(cc.ctx);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, ErrIs(ErrSynchronising));
  EXPECT_EQ(r.error().message(), "clientflow: the configuration is being synchronised: context deadline exceeded");
  sync->release();
}

TEST(OfflineUnderContext, ANeverEndingContextWaitsForTheRelease) {
  TempDir dir;
  Client c{clientSettings{.Dir = dir.path()}};
  auto sync = c.cfgSync.holdState(base::Background());
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    released = true;
    sync->release();
  });
  auto r = c.Offline(base::Background());
  EXPECT_TRUE(released.load());
  // It ran the offline read: this device holds no identity.
  EXPECT_THAT(r, ErrIs(ErrNotRegistered));
  holder.join();
  EXPECT_TRUE(c.cfgSync.tryState());  // and let the lock go
}

}  // namespace
}  // namespace numir::clientflow
