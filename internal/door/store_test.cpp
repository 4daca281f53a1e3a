#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/door/door.h"
#include "internal/door/testutil_test.h"
#include "internal/durable/durable_testing.h"

namespace numir::door {
namespace store_test {

using testutil::MakeDoor;
using testutil::MakeSet;
using testutil::T;

const base::Time kNow = T("2026-03-01T12:00:00Z");

class TempDir {
 public:
  TempDir() {
    auto d = base::MkdirTemp("", "doorstore-*");
    EXPECT_TRUE(d);
    path_ = *d;
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Verified V(Set s) {
  Verified v;
  v.Verdict = lineage::Advance;
  v.Set = std::move(s);
  v.Digest = v.Set.Digest();
  return v;
}

std::vector<std::string> IDs(const std::vector<Door>& doors) {
  std::vector<std::string> out;
  for (const auto& d : doors) out.push_back(d.ID);
  return out;
}

TEST(Store, MissingFileAndEmptyStateForm) {
  TempDir dir;
  Store store{base::Join(dir.path(), "state")};
  auto s = store.Load();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Kind, "numir.client.doors");
  EXPECT_EQ(s->SchemaVersion, 1);
  EXPECT_EQ(s->ClusterID, "");
  EXPECT_FALSE(s->Set);
  EXPECT_TRUE(s->Usable(kNow).empty());

  ASSERT_TRUE(store.Save(*s));
  auto text = base::ReadFile(store.Path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "schemaVersion": 1,
  "kind": "numir.client.doors",
  "clusterId": "",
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
  "adoptedAt": "0001-01-01T00:00:00Z"
}
)");
#ifndef _WIN32
  auto fi = base::Stat(store.Path());
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->mode & 0777, 0600u);
  auto di = base::Stat(store.Dir);
  ASSERT_TRUE(di);
  EXPECT_EQ(di->mode & 0777, 0700u);
#endif
}

TEST(Store, RefusesUnusableFiles) {
  TempDir dir;
  Store store{dir.path()};
  struct Case {
    std::string text;
    std::string want;  // prefix
  } cases[] = {
      {R"({"schemaVersion":1,"kind":"numir.client.door"})", R"(door state has kind="numir.client.door" schemaVersion=1)"},
      {R"({"schemaVersion":2,"kind":"numir.client.doors"})", R"(door state has kind="numir.client.doors" schemaVersion=2)"},
      {R"({"kind":"numir.client.doors"})", R"(door state has kind="numir.client.doors" schemaVersion=0)"},
      {"{", "the door state file " + store.Path() + " is unusable: unexpected end of JSON input"},
      {R"({"schemaVersion":"1"})", "the door state file " + store.Path() + " is unusable: json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(store.Path(), c.text, 0600));
    auto s = store.Load();
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().message().starts_with(c.want)) << s.error().message();
  }
  // Unknown members are ignored.
  ASSERT_TRUE(base::WriteFile(store.Path(), R"({"schemaVersion":1,"kind":"numir.client.doors","later":[1]})", 0600));
  EXPECT_TRUE(store.Load());
}

TEST(Store, SaveRoundTripsAndGoesThroughTheDurableWriter) {
  TempDir dir;
  Store store{dir.path()};
  State s = State::New();
  Door d = MakeDoor("d1", {"fleet"}, "198.51.100.1");
  d.ServerName = "cdn.numir-edge.net";
  ASSERT_TRUE(s.Adopt(&static_cast<const Verified&>(V(MakeSet({d, MakeDoor("d0", {"issuer"}, "198.51.100.2")}))), kNow));
  s.LastGood = s.Set;
  s.ClientID = "cid-1";
  s.MarkProven(d, kProofFleetDoors, T("2026-03-01T13:00:00+01:00"));
  s.MarkProven(*s.Set->ByID("d0"), "config", kNow);
  ASSERT_TRUE(store.Save(s));
  auto back = store.Load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  auto text = base::ReadFile(store.Path());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_FALSE(text->ends_with("\n\n"));
  EXPECT_LT(text->find(R"("d0": {)"), text->find(R"("d1": {)"));
  EXPECT_NE(text->find(R"("at": "2026-03-01T12:00:00Z",)"), std::string::npos);  // proofs in UTC

  // A failed replace leaves the previous file and reports the writer's error.
  const std::string before = *text;
  durable::SetStepHookForTesting([](durable::Step step, const std::string&) {
    return step == durable::StepRename ? base::NewError("injected") : base::Error();
  });
  s.ClientID = "cid-2";
  auto st = store.Save(s);
  durable::SetStepHookForTesting(nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("durable: not-replaced at rename")) << st.error().message();
  EXPECT_EQ(*base::ReadFile(store.Path()), before);
  auto entries = base::ReadDir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);  // no temporary left behind
}

