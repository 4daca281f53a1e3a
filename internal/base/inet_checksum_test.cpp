#include "internal/base/inet_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace numir::base {
namespace {

// RFC 1071 word by word, as the sum is defined.
uint64_t WordSum(const uint8_t* p, size_t n, uint64_t sum) {
  for (; n >= 2; p += 2, n -= 2) sum += uint64_t(p[0]) << 8 | p[1];
  if (n) sum += uint64_t(p[0]) << 8;
  return sum;
}

// The wide sum folds to the word by word sum's value at every length, start (aligned or not)
// and running sum, also where the words are all ones (where 0 and 0xffff part) or all zero.
TEST(InetChecksum, FoldsAsTheWordByWordSum) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(70000);
  for (auto& b : buf) b = uint8_t(rng());
  std::vector<uint8_t> ones(300, 0xff), zeros(300, 0);
  for (const auto* data : {&buf, &ones, &zeros}) {
    for (size_t start : {0, 1, 3, 8}) {
      for (size_t len = 0; len < 200; len++) {
        for (uint64_t running : {uint64_t(0), uint64_t(0x1234), uint64_t(0xffff), uint64_t(0x3fffd)}) {
          const uint8_t* p = data->data() + start;
          ASSERT_EQ(ChecksumFold(ChecksumAdd({p, len}, running)), ChecksumFold(WordSum(p, len, running)))
              << "start " << start << " len " << len << " running " << running;
        }
      }
    }
  }
  // The copying form: the same sum, exactly the bytes copied.
  for (size_t len : {0, 1, 15, 16, 17, 33, 1419, 1420, 65535}) {
    std::vector<uint8_t> dst(len + 8, 0xcc);
    const uint8_t* p = buf.data() + 3;
    EXPECT_EQ(ChecksumCopy(dst.data(), p, len, 5), ChecksumAdd({p, len}, 5)) << len;
    EXPECT_TRUE(std::equal(p, p + len, dst.begin())) << len;
    EXPECT_EQ(std::vector<uint8_t>(dst.begin() + len, dst.end()), std::vector<uint8_t>(8, 0xcc)) << len;
  }
  for (size_t len : {1419, 1420, 65535, 69990})
    EXPECT_EQ(ChecksumFold(ChecksumAdd({buf.data() + 1, len})), ChecksumFold(WordSum(buf.data() + 1, len, 0))) << len;
}

}  // namespace
}  // namespace numir::base
