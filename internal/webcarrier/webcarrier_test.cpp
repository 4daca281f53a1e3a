#include "internal/webcarrier/webcarrier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"

namespace numir::webcarrier {
namespace webcarrier_test {

using base::testing::ErrIs;
using base::testing::IsOk;

TEST(TokenTest, CookieForm) {
  std::array<uint8_t, 16> sid;
  sid.fill(0xfb);
  base::Bytes psk(32, 3);
  base::Time now = base::Time::FromUnix(1767225600);
  auto a = NewToken(sid, psk, now);
  auto b = NewToken(sid, psk, now);
  ASSERT_THAT(a, IsOk());
  std::string ca = a->Encode(), cb = b->Encode();
  ASSERT_EQ(ca.size(), 101u);
  EXPECT_EQ(ca.substr(0, 3), "w1.");
  EXPECT_EQ(ca[25], '.');
  EXPECT_EQ(ca.substr(3, 22), "-_v7-_v7-_v7-_v7-_v7-w") << "url alphabet, no padding";
  EXPECT_EQ(ca.substr(0, 26), cb.substr(0, 26)) << "session id part changed";
  EXPECT_NE(ca.substr(26), cb.substr(26)) << "token part repeated";
  auto tok = base::Base64RawURL.Decode(ca.substr(26));
  ASSERT_THAT(tok, IsOk());
  ASSERT_EQ(tok->size(), 56u);
  // HMAC over the first 24 bytes only (time and nonce), not the session id.
  auto mac = base::HmacSha256(psk, base::ByteView(tok->data(), 24));
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), tok->begin() + 24));
}

class BytesReader : public Reader {
 public:
  explicit BytesReader(base::Bytes b) : b_(b.begin(), b.end()) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = 0;
    // One byte at a time: frames must survive any split.
    if (!b_.empty() && !buf.empty()) {
      buf[n++] = b_.front();
      b_.pop_front();
    }
    return n;
  }

 private:
  std::deque<uint8_t> b_;
};

TEST(ReadFrameTest, Table) {
  struct Case {
    const char* name;
    base::Bytes in;
    size_t want;
    bool tooLarge;
  } cases[] = {
      {"beat", {0, 0}, 0, false},
      {"three bytes", {0, 3, 1, 2, 3}, 3, false},
      {"largest", [] { base::Bytes b(2050, 9); b[0] = 0x08; b[1] = 0x00; return b; }(), 2048, false},
      {"one too many", {0x08, 0x01}, 0, true},
  };
  for (const auto& c : cases) {
    BytesReader r(c.in);
    std::array<uint8_t, kMaxFrame> buf;
    auto got = ReadFrame(r, buf);
    if (c.tooLarge) {
      EXPECT_THAT(got, ErrIs(ErrFrameTooLarge)) << c.name;
    } else {
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  BytesReader cut({0, 5, 1, 2});
  std::array<uint8_t, kMaxFrame> buf;
  EXPECT_FALSE(ReadFrame(cut, buf)) << "a cut frame read as whole";
}

}  // namespace
}  // namespace numir::webcarrier
