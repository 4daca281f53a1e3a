// Our encoder and decoder against fixtures written by the reference encoding/json
// (tools/gofixtures/json.go).
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/json_codec.h"
#include "internal/base/testing.h"

namespace numir::base::json {
namespace json_golden_test {

using namespace std::string_literals;

std::string ReadFixture(const std::string& name) { return testing::ReadTestdata("json/" + name); }

std::vector<std::vector<std::string>> FixtureLines(const std::string& name) {
  return testing::TabLines(ReadFixture(name));
}

std::string Unhex(const std::string& h) {
  auto r = HexDecode(h);
  EXPECT_TRUE(r.has_value()) << h;
  return r ? std::string(r->begin(), r->end()) : "";
}

// --- Mirrors of the fixture records -----------------------------------------------------

struct GInts {
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  static auto JsonFields() {
    return std::tuple{Field("i8", &GInts::i8),   Field("i16", &GInts::i16),
                      Field("i32", &GInts::i32), Field("i64", &GInts::i64),
                      Field("u8", &GInts::u8),   Field("u16", &GInts::u16),
                      Field("u32", &GInts::u32), Field("u64", &GInts::u64)};
  }
};

struct GInner {
  std::string name;
  int64_t n = 0;
  static auto JsonFields() {
    return std::tuple{Field("name", &GInner::name), Field("n", &GInner::n, OmitEmpty)};
  }
};

struct GAll {
  std::string str;
  bool flag = false;
  int64_t num = 0;
  double f64 = 0;
  float f32 = 0;
  std::vector<uint8_t> bytes;
  std::optional<std::vector<uint8_t>> nil_bytes;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> nil_list;
  std::map<std::string, int64_t> map;
  std::optional<std::map<std::string, int64_t>> nil_map;
  GInner inner;
  std::optional<GInner> p_inner;
  std::vector<GInner> inners;
  Raw raw;
  Raw nil_raw;
  std::map<std::string, std::optional<std::vector<bool>>> nested;
  GInts ints;
  static auto JsonFields() {
    return std::tuple{
        Field("str", &GAll::str),          Field("flag", &GAll::flag),
        Field("num", &GAll::num),          Field("f64", &GAll::f64),
        Field("f32", &GAll::f32),          Field("bytes", &GAll::bytes),
        Field("nilBytes", &GAll::nil_bytes), Field("list", &GAll::list),
        Field("nilList", &GAll::nil_list), Field("map", &GAll::map),
        Field("nilMap", &GAll::nil_map),   Field("inner", &GAll::inner),
        Field("pInner", &GAll::p_inner),   Field("inners", &GAll::inners),
        Field("raw", &GAll::raw),          Field("nilRaw", &GAll::nil_raw),
        Field("nested", &GAll::nested),    Field("ints", &GAll::ints)};
  }
};

struct GOmit {
  std::string str;
  bool flag = false;
  int64_t num = 0;
  uint32_t u = 0;
  double f = 0;
  std::optional<std::vector<uint8_t>> bytes;
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, int64_t>> map;
  std::optional<GInner> p;
  std::optional<std::string> ps;
  GInner inner;
  Raw raw;
  std::string last;
  static auto JsonFields() {
    return std::tuple{Field("str", &GOmit::str, OmitEmpty),   Field("flag", &GOmit::flag, OmitEmpty),
                      Field("num", &GOmit::num, OmitEmpty),   Field("u", &GOmit::u, OmitEmpty),
                      Field("f", &GOmit::f, OmitEmpty),       Field("bytes", &GOmit::bytes, OmitEmpty),
                      Field("list", &GOmit::list, OmitEmpty), Field("map", &GOmit::map, OmitEmpty),
                      Field("p", &GOmit::p, OmitEmpty),       Field("ps", &GOmit::ps, OmitEmpty),
                      Field("inner", &GOmit::inner, OmitEmpty), Field("raw", &GOmit::raw, OmitEmpty),
                      Field("last", &GOmit::last)};
  }
};

GInts MaxInts() {
  return GInts{127, 32767, 2147483647, 9223372036854775807LL, 255, 65535, 4294967295U,
               18446744073709551615ULL};
}

GAll FullAll() {
  GAll a;
  a.str = "a\"b\\c\b\f\n\r\t\x00\x1f<>&\u2028\u2029\x7f é \xff\xed\xa0\x80 \U0001F600"s;
  a.flag = true;
  a.num = std::numeric_limits<int64_t>::min();
  a.f64 = 1.5e-7;
  a.f32 = 3.25f;
  a.bytes = {0, 1, 2, 250, 251, 252, 253, 254, 255};
  a.list = {};
  a.map = {{"b", 2}, {"a", 1}, {"B", 3}, {"é", 4}, {"", 5}, {"a<", 6}};
  a.inner = GInner{"in", 0};
  a.p_inner = GInner{"p", 7};
  a.inners = {GInner{"x", 1}, GInner{}};
  a.raw.bytes =
      " { \"k\" : [ 1 , 2.50 , \"<&>\" , {} , [ ] ] , \"s\":\"\u2028 \\u0041\" } ";
  a.nested = {{"z", std::vector<bool>{true, false}}, {"y", std::nullopt}, {"x", std::vector<bool>{}}};
  a.ints = GInts{-128, -32768, -2147483647 - 1, 9223372036854775807LL, 255, 65535, 4294967295U,
                 18446744073709551615ULL};
  return a;
}

template <class T>
void ExpectGolden(const std::string& name, const T& v) {
  SCOPED_TRACE(name);
  auto compact = Marshal(v);
  ASSERT_TRUE(compact.has_value()) << compact.error().message();
  EXPECT_EQ(*compact, ReadFixture(name + ".json"));
  auto indented = MarshalIndent(v, "", "  ");
  ASSERT_TRUE(indented.has_value());
  EXPECT_EQ(*indented, ReadFixture(name + ".indent.json"));
  auto prefixed = MarshalIndent(v, "#", "\t");
  ASSERT_TRUE(prefixed.has_value());
  EXPECT_EQ(*prefixed, ReadFixture(name + ".prefixed.json"));
  auto newline = MarshalIndent(v, "", "  ", /*final_newline=*/true);
  ASSERT_TRUE(newline.has_value());
  EXPECT_EQ(*newline, ReadFixture(name + ".indent.json") + "\n");
}

TEST(JSONGolden, RecordsMatchReferenceEncoder) {
  ExpectGolden("all_empty", GAll{});
  ExpectGolden("all_full", FullAll());
  ExpectGolden("omit_zero", GOmit{});
  GOmit present;
  present.bytes.emplace();
  present.list.emplace();
  present.map.emplace();
  ExpectGolden("omit_empty_present", present);
  GOmit full;
  full.str = "s";
  full.flag = true;
  full.num = -1;
  full.u = 1;
  full.f = 0.5;
  full.bytes = std::vector<uint8_t>{'h', 'i'};
  full.list = std::vector<std::string>{"a"};
  full.map = std::map<std::string, int64_t>{{"k", 0}};
  full.p = GInner{};
  full.ps = "";
  full.inner = GInner{"n", 2};
  full.raw.bytes = "null";
  full.last = "end";
  ExpectGolden("omit_full", full);
  GInts min{-128, -32768, -2147483647 - 1, std::numeric_limits<int64_t>::min(), 0, 0, 0, 0};
  ExpectGolden("ints_min", min);
  ExpectGolden("ints_max", MaxInts());
}

TEST(JSONGolden, FixtureRecordsReadBackToTheSameBytes) {
  // Decoding what the reference wrote and encoding again must change nothing, null
  // versus [] and the raw member included.
  for (const char* name : {"all_empty", "all_full", "omit_zero", "omit_full", "ints_max"}) {
    SCOPED_TRACE(name);
    const std::string text = ReadFixture(std::string(name) + ".indent.json");
    const std::string compact = ReadFixture(std::string(name) + ".json");
    std::string again;
    if (std::string(name).starts_with("omit")) {
      auto v = Decode<GOmit>(text, {.strict = true});
      ASSERT_TRUE(v.has_value()) << v.error().message();
      again = *Marshal(*v);
    } else if (std::string(name) == "ints_max") {
      auto v = Decode<GInts>(text, {.strict = true});
      ASSERT_TRUE(v.has_value()) << v.error().message();
      again = *Marshal(*v);
    } else {
      auto v = Decode<GAll>(text, {.strict = true});
      ASSERT_TRUE(v.has_value()) << v.error().message();
      again = *Marshal(*v);
    }
    if (std::string(name) == "all_full") {
      // The source string held invalid UTF-8, which decodes to U+FFFD and is then written
      // as the character itself.
      std::string want = compact;
      for (size_t p; (p = want.find("\\ufffd")) != std::string::npos;) want.replace(p, 6, "\xEF\xBF\xBD");
      EXPECT_EQ(again, want);
    } else {
      EXPECT_EQ(again, compact);
    }
  }
}

TEST(JSONGolden, StringsMatchReferenceEncoder) {
  auto lines = FixtureLines("strings.txt");
  ASSERT_GT(lines.size(), 40u);
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 3u);
    const std::string in = Unhex(f[0]);
    EXPECT_EQ(Quote(in), f[1]) << f[0];
    EXPECT_EQ(Quote(in, {.escape_html = false}), f[2]) << f[0];
  }
}

