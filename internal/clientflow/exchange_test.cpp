#include "internal/clientflow/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"
#include "internal/clientflow/transport.h"

namespace numir::clientflow {
namespace exchange_test {

using base::json::Value;
using base::testing::ErrIs;
using base::testing::IsOk;

base::Bytes Seed() {
  base::Bytes s(32);
  for (int i = 0; i < 32; i++) s[i] = static_cast<uint8_t>(i);
  return s;
}

// The same maps the Go generator signs (tools/gofixtures/signedreq.go).
std::map<std::string, requestMap> GoCases() {
  auto obj = [](std::vector<base::json::Member> m) { return Value::Object(std::move(m)); };
  return {
      {"order", {{"b", Value::Int(1)}, {"a", Value::String("x<y")}, {"sig", Value::String("old")}}},
      {"escapes",
       {{"t", Value::String("<>&\u2028\u2029\"\\\n\r\t\x01\x7f/")}, {"k<", Value::Bool(true)}, {"n", Value::Null()}}},
      {"numbers",
       {{"big", Value::Int(9007199254740993)},
        {"e21", Value::Number("1e21")},
        {"e20", Value::Number("1e20")},
        {"small", Value::Number("1e-7")},
        {"edge", Value::Number("0.000001")},
        {"neg", Value::Number("-0.5")},
        {"f", Value::Number("1.5")},
        {"zero", Value::Int(0)},
        {"max", Value::Uint(18446744073709551615ull)}}},
      {"invalid utf8", {{"s", Value::String("a\xff" "b\xc3")}, {"\xfekey", Value::String("v")}}},
      {"nested",
       {{"o", obj({{"z", Value::Array({Value::Int(1), Value::String("two"),
                                        obj({{"y", Value::Bool(false)}, {"x", Value::Null()}})})},
                   {"a", Value::Object()}})},
        {"arr", Value::Array()},
        {"clientId", Value::String("c1")},
        {"nonce", Value::String("n1")}}},
      {"unicode", {{"\xc3\xa9", Value::String("\xc3\xbc")}, {"emoji", Value::String("\xf0\x9f\x98\x80")},
                   {"Z", Value::Int(1)}, {"a", Value::Int(2)}}},
  };
}

TEST(SignedRequest, BytesEqualTheReferenceEncoder) {
  std::istringstream in(base::testing::ReadTestdata("signed_requests.txt"));
  auto cases = GoCases();
  size_t seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto tab1 = line.find('\t'), tab2 = line.rfind('\t');
    std::string name = line.substr(0, tab1);
    SCOPED_TRACE(name);
    auto body = base::HexDecode(line.substr(tab2 + 1));
    ASSERT_THAT(body, IsOk());
    ASSERT_TRUE(cases.count(name));
    auto got = signedRequest(&cases[name], Seed());
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, std::string(body->begin(), body->end()));
    seen++;
  }
  EXPECT_EQ(seen, GoCases().size()) << "every case has its reference line";
}

TEST(SignedRequest, DropsOldSigAndSignsTheRest) {
  requestMap m{{"b", Value::Int(1)}, {"a", Value::String("<")}, {"sig", Value::String("old")}};
  auto got = signedRequest(&m, Seed());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(m.count("sig"), 0u) << "the caller's map loses sig";
  const std::string canonical = "{\"a\":\"\\u003c\",\"b\":1}";
  ASSERT_TRUE(got->starts_with("{\"a\":\"\\u003c\",\"b\":1,\"sig\":\"")) << *got;
  auto v = base::json::Parse(*got);
  ASSERT_THAT(v, IsOk());
  auto sig = base::Base64Std.Decode(v->Find("sig")->text());
  ASSERT_THAT(sig, IsOk());
  EXPECT_EQ(v->Find("sig")->text().size(), 88u);
  auto pub = base::Ed25519PublicFromSeed(base::Ed25519KeyFromSeed(Seed())->seed);
  EXPECT_TRUE(base::Ed25519Verify(pub, base::AsBytes(canonical), *sig));
}

TEST(SignedRequest, SeedMustBe32Bytes) {
  for (size_t n : {0u, 31u, 33u, 64u}) {
    requestMap m{{"a", Value::Int(1)}};
    EXPECT_FALSE(signedRequest(&m, base::Bytes(n, 1))) << n;
  }
}

