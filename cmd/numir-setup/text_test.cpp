#include "cmd/numir-setup/text.h"

#include <gtest/gtest.h>

namespace text_test {

using numir::setup::nobreak;
using numir::setup::typeset;

TEST(Typeset, GluesDashesAndKeepsPhrasesWhole) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"—leading dash stays", "—leading dash stays"},
      {"one — two — three", "one\u00A0— two\u00A0— three"},
      {"range 1 – 2", "range 1\u00A0– 2"},
      {"Open NUMIR at Windows sign-in", "Open NUMIR at Windows sign\u2011in"},
      {"Нет интернета? Проверьте", "Нет\u00A0интернета? Проверьте"},
      {"No internet? Check", "No\u00A0internet? Check"},
      {"no internet? lower case is left", "no internet? lower case is left"},
      {"two  — spaces", "two \u00A0— spaces"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(typeset(c.in), c.want) << c.in;
}

TEST(Nobreak, JoinsEveryTwoCodePoints) {
  EXPECT_EQ(nobreak("C:\\"), "C\u2060:\u2060\\");
  EXPECT_EQ(nobreak("яд"), "я\u2060д");
  EXPECT_EQ(nobreak("x"), "x");
  EXPECT_EQ(nobreak(""), "");
}

}  // namespace text_test
