#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/os.h"
#include "internal/pathplan/memory.h"
#include "mobile/internal.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace plan_test {

using testutil::TempDir;

const base::Time kNow = base::Time::FromUnix(1767225600);

// Clears the file-system hook however the case ends.
struct Hook {
  explicit Hook(base::OSFaultHook h) { base::SetOSFaultHookForTesting(std::move(h)); }
  ~Hook() { base::SetOSFaultHookForTesting({}); }
};

bool EndsWith(std::string_view path, std::string_view name) { return path.ends_with(name); }

TEST(PlanMemory, OnePerDirectorySharedByEveryBoundaryObject) {
  TempDir a, b;
  auto c1 = NewClient(a.path(), nullptr);
  auto c2 = NewClient(a.path(), nullptr);
  auto c3 = NewClient(b.path(), nullptr);
  EXPECT_EQ(c1->planMemoryFor(), c2->planMemoryFor());
  EXPECT_NE(c1->planMemoryFor(), c3->planMemoryFor());
}

TEST(PlanMemory, ConcurrentFirstUsesReadTheFileOnce) {
  TempDir dir;
  base::ManualClock clock(kNow);
  {
    pathplan::Memory seed;
    seed.Restricted("t=wired", "", kNow);
    ASSERT_TRUE(base::WriteFile(dir.Join(kPlanFile), seed.Marshal(), 0600));
  }
  std::atomic<int> opens{0};
  Hook hook([&](std::string_view op, std::string_view path) {
    if (op == "open" && EndsWith(path, kPlanFile)) opens++;
    return base::Error();
  });
  std::vector<std::shared_ptr<pathplan::Memory>> got(8);
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] { got[i] = NewClient(dir.path(), nullptr, &clock)->planMemoryFor(); });
  }
  threads.clear();
  EXPECT_EQ(opens.load(), 1);
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
  EXPECT_THAT(got[0]->Marshal(), ::testing::HasSubstr("t=wired"));
}

TEST(PlanMemory, SavesOnlyAChangeAndDurably) {
  TempDir dir;
  base::ManualClock clock(kNow);
  auto c = NewClient(dir.path(), nullptr, &clock);
  auto mem = c->planMemoryFor();
  c->persistPlan(*mem);
  EXPECT_FALSE(base::Stat(dir.Join(kPlanFile))) << "an unchanged memory writes nothing";

  mem->Restricted("t=wifi;w=0123456789ab", "", kNow);
  std::atomic<int> flushes{0};
  {
    Hook hook([&](std::string_view op, std::string_view path) {
      if (op == "fsync") flushes++;
      return base::Error();
    });
    c->persistPlan(*mem);
  }
  EXPECT_GE(flushes.load(), 1) << "the new content is flushed before it replaces the old";
  EXPECT_EQ(base::ReadFile(dir.Join(kPlanFile)).value(), mem->Marshal());
  EXPECT_TRUE(testutil::PrivateFile(dir.Join(kPlanFile)));
  EXPECT_FALSE(base::Stat(dir.Join("pathplan.json.tmp")));

  ASSERT_TRUE(base::Remove(dir.Join(kPlanFile)));
  c->persistPlan(*mem);
  EXPECT_FALSE(base::Stat(dir.Join(kPlanFile))) << "two saves of one change write once";
}

TEST(PlanMemory, AFailedSaveIsWrittenAgainWithoutAnotherChange) {
  TempDir dir;
  base::ManualClock clock(kNow);
  auto lines = std::make_shared<testutil::Lines>();
  auto c = NewClient(dir.path(), lines, &clock);
  auto mem = c->planMemoryFor();
  mem->Restricted("t=wired", "", kNow);
  const std::string before = "{\"v\":1}";
  ASSERT_TRUE(base::WriteFile(dir.Join(kPlanFile), before, 0600));
  {
    Hook hook([&](std::string_view op, std::string_view path) {
      if (op == "fsync") return base::NewError("input/output error");
      return base::Error();
    });
    c->persistPlan(*mem);
  }
  EXPECT_EQ(base::ReadFile(dir.Join(kPlanFile)).value(), before) << "a failed save leaves the old file whole";
  EXPECT_THAT(lines->Joined(), ::testing::HasSubstr("numir: pathplan: memory not saved: "));
  c->persistPlan(*mem);
  EXPECT_EQ(base::ReadFile(dir.Join(kPlanFile)).value(), mem->Marshal());
}

TEST(EpochToken, MatchesPythonsHmac) {
  // hmac.new(salt.encode(), b"numir.pathplan.epoch\x00" + identity.encode(), hashlib.sha256).hexdigest()[:12]
  struct Case {
    const char* salt;
    const char* identity;
    const char* want;
  };
  const Case cases[] = {
      {"0123456789abcdef", "wlan0:attach-1", "db9db3ad681e"},
      {"0123456789abcdef", "wlan0:attach-2", "0e31e896a8e1"},
      {"fedcba9876543210", "wlan0:attach-1", "a0ac0138bd71"},
      {"0123456789abcdef", "net-100", "2806bf24b67f"},
      {"0123456789abcdef", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(epochToken(c.salt, c.identity), c.want) << c.salt << " " << c.identity;
}

TEST(PlanNetKey, TheAttachmentTokenOnlyWhereTheNetworkCannotBeNamed) {
  const std::string salt = "0123456789abcdef";
  auto facts = [](std::string transport, std::string op, std::string ssid) {
    pathv2::NetFacts f;
    f.Transport = std::move(transport);
    f.Operator = std::move(op);
    f.SSID = std::move(ssid);
    f.HasV4 = true;
    return f;
  };
  struct Case {
    const char* name;
    pathv2::NetFacts facts;
    std::string identity;
    bool att;
  };
  const Case cases[] = {
      {"wifi without a hash", facts("wifi", "", ""), "net-100", true},
      {"wifi without a hash, no identity", facts("wifi", "", ""), "", false},
      {"wifi with an SSID", facts("wifi", "", "home"), "net-100", false},
      {"cellular without an operator", facts("cellular", "", ""), "net-100", true},
      {"cellular with an operator", facts("cellular", "25001", ""), "net-100", false},
      {"wired", facts("wired", "", ""), "net-100", false},
  };
  for (const auto& c : cases) {
    std::string plain = c.facts.Key(base::AsBytes(salt)).String();
    std::string key = planNetKey(salt, c.identity, c.facts);
    EXPECT_EQ(key, c.att ? plain + ";att=2806bf24b67f" : plain) << c.name;
  }
}

}  // namespace plan_test
}  // namespace numir::mobile