TEST(State, AdoptRefusesWithoutChange) {
  State s = State::New();
  ASSERT_TRUE(s.Adopt(&static_cast<const Verified&>(V(MakeSet({MakeDoor("d1", {"fleet"}, "198.51.100.1")}, 5))), kNow));
  const State before = s;

  Verified other = V(MakeSet({MakeDoor("d1", {"fleet"}, "198.51.100.1")}, 6, {"c2", 1, "inst-1", "fleet:eu"}));
  other.Set.ClusterID = "c2";
  Verified lower = V(MakeSet({MakeDoor("d1", {"fleet"}, "198.51.100.1")}, 4));
  Verified refused = lower;
  refused.Verdict = lineage::Downgrade;
  Verified dead = V(MakeSet({MakeDoor("d9", {"fleet"}, "198.51.100.9")}, 7));
  (*dead.Set.Doors)[0].NotAfter = T("2026-02-01T00:00:00Z");

  struct Case {
    std::string name;
    const Verified* v;
    std::string want;
  } cases[] = {
      {"unverified", nullptr, "refusing to adopt an unverified door set"},
      {"cluster", &other, R"(this device belongs to cluster "c1"; the door set is for "c2")"},
      {"floor", &lower, "internal: Advance with a lower counter (4 < 5)"},
      {"verdict", &refused, R"(refusing to advance the lineage floor on verdict "downgrade")"},
      {"no way in", &dead, "door: adopting this set would leave the device with no proven way in"},
  };
  for (const auto& c : cases) {
    auto st = s.Adopt(c.v, kNow);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(s, before) << c.name;
  }
}

TEST(State, RetainsProvedDoorsOfARetiredSet) {
  State s = State::New();
  Door old_a = MakeDoor("old-a", {"fleet"}, "198.51.100.1");
  Door old_b = MakeDoor("old-b", {"fleet"}, "198.51.100.2");
  old_b.NotAfter = kNow.Add(10 * base::Hour);  // its own validity ends before the retention does
  Door old_c = MakeDoor("old-c", {"fleet"}, "198.51.100.3");
  ASSERT_TRUE(s.Adopt(&static_cast<const Verified&>(V(MakeSet({old_a, old_b, old_c}, 1))), kNow));
  s.MarkProven(old_a, kProofFleetDoors, kNow);
  s.MarkProven(old_b, kProofFleetDoors, kNow);

  const base::Time t1 = kNow.Add(base::Hour);
  ASSERT_TRUE(s.Adopt(&static_cast<const Verified&>(V(MakeSet({MakeDoor("new-1", {"fleet"}, "198.51.100.11")}, 2))), t1));
  ASSERT_EQ(s.Retained.size(), 2u);
  EXPECT_EQ(s.Retained[0].Door.ID, "old-a");
  EXPECT_EQ(s.Retained[0].Until, t1.Add(48 * base::Hour));
  EXPECT_EQ(s.Retained[0].Why,
            "door set revision 2 retires old-a and this device has proved none of its replacements");
  EXPECT_EQ(s.AdoptedAt, t1);
  EXPECT_EQ(IDs(s.Usable(t1)), (std::vector<std::string>{"new-1", "old-a", "old-b"}));
  EXPECT_EQ(IDs(s.Usable(kNow.Add(12 * base::Hour))), (std::vector<std::string>{"new-1", "old-a"}));
  EXPECT_EQ(IDs(s.Usable(t1.Add(48 * base::Hour - base::Second))), (std::vector<std::string>{"new-1", "old-a"}));
  EXPECT_EQ(IDs(s.Usable(t1.Add(48 * base::Hour))), (std::vector<std::string>{"new-1"}));
  EXPECT_EQ(s.Independence(t1), 3);

  // A second adoption inside the 48 hours keeps the entry without extending it; a door
  // whose id comes back in the new set leaves the list.
  const base::Time t2 = t1.Add(5 * base::Hour);
  Door back = MakeDoor("old-b", {"fleet"}, "198.51.100.22");
  ASSERT_TRUE(s.Adopt(&static_cast<const Verified&>(V(MakeSet({MakeDoor("new-2", {"fleet"}, "198.51.100.12"), back}, 3))), t2));
  ASSERT_EQ(s.Retained.size(), 1u);
  EXPECT_EQ(s.Retained[0].Door.ID, "old-a");
  EXPECT_EQ(s.Retained[0].Until, t1.Add(48 * base::Hour));
  auto usable = s.Usable(t2);
  EXPECT_EQ(IDs(usable), (std::vector<std::string>{"new-2", "old-a", "old-b"}));
  EXPECT_EQ(usable[2].Addr, "198.51.100.22");  // the set's old-b, not the retired one

  // Proving a retained door drops only its entry; proving a door of the set drops all.
  State retained_proved = s;
  retained_proved.MarkProven(s.Retained[0].Door, kProofFleetDoors, t2);
  EXPECT_TRUE(retained_proved.Retained.empty());
  State set_proved = s;
  set_proved.MarkProven(*s.Set->ByID("new-2"), kProofFleetDoors, t2);
  EXPECT_TRUE(set_proved.Retained.empty());
  EXPECT_TRUE(set_proved.IsProven("new-2"));
}

