// Designated initialisers name only the members a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/mirror.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/door/testutil_test.h"

namespace numir::clientflow {
namespace doorrefresh_test {

using base::testing::IsOk;
using door::testutil::T;

// Answers with a set, or fails, and can end its caller's context mid-refresh.
class FakeChannel : public doorsync::Channel {
 public:
  std::string Name() const override { return "door"; }
  std::vector<door::Door> Doors(const door::State&, base::Time) override {
    return {door::testutil::MakeDoor("d1", {door::Role("fleet")}, "192.0.2.1")};
  }
  base::Result<door::Set> Get(const base::Context&, const door::Door&) override {
    ++calls;
    if (on_get) on_get();
    if (!set) return base::Fail(base::NewError("connection refused"));
    return *set;
  }
  std::optional<door::Set> set;
  std::function<void()> on_get;
  int calls = 0;
};

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    setRefreshChannelsForTest(std::vector<std::shared_ptr<doorsync::Channel>>{channel_});
    idt_.ClientID = "dev-1";
    state_ = door::State::New();
  }
  void TearDown() override { setRefreshChannelsForTest(std::nullopt); }

  static door::Set SetAt(uint64_t revision) {
    return door::testutil::Signed(
        door::testutil::MakeSet({door::testutil::MakeDoor("d1", {door::Role("fleet")}, "192.0.2.1")}, revision));
  }
  doorsync::Status Run(base::Time now, const base::Context& ctx = base::Background()) {
    return client_.access().syncDoorsCtx(ctx, state_, door::Store{dir_.path()}, idt_, &trust_, now);
  }
  std::string File(std::string_view name) const {
    return base::ReadFile(dir_.Join(name)).value_or("<none>");
  }
  doorSyncSchedule Schedule() const {
    doorSyncSchedule s;
    EXPECT_THAT(readJSON(dir_.Join("doorsync.json"), s), IsOk());
    return s;
  }
  // An adopted, fresh set (revision 1) and its schedule on disk.
  void Adopt(base::Time now) {
    channel_->set = SetAt(1);
    ASSERT_EQ(Run(now).Source, "fresh");
    channel_->calls = 0;
  }

  testutil::TempDir dir_;
  Client client_{clientSettings{.Dir = dir_.path()}};
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
  Identity idt_;
  door::State state_;
  signing::TrustStore trust_ = door::testutil::FleetStore();
};

const base::Time kFresh = T("2026-03-01T20:00:00Z");  // revision 1 is fresh and due

TEST_F(Refresh, FirstRefreshRunsDespiteNextAttempt) {
  ASSERT_THAT(writeJSONPrivate(dir_.Join("doorsync.json"),
                               doorSyncSchedule{.Failures = 4, .NextAttempt = kFresh.Add(base::Hour)}),
              IsOk());
  channel_->set = SetAt(1);
  doorsync::Status st = Run(kFresh);
  EXPECT_EQ(channel_->calls, 1);
  EXPECT_EQ(st.Source, "fresh");
  EXPECT_EQ(st.Failures, 0);
  // Every key, indented, a final newline.
  EXPECT_EQ(File("doorsync.json"), "{\n  \"failures\": 0,\n  \"lastAttempt\": \"2026-03-01T20:00:00Z\",\n  \"nextAttempt\": \"" +
                                       st.NextAttempt.FormatRFC3339Nano() +
                                       "\",\n  \"source\": \"fresh\",\n  \"revision\": 1\n}\n");
  auto saved = door::Store{dir_.path()}.Load();
  ASSERT_THAT(saved, IsOk());
  ASSERT_TRUE(saved->Set.has_value());
  EXPECT_EQ(saved->Set->Revision, 1u);
  EXPECT_TRUE(saved->IsProven("d1"));
}

TEST_F(Refresh, NotDueDescribesWithoutAsking) {
  Adopt(kFresh);
  const std::string schedule = File("doorsync.json");
  // Due by the set's age, but a failure's next attempt lies a minute ahead.
  doorSyncSchedule s = Schedule();
  s.NextAttempt = kFresh.Add(base::Hour + base::Minute);
  ASSERT_THAT(writeJSONPrivate(dir_.Join("doorsync.json"), s), IsOk());
  const std::string held = File("doorsync.json");
  doorsync::Status st = Run(kFresh.Add(base::Hour));
  EXPECT_EQ(channel_->calls, 0);
  EXPECT_EQ(st.Source, "stored");
  EXPECT_EQ(st.NextAttempt, s.NextAttempt);
  EXPECT_EQ(File("doorsync.json"), held);
}