TEST(JSONGolden, FloatsMatchReferenceEncoder) {
  auto lines = FixtureLines("floats.txt");
  ASSERT_GT(lines.size(), 300u);
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 4u);
    const double d = std::bit_cast<double>(std::stoull(f[0], nullptr, 16));
    std::string out;
    ASSERT_TRUE(AppendFloat(out, d).has_value());
    EXPECT_EQ(out, f[1]) << f[0];
    if (f[3] != "-") {
      const float x = std::bit_cast<float>(static_cast<uint32_t>(std::stoul(f[2], nullptr, 16)));
      std::string out32;
      ASSERT_TRUE(AppendFloat32(out32, x).has_value());
      EXPECT_EQ(out32, f[3]) << f[2];
    }
    // Reading the text back gives the same bits.
    auto back = Value::Number(f[1]).Float64();
    ASSERT_TRUE(back.has_value()) << f[1];
    EXPECT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(d)) << f[1];
  }
}

TEST(JSONGolden, NonFiniteFloatsAreRefused) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    auto st = AppendFloat(out, d);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrUnsupportedValue));
  }
  struct F {
    double f = std::numeric_limits<double>::quiet_NaN();
    static auto JsonFields() { return std::tuple{Field("f", &F::f)}; }
  };
  auto m = Marshal(F{});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "json: unsupported value: NaN");
}

