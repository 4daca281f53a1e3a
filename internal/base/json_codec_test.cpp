#include "internal/base/json_codec.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/json_time.h"
#include "internal/base/testing.h"

namespace numir::base::json {
namespace json_codec_test {

std::string ReadFixture(const std::string& name) { return testing::ReadTestdata("json/" + name); }

struct Times {
  Time t;
  Time to;
  std::optional<Time> pt;
  std::optional<Time> pt2;
  Duration d;
  Duration dur_omit;
  static constexpr std::string_view kJsonName = "Times";
  static auto JsonFields() {
    return std::tuple{Field("t", &Times::t),        Field("to", &Times::to, OmitEmpty),
                      Field("pt", &Times::pt, OmitEmpty), Field("pt2", &Times::pt2),
                      Field("d", &Times::d),        Field("do", &Times::dur_omit, OmitEmpty)};
  }
};

TEST(JSONCodec, TimesAndDurationsMatchReferenceEncoder) {
  Times full;
  full.t = Time::Date(2026, 12, 16, 18, 4, 54, 123456789, 5 * 3600 + 1800);
  full.to = Time::Date(1999, 1, 2, 3, 4, 5, 100000000);
  full.pt = Time::Date(9999, 12, 31, 23, 59, 59, 0, -7 * 3600);
  full.d = Duration(90'000'000'000);
  full.dur_omit = Duration(-1);
  for (const auto& [name, v] : {std::pair{"times_zero", Times{}}, std::pair{"times_full", full}}) {
    SCOPED_TRACE(name);
    auto compact = Marshal(v);
    ASSERT_TRUE(compact.has_value()) << compact.error().message();
    EXPECT_EQ(*compact, ReadFixture(std::string(name) + ".json"));
    EXPECT_EQ(*MarshalIndent(v, "", "  "), ReadFixture(std::string(name) + ".indent.json"));
    // Reading it back keeps instants and offsets, so the bytes come out the same.
    auto back = Decode<Times>(*compact, {.strict = true});
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*Marshal(*back), *compact);
  }
  // Years the text form cannot hold are refused rather than written wrongly.
  Times bad;
  bad.t = Time::Date(10000, 1, 1);
  auto m = Marshal(bad);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
            "range [0,9999]");
  auto wrong = Decode<Times>(R"({"t":5})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "json: cannot unmarshal number into Go struct field Times.t of type time.Time");
  auto unparsable = Decode<Times>(R"({"t":"2026-13-01T00:00:00Z"})");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(Is(unparsable.error(), ErrTimeParse));
}

// Where time members part from the reference decoder, by choice: texts are those of the
// string's content (the reference quotes the raw JSON token, quotes included), a
// non-string is a type mismatch naming the field, and the first error in the document
// wins (the reference lets a later time error override an earlier mismatch). An escaped
// character is refused, as the reference does, since it reads the bytes as they stand.
TEST(JSONCodec, TimeMemberErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"t":"bad"})",
       R"(parsing time "bad" as "2006-01-02T15:04:05Z07:00": cannot parse "bad" as "2006")"},
      {R"({"t":"2020-13-01T00:00:00Z"})", R"(parsing time "2020-13-01T00:00:00Z": month out of range)"},
      {R"({"t":"2020-01-01T00:00:0\u0030Z"})",
       R"(parsing time "2020-01-01T00:00:0\\u0030Z" as "2006-01-02T15:04:05Z07:00": cannot parse "0\\u0030Z" as "05")"},
      {R"({"t":true})", "json: cannot unmarshal bool into Go struct field Times.t of type time.Time"},
      {R"({"d":"x","t":"bad"})",
       "json: cannot unmarshal string into Go struct field Times.d of type time.Duration"},
      {R"({"t":"2020-01-01T00:00:00Z","t":"bad"})",
       R"(parsing time "bad" as "2006-01-02T15:04:05Z07:00": cannot parse "bad" as "2006")"},
  };
  for (const auto& [text, want] : cases) {
    auto r = Decode<Times>(text);
    ASSERT_THAT(r, ::testing::Not(testing::IsOk())) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
  // Without escapes the same instant reads, from a document or from a tree built here.
  auto ok = Decode<Times>(R"({"t":"2020-01-01T00:00:00+01:00"})");
  ASSERT_THAT(ok, testing::IsOk());
  EXPECT_EQ(ok->t.Unix(), 1577833200);
  Time built;
  ASSERT_THAT(DecodeValue(Value::String("2020-01-01T00:00:00Z"), "", built), testing::IsOk());
  EXPECT_EQ(built.Unix(), 1577836800);
}

