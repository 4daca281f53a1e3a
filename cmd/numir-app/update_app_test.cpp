/*
 * Drives the updater through its public calls with a hand-moved clock and canned network answers,
 * then reads the phase, the stored error and the number of callbacks. The fixture passes no task
 * runner, so tasks run in place and a test can read the result as soon as check or start returns.
 * Tests that check a second time first move the clock at least a day. The remaining cases cover
 * the free functions: cutting a message, cleaning a real temporary folder and ordering the cards.
 */
#include "cmd/numir-app/update_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/base/os.h"

namespace numir::app {
namespace update_app_test {

using base::Fail;
using base::NewError;

// Version stays the same whatever the build, so the expected phases rest on the two build numbers
// alone.
winupdate::Manifest manifest(int64_t build, int64_t minBuild) {
  winupdate::Manifest m;
  m.Version = "2.0.9";
  m.Build = build;
  m.MinSupportedBuild = minBuild;
  return m;
}

// The functions from deps() capture this, so a fixture has to outlive its updater and must not
// move. In return, a test can change answer, downloaded or launched between calls and the next
// call sees it.
struct fixture {
  base::ManualClock clock;
  base::Result<winupdate::Manifest> answer = manifest(20009, 0);
  int fetches = 0, done = 0;
  base::Result<std::string> downloaded = std::string("/u/x.exe");
  base::Status launched;
  updaterDeps deps() {
    return {[this] { ++fetches; return answer; }, [this](const winupdate::Manifest&) { return downloaded; },
            [this](const std::string&, const winupdate::Manifest&) { return launched; }, {}};
  }
};

// The running build is 20008. 20009 is newer, so "available"; with a minimum of 20009 the running
// build is below it, so "must". The same build and the older 20007 both give "none".
TEST(UpdateApp, CheckDecidesThePhase) {
  struct {
    int64_t build, minBuild;
    const char* want;
  } cases[] = {{20009, 0, "available"}, {20009, 20009, "must"}, {20008, 0, "none"}, {20007, 0, "none"}};
  for (const auto& c : cases) {
    fixture f;
    f.answer = manifest(c.build, c.minBuild);
    updater u(f.clock, "2.0.8", "20008", f.deps());
    u.check([&] { ++f.done; });
    EXPECT_EQ(u.snapshot().phase, c.want) << c.build << " " << c.minBuild;
    EXPECT_EQ(f.done, 1);
  }
}

// A "-dev" version stops the check, and so does a build that counts as 0: "2000x" holds a letter
// and 1000000001 is one above the limit.
TEST(UpdateApp, NoRequestForDevOrBuildZero) {
  struct {
    const char *version, *build;
  } cases[] = {{"2.0.8-dev", "20008"}, {"2.0.8", "0"}, {"2.0.8", "2000x"}, {"2.0.8", "1000000001"}};
  for (const auto& c : cases) {
    fixture f;
    updater u(f.clock, c.version, c.build, f.deps());
    u.check([&] { ++f.done; });
    EXPECT_EQ(u.snapshot().phase, "none") << c.version << " " << c.build;
    EXPECT_EQ(f.fetches, 0);
    // Without a request the callback stays silent too, yet the time of the check is recorded.
    EXPECT_EQ(f.done, 0);
    EXPECT_FALSE(u.lastChecked().IsZero());
  }
}

TEST(UpdateApp, FailedCheckWaitsADay) {
  fixture f;
  f.clock.SetWall(base::Time::FromUnix(1'800'000'000));
  f.answer = manifest(20009, 0);
  updater u(f.clock, "2.0.8", "20008", f.deps());
  // An updater that has not checked yet is due at once.
  EXPECT_TRUE(u.due(f.clock.Now()));
  u.check({});
  f.clock.Advance(std::chrono::hours(25));
  f.answer = Fail(NewError("no network"));
  u.check({});
  auto s = u.snapshot();
  // A failed check empties the phase instead of leaving the earlier "available".
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.manifest.Build, 20009);  // an earlier manifest stays
  // The day runs from the failed check, not from the last good one. One second short of 24 hours
  // is not due; exactly 24 hours is.
  f.clock.Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  EXPECT_FALSE(u.due(f.clock.Now()));
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(u.due(f.clock.Now()));
}

TEST(UpdateApp, StartOnlyFromAvailableMustOrFailed) {
  fixture f;
  updater u(f.clock, "2.0.8", "20008", f.deps());
  u.start({});  // empty phase
  EXPECT_EQ(u.snapshot().phase, "");
  f.answer = manifest(20008, 0);
  u.check({});
  u.start({});
  EXPECT_EQ(u.snapshot().phase, "none");

  f.answer = manifest(20009, 0);
  f.clock.Advance(std::chrono::hours(24));
  u.check({});
  f.launched = Fail(NewError("update refused at signature: file is not signed"));
  std::vector<std::string> seen;
  // The callback calls snapshot on the same updater, so done must be called at a point where the
  // updater can be entered again. It runs twice per start: at "verifying" and at the outcome.
  u.start([&] { seen.push_back(u.snapshot().phase); });
  EXPECT_EQ(seen, (std::vector<std::string>{"verifying", "failed"}));
  EXPECT_EQ(u.snapshot().lastErr, "update refused at signature: file is not signed");

  f.launched = {};
  seen.clear();
  u.start([&] { seen.push_back(u.snapshot().phase); });  // a retry from "failed"
  EXPECT_EQ(seen, (std::vector<std::string>{"verifying", "launched"}));
  EXPECT_EQ(u.snapshot().lastErr, "");
  u.start({});
  EXPECT_EQ(u.snapshot().phase, "launched");
}

// The 200 bytes count the kept text, and the "…" comes on top. After 198 letters the two-byte "О"
// fills bytes 199 and 200 and stays; after 199 it would end at byte 201, so it goes.
TEST(UpdateApp, FailureMessageIsCutAtACharacterStart) {
  struct {
    std::string in, want;
  } cases[] = {
      {std::string(200, 'e'), std::string(200, 'e')},
      {std::string(250, 'e'), std::string(200, 'e') + "…"},
      // A two-byte letter across byte 200 goes whole to the cut part.
      {std::string(199, 'e') + "Ошибка", std::string(199, 'e') + "…"},
      {std::string(198, 'e') + "Ошибка", std::string(198, 'e') + "О…"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutErr(c.in), c.want) << c.in.size();

  fixture f;
  // A failed download has its message cut in the same way before it is stored.
  f.downloaded = Fail(NewError(std::string(199, 'e') + "Ошибка"));
  updater u(f.clock, "2.0.8", "20008", f.deps());
  u.check({});
  u.start({});
  EXPECT_EQ(u.snapshot().phase, "failed");
  EXPECT_EQ(u.snapshot().lastErr, std::string(199, 'e') + "…");
}

TEST(UpdateApp, BalloonOncePerBuildAndOnlyHidden) {
  fixture f;
  updater u(f.clock, "2.0.8", "20008", f.deps());
  EXPECT_FALSE(u.notice(false));  // nothing known yet
  u.check({});
  // Asking while the window is visible uses the build up, so hiding the window later brings no
  // balloon for it. A higher build, 20010 below, makes one due again.
  EXPECT_FALSE(u.notice(true));   // first seen while visible: never
  EXPECT_FALSE(u.notice(false));
  f.answer = manifest(20010, 0);
  f.clock.Advance(std::chrono::hours(24));
  u.check({});
  EXPECT_TRUE(u.notice(false));
  EXPECT_FALSE(u.notice(false));
}

TEST(UpdateApp, CleanUpdatesKeepsTheDigestNamedInstaller) {
  auto dir = base::MkdirTemp("", "numir-upd-*");
  ASSERT_TRUE(dir.has_value());
  const std::string digest = "ab12cd";
  // AB12CD.exe matches the lower-case digest and stays. x.PART goes although its ending is in
  // capitals, and old.exe.bak stays because its last ending is .bak.
  for (const char* f : {"AB12CD.exe", "ff00.exe", "ff00.exe.part", "x.PART", "notes.txt", "old.exe.bak"})
    ASSERT_TRUE(base::WriteFile(base::Join(*dir, f), "x", 0644).has_value()) << f;
  // A folder stays even when its name ends like an installer's.
  ASSERT_TRUE(base::Mkdir(base::Join(*dir, "kept.exe"), 0755).has_value());
  cleanUpdates(*dir, digest);
  auto entries = base::ReadDir(*dir);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> left;
  for (const auto& e : *entries) left.push_back(e.name);
  // Sorting frees the comparison from the order in which the folder is listed.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"AB12CD.exe", "kept.exe", "notes.txt", "old.exe.bak"}));
  (void)base::RemoveAll(*dir);
}

TEST(UpdateApp, TurnOffCardBeforeContactWhileProtectionWanted) {
  auto card = [](const char* n) { cardSpec c; c.name = n; return c; };
  auto names = [](const std::vector<cardSpec>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.name);
    return out;
  };
  EXPECT_EQ(names(updateCardRow({card("size"), card("notes")}, true, card("off"), card("contact"))),
            (std::vector<std::string>{"size", "notes", "off", "contact"}));
  EXPECT_EQ(names(updateCardRow({card("size")}, false, card("off"), card("contact"))),
            (std::vector<std::string>{"size", "contact"}));
}

}  // namespace update_app_test
}  // namespace numir::app
