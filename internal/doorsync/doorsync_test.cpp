#include "internal/doorsync/doorsync.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/door/testutil_test.h"

namespace numir::doorsync {
namespace doorsync_test {

using door::testutil::FleetStore;
using door::testutil::MakeDoor;
using door::testutil::MakeSet;
using door::testutil::Signed;
using door::testutil::T;

const base::Time kNow = T("2026-03-01T12:00:00Z");

// A channel whose doors and answers the test sets; it records what was asked.
class FakeChannel : public Channel {
 public:
  explicit FakeChannel(std::string name) : name_(std::move(name)) {}

  std::vector<door::Door> doors;
  // Answers by door id; a door without an entry fails with "no answer".
  std::map<std::string, base::Result<door::Set>> answers;
  std::vector<std::string> asked;
  std::vector<base::Context> contexts;

  std::vector<door::Door> Doors(const door::State&, base::Time) override { return doors; }
  base::Result<door::Set> Get(const base::Context& ctx, const door::Door& d) override {
    asked.push_back(d.ID);
    contexts.push_back(ctx);
    auto it = answers.find(d.ID);
    if (it == answers.end()) return base::Fail(base::NewError("no answer"));
    return it->second;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// The channel that asks the state's live fleet doors, as the door channel does.
class StateChannel : public FakeChannel {
 public:
  StateChannel() : FakeChannel("door") {}
  std::vector<door::Door> Doors(const door::State& st, base::Time now) override {
    return st.Set ? st.Set->LiveFor("fleet", now) : std::vector<door::Door>{};
  }
};

door::Set Published(uint64_t revision, std::vector<door::Door> doors = {}) {
  if (doors.empty()) doors = {MakeDoor("d1", {"fleet"}, "198.51.100.1"), MakeDoor("d2", {"fleet"}, "198.51.100.2")};
  return Signed(MakeSet(std::move(doors), revision));
}

// A state that adopted the set at kNow - 1h.
door::State Holding(const door::Set& s) {
  door::State st = door::State::New();
  door::Set copy = s;
  signing::TrustStore trust = FleetStore();
  auto v = door::Verify(&copy, &trust, kNow.Add(-base::Hour), {}, nullptr);
  EXPECT_TRUE(v) << v.error().message();
  EXPECT_TRUE(st.Adopt(&*v, kNow.Add(-base::Hour)));
  return st;
}

struct Fixture {
  signing::TrustStore trust = FleetStore();
  std::shared_ptr<FakeChannel> first = std::make_shared<FakeChannel>("door");
  std::shared_ptr<FakeChannel> second = std::make_shared<FakeChannel>("mirror");
  Syncer syncer;
  Fixture() {
    syncer.Channels = {first, second};
    syncer.Trust = &trust;
    syncer.JitterKey = "cid-1";
  }
};

TEST(Jitter, MatchesTheIndependentComputation) {
  struct Case {
    std::string key;
    int n;
    double want;
  } cases[] = {
      {"cid-1", 0, 0.16681110469339222},
      {"cid-1", 1, 0.16678517667290982},
      {"cid-1", 2, 0.16686296073435708},
      {"", 3, -0.23396354823993037},
      {"device-7", 65537, 0.0022295616179168753},  // only the low 16 bits of n count
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(jitterFor(c.key, c.n), c.want) << c.key << " " << c.n;
  EXPECT_EQ(jitterFor("device-7", 65537), jitterFor("device-7", 1));
}

TEST(Backoff, DoublesToItsCapWithJitter) {
  EXPECT_EQ(backoff(1, false, "cid-1"), base::Duration(140014221200));
  EXPECT_EQ(backoff(1, true, "cid-1"), base::Duration(70007110600));
  const int64_t live[] = {120, 240, 480, 960, 1920, 3600, 3600, 3600};
  const int64_t expired[] = {60, 120, 240, 480, 600, 600, 600, 600};
  for (int n = 1; n <= 8; ++n) {
    for (bool is_expired : {false, true}) {
      const std::string key = "device-" + std::to_string(n);
      int64_t base_s = is_expired ? expired[n - 1] : live[n - 1];
      base::Duration want(static_cast<int64_t>(static_cast<double>(base_s * base::Second.ns) * (1 + jitterFor(key, n))));
      EXPECT_EQ(backoff(n, is_expired, key), want) << n << " " << is_expired;
      EXPECT_GE(want, base::Duration(base_s * base::Second.ns * 3 / 4));
      EXPECT_LT(want, base::Duration(base_s * base::Second.ns * 5 / 4));
    }
  }
}

TEST(DueAt, Schedule) {
  door::State empty = door::State::New();
  door::Set day = Published(1);  // issued 2026-03-01T00:00Z, expires a day later
  door::State holding = Holding(day);
  door::State dead_doors = holding;
  for (door::Door& d : *dead_doors.Set->Doors) d.NotAfter = kNow.Add(-base::Hour);

  const base::Time expiry = day.ExpiresAt;
  base::Time due = DueAt(&holding, 0, "cid-1", base::Time(), kNow);
  EXPECT_LE(due, expiry.Add(-(9 * base::Hour + 45 * base::Minute)));
  EXPECT_GE(due, expiry.Add(-(11 * base::Hour + 15 * base::Minute)));
  // 12h lead, a quarter of it jittered, less an eighth.
  const base::Duration lead = 12 * base::Hour;
  base::Duration spread(static_cast<int64_t>(static_cast<double>((lead / 4).ns) * (1 + jitterFor("cid-1", 0))));
  EXPECT_EQ(due, expiry.Add(-lead).Add(spread).Add(-(lead / 8)));
  EXPECT_EQ(DueAt(&holding, 0, "cid-1", base::Time(), kNow), due);  // reproducible

  // An eight-minute set: the lead is raised to 300 s.
  door::State short_lived = holding;
  short_lived.Set->ExpiresAt = short_lived.Set->IssuedAt.Add(8 * base::Minute);
  const base::Time issued = short_lived.Set->IssuedAt;
  base::Duration lead300 = 300 * base::Second;
  base::Duration spread300(
      static_cast<int64_t>(static_cast<double>((lead300 / 4).ns) * (1 + jitterFor("cid-1", 0))));
  base::Time short_due = issued.Add(8 * base::Minute).Add(-lead300).Add(spread300).Add(-(lead300 / 8));
  EXPECT_EQ(DueAt(&short_lived, 0, "cid-1", base::Time(), issued), short_due);

  door::State no_life = holding;
  no_life.Set->ExpiresAt = no_life.Set->IssuedAt;

  const base::Time last = kNow.Add(-30 * base::Second);
  struct Case {
    std::string name;
    const door::State* st;
    int failures;
    base::Time last;
    base::Time now;
    base::Time want;
  } cases[] = {
      {"no state", nullptr, 3, last, kNow, kNow},
      {"no set", &empty, 0, last, kNow, kNow},
      {"no usable door", &dead_doors, 0, last, kNow, kNow},
      {"no usable door, failures", &dead_doors, 1, last, kNow, last.Add(backoff(1, false, "cid-1"))},
      {"failures from the last attempt", &holding, 2, last, kNow, last.Add(backoff(2, false, "cid-1"))},
      {"failures without a last attempt", &holding, 2, base::Time(), kNow, kNow.Add(backoff(2, false, "cid-1"))},
      {"failures once expired", &holding, 1, base::Time(), expiry, expiry.Add(backoff(1, true, "cid-1"))},
      {"no lifetime", &no_life, 0, last, kNow, kNow},
      {"due already passed", &holding, 0, last, expiry, expiry},
  };
  for (const auto& c : cases) EXPECT_EQ(DueAt(c.st, c.failures, "cid-1", c.last, c.now), c.want) << c.name;
}

TEST(Sync, NoChannel) {
  Fixture f;
  f.syncer.Channels.clear();
  door::State st = Holding(Published(3));
  const door::State before = st;
  Status s = f.syncer.Sync(base::Background(), st, kNow);
  EXPECT_EQ(s.LastError, "doorsync: no channel is configured");
  EXPECT_EQ(s.Failures, 0);
  EXPECT_EQ(s.Source, "stored");
  EXPECT_EQ(s.NextAttempt, DueAt(&st, 1, "cid-1", kNow, kNow));
  EXPECT_EQ(st, before);
}

TEST(Sync, EmptyChannelThenFailingDoor) {
  Fixture f;
  f.second->doors = {MakeDoor("m1", {"fleet"}, "198.51.100.9")};
  door::State st = Holding(Published(3));
  const door::State before = st;
  Status s = f.syncer.Sync(base::Background(), st, kNow);
  EXPECT_EQ(s.Failures, 1);
  ASSERT_EQ(s.Attempted.size(), 1u);
  EXPECT_EQ(s.Attempted[0], (DoorOutcome{"m1", "v4/198.51.100.9/tcp/443", false, "no answer", base::Duration(0)}));
  EXPECT_EQ(s.LastError, "door m1 (mirror): no answer");
  EXPECT_EQ(s.Source, "stored");
  EXPECT_EQ(s.Revision, 3u);
  EXPECT_EQ(s.State, deadline::Fresh);
  EXPECT_EQ(s.Doors, 2);
  base::Duration wait = s.NextAttempt.Sub(kNow);
  EXPECT_GE(wait, 90 * base::Second);
  EXPECT_LT(wait, 150 * base::Second);
  EXPECT_EQ(st, before);
  EXPECT_TRUE(s.Healthy());
  EXPECT_EQ(s.String(), "doors stored revision 3 (2 doors, 2 independent, fresh); last error: door m1 (mirror): no answer");

  // Once the held set has expired the first back-off is the short one.
  const base::Time late = T("2026-03-02T06:00:00Z");
  Status stale = f.syncer.Sync(base::Background(), st, late);
  EXPECT_EQ(stale.State, deadline::RefreshDue);
  base::Duration short_wait = stale.NextAttempt.Sub(late);
  EXPECT_GE(short_wait, 45 * base::Second);
  EXPECT_LT(short_wait, 75 * base::Second);

  // With no channel doors at all the last error names the empty channel.
  f.second->doors.clear();
  Status none = f.syncer.Sync(base::Background(), st, kNow);
  EXPECT_EQ(none.LastError, "channel mirror has no door this device may ask");
  EXPECT_TRUE(none.Attempted.empty());
}

TEST(Sync, FirstDoorFailsSecondAdopts) {
  Fixture f;
  door::State st = Holding(Published(3));
  st.MarkProven(*st.Set->ByID("d1"), door::kProofFleetDoors, kNow.Add(-base::Hour));
  door::Set next = Published(4, {MakeDoor("n1", {"fleet"}, "198.51.100.11"), MakeDoor("n2", {"issuer"}, "198.51.100.12")});
  f.first->doors = {MakeDoor("d1", {"fleet"}, "198.51.100.1"), MakeDoor("d2", {"fleet"}, "198.51.100.2")};
  f.first->answers.emplace("d2", next);
  base::CancelableContext ctx = base::WithCancel(base::Background());

  Status s = f.syncer.Sync(ctx.ctx, st, kNow);
  EXPECT_EQ(s.Source, "fresh");
  EXPECT_EQ(s.Channel, "door");
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Failures, 0);
  ASSERT_EQ(s.Attempted.size(), 2u);
  EXPECT_FALSE(s.Attempted[0].OK);
  EXPECT_EQ(s.Attempted[0].Err, "no answer");
  EXPECT_TRUE(s.Attempted[1].OK);
  EXPECT_EQ(s.Attempted[1].Err, "");
  EXPECT_EQ(f.second->asked.size(), 0u);  // the pass ended at the first success
  for (const auto& c : f.first->contexts) EXPECT_TRUE(c.same(ctx.ctx));

  // Adopted, the answering door proved, the old proved door retained, last good set.
  EXPECT_EQ(st.Set->Revision, 4u);
  EXPECT_EQ(st.LastGood, st.Set);
  EXPECT_TRUE(st.IsProven("d2"));
  ASSERT_EQ(st.Retained.size(), 1u);  // d1 was proved; d2's proof removed its own entry
  EXPECT_EQ(st.Retained[0].Door.ID, "d1");
  EXPECT_EQ(s.Revision, 4u);
  EXPECT_EQ(s.Doors, 3);
  EXPECT_EQ(s.Notes, (std::vector<std::string>{
                         "1 retired door(s) are still permitted because this device has proved none of their "
                         "replacements"}));
  EXPECT_EQ(s.NextAttempt, DueAt(&st, 0, "cid-1", kNow, kNow));
  EXPECT_EQ(s.String(), "doors fresh revision 4 (3 doors, 3 independent, fresh) via door");
}

TEST(Sync, UnchangedSetCountsAsSuccess) {
  Fixture f;
  door::Set held = Published(3);
  door::State st = Holding(held);
  door::Set copy = held;
  copy.Signature.clear();  // the copy no longer verifies, but it is the same set
  auto channel = std::make_shared<StateChannel>();
  channel->answers.emplace("d1", copy);
  f.syncer.Channels = {channel};

  Status s = f.syncer.Sync(base::Background(), st, kNow);
  EXPECT_EQ(s.Source, "fresh");
  EXPECT_EQ(s.Failures, 0);
  EXPECT_TRUE(st.IsProven("d1"));
  EXPECT_EQ(st.Proven.at("d1").What, "fleet.doors");
  EXPECT_EQ(st.Set->Revision, 3u);
  EXPECT_FALSE(st.LastGood);  // nothing was adopted
  EXPECT_EQ(s.Notes, (std::vector<std::string>{
                         "door set revision 3 is unchanged; the fleet is still publishing what this device holds"}));

  // The same set once the held one is dead is a failure like any other.
  door::State dead = Holding(held);
  Status late = f.syncer.Sync(base::Background(), dead, T("2026-03-04T00:00:00Z"));
  EXPECT_EQ(late.Failures, 1);
  EXPECT_FALSE(dead.IsProven("d1"));
}

TEST(Sync, RefusedAdoptionIsTheDoorsError) {
  Fixture f;
  door::State st = Holding(Published(3));
  st.ClusterID = "c0";
  const door::State before = st;
  f.syncer.Channels = {f.first};
  f.first->doors = {MakeDoor("d1", {"fleet"}, "198.51.100.1")};
  f.first->answers.emplace("d1", Published(4));
  Status s = f.syncer.Sync(base::Background(), st, kNow);
  EXPECT_EQ(s.Failures, 1);
  EXPECT_EQ(s.LastError, R"(door d1 (door): this device belongs to cluster "c0"; the door set is for "c1")");
  EXPECT_EQ(st, before);

  // No trust store: every set is refused.
  f.syncer.Trust = nullptr;
  st.ClusterID = "c1";
  Status untrusted = f.syncer.Sync(base::Background(), st, kNow);
  EXPECT_EQ(untrusted.Failures, 1);
  EXPECT_TRUE(untrusted.LastError.starts_with("door d1 (door): no fleet trust bundle;")) << untrusted.LastError;
}

TEST(Sync, PlaceholderDoorIsNeverProved) {
  Fixture f;
  door::State st = door::State::New();
  door::Door placeholder;
  f.second->doors = {placeholder};
  f.second->answers.emplace("", Published(1));
  Status s = f.syncer.Sync(base::Background(), st, kNow);
  EXPECT_EQ(s.Source, "fresh");
  EXPECT_EQ(s.Channel, "mirror");
  EXPECT_TRUE(st.Proven.empty());
  EXPECT_EQ(st.Set->Revision, 1u);
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Attempted[0].Key, "///0");
}

TEST(Sync, Fallbacks) {
  signing::TrustStore trust = FleetStore();
  door::Set held = Published(3);
  door::Set good = Published(2, {MakeDoor("g1", {"fleet"}, "198.51.100.21")});

  // The held set's doors have all expired while the set itself is fresh.
  door::State expired_doors = Holding(held);
  for (door::Door& d : *expired_doors.Set->Doors) d.NotAfter = kNow.Add(-base::Hour);
  expired_doors.LastGood = good;
  door::State no_last_good = expired_doors;
  no_last_good.LastGood.reset();
  door::State nothing = door::State::New();

  door::Set emergency = Published(9, {MakeDoor("e1", {"fleet"}, "198.51.100.31"), MakeDoor("e2", {"fleet"}, "198.51.100.32")});
  door::Set bad_emergency = emergency;
  bad_emergency.Signature.clear();

  const std::string stale_note =
      "door set revision 3 is inside its survival window and every door in it has expired; this device has no "
      "control surface from it";
  const std::string last_good_note =
      "the adopted door set is unusable; falling back to the last set that carried an answer on this device";
  const std::string embedded_note =
      "RUNNING ON THE EMBEDDED EMERGENCY DOOR SET: every published set this device holds is unusable";
  const std::string exhausted_note =
      "EVERY KNOWN DOOR IS EXHAUSTED: this device has no permitted control surface and cannot be repaired remotely";
  struct Case {
    std::string name;
    door::State st;
    std::function<std::optional<door::Set>()> emergency;
    std::string source;
    uint64_t revision;
    int doors;
    std::vector<std::string> notes;
  } cases[] = {
      {"last good", expired_doors, nullptr, "last-good", 2, 1, {stale_note, last_good_note}},
      {"embedded", no_last_good, [&] { return std::optional<door::Set>(emergency); }, "embedded", 9, 2,
       {stale_note, embedded_note}},
      {"emergency refused", no_last_good, [&] { return std::optional<door::Set>(bad_emergency); }, "exhausted", 3, 0,
       {stale_note,
        "the embedded emergency door set was refused: door set signature: signing: malformed signature document: "
        "empty file",
        exhausted_note}},
      {"emergency absent", nothing, [] { return std::optional<door::Set>(); }, "exhausted", 0, 0, {exhausted_note}},
  };
  for (auto& c : cases) {
    Syncer syncer;
    syncer.Channels = {std::make_shared<FakeChannel>("door")};
    syncer.Trust = &trust;
    syncer.Emergency = c.emergency;
    syncer.JitterKey = "cid-1";
    const door::State before = c.st;
    Status s = syncer.Sync(base::Background(), c.st, kNow);
    EXPECT_EQ(s.Source, c.source) << c.name;
    EXPECT_EQ(s.Revision, c.revision) << c.name;
    EXPECT_EQ(s.Doors, c.doors) << c.name;
    EXPECT_EQ(s.Notes, c.notes) << c.name;
    EXPECT_EQ(s.Failures, 1) << c.name;
    EXPECT_EQ(s.Healthy(), c.source != "exhausted") << c.name;
    EXPECT_EQ(c.st, before) << c.name;  // the emergency set is reported, never adopted
    if (c.source == "embedded") {
      EXPECT_EQ(s.RefreshAfter, emergency.RefreshAfter());
      EXPECT_EQ(s.SurvivalUntil, emergency.SurvivalUntil());
      EXPECT_EQ(s.Independent, 2);
    }
    if (c.source == "last-good") {
      EXPECT_EQ(s.RefreshAfter, held.RefreshAfter()) << c.name;
    }
  }
}

TEST(Describe, ReportsWithoutAsking) {
  Fixture f;
  door::State st = Holding(Published(3));
  const base::Time next = kNow.Add(7 * base::Minute);
  Status s = f.syncer.Describe(st, 4, next, kNow);
  EXPECT_TRUE(f.first->asked.empty());
  EXPECT_EQ(s.Source, "stored");
  EXPECT_EQ(s.Failures, 4);
  EXPECT_EQ(s.NextAttempt, next);
  EXPECT_EQ(s.LastError, "");
  auto json = base::json::Marshal(s);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"source":"stored","revision":3,"state":"fresh","doors":2,"independent":2,)"
            R"("refreshAfter":"2026-03-02T00:00:00Z","survivalUntil":"2026-03-03T00:00:00Z",)"
            R"("nextAttempt":"2026-03-01T12:07:00Z","failures":4})");

