#include "internal/base/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/base/socket.h"
#include "internal/base/testing.h"

namespace numir::base {
namespace pipe_test {

using base::testing::ErrIs;
using base::testing::IsOk;

using namespace std::chrono_literals;

std::string ReadAll(PipeEnd& p) {
  std::string out;
  uint8_t buf[3];
  for (;;) {
    auto n = p.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(Pipe, BytesCrossInBothDirectionsAndCloseEndsTheStream) {
  auto [a, b] = Pipe();
  std::string got_b, got_a;
  std::jthread tb([&, &b = b] {
    got_b = ReadAll(b);
  });
  std::jthread ta([&, &a = a] {
    uint8_t buf[64];
    auto n = a.Read(buf);
    if (n) got_a.assign(reinterpret_cast<char*>(buf), *n);
  });
  // Full duplex: b answers while a's write of a longer text is still being read in pieces.
  ASSERT_THAT(b.Write("pong"), IsOk());
  ASSERT_THAT(a.Write("get=1\n\n"), IsOk());
  ASSERT_THAT(a.Close(), IsOk());
  tb.join();
  ta.join();
  EXPECT_EQ(got_b, "get=1\n\n");
  EXPECT_EQ(got_a, "pong");
  // Writing towards a closed end fails; the closed end itself refuses both directions.
  EXPECT_TRUE(Is(b.Write("x").error(), ErrClosedPipe));
  uint8_t buf[4];
  EXPECT_TRUE(Is(a.Read(buf).error(), ErrClosedPipe));
  auto eof = b.Read(buf);
  ASSERT_TRUE(eof.has_value());
  EXPECT_EQ(*eof, 0u);
}

TEST(Pipe, WriteWaitsForTheReader) {
  auto [a, b] = Pipe();
  std::atomic<bool> written{false};
  std::jthread w([&, &a = a] {
    (void)a.Write("abcdef");
    written = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(written.load());  // nothing is buffered
  uint8_t buf[6];
  size_t got = 0;
  while (got < 6) got += *b.Read(std::span<uint8_t>(buf + got, 6 - got));
  w.join();
  EXPECT_TRUE(written.load());
}

TEST(Pipe, DeadlinesEndBlockedCalls) {
  struct Case {
    const char* name;
    bool read;
  };
  for (Case c : {Case{"read", true}, Case{"write", false}}) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pipe();
    auto start = std::chrono::steady_clock::now();
    Error err;
    if (c.read) {
      a.SetReadDeadline(start + 40ms);
      uint8_t buf[4];
      err = a.Read(buf).error();
    } else {
      a.SetWriteDeadline(start + 40ms);
      err = a.Write("blocked").error();
    }
    EXPECT_TRUE(Is(err, ErrDeadline)) << err.message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
    // A deadline in the past fails at once; clearing it lets the call wait again.
    a.SetDeadline(start);
    uint8_t buf[4];
    EXPECT_TRUE(Is(a.Read(buf).error(), ErrDeadline));
    a.SetDeadline({});
    std::jthread later([&b = b] { (void)b.Write("z"); });
    auto n = a.Read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1u);
  }
}

TEST(Pipe, CloseWakesABlockedReader) {
  auto [a, b] = Pipe();
  Result<size_t> r = size_t(99);
  std::jthread t([&, &a = a] {
    uint8_t buf[4];
    r = a.Read(buf);
  });
  std::this_thread::sleep_for(20ms);
  (void)a.Close();
  t.join();
  EXPECT_TRUE(Is(r.error(), ErrClosedPipe));
}

}  // namespace
}  // namespace numir::base
