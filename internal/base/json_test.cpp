#include "internal/base/json.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/json_codec.h"
#include "internal/base/testing.h"

namespace numir::base::json {
namespace json_test {

using namespace std::string_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// --- Reader ----------------------------------------------------------------------------

TEST(JSONParse, NestingIsBoundedWithoutExhaustingTheStack) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(1000)).has_value());
  auto deep = Parse(nested(1001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "exceeded max depth");
  EXPECT_TRUE(Is(deep.error(), ErrSyntax));
  EXPECT_FALSE(Parse(nested(3), {.max_depth = 2}).has_value());
  EXPECT_TRUE(Parse(nested(2), {.max_depth = 2}).has_value());
  // Objects count the same way, and a huge unclosed input fails fast.
  std::string objs;
  for (int i = 0; i < 1001; ++i) objs += "{\"a\":";
  EXPECT_EQ(Parse(objs).error().message(), "exceeded max depth");
  EXPECT_FALSE(Parse(std::string(1'000'000, '[')).has_value());
}

TEST(JSONParse, KeepsLiteralsAndSourceSpans) {
  const std::string text = R"( {"a" : [ 1.50 , -0, 1E+2 ] ,"b":"x\u0041", "c" :{ } } )";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->members().size(), 3u);
  const Value* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->SourceIn(text), "[ 1.50 , -0, 1E+2 ]");
  ASSERT_EQ(a->items().size(), 3u);
  EXPECT_EQ(a->items()[0].text(), "1.50");
  EXPECT_EQ(a->items()[1].text(), "-0");
  EXPECT_EQ(a->items()[2].text(), "1E+2");
  EXPECT_EQ(v->Find("b")->text(), "xA");
  EXPECT_EQ(v->Find("b")->SourceIn(text), R"("x\u0041")");
  EXPECT_EQ(v->Find("c")->SourceIn(text), "{ }");
  EXPECT_EQ(v->SourceIn(text), text.substr(1, text.size() - 2));
  EXPECT_EQ(Write(*v), R"({"a":[1.50,-0,1E+2],"b":"xA","c":{}})");
}

TEST(JSONParse, StringDecoding) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", "\0"s},
      {R"("\u00e9\u4E16")", "\u00e9\u4e16"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      // Unpaired surrogates read as U+FFFD; the escape after a lone high one stands alone.
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      // Invalid UTF-8 bytes read as one U+FFFD each; valid multi-byte runes stay.
      {"\"a\xff" "b\"", "a\uFFFDb"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xc0\xaf\"", "\uFFFD\uFFFD"},
      {"\"\xf0\x9f\x98\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xef\xbf\xbd\xf4\x8f\xbf\xbf\"", "\uFFFD\U0010FFFF"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().message();
    EXPECT_EQ(v->text(), c.want) << c.json;
  }
}

TEST(JSONParse, FirstValueModeReportsWhereItStopped) {
  struct Case {
    std::string text;
    size_t end;
    bool trailing;
  };
  const Case cases[] = {
      {R"({"a":1})", 7, false},
      {"{\"a\":1} \n", 7, false},
      {R"({"a":1}})", 7, true},
      {R"([1] [2])", 3, true},
      {"  \"s\"x", 5, true},
      {"12 ", 2, false},
  };
  for (const auto& c : cases) {
    auto p = ParseDocument(c.text, {.allow_trailing = true});
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->end, c.end) << c.text;
    EXPECT_EQ(HasTrailingData(c.text, p->end), c.trailing) << c.text;
    // Without first-value mode, trailing bytes are a syntax error.
    EXPECT_EQ(Parse(c.text).has_value(), !c.trailing) << c.text;
  }
  EXPECT_EQ(ParseDocument(" \n", {.allow_trailing = true}).error().message(), "EOF");
  EXPECT_EQ(ParseDocument("[1,", {.allow_trailing = true}).error().message(), "unexpected EOF");
  EXPECT_EQ(Parse("[1,").error().message(), "unexpected end of JSON input");
}