  Status empty = f.syncer.Describe(door::State::New(), 0, base::Time(), kNow);
  EXPECT_EQ(empty.Source, "exhausted");
  EXPECT_FALSE(empty.Healthy());
  EXPECT_EQ(empty.String(), "doors exhausted revision 0 (0 doors, 0 independent, )");
}

// A run of passes driven by a manual clock: failures back off, a fresh set resets them.
TEST(Sync, PassesOverTime) {
  Fixture f;
  base::ManualClock clock(kNow);
  door::State st = Holding(Published(3));
  f.first->doors = {MakeDoor("d1", {"fleet"}, "198.51.100.1")};

  int failures = 0;
  base::Time last;
  std::vector<base::Duration> waits;
  for (int pass = 0; pass < 3; ++pass) {
    Status s = f.syncer.Sync(base::Background(), st, clock.Now());
    failures = s.Failures ? failures + s.Failures : 0;
    last = clock.Now();
    base::Time due = DueAt(&st, failures, f.syncer.JitterKey, last, clock.Now());
    waits.push_back(due.Sub(clock.Now()));
    clock.Advance(due.Sub(clock.Now()));
  }
  EXPECT_EQ(waits, (std::vector<base::Duration>{backoff(1, false, "cid-1"), backoff(2, false, "cid-1"),
                                                backoff(3, false, "cid-1")}));
  f.first->answers.emplace("d1", Published(4));
  Status s = f.syncer.Sync(base::Background(), st, clock.Now());
  EXPECT_EQ(s.Source, "fresh");
  EXPECT_EQ(s.Failures, 0);
  EXPECT_EQ(s.NextAttempt, DueAt(&st, 0, "cid-1", clock.Now(), clock.Now()));  // the set's own schedule
  EXPECT_GT(s.NextAttempt.Sub(clock.Now()), base::Hour);
}

}  // namespace
}  // namespace numir::doorsync