struct ZInner {
  std::string a;
  int64_t b = 0;
  static auto JsonFields() { return std::tuple{Field("a", &ZInner::a), Field("b", &ZInner::b)}; }
};

struct ZOuter {
  ZInner inner;
  Time when;
  ZInner kept;
  std::optional<ZInner> absent;
  int64_t n = 0;
  static auto JsonFields() {
    return std::tuple{Field("inner", &ZOuter::inner, OmitZero), Field("when", &ZOuter::when, OmitZero),
                      Field("kept", &ZOuter::kept, OmitEmpty), Field("absent", &ZOuter::absent, OmitZero),
                      Field("n", &ZOuter::n, OmitZero)};
  }
};

TEST(JSONCodec, OmitZeroDropsZeroRecordsAndInstants) {
  struct Case {
    ZOuter v;
    std::string want;
  };
  ZOuter some;
  some.inner.b = 1;
  some.when = Time::FromUnix(0);
  some.absent = ZInner{};
  some.n = -1;
  const Case cases[] = {
      {ZOuter{}, R"({"kept":{"a":"","b":0}})"},
      {some,
       R"({"inner":{"a":"","b":1},"when":"1970-01-01T00:00:00Z","kept":{"a":"","b":0},"absent":{"a":"","b":0},"n":-1})"},
  };
  for (const auto& c : cases) {
    auto out = Marshal(c.v);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.want);
  }
}

// A type that plugs in its own form: a status word stored as an enumeration.
enum class Status3 { kActive, kNext, kRevoked };

}  // namespace

template <>
struct Codec<json_codec_test::Status3> {
  using Status3 = json_codec_test::Status3;
  static Status Encode(Encoder& e, Status3 v) {
    static constexpr const char* kWords[] = {"active", "next", "revoked"};
    AppendString(e.out, kWords[static_cast<int>(v)], e.options);
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, Status3& out) {
    if (!v.is_string()) return Fail(d.TypeError(v, TypeName()));
    if (v.text() == "active") {
      out = Status3::kActive;
    } else if (v.text() == "next") {
      out = Status3::kNext;
    } else if (v.text() == "revoked") {
      out = Status3::kRevoked;
    } else {
      return Fail(Error("status: unknown word " + Quote(v.text())));
    }
    return Ok();
  }
  static std::string TypeName() { return "Status3"; }
};

namespace json_codec_test {

struct Key {
  std::string id;
  Status3 status = Status3::kActive;
  Raw params;
  Value extra;
  static constexpr std::string_view kJsonName = "Key";
  static auto JsonFields() {
    return std::tuple{Field("keyId", &Key::id), Field("status", &Key::status),
                      Field("params", &Key::params, OmitEmpty), Field("extra", &Key::extra, OmitEmpty)};
  }
};

TEST(JSONCodec, CustomCodecsRawAndFreeFormMembers) {
  const std::string text =
      R"({"keyid":"k1","status":"next","params":{ "b" : [1, 2.0], "a":"<x>" },"extra":{"z":1,"y":[true]}})";
  auto k = Decode<Key>(text, {.strict = true});
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(k->id, "k1");
  EXPECT_EQ(k->status, Status3::kNext);
  EXPECT_EQ(k->params.bytes, R"({ "b" : [1, 2.0], "a":"<x>" })");
  ASSERT_TRUE(k->extra.is_object());
  EXPECT_EQ(*Marshal(*k),
            R"({"keyId":"k1","status":"next","params":{"b":[1,2.0],"a":"\u003cx\u003e"},"extra":{"z":1,"y":[true]}})");
  EXPECT_EQ(*Marshal(*k, {.escape_html = false}),
            R"({"keyId":"k1","status":"next","params":{"b":[1,2.0],"a":"<x>"},"extra":{"z":1,"y":[true]}})");

  auto bad = Decode<Key>(R"({"status":"gone"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "status: unknown word \"gone\"");

  // A raw member that is not JSON cannot be written.
  Key broken;
  broken.params.bytes = "{oops";
  auto m = Marshal(broken);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'o' looking "
            "for beginning of object key string");
}

struct Strictness {
  std::string name;
  std::vector<int64_t> list;
  static constexpr std::string_view kJsonName = "Strictness";
  static auto JsonFields() {
    return std::tuple{Field("name", &Strictness::name), Field("list", &Strictness::list)};
  }
};

