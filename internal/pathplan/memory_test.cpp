#include "internal/pathplan/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/os.h"
#include "internal/durable/durable_testing.h"
#include "internal/pathplan/store.h"

namespace numir::pathplan {
namespace memory_test {

constexpr int64_t kNow = 1767225600000;  // ms
base::Time At(int64_t ms) { return base::Time::FromUnixMilli(ms); }

// A memory loaded from a document built by hand.
std::unique_ptr<Memory> Loaded(const std::string& nets_json) {
  auto m = std::make_unique<Memory>("salt");
  m->Unmarshal(R"({"v":1,"nets":)" + nets_json + "}");
  EXPECT_FALSE(m->NetsForTesting().empty()) << nets_json;
  EXPECT_FALSE(m->Dirty());
  return m;
}

std::string VerdictAt(const std::string& key, const std::string& state, int64_t at,
                      const std::string& epoch = "e1") {
  return R"({"n1":{"seen":)" + std::to_string(kNow) + R"(,"verdicts":{")" + key +
         R"(":{"state":")" + state + R"(","at":)" + std::to_string(at) + R"(,"epoch":")" + epoch +
         R"("}}}})";
}

TEST(MemoryView, VerdictLifetimes) {
  struct Case {
    std::string name, key, state;
    int64_t age;  // now - At
    bool in_view;
  };
  const std::vector<Case> cases = {
      {"dead just inside its lifetime", "p:ntls", "dead", 299999, true},
      {"dead exactly as old as its lifetime", "p:ntls", "dead", 300000, false},
      {"rank-10 dead inside 60 s", "p:xray-vision", "dead", 59999, true},
      {"rank-10 dead at 60 s", "p:xray-vision", "dead", 60000, false},
      {"underlay dead keeps 300 s", "u:udp", "dead", 200000, true},
      {"dead 4 s in the future", "p:ntls", "dead", -4000, true},
      {"dead 5 s in the future", "p:ntls", "dead", -5000, true},
      {"dead 6 s in the future", "p:ntls", "dead", -6000, false},
      {"alive inside 30 min", "p:ntls", "alive", 1799999, true},
      {"alive at 30 min", "p:ntls", "alive", 1800000, false},
      {"alive 6 s in the future", "p:ntls", "alive", -6000, false},
      {"other state ignored", "p:ntls", "maybe", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Loaded(VerdictAt(c.key, c.state, kNow - c.age));
    NetView v = m->View("n1", "e1", At(kNow));
    bool present = c.state == "dead" ? v.Dead.count(c.key) == 1 : v.Alive.count(c.key) == 1;
    EXPECT_EQ(present, c.in_view);
    if (c.state == "dead" && present) {
      EXPECT_TRUE(v.Dead[c.key]);
      EXPECT_EQ(v.DeadAt[c.key], kNow - c.age);
    }
    if (c.state != "dead") {
      EXPECT_TRUE(v.Dead.empty());
    }
  }
}

TEST(MemoryView, EpochsHoldsAndLastGood) {
  auto m = Loaded(R"({"n1":{"seen":1,"verdicts":{
      "p:a":{"state":"dead","at":)" + std::to_string(kNow) + R"(,"epoch":"e1"},
      "p:b":{"state":"dead","at":)" + std::to_string(kNow) + R"(},
      "p:c":{"state":"dead","at":)" + std::to_string(kNow) + R"(,"epoch":"e2"}},
    "holds":{"d/k1":{"n":2,"until":1,"lastFail":)" + std::to_string(kNow - 1000) + R"(,"why":"tls_timeout","recent":[5,6]},
             "d/k2":{"n":1,"until":1,"lastFail":)" + std::to_string(kNow + 6000) + R"(}},
    "lkg":"d/k1","lkgAt":)" + std::to_string(kNow - 1799999) + R"(,"lkgEpoch":"e1",
    "restricted":)" + std::to_string(kNow - 29999) + R"(,"restrictedEpoch":""}})");
  NetView v = m->View("n1", "e1", At(kNow));
  EXPECT_EQ(v.Dead, (std::map<std::string, bool>{{"p:a", true}, {"p:b", false}, {"p:c", false}}));
  // An ended hold is in the view; one whose failure lies beyond the slack is not.
  ASSERT_EQ(v.Holds.size(), 1u);
  EXPECT_EQ(v.Holds["d/k1"], (HoldView{1, kNow - 1000, 2, "tls_timeout", "", {5, 6}, 0}));
  EXPECT_EQ(v.LKG, "d/k1");
  EXPECT_EQ(v.LKGEpoch, "e1");
  // Restricted in the empty epoch never counts as recent.
  EXPECT_FALSE(v.RestrictedRecent);
  EXPECT_FALSE(m->View("n1", "", At(kNow)).RestrictedRecent);
  // A verdict without an epoch is false also for an empty asked epoch.
  EXPECT_FALSE(m->View("n1", "", At(kNow)).Dead["p:b"]);
  EXPECT_TRUE(m->View("n1", "e1", At(kNow + 1)).LKG.empty());

  // The view is a copy: changing it leaves the memory alone; View touches nothing.
  v.Holds["d/k1"].Recent.push_back(7);
  v.Dead.clear();
  NetView again = m->View("n1", "e1", At(kNow));
  EXPECT_EQ(again.Holds["d/k1"].Recent, (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(again.Dead.size(), 3u);
  EXPECT_EQ(m->NetsForTesting()["n1"].Seen, 1);
  EXPECT_FALSE(m->Dirty());

  NetView want;
  want.Key = "n9";
  want.Epoch = "e";
  EXPECT_EQ(m->View("n9", "e", At(kNow)), want);
}

TEST(MemoryView, RestrictedWindow) {
  Memory m("s");
  m.Restricted("n", "e1", At(kNow));
  EXPECT_TRUE(m.Dirty());
  EXPECT_TRUE(m.View("n", "e1", At(kNow + 29999)).RestrictedRecent);
  EXPECT_FALSE(m.View("n", "e1", At(kNow + 30000)).RestrictedRecent);
  EXPECT_FALSE(m.View("n", "e2", At(kNow)).RestrictedRecent);
  m.Restricted("n", "", At(kNow));
  EXPECT_FALSE(m.View("n", "", At(kNow)).RestrictedRecent);
}

TEST(MemoryPrune, AgesRecords) {
  const std::string now = std::to_string(kNow);
  auto m = Loaded(R"({
    "t=wired":{"seen":1,"verdicts":{
        "p:ntls":{"state":"dead","at":)" + std::to_string(kNow - 300000) + R"(},
        "p:old":{"state":"dead","at":)" + std::to_string(kNow - 300001) + R"(},
        "p:xray-vision":{"state":"dead","at":)" + std::to_string(kNow - 200000) + R"(},
        "p:odd":{"state":"maybe","at":)" + std::to_string(kNow - 300001) + R"(},
        "u:udp":{"state":"alive","at":)" + std::to_string(kNow - 1800000) + R"(},
        "u:tcp":{"state":"alive","at":)" + std::to_string(kNow - 1800001) + R"(},
        "p:future":{"state":"dead","at":)" + std::to_string(kNow + 6000) + R"(}},
      "holds":{"a/1":{"n":1,"until":)" + std::to_string(kNow - 86400000) + R"(,"lastFail":1},
               "a/2":{"n":1,"until":)" + std::to_string(kNow - 86400001) + R"(,"lastFail":1},
               "a/3":{"n":1,"until":1,"lastFail":)" + std::to_string(kNow + 6000) + R"(}},
      "lkg":"a/1","lkgAt":)" + std::to_string(kNow + 6000) + R"(,"lkgEpoch":"e",
      "restricted":)" + std::to_string(kNow + 6000) + R"(,"restrictedEpoch":"e"},
    "ip=v4;t=wifi":{"seen":)" + std::to_string(kNow - 86400001) + R"(},
    "t=cellular;roam=1":{"seen":)" + std::to_string(kNow - 86400000) + R"(},
    "t=wired;att=x":{"seen":)" + std::to_string(kNow - 86400001) + R"(},
    "t=wifi;w=abc":{"seen":1},
    "t=wifi;w=new":{"seen":)" + std::to_string(kNow + 60000) + R"(}})");
  m->Prune(At(kNow));
  EXPECT_TRUE(m->Dirty());
  auto nets = m->NetsForTesting();
  std::vector<std::string> keys;
  for (const auto& [k, n] : nets) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t=cellular;roam=1", "t=wifi;w=abc", "t=wifi;w=new", "t=wired"}));
  const NetMem& w = nets["t=wired"];
  std::vector<std::string> verdicts;
  for (const auto& [k, v] : w.Verdicts) verdicts.push_back(k);
  // The rank-10 shortening applies to views only; a dead verdict exactly 300 s old stays.
  EXPECT_EQ(verdicts, (std::vector<std::string>{"p:ntls", "p:xray-vision", "u:udp"}));
  std::vector<std::string> holds;
  for (const auto& [k, v] : w.Holds) holds.push_back(k);
  EXPECT_EQ(holds, (std::vector<std::string>{"a/1"}));
  EXPECT_TRUE(w.LKG.empty());
  EXPECT_EQ(w.LKGAt, 0);
  EXPECT_EQ(w.Restricted, 0);
  EXPECT_TRUE(w.RestrictedEpoch.empty());
  EXPECT_EQ(nets["t=wifi;w=new"].Seen, kNow);

  // Nothing more to age: no change, no flag.
  m->Prune(At(kNow));
  EXPECT_FALSE(m->Dirty());
}