// A body handing out scripted pieces, then an error or the end.
class ScriptBody : public base::http::Body {
 public:
  ScriptBody(std::vector<size_t> sizes, base::Error end) : sizes_(sizes.begin(), sizes.end()), end_(std::move(end)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    largest = std::max(largest, buf.size());
    if (sizes_.empty()) {
      if (end_) return base::Fail(end_);
      return size_t{0};
    }
    size_t n = std::min(sizes_.front(), buf.size());
    sizes_.front() -= n;
    if (sizes_.front() == 0) sizes_.pop_front();
    std::fill_n(buf.data(), n, 'x');
    return n;
  }
  base::Status Close() override { return {}; }
  size_t largest = 0;

 private:
  std::deque<size_t> sizes_;
  base::Error end_;
};

TEST(ReadDoorBody, LimitsAndEnds) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    base::Error end;
    size_t limit;
    size_t want;
    bool stalled;
  } cases[] = {
      {"whole small answer", {10, 20}, {}, kMaxAnswerBytes, 30, false},
      {"exactly the cap", {kMaxAnswerBytes}, {}, kMaxAnswerBytes, kMaxAnswerBytes, false},
      {"one past the cap is cut", {kMaxAnswerBytes + 1}, {}, kMaxAnswerBytes, kMaxAnswerBytes, false},
      {"error answer cap", {10000}, {}, kMaxErrorBodyBytes, kMaxErrorBodyBytes, false},
      {"read error after bytes", {10}, base::ErrDeadline, kMaxAnswerBytes, 10, true},
      {"read error at once", {}, base::ErrConnReset, kMaxAnswerBytes, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBody b(c.sizes, c.end);
    bodyRead r = readDoorBody(b, c.limit, nullptr);
    EXPECT_EQ(r.bytes.size(), c.want);
    EXPECT_LE(b.largest, kBodyPiece);
    EXPECT_EQ(doorDidNotDeliver(r.err), c.stalled);
    if (c.stalled) {
      ASSERT_NE(base::As<stalledError>(r.err), nullptr);
      EXPECT_EQ(base::As<stalledError>(r.err)->got, c.want);
      EXPECT_TRUE(base::Is(r.err, c.end));
      EXPECT_EQ(r.err.message(),
                base::Sprintf("the door stopped delivering its answer after %d byte(s): %v", c.want, c.end));
    } else {
      EXPECT_TRUE(r.err.ok()) << r.err.message();
    }
  }
}

TEST(DoorDidNotDeliver, Kinds) {
  base::Error plain = base::NewError("x");
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"none", base::Error(), false},
      {"unreachable", makeUnreachableError(base::ErrConnRefused), true},
      {"wrapped unreachable", base::Errorf("walk: %w", makeUnreachableError(plain)), true},
      {"stalled", makeStalledError(base::ErrDeadline, 3), true},
      {"status", makeStatusError(statusError{"u", 404, "b", "GET"}), false},
      {"plain", plain, false},
  };
  for (const auto& c : cases) EXPECT_EQ(doorDidNotDeliver(c.err), c.want) << c.name;
  EXPECT_EQ(makeUnreachableError(base::ErrConnRefused).message(), base::ErrConnRefused.message());
  EXPECT_TRUE(base::Is(makeUnreachableError(base::ErrConnRefused), base::ErrConnRefused));
  EXPECT_EQ(makeStatusError(statusError{"https://d/x", 404, "gone", "GET"}).message(), "https://d/x: HTTP 404 gone");
}

TEST(Pins, Parse) {
  std::string good = "sha256/" + base::Base64Std.Encode(base::Bytes(32, 7));
  struct Case {
    std::string text;
    std::string err;  // "" for a good pin
  } cases[] = {
      {good, ""},
      {"sha256/", "pin \"sha256/\" must be of the form sha256/<base64>"},
      {"sha1/" + base::Base64Std.Encode(base::Bytes(32, 7)), "must be of the form"},
      {"sha256/" + base::Base64Std.Encode(base::Bytes(31, 7)), "is not a base64 SHA-256"},
      {"sha256/" + base::Base64RawStd.Encode(base::Bytes(32, 7)), "is not a base64 SHA-256"},
      {"sha256/!!!!", "is not a base64 SHA-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parsePin(c.text);
    if (c.err.empty()) {
      ASSERT_THAT(p, IsOk());
      EXPECT_EQ((*p)[0], 7);
    } else {
      ASSERT_FALSE(p);
      EXPECT_THAT(p.error().message(), testing::HasSubstr(c.err));
    }
  }
  // The client of a door with a bad pin is never made, and the error names the door.
  door::Door d;
  d.ID = "d7";
  d.Addr = "127.0.0.1";
  d.Port = 1;
  d.TLSPin = "sha256/" + base::Base64Std.Encode(base::Bytes(31, 7));
  auto c = doorClient(base::Background(), base::Second, base::Second, "", d);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), testing::StartsWith("door d7: pin "));
}

