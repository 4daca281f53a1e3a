// The watch on the system's own notifications: Wine may refuse a registration, and then the
// error names the procedure and carries the system's code; a watch that starts stops cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowsnet/watch.h"

namespace watch_windows_test {
using namespace numir;
using namespace numir::windowsnet;

TEST(SystemWatchTest, StartsOrNamesTheRefusedRegistration) {
  Coalescer c(750 * base::Millisecond, 3 * base::Second);
  auto w = Start(&c);
  if (!w) {
    EXPECT_THAT(w.error().message(), ::testing::MatchesRegex("windowsnet: Notify[A-Za-z0-9]+: .+"));
    EXPECT_TRUE(base::OSCode(w.error()).has_value());
    return;
  }
  (*w)->Stop();
  (*w)->Stop();
}

}  // namespace watch_windows_test