TEST(MemoryKeys, CoarseAndAttachment) {
  struct Case {
    std::string key;
    bool coarse, att;
  };
  const std::vector<Case> cases = {
      {"t=wifi", true, false},
      {"ip=v4;t=wifi", true, false},
      {"roam=1;t=cellular", true, false},
      {"t=cellular;op=25001", false, false},
      {"t=wifi;w=0123456789ab", false, false},
      {"t=wifi;att=3", false, true},
      {"ip=v4;t=wifi;att=3", false, true},
      {"t=wired", false, false},
      {"t=wifix", false, false},
      {"xt=wifi", false, false},
      {"t=wifi;w", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Memory::CoarseBase(c.key), c.coarse) << c.key;
    EXPECT_EQ(Memory::AttachmentScoped(c.key), c.att) << c.key;
  }
  EXPECT_EQ(Memory::VerdictTTL("p:xray-anything"), 60000);
  EXPECT_EQ(Memory::VerdictTTL("p:"), 300000);
  EXPECT_EQ(Memory::VerdictTTL("u:tcp"), 300000);
  EXPECT_EQ(Memory::VerdictTTL("xray-vision"), 300000);
}

TEST(MemoryEvict, SeventeenthNetworkEvictsInOrder) {
  struct Case {
    std::string name;
    std::string extra;  // JSON members added to the 15 plain networks
    std::string evicted;
  };
  // Fifteen networks n01..n15 seen at 100..1500, plus the extra one; Restricted adds n-new.
  std::string base;
  for (int i = 1; i <= 15; i++) {
    char k[8];
    std::snprintf(k, sizeof k, "n%02d", i);
    base += std::string(i > 1 ? "," : "") + "\"" + k + "\":{\"seen\":" + std::to_string(i * 100) + "}";
  }
  const std::vector<Case> cases = {
      {"oldest seen", R"("z":{"seen":50})", "z"},
      {"attachment first", R"("t=x;att=1":{"seen":99999})", "t=x;att=1"},
      {"equal seen by key", R"("n00":{"seen":100})", "n00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Loaded("{" + base + "," + c.extra + "}");
    m->Restricted("n-new", "e", At(1));  // seen 1: the oldest of all, but kept
    auto nets = m->NetsForTesting();
    EXPECT_EQ(nets.size(), 16u);
    EXPECT_EQ(nets.count(c.evicted), 0u);
    EXPECT_EQ(nets.count("n-new"), 1u);
    EXPECT_TRUE(m->Dirty());
  }
}

TEST(MemoryUnmarshal, AllOrNothing) {
  const std::string kept = R"({"v":1,"nets":{"k":{"seen":5}}})";
  struct Case {
    std::string doc;
    size_t nets_after;
  };
  const std::vector<Case> cases = {
      {R"({"v":2,"nets":{}})", 1},
      {R"({"v":1})", 1},
      {R"({"v":1,"nets":null})", 1},
      {R"({"v":"1","nets":{}})", 1},
      {R"({"v":1,"nets":{"a":{"seen":"x"}}})", 1},
      {R"({"v":1,"nets":{}} x)", 1},
      {"", 1},
      {"not json", 1},
      {R"({"v":1,"nets":{}})", 0},
      {R"({"v":1,"nets":{"a":{"seen":1},"b":null}})", 1},  // a null record is dropped
      {R"({"v":1,"nets":{"a":{"seen":1,"verdicts":null,"holds":null,"extra":true}},"more":[]})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Memory m("s");
    m.Unmarshal(kept);
    m.Unmarshal(c.doc);
    auto nets = m.NetsForTesting();
    EXPECT_EQ(nets.size(), c.nets_after);
    EXPECT_FALSE(m.Dirty());
    if (c.nets_after == 1 && nets.count("a")) {
      EXPECT_EQ(nets["a"].Seen, 1);
    }
  }
  // Loading more than 16 networks evicts down to 16 and sets the flag.
  std::string many = R"({"v":1,"nets":{)";
  for (int i = 0; i < 20; i++) many += std::string(i ? "," : "") + "\"k" + std::to_string(100 + i) + "\":{\"seen\":" + std::to_string(i) + "}";
  many += "}}";
  Memory m("s");
  m.Unmarshal(many);
  auto nets = m.NetsForTesting();
  EXPECT_EQ(nets.size(), 16u);
  EXPECT_EQ(nets.count("k103"), 0u);
  EXPECT_EQ(nets.count("k104"), 1u);
  EXPECT_TRUE(m.Dirty());
}

// Stamps no clock writes: a dead verdict stamped at the minimum was never pruned and showed
// dead a year later (its age overflowed). They are dropped on load.
TEST(MemoryUnmarshal, ExtremeStampsAreDropped) {
  const std::string lo = "-9223372036854775808", hi = "9223372036854775807";
  auto m = Loaded(R"({"n1":{"seen":)" + std::to_string(kNow) + R"(,"epoch":"e1","verdicts":{)"
                  R"("p:ntls":{"state":"dead","at":)" + lo + R"(,"epoch":"e1"},)"
                  R"("p:xray":{"state":"alive","at":)" + hi + R"(,"epoch":"e1"},)"
                  R"("p:awg":{"state":"dead","at":)" + std::to_string(kNow) + R"(,"epoch":"e1"}},)"
                  R"("holds":{"r1":{"n":3,"until":)" + lo + R"(,"lastFail":1},)"
                  R"("r2":{"n":1,"until":5,"lastFail":5,"recent":[)" + hi + R"(,5]}},)"
                  R"("lkg":"p:ntls","lkgAt":)" + hi + R"(,"restricted":)" + lo + R"(},)"
                  R"("n2":{"seen":)" + lo + R"(}})");
  auto nets = m->NetsForTesting();
  ASSERT_EQ(nets.size(), 1u);
  const NetMem& n = nets["n1"];
  ASSERT_EQ(n.Verdicts.size(), 1u);
  EXPECT_EQ(n.Verdicts.count("p:awg"), 1u);
  ASSERT_EQ(n.Holds.size(), 1u);
  EXPECT_EQ(n.Holds.at("r2").Recent, std::vector<int64_t>{5});
  EXPECT_EQ(n.LKG, "");
  EXPECT_EQ(n.LKGAt, 0);
  EXPECT_EQ(n.Restricted, 0);
  const base::Time later = At(kNow + 365LL * 86400000);
  m->Prune(later);
  EXPECT_TRUE(m->View("n1", "e1", later).Dead.empty());
}

TEST(MemoryMarshal, ByteExact) {
  Memory empty("s");
  EXPECT_EQ(empty.Marshal(), R"({"v":1,"nets":{}})");
  const std::string doc =
      R"({"v":1,"nets":{"t=wired":{"seen":9,"epoch":"e","verdicts":{"u:udp":{"state":"alive","at":3},)"
      R"("p:a\u003c":{"state":"dead","doors":["d2","d1"],"at":1,"epoch":"e"}},)"
      R"("holds":{"d/k":{"n":0,"until":0,"lastFail":0},"a/k":{"n":2,"until":5,"lastFail":4,"why":"tls_timeout",)"
      R"("epoch":"e","recent":[4,3],"recheckUntil":7}},"lkg":"d/k","lkgAt":4,"lkgEpoch":"e",)"
      R"("restricted":8,"restrictedEpoch":"e"},"a":{"seen":0,"junk":1}}})";
  Memory m("s");
  m.Unmarshal(doc);
  EXPECT_EQ(m.Marshal(),
            R"({"v":1,"nets":{"a":{"seen":0},"t=wired":{"seen":9,"epoch":"e","verdicts":{)"
            R"("p:a\u003c":{"state":"dead","doors":["d2","d1"],"at":1,"epoch":"e"},"u:udp":{"state":"alive","at":3}},)"
            R"("holds":{"a/k":{"n":2,"until":5,"lastFail":4,"why":"tls_timeout","epoch":"e","recent":[4,3],)"
            R"("recheckUntil":7},"d/k":{"n":0,"until":0,"lastFail":0}},"lkg":"d/k","lkgAt":4,"lkgEpoch":"e",)"
            R"("restricted":8,"restrictedEpoch":"e"}}})");
  // A round trip keeps every byte.
  Memory again("s");
  again.Unmarshal(m.Marshal());
  EXPECT_EQ(again.Marshal(), m.Marshal());
}

TEST(MemoryForgive, DeletesOnlyNamedHolds) {
  auto m = Loaded(R"({"n":{"seen":1,"holds":{"d/a":{"n":1,"until":1,"lastFail":1},"d/b":{"n":1,"until":1,"lastFail":1}}}})");
  EXPECT_EQ(m->Forgive("n", {"d/x", "d/y"}, At(kNow)), 0);
  EXPECT_FALSE(m->Dirty());
  EXPECT_EQ(m->NetsForTesting()["n"].Seen, 1);
  EXPECT_EQ(m->Forgive("other", {"d/a"}, At(kNow)), 0);
  EXPECT_FALSE(m->Dirty());
  EXPECT_EQ(m->Forgive("n", {"d/a", "d/x", "d/a"}, At(kNow)), 1);
  EXPECT_TRUE(m->Dirty());
  auto n = m->NetsForTesting()["n"];
  EXPECT_EQ(n.Seen, kNow);
  EXPECT_EQ(n.Holds.size(), 1u);
  EXPECT_EQ(n.Holds.count("d/b"), 1u);
}

// Many tasks on one memory: every operation keeps the lock for its whole run, so the
// sanitizers see no race and the memory stays within its cap.
TEST(MemoryConcurrency, ManyTasksOneMemory) {
  Memory m("s");
  std::atomic<int> views{0};
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 8; t++) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        std::string key = "t=wifi;w=" + std::to_string((t * 7 + i) % 24);
        switch (i % 6) {
          case 0: m.Restricted(key, "e", At(kNow + i)); break;
          case 1: m.Forgive(key, {"d/a"}, At(kNow + i)); break;
          case 2: m.Prune(At(kNow + i)); break;
          case 3: m.Unmarshal(m.Marshal()); break;
          case 4: (void)m.Dirty(); break;
          default: {
            NetView v = m.View(key, "e", At(kNow + i));
            if (v.Key == key) views++;
          }
        }
      }
    });
  }
  tasks.clear();
  EXPECT_EQ(views.load(), 8 * 50);
  EXPECT_LE(m.NetsForTesting().size(), 16u);
}

