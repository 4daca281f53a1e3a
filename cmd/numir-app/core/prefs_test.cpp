/*
 * Checks the preferences' exact JSON text, the tolerant decoding, and the file's behaviour when it
 * is missing, unreadable or hit by a failed save. The plain tests work on strings alone, while the
 * PrefsFile tests use a temporary folder for each test. Two of them install a process-wide hook
 * that sees file operations by name and can make one fail.
 */
#include "cmd/numir-app/core/prefs.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/os.h"

namespace numir::app {
namespace prefs_test {

namespace fs = std::filesystem;

class PrefsFile : public ::testing::Test {
 protected:
  // Only the temporary root is created here; the NUMIR folder under it is left out so that a test
  // can see the first save create it.
  void SetUp() override {
    auto dir = base::MkdirTemp("", "numir-prefs-*");
    ASSERT_TRUE(dir.has_value());
    root_ = *dir;
    path_ = prefsPath(root_);
  }
  void TearDown() override {
    // Clears the hook even when a test stopped early, so that an injected fault reaches neither
    // the removal below nor the next test.
    base::SetOSFaultHookForTesting({});
    (void)base::RemoveAll(root_);
  }
  void Put(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(prefsDir(root_), 0700).has_value());
    ASSERT_TRUE(base::WriteFile(path_, text, 0600).has_value());
  }
  std::string Read() {
    auto r = base::ReadFile(path_);
    return r ? *r : "<missing>";
  }
  // Lists the whole preferences folder, so a leftover temporary file would show up beside
  // app.json.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto entries = base::ReadDir(prefsDir(root_));
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  std::string root_, path_;
};

TEST(Prefs, CompactInKeyOrderWithOmissions) {
  prefs p;
  p.theme = "dark";
  p.lang = "system";
  p.tray_hint = true;
  p.win_x = 120;
  p.win_y = 80;
  p.win_w = 1100;
  p.win_h = 700;
  EXPECT_EQ(encodePrefs(p),
            R"({"theme":"dark","lang":"system","trayHint":true,"winX":120,"winY":80,"winW":1100,"winH":700})");
  // theme and lang are written even when empty; the other fields are left out at zero, false or
  // empty.
  EXPECT_EQ(encodePrefs(prefs{}), R"({"theme":"","lang":""})");
  prefs all;
  all.theme = "light";
  all.lang = "ru";
  all.win_x = -7;
  all.win_max = all.first_run_seen = all.sound_off = true;
  all.dismissed_notices = {"a<b", "c"};
  all.map_level = "europe";
  EXPECT_EQ(encodePrefs(all),
            R"({"theme":"light","lang":"ru","winX":-7,"winMax":true,"firstRunSeen":true,"soundOff":true,)"
            R"("dismissedNotices":["a\u003cb","c"],"mapLevel":"europe"})");
  EXPECT_EQ(decodePrefs(encodePrefs(all)), all);
}

TEST(Prefs, BadTextGivesDefaultsAndAWrongTypeCostsOnlyItsField) {
  // Shared by three cases: winX and winH stay 0 there, because they are absent, of the wrong type,
  // fractional or too large, while the members around them are still taken.
  prefs want_mixed;
  want_mixed.theme = "dark";
  want_mixed.win_y = 80;
  want_mixed.win_w = 900;
  struct Case {
    std::string name, text;
    prefs want;
  } cases[] = {
      {"empty", "", prefs{}},
      {"trailing comma", R"({"theme":"dark",})", prefs{}},
      {"not an object", R"(["theme","dark"])", prefs{}},
      {"nested brackets", std::string(100000, '['), prefs{}},
      {"wrong-typed winX", R"({"theme":"dark","winX":"left","winY":80,"winW":900,"zzz":{"a":1}})", want_mixed},
      {"fraction and overflow", R"({"theme":"dark","winX":1.5,"winY":80,"winW":900,"winH":1e30})", want_mixed},
      {"case-folded key, last wins", R"({"THEME":"light","theme":"dark","winY":80,"WINW":900})", want_mixed},
  };
  for (const auto& c : cases) EXPECT_EQ(decodePrefs(c.text), c.want) << c.name;
  // The lone byte FF is not valid UTF-8 and becomes U+FFFD, whose encoding is EF BF BD; the rest
  // of the string is kept.
  prefs bad_utf8 = decodePrefs("{\"lang\":\"r\xff\"}");
  EXPECT_EQ(bad_utf8.lang, "r\xEF\xBF\xBD");
  // winX and winY sit exactly on the int64 limits. winW is one above the maximum, so it keeps its
  // default 0 instead of wrapping or being clamped.
  prefs limits = decodePrefs(R"({"winX":-9223372036854775808,"winY":9223372036854775807,"winW":9223372036854775808})");
  EXPECT_EQ(limits.win_x, INT64_MIN);
  EXPECT_EQ(limits.win_y, INT64_MAX);
  EXPECT_EQ(limits.win_w, 0);
}

TEST_F(PrefsFile, MissingFolderOrUnreadableFileGivesDefaults) {
  EXPECT_EQ(prefsPath(""), "");
  EXPECT_EQ(loadPrefs(""), prefs{});
  EXPECT_EQ(loadPrefs(path_), prefs{});
  ASSERT_TRUE(base::MkdirAll(path_, 0700).has_value());  // a folder where the file should be
  EXPECT_EQ(loadPrefs(path_), prefs{});
  (void)base::Remove(path_);
  // Ten MiB of spaces before the closing brace check that size alone doesn't make a valid file
  // fall back to defaults.
  Put(R"({"lang":"ru","winW":1)" + std::string(10 << 20, ' ') + "}");
  prefs big = loadPrefs(path_);
  EXPECT_EQ(big.lang, "ru");
  EXPECT_EQ(big.win_w, 1);
}

TEST_F(PrefsFile, FirstSaveCreatesTheFolderAndUnknownKeysAreNotWrittenBack) {
  prefs p;
  p.theme = "system";
  p.lang = "en";
  ASSERT_TRUE(writePrefs(path_, p).has_value());
  EXPECT_EQ(Read(), R"({"theme":"system","lang":"en"})");
  // The unknown member "future" is dropped by decoding, so loading and saving again loses it while
  // the known members survive.
  Put(R"({"theme":"dark","lang":"en","future":[1,2]})");
  ASSERT_TRUE(writePrefs(path_, loadPrefs(path_)).has_value());
  EXPECT_EQ(Read(), R"({"theme":"dark","lang":"en"})");
  EXPECT_EQ(Names(), std::vector<std::string>{"app.json"});
}

// The file is flushed before it takes the old one's place, so that a power cut cannot
// leave an empty file behind (the installer reads it too).
TEST_F(PrefsFile, SaveFlushesTheNewFileBeforeTheRename) {
  Put(R"({"theme":"dark","lang":"ru"})");
  std::vector<std::string> ops;
  // Records without interfering, since an empty error lets the operation go on. Comparing the path
  // with path_ tells the target from the temporary file.
  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view path) -> base::Error {
    if (op == "fsync" || op == "rename") ops.push_back(std::string(op) + (path == path_ ? " target" : " temp"));
    return {};
  });
  prefs p;
  p.theme = "light";
  p.lang = "en";
  ASSERT_TRUE(writePrefs(path_, p).has_value());
  base::SetOSFaultHookForTesting({});
  // More operations may follow the rename, so only a minimum is required; being fatal, it also
  // guards the two indexed reads below.
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[0], "fsync temp");
  EXPECT_EQ(ops[1], "rename temp");
  EXPECT_EQ(Read(), R"({"theme":"light","lang":"en"})");
}

TEST_F(PrefsFile, AFailedSaveKeepsTheOldFileAndNoTemporary) {
  const std::string old = R"({"theme":"dark","lang":"ru"})";
  // Each round breaks a different stage of the save, and the old text is put back first, while no
  // hook is installed.
  for (std::string fail : {"fsync", "rename", "write"}) {
    Put(old);
    base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view) -> base::Error {
      if (op == fail) return base::NewError("injected: disk full");
      return {};
    });
    prefs p;
    p.theme = "light";
    EXPECT_FALSE(writePrefs(path_, p).has_value()) << fail;
    // The hook has to be gone before the checks, which read the file and list the folder
    // themselves.
    base::SetOSFaultHookForTesting({});
    EXPECT_EQ(Read(), old) << fail;
    EXPECT_EQ(Names(), std::vector<std::string>{"app.json"}) << fail;
  }
}

}  // namespace prefs_test
}  // namespace numir::app