TEST(JSONCodec, RefusalsWrapTheirSentinels) {
  struct Case {
    std::string text;
    bool strict;
    const Error* sentinel;
  };
  const Case cases[] = {
      {R"({"name":1})", false, &ErrType},
      {R"({"list":[1,"2"]})", false, &ErrType},
      {R"({"list":[1.5]})", true, &ErrType},
      {R"({"other":1})", true, &ErrUnknownField},
      {R"({"name":"a"} x)", false, &ErrSyntax},
      {R"({"name":)", false, &ErrSyntax},
  };
  for (const auto& c : cases) {
    auto r = Decode<Strictness>(c.text, {.strict = c.strict});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(Is(r.error(), *c.sentinel)) << c.text << ": " << r.error().message();
  }
  struct WithBytes {
    std::vector<uint8_t> b;
    static auto JsonFields() { return std::tuple{Field("b", &WithBytes::b)}; }
  };
  auto r = Decode<WithBytes>(R"({"b":"!!"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrBase64Corrupt));
  // Lenient decoding skips unknown members of any shape; strict refuses them by name.
  EXPECT_TRUE(Decode<Strictness>(R"({"x":{"y":[{"z":null}]},"name":"n"})").has_value());
  EXPECT_EQ(Decode<Strictness>(R"({"name":"n","x\"y":1})", {.strict = true}).error().message(),
            "json: unknown field \"x\\\"y\"");
}

TEST(JSONCodec, DecodingNullAndRepeatedMembers) {
  struct Holder {
    std::optional<std::vector<int64_t>> opt;
    std::vector<int64_t> list = {9};
    std::string s = "keep";
    std::map<std::string, int64_t> m;
    static auto JsonFields() {
      return std::tuple{Field("opt", &Holder::opt), Field("list", &Holder::list), Field("s", &Holder::s),
                        Field("m", &Holder::m)};
    }
  };
  Holder h;
  h.opt = std::vector<int64_t>{1};
  ASSERT_TRUE(Unmarshal(R"({"opt":null,"s":null,"m":{"a":1,"a":2},"List":[3],"list":[4,5]})", h).has_value());
  EXPECT_FALSE(h.opt.has_value());   // null resets an optional
  EXPECT_EQ(h.s, "keep");            // and leaves a plain field alone
  EXPECT_EQ(h.m.at("a"), 2);         // the last duplicate wins
  EXPECT_EQ(h.list, (std::vector<int64_t>{4, 5}));
  ASSERT_TRUE(Unmarshal(R"({"list":null})", h).has_value());
  EXPECT_TRUE(h.list.empty());
}

// A repeated member holding a list decodes into a fresh list: each element is what the
// last member says, null reading as the element's zero value. The reference decodes into
// the old elements, so a null or a partial record there keeps what an earlier member (or
// the caller's default) had put in that place.
TEST(JSONCodec, RepeatedListMemberStartsAFreshList) {
  struct Pair {
    int64_t x = 0;
    int64_t y = 0;
    static auto JsonFields() { return std::tuple{Field("x", &Pair::x), Field("y", &Pair::y)}; }
  };
  struct Lists {
    std::vector<int64_t> ints = {9, 9, 9};
    std::vector<Pair> pairs;
    static auto JsonFields() {
      return std::tuple{Field("ints", &Lists::ints), Field("pairs", &Lists::pairs)};
    }
  };
  struct Case {
    std::string text;
    std::vector<int64_t> ints;
    std::vector<std::pair<int64_t, int64_t>> pairs;
  };
  const Case cases[] = {
      {R"({"ints":[5,6],"ints":[1,null]})", {1, 0}, {}},  // the reference: [1,6]
      {R"({"ints":[null,2]})", {0, 2}, {}},                // the reference: [9,2]
      {R"({"pairs":[{"x":1,"y":2}],"pairs":[{"x":5}]})", {9, 9, 9}, {{5, 0}}},  // the reference: {5,2}
  };
  for (const auto& c : cases) {
    auto r = Decode<Lists>(c.text);
    ASSERT_THAT(r, testing::IsOk()) << c.text;
    EXPECT_EQ(r->ints, c.ints) << c.text;
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (const Pair& p : r->pairs) pairs.emplace_back(p.x, p.y);
    EXPECT_EQ(pairs, c.pairs) << c.text;
  }
}

}  // namespace
}  // namespace numir::base::json
