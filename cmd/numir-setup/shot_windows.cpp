// Opens the wizard's real dialog window on one sample page and waits to be photographed
// (it closes itself after a minute). Arguments: the sample's name, "en" or "ru", "dark" or
// "light", the client height (452 or 400), then any of "hover=<area name>" (the pointer
// rests on that area), "tab=<n>" (n presses of Tab, so focus rings show) and "closeoff"
// (the close button turned off). It prints "button x y w h name" for each outlined button,
// then "client x y w h" and "branch d2d|gdi" once the page is drawn. With "--batch" it reads one such line of arguments a shot from its input
// and, after each report, waits for a line "next" before the next shot: one window shows the
// whole set in turn, as starting Wine and a window for every shot costs seconds each.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/numir-setup/qa.h"
#include "cmd/numir-setup/support.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/theme.h"

using namespace numir;

namespace {

struct Shot {
  std::string name, lang, theme, hover;
  int h = 452, tabs = 0;
  bool close_off = false;
};

std::optional<Shot> Parse(const std::vector<std::string>& a) {
  if (a.size() < 4) return std::nullopt;
  Shot s;
  s.name = a[0];
  s.lang = a[1];
  s.theme = a[2];
  s.h = std::atoi(a[3].c_str());
  for (size_t i = 4; i < a.size(); ++i) {
    if (a[i].rfind("hover=", 0) == 0) s.hover = a[i].substr(6);
    if (a[i].rfind("tab=", 0) == 0) s.tabs = std::atoi(a[i].c_str() + 4);
    if (a[i] == "closeoff") s.close_off = true;
  }
  return s;
}

std::optional<Shot> ReadShot() {
  char line[512];
  while (std::fgets(line, sizeof line, stdin)) {
    std::vector<std::string> args;
    for (char* t = std::strtok(line, " \t\r\n"); t; t = std::strtok(nullptr, " \t\r\n")) args.emplace_back(t);
    if (args.empty()) continue;
    if (auto s = Parse(args)) return s;
    std::printf("failed\n");
    std::fflush(stdout);
  }
  return std::nullopt;
}

// How long the input and its repaint are given before the report: a fresh window needs more.
UINT g_shooter_wait = 400;

struct Shooter {
  windowsui::Window* w = nullptr;
  HWND hwnd = nullptr;
  bool batch = false;
  std::unique_ptr<setup::wizard> wz;

  // Lays the shot's page out in the window; false when there is no such sample.
  bool Show(const Shot& want) {
    SetCursorPos(0, 0);  // an earlier shot's pointer would hover what lies under it
    setup::SetLanguage(want.lang == "en" ? setup::Lang::kEnglish : setup::Lang::kRussian);
    windowsui::SetThemeMode(want.theme);
    const setup::qaSample* sample = nullptr;
    auto samples = setup::qaSamples();
    for (const auto& s : samples) {
      if (s.name == want.name) sample = &s;
    }
    if (!sample) {
      std::fprintf(stderr, "numir_setup_shot: no sample page %s\n", want.name.c_str());
      return false;
    }
    bool removing = sample->page.Kind >= setup::kUninstall;
    auto title = setup::utf16p(setup::WizardTitle(removing));
    if (title) SetWindowTextW(hwnd, reinterpret_cast<const wchar_t*>(title->c_str()));
    if (w->Size().second != want.h) w->QAClientSize(680, want.h);
    w->RefreshFrameTheme();
    w->SetCloseEnabled(!want.close_off);
    setup::wizardHooks hooks;
    HWND hw = hwnd;
    hooks.cursorIn = [hw](windowsui::Rect r) {
      POINT p;
      if (!GetCursorPos(&p) || !ScreenToClient(hw, &p)) return false;
      return r.contains(p.x, p.y);
    };
    wz = std::make_unique<setup::wizard>(w, base::SystemClock(), hooks);
    wz->h = want.h;
    w->ForgetHoverPictures();
    setup::qaShow(*wz, *sample);
    w->Repaint();
    Shot copy = want;
    w->Post([this, copy] { Input(copy); });
    return true;
  }