// --- Decoding ---------------------------------------------------------------------------

struct DecInner {
  std::string name;
  int32_t val = 0;
  static constexpr std::string_view kJsonName = "DecInner";
  static auto JsonFields() {
    return std::tuple{Field("name", &DecInner::name), Field("val", &DecInner::val)};
  }
};

struct DecT {
  std::string name;
  int64_t count = 0;
  int8_t small = 0;
  uint16_t u = 0;
  double f = 0;
  bool flag = false;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<uint8_t>> bytes;
  DecInner inner;
  std::optional<DecInner> p_inner;
  std::optional<std::map<std::string, int64_t>> map;
  Raw raw;
  std::optional<std::vector<DecInner>> inners;
  std::string key_name;
  std::string sig;
  std::optional<int64_t> opt;
  std::optional<std::map<std::string, std::optional<std::vector<bool>>>> any;
  std::optional<std::map<int8_t, std::string>> ikeys;
  std::optional<std::map<uint64_t, bool>> ukeys;
  float f32 = 0;
  Value free;
  static constexpr std::string_view kJsonName = "DecT";
  static auto JsonFields() {
    return std::tuple{
        Field("name", &DecT::name),       Field("count", &DecT::count),
        Field("small", &DecT::small),     Field("u", &DecT::u),
        Field("f", &DecT::f),             Field("flag", &DecT::flag),
        Field("tags", &DecT::tags),       Field("bytes", &DecT::bytes),
        Field("inner", &DecT::inner),     Field("pInner", &DecT::p_inner),
        Field("map", &DecT::map),         Field("raw", &DecT::raw),
        Field("inners", &DecT::inners),   Field("keyName", &DecT::key_name),
        Field("sig", &DecT::sig),         Field("opt", &DecT::opt),
        Field("any", &DecT::any),         Field("ikeys", &DecT::ikeys),
        Field("ukeys", &DecT::ukeys),     Field("f32", &DecT::f32),
        Field("free", &DecT::free)};
  }
};

TEST(JSONGolden, DecodingMatchesReferenceDecoder) {
  auto lines = FixtureLines("decode.txt");
  ASSERT_GT(lines.size(), 300u);
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 6u);
    const bool stream = f[0] == "stream";
    const bool strict = f[1] == "true";
    const std::string in = Unhex(f[2]);
    SCOPED_TRACE(f[0] + " strict=" + f[1] + " input=" + in);
    DecT t;
    size_t end = 0;
    auto st = Unmarshal(in, t, {.strict = strict, .allow_trailing = stream}, &end);
    if (f[4] == "error") {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), f[5]);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto out = Marshal(t);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, f[5]);
    if (stream) {
      EXPECT_EQ(std::to_string(end), f[3]);
    }
  }
}

