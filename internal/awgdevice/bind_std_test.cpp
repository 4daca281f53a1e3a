// The standard bind over loopback: a batch out and back in, with the sender's endpoint.
#include <gtest/gtest.h>

#include "internal/awgdevice/bind.h"

namespace numir::awgdevice {
namespace bind_std_test {

TEST(StdBind, BatchRoundTripOnLoopback) {
  auto a = NewStdBind();
  auto b = NewStdBind();
  auto pa = a->Open(0);
  auto pb = b->Open(0);
  ASSERT_TRUE(pa) << pa.error().message();
  ASSERT_TRUE(pb) << pb.error().message();
  ASSERT_NE(*pa, *pb);
  auto to = b->ParseEndpoint("127.0.0.1:" + std::to_string(*pb));
  ASSERT_TRUE(to);
  std::vector<std::vector<uint8_t>> out = {{1, 2, 3}, std::vector<uint8_t>(1400, 7), {9}};
  std::vector<base::ByteView> views(out.begin(), out.end());
  ASSERT_TRUE(a->Send(views, *to));

  std::vector<uint8_t> storage(3 * 2048);
  std::vector<Datagram> msgs(3);
  for (size_t i = 0; i < 3; i++) msgs[i].buf = std::span<uint8_t>(storage.data() + i * 2048, 2048);
  size_t got = 0;
  std::vector<std::vector<uint8_t>> in;
  while (got < 3) {
    auto n = b->Receive(msgs);
    ASSERT_TRUE(n) << n.error().message();
    for (size_t i = 0; i < *n; i++) {
      in.emplace_back(msgs[i].buf.begin(), msgs[i].buf.begin() + msgs[i].size);
      EXPECT_EQ(msgs[i].from.String(), "127.0.0.1:" + std::to_string(*pa));
    }
    got += *n;
  }
  EXPECT_EQ(in, out);

  int64_t v4 = 0, v6 = 0;
  if (b->Descriptors(v4, v6)) {
    EXPECT_GE(v4, 0);
  }
  // Closing wakes nothing here but makes later sends fail and allows a new open.
  ASSERT_TRUE(b->Close());
  EXPECT_FALSE(b->Send(views, *to));
  auto again = b->Open(0);
  EXPECT_TRUE(again) << again.error().message();
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());
}

// Runs of equal datagrams go out segmented where the system can and are split again on
// receipt; every pattern must arrive whole, in order, from the sender's endpoint. With
// rooms that hold a whole coalesced receive the datagrams stay where they were received,
// each inside the rooms given, none over another.
TEST(StdBind, BatchesOfEveryShapeArriveWholeAndInOrder) {
  for (size_t room : {size_t(2048), size_t(70000)}) {
    SCOPED_TRACE(room);
    auto a = NewStdBind();
    auto b = NewStdBind();
    auto pa = a->Open(0);
    auto pb = b->Open(0);
    ASSERT_TRUE(pa && pb);
    auto to = b->ParseEndpoint("127.0.0.1:" + std::to_string(*pb));
    ASSERT_TRUE(to);
    struct Case {
      const char* name;
      std::vector<size_t> sizes;
    };
    auto repeat = [](size_t n, size_t size) { return std::vector<size_t>(n, size); };
    auto with_tail = [](std::vector<size_t> v, std::vector<size_t> tail) {
      v.insert(v.end(), tail.begin(), tail.end());
      return v;
    };
    const Case cases[] = {
        {"equal full-size", repeat(40, 1452)},
        {"equal with a short tail", with_tail(repeat(10, 1452), {300})},
        {"short datagrams between runs", {100, 100, 50, 200, 200, 200, 32, 32, 1452}},
        {"more than one send's segments", repeat(70, 500)},
        {"more than one send's bytes", repeat(50, 1452)},
        {"a longer one after a run", {600, 600, 900, 900, 900}},
        {"single", {1452}},
    };
    std::vector<uint8_t> storage(64 * room);
    std::vector<Datagram> msgs(64);
    uint32_t tag = 0;
    for (const auto& c : cases) {
      std::vector<std::vector<uint8_t>> out;
      for (size_t s : c.sizes) {
        out.emplace_back(s);
        for (size_t k = 0; k < s; k++) out.back()[k] = uint8_t(tag + k);
        tag++;
      }
      std::vector<base::ByteView> views(out.begin(), out.end());
      ASSERT_TRUE(a->Send(views, *to)) << c.name;
      std::vector<std::vector<uint8_t>> in;
      while (in.size() < out.size()) {
        for (size_t i = 0; i < 64; i++) msgs[i].buf = std::span<uint8_t>(storage.data() + i * room, room);
        auto n = b->Receive(msgs);
        ASSERT_TRUE(n) << n.error().message();
        const uint8_t* last_end = storage.data();
        for (size_t i = 0; i < *n; i++) {
          const uint8_t* at = msgs[i].buf.data();
          EXPECT_TRUE(at >= last_end && at + msgs[i].size <= storage.data() + storage.size()) << c.name << " " << i;
          EXPECT_GE(msgs[i].buf.size(), msgs[i].size);
          last_end = at + msgs[i].size;
          in.emplace_back(at, at + msgs[i].size);
          EXPECT_EQ(msgs[i].from.String(), "127.0.0.1:" + std::to_string(*pa)) << c.name;
        }
      }
      EXPECT_EQ(in, out) << c.name;
    }
    ASSERT_TRUE(a->Close());
    ASSERT_TRUE(b->Close());
  }
}

TEST(StdBind, RefusesNonNumericEndpoints) {
  auto a = NewStdBind();
  for (const char* bad : {"example.invalid:1", "1.2.3.4", "[::1]", "1.2.3.4:70000", ""})
    EXPECT_FALSE(a->ParseEndpoint(bad)) << bad;
  auto v6 = a->ParseEndpoint("[::ffff:127.0.0.1]:9");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->String(), "127.0.0.1:9");  // v4-mapped endpoints are unmapped
}

}  // namespace
}  // namespace numir::awgdevice
