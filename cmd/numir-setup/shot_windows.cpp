// Opens the wizard's real dialog window on one sample page and waits to be photographed
// (it closes itself after a minute). Arguments: the sample's name, "en" or "ru", "dark" or
// "light", the client height (452 or 400), then any of "hover=<area name>" (the pointer
// rests on that area), "tab=<n>" (n presses of Tab, so focus rings show) and "closeoff"
// (the close button turned off). It prints "client x y w h" and "branch d2d|gdi" once the
// page is drawn.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/numir-setup/qa.h"
#include "cmd/numir-setup/support.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/theme.h"

using namespace numir;

namespace {
numir::windowsui::Window* g_shown = nullptr;  // the window the report timer reads
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: numir_setup_shot <page> en|ru dark|light <height> [hover=<name>] [tab=<n>] [closeoff]\n");
    return 2;
  }
  std::string name = argv[1], hover;
  int tabs = 0;
  bool close_off = false;
  for (int i = 5; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("hover=", 0) == 0) hover = a.substr(6);
    if (a.rfind("tab=", 0) == 0) tabs = std::atoi(a.c_str() + 4);
    if (a == "closeoff") close_off = true;
  }
  setup::SetLanguage(std::string(argv[2]) == "en" ? setup::Lang::kEnglish : setup::Lang::kRussian);
  windowsui::SetThemeMode(argv[3]);
  int h = std::atoi(argv[4]);
  const setup::qaSample* sample = nullptr;
  auto samples = setup::qaSamples();
  for (const auto& s : samples) {
    if (s.name == name) sample = &s;
  }
  if (!sample) {
    std::fprintf(stderr, "numir_setup_shot: no sample page %s\n", name.c_str());
    return 2;
  }
  bool removing = sample->page.Kind >= setup::kUninstall;
  auto made = windowsui::NewDialogWindow("NumirSetupWindow", setup::WizardTitle(removing), 680, h, 0);
  if (!made) {
    std::fprintf(stderr, "numir_setup_shot: %s\n", made.error().message().c_str());
    return 1;
  }
  windowsui::Window& w = **made;
  g_shown = &w;
  HWND hwnd = reinterpret_cast<HWND>(windowsui::WindowHandle(w));
  setup::wizardHooks hooks;
  hooks.cursorIn = [hwnd](windowsui::Rect r) {
    POINT p;
    if (!GetCursorPos(&p) || !ScreenToClient(hwnd, &p)) return false;
    return r.contains(p.x, p.y);
  };
  setup::wizard wz(&w, base::SystemClock(), hooks);
  wz.h = h;
  setup::qaShow(wz, *sample);
  if (close_off) w.SetCloseEnabled(false);
  w.Show();
  w.OnTick = [&w] { w.Close(); };
  w.Tick(60000);
  w.Post([&] {
    if (tabs > 0) {
      // The cues change how focused areas look: their saved hover pictures are stale.
      wz.kbd = true;
      w.ForgetHoverPictures();
      for (int i = 0; i < tabs; ++i) w.keyDown(windowsui::vk::kTab);
    }
    if (!hover.empty()) {
      for (const auto& a : wz.laid) {
        if (a->Name != hover) continue;
        double s = w.Scale();
        POINT p = {LONG((a->rect.X + a->rect.W / 2) * s), LONG((a->rect.Y + a->rect.H / 2) * s)};
        ClientToScreen(hwnd, &p);
        SetCursorPos(p.x, p.y);
      }
    }
    // Reported after the input and its repaint were handled.
    SetTimer(hwnd, 7, 400, [](HWND hw, UINT, UINT_PTR id, DWORD) {
      KillTimer(hw, id);
      RECT rc;
      GetClientRect(hw, &rc);
      POINT o = {0, 0};
      ClientToScreen(hw, &o);
      std::printf("client %ld %ld %ld %ld\nbranch %s\n", o.x, o.y, rc.right, rc.bottom,
                  g_shown && windowsui::LastRenderUsedD2D(*g_shown) ? "d2d" : "gdi");
      std::fflush(stdout);
    });
  });
  auto run = w.Run();
  g_shown = nullptr;
  return run ? 0 : 1;
}
