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
    EXPECT_EQ(cmpVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(versionParts(""), std::vector<int64_t>{0});
  EXPECT_EQ(versionParts("v1.2.3-x"), (std::vector<int64_t>{1, 2, 3}));
}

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

}  // namespace version_test
