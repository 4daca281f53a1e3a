/*
 * Checks the desired-state file from its bytes up to the decision at start. The first tests cover
 * Save and Load on a real temporary directory, the table of Resolve is then checked without a
 * disk, and the last two run LoadAndResolve with both together. For the restart test a simulated
 * firewall platform is armed by one process and read by the next, so the answer about the filters
 * comes from a real Guard over a fake platform. Expected files and log lines are spelled out in
 * full, so a change of wording or layout in the code has to be made here too.
 */
#include "internal/windowsfsm/desired.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/intents.h"
#include "internal/windowswfp/guard.h"

namespace numir::windowsfsm {
namespace desired_test {

using base::testing::ErrIs;
using base::testing::IsOk;

// A path of its own for each test, built from the random seed and the test's name, so it can be
// constructed only while a test runs. The directory is cleared at both ends but not created: Save
// or Put makes it, and a test can begin with nothing there.
struct TempDir {
  TempDir() {
    path = (std::filesystem::temp_directory_path() /
            ("windowsfsm-desired-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::remove_all(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Writes the text as it stands, past the checks of Save, which would refuse most of the contents
// wanted here.
void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_THAT(base::WriteFile(path, text, 0644), IsOk());
}

std::string Get(const std::string& path) {
  auto r = base::ReadFile(path);
  // A read error comes back as text in angle brackets, so a comparison that fails shows the
  // reason.
  return r ? *r : "<" + r.error().message() + ">";
}

// 1767225600 is 2026-01-01T00:00:00Z and 3661 s more make 01:01:01. The extra 250 ms must vanish
// from the file, which shows the cut to whole seconds.
const base::Time kNow = base::Time::FromUnix(1767225600 + 3661).Add(250 * base::Millisecond);

TEST(DesiredState, SaveWritesTheFileByteForByteAndLoadReadsItBack) {
  TempDir dir;
  // The data directory does not exist yet, so the first Save has to make it.
  IntentStore store = IntentStore::In(dir.path + "/data");
  EXPECT_EQ(store.Path, dir.path + "/data/desired.json");
  ASSERT_THAT(store.Save("on", "user connect", kNow), IsOk());
  // The order of the fields, the indent of two spaces and the final newline are all part of what
  // is compared.
  EXPECT_EQ(Get(store.Path),
            "{\n  \"version\": 1,\n  \"protection\": \"on\",\n  \"updatedAt\": "
            "\"2026-01-01T01:01:01Z\",\n  \"reason\": \"user connect\"\n}\n");
  auto in = store.Load();
  ASSERT_THAT(in, IsOk());
  EXPECT_EQ(in->String(), "protection=on since 2026-01-01T01:01:01Z (user connect)");
  // An empty reason is left out of the file.
  ASSERT_THAT(store.Save("off", "", kNow), IsOk());
  EXPECT_EQ(Get(store.Path).find("reason"), std::string::npos) << Get(store.Path);

  for (const char* bad : {"ON", "", "maybe"}) {
    auto st = store.Save(bad, "x", kNow);
    EXPECT_EQ(st.error().message(),
              std::string("windowsfsm: refusing to write protection=\"") + bad + "\"");
  }
  EXPECT_THAT(store.Load(), IsOk());
  // The last good Save wrote "off", so the three refused ones changed nothing.
  EXPECT_EQ(store.Load()->protection, "off");
}

TEST(DesiredState, LoadRefusesWhatItCannotTrust) {
  TempDir dir;
  IntentStore store = IntentStore::In(dir.path);
  EXPECT_THAT(store.Load(), ErrIs(ErrNoDesiredState));
  struct Case {
    const char* text;
    // A text that ends in a file's parse error is compared only as a prefix, because the parser's
    // own words follow it.
    std::string want;  // empty: accepted
    bool newer = false;
  };
  const Case cases[] = {
      {"{\"version\":1,\"protection\":\"on\",\"updatedAt\":\"x\",\"extra\":[1]}", ""},
      {"{\"protection\":\"off\"}", ""},
      {"{\"version\":0,\"protection\":\"on\"}", ""},
      {"{\"version\":2,\"protection\":\"on\"}",
       "windowsfsm: the desired-state file is version 2 and this build understands 1", true},
      {"{\"version\":1,\"protection\":\"ON\"}",
       "windowsfsm: the desired-state file says protection is \"ON\""},
      {"{\"version\":1}", "windowsfsm: the desired-state file says protection is \"\""},
      {"{\"version\":1,", "windowsfsm: the desired-state file at " + store.Path + " does not parse: "},
  };
  for (const Case& c : cases) {
    // Each row overwrites the file of the row before, so no row depends on another.
    Put(store.Path, c.text);
    auto in = store.Load();
    if (c.want.empty()) {
      EXPECT_THAT(in, IsOk()) << c.text;
      continue;
    }
    ASSERT_FALSE(in) << c.text;
    EXPECT_EQ(in.error().message().substr(0, c.want.size()), c.want) << c.text;
    // The newer-format mark must be on the version 2 row alone, since it is what keeps Resolve
    // from asking for a rewrite.
    EXPECT_EQ(base::Is(in.error(), ErrNewerDesiredState), c.newer) << c.text;
    EXPECT_FALSE(base::Is(in.error(), ErrNoDesiredState)) << c.text;
  }
}

TEST(DesiredState, ResolveRows) {
  // The file says off on purpose. The first row shows that it wins over installed filters, and the
  // error rows that expect "on" show that this intent is ignored once loading has failed.
  Intent file{1, "off", "2026-01-01T00:00:00Z", "user disconnect"};
  base::Error unreadable = base::NewError("windowsfsm: the desired-state file says protection is \"ON\"");
  // Built with the same marker that Load attaches, as Resolve tells a newer file by the marker and
  // not by the message.
  base::Error newer = base::Error("windowsfsm: the desired-state file is version 2 and this build understands 1",
                                  {ErrNewerDesiredState});
  struct Case {
    base::Error err;
    bool protects;
    const char* protection;
    std::string explanation;
    bool rewrite;
  };
  const Case cases[] = {
      {{}, true, "off",
       "the desired-state file says off (set 2026-01-01T00:00:00Z, user disconnect)", false},
      {base::Errorf("wrapped: %w", ErrNoDesiredState), true, "on",
       "no desired-state file, but NUMIR's filters are installed on this machine; a previous "
       "life armed them and only ever does so when the intent was ON",
       true},
      {ErrNoDesiredState, false, "off",
       "no desired-state file and nothing installed: NUMIR has never been turned on here, and a "
       "product that enables itself takes a decision that is not its own",
       false},
      {unreadable, true, "on",
       "the desired-state file is unreadable (" + unreadable.message() +
           ") and NUMIR's filters are installed; the machine is the tie-breaker",
       true},
      {unreadable, false, "off",
       "the desired-state file is unreadable (" + unreadable.message() +
           ") and nothing is installed; the safe reading is that NUMIR is off",
       true},
      // A newer build's file decides like an unreadable one but is never overwritten.
      {newer, true, "on",
       "the desired-state file is unreadable (" + newer.message() +
           ") and NUMIR's filters are installed; the machine is the tie-breaker; a newer build "
           "wrote the file and it is kept as it is",
       false},
      {newer, false, "off",
       "the desired-state file is unreadable (" + newer.message() +
           ") and nothing is installed; the safe reading is that NUMIR is off; a newer build "
           "wrote the file and it is kept as it is",
       false},
  };
  for (const Case& c : cases) {
    Resolution r = Resolve(file, c.err, c.protects);
    EXPECT_EQ(r.protection, c.protection) << c.err.message();
    EXPECT_EQ(r.explanation, c.explanation);
    EXPECT_EQ(r.rewrite, c.rewrite) << c.err.message();
  }
}

// A previous life armed the machine and was killed; the new life has a fresh guard over the
// same platform. Its recorded set is empty, so only the listed filters tell the truth.
struct Restarted {
  // Members are destroyed in reverse order: the guard goes before the engine it points to, and the
  // platform goes last.
  windowswfp::fakefwp::Platform platform;
  std::unique_ptr<windowswfp::WinEngine> engine;
  std::unique_ptr<windowswfp::Guard> guard;

  explicit Restarted(bool armed_before) {
    if (armed_before) {
      auto old = windowswfp::WinEngine::Open(windowswfp::fakefwp::Platform::Api(), false, false,
                                             "NUMIR service");
      EXPECT_THAT(old, IsOk());
      windowswfp::Guard g(old->get());
      EXPECT_THAT(g.Apply(windowswfp::fakefwp::ProtectingIntent()).Err, IsOk());
      // The process is killed while its guard and engine still exist, so the filters are left as a
      // crash would leave them and not as an orderly end might. The simulation then moves on to
      // process 1 before the new engine opens.
      platform.KillProcess(0);
      platform.SetProcess(1);
    }
    auto e = windowswfp::WinEngine::Open(windowswfp::fakefwp::Platform::Api(), false, false,
                                         "NUMIR service");
    EXPECT_THAT(e, IsOk());
    engine = std::move(*e);
    // This guard has applied nothing, so what it knows of the filters must come from asking the
    // engine.
    guard = std::make_unique<windowswfp::Guard>(engine.get());
  }
};

TEST(DesiredState, StartAfterRestartResolvesByTheInstalledFilters) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: missing
    bool armed_before;
    const char* want;
    bool rewritten;
  };
  // The same broken or missing file appears with and without installed filters where the answer
  // turns on them. The last row is the opposite check: a file that says off stays in force
  // although the filters are there.
  const Case cases[] = {
      {"missing, armed", nullptr, true, "on", true},
      {"missing, nothing", nullptr, false, "off", false},
      {"unparsable, armed", "{", true, "on", true},
      {"capitals, armed", "{\"version\":1,\"protection\":\"ON\"}", true, "on", true},
      {"version 2, armed", "{\"version\":2,\"protection\":\"on\"}", true, "on", false},
      {"version 2, nothing", "{\"version\":2,\"protection\":\"on\"}", false, "off", false},
      {"valid off, armed", "{\"version\":1,\"protection\":\"off\"}", true, "off", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    IntentStore store = IntentStore::In(dir.path);
    if (c.file) Put(store.Path, c.file);
    Restarted r(c.armed_before);
    // The fresh guard's record claims nothing, whatever is installed.
    EXPECT_FALSE(r.guard->Status().Protecting);
    std::vector<std::string> log;
    // Protected() is passed and not Status(), which has just been shown to claim nothing after a
    // restart.
    Resolution res = LoadAndResolve(store, r.guard->Protected(), kNow,
                                    [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(res.protection, c.want);
    EXPECT_EQ(res.rewrite, c.rewritten);
    ASSERT_FALSE(log.empty());
    // The resolution is the first line only because the listing succeeded; a failed one would be
    // logged before it.
    EXPECT_EQ(log[0].rfind(std::string("desired state: ") + c.want + " \u2014 ", 0), 0u) << log[0];
    if (c.rewritten) {
      EXPECT_EQ(Get(store.Path),
                std::string("{\n  \"version\": 1,\n  \"protection\": \"") + c.want +
                    "\",\n  \"updatedAt\": \"2026-01-01T01:01:01Z\",\n  \"reason\": "
                    "\"repaired-at-start\"\n}\n");
      // The warning being last also shows that the repair worked, since a failed Save would add a
      // line after it.
      EXPECT_EQ(log.back(),
                "WARNING: the desired-state file could not be trusted; the machine was the "
                "tie-breaker and the file will be rewritten");
    } else if (c.file) {
      // A file that is not to be rewritten must keep its exact bytes, the version 2 rows included.
      EXPECT_EQ(Get(store.Path), c.file);
    } else {
      // Resolving a first start to off must not leave a file behind.
      EXPECT_FALSE(std::filesystem::exists(store.Path));
    }
  }
}

TEST(DesiredState, AFailedRepairIsLoggedAndTheResolutionStands) {
  TempDir dir;
  // The data directory's place is taken by a file, so the directory cannot be made.
  Put(dir.path + "/blocked", "x");
  IntentStore store = IntentStore::In(dir.path + "/blocked/data");
  std::vector<std::string> log;
  // No file can be read and the filters are given as installed, so the resolution is on and asks
  // for a rewrite, which then has to fail.
  Resolution res = LoadAndResolve(store, true, kNow, [&](const std::string& l) { log.push_back(l); });
  EXPECT_EQ(res.protection, "on");
  // The three lines are the resolution, the warning and the failed repair, in that order.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].rfind("the desired-state file could not be repaired: ", 0), 0u) << log[2];
}

}  // namespace desired_test
}  // namespace numir::windowsfsm
