// The real shell of the app on Windows: the toolkit's chrome window, its tray icon, the
// session's lock and the system's settings. The screenshot program starts the app over it too.
#pragma once

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/windows_entry.h"
#include "cmd/numir-app/motion/pace_windows.h"
#include "internal/base/encoding.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/services.h"
#include "internal/windowsui/startup.h"
#include "internal/windowsui/text.h"
#include "internal/windowsui/theme.h"

namespace numir::app {

inline std::wstring shellWide(std::string_view s) { return base::UTF8ToWide(s); }

class WindowsShell : public Shell {
 public:
  ~WindowsShell() override {
    dropTrayIcons();
    if (mutex_) CloseHandle(mutex_);
  }
  void bind(App& app) { app_ = &app; }
  // The window's handle from any thread, for the elevation prompt; null before the window.
  void* windowHandle() const { return reinterpret_cast<void*>(hwnd_.load()); }
  // The toolkit window; null before createWindow.
  windowsui::Window* window() { return win_.get(); }
  // The window's side of the animation; the pacer and the scene painter add theirs.
  animPorts windowPorts() {
    animPorts p;
    p.repaintRect = [this](Rect r) {
      if (win_) win_->RepaintRect(r);
    };
    p.setUnseen = [this](bool unseen) {
      if (win_) win_->SetUnseen(unseen);
    };
    p.sizing = [this] { return win_ && win_->Sizing(); };
    p.paintNow = [this] {
      if (win_) paintWindowNow(*win_);
    };
    p.updatePending = [this] { return windowUpdatePending(win_.get()); };
    return p;
  }