TEST(JSONParse, InputCutInsideATokenNamesTheSpaceAfterTheEnd) {
  // A whole document is judged as if one space followed it, as the reference does; a
  // stream's first value cut short is "unexpected EOF" whatever it was.
  const std::pair<std::string, std::string> cases[] = {
      {R"("\)", "invalid character ' ' in string escape code"},
      {"[1.", "invalid character ' ' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {R"({"e":2E-)", "invalid character ' ' in exponent of numeric literal"},
      {R"(["\u00)", "invalid character ' ' in \\u hexadecimal character escape"},
      {"[nu", "invalid character ' ' in literal null (expecting 'l')"},
      {"f", "invalid character ' ' in literal false (expecting 'a')"},
      // A space is fine inside a string and between tokens.
      {R"(["ab)", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
  };
  for (const auto& [text, want] : cases) {
    auto whole = Parse(text);
    ASSERT_THAT(whole, testing::ErrIs(ErrSyntax)) << text;
    EXPECT_EQ(whole.error().message(), want) << text;
    auto first = ParseDocument(text, {.allow_trailing = true});
    ASSERT_THAT(first, testing::ErrIs(ErrSyntax)) << text;
    EXPECT_EQ(first.error().message(), "unexpected EOF") << text;
  }
}

TEST(JSONParse, DuplicateMembers) {
  const std::string text = R"({"a":1,"b":2,"a":3})";
  auto keep = Parse(text);
  ASSERT_TRUE(keep.has_value());
  ASSERT_EQ(keep->members().size(), 3u);
  EXPECT_EQ(keep->Find("a")->text(), "3");  // Find takes the last
  auto last = Parse(text, {.duplicates = Duplicates::kLastWins});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(Write(*last), R"({"a":3,"b":2})");
  // Many members stay fast with the index.
  std::string big = "{";
  for (int i = 0; i < 50000; ++i) big += "\"k" + std::to_string(i % 100) + "\":" + std::to_string(i) + ",";
  big += "\"end\":0}";
  auto b = Parse(big, {.duplicates = Duplicates::kLastWins});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->members().size(), 101u);
  EXPECT_EQ(b->Find("k99")->text(), "49999");
}

TEST(JSONValue, NumberConversionsAreExact) {
  struct Case {
    std::string lit;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
    std::optional<double> f;
  };
  const double kMax = std::numeric_limits<double>::max();
  const Case cases[] = {
      {"0", 0, 0u, 0.0},
      {"-0", 0, std::nullopt, -0.0},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807ULL, 9223372036854775807.0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::nullopt, -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL, 9223372036854775808.0},
      {"18446744073709551615", std::nullopt, 18446744073709551615ULL, 18446744073709551615.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1e2", std::nullopt, std::nullopt, 100.0},
      {"1.7976931348623157e308", std::nullopt, std::nullopt, kMax},
      {"1e309", std::nullopt, std::nullopt, std::nullopt},
      {"-1e309", std::nullopt, std::nullopt, std::nullopt},
      {"1e-999", std::nullopt, std::nullopt, 0.0},
      {"-0.0000e-400", std::nullopt, std::nullopt, -0.0},
      {"123e-400", std::nullopt, std::nullopt, 0.0},
      {"0.000001e330", std::nullopt, std::nullopt, std::nullopt},
      {"0.000001e310", std::nullopt, std::nullopt, 1e304},
      {"5e-324", std::nullopt, std::nullopt, 5e-324},
  };
  for (const auto& c : cases) {
    const Value v = Value::Number(c.lit);
    auto i = v.Int64();
    auto u = v.Uint64();
    auto f = v.Float64();
    EXPECT_EQ(i.has_value(), c.i.has_value()) << c.lit;
    if (i && c.i) {
      EXPECT_EQ(*i, *c.i) << c.lit;
    }
    EXPECT_EQ(u.has_value(), c.u.has_value()) << c.lit;
    if (u && c.u) {
      EXPECT_EQ(*u, *c.u) << c.lit;
    }
    EXPECT_EQ(f.has_value(), c.f.has_value()) << c.lit;
    if (f && c.f) {
      EXPECT_EQ(*f, *c.f) << c.lit;
      EXPECT_EQ(std::signbit(*f), std::signbit(*c.f)) << c.lit;
    }
    if (!i) {
      EXPECT_TRUE(Is(i.error(), ErrType));
    }
  }
  EXPECT_EQ(Value::String("1").Int64().error().message(),
            "json: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(Value::Number("1.5").Int64().error().message(),
            "json: cannot unmarshal number 1.5 into Go value of type int64");
}

// --- Writer ----------------------------------------------------------------------------

TEST(JSONWrite, IndentLaysOutLikeTheReference) {
  struct Case {
    std::string compact;
    std::string prefix, indent;
    std::string want;
  };
  const Case cases[] = {
      {"1", "", "  ", "1"},
      {"[]", "", "  ", "[]"},
      {R"({"a":[],"b":{},"c":[1,{"d":"x,:{"}]})", "", "  ",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,:{\"\n    }\n  ]\n}"},
      {R"(["\"]"])", "> ", "\t", "[\n> \t\"\\\"]\"\n> ]"},
      {R"( { "a" : 1 } )", "", "    ", "{\n    \"a\": 1\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Indent(c.compact, c.prefix, c.indent), c.want) << c.compact;
  }
}

TEST(JSONWrite, CompactRemovesSpaceAndEscapesHTML) {
  struct Case {
    std::string src;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {" { \"a\" : [ 1 , \"x y\" ] } ", true, R"({"a":[1,"x y"]})"},
      {"[\"<&>\", \"\\\"<\"]", true, R"(["\u003c\u0026\u003e","\"\u003c"])"},
      {"[\"<&>\"]", false, R"(["<&>"])"},
      {"\"\u2028\u2029\"", true, R"("\u2028\u2029")"},
      {"\"\\u2028\\\\\"", true, R"("\u2028\\")"},
      // Invalid UTF-8 inside raw text is kept as it is (only the writer of strings mends it).
      {"\"\xff\"", true, "\"\xff\""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendCompact(out, c.src, {.escape_html = c.html}).has_value()) << c.src;
    EXPECT_EQ(out, c.want) << c.src;
  }
  std::string out = "keep";
  auto st = AppendCompact(out, "{\"a\":}");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(st.error().message(), "invalid character '}' looking for beginning of value");
}

TEST(JSONWrite, GenericFormRefusesTheFirstOutOfRangeNumber) {
  // Refused even where a later duplicate replaces it; the first in document order is
  // named, not the first in the sorted output.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1e1000,"a":1})", "1e1000"},
      {R"({"b":1e1000,"a":2e1000})", "1e1000"},
      {R"({"z":[{"k":-5e500,"k":0}],"a":7e400})", "-5e500"},
  };
  for (const auto& [text, number] : cases) {
    auto v = Parse(text);
    ASSERT_THAT(v, testing::IsOk()) << text;
    auto out = WriteGeneric(*v);
    ASSERT_THAT(out, testing::ErrIs(ErrType)) << text;
    EXPECT_EQ(out.error().message(),
              "json: cannot unmarshal number " + number + " into Go value of type float64");
  }
  // Too small is not out of range: it reads as zero, and the last duplicate still wins.
  EXPECT_EQ(*WriteGeneric(*Parse(R"({"a":1e-400,"a":2})")), R"({"a":2})");
}

TEST(JSONWrite, GenericFormMatchesReferenceRoundTrip) {
  // testdata/json/generic.txt: the reference decoder's map-and-float view re-encoded,
  // in the older escape form (\u0008, \u000c) that signed requests keep.
  std::istringstream in(ReadFile(testing::Testdata("json/generic.txt")));
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t t1 = line.find('\t');
    const size_t t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos);
    auto bytes = HexDecode(line.substr(0, t1));
    ASSERT_TRUE(bytes.has_value());
    const std::string input(bytes->begin(), bytes->end());
    const std::string verdict = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string want = line.substr(t2 + 1);
    auto v = Parse(input);
    ASSERT_TRUE(v.has_value()) << input;
    auto out = WriteGeneric(*v, {.short_bf = false});
    if (verdict == "error") {
      ASSERT_FALSE(out.has_value()) << input;
      EXPECT_EQ(out.error().message(), want);
    } else {
      ASSERT_TRUE(out.has_value()) << input;
      EXPECT_EQ(*out, want) << input;
    }
    ++cases;
  }
  EXPECT_GT(cases, 10);
  // The default keeps the short escapes of the canonical form.
  EXPECT_EQ(*WriteGeneric(Value::String("\b\f")), R"("\b\f")");
}

