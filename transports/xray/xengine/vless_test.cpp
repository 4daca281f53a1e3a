// The layers under the datagram connections on scripted streams: the VLESS response header
// and the vision flow's blocks taken off whatever way the bytes are cut into reads, and what
// the layers write for the first datagrams.
#include "transports/xray/xengine/vless.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/base/testing.h"

namespace numir::xengine::detail {
namespace vless_test {

using base::testing::IsOk;

using Bytes = std::vector<uint8_t>;

// Reads give the scripted pieces in turn (a piece longer than the buffer over several
// reads), then the end; writes are kept.
class Script : public ByteStream {
 public:
  explicit Script(std::deque<Bytes> reads) : reads_(std::move(reads)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (reads_.empty()) return size_t(0);
    Bytes& r = reads_.front();
    size_t n = std::min(buf.size(), r.size());
    std::copy_n(r.begin(), n, buf.begin());
    r.erase(r.begin(), r.begin() + ptrdiff_t(n));
    if (r.empty()) reads_.pop_front();
    return n;
  }
  base::Status Write(std::span<const uint8_t> d) override {
    writes->emplace_back(d.begin(), d.end());
    return {};
  }
  void Close() override {}
  bool Gathers() const override { return gathers; }
  std::shared_ptr<std::vector<Bytes>> writes = std::make_shared<std::vector<Bytes>>();
  bool gathers = false;

 private:
  std::deque<Bytes> reads_;
};

const UUID kId{0x5e, 0x7f, 0x0c, 0x2a, 0x91, 0xb3, 0x47, 0xd6, 0x8e, 0x05, 0xc3, 0xa1, 0xf9, 0xd2, 0x7b, 0x64};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }
Bytes Block(uint8_t cmd, const Bytes& content, size_t pad) {
  Bytes b{cmd, uint8_t(content.size() >> 8), uint8_t(content.size()), uint8_t(pad >> 8), uint8_t(pad)};
  b.insert(b.end(), content.begin(), content.end());
  b.insert(b.end(), pad, 0xEE);
  return b;
}
Bytes Id() { return {kId.begin(), kId.end()}; }

// The whole stream cut into pieces of `step` bytes (0: one piece).
std::deque<Bytes> Cut(const Bytes& all, size_t step) {
  std::deque<Bytes> out;
  if (step == 0) step = all.size();
  for (size_t i = 0; i < all.size(); i += step) out.emplace_back(all.begin() + ptrdiff_t(i), all.begin() + ptrdiff_t(std::min(all.size(), i + step)));
  return out;
}

// Reads to the end through buffers of `buf` bytes; an error as "<text>".
std::string ReadAll(ByteStream& s, size_t buf) {
  std::string out;
  Bytes b(buf);
  while (true) {
    auto r = s.Read(b);
    if (!r) return out + "<" + r.error().message() + ">";
    if (*r == 0) return out;
    out.append(b.begin(), b.begin() + ptrdiff_t(*r));
  }
}

// What the server sends back, under the VLESS response header, comes out whole whichever way
// it is cut into reads and whatever the reader's buffer.
TEST(Vision, ServerBlocksComeOutWholeHoweverCut) {
  const Bytes head{0, 2, 0xAA, 0xBB};  // version 0, two bytes of add-ons
  struct Case {
    std::string name;
    Bytes stream;  // after the response header
    std::string want;
  } cases[] = {
      {"padded blocks, the last ends padding, then raw",
       Cat({Id(), Block(0, Text("hello"), 7), Block(0, Text(""), 3), Block(1, Text(", the"), 0), Text(" world")}),
       "hello, the world"},
      {"an empty block that ends padding", Cat({Id(), Block(1, {}, 0), Text("raw")}), "raw"},
      {"not padded: the first byte is no id", Text("plain bytes"), "plain bytes"},
      {"not padded: part of the id, then data", Cat({Bytes(kId.begin(), kId.begin() + 5), Text("after")}),
       std::string(kId.begin(), kId.begin() + 5) + "after"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t(0), size_t(1), size_t(3), size_t(17)}) {
      for (size_t buf : {size_t(2), size_t(4096)}) {
        SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step) + ", buffer " + std::to_string(buf));
        auto script = std::make_unique<Script>(Cut(Cat({head, c.stream}), step));
        VisionStream v(std::make_unique<VlessStream>(std::move(script), Bytes{}), kId);
        EXPECT_EQ(ReadAll(v, buf), c.want);
      }
    }
  }
}

TEST(Vless, RefusesAnotherResponseVersion) {
  VlessStream s(std::make_unique<Script>(std::deque<Bytes>{{1}, {0, 'x'}}), Bytes{});
  EXPECT_EQ(ReadAll(s, 64), "<xengine: unexpected response version>");
}