TEST(State, NothingIsRetainedOnceAReplacementIsProved) {
  State s = State::New();
  Door old_a = MakeDoor("old-a", {"fleet"}, "198.51.100.1");
  Door keep = MakeDoor("keep", {"fleet"}, "198.51.100.2");
  ASSERT_TRUE(s.Adopt(&static_cast<const Verified&>(V(MakeSet({old_a, keep}, 1))), kNow));
  s.MarkProven(old_a, kProofFleetDoors, kNow);
  s.MarkProven(keep, kProofFleetDoors, kNow);
  ASSERT_TRUE(s.Adopt(&static_cast<const Verified&>(V(MakeSet({keep, MakeDoor("new", {"fleet"}, "198.51.100.3")}, 2))), kNow));
  EXPECT_TRUE(s.Retained.empty());

  // Unproved old doors are never retained.
  State t = State::New();
  ASSERT_TRUE(t.Adopt(&static_cast<const Verified&>(V(MakeSet({old_a}, 1))), kNow));
  ASSERT_TRUE(t.Adopt(&static_cast<const Verified&>(V(MakeSet({MakeDoor("new", {"fleet"}, "198.51.100.3")}, 2))), kNow));
  EXPECT_TRUE(t.Retained.empty());
}

TEST(State, PreferOrder) {
  State s = State::New();
  ASSERT_TRUE(s.Adopt(&static_cast<const Verified&>(V(MakeSet({
                          MakeDoor("u-b", {"fleet"}, "198.51.100.1"),
                          MakeDoor("u-a", {"fleet"}, "198.51.100.2"),
                          MakeDoor("p-hour", {"fleet"}, "198.51.100.3"),
                          MakeDoor("p-minute", {"fleet"}, "198.51.100.4"),
                          MakeDoor("p-same-2", {"fleet"}, "198.51.100.5"),
                          MakeDoor("p-same-1", {"fleet"}, "198.51.100.6"),
                          MakeDoor("issuer-only", {"issuer"}, "198.51.100.7"),
                      }))),
                      kNow));
  s.MarkProven(*s.Set->ByID("p-hour"), kProofFleetDoors, kNow.Add(-base::Hour));
  s.MarkProven(*s.Set->ByID("p-minute"), kProofFleetDoors, kNow.Add(-base::Minute));
  s.MarkProven(*s.Set->ByID("p-same-2"), kProofFleetDoors, kNow.Add(-2 * base::Hour));
  s.MarkProven(*s.Set->ByID("p-same-1"), kProofFleetDoors, kNow.Add(-2 * base::Hour));
  EXPECT_EQ(IDs(s.PreferOrder("fleet", kNow)),
            (std::vector<std::string>{"p-minute", "p-hour", "p-same-1", "p-same-2", "u-a", "u-b"}));
  EXPECT_EQ(IDs(s.PreferOrder("issuer", kNow)), (std::vector<std::string>{"issuer-only"}));
  EXPECT_TRUE(s.PreferOrder("enrolment", kNow).empty());
}

}  // namespace
}  // namespace numir::door
