// The power-setting identifiers the visibility code spells by hand, against the toolchain's
// own definitions where its SDK has them (GUID_POWER_SAVING_STATUS and
// GUID_ENERGY_SAVER_STATUS it lacks).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "internal/windowsui/visibility.h"

namespace guids_windows_test {

TEST(PowerGuids, ConsoleDisplayIsTheSDKsOwn) {
  static_assert(sizeof(GUID) == 16);
  EXPECT_EQ(std::memcmp(&GUID_CONSOLE_DISPLAY_STATE, numir::windowsui::kGuidConsoleDisplay.data(), 16), 0);
}

}  // namespace guids_windows_test
