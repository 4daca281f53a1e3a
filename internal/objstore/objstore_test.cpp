#include "internal/objstore/objstore.h"

#include <gtest/gtest.h>

namespace numir::objstore {
namespace objstore_test {

TEST(CleanKey, AcceptsNamesBelowTheBase) {
  for (std::string key : {"a", "a/b/c", "a/.../b", "...", "docs/v1/doors.json", "a/.b/c.", "..a/b.."}) {
    auto got = CleanKey(key);
    ASSERT_TRUE(got.has_value()) << key << ": " << got.error().message();
    EXPECT_EQ(*got, key);
  }
}

TEST(CleanKey, RefusesKeysThatEscapeOrAreNotCanonical) {
  using namespace std::string_literals;
  struct Case {
    std::string key;
    std::string text;
  } cases[] = {
      {"", "objstore: invalid key: empty"},
      {"a\\b", R"(objstore: invalid key: "a\\b" contains an illegal character)"},
      {"a\0b"s, R"(objstore: invalid key: "a\x00b" contains an illegal character)"},
      // The character test comes before the absolute test.
      {"/a\\b", R"(objstore: invalid key: "/a\\b" contains an illegal character)"},
      {"/a", R"(objstore: invalid key: "/a" is absolute)"},
      {"/", R"(objstore: invalid key: "/" is absolute)"},
      {"a//b", R"(objstore: invalid key: "a//b" has an empty or relative segment)"},
      {"a/", R"(objstore: invalid key: "a/" has an empty or relative segment)"},
      {"./a", R"(objstore: invalid key: "./a" has an empty or relative segment)"},
      {"a/../b", R"(objstore: invalid key: "a/../b" has an empty or relative segment)"},
      {"..", R"(objstore: invalid key: ".." has an empty or relative segment)"},
      {"a/.", R"(objstore: invalid key: "a/." has an empty or relative segment)"},
  };
  for (const auto& c : cases) {
    auto got = CleanKey(c.key);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidKey)) << c.text;
    EXPECT_EQ(got.error().message(), c.text);
  }
}

}  // namespace
}  // namespace numir::objstore
