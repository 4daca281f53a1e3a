#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/clientflow/authority.h"
#include "internal/clientflow/syncrig_test.h"

namespace numir::clientflow {
namespace sync_test {

using base::testing::ErrIs;
using syncrig::Rig;
using syncrig::script;

// A sync holds both locks for its whole run, network included: the offline read gives up
// at its context's end, and a second sync is abandoned before the configuration lock.
TEST(Sync, HoldsBothLocksForItsWholeRun) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Rig r({{"d0", {.served = {.generation = 4}, .stall = [released](const base::Context&) { released.wait(); }}}});
  r.hold({});
  base::Result<Accepted> first = base::Fail(base::Error("not run"));
  std::thread syncing([&] { first = r.c.Sync(base::Background()); });
  auto fetching = [&r] {
    std::lock_guard<std::mutex> g(r.mu);
    return !r.fetchBodies.empty();
  };
  for (int i = 0; i < 1000 && !fetching(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fetching()) {
    release.set_value();
    syncing.join();
    FAIL() << "the sync never reached the door";
  }
  {
    base::CancelableContext ctx = base::WithTimeout(base::Background(), 100 * base::Millisecond);
    auto off = r.c.Offline(ctx.ctx);
    ASSERT_FALSE(off);
    EXPECT_THAT(off.error(), ErrIs(ErrSynchronising));
    EXPECT_EQ(off.error().message(), "clientflow: the configuration is being synchronised: " + ctx.ctx.Err().message());
    ctx.cancel();
  }
  {
    base::CancelableContext ctx = base::WithTimeout(base::Background(), 100 * base::Millisecond);
    auto second = r.c.Sync(ctx.ctx);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "sync abandoned before the configuration lock: " + ctx.ctx.Err().message());
    ctx.cancel();
  }
  release.set_value();
  syncing.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Door, "d0");
  EXPECT_TRUE(first->Fresh);
  base::CancelableContext ctx = base::WithTimeout(base::Background(), 5 * base::Second);
  auto off = r.c.Offline(ctx.ctx);
  EXPECT_TRUE(off) << off.error().message();
  ctx.cancel();
}

// An already-ended context takes the free locks and is first looked at in the walk, which
// then asks no door; a build without fleet trust never refreshes the door set and keeps the
// last refresh's status.
TEST(Sync, AnEndedContextWithTheLocksFreeAndNoFleetTrust) {
  Rig r({{"d0", {.served = {.generation = 4}}}});
  r.hold({});
  {
    auto held = r.c.cfgSync.holdConfig(base::Background());
    held->doorStatus().Source = std::string(doorsync::SourceStored);
    held->doorStatus().Revision = 9;
  }
  base::CancelableContext ctx = base::WithCancel(base::Background());
  ctx.cancel();
  auto res = r.c.Sync(ctx.ctx);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "sync abandoned before the configuration: " + ctx.ctx.Err().message());
  EXPECT_TRUE(r.Asked().empty());
  EXPECT_EQ(r.c.Doors().Source, doorsync::SourceStored);
  EXPECT_EQ(r.c.Doors().Revision, 9u);
  for (const std::string& l : r.Lines()) EXPECT_FALSE(l.starts_with("doors: ")) << l;
  // Both locks were let go.
  auto ok = r.c.Sync(base::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Door, "d0");
  EXPECT_EQ(r.c.Doors().Revision, 9u);
}

TEST(Sync, NoIssuerDoorEvenWithAStoredConfiguration) {
  Rig r({{"d0", script{}}});
  r.roles = R"(["fleet"])";
  r.writeBundle();
  r.hold({});
  auto res = r.c.Sync(base::Background());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "this device knows no control surface it may ask for a configuration");
  EXPECT_TRUE(r.Asked().empty());
  auto off = r.c.Offline(base::Background());
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->Verified.Doc.Generation, 3u);
}

// The authority order and its log lines; the record is saved when the walk changed it.
TEST(Sync, AuthorityOrder) {
  struct Case {
    std::string name;
    base::Duration age;  // of the recorded mint by d1; 0: none recorded
    std::vector<std::string> lines;
    std::vector<std::string> asked;
  } cases[] = {
      {"a recent mint puts its door first", 30 * base::Minute,
       {"this device asks them in the order d1, d0, because it has proved which of them can mint a configuration"},
       {"d1"}},
      {"exactly 2 h is overdue", 2 * base::Hour,
       {"this device asks them in the order d1, d0, because it has proved which of them can mint a configuration",
        "the last configuration minted for this device was 2h0m0s ago through d1, past the 2h0m0s bound; this walk "
        "will not stop at a door that only relays one"},
       {"d1"}},
      {"an old mint", 2 * base::Hour + 5 * base::Minute + 3 * base::Second,
       {"this device asks them in the order d1, d0, because it has proved which of them can mint a configuration",
        "the last configuration minted for this device was 2h5m3s ago through d1, past the 2h0m0s bound; this walk "
        "will not stop at a door that only relays one"},
       {"d1"}},
      {"no mint recorded", base::Duration(0),
       {"no door has yet proved to this device that it can mint a configuration; this walk will not stop at a door "
        "that only relays one"},
       {"d0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({{"d0", {.served = {.generation = 4}}}, {"d1", {.served = {.generation = 4}}}});
    r.hold({});
    if (c.age > base::Duration(0)) {
      authorityState a;
      a.At = r.now.Add(-c.age);
      a.Door = "d1";
      a.Mints["d1"] = a.At;
      ASSERT_TRUE(writeJSONPrivate(r.dir.Join(kAuthorityFile), a));
    }
    auto res = r.c.Sync(base::Background());
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(r.Asked(), c.asked);
    std::vector<std::string> order_lines;
    for (const std::string& l : r.Lines()) {
      if (l.starts_with("this device asks") || l.starts_with("the last configuration minted") ||
          l.starts_with("no door has yet proved")) {
        order_lines.push_back(l);
      }
    }
    EXPECT_EQ(order_lines, c.lines);
    authorityState saved;
    ASSERT_TRUE(readJSON(r.dir.Join(kAuthorityFile), saved));
    EXPECT_EQ(saved.At, r.now);
    EXPECT_EQ(saved.Door, c.asked.at(0));
  }
}

}  // namespace
}  // namespace numir::clientflow
