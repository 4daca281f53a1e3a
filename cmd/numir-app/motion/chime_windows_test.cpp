// The sound's system calls where the system answers them (under Wine, some do not).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/numir-app/motion/chime.h"

namespace numir::app {
namespace chime_windows_test {

TEST(SoundWindows, TheModeReadStoresWhatTheChainAnswers) {
  soundSystem& sys = processSound();
  int direct = sys.toastNotificationMode();
  EXPECT_GE(direct, -1);
  readNotificationMode(sys);
  // The reader stores the mode + 1 (0 for a failed chain) on its own thread.
  for (int i = 0; i < 500 && notificationMode() != direct + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(notificationMode(), direct + 1);
  RecordProperty("toast_mode", direct);
}

TEST(SoundWindows, StateAndPlaybackFromMemory) {
  soundSystem& sys = processSound();
  int st = sys.notificationState();
  EXPECT_GE(st, 0);
  EXPECT_LE(st, 7);
  RecordProperty("notification_state", st);
  // Without an audio device the call may fail; it must return at once either way.
  auto t0 = std::chrono::steady_clock::now();
  bool played = sys.play(connectSoundImage());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  RecordProperty("played", played ? 1 : 0);
}

}  // namespace chime_windows_test
}  // namespace numir::app
