#include "internal/diagjournal/ids.h"

#include <cstring>

#include "internal/base/testing.h"
#include "internal/diagjournal/event.h"
#include "internal/diagjournal/scan.h"

namespace numir::diagjournal {
namespace ids_test {

TEST(AttemptIDs, NewIdentifiersAreValidAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewAttemptID();
    ASSERT_TRUE(ValidAttemptID(id)) << id;
    EXPECT_NE(ShortID(id), kShortIDPlaceholder);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(AttemptIDs, RandomSourceFailureGivesEmpty) {
  EXPECT_EQ(NewAttemptID([](std::span<uint8_t>) { return false; }), "");
}

TEST(AttemptIDs, DrawsAgainWhileTheShortFormIsThePlaceholder) {
  // 13 zero bytes encode to "aaaa...", hex-like: every prefix trips the scanner.
  int draws = 0;
  auto bad_then_good = [&](std::span<uint8_t> out) {
    ++draws;
    std::memset(out.data(), draws < 3 ? 0x00 : 0x5a, out.size());
    return true;
  };
  std::string id = NewAttemptID(bad_then_good);
  EXPECT_EQ(draws, 3);
  EXPECT_NE(ShortID(id), kShortIDPlaceholder);
  int always = 0;
  std::string last = NewAttemptID([&](std::span<uint8_t> out) {
    ++always;
    std::memset(out.data(), 0x00, out.size());
    return true;
  });
  EXPECT_EQ(always, 64);
  EXPECT_TRUE(ValidAttemptID(last));
  EXPECT_EQ(ShortID(last), kShortIDPlaceholder);
}

TEST(AttemptIDs, ShortForms) {
  struct Case {
    std::string id, short_form;
  } cases[] = {
      {"at_abc", "at_abc"},
      {"at_abcdefg", "at_abcdefg"},
      {"xy_abcdefghijklmnop", "xy_abcdefgh"},
      {"at_xyzwxyzwxyzwxyzwxyzw", "at_xyzwxyzw"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortID(c.id), c.short_form) << c.id;
  // Whatever the short form, a summary line with it is clean.
  for (int i = 0; i < 50; ++i) {
    std::string s = ShortID(NewAttemptID());
    EXPECT_TRUE(ScanString("summary", "Attempt: " + s).empty()) << s;
  }
}

}  // namespace
}  // namespace numir::diagjournal
