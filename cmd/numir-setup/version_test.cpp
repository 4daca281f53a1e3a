/*
 * Runs the version comparison, the switch lookup, the first-page choice and the low-screen test
 * against tables of inputs and expected results, and prints the row's own text when one fails. The
 * first-page test also switches the language, because titles are worded by it, and sets English
 * again at its end.
 */
#include "cmd/numir-setup/version.h"

#include <gtest/gtest.h>

namespace version_test {

using namespace numir::setup;

TEST(Versions, CompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2.0.8", "2.0.8", 0},        {"v2.0.8", "2.0.8", 0},      {"2.0.8-rc1", "2.0.8", 0},
      {"2.0.8+b5", "2.0.8", 0},     {"  2.0.8 \t", "2.0.8", 0},  {"2.0.8 beta", "2.0.8", 0},
      {"2.0", "2.0.0", 0},          {"2.0.10", "2.0.9", 1},      {"2.0.9", "2.0.10", -1},
      {"2.x.1", "2.0.1", 0},        {"", "0", 0},                {"", "0.0.1", -1},
      {"V2.0.8", "2.0.8", -1},      // only a lower-case v is dropped
      {"vv2", "2", -1},             // and only one
      {"2.0.7", "2.0.8", -1},       {"2.1.0", "2.0.8", 1},       {"3", "2.99.99", 1},
      {"99999999999999999999", "1", -1},  // a part past the range is no number
      {"2..8", "2.0.8", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmpVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so a row that wants 1 also covers -1.
    EXPECT_EQ(cmpVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(versionParts(""), std::vector<int64_t>{0});
  EXPECT_EQ(versionParts("v1.2.3-x"), (std::vector<int64_t>{1, 2, 3}));
}

// The default "def" shows that nothing was found. The "--lang=" row wants an empty text instead: a
// value that is present but empty does not fall back to the default.
TEST(Versions, SwitchValues) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    const char* want;
  } cases[] = {
      {{"--lang", "ru"}, "ru"},
      {{"--LANG=ru"}, "ru"},
      {{"--lang", "\"ru\""}, "ru"},
      {{"--lang=\"ru\""}, "ru"},
      {{"--lang"}, "def"},                   // last on the line
      {{"--x", "--lang"}, "def"},
      {{"--language", "ru"}, "def"},         // whole arguments only
      {{"--lang", "ru", "--lang", "en"}, "ru"},  // the first one counts
      {{"--lang=", "en"}, ""},
      {{}, "def"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(argValue(c.args, "--lang", "def"), c.want) << joined;
  }
}

// The first rule that applies wins; the removal rows look at nothing else.
TEST(Versions, FirstPageTable) {
  // The title column holds English text, so the language is fixed before the table runs.
  SetLanguage(Lang::kEnglish);
  // The removal rows carry both missing and arm to show that neither is looked at. The "payload"
  // row carries them too, which shows that the payload is tested before Windows, and its "stuck"
  // has no effect without removing.
  const std::pair<bool, std::string> whole{true, ""}, missing{false, "в этой сборке нет: wintun.dll"};
  const WindowsCheck ok{}, arm{3, "Windows 11 (ARM64)"};
  struct Case {
    const char* name;
    bool removing;
    const char* retry;
    std::pair<bool, std::string> payload;
    WindowsCheck windows;
    std::string installed;
    int kind;
    bool upgrade, write_retry;
    const char* title;
  } cases[] = {
      {"stuck retry", true, "stuck", missing, arm, "2.0.1", kUninstallFailed, false, false, "Remove NUMIR"},
      {"rules retry", true, "rules", missing, arm, "", kUninstallFailed, false, true, "Remove NUMIR"},
      {"removal", true, "", missing, arm, "9.9", kUninstall, false, false, "Remove NUMIR"},
      {"payload", false, "stuck", missing, arm, "2.0.1", kFailed, false, false, "Install NUMIR"},
      {"unsupported", false, "", whole, arm, "2.0.1", kUnsupported, false, false, "Install NUMIR"},
      {"older", false, "", whole, ok, "0.0.1", kUpgrade, true, false, "Update NUMIR"},
      {"same", false, "", whole, ok, "v" + std::string(productVersion) + "+b5", kSame, true, false, "Install NUMIR"},
      {"newer", false, "", whole, ok, "9999.0.0", kNewer, true, false, "Install NUMIR"},
      {"fresh", false, "", whole, ok, "", kWelcome, false, false, "Install NUMIR"},
  };
  for (const auto& c : cases) {
    firstInputs in;
    in.removing = c.removing;
    in.retry = c.retry;
    in.payload = c.payload;
    in.windows = c.windows;
    in.installed = c.installed;
    in.facts.Dir = "C:\\Program Files\\NUMIR";
    firstChoice got = chooseFirst(in);
    EXPECT_EQ(got.page.Kind, c.kind) << c.name;
    EXPECT_EQ(got.upgrade, c.upgrade) << c.name;
    EXPECT_EQ(got.writeRetry, c.write_retry) << c.name;
    EXPECT_EQ(got.title, c.title) << c.name;
  }
  // The payload keeps its default of false here, which a removal ignores.
  firstInputs stuck;
  stuck.removing = true;
  stuck.retry = "stuck";
  firstChoice s = chooseFirst(stuck);
  EXPECT_TRUE(s.facts.ServiceStuck && s.facts.RulesRemoved);
  // The expected page is built from the returned facts, so page and facts have to agree.
  EXPECT_EQ(s.page, UninstallFailedPage(s.facts));
  firstInputs payload;
  payload.payload = missing;
  firstChoice p = chooseFirst(payload);
  EXPECT_EQ(p.facts.FailedStep, "payload");
  EXPECT_EQ(p.detail, missing.second);
  // No installed version is set, and the Windows number and name must reach the facts unchanged.
  firstInputs old;
  old.payload = whole;
  old.windows = {4, "Windows 10 1909"};
  firstChoice o = chooseFirst(old);
  EXPECT_EQ(o.facts.Unsupported, 4);
  EXPECT_EQ(o.facts.ThisOS, "Windows 10 1909");
  // Runs the upgrade rule again for the Russian branch of the title.
  SetLanguage(Lang::kRussian);
  firstInputs older;
  older.payload = whole;
  older.installed = "0.0.1";
  EXPECT_EQ(chooseFirst(older).title, "Обновление NUMIR");
  // Tests that run later in this process would otherwise start in Russian.
  SetLanguage(Lang::kEnglish);
}

TEST(Screen, CompactBelowFourHundredSeventySixLogicalPixels) {
  struct Row {
    int64_t height;
    unsigned dpi;
    bool tight;
  };
  // Pairs on either side of the limit: 951 * 96 / 192 truncates to 475, while 952 gives exactly
  // 476. The last pair has dpi 0 and must match the 96 dpi pair.
  const Row rows[] = {{475, 96, true}, {476, 96, false}, {713, 144, true}, {714, 144, false},
                      {951, 192, true}, {952, 192, false}, {475, 0, true}, {476, 0, false}};
  for (const auto& r : rows) EXPECT_EQ(tightHeight(r.height, r.dpi), r.tight) << r.height << " at " << r.dpi;
}

}  // namespace version_test
