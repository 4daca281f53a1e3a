/*
 * Scripts byte streams in memory and checks what the answer reader makes of them, and compares the
 * request writer's output with exact bytes. The answer tests go through one helper, which builds a
 * fresh reader over a scripted stream, reads the head, then drains the body until the reader
 * returns 0 or an error. The same wire text is often replayed under different cuts and body buffer
 * sizes, since the outcome may not depend on either. No state is shared between cases: each builds
 * its own stream, and a stream is used up by one run.
 */
#include "internal/http1/http1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/base/testing.h"

namespace numir::http1 {
namespace http1_test {

using base::testing::ErrIs;
using base::testing::IsOk;

// Hands out the scripted pieces one read at a time, then end of stream.
class ScriptStream : public Stream {
 public:
  explicit ScriptStream(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  // Serves at most one piece per call, so a piece boundary is a read boundary for the reader. A
  // piece larger than buf keeps its rest for the next call. An empty scripted piece yields 0,
  // which the reader takes as the end of the stream, just as it does once no pieces are left.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pieces_.empty()) return size_t{0};
    std::string& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }
  base::Status Write(std::span<const uint8_t> data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string written;

 private:
  std::deque<std::string> pieces_;
};

// One piece per byte makes each fill of the reader bring a single byte, so the parser is offered
// every possible incomplete prefix. This exercises the rule about when stalled bytes may be put
// again.
std::vector<std::string> Bytewise(std::string_view s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// What one run produced. A failed head leaves the other members at their defaults; a failure in
// the body sets err and keeps the bytes handed out before it.
struct Read {
  base::Result<base::http::Response> head;
  std::string body;
  base::Error err;
  bool reusable = false;
};

// The default of 7 is smaller than several of the bodies, so "hello world" (11 bytes) cannot come
// out in one ReadBody call. piece must not be 0: ReadBody answers 0 for an empty buffer, which the
// loop would mistake for the end of the body.
Read ReadAll(Stream& s, size_t piece = 7) {
  ResponseReader r(s);
  Read out{r.ReadHeader(), {}, {}, false};
  // Going on after a failed head would make ReadBody report ErrBadAnswer for the wrong order of
  // calls and hide the head's own error.
  if (!out.head) return out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto n = r.ReadBody(buf);
    if (!n) {
      out.err = n.error();
      break;
    }
    if (*n == 0) break;
    out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Asked after failures too, where the expected answer is false because the parser never reached
  // the end of the message.
  out.reusable = r.Reusable();
  return out;
}

TEST(Http1Answer, Framings) {
  struct Case {
    const char* name;
    std::string wire;
    int status;
    std::string body;
    // True only where the message marks its own end and the connection persists. The reader stops
    // as soon as the parser is done, without reading on to the script's end, so a self-delimited
    // answer never sees the end of the stream. A close-delimited body has to see it, which rules
    // out reuse.
    bool reusable;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: application/json\r\n\r\n{\"a\":\"xyz\"}",
       200, "{\"a\":\"xyz\"}", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n",
       200, "hello world", true},
      {"chunked with trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 200,
       "abc", true},
      {"close-delimited", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end", false},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false},
      {"no body on 304", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 304, "", true},
      {"no body on 204", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
       404, "gone", true},
      {"empty reason", "HTTP/1.1 500 \r\nContent-Length: 6\r\n\r\n busy\n", 500, " busy\n", true},
      // Read a byte at a time, the last chunk of an empty body is put as "0\r\n" before its
      // blank line arrives; Beast 1.74 asserts when it is put again short of five bytes.
      {"chunked, empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, "", true},
      {"chunked, empty, long last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00\r\n\r\n", 200, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, a byte at a time, and cut before the last byte of the head's blank line (the
    // fields before it already taken).
    const size_t end = c.wire.find("\r\n\r\n") + 3;
    // The third form ends its first piece in "\r\n\r" and starts the second with "\n". For the
    // interim answer the search finds the first blank line, so there the cut falls within the 100
    // head.
    for (const auto& pieces : {std::vector<std::string>{c.wire}, Bytewise(c.wire),
                               std::vector<std::string>{c.wire.substr(0, end), c.wire.substr(end)}}) {
      // The number of pieces tells the three forms apart in a failure message: 1, the length of
      // the wire text, or 2.
      SCOPED_TRACE(pieces.size());
      ScriptStream s(pieces);
      Read r = ReadAll(s);
      // Must be an ASSERT, as the next line dereferences head. A failure here ends the whole test,
      // so later cases do not run.
      ASSERT_THAT(r.head, IsOk());
      EXPECT_EQ(r.head->status_code, c.status);
      EXPECT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.reusable, c.reusable);
    }
  }
}

// Field names arrive in mixed case and are looked up in canonical form; a repeated field keeps its
// values separate and in order of arrival. The status text is the code and the reason joined by a
// space.
TEST(Http1Answer, HeaderFieldsAndStatusText) {
  ScriptStream s({"HTTP/1.1 302 Found\r\nlocation: https://elsewhere/x\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n"
                  "Content-Length: 0\r\n\r\n"});
  Read r = ReadAll(s);
  ASSERT_THAT(r.head, IsOk());
  EXPECT_EQ(r.head->status, "302 Found");
  EXPECT_EQ(r.head->header.Get("Location"), "https://elsewhere/x");
  EXPECT_THAT(*r.head->header.Values("Set-Cookie"), testing::ElementsAre("a=1", "b=2"));
}

TEST(Http1Answer, Refusals) {
  struct Case {
    const char* name;
    std::string wire;
    // Tells which call must report the error: ReadHeader when true, otherwise ReadBody after a
    // head that was accepted.
    bool header_fails;
    base::Error err;
  } cases[] = {
      {"nothing at all", "", true, ErrUnexpectedEOF},
      {"cut in the header", "HTTP/1.1 200 OK\r\nContent-Len", true, ErrUnexpectedEOF},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", true, ErrBadAnswer},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", true, ErrBadAnswer},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", true, ErrBadAnswer},
      {"header too large", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n", true,
       ErrBadAnswer},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, ErrUnexpectedEOF},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, ErrUnexpectedEOF},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", false, ErrBadAnswer},
      // Beast takes any three digits as a status.
      {"status 000", "HTTP/1.1 000 OK\r\nContent-Length: 0\r\n\r\n", true, ErrBadAnswer},
      {"status 099", "HTTP/1.1 099 OK\r\nContent-Length: 0\r\n\r\n", true, ErrBadAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptStream s({c.wire});
    Read r = ReadAll(s);
    if (c.header_fails) {
      EXPECT_THAT(r.head, ErrIs(c.err));
    } else {
      ASSERT_THAT(r.head, IsOk());
      EXPECT_TRUE(base::Is(r.err, c.err)) << r.err.message();
      EXPECT_FALSE(r.reusable);
    }
  }
}

// A stream that has ended keeps answering 0; a reader that asks again and again instead
// of reporting the end is cut off here rather than spinning for ever.
class EndedStream : public ScriptStream {
 public:
  using ScriptStream::ScriptStream;
  // The first eight reads after the end still return 0 and the ninth fails. Its error is neither
  // ErrUnexpectedEOF nor ErrBadAnswer, and the reader passes stream errors through unchanged, so
  // the tests' error checks catch a reader that keeps asking.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = ScriptStream::Read(buf);
    if (n && *n == 0 && ++reads_after_end > 8) return base::Fail(base::NewError("read again after the end"));
    return n;
  }
  int reads_after_end = 0;
};

// An answer cut by the end of the connection: unexpected EOF wherever the cut falls,
// except inside a body that only the end of the connection delimits.
TEST(Http1Answer, Truncations) {
  // Both prefixes are complete heads, so whatever a case appends belongs to the body and the head
  // must succeed.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string close = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  struct Case {
    const char* name;
    std::string wire;
    bool header_fails;
    std::string body;  // what a close-delimited body holds; unused when the cut is an error
    // Only the two close-delimited cases cut after the head turn this off: there the end of the
    // connection is the proper end of the body.
    bool fails = true;
  } cases[] = {
      {"close-delimited: status line", "HTTP/1.1 20", true, ""},
      {"close-delimited: status line without its end", "HTTP/1.1 200 OK", true, ""},
      {"close-delimited: header field", "HTTP/1.1 200 OK\r\nContent-Ty", true, ""},
      {"close-delimited: no blank line", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", true, ""},
      {"close-delimited: half the blank line", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r", true, ""},
      {"close-delimited: body", close + "part of i", false, "part of i", false},
      {"close-delimited: no body", close, false, "", false},
      {"chunked: status line", "HTTP/1.1 200 \r", true, ""},
      {"chunked: header field", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chun", true, ""},
      {"chunked: no chunk", chunked, false, ""},
      {"chunked: a bare line feed", "HTTP/1.1 200 \r\nTransfer-Encoding:chunked\r\n\r\n\n", false, ""},
      {"chunked: chunk size", chunked + "1", false, ""},
      {"chunked: chunk size line", chunked + "5;ext=1\r", false, ""},
      {"chunked: last chunk first", chunked + "0", false, ""},
      {"chunked: last chunk first without a trailer end", chunked + "0\r\n", false, ""},
      {"chunked: last chunk first and half the blank line", chunked + "0\r\n\r", false, ""},
      {"chunked: long last chunk first", chunked + "00\r\n", false, ""},
      {"chunked: chunk data", chunked + "5\r\nhel", false, ""},
      {"chunked: chunk data without its line end", chunked + "5\r\nhello", false, ""},
      {"chunked: chunk data and half its line end", chunked + "5\r\nhello\r", false, ""},
      {"chunked: second chunk size", chunked + "5\r\nhello\r\n", false, ""},
      {"chunked: last chunk", chunked + "5\r\nhello\r\n0", false, ""},
      {"chunked: last chunk without a trailer end", chunked + "5\r\nhello\r\n0\r\n", false, ""},
      {"chunked: trailer field", chunked + "5\r\nhello\r\n0\r\nX-T: 1", false, ""},
      {"chunked: trailer without the blank line", chunked + "5\r\nhello\r\n0\r\nX-T: 1\r\n", false, ""},
      {"chunked: trailer and half the blank line", chunked + "5\r\nhello\r\n0\r\nX-T: 1\r\n\r", false, ""},
      {"content-length: body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer size decides how often the parser stops for lack of room: after each body byte
    // with 1, and not at all with 4096 for bodies this short.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
      for (bool split : {false, true}) {
        EndedStream s(split ? Bytewise(c.wire) : std::vector<std::string>{c.wire});
        Read r = ReadAll(s, piece);
        if (c.header_fails) {
          EXPECT_THAT(r.head, ErrIs(ErrUnexpectedEOF));
          continue;
        }
        ASSERT_THAT(r.head, IsOk());
        // The error comes about in two ways. With "0\r\n" the bytes stay pending and the reader
        // itself reports the end; with 3 of 10 body bytes everything is consumed, and the parser
        // reports a partial message when told of the end.
        if (c.fails) {
          EXPECT_TRUE(base::Is(r.err, ErrUnexpectedEOF)) << r.err.message();
        } else {
          EXPECT_TRUE(r.err.ok()) << r.err.message();
          EXPECT_EQ(r.body, c.body);
        }
        // Holds for the successful cases as well, because they finished only by seeing the end of
        // the stream.
        EXPECT_FALSE(r.reusable);
      }
    }
  }
}

// The parser bounds the header but not a chunk-size line or a trailer; the reader does.
TEST(Http1Answer, ChunkLinesAndTrailersAreBounded) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // As long as the bound itself, so with "5;x=" or "X-T: " in front the line cannot end within it.
  const std::string big(kMaxHeaderBytes, 'a');
  struct Case {
    const char* name;
    std::string wire;
    std::string body;  // empty: refused
  } cases[] = {
      {"chunk extension", chunked + "5;x=" + big + "\r\nhello\r\n0\r\n\r\n", ""},
      {"trailer", chunked + "5\r\nhello\r\n0\r\nX-T: " + big + "\r\n\r\n", ""},
      {"within the bound", chunked + "5;x=" + big.substr(0, 1000) + "\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One piece, but the reader takes at most 32768 bytes per read. After two reads, less the
    // 47-byte head, 65489 bytes are pending, still under the bound of 65536; the third read
    // reaches it and the line is refused.
    EndedStream s({c.wire});
    Read r = ReadAll(s, 4096);
    ASSERT_THAT(r.head, IsOk());
    // A refused case does not compare the body, since chunks ahead of an oversized trailer may
    // already have been handed out.
    if (c.body.empty()) {
      EXPECT_TRUE(base::Is(r.err, ErrBadAnswer)) << r.err.message();
    } else {
      EXPECT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// Content-Length takes "ok" and leaves the second status line pending. The answer is whole and
// keep-alive, yet those leftover bytes would be read as the start of the next answer.
TEST(Http1Answer, BytesBeyondTheAnswerForbidReuse) {
  ScriptStream s({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n"});
  Read r = ReadAll(s);
  ASSERT_THAT(r.head, IsOk());
  EXPECT_EQ(r.body, "ok");
  EXPECT_FALSE(r.reusable);
}

TEST(Http1Request, Bytes) {
  base::http::Request req;
  req.method = "POST";
  req.url = base::http::URL{"https", "192.0.2.1:8443", "/v1/x", "a=1"};
  req.header.Set("User-Agent", "UA");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "*/*");
  // Must not reach the wire: the writer skips the caller's length and derives 2 from the body.
  req.header.Set("Content-Length", "999");
  req.body = "{}";
  auto w = WriteRequest(req);
  ASSERT_THAT(w, IsOk());
  // Accept comes before Content-Type although it was set later, because the remaining fields
  // follow name order, not the order of the Set calls.
  EXPECT_EQ(*w,
            "POST /v1/x?a=1 HTTP/1.1\r\nHost: 192.0.2.1:8443\r\nUser-Agent: UA\r\nContent-Length: 2\r\n"
            "Accept: */*\r\nContent-Type: application/json\r\n\r\n{}");

  // Relies on a default method of GET and on an empty path becoming "/". With no body and a method
  // that carries none, no Content-Length is written.
  base::http::Request get;
  get.url = base::http::URL{"https", "[2001:db8::1]:443", "", ""};
  auto g = WriteRequest(get);
  ASSERT_THAT(g, IsOk());
  EXPECT_EQ(*g, "GET / HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");

  // A POST states its length even when empty, so the peer need not guess whether a body follows.
  base::http::Request empty_post;
  empty_post.method = "POST";
  empty_post.url = base::http::URL{"https", "h", "/", ""};
  auto e = WriteRequest(empty_post);
  ASSERT_THAT(e, IsOk());
  EXPECT_THAT(*e, testing::HasSubstr("Content-Length: 0\r\n"));
}

TEST(Http1Request, LineBreaksRefused) {
  struct Case {
    const char* name;
    // Each case spoils just one of the three, so the refusal can be put down to that part. The
    // path case holds a space, which would otherwise split the request line into more than three
    // parts.
    std::string key, value, path;
  } cases[] = {
      {"value with CRLF", "X-A", "1\r\nX-Injected: 2", "/"},
      {"value with LF", "X-A", "1\nX", "/"},
      {"name with colon", "X-A:b", "1", "/"},
      {"path with space", "X-A", "1", "/a b HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::http::Request req;
    req.url = base::http::URL{"https", "h", c.path, ""};
    req.header.Add(c.key, c.value);
    EXPECT_THAT(WriteRequest(req), ErrIs(ErrBadRequest));
  }
}

}  // namespace
}  // namespace numir::http1
