// The fetch's answer reader over scripted reads: the same verdict however the answer is
// split, never the same bytes handed to the parser twice, and reads of at most 4,096 bytes.
#include "internal/wincarry/answer.h"

#include <gtest/gtest.h>

#include <deque>

namespace numir::wincarry {
namespace answer_test {

// Hands out the pieces one read at a time, then end of stream; a reader that keeps asking
// after the end is cut off.
class Script : public http1::Stream {
 public:
  explicit Script(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    largest = std::max(largest, buf.size());
    if (pieces_.empty()) {
      if (++after_end > 4) return base::Fail(base::NewError("read again after the end"));
      return size_t{0};
    }
    std::string& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }
  base::Status Write(std::span<const uint8_t>) override { return base::Ok(); }
  size_t largest = 0;
  int after_end = 0;

 private:
  std::deque<std::string> pieces_;
};

std::string E(const base::Error& e) { return e ? e.message() : std::string(); }

TEST(ReadAnswer, SplitsAndTruncations) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string big_head = "HTTP/1.1 200 OK\r\nSet-Cookie: " + std::string(10000, 'c') + "\r\nContent-Length: 3\r\n\r\nabc";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int64_t n;
    int status;
    std::string err;
  } cases[] = {
      {"chunks split after their line ends", {chunked + "5\r\nhello\r\n", "6\r\n world\r\n", "0\r\n\r\n"}, 11, 200, ""},
      {"chunks split inside size lines", {chunked + "5", "\r\nhello\r\n1", "0\r", "\n0123456789abcdef\r\n0", "\r\n\r\n"},
       21, 200, ""},
      {"empty chunked body", {chunked + "0\r\n", "\r\n"}, 0, 200, ""},
      {"cut inside the first size line", {chunked + "0"}, 0, 200, "unexpected EOF"},
      {"cut after the last chunk's line", {chunked + "0\r\n"}, 0, 200, "unexpected EOF"},
      {"cut inside the first chunk's data", {chunked + "1\r\n@"}, 1, 200, "unexpected EOF"},
      {"cut after a chunk", {chunked + "5\r\nhello\r\n"}, 5, 200, "unexpected EOF"},
      {"cut in the head", {"HTTP/1.1 200 OK\r\nContent-Le"}, 0, 0, "unexpected EOF"},
      {"a head above 4 KiB", {big_head}, 3, 200, ""},
      {"a head above 64 KiB",
       {"HTTP/1.1 200 OK\r\nSet-Cookie: " + std::string(70000, 'c') + "\r\nContent-Length: 3\r\n\r\nabc"}, 0, 0,
       "http1: malformed HTTP answer: header limit exceeded"},
      {"status 000", {"HTTP/1.1 000 OK\r\nContent-Length: 3\r\n\r\nabc"}, 0, 0,
       "http1: malformed HTTP answer: status code 0"},
      {"a head whose blank line ends the second read",
       {"HTTP/1.1 200 OK\r\nTransfeContent-Encngthrc-: nE0\r\n\r", "\n"}, 0, 200, ""},
      {"gzip", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"}, 0, 200,
       "wincarry: the body came encoded"},
  };
  for (const auto& c : cases) {
    std::string whole;
    for (const auto& p : c.pieces) whole += p;
    std::vector<std::string> bytewise;
    for (char ch : whole) bytewise.emplace_back(1, ch);
    for (const auto& pieces : {c.pieces, bytewise, std::vector<std::string>{whole}}) {
      SCOPED_TRACE(std::string(c.name) + ", in " + std::to_string(pieces.size()) + " reads");
      Script s(pieces);
      GetResult g = readAnswer(s, 65536);
      EXPECT_EQ(E(g.err), c.err);
      EXPECT_EQ(g.status, c.status);
      EXPECT_EQ(g.n, c.n);
      EXPECT_LE(s.largest, kReadBuffer);
    }
  }
}

// Reading stops at the limit: the rest of the body is never asked for.
TEST(ReadAnswer, StopsAtTheLimit) {
  Script s({"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", std::string(70000, 'x')});
  GetResult g = readAnswer(s, 65537);
  EXPECT_EQ(E(g.err), "");
  EXPECT_EQ(g.n, 65537);
}

}  // namespace answer_test
}  // namespace numir::wincarry
