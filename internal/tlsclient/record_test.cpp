// The record layer's sending side: records of one write leave in one transport write, byte
// for byte what sealing each record alone gives, and a steady stream of writes allocates
// nothing once its buffer has grown.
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

}  // namespace record_test
}  // namespace numir::tlsclient

void* operator new(std::size_t n) {
  numir::tlsclient::record_test::allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