TEST(JSONGolden, NumbersRoundOnceLikeReferenceDecoder) {
  // testdata/json/numbers.txt: literals at float32 midpoints (a double in between would
  // round a second time) and around the largest and smallest values of both widths.
  auto lines = FixtureLines("numbers.txt");
  ASSERT_GT(lines.size(), 300u);
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 5u);
    SCOPED_TRACE(f[0]);
    auto f32 = Decode<float>(f[0]);
    if (f[1] == "error") {
      ASSERT_THAT(f32, testing::ErrIs(ErrType));
      EXPECT_EQ(f32.error().message(), f[2]);
    } else {
      ASSERT_THAT(f32, testing::IsOk());
      EXPECT_EQ(std::bit_cast<uint32_t>(*f32), std::stoul(f[2], nullptr, 16));
    }
    auto f64 = Decode<double>(f[0]);
    if (f[3] == "error") {
      ASSERT_THAT(f64, testing::ErrIs(ErrType));
      EXPECT_EQ(f64.error().message(), f[4]);
    } else {
      ASSERT_THAT(f64, testing::IsOk());
      EXPECT_EQ(std::bit_cast<uint64_t>(*f64), std::stoull(f[4], nullptr, 16));
    }
  }
}

struct Rec {
  float f = 0;
  static constexpr std::string_view kJsonName = "Rec";
  static auto JsonFields() { return std::tuple{Field("f", &Rec::f)}; }
};

TEST(JSONGolden, Float32RoundsOnceAndReadsBackItsOwnOutput) {
  // Through a double, 16777217.000000001 becomes the midpoint 16777217, which then ties
  // to even (16777216); rounded once it is above the midpoint.
  auto r = Decode<Rec>(R"({"f":16777217.000000001})");
  ASSERT_THAT(r, testing::IsOk());
  EXPECT_EQ(r->f, 16777218.0f);
  // Past the largest float32 but nearer to it than half a unit: still the largest.
  auto near = Decode<Rec>(R"({"f":-3.4028235677973366e38})");
  ASSERT_THAT(near, testing::IsOk());
  EXPECT_EQ(near->f, -std::numeric_limits<float>::max());
  auto over = Decode<Rec>(R"({"f":3.4028236e38})");
  ASSERT_THAT(over, testing::ErrIs(ErrType));
  EXPECT_EQ(over.error().message(),
            "json: cannot unmarshal number 3.4028236e38 into Go struct field Rec.f of type float32");
  // What we write for the largest float32 must read back as that value.
  std::string out;
  ASSERT_THAT(AppendFloat32(out, std::numeric_limits<float>::max()), testing::IsOk());
  EXPECT_EQ(out, "3.4028235e+38");
  auto back = Decode<float>(out);
  ASSERT_THAT(back, testing::IsOk());
  EXPECT_EQ(*back, std::numeric_limits<float>::max());
}

TEST(JSONGolden, CutInputNamesTheCharacterLikeReferenceDecoder) {
  // testdata/json/cuts.txt: every proper prefix of a few documents, read whole (the
  // reference reads a space past the end) and as the first value of a stream.
  auto lines = FixtureLines("cuts.txt");
  ASSERT_GT(lines.size(), 150u);
  for (const auto& f : lines) {
    const std::string in = Unhex(f[0]);
    SCOPED_TRACE("input=" + in);
    ASSERT_GE(f.size(), 3u);
    auto whole = ParseDocument(in);
    size_t next = 2;
    if (f[1] == "error") {
      ASSERT_THAT(whole, testing::ErrIs(ErrSyntax));
      EXPECT_EQ(whole.error().message(), f[2]);
      next = 3;
    } else {
      EXPECT_THAT(whole, testing::IsOk());
    }
    ASSERT_GT(f.size(), next);
    auto first = ParseDocument(in, {.allow_trailing = true});
    if (f[next] == "error") {
      ASSERT_EQ(f.size(), next + 2);
      ASSERT_THAT(first, testing::ErrIs(ErrSyntax));
      EXPECT_EQ(first.error().message(), f[next + 1]);
    } else {
      EXPECT_THAT(first, testing::IsOk());
    }
    // A value holding the cut text is refused when written out, with the same text.
    if (f[1] == "error") {
      std::string out;
      auto st = AppendCompact(out, in);
      ASSERT_THAT(st, testing::ErrIs(ErrSyntax));
      EXPECT_EQ(st.error().message(), f[2]);
    }
  }
}

}  // namespace
}  // namespace numir::base::json