TEST_F(Refresh, StoredOutcomeWritesScheduleOnly) {
  Adopt(kFresh);
  const std::string doors = File("doors.json");
  channel_->set.reset();
  doorsync::Status st = Run(kFresh.Add(base::Hour));
  EXPECT_EQ(channel_->calls, 1);
  EXPECT_EQ(st.Source, "stored");
  EXPECT_EQ(Schedule().Source, "stored");
  EXPECT_EQ(Schedule().Failures, 1);
  EXPECT_EQ(File("doors.json"), doors);  // proofs and all: only a fresh set is persisted
}

TEST_F(Refresh, AbandonedConfirmOnlyAndRefusedWriteNothing) {
  Adopt(kFresh);
  const std::string schedule = File("doorsync.json");
  const std::string doors = File("doors.json");
  const base::Time later = kFresh.Add(base::Hour);

  auto cancel = base::WithCancel(base::Background());
  channel_->on_get = [&] { cancel.cancel(); };
  doorsync::Status abandoned = Run(later, cancel.ctx);
  EXPECT_THAT(abandoned.Notes, testing::Contains("the refresh was abandoned by its owner; the schedule is unchanged"));
  channel_->on_get = nullptr;

  auto gate = std::make_shared<CommitGate>();
  gate->SetConfirm(true);
  base::Context confirm = base::WithValue(base::Background(), kCommitGateKey, gate);
  doorsync::Status same = Run(later, confirm);
  EXPECT_EQ(same.Source, "fresh");
  EXPECT_THAT(same.Notes, testing::Contains("a confirm-only Sync: the door set is unchanged; nothing is written"));

  auto closed = std::make_shared<CommitGate>();
  closed->SetClosed(true);
  channel_->set = SetAt(2);
  doorsync::Status refused = Run(later, base::WithValue(base::Background(), kCommitGateKey, closed));
  EXPECT_THAT(refused.Notes, testing::Contains("the connect stopped waiting; the refresh is not adopted late"));
  EXPECT_EQ(closed->FirstRefused(), std::make_optional(std::make_pair(std::string("the refreshed door set (revision 2)"), true)));

  EXPECT_EQ(File("doorsync.json"), schedule);
  EXPECT_EQ(File("doors.json"), doors);

  // An open gate commits, and is left again.
  auto open = std::make_shared<CommitGate>();
  EXPECT_EQ(Run(later, base::WithValue(base::Background(), kCommitGateKey, open)).Revision, 2u);
  EXPECT_TRUE(open->enter("again", false));
  open->leave();
  EXPECT_EQ(door::Store{dir_.path()}.Load()->Set->Revision, 2u);
}

TEST_F(Refresh, FailuresBackOffAndReset) {
  Adopt(kFresh);
  channel_->set.reset();
  base::Time now = kFresh.Add(base::Hour);
  const int base_seconds[] = {120, 240, 480};
  for (int i = 0; i < 3; ++i) {
    doorsync::Status st = Run(now);
    ASSERT_EQ(channel_->calls, i + 1) << i;
    doorSyncSchedule s = Schedule();
    EXPECT_EQ(s.Failures, i + 1);
    EXPECT_EQ(st.Failures, i + 1);
    EXPECT_EQ(s.LastAttempt, now);
    const double got = static_cast<double>(s.NextAttempt.Sub(now).ns) / 1e9;
    const double want = base_seconds[i] * (1 + doorsync::jitterFor("dev-1", i + 1));
    EXPECT_NEAR(got, want, 1e-6) << i;
    EXPECT_GE(got, base_seconds[i] * 0.75);
    EXPECT_LT(got, base_seconds[i] * 1.25);
    // Not before the next attempt...
    EXPECT_EQ(Run(s.NextAttempt.Add(-base::Second)).Failures, i + 1);
    EXPECT_EQ(channel_->calls, i + 1);
    now = s.NextAttempt;
  }
  channel_->set = SetAt(3);
  doorsync::Status ok = Run(now);
  EXPECT_EQ(ok.Source, "fresh");
  EXPECT_EQ(Schedule().Failures, 0);
}