// --- JSONTestSuite ------------------------------------------------------------------------

// y_ files must parse and n_ files must be refused. For the implementation-defined i_
// files we take the reference decoder's verdict, recorded in testdata/json/suite.txt:
// huge and tiny numbers are accepted (kept as literals), invalid UTF-8 and unpaired
// surrogates are accepted and read as U+FFFD, UTF-16 input and a UTF-8 byte order mark
// are refused, 500 nested arrays are within our depth limit.
std::map<std::string, std::vector<std::string>> SuiteExpectations() {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(ReadFile(testing::Testdata("json/suite.txt")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out[f[0]] = std::vector<std::string>(f.begin() + 1, f.end());
  }
  return out;
}

TEST(JSONTestSuite, Parsing) {
  namespace fs = std::filesystem;
  const fs::path dir = testing::SharedTestdata("jsontestsuite/test_parsing");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "JSONTestSuite not found at " << dir;
  const auto expect = SuiteExpectations();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = ReadFile(entry.path().string());
    auto parsed = Parse(text);
    // Every file must also survive the other reader settings (only crashes matter here).
    (void)ParseDocument(text, {.allow_trailing = true, .duplicates = Duplicates::kLastWins});
    ++files;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(parsed.has_value()) << name << ": " << parsed.error().message();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(parsed.has_value()) << name;
    } else if (name.starts_with("i_")) {
      auto it = expect.find("test_parsing/" + name);
      ASSERT_NE(it, expect.end()) << name << " has no recorded verdict";
      EXPECT_EQ(parsed.has_value(), it->second.at(0) == "accept") << name;
    }
    if (parsed) {
      // Writing a parsed tree gives JSON that reads back to the same tree.
      const std::string again = Write(*parsed);
      auto reparsed = Parse(again);
      ASSERT_TRUE(reparsed.has_value()) << name << ": " << again;
      EXPECT_TRUE(*reparsed == *parsed) << name;
    }
  }
  EXPECT_GT(files, 300);
}

TEST(JSONTestSuite, TransformsMatchReferenceDecoder) {
  namespace fs = std::filesystem;
  const fs::path dir = testing::SharedTestdata("jsontestsuite/test_transform");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "JSONTestSuite not found at " << dir;
  const auto expect = SuiteExpectations();
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    auto it = expect.find("test_transform/" + name);
    ASSERT_NE(it, expect.end()) << name;
    auto parsed = Parse(ReadFile(entry.path().string()));
    ASSERT_EQ(parsed.has_value(), it->second.at(0) == "ok") << name;
    if (parsed) {
      auto generic = WriteGeneric(*parsed);
      ASSERT_TRUE(generic.has_value()) << name;
      EXPECT_EQ(*generic, it->second.at(1)) << name;
    }
  }
}

}  // namespace
}  // namespace numir::base::json
