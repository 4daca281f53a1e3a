// winpoke: input to the desktop app's window under Wine, as a user gives it: a key or a mouse
// click at a point of the client area, posted to the window of the app's class. Test-only,
// built only in the Windows tree, never installed.
//   winpoke.exe key tab|enter...     winpoke.exe click X Y        winpoke.exe where
// "where" prints the window's client rectangle on the screen: "client X Y W H".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  HWND w = FindWindowW(L"NumirAppWindow", nullptr);
  if (!w) {
    std::fprintf(stderr, "winpoke: no window of the class NumirAppWindow\n");
    return 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "where") == 0) {
    RECT r{};
    POINT o{0, 0};
    GetClientRect(w, &r);
    ClientToScreen(w, &o);
    std::printf("client %ld %ld %ld %ld\n", o.x, o.y, r.right - r.left, r.bottom - r.top);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "key") == 0) {
    SetForegroundWindow(w);
    for (int i = 2; i < argc; ++i) {
      WPARAM vk = std::strcmp(argv[i], "tab") == 0 ? VK_TAB : VK_RETURN;
      PostMessageW(w, WM_KEYDOWN, vk, 1);
      PostMessageW(w, WM_KEYUP, vk, 1 | (1u << 30) | (1u << 31));
      Sleep(50);
    }
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "click") == 0) {
    int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    LPARAM at = MAKELPARAM(x, y);
    SetForegroundWindow(w);
    PostMessageW(w, WM_MOUSEMOVE, 0, at);
    PostMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(w, WM_LBUTTONUP, 0, at);
    return 0;
  }
  std::fprintf(stderr, "usage: winpoke key tab|enter... | click X Y | where\n");
  return 2;
}