  void Input(const Shot& want) {
    if (want.tabs > 0) {
      // The cues change how focused areas look: their saved hover pictures are stale.
      wz->kbd = true;
      w->ForgetHoverPictures();
      for (int i = 0; i < want.tabs; ++i) w->keyDown(windowsui::vk::kTab);
    }
    if (!want.hover.empty()) {
      for (const auto& a : wz->laid) {
        if (a->Name != want.hover) continue;
        double s = w->Scale();
        POINT p = {LONG((a->rect.X + a->rect.W / 2) * s), LONG((a->rect.Y + a->rect.H / 2) * s)};
        ClientToScreen(hwnd, &p);
        SetCursorPos(p.x, p.y);
      }
    }
    // Reported after the input and its repaint were handled.
    SetTimer(hwnd, 7, g_shooter_wait, Report);
  }

  static void CALLBACK Report(HWND hw, UINT, UINT_PTR id, DWORD);
};

Shooter g_shooter;

void CALLBACK Shooter::Report(HWND hw, UINT, UINT_PTR id, DWORD) {
  KillTimer(hw, id);
  RECT rc;
  GetClientRect(hw, &rc);
  POINT o = {0, 0};
  ClientToScreen(hw, &o);
  // The outlined buttons, in logical px, for the shot's probes (their labels must stand out of
  // their fill): Wine draws the filled one's gradient blank in the light theme.
  int row = g_shooter.w->Size().second - 62;
  std::string filled;
  {
    std::lock_guard<std::mutex> lock(g_shooter.wz->mu);
    if (g_shooter.wz->page.Kind != setup::kUninstall) filled = g_shooter.wz->page.Primary;
  }
  for (const auto& a : g_shooter.wz->laid) {
    if (a->Click && a->rect.Y == row && a->Name != filled) {
      std::printf("button %d %d %d %d %s\n", a->rect.X, a->rect.Y, a->rect.W, a->rect.H, a->Name.c_str());
    }
  }
  std::printf("client %ld %ld %ld %ld\nbranch %s\n", o.x, o.y, rc.right, rc.bottom,
              windowsui::LastRenderUsedD2D(*g_shooter.w) ? "d2d" : "gdi");
  std::fflush(stdout);
  if (!g_shooter.batch) return;
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) {
    g_shooter.w->Close();
    return;
  }
  for (;;) {
    auto next = ReadShot();
    if (!next) {
      g_shooter.w->Close();
      return;
    }
    g_shooter_wait = 200;  // the window is drawn already: only the new page's repaint is waited for
    if (g_shooter.Show(*next)) return;
    std::printf("failed\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool batch = argc == 2 && std::string(argv[1]) == "--batch";
  std::optional<Shot> want;
  if (batch) {
    want = ReadShot();
    if (!want) return 0;
  } else {
    want = Parse(std::vector<std::string>(argv + 1, argv + argc));
  }
  if (!want) {
    std::fprintf(stderr, "usage: numir_setup_shot <page> en|ru dark|light <height> [hover=<name>] [tab=<n>] [closeoff]\n"
                         "       numir_setup_shot --batch   (those lines on the input)\n");
    return 2;
  }
  setup::SetLanguage(want->lang == "en" ? setup::Lang::kEnglish : setup::Lang::kRussian);
  auto made = windowsui::NewDialogWindow("NumirSetupWindow", setup::WizardTitle(false), 680, want->h, 0);
  if (!made) {
    std::fprintf(stderr, "numir_setup_shot: %s\n", made.error().message().c_str());
    return 1;
  }
  windowsui::Window& w = **made;
  g_shooter.w = &w;
  g_shooter.hwnd = reinterpret_cast<HWND>(windowsui::WindowHandle(w));
  g_shooter.batch = batch;
  if (!g_shooter.Show(*want)) return 2;
  w.Show();
  if (!batch) {
    w.OnTick = [&w] { w.Close(); };  // a single shot closes itself after a minute
    w.Tick(60000);
  }
  auto run = w.Run();
  g_shooter.wz.reset();
  return run ? 0 : 1;
}
