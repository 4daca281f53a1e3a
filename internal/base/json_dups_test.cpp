#include "internal/base/json_dups.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace numir::base::json {
namespace json_dups_test {

TEST(RefuseDuplicateMembers, AtAnyDepth) {
  struct Case {
    const char* doc;
    const char* want;  // "" when accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", ""},
      {R"({"a":1,"a":1})", "json: duplicate member \"a\""},
      {R"({"x":{"k":1,"K":2,"k":3}})", "json: duplicate member \"k\""},  // names compare exactly
      {R"([{"ok":1},{"z":1,"y":{"q":[{"w":1,"w":2}]},"z":2}])", "json: duplicate member \"w\""},  // document order
      {R"("text")", ""},
  };
  for (const Case& tc : cases) {
    auto v = Parse(tc.doc);
    ASSERT_TRUE(v.has_value()) << tc.doc;
    auto st = RefuseDuplicateMembers(*v);
    EXPECT_EQ(st ? std::string() : st.error().message(), tc.want) << tc.doc;
  }
}

}  // namespace
}  // namespace numir::base::json
