#include "internal/base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace numir::base {
namespace regex_test {

std::string Bracket(const Regex& re, std::string_view text) {
  return re.ReplaceAllFunc(text, [](std::string_view m) { return "<" + std::string(m) + ">"; });
}

// Expected results come from the reference regexp package (ReplaceAllString with "<$0>"
// and FindAllStringIndex).
TEST(Regex, ReplaceAllMatchesTheReference) {
  struct Case {
    std::string pattern, text, replaced;
    std::vector<Regex::Span> spans;
  };
  const std::vector<Case> cases = {
      {"a*", "baaac", "<>b<aaa>c<>", {{0, 0}, {1, 4}, {5, 5}}},
      {"x*", "h\xc3\xa9llo", "<>h<>\xc3\xa9<>l<>l<>o<>", {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
      {"b*", "abba", "<>a<bb>a<>", {{0, 0}, {1, 3}, {4, 4}}},
      {"(a|ab)", "abab", "<a>b<a>b", {{0, 1}, {2, 3}}},  // leftmost-first, not longest
      {"\\bfoo\\b", "foo foobar xfoo foo", "<foo> foobar xfoo <foo>", {{0, 3}, {16, 19}}},
      {"(?i)k", "kK\xe2\x84\xaa", "<k><K><\xe2\x84\xaa>", {{0, 1}, {1, 2}, {2, 5}}},
      {"\\p{L}+", "ab1\xc3\xa7\xc3\xa9" "2\xd0\xb6", "<ab>1<\xc3\xa7\xc3\xa9>2<\xd0\xb6>", {{0, 2}, {3, 7}, {8, 10}}},
      {"\\d+", "a\xd9\xa1\xd9\xa2" "3", "a\xd9\xa1\xd9\xa2<3>", {{5, 6}}},  // ASCII digits only
      {"z", "", "", {}},
  };
  for (const Case& c : cases) {
    auto re = Regex::Compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(Bracket(*re, c.text), c.replaced) << c.pattern;
    EXPECT_EQ(re->FindAll(c.text), c.spans) << c.pattern;
  }
}

TEST(Regex, FindKeepsTheContextBeforeTheStart) {
  Regex re = Regex::MustCompile("\\b\\d+\\b");
  // From offset 1 the digits "23" follow a digit: no word boundary there.
  auto m = re.Find("123 45", 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Regex::Span{4, 6}));
  EXPECT_FALSE(re.Find("123", 4));
  EXPECT_TRUE(re.FullMatch("123"));
  EXPECT_FALSE(re.FullMatch("123 "));
  EXPECT_TRUE(re.Matches("a 1"));
}

TEST(Regex, CompileRefusesBadPatterns) {
  for (std::string p : {"a(b", "[z-a]", "x{2,1}", "(?<", "\\8"}) {
    auto re = Regex::Compile(p);
    ASSERT_FALSE(re) << p;
    EXPECT_EQ(re.error().message().rfind("regexp: Compile(\"", 0), 0u) << re.error().message();
  }
}

#ifndef _WIN32
TEST(RegexDeathTest, MustCompileStopsTheProgram) {
  EXPECT_DEATH(Regex::MustCompile("a(b"), "regexp: Compile");
}
#endif

// Patterns that make a backtracking matcher take exponential time or deep recursion run
// in one linear pass here.
TEST(Regex, LongAndHostileInputs) {
  std::string as(200000, 'a');
  Regex nested = Regex::MustCompile("(a+)+$");
  EXPECT_FALSE(nested.Matches(as + "b"));
  Regex alt = Regex::MustCompile("(?:a|b)*c");
  EXPECT_FALSE(alt.Matches(as));
  EXPECT_EQ(Regex::MustCompile("a").FindAll(as).size(), as.size());
}

}  // namespace
}  // namespace numir::base