TEST(Emergency, BrokenSettingGivesNone) {
  door::Set set = door::testutil::Signed(
      door::testutil::MakeSet({door::testutil::MakeDoor("d1", {door::Role("fleet")}, "192.0.2.1")}, 7));
  const std::string json = base::json::Marshal(set).value();
  struct Case {
    std::optional<std::string> b64;
    bool present;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"!!not base64", false},
      {base::Base64Std.Encode(std::string("[1,2,3]")), false},
      {base::Base64Std.Encode(std::string("{\"revision\":\"seven\"}")), false},
      {base::Base64Std.Encode(json), true},
  };
  for (const Case& tc : cases) {
    setEmergencyDoorSetForTest(tc.b64);
    auto got = emergencyDoorSet();
    EXPECT_EQ(got.has_value(), tc.present) << *tc.b64;
    if (got) {
      EXPECT_EQ(got->Revision, 7u);
    }
  }
  setEmergencyDoorSetForTest(std::nullopt);
}

TEST(Transitions, SixtyThreeByteSignature) {
  signing::TrustStore trust = door::testutil::FleetStore();
  lineage::Transition t;
  t.SchemaVersion = 1;
  t.Kind = std::string(lineage::kTransitionKind);
  t.FromEpoch = 1;
  t.ToEpoch = 2;
  t.Signature = std::vector<uint8_t>(63, 1);
  auto st = transitionChecker(&trust, T("2026-03-01T00:00:00Z"))(t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "lineage transition 1 -> 2 carries a 63-byte signature");
}

class Mirrors : public ::testing::Test {
 protected:
  void TearDown() override { setMirrorSettingsForTest(nullptr); }
  void Use(MirrorSettings s) { setMirrorSettingsForTest(&s); }
  Client c_{clientSettings{.Timeout = 9 * base::Second}};
};

TEST_F(Mirrors, FromSettings) {
  Use({.MirrorBucketURL = "https://bucket.test/m", .MirrorBucketAddrs = " 192.0.2.7 ,, 2001:db8::7 ",
       .MirrorEnvName = "  ", .WebMirrorURLs = " ,https://web.test/mirror, ,https://web2.test/mirror",
       .WebMirrorAddrs = "192.0.2.8"});
  auto m = c_.access().mirror();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->BaseURL, "https://bucket.test/m");
  EXPECT_EQ(m->FallbackAddrs, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  EXPECT_EQ(m->Timeout, 9 * base::Second);
  EXPECT_EQ(m->ConnectTimeout, 4 * base::Second);
  EXPECT_NE(c_.access().mirror(), m);  // a new one at every call
  EXPECT_EQ(mirrorEnv(), "prod");

  auto channels = c_.access().mirrorChannels();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0]->Name(), "mirror");
  EXPECT_EQ(static_cast<docmirror::DoorSetChannel&>(*channels[0]).Env, "prod");

  auto named = c_.access().policyMirrors();
  std::vector<std::string> names;
  for (const auto& n : named) names.push_back(n.Name);
  // Entries count from 1, empty ones included.
  EXPECT_EQ(names, (std::vector<std::string>{"bucket", "ru-origin-2", "ru-origin-4"}));
  EXPECT_EQ(named[1].M->BaseURL, "https://web.test/mirror");
  EXPECT_EQ(named[2].M->FallbackAddrs, std::vector<std::string>{"192.0.2.8"});
}

TEST_F(Mirrors, NoBucket) {
  Use({.MirrorBucketURL = "  ", .MirrorEnvName = "stage", .WebMirrorURLs = "https://web.test/mirror"});
  EXPECT_EQ(c_.access().mirror(), nullptr);
  EXPECT_TRUE(c_.access().mirrorChannels().empty());
  auto doc = c_.access().fetchFleetDocFromMirror(base::Background());
  EXPECT_THAT(doc, base::testing::ErrIs(docmirror::ErrNoMirror));
  auto named = c_.access().policyMirrors();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].Name, "ru-origin-1");
  EXPECT_EQ(mirrorEnv(), "stage");
}

}  // namespace
}  // namespace numir::clientflow
