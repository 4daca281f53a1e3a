// Mouse capture between real windows: when another window takes it, the system tells the one
// that lost it, and a press held there ends without a click.
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/windowsui/native.h"

namespace capture_windows_test {
using namespace numir::windowsui;

TEST(CaptureWindowsTest, CaptureTakenByAnotherWindowCancelsThePress) {
  auto made = NewMessageWindow("NumirCaptureTest", 200, 200);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  Window& w = **made;
  int clicks = 0;
  auto a = std::make_shared<Area>();
  a->rect = {0, 0, 100, 100};
  a->Click = [&] { ++clicks; };
  w.SetContent({a}, 0);
  HWND self = reinterpret_cast<HWND>(WindowHandle(w));
  HWND other = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  const LPARAM at = MAKELPARAM(20, 20);

  // Kept: the release clicks.
  SendMessageW(self, WM_LBUTTONDOWN, MK_LBUTTON, at);
  ASSERT_EQ(w.pressedArea(), a);
  EXPECT_EQ(GetCapture(), self);
  SendMessageW(self, WM_LBUTTONUP, 0, at);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(GetCapture(), nullptr);

  // Taken away: the release that follows is no click.
  SendMessageW(self, WM_LBUTTONDOWN, MK_LBUTTON, at);
  ASSERT_EQ(w.pressedArea(), a);
  SetCapture(other);
  EXPECT_EQ(w.pressedArea(), nullptr);
  ReleaseCapture();
  SendMessageW(self, WM_LBUTTONUP, 0, at);
  EXPECT_EQ(clicks, 1);
  DestroyWindow(other);
}

}  // namespace capture_windows_test