  void setAppUserModelID(std::string_view) override { numir::app::setAppUserModelID(); }
  bool takeInstanceLock(std::string_view name) override {
    std::wstring n = shellWide(name);
    mutex_ = CreateMutexW(nullptr, TRUE, n.c_str());
    if (!mutex_) return true;  // no lock to be had: behave as the only start
    if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
    return true;
  }
  std::string instanceLockHolder(std::string_view name) override { return lockHolderAccount(name); }
  bool showRunning(std::string_view cls, base::Duration wait) override {
    return windowsui::ShowRunning(cls, wait.Milliseconds());
  }
  void readSystemDark() override { windowsui::readSystemDark(); }
  std::string roamingFolder() override {
    const wchar_t* v = _wgetenv(L"APPDATA");
    return v ? base::WideToUTF8(v) : std::string();
  }
  bool systemIsRussian() override { return (GetUserDefaultUILanguage() & 0x3ff) == 0x19; }
  bool reduceMotion() override { return windowsui::ReduceMotion(); }
  bool autostartOn() override { return numir::app::autostartOn(); }
  void setThemeMode(std::string_view mode) override { windowsui::SetThemeMode(mode); }
  base::Status createWindow(const windowSpec& spec) override {
    auto made = windowsui::newChromeWindow(spec.cls, spec.title, spec.w, spec.h, spec.min_w, spec.min_h,
                                           windowsui::LoadProgramIcon(32), false);
    if (!made) return base::Fail(made.error());
    win_ = std::move(*made);
    hwnd_ = windowsui::WindowHandle(*win_);
    win_->SetAppIcons(1);
    App* app = app_;
    win_->OnTick = [app] { app->tick(); };
    win_->OnTray = [app](bool right) { app->onTray(right); };
    win_->OnTrayNotice = [app] { app->onTrayNotice(); };
    win_->OnTimeChange = [app] { app->onTimeChange(); };
    int large = windowsui::LargeIconSize();
    win_->SetNoticeIcon(windowsui::LoadProgramIcon(large < 1 ? 32 : large));
    win_->OnMenu = [app](int id) { app->onMenu(id); };
    win_->OnBack = [app] { app->back(); };
    win_->OnClose = [app] { return app->onClose(); };
    win_->OnResize = [app](int, int) { app->onResize(); };
    win_->OnFrame = [app] { app->frame(); };
    win_->OnShowState = [app] { app->onShowState(); };
    win_->WatchPower([app](bool display_on, bool saver_on) { app->onPowerSettings(display_on, saver_on); });
    win_->OnTheme = [app] { app->onTheme(); };
    win_->OnWindowPos = [app] { app->onWindowPos(); };
    win_->OnActivate = [app] { app->onActivate(); };
    pace_ = newWindowsPace(base::SystemClock(), *win_);
    app->setPaceSystem(*pace_);
    return base::Ok();
  }
  void setPlacement(const placed& p) override {
    if (win_) win_->SetPlacement(p.x, p.y, p.w, p.h, p.maximised);
  }
  base::Status addTrayIcon(std::string_view tip) override {
    if (!win_) return base::Fail(base::NewError("app: there is no window for the notification-area icon"));
    return win_->AddTrayIcon(std::string(tip));
  }
  void setTick(int ms) override {
    if (win_) win_->Tick(ms);
  }
  void show() override {
    if (win_) win_->Show();
  }
  void hide() override {
    if (win_) win_->Hide();
  }
  bool windowShown() override { return win_ && win_->Visible() && !win_->Minimized(); }
  bool windowVisible() override { return win_ && win_->Visible(); }
  void applyFrameTheme() override {
    if (win_) win_->RefreshFrameTheme();
  }
  std::optional<placed> placement() override {
    if (!win_ || win_->Sizing() || win_->Minimized()) return std::nullopt;
    auto p = win_->Placement();
    return placed{p.x, p.y, p.w, p.h, p.maximised};
  }
  base::Status run() override { return win_ ? win_->Run() : base::Ok(); }
  void messageBox(std::string_view text) override {
    std::wstring t = shellWide(text), title = shellWide(kTitle);
    MessageBoxW(nullptr, t.c_str(), title.c_str(), MB_ICONERROR | MB_OK);
  }
  void openURL(std::string_view url) override { windowsui::OpenURL(std::string(url)); }
  bool copyText(std::string_view text) override { return windowsui::CopyText(hwnd_.load(), text); }
  void notify(std::string_view title, std::string_view text) override {
    if (win_) win_->TrayNotice(std::string(title), std::string(text), false);
  }
  void setTrayTip(std::string_view tip) override {
    if (win_) win_->SetTrayTip(std::string(tip));
  }
  void setTrayIcon(int state) override {
    if (!win_) return;
    uintptr_t& icon = tray_icons_[state];
    if (!icon) icon = windowsui::TrayStateIcon(state);
    if (icon) win_->SetTrayIcon(icon);
  }
  void dropTrayIcons() override {
    for (auto& [state, icon] : tray_icons_) {
      if (icon) windowsui::DestroyIcon(icon);
    }
    tray_icons_.clear();
  }
  bool taskbarDark() override { return windowsui::TaskbarDark(); }
  int popupMenu(const std::vector<windowsui::MenuItem>& items) override { return win_ ? win_->PopupMenu(items) : 0; }
  void destroyWindow() override {
    if (win_) win_->Close();
  }
  std::pair<int, bool> zoneOffsetMinutes() override { return windowsui::ZoneOffsetMinutes(); }
  bool post(std::function<void()> fn) override {
    if (!win_) return false;
    win_->Post(std::move(fn));
    return true;
  }
  void setContent(std::vector<windowsui::AreaPtr> areas, int content_height) override {
    if (win_) win_->SetContent(std::move(areas), content_height);
  }
  void scrollTo(int y) override {
    if (win_) win_->ScrollTo(y);
  }
  void repaintLive() override {
    if (win_) win_->Repaint();
  }
  void forgetHoverPictures() override {
    if (win_) win_->ForgetHoverPictures();
  }
  double scale() override { return win_ ? win_->Scale() : 1; }
  int measureText(int width, std::string_view text, const windowsui::TextStyle& st) override {
    if (!win_) return windowsui::SharedTexts().d2dTextHeight(text, st, 1, width).value_or(0);
    return win_->TextHeight(width, text, st);
  }
  double measureWidth(std::string_view text, const windowsui::TextStyle& st) override {
    return win_ ? win_->TextWidth(text, st) : windowsui::MeasureWidth(text, st, 1);
  }
  std::pair<int, int> clientSize() override { return win_ ? win_->Size() : std::pair<int, int>{0, 0}; }
  bool isFocused(const windowsui::AreaPtr& a) override { return win_ && win_->IsFocused(a); }
  void focusArea(const windowsui::AreaPtr& a) override {
    if (win_) win_->FocusArea(a);
  }
  // The home page does not scroll, so client coordinates are content coordinates.
  std::optional<windowsui::PointF> pointer() override {
    HWND w = reinterpret_cast<HWND>(hwnd_.load());
    POINT pt;
    if (!w || !GetCursorPos(&pt) || !ScreenToClient(w, &pt)) return std::nullopt;
    RECT rc;
    if (!GetClientRect(w, &rc) || pt.x < rc.left || pt.y < rc.top || pt.x >= rc.right || pt.y >= rc.bottom)
      return std::nullopt;
    double s = scale() > 0 ? scale() : 1;
    return windowsui::PointF{pt.x / s, pt.y / s};
  }

 private:
  App* app_ = nullptr;
  HANDLE mutex_ = nullptr;
  std::map<int, uintptr_t> tray_icons_;
  std::unique_ptr<windowsui::Window> win_;
  std::atomic<uintptr_t> hwnd_{0};
  // After the window, which it uses, so that it goes first.
  std::unique_ptr<paceSystem> pace_;
};

}  // namespace numir::app