// The first write carries the request header and the first padded block in one piece; the
// eighth record both ways ends the padding and later datagrams go out as bare frames.
TEST(Vision, FirstWritesArePaddedBlocksBehindTheRequest) {
  auto script = std::make_unique<Script>(std::deque<Bytes>{});
  auto writes = script->writes;
  Bytes target{0x01, 0xBB, 1, 127, 0, 0, 1};
  Bytes request = VlessRequest(kId, kVision, kCmdMux, {});
  XudpConn conn(std::make_unique<VisionStream>(std::make_unique<VlessStream>(std::move(script), request), kId), target);
  for (int i = 0; i < 9; i++) ASSERT_THAT(conn.Write(Bytes{uint8_t(i), 2, 3}), IsOk());
  ASSERT_EQ(writes->size(), 9u);
  // XUDP New, with data, UDP, the destination, no global id, then the datagram.
  Bytes frame0 = Cat({{0, 0, 0, 0, 1, 1, 2}, target, Bytes(8, 0), {0, 3, 0, 2, 3}});
  frame0[1] = uint8_t(frame0.size() - 2 - 5);
  const Bytes& w0 = (*writes)[0];
  ASSERT_GT(w0.size(), request.size() + 16 + 5 + frame0.size());
  EXPECT_EQ(Bytes(w0.begin(), w0.begin() + ptrdiff_t(request.size())), request);
  EXPECT_EQ(Bytes(w0.begin() + ptrdiff_t(request.size()), w0.begin() + ptrdiff_t(request.size() + 16)), Id());
  const uint8_t* blk = w0.data() + request.size() + 16;
  EXPECT_EQ(blk[0], 0);  // padding continues
  EXPECT_EQ(size_t(blk[1] << 8 | blk[2]), frame0.size());
  size_t pad = size_t(blk[3] << 8 | blk[4]);
  EXPECT_EQ(w0.size(), request.size() + 16 + 5 + frame0.size() + pad);
  EXPECT_EQ(Bytes(blk + 5, blk + 5 + frame0.size()), frame0);
  // Without reads, the writes count the records down alone: the seventh block ends padding.
  EXPECT_EQ((*writes)[6][0], 1);
  // XUDP Keep frames, bare.
  Bytes frame8 = Cat({{0, 0, 0, 0, 2, 1, 2}, target, {0, 3, 8, 2, 3}});
  frame8[1] = uint8_t(frame8.size() - 2 - 5);
  EXPECT_EQ((*writes)[8], frame8);
}

// A batch leaves in one write where the stream below gathers, holding exactly the frames the
// writes one by one give; where it does not (vision while it pads, a queue that drops whole
// writes), each datagram is its own write as before.
TEST(Vless, BatchesGatherOnlyWhereEveryByteStays) {
  const Bytes a{1, 2, 3}, b(700, 0x42), c{9};
  const std::vector<std::span<const uint8_t>> batch{a, b, c};
  auto framed = [](const Bytes& d) { return Cat({{uint8_t(d.size() >> 8), uint8_t(d.size())}, d}); };
  for (bool gathers : {true, false}) {
    SCOPED_TRACE(gathers ? "gathering below" : "not gathering below");
    auto script = std::make_unique<Script>(std::deque<Bytes>{});
    script->gathers = gathers;
    auto writes = script->writes;
    LengthFramedConn conn(std::move(script));
    ASSERT_THAT(conn.WriteBatch(batch), IsOk());
    if (gathers) {
      EXPECT_EQ(*writes, (std::vector<Bytes>{Cat({framed(a), framed(b), framed(c)})}));
    } else {
      EXPECT_EQ(*writes, (std::vector<Bytes>{framed(a), framed(b), framed(c)}));
    }
    EXPECT_FALSE(conn.WriteBatch(std::vector<std::span<const uint8_t>>{a, Bytes{}}));  // sizes checked first
    EXPECT_EQ(writes->size(), gathers ? 1u : 3u);
  }

  // XUDP behind vision over a gathering stream: padded blocks one by one, then one write.
  auto script = std::make_unique<Script>(std::deque<Bytes>{});
  script->gathers = true;
  auto writes = script->writes;
  Bytes target{0x01, 0xBB, 1, 127, 0, 0, 1};
  XudpConn conn(std::make_unique<VisionStream>(
                    std::make_unique<VlessStream>(std::move(script), VlessRequest(kId, kVision, kCmdMux, {})), kId),
                target);
  for (int i = 0; i < 3; i++) ASSERT_THAT(conn.WriteBatch(batch), IsOk());  // seven blocks end padding
  ASSERT_EQ(writes->size(), 9u);
  EXPECT_EQ((*writes)[6][0], 1);  // the seventh block says padding ends
  ASSERT_THAT(conn.WriteBatch(batch), IsOk());
  ASSERT_EQ(writes->size(), 10u);
  auto keep = [&](const Bytes& d) {
    Bytes f = Cat({{0, 0, 0, 0, 2, 1, 2}, target, {uint8_t(d.size() >> 8), uint8_t(d.size())}, d});
    f[1] = uint8_t(2 + 3 + target.size());  // session, status, option, network, destination
    return f;
  };
  EXPECT_EQ((*writes)[9], Cat({keep(a), keep(b), keep(c)}));
}

}  // namespace vless_test
}  // namespace numir::xengine::detail
