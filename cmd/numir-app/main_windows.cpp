/*
 * Implements the application's Shell interface on Win32 and starts the application with it.
 * RunWindows creates the shell, hands it to the App together with a transport for the service
 * pipe, binds the App back to the shell and then gives control to App::start. Calls go from the
 * App through the shell to one window, and window events return to the App through callbacks set
 * in createWindow. Binding must therefore come before the window is created. Until a window
 * exists, the methods that need one do nothing or return an empty result.
 */
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/numir-app/app.h"
#include "cmd/numir-app/windows_entry.h"
#include "internal/base/encoding.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/services.h"
#include "internal/windowsui/startup.h"
#include "internal/windowsui/theme.h"

namespace numir::app {

namespace {

std::wstring wide(std::string_view s) { return base::UTF8ToWide(s); }

// Prefers a numir.ico beside the executable and falls back to the icon resource with id 1. The
// result is 0 if neither loads.
uintptr_t loadIconAt(int size) {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  // A path that does not fit makes GetModuleFileNameW return the full buffer size, so n must be
  // smaller than that; 0 means the call failed.
  if (n > 0 && n < std::size(buf)) {
    std::wstring path(buf, n);
    size_t cut = path.find_last_of(L"\\/");
    // Keeps the separator: C:\\apps\\numir-app.exe becomes C:\\apps\\numir.ico. Without a
    // separator the bare file name is used.
    path = (cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1)) + L"numir.ico";
    if (HANDLE h = LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE)) {
      return reinterpret_cast<uintptr_t>(h);
    }
  }
  return reinterpret_cast<uintptr_t>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
}

class WindowsShell : public Shell {
 public:
  ~WindowsShell() override {
    // The handle is held for the shell's whole life, because the named mutex disappears with its
    // last handle and a later start would then count as the first.
    if (mutex_) CloseHandle(mutex_);
  }
  void bind(App& app) { app_ = &app; }

  void setAppUserModelID(std::string_view) override { numir::app::setAppUserModelID(); }
  bool takeInstanceLock(std::string_view name) override {
    std::wstring n = wide(name);
    mutex_ = CreateMutexW(nullptr, TRUE, n.c_str());
    if (!mutex_) return true;  // no lock to be had: behave as the only start
    // CreateMutexW returns a valid handle even when the name exists, so only the last error tells
    // the two cases apart. It must be read before another API call can overwrite it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
    return true;
  }
  // Looks for the running instance's window by class and asks it to show itself. The search is
  // repeated about every 50 ms, since that instance may hold the lock before its window exists. It
  // looks before checking the time, so a zero wait still gets one try.
  bool showRunning(std::string_view cls, base::Duration wait) override {
    std::wstring c = wide(cls);
    ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(wait.Milliseconds());
    for (;;) {
      if (HWND h = FindWindowW(c.c_str(), nullptr)) {
        PostMessageW(h, windowsui::msgShowWindow, 0, 0);
        return true;
      }
      if (GetTickCount64() >= until) return false;
      Sleep(50);
    }
  }
  void readSystemDark() override { windowsui::readSystemDark(); }
  std::string roamingFolder() override {
    const wchar_t* v = _wgetenv(L"APPDATA");
    return v ? base::WideToUTF8(v) : std::string();
  }
  // The low ten bits of a language id are the primary language, so 0x0419 gives 0x19 and regional
  // variants match too.
  bool systemIsRussian() override { return (GetUserDefaultUILanguage() & 0x3ff) == 0x19; }
  bool reduceMotion() override { return windowsui::ReduceMotion(); }
  // The qualified name reaches the free function; a plain autostartOn() would call this method
  // again without end.
  bool autostartOn() override { return numir::app::autostartOn(); }
  void setThemeMode(std::string_view mode) override { windowsui::SetThemeMode(mode); }
  base::Status createWindow(const windowSpec& spec) override {
    auto made = windowsui::newChromeWindow(spec.cls, spec.title, spec.w, spec.h, spec.min_w, spec.min_h,
                                           loadIconAt(32), false);
    if (!made) return base::Fail(made.error());
    win_ = std::move(*made);
    win_->SetAppIcons(1);
    // The callbacks copy the pointer as it is now, so a bind() after this point would not reach
    // them.
    App* app = app_;
    win_->OnTick = [app] { app->retick(); };
    win_->OnClose = [app] { return app->onClose(); };
    win_->OnResize = [app](int, int) { app->applyStatus(); };
    win_->OnShowState = [app] { app->onShowState(); };
    win_->OnTheme = [app] { app->applyStatus(); };
    return base::Ok();
  }
  void setPlacement(const placed& p) override {
    if (win_) win_->SetPlacement(p.x, p.y, p.w, p.h, p.maximised);
  }
  base::Status addTrayIcon(std::string_view) override {
    return base::Fail(base::NewError("app: the notification-area icon is not available in this build"));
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
  std::optional<placed> placement() override {
    // No placement is reported during a resize or while minimised, so the caller gets no passing
    // or minimised geometry.
    if (!win_ || win_->Sizing() || win_->Minimized()) return std::nullopt;
    auto p = win_->Placement();
    return placed{p.x, p.y, p.w, p.h, p.maximised};
  }
  base::Status run() override { return win_ ? win_->Run() : base::Ok(); }
  void messageBox(std::string_view text) override {
    std::wstring t = wide(text), title = wide(kTitle);
    MessageBoxW(nullptr, t.c_str(), title.c_str(), MB_ICONERROR | MB_OK);
  }
  void notify(std::string_view, std::string_view) override {}
  void dropTrayIcons() override {}
  // False tells the caller that fn was not queued and will not run.
  bool post(std::function<void()> fn) override {
    if (!win_) return false;
    win_->Post(std::move(fn));
    return true;
  }
  // The pages are not part of this build: the window shows its own frame only.
  void rebuildPage(const view&, bKind) override {
    if (win_) win_->SetContent({}, 0);
  }
  void repaintLive() override {
    if (win_) win_->Repaint();
  }
  std::pair<int, int> clientSize() override { return win_ ? win_->Size() : std::pair<int, int>{0, 0}; }

 private:
  App* app_ = nullptr;
  HANDLE mutex_ = nullptr;
  std::unique_ptr<windowsui::Window> win_;
};

}  // namespace

int RunWindows(int argc, char** argv) {
  windowsui::Startup();
  std::vector<std::string> args(argv, argv + argc);
  // Declared before the App, which is given a reference to it, so the shell is destroyed after the
  // App.
  WindowsShell shell;
  App app(shell, base::SystemClock(), [](const base::Context& ctx, const windowsipc::Request& req) {
    return windowsipc::CallReq(ctx, req);
  });
  shell.bind(app);
  return app.start(args);
}

}  // namespace numir::app
