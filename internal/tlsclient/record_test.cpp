// The record layer's data path: records of one write leave in one transport write, byte for
// byte what sealing each record alone gives; records read back open to the same bytes however
// the transport splits them; and a steady stream either way allocates nothing once the
// buffers have grown.
#include "internal/tlsclient/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace numir::tlsclient {
namespace record_test {

// Allocations made by operator new on this thread, counted by the replacement below.
thread_local int64_t allocations = 0;

// Keeps what was written in room reserved once, so that it allocates nothing itself.
class Sink : public Transport {
 public:
  Sink() { bytes.reserve(1 << 20); }
  base::Result<size_t> Read(std::span<uint8_t>) override { return size_t(0); }
  base::Status Write(std::span<const uint8_t> d) override {
    writes++;
    if (bytes.size() + d.size() > bytes.capacity()) bytes.clear();
    bytes.insert(bytes.end(), d.begin(), d.end());
    return base::Ok();
  }
  int writes = 0;
  Bytes bytes;
};

TEST(RecordLayer, WritesGatherRecordsAndReuseTheirBuffer) {
  for (uint16_t id : {0x1301, 0x1303, 0xC02B, 0xCCA9}) {
    SCOPED_TRACE(id);
    const CipherSuite* s = FindSuite(id);
    ASSERT_NE(s, nullptr);
    Bytes key(s->key_len, 3), iv(s->iv_len, 5);
    Sink sink;
    RecordLayer rl(sink);
    rl.wr = RecordCipher::New(s, key, iv).value();
    auto twin = RecordCipher::New(s, key, iv).value();

    // Three full records and a short one: one transport write, each record as Seal alone
    // makes it.
    Bytes big(3 * kMaxPlaintext + 10);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 31);
    ASSERT_TRUE(rl.Write(kRecordApplicationData, big));
    EXPECT_EQ(sink.writes, 1);
    Bytes want;
    for (size_t at = 0; at < big.size(); at += kMaxPlaintext) {
      auto rec = twin.Seal(kRecordApplicationData, ByteView(big).subspan(at, std::min(kMaxPlaintext, big.size() - at)));
      ASSERT_TRUE(rec);
      want.insert(want.end(), rec->begin(), rec->end());
    }
    EXPECT_TRUE(sink.bytes == want) << sink.bytes.size() << " vs " << want.size();

    // Datagram-sized writes after that: no allocation for any of them.
    Bytes datagram(1420, 0x5a);
    ASSERT_TRUE(rl.Write(kRecordApplicationData, datagram));
    const int64_t before = allocations;
    for (int i = 0; i < 200; i++) {
      datagram[0] = uint8_t(i);
      ASSERT_TRUE(rl.Write(kRecordApplicationData, datagram));
    }
    EXPECT_EQ(allocations - before, 0);
    EXPECT_EQ(sink.writes, 202);
  }
}

// Hands out a stream laid out in advance, at most `chunk` bytes per read.
class Source : public Transport {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk, bytes.size() - at});
    std::copy_n(bytes.begin() + ptrdiff_t(at), n, buf.begin());
    at += n;
    return n;
  }
  base::Status Write(std::span<const uint8_t>) override { return base::Ok(); }
  Bytes bytes;
  size_t at = 0, chunk = 0;
};

TEST(RecordLayer, ReadsOpenRecordsHoweverSplitWithoutAllocating) {
  struct Case {
    uint16_t suite;
    size_t chunk;  // the most one transport read returns
  };
  // Reads that split headers and bodies, one datagram-sized segment, and many records at once.
  for (Case c : {Case{0x1301, 7}, Case{0x1303, 1500}, Case{0x1301, 64 * 1024}, Case{0xC02B, 1500},
                 Case{0xCCA9, 64 * 1024}}) {
    SCOPED_TRACE(::testing::Message() << c.suite << " " << c.chunk);
    const CipherSuite* s = FindSuite(c.suite);
    ASSERT_NE(s, nullptr);
    Bytes key(s->key_len, 3), iv(s->iv_len, 5);
    Source src;
    src.chunk = c.chunk;
    auto sealer = RecordCipher::New(s, key, iv).value();
    // A handshake message among the data, then datagram-sized records and full ones.
    Bytes want, message = {4, 0, 0, 2, 0xab, 0xcd};
    auto add = [&](uint8_t type, ByteView content) {
      ASSERT_TRUE(sealer.SealAppend(type, content, src.bytes));
      if (type == kRecordApplicationData) want.insert(want.end(), content.begin(), content.end());
    };
    const int kRecords = 300;
    for (int i = 0; i < kRecords; i++) {
      if (i == 2) add(kRecordHandshake, message);
      Bytes d(i % 5 == 4 ? kMaxPlaintext : 1400 + size_t(i % 7));
      for (size_t j = 0; j < d.size(); j++) d[j] = uint8_t(i * 13 + j);
      add(kRecordApplicationData, d);
    }
    RecordLayer rl(src);
    rl.rd = RecordCipher::New(s, key, iv).value();
    rl.version = s->tls13 ? kVersionTLS13 : kVersionTLS12;
    rl.handshake_done = true;

    Bytes got;
    got.reserve(want.size());
    int64_t before = 0;
    for (int records = 0; src.at < src.bytes.size() || rl.RecordBuffered();) {
      if (records == 20) before = allocations;
      auto type = rl.ReadRecord();
      ASSERT_TRUE(type) << type.error().message();
      records++;
      ByteView app = rl.AppData();
      got.insert(got.end(), app.begin(), app.end());
      rl.ConsumeApp(app.size());
    }
    EXPECT_EQ(allocations - before, 0);
    EXPECT_TRUE(got == want) << got.size() << " vs " << want.size();
    EXPECT_EQ(rl.NextBufferedMessage(), std::optional<Bytes>(message));
  }
}

}  // namespace record_test
}  // namespace numir::tlsclient

void* operator new(std::size_t n) {
  numir::tlsclient::record_test::allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
