#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <limits>
#include <span>

#include "internal/base/golden_test_util.h"

namespace numir::base {
namespace format_test {

using testing::GoldenLines;
using testing::Unhex;

TEST(Quote, MatchesGoldenFile) {
  auto lines = GoldenLines("quote.txt");
  ASSERT_GT(lines.size(), 100u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 3u);
    std::string in = Unhex(l[0]);
    EXPECT_EQ(Quote(in), l[1]) << "input hex " << l[0];
    EXPECT_EQ(QuoteToASCII(in), l[2]) << "input hex " << l[0];
  }
}

TEST(Quote, Runes) {
  struct Case {
    char32_t r;
    const char* want;
  } cases[] = {
      {'a', "'a'"},       {'\'', "'\\''"},       {'"', "'\"'"},
      {'\n', "'\\n'"},    {0x2028, "'\\u2028'"}, {0xD800, "'\xef\xbf\xbd'"},
      {0x110000, "'\xef\xbf\xbd'"}, {0x1F600, "'\xf0\x9f\x98\x80'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.r), c.want) << uint32_t(c.r);
}

TEST(Sprintf, MatchesGoldenFile) {
  auto lines = GoldenLines("sprintf.txt");
  ASSERT_GT(lines.size(), 100u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 4u);
    const std::string& verb = l[0];
    std::string text = Unhex(l[2]);
    std::string want = Unhex(l[3]);
    std::string got;
    switch (l[1][0]) {
      case 's': got = Sprintf(verb, text); break;
      case 'i': got = Sprintf(verb, static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10))); break;
      case 'u': got = Sprintf(verb, static_cast<uint64_t>(std::strtoull(text.c_str(), nullptr, 10))); break;
      case 'f': got = Sprintf(verb, std::strtod(text.c_str(), nullptr)); break;
      case 'b': got = Sprintf(verb, text == "true"); break;
    }
    EXPECT_EQ(got, want) << "verb " << verb << " kind " << l[1] << " arg " << text;
  }
}

// Arguments decoded from the golden file, kept alive while they are formatted.
struct ArgStore {
  std::deque<std::string> strings;
  std::deque<Error> errors;
  std::deque<std::vector<std::string>> lists;
  std::deque<std::vector<uint8_t>> bytes;
  std::vector<fmt_internal::Arg> args;