TEST(SaveMemory, DurableAndRetriedAfterFailure) {
  auto dir = base::MkdirTemp(base::TempDir(), "pathplan-*");
  ASSERT_TRUE(dir);
  std::vector<std::string> logged;
  auto log = [&](std::string_view l) { logged.emplace_back(l); };
  const std::string path = *dir + "/pathplan.json";

  Memory m("s");
  EXPECT_FALSE(SaveMemory(m, *dir, log));  // nothing due: no file
  EXPECT_FALSE(base::ReadFile(path));
  m.Restricted("n", "e", At(kNow));
  EXPECT_TRUE(SaveMemory(m, *dir, log));
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, m.Marshal());
  EXPECT_TRUE(logged.empty());

  // A failed step keeps the change pending and says so.
  for (auto step : {durable::StepWrite, durable::StepRename, durable::StepFsyncData}) {
    SCOPED_TRACE(std::string(step));
    logged.clear();
    m.Restricted("n2", "e", At(kNow + 1));
    durable::SetStepHookForTesting([step](durable::Step s, const std::string&) {
      return s == step ? base::NewError("injected") : base::Error();
    });
    EXPECT_FALSE(SaveMemory(m, *dir, log));
    durable::SetStepHookForTesting(nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("pathplan: memory not saved: ", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find("injected"), std::string::npos) << logged[0];
    EXPECT_TRUE(SaveMemory(m, *dir, log));  // the retry writes the change
    bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, m.Marshal());
  }
  EXPECT_FALSE(SaveMemory(m, *dir, nullptr));
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace numir::pathplan
