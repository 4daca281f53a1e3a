#include "internal/base/unicode.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/golden_test_util.h"

namespace numir::base {
namespace unicode_test {

TEST(Unicode, ClassesMatchGoldenFile) {
  using Pred = bool (*)(char32_t);
  const Pred preds[] = {IsPrint,       IsControl, IsFormat, IsPrivateUse,
                        IsBidiControl, IsLetter,  IsMark,   IsSpace};
  const char* names[] = {"print", "control", "format", "privateuse",
                         "bidicontrol", "letter", "mark", "space"};
  auto lines = testing::GoldenLines("unicode_classes.txt");
  ASSERT_GT(lines.size(), 1000u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 2u);
    ASSERT_EQ(l[1].size(), 8u);
    auto r = static_cast<char32_t>(std::strtoul(l[0].c_str(), nullptr, 16));
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(preds[i](r), l[1][i] == '1') << "U+" << l[0] << " " << names[i];
    }
  }
}

}  // namespace
}  // namespace numir::base