  void Add(const std::string& spec) {
    std::string kind = spec.substr(0, 1), v = spec.substr(2);
    if (kind == "s") {
      args.push_back(fmt_internal::MakeArg(strings.emplace_back(Unhex(v))));
    } else if (kind == "i") {
      args.push_back(fmt_internal::MakeArg(static_cast<int>(std::strtol(v.c_str(), nullptr, 10))));
    } else if (kind == "f") {
      args.push_back(fmt_internal::MakeArg(std::strtod(v.c_str(), nullptr)));
    } else if (kind == "b") {
      args.push_back(fmt_internal::MakeArg(v == "true"));
    } else if (kind == "e") {
      args.push_back(fmt_internal::MakeArg(errors.emplace_back(NewError(Unhex(v)))));
    } else if (kind == "l") {
      auto& l = lists.emplace_back();
      size_t start = 0;
      while (!v.empty()) {
        size_t bar = v.find('|', start);
        l.push_back(Unhex(v.substr(start, bar - start)));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      args.push_back(fmt_internal::MakeArg(l));
    } else if (kind == "y") {
      std::string raw = Unhex(v);
      args.push_back(fmt_internal::MakeArg(bytes.emplace_back(raw.begin(), raw.end())));
    } else {
      ADD_FAILURE() << "unknown argument kind " << spec;
    }
  }
};

TEST(Sprintf, SeveralArgumentsMatchGoldenFile) {
  auto lines = GoldenLines("sprintf_multi.txt");
  ASSERT_GT(lines.size(), 30u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 3u);
    std::string format = Unhex(l[0]);
    ArgStore store;
    for (size_t start = 0; !l[1].empty();) {
      size_t comma = l[1].find(',', start);
      store.Add(l[1].substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    std::string got = fmt_internal::Format(format, store.args, nullptr);
    EXPECT_EQ(got, Unhex(l[2])) << "format " << format << " args " << l[1];
  }
}

struct Named {
  std::string String() const { return "named!"; }
};
enum class Color { kRed = 2 };

TEST(Sprintf, ArgumentKindsAndMistakes) {
  std::vector<std::string> list = {"a", "b c"};
  std::vector<uint8_t> bytes = {1, 2, 255};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), "[\"a\" \"b c\"]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", std::vector<int>{1, -2}), "[1 -2]"},
      {Sprintf("%v %s %x", bytes, std::span<const uint8_t>(bytes.data(), 2), bytes),
       "[1 2 255] \x01\x02 0102ff"},
      {Sprintf("%v|%s|%q", Named{}, Named{}, Named{}), "named!|named!|\"named!\""},
      {Sprintf("%d", Color::kRed), "2"},
      {Sprintf("%v %v", NewError("boom"), Error()), "boom <nil>"},
      {Sprintf("%c%c", U'é', char32_t{0x1F600}), "\xc3\xa9\xf0\x9f\x98\x80"},
      {Sprintf("%s", "lit"), "lit"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d", uint8_t{200}), "200"},
      {Sprintf("%v", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x", true), "1%!(EXTRA string=x, bool=true)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%[2]s %[1]s", "a", "b"), "b a"},
      {Sprintf("%[1]d %[1]x", 255), "255 ff"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%*d|%-*d|", 4, 7, 3, 8), "   7|8  |"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%w", NewError("x")), "%!w(error=x)"},
      {Sprintf("%v", 1.5f), "1.5"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%s|%v", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
       "%!s(<nil>)|<nil>"},
      {Sprintf("%x %d", int8_t{-128}, uint16_t{65535}), "-80 65535"},
      {Sprintf("%5.1f|%-6v|%+d", 2.25, true, 0), "  2.2|true  |+0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Long expansions are written in full, not cut at some buffer size.
  std::string wide = Sprintf("%.1500f", 1e308);
  EXPECT_EQ(wide.size(), 309u + 1 + 1500);
  EXPECT_EQ(wide.substr(0, 6), "100000");
  EXPECT_EQ(Sprintf("%.40e", 1.0), "1." + std::string(40, '0') + "e+00");
}

TEST(Errorf, WrapsEveryWVerbAndOnlyErrors) {
  const Error a = NewError("a failed");
  const Error b = NewError("b failed");
  const Error other = NewError("other");

  Error one = Errorf("load %q: %w", "cfg", a);
  EXPECT_EQ(one.message(), "load \"cfg\": a failed");
  EXPECT_TRUE(Is(one, a));
  EXPECT_FALSE(Is(one, other));

  Error two = Errorf("%w; then %w", a, b);
  EXPECT_EQ(two.message(), "a failed; then b failed");
  EXPECT_TRUE(Is(two, a));
  EXPECT_TRUE(Is(two, b));
  ASSERT_EQ(two.causes().size(), 2u);

  // %v shows an error without wrapping it.
  Error shown = Errorf("saw %v", a);
  EXPECT_EQ(shown.message(), "saw a failed");
  EXPECT_FALSE(Is(shown, a));

  Error not_error = Errorf("bad %w", "text");
  EXPECT_EQ(not_error.message(), "bad %!w(string=text)");
  EXPECT_TRUE(not_error.causes().empty());

  Error nil_cause = Errorf("bad %w", Error());
  EXPECT_EQ(nil_cause.message(), "bad %!w(<nil>)");
  EXPECT_TRUE(nil_cause.causes().empty());

  Error chained = Errorf("outer: %w", one);
  EXPECT_TRUE(Is(chained, a));
  EXPECT_EQ(chained.message(), "outer: load \"cfg\": a failed");
}

}  // namespace
}  // namespace numir::base
