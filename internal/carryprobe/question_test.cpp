#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/carryprobe/carryprobe.h"

namespace numir::carryprobe {
namespace question_test {

using base::testing::ErrIs;
using base::testing::IsOk;

std::string S(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

// Hands out the given bytes in order, then fails.
RandomSource Script(Bytes bytes) {
  auto at = std::make_shared<size_t>(0);
  return [bytes, at](std::span<uint8_t> out) -> base::Status {
    if (*at + out.size() > bytes.size()) return base::Fail(base::NewError("test: random source ran dry"));
    std::copy_n(bytes.begin() + *at, out.size(), out.begin());
    *at += out.size();
    return base::Ok();
  };
}

TEST(AskTest, Refusals) {
  struct Case {
    const char* what;
    Target t;
    bool ok;
  } cases[] = {
      {"plain", {.Host = "h.example", .Path = "/v1/small", .Kind = "small"}, true},
      {"empty host", {.Host = "", .Path = "/", .Kind = "small"}, false},
      {"path without slash", {.Host = "h", .Path = "v1", .Kind = "small"}, false},
      {"space in path", {.Host = "h", .Path = "/a b", .Kind = "small"}, false},
      {"line feed in host", {.Host = "h\n", .Path = "/", .Kind = "small"}, false},
      {"carriage return in path", {.Host = "h", .Path = "/\r", .Kind = "small"}, false},
      {"exact 0 bytes", {.Host = "h", .Path = "/", .Kind = "exact_bytes", .Bytes = 0}, false},
      {"exact 1,048,577 bytes", {.Host = "h", .Path = "/", .Kind = "exact_bytes", .Bytes = 1048577}, false},
      {"exact 1,048,576 bytes", {.Host = "h", .Path = "/", .Kind = "exact_bytes", .Bytes = 1048576}, true},
      {"bytes ignored for other kinds", {.Host = "h", .Path = "/", .Kind = "json", .Bytes = -5}, true},
      {"doh with an unusable name", {.Host = "h", .Path = "/dns-query", .Kind = "doh", .Name = "a..b"}, false},
  };
  for (const auto& c : cases) {
    auto q = Ask("ua", Script({0, 1}), c.t);
    if (c.ok)
      EXPECT_THAT(q, IsOk()) << c.what;
    else
      EXPECT_THAT(q, ErrIs(ErrTarget)) << c.what;
  }
  auto dry = Ask("ua", Script({}), {.Host = "h", .Path = "/dns-query", .Kind = "doh", .Name = "a"});
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().message(), "test: random source ran dry");
}

TEST(AskTest, RequestBytes) {
  auto q = Ask("Mozilla/5.0\t(X)\x7f", nullptr, {.Host = "h.example", .Path = "/v1/egress?x=1", .Kind = "trace",
                                                 .Accept = "text/plain"});
  ASSERT_THAT(q, IsOk());
  EXPECT_EQ(S(q->Request()),
            "GET /v1/egress?x=1 HTTP/1.1\r\nHost: h.example\r\nUser-Agent: Mozilla/5.0(X)\r\n"
            "Accept: text/plain\r\nAccept-Language: en-US,en;q=0.9\r\n"
            "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(q->id(), 0);
  q = Ask("\x01\x1f", nullptr, {.Host = "h", .Path = "/", .Kind = "small"});
  ASSERT_THAT(q, IsOk());
  EXPECT_EQ(S(q->Request()),
            "GET / HTTP/1.1\r\nHost: h\r\nAccept: \r\nAccept-Language: en-US,en;q=0.9\r\n"
            "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

TEST(AskTest, DoHQueryInThePath) {
  // Zero ids are drawn again.
  auto q = Ask("", Script({0, 0, 0, 0, 0xAB, 0xCD}),
               {.Host = "dns.example", .Path = "/dns-query", .Kind = "doh", .Name = "probe.example"});
  ASSERT_THAT(q, IsOk());
  EXPECT_EQ(q->id(), 0xABCD);
  std::string want_path = "/dns-query?dns=" + base::Base64RawURL.Encode(*DNSQuery(0xABCD, "probe.example", 1));
  EXPECT_TRUE(S(q->Request()).starts_with("GET " + want_path + " HTTP/1.1\r\n")) << S(q->Request());
  // Without a source the CSPRNG gives a non-zero id.
  for (int i = 0; i < 64; ++i) {
    auto r = Ask("", nullptr, {.Host = "d", .Path = "/q", .Kind = "doh", .Name = "n"});
    ASSERT_THAT(r, IsOk());
    EXPECT_NE(r->id(), 0);
  }
}

Question Q(Target t, uint16_t doh_id = 0x0102) {
  auto q = Ask("ua", Script({uint8_t(doh_id >> 8), uint8_t(doh_id)}), t);
  EXPECT_THAT(q, IsOk());
  return *q;
}

std::string sha(std::string_view body) { return base::HexEncode(base::Sha256(body)); }

Bytes dohAnswer(uint16_t id, std::string_view name) {
  Bytes q = *DNSQuery(id, name, 1);
  q[2] = 0x81, q[3] = 0x80;
  q[7] = 1;
  for (uint8_t b : {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}) q.push_back(b);
  return q;
}

constexpr int64_t kAfterHead = -1;

TEST(JudgeTest, EveryWordInOrder) {
  const Target small{.Host = "h", .Path = "/v1/small", .Kind = "small"};
  const Target exact{.Host = "h", .Path = "/b", .Kind = "exact_bytes", .Bytes = 5, .SHA256 = sha("hello"),
                     .ContentType = "application/octet-stream"};
  const Target big{.Host = "h", .Path = "/b", .Kind = "exact_bytes", .Bytes = 65536};
  const Target trace{.Host = "Edge.example", .Path = "/t", .Kind = "trace"};
  const Target doh{.Host = "d", .Path = "/dns-query", .Kind = "doh", .Name = "probe.example"};
  const Target json{.Host = "h", .Path = "/j", .Kind = "json"};
  const Target none{.Host = "h", .Path = "/", .Kind = "none"};
  const Target nocontent{.Host = "h", .Path = "/", .Kind = "no_content"};
  const Target odd{.Host = "h", .Path = "/", .Kind = "mystery"};
  const std::string ok204 = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nCache-Control: private, No-Store\r\n\r\n";
  const std::string tracebody = "h=Edge.example\nip=192.0.2.1\nvisit_scheme=https\nhttp=http/1.1\n";
  std::string dohbody = S(dohAnswer(0x0102, "probe.example"));
  auto cl = [](std::string_view type, std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  struct Case {
    const char* what;
    Target t;
    std::string answer;
    bool ended;
    std::string why;
    int status;
    int64_t length;
    std::optional<std::string> body;
  } cases[] = {
      {"nothing", small, "", true, "no_answer", 0, 0, std::nullopt},
      {"no blank line", small, "HTTP/1.1 204 x\r\n", true, "headers", 0, 0, std::nullopt},
      {"HTTP/2 status line", small, "HTTP/2 200\r\n\r\n", true, "headers", 0, 0, std::nullopt},
      {"status 099", small, "HTTP/1.1 099 x\r\n\r\n", true, "headers", 0, 0, std::nullopt},
      {"status 600", small, "HTTP/1.1 600 x\r\n\r\n", true, "headers", 0, 0, std::nullopt},
      {"status line alone", small, "HTTP/1.1\r\n\r\n", true, "headers", 0, 0, std::nullopt},
      {"header without colon", small, "HTTP/1.1 204 x\r\nbroken\r\n\r\n", true, "headers", 0, 0, std::nullopt},
      {"header with empty name", small, "HTTP/1.1 204 x\r\n: v\r\n\r\n", true, "headers", 0, 0, std::nullopt},
      {"header name with a space", small, "HTTP/1.1 204 x\r\nA b: v\r\n\r\n", true, "headers", 0, 0, std::nullopt},
      {"head too long", small, "HTTP/1.1 204 x\r\nX: " + std::string(16384, 'a') + "\r\n\r\n", true, "headers", 0, 0,
       std::nullopt},
      {"kind none, even a redirect", none, "HTTP/1.1 302 Found\r\nLocation: /\r\n\r\nab", true, "no_predicate", 302, 2,
       std::nullopt},
      {"redirect", small, "HTTP/1.1 301 Moved\r\nLocation: /\r\nContent-Length: 0\r\n\r\n", true, "redirect", 301, 0,
       std::nullopt},
      {"200 for small", small, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, "status", 200, kAfterHead, std::nullopt},
      {"204 for json", json, ok204, true, "status", 204, kAfterHead, std::nullopt},
      {"gzip", small, "HTTP/1.1 204 x\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", true, "encoding", 204,
       0, std::nullopt},
      {"identity twice", small,
       "HTTP/1.1 204 x\r\nContent-Encoding: identity\r\ncontent-encoding: identity\r\nContent-Length: 0\r\n\r\n", true,
       "encoding", 204, kAfterHead, std::nullopt},
      {"small without length", small, "HTTP/1.1 204 x\r\nCache-Control: no-store\r\n\r\n", true, "framing", 204, 0,
       std::nullopt},
      {"small with chunked", small,
       "HTTP/1.1 204 x\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\nCache-Control: no-store\r\n\r\n", true,
       "framing", 204, kAfterHead, std::nullopt},
      {"small without no-store", small, "HTTP/1.1 204 x\r\nContent-Length: 0\r\n\r\n", true, "cache", 204, 0,
       std::nullopt},
      {"content range", exact, "HTTP/1.1 200 OK\r\nContent-Range: bytes 0-4/9\r\nContent-Length: 5\r\n\r\nhello", true,
       "range", 200, kAfterHead, std::nullopt},
      {"exact media type", exact, cl("text/html", "hello"), true, "type", 200, kAfterHead, std::nullopt},
      {"content length 010", json, "HTTP/1.1 200 OK\r\nContent-Length: 010\r\n\r\n", true, "framing", 200, 0,
       std::nullopt},
      {"content length with sign", json, "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\n{}", true, "framing", 200, 2,
       std::nullopt},
      {"length and chunked together", json,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true,
       "framing", 200, kAfterHead, std::nullopt},
      {"chunked for exact", big, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       true, "framing", 200, kAfterHead, std::nullopt},
      {"gzip transfer coding", json, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", true, "framing", 200, 0,
       std::nullopt},
      {"close-delimited", json, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", true, "framing", 200,
       2, std::nullopt},
      {"chunk extension", json, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\n{}\r\n0\r\n\r\n", true,
       "framing", 200, kAfterHead, std::nullopt},
      {"nine-digit chunk size", json,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000002\r\n{}\r\n0\r\n\r\n", true, "framing", 200, kAfterHead,
       std::nullopt},
      {"trailer", json, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX: y\r\n\r\n", true,
       "framing", 200, kAfterHead, std::nullopt},
      {"chunk not closed by CRLF", json, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}xx0\r\n\r\n",
       true, "framing", 200, kAfterHead, std::nullopt},
      {"declared over the small limit", json, "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n", true, "body", 200, 0,
       std::nullopt},
      {"chunks over the small limit", json,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, ' ') + "\r\n801\r\n", true,
       "body", 200, kAfterHead, std::nullopt},
      {"declared over exact bytes", big, "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n", true, "extra", 200, 0,
       std::nullopt},
      {"bytes past the length", json, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n{}", true, "extra", 200, 2,
       std::nullopt},
      {"bytes after the last chunk", json,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\nx", true, "extra", 200, 13,
       std::nullopt},
      {"204 with bytes and no framing", nocontent, "HTTP/1.1 204 x\r\n\r\nab", true, "extra", 204, kAfterHead, std::nullopt},
      {"closed before the length", big, "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(60000, 'x'),
       true, "short", 200, kAfterHead, std::nullopt},
      {"reading stopped before the length", big,
       "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(60000, 'x'), false, "truncated", 200, 60000,
       std::nullopt},
      {"chunk cut, closed", json, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}", true, "short", 200,
       5, std::nullopt},
      {"chunk cut, not closed", json, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}", false,
       "truncated", 200, kAfterHead, std::nullopt},
      {"no last chunk CRLF", json, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n", false,
       "truncated", 200, kAfterHead, std::nullopt},
      {"doh wrong type", doh, cl("application/json", dohbody), true, "type", 200, int64_t(dohbody.size()), dohbody},
      {"doh answers another id", doh, cl("application/dns-message", S(dohAnswer(0x0103, "probe.example"))), true,
       "body", 200, int64_t(dohbody.size()), S(dohAnswer(0x0103, "probe.example"))},
      {"json wrong type", json, cl("text/json", "{}"), true, "type", 200, 2, "{}"},
      {"json not an object", json, cl("application/json", " [] "), true, "body", 200, 4, " [] "},
      {"json one brace", json, cl("application/json", " { "), true, "body", 200, 3, " { "},
      {"no_content with a body", nocontent, "HTTP/1.1 204 x\r\nContent-Length: 1\r\n\r\nx", true, "body", 204, 1, "x"},
      {"trace as html", trace, cl("text/html", tracebody), true, "type", 200, int64_t(tracebody.size()), tracebody},
      {"trace host in other case", trace,
       cl("text/plain", "h=edge.example\nip=1.2.3.4\nvisit_scheme=https\nhttp=http/1.1\n"), true, "body", 200, 59,
       "h=edge.example\nip=1.2.3.4\nvisit_scheme=https\nhttp=http/1.1\n"},
      {"unknown kind", odd, cl("text/plain", "x"), true, "body", 200, 1, "x"},
      {"exact too short", exact, cl("application/octet-stream", "hell"), true, "short", 200, 4, "hell"},
      {"exact digest", exact, cl("application/octet-stream", "jello"), true, "digest", 200, 5, "jello"},
      // Passing answers.
      {"small", small, ok204, true, "", 204, 0, ""},
      {"identity in capitals", small,
       "HTTP/1.1 204\r\nContent-Encoding: IDENTITY\r\nContent-Length: 0\r\nCache-Control: no-store\r\n\r\n", false, "",
       204, 0, ""},
      {"no_content without framing", nocontent, "HTTP/1.0 204 x\r\n\r\n", true, "", 204, 0, ""},
      {"exact", exact, cl("Application/Octet-Stream; q=1", "hello"), true, "", 200, 5, "hello"},
      {"exact, digest in capitals", {.Host = "h", .Path = "/", .Kind = "exact_bytes", .Bytes = 5,
                                     .SHA256 = [] { std::string s = sha("hello"); for (char& c : s) c = char(toupper(c)); return s; }()},
       cl("x/y", "hello"), false, "", 200, 5, "hello"},
      {"trace", trace, cl("text/plain; charset=utf-8", tracebody), true, "", 200, int64_t(tracebody.size()), tracebody},
      {"doh", doh, cl("application/dns-message", dohbody), true, "", 200, int64_t(dohbody.size()), dohbody},
      {"json chunked", json,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "1\r\n{\r\n00000002\r\n }\r\n0\r\n\r\n",
       true, "", 200, 3, "{ }"},
  };
  for (const auto& c : cases) {
    Question q = Q(c.t);
    Judgement j = q.Judge(B(c.answer), c.ended);
    EXPECT_EQ(j.why, c.why) << c.what;
    EXPECT_EQ(j.passed, c.why.empty()) << c.what;
    EXPECT_EQ(j.status, c.status) << c.what;
    // Until the body is framed the length is what followed the head.
    int64_t want_length = c.length == kAfterHead ? int64_t(c.answer.size() - c.answer.find("\r\n\r\n") - 4) : c.length;
    EXPECT_EQ(j.length, want_length) << c.what;
    ASSERT_EQ(j.body.has_value(), c.body.has_value()) << c.what;
    if (c.body) {
      EXPECT_EQ(S(*j.body), *c.body) << c.what;
    }
  }
}

// The caller reads ReadLimit bytes at most: every answer the judge accepts must fit, with a
// byte to spare to see what follows.
TEST(JudgeTest, ReadLimitHoldsTheLongestAcceptedAnswers) {
  // A head whose closing blank line starts at byte 16,384, the latest the parser allows.
  auto head = [](std::string lines) {
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + lines + "X-Pad: ";
    return h + std::string(16384 - h.size(), 'p') + "\r\n\r\n";
  };
  std::string body4k = "{" + std::string(4094, ' ') + "}";
  std::string chunked;
  for (char c : body4k) chunked += std::string("00000001\r\n") + c + "\r\n";
  chunked += "00000000\r\n\r\n";
  struct Case {
    const char* what;
    Target t;
    std::string answer;
  } cases[] = {
      {"longest head, exact body", {.Host = "h", .Path = "/", .Kind = "exact_bytes", .Bytes = 65536},
       head("Content-Length: 65536\r\n") + std::string(65536, 'x')},
      {"longest head, json", {.Host = "h", .Path = "/", .Kind = "json"}, head("Content-Length: 4096\r\n") + body4k},
      {"finest chunking", {.Host = "h", .Path = "/", .Kind = "json"},
       head("Transfer-Encoding: chunked\r\n") + chunked},
  };
  for (const auto& c : cases) {
    Question q = Q(c.t);
    ASSERT_EQ(c.answer.find("\r\n\r\n"), 16384u) << c.what;
    // What a caller reading up to the limit gets from a server that sends one byte more.
    std::string sent = c.answer + "x";
    std::string read = sent.substr(0, std::min(sent.size(), size_t(q.ReadLimit())));
    EXPECT_EQ(q.Judge(B(read), false).why, "extra") << c.what;
    Judgement j = q.Judge(B(c.answer), true);
    EXPECT_TRUE(j.passed) << c.what << ": " << j.why;
  }
  EXPECT_EQ(Q({.Host = "h", .Path = "/", .Kind = "none"}).ReadLimit(), 65536);
}

TEST(TraceTest, Fields) {
  auto f = TraceFields(B("fl=1\nh=a=b\nip=\nvisit_scheme=https\n"));
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["h"], "a=b");
  EXPECT_EQ((*f)["ip"], "");
  EXPECT_EQ(f->size(), 4u);
  for (std::string bad : {"", "h=a", "H=a\n", "h2=a\n", "ha\n", "=a\n", "h=a\nh=b\n", "h=a\r\n", "h=a\n\n"})
    EXPECT_FALSE(TraceFields(B(bad))) << bad;
  auto ip = TraceAddr(B("ip=::ffff:192.0.2.1\n"));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->String(), "192.0.2.1");
  EXPECT_EQ(TraceAddr(B("ip=2001:db8::1\nh=x\n"))->String(), "2001:db8::1");
  EXPECT_FALSE(TraceAddr(B("h=x\n")));
  EXPECT_FALSE(TraceAddr(B("ip=somewhere\n")));
  EXPECT_TRUE(traceEchoes(B("h=X\nvisit_scheme=https\nhttp=http/1.1\nip=\n"), "X"));
  EXPECT_FALSE(traceEchoes(B("h=X\nvisit_scheme=http\nhttp=http/1.1\nip=\n"), "X"));
  EXPECT_FALSE(traceEchoes(B("h=X\nvisit_scheme=https\nhttp=http/2\nip=\n"), "X"));
  EXPECT_FALSE(traceEchoes(B("h=X\nvisit_scheme=https\nhttp=http/1.1\n"), "X"));
}

}  // namespace question_test
}  // namespace numir::carryprobe
