#include "internal/base/fnv.h"

#include <gtest/gtest.h>

#include <string>

namespace numir::base {
namespace fnv_test {

// Vectors from the FNV authors' published test suite.
TEST(Fnv1a64, PublishedVectors) {
  struct Case {
    std::string in;
    uint64_t want;
  } cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
      {std::string("\0", 1), 0xaf63bd4c8601b7dfull},
  };
  for (const auto& c : cases) EXPECT_EQ(Fnv1a64(c.in), c.want) << c.in;
  EXPECT_EQ(Fnv1a64Update(Fnv1a64("foo"), "bar"), Fnv1a64("foobar"));
}

TEST(Fnv1a32, PublishedVectors) {
  struct Case {
    std::string in;
    uint32_t want;
  } cases[] = {
      {"", 0x811c9dc5u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
      {std::string("\0", 1), 0x050c5d1fu},
  };
  for (const auto& c : cases) EXPECT_EQ(Fnv1a32(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace numir::base
