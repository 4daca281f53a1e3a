#include "internal/base/ascii.h"

#include <gtest/gtest.h>

namespace numir::base {
namespace ascii_test {

TEST(ASCII, LowerAndFoldTouchOnlyASCIILetters) {
  EXPECT_EQ(LowerASCII("Lab-ROUTES_9"), "lab-routes_9");
  // U+00C9 and the Kelvin sign stay as they are: these are protocol words, not prose.
  EXPECT_EQ(LowerASCII("\xC3\x89T\xE2\x84\xAA"), "\xC3\x89t\xE2\x84\xAA");
  EXPECT_EQ(LowerASCII('@'), '@');
  EXPECT_EQ(LowerASCII('['), '[');
  EXPECT_EQ(UpperASCII("lab-routes_9 \xC3\xA9t"), "LAB-ROUTES_9 \xC3\xA9T");
  EXPECT_EQ(UpperASCII('`'), '`');
  EXPECT_EQ(UpperASCII('{'), '{');
  EXPECT_TRUE(EqualFoldASCII("Updates.Example.NET", "updates.example.net"));
  EXPECT_FALSE(EqualFoldASCII("k", "\xE2\x84\xAA"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abcd"));
  EXPECT_FALSE(EqualFoldASCII("a@", "a`"));
}

TEST(ASCII, TrimCutsOnlyTheNamedBytes) {
  struct Case {
    std::string_view in, cutset, left, right, both;
  } cases[] = {
      {"  a b\t", " \t", "a b\t", "  a b", "a b"},
      {"\t\t", " \t", "", "", ""},
      {"", " ", "", "", ""},
      {"xax", "x", "ax", "xa", "a"},
      {"\xC2\xA0" "a", " ", "\xC2\xA0" "a", "\xC2\xA0" "a", "\xC2\xA0" "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimLeft(c.in, c.cutset), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.cutset), c.right) << c.in;
    EXPECT_EQ(Trim(c.in, c.cutset), c.both) << c.in;
  }
  EXPECT_EQ(TrimASCIISpace("\r\n\v\f id \t"), "id");
  // A no-break space is Unicode white space, not ASCII: TrimSpace takes it, this keeps it.
  EXPECT_EQ(TrimASCIISpace("\xC2\xA0id"), "\xC2\xA0id");
}

}  // namespace ascii_test
}  // namespace numir::base
