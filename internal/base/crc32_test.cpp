#include "internal/base/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace numir::base {
namespace crc32_test {

// Expected values from Python's zlib.crc32.
TEST(CRC32Test, MatchesTheReference) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  struct Case {
    std::string data;
    uint32_t want;
  } cases[] = {
      {"123456789", 0xcbf43926},  // the published check value
      {"", 0},
      {R"({"schemaVersion":4,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":1})", 0x8f44bfad},
      {"caf\xc3\xa9 \xc2\xb7 \xe2\x80\x94", 0xaa3db0b3},
      {all_bytes, 0x29058c73},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CRC32IEEE(c.data), c.want) << c.data.size() << " bytes";
    // Split anywhere, the running form gives the same.
    for (size_t cut = 0; cut <= c.data.size(); cut += 7) {
      EXPECT_EQ(CRC32IEEEUpdate(CRC32IEEE(c.data.substr(0, cut)), c.data.substr(cut)), c.want);
    }
  }
}

}  // namespace
}  // namespace numir::base
