/*
 * Pins the language choice, the verdict on Windows versions, the space rule and the error codes at
 * their boundaries, mostly through tables of inputs and expected answers. The version names depend
 * on the process-wide language, so their test sets it through LangScope, which puts Russian back
 * for whatever runs next. The other tests pass in all they need and leave that setting alone.
 */
#include "cmd/numir-setup/support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace support_test {

using namespace numir;
using namespace numir::setup;

// Goes back to Russian, the starting value, not to the language before it, so a scope nested in
// another would not restore the outer one.
struct LangScope {
  explicit LangScope(Lang l) { SetLanguage(l); }
  ~LangScope() { SetLanguage(Lang::kRussian); }
};

// Most rows set the sources against each other, so a wrong order of precedence gives the wrong
// language. An unusable answer must fall through: "de" on the switch yields to the settings file,
// while "EN", cut-off JSON or a number there yields to the system.
TEST(Language, FlagThenAppChoiceThenSystem) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> app_json;
    uint16_t ui;
    Lang want;
  };
  const uint16_t ru = 0x0419, en = 0x0409;
  const Case cases[] = {
      {{"--lang", "RU"}, R"({"lang":"en"})", en, Lang::kRussian},
      {{"--lang=en"}, std::nullopt, ru, Lang::kEnglish},
      {{"--lang", "de"}, R"({"lang":"en"})", ru, Lang::kEnglish},
      {{"--lang=de"}, std::nullopt, ru, Lang::kRussian},
      // The switch in any case, its value quoted or not.
      {{"--LANG", "ru"}, R"({"lang":"en"})", en, Lang::kRussian},
      {{"--Lang=\"en\""}, std::nullopt, ru, Lang::kEnglish},
      {{"--lang", "\"EN\""}, std::nullopt, ru, Lang::kEnglish},
      {{}, R"({"lang":"EN"})", ru, Lang::kRussian},
      {{}, R"({"theme":"dark","lang":"ru"})", en, Lang::kRussian},
      {{}, R"({"lang":)", en, Lang::kEnglish},
      {{}, R"({"lang":1})", en, Lang::kEnglish},
      {{}, std::nullopt, 0x0819, Lang::kRussian},  // Russian (Moldova): the primary language counts
      {{}, std::nullopt, en, Lang::kEnglish},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setupLanguage(c.args, c.app_json, c.ui), c.want)
        << (c.args.empty() ? "" : c.args[0]) << " " << c.app_json.value_or("(no file)");
  }
}

// Builds 19040 and 19041 sit on either side of the support limit. The ARM64 rows with Windows 7
// and build 17763 expect the version codes 1 and 4, which holds only while the version is checked
// before the processor.
TEST(Windows, SupportCodesAndNames) {
  struct Case {
    WindowsVersion v;
    uint16_t machine;
    Lang lang;
    int code;
    std::string name;
  };
  const Case cases[] = {
      {{10, 0, 19041}, 0x8664, Lang::kEnglish, 0, ""},
      {{10, 0, 19040}, 0x8664, Lang::kEnglish, 4, "Windows 10 (19040)"},
      {{10, 0, 18363}, 0x8664, Lang::kEnglish, 4, "Windows 10 version 1909 (18363)"},
      {{10, 0, 18363}, 0x8664, Lang::kRussian, 4, "Windows 10 версии 1909 (18363)"},
      {{6, 3, 9600}, 0x8664, Lang::kEnglish, 1, "Windows 8.1"},
      {{6, 1, 7601}, kMachineArm64, Lang::kEnglish, 1, "Windows 7"},
      {{10, 0, 22631}, kMachineArm64, Lang::kEnglish, 3, "Windows on ARM"},
      {{10, 0, 22631}, kMachineArm64, Lang::kRussian, 3, "Windows на ARM"},
      {{10, 0, 17763}, kMachineArm64, Lang::kEnglish, 4, "Windows 10 version 1809 (17763)"},
  };
  for (const auto& c : cases) {
    // Must be in place before checkWindows, which builds the name in the language current at that
    // moment.
    LangScope scope(c.lang);
    WindowsCheck got = checkWindows(c.v, c.machine);
    EXPECT_EQ(got.unsupported, c.code) << c.v.build;
    EXPECT_EQ(got.name, c.name) << c.v.build;
  }
  LangScope scope(Lang::kEnglish);
  // Asked of windowsName directly, as checkWindows leaves the name empty for a supported system.
  EXPECT_EQ(windowsName({10, 0, 19045}), "Windows 10 version 22H2 (19045)");
  EXPECT_EQ(windowsName({10, 0, 22000}), "Windows 11 (22000)");
  EXPECT_EQ(windowsName({10, 0, 26100}), "Windows 11 (26100)");
  EXPECT_EQ(windowsName({5, 1, 2600}), "Windows 5.1 (2600)");
}

TEST(Space, NeededMebibytes) {
  // The two sizes are added before the threshold is applied: here they make exactly 15 MiB, under
  // the limit.
  EXPECT_EQ(needMB(15 * 1048576 - 100, 100), 40);
  EXPECT_EQ(needMB(20971520 - 1, 0), 40);
  EXPECT_EQ(needMB(20971520, 0), 40);
  // 60.5 MiB in all: the half is dropped, and 60 + 20 gives 80.
  EXPECT_EQ(needMB(60 * 1048576, 1048576 / 2), 80);
}

TEST(ErrorCode, HresultOfTheFirstSystemCode) {
  base::Error denied = base::Error::FromOS("Access is denied.", 5);
  // The outer error has no system code of its own, so the 5 must be found in the cause wrapped by
  // %w.
  EXPECT_EQ(errorCode(base::Errorf("не удалось записать %s: %w", "x", denied)), "0x80070005");
  EXPECT_EQ(errorCode(base::Error::FromOS("There is not enough space on the disk.", 112)), "0x80070070");
  EXPECT_EQ(errorCode(base::NewError("exit status 1")), "-");
  // A code of zero counts as no code, the same as an empty error.
  EXPECT_EQ(errorCode(base::Error::FromOS("zero", 0)), "-");
  EXPECT_EQ(errorCode(base::Error()), "-");
}

TEST(Elevation, DecliningThePromptIsNoError) {
  ElevateResult declined = elevationRefused(1223);
  EXPECT_FALSE(declined.started);
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_FALSE(declined.err);
  ElevateResult failed = elevationRefused(5);
  EXPECT_FALSE(failed.started);
  // Only the prefix is compared, because the system's own text follows it.
  EXPECT_THAT(failed.err.message(), ::testing::StartsWith("не удалось запросить права администратора: "));
  // Shows that the system error is kept as a cause and not just copied into the message.
  EXPECT_EQ(errorCode(failed.err), "0x80070005");
}

TEST(Utf16p, TextWithAZeroConvertsToNothing) {
  EXPECT_EQ(utf16p("NUMIR"), std::u16string(u"NUMIR"));
  // The length is given because a view made from the bare literal would end at the zero and hold
  // only "a".
  EXPECT_EQ(utf16p(std::string_view("a\0b", 3)), std::nullopt);
}

}  // namespace support_test