TEST(CertWindow, Texts) {
  base::Time nb = base::Time::Date(2026, 1, 1), na = base::Time::Date(2026, 6, 1);
  base::Time now = base::Time::Date(2025, 12, 31, 23, 59, 59, 900000000);
  auto e = makeCertWindowError(certWindowError{"d1", true, now, nb, na});
  EXPECT_EQ(e.message(),
            "door d1 certificate is outside its validity window: it is not valid until 2026-01-01T00:00:00Z and this "
            "device's clock reads 2025-12-31T23:59:59Z");
  auto wrapped = base::Errorf("door d1: %w", e);
  ASSERT_NE(base::As<certWindowError>(wrapped), nullptr);
  EXPECT_TRUE(base::As<certWindowError>(wrapped)->NotYet);
  auto late = makeCertWindowError(certWindowError{"d1", false, base::Time::Date(2026, 7, 1), nb, na});
  EXPECT_EQ(late.message(),
            "door d1 certificate is outside its validity window: it expired at 2026-06-01T00:00:00Z and this "
            "device's clock reads 2026-07-01T00:00:00Z");
}

TEST(PlainHello, PermittedOnlyWithTheAcknowledgement) {
  struct Case {
    const char* profile;
    std::string ack;
    bool ok;
  } cases[] = {
      {"chrome_2609", "", true},
      {"", "", false},
      {"", "yes", false},
      {"", std::string(kPlainHelloAck), true},
  };
  for (const auto& c : cases) {
    TransportSettings s;
    s.HelloProfile = c.profile;
    s.AllowPlainHello = c.ack;
    setTransportSettingsForTest(&s);
    auto st = plainHelloPermitted();
    EXPECT_EQ(bool(st), c.ok) << c.profile << "/" << c.ack;
    if (!st) {
      EXPECT_THAT(st.error().message(), testing::HasSubstr(std::string(kPlainHelloAck)));
      EXPECT_THAT(st.error().message(), testing::HasSubstr("\"chrome_2609\""));
    }
  }
  setTransportSettingsForTest(nullptr);
}

TEST(DialAbandonable, LateConnectionIsClosed) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(l, IsOk());
  std::string addr = l->Addr().String();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  DialFunc slow = [&](std::string_view net, std::string_view a) -> base::Result<base::Conn> {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return base::Dial(base::Background(), net, a);
  };
  auto ctx = base::WithTimeout(base::Background(), 100 * base::Millisecond);
  auto r = dialAbandonable(ctx.ctx, "tcp", addr, slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dialing " + addr + ": context deadline exceeded");
  EXPECT_THAT(r, ErrIs(base::ErrDeadlineExceeded));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  auto accepted = l->Accept(base::WithTimeout(base::Background(), 5 * base::Second).ctx);
  ASSERT_THAT(accepted, IsOk());
  accepted->SetReadDeadline(base::DeadlineAfter(5 * base::Second));
  uint8_t b[1];
  auto n = accepted->Read(b);
  ASSERT_THAT(n, IsOk()) << "the late connection is closed, not left open";
  EXPECT_EQ(*n, 0u);

  // A dial that answers first is returned as it is.
  auto quick = dialAbandonable(base::Background(), "tcp", addr, [](std::string_view net, std::string_view a) {
    return base::Dial(base::Background(), net, a);
  });
  EXPECT_THAT(quick, IsOk());
}

TEST(ReleasingBody, ClosesEachTimeReleasesOnce) {
  struct Counting : base::http::Body {
    int closes = 0;
    base::Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
    base::Status Close() override {
      closes++;
      return {};
    }
  };
  auto inner = std::make_shared<Counting>();
  int releases = 0;
  {
    releasingBody b(inner, [&] { releases++; });
    EXPECT_THAT(b.Close(), IsOk());
    EXPECT_THAT(b.Close(), IsOk());
    EXPECT_EQ(inner->closes, 2);
    EXPECT_EQ(releases, 1);
  }
  EXPECT_EQ(releases, 1);
}

TEST(SessionCache, OneUntilForgotten) {
  auto a = sessionCache();
  EXPECT_EQ(sessionCache(), a);
  EXPECT_TRUE(forgetSessions());
  EXPECT_FALSE(forgetSessions());
  EXPECT_NE(sessionCache(), nullptr);
}

}  // namespace
}  // namespace numir::clientflow
