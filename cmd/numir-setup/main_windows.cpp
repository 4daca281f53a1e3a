// numir-setup: the installer. One executable in three roles: the wizard, the elevated half
// and the silent removal.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstddef>
#include <cstdio>
#include <memory>

#include "cmd/numir-setup/headless.h"
#include "cmd/numir-setup/paint.h"
#include "cmd/numir-setup/platform.h"
#include "cmd/numir-setup/run.h"
#include "cmd/numir-setup/version.h"
#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/services.h"
#include "internal/windowsui/theme.h"

using namespace numir;
using namespace numir::setup;

namespace {

std::wstring W(std::string_view s) { return base::UTF8ToWide(s); }

std::vector<std::string> Args() {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(base::WideToUTF8(argv[i]));
  LocalFree(argv);
  return out;
}

struct Machine {
  std::unique_ptr<Fs> fs = SystemFs();
  std::unique_ptr<Host> host = SystemHost();
  Engine engine{*fs, *host, payloadFiles(), std::string(productVersion)};
};

class Sink : public progressSink {
 public:
  explicit Sink(HANDLE h) : h_(h) {}
  ~Sink() override { CloseHandle(h_); }
  void line(std::string_view text) override {
    std::string l(text);
    l += '\n';
    DWORD n = 0;
    (void)WriteFile(h_, l.data(), DWORD(l.size()), &n, nullptr);  // a lost line never stops the run
  }

 private:
  HANDLE h_;
};

class WinHalf : public halfSystem {
 public:
  explicit WinHalf(Machine& m) : m_(m) {}
  ~WinHalf() override = default;
  std::unique_ptr<progressSink> openProgress(std::string_view path) override {
    // Opened once, never followed through a link, and kept: the file checked is the file written.
    HANDLE h = CreateFileW(W(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    progressFacts f;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)) {
      f.regular = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
      f.links = info.nNumberOfLinks;
      f.size = (int64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    }
    if (!progressUsable(f)) {
      CloseHandle(h);
      return nullptr;
    }
    return std::make_unique<Sink>(h);
  }
  bool exists(std::string_view path) override { return GetFileAttributesW(W(path).c_str()) != INVALID_FILE_ATTRIBUTES; }
  void messageBox(std::string_view text) override { windowsui::MessageBox("NUMIR", std::string(text), true); }
  base::Status lockEngine() override {
    if (lock_) return base::Ok();
    auto lock = LockEngine(kEngineLockWait);
    if (!lock) return base::Fail(lock.error());
    lock_ = std::move(*lock);  // held for the rest of the half's run
    return base::Ok();
  }
  base::Error install(const StepHook& hook) override { return m_.engine.install(DefaultDir(*m_.host), hook); }
  Outcome uninstall(const StepHook& hook, bool purge) override { return m_.engine.uninstall(hook, purge); }
  bool isElevated() override { return IsElevated(); }
  ElevateResult elevateWait(const std::vector<std::string>& args) override { return ElevateWait(nullptr, args); }
  void setAutostart(bool on) override { m_.engine.setAutostart(on); }
  void deleteRetry() override { m_.engine.deleteUserValue(kRunOnceKey, "NUMIR-uninstall"); }

 private:
  Machine& m_;
  std::unique_ptr<EngineLock> lock_;
};

class WinWizard : public wizardSystem {
 public:
  WinWizard(Machine& m, windowsui::Window& w) : m_(m), w_(w), hwnd_(HWND(windowsui::WindowHandle(w))) {}
  void closeWindow() override { w_.Close(); }
  void closeButton(bool on) override { w_.SetCloseEnabled(on); }
  void setTitle(std::string_view t) override {
    if (auto s = utf16p(t)) SetWindowTextW(hwnd_, reinterpret_cast<const wchar_t*>(s->c_str()));
  }
  void repaint() override { w_.Repaint(); }
  void openURL(std::string_view u) override { windowsui::OpenURL(u); }
  bool navKeyPressed() override {
    if (GetForegroundWindow() != hwnd_) return false;
    for (int k : {VK_TAB, VK_LEFT, VK_UP, VK_RIGHT, VK_DOWN}) {
      if (GetAsyncKeyState(k) & 0x8000) return true;
    }
    return false;
  }
  void spawn(std::function<void()> task) override { spawnTask(std::move(task)); }
  void sleep(base::Duration d) override { Sleep(DWORD(d.Milliseconds())); }
  bool isElevated() override { return IsElevated(); }
  ElevateResult elevateWait(const std::vector<std::string>& args) override { return ElevateWait(hwnd_, args); }
  std::string tempDir() override {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    return n ? base::WideToUTF8(std::wstring_view(buf, n)) : std::string();
  }
  uint32_t pid() override { return GetCurrentProcessId(); }
  bool freeSpaceOK(std::string_view dir, int64_t bytes) override { return FreeSpaceOK(dir, bytes); }
  int64_t freeMB(std::string_view dir) override { return setup::freeMB(dir); }
  void launchApp() override { setup::launchApp(layoutFor(*m_.host, m_.engine.installedDir()).app); }
  void restartApp() override {
    m_.engine.closeApp();
    launchApp();
  }
  void restartComputer() override { setup::restartComputer(); }
  void showInExplorer(std::string_view p) override { setup::showInExplorer(p); }
  std::optional<std::string> readFile(std::string_view path) override {
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buf[16384];
    DWORD n = 0;
    bool ok = true;
    while ((ok = ReadFile(h, buf, sizeof buf, &n, nullptr)) && n > 0) out.append(buf, n);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return out;
  }
  bool createEmpty(std::string_view path) override {
    HANDLE h = CreateFileW(W(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }
  void remove(std::string_view path) override { DeleteFileW(W(path).c_str()); }
  bool writeFile(std::string_view path, std::string_view data) override {
    return bool(m_.fs->WritePlain(path, data, 0644));
  }
  std::optional<std::string> homeDir() override {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, 32768);
    if (n == 0 || n >= 32768) return std::nullopt;
    return base::WideToUTF8(std::wstring_view(buf, n));
  }
  std::string windowsName() override { return setup::windowsName(systemVersion()); }
  bool retryExists() override { return !m_.engine.regString(Hive::kUser, kRunOnceKey, "NUMIR-uninstall").empty(); }
  void writeRetry(std::string_view arg) override { m_.engine.writeRetry(arg); }
  void deleteRetry() override { m_.engine.deleteUserValue(kRunOnceKey, "NUMIR-uninstall"); }
  void setAutostart(bool on) override { m_.engine.setAutostart(on); }
  void removeUserSettings() override { m_.engine.removeUserSettings(); }
  // The run's task holds the lock until its run ends.
  base::Error install(const StepHook& hook) override {
    auto locked = LockEngine(kEngineLockWait);
    if (!locked) {
      hook("files", locked.error());
      hook("restore", {});  // nothing was changed
      return locked.error();
    }
    return m_.engine.install(DefaultDir(*m_.host), hook);
  }
  Outcome uninstall(const StepHook& hook, bool purge) override {
    auto locked = LockEngine(kEngineLockWait);
    if (!locked) {
      hook("stop", locked.error());
      Outcome o;
      o.rulesStuck = true;
      o.err = locked.error();
      return o;
    }
    return m_.engine.uninstall(hook, purge);
  }

 private:
  Machine& m_;
  windowsui::Window& w_;
  HWND hwnd_;
};

bool firstInstance() {
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\NUMIR-Setup-Window");  // never closed
  if (!h || GetLastError() != ERROR_ALREADY_EXISTS) return true;
  HWND other = HWND(windowsui::FindWindow("NumirSetupWindow"));
  if (other) {
    ShowWindow(other, SW_RESTORE);
    SetForegroundWindow(other);
  }
  return false;
}

using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using GetDpiForSystemFn = UINT(WINAPI*)();

bool tightScreen() {
  POINT pt{};
  GetCursorPos(&pt);
  HMONITOR mon = MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST);
  int64_t height = 0;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (mon && GetMonitorInfoW(mon, &mi)) height = mi.rcWork.bottom - mi.rcWork.top;
  if (height == 0) {
    RECT r;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return false;
    height = r.bottom - r.top;
  }
  UINT dpi = 96;
  HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto forMonitor = shcore ? reinterpret_cast<GetDpiForMonitorFn>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor"))) : nullptr;
  if (mon && forMonitor) {
    UINT x = 0, y = 0;
    dpi = SUCCEEDED(forMonitor(mon, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && y ? y : 96;
  } else if (auto sys = reinterpret_cast<GetDpiForSystemFn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")))) {
    dpi = sys();
    if (dpi == 0) dpi = 96;
  }
  return tightHeight(height, dpi);
}

void centreOnWork(HWND h) {
  RECT r;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  HMONITOR mon = MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST);
  if (!GetWindowRect(h, &r) || !mon || !GetMonitorInfoW(mon, &mi)) return;
  int w = r.right - r.left, hh = r.bottom - r.top;
  int x = std::max<int>(mi.rcWork.left, mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - w) / 2);
  int y = std::max<int>(mi.rcWork.top, mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - hh) / 2);
  SetWindowPos(h, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool keyboardCues() {
  BOOL on = FALSE;
  return SystemParametersInfoW(SPI_GETKEYBOARDCUES, 0, &on, 0) && on;
}

std::optional<std::string> appJson(Machine& m) {
  std::string roaming = m.host->RoamingAppData();
  if (roaming.empty()) return std::nullopt;
  auto text = m.fs->ReadFile(roaming + "\\NUMIR\\app.json");
  if (!text) return std::nullopt;
  return *text;
}

int runWizard(const std::vector<std::string>& args, Machine& m) {
  const std::string qa_page = argValue(args, "--qa-page", "");
  const bool walk = hasSwitch(args, "--qa-walk");
  if (qa_page.empty() && !walk && !firstInstance()) return 0;
  const bool removing = hasSwitch(args, "--uninstall") || (qa_page.size() >= 9 && qa_page.substr(0, 9) == "uninstall");
  const std::string retry = hasSwitch(args, "--retry") ? "rules" : hasSwitch(args, "--retry=stuck") ? "stuck" : "";
  const std::string theme = argValue(args, "--qa-theme", "");
  if (theme == "dark" || theme == "light") {
    windowsui::SetThemeMode(theme);
  } else {
    windowsui::SyncSystemTheme();
  }
  int h = 452;
  if (hasSwitch(args, "--qa-compact") || (qa_page.empty() && tightScreen())) h = 400;
  uintptr_t icon = windowsui::LoadProgramIcon(32);
  auto made = windowsui::NewDialogWindow("NumirSetupWindow", WizardTitle(removing), 680, h, icon);
  if (!made) {
    windowsui::MessageBox("NUMIR", typeset(English() ? "Could not open the setup window." : "Не удалось открыть окно установки."), true);
    return 0;
  }
  windowsui::Window& w = **made;
  HWND hwnd = HWND(windowsui::WindowHandle(w));
  w.SetAppIcons(1);
  if (w.Size().second < h) {
    h = 400;
    w.QAClientSize(680, 400);
    centreOnWork(hwnd);
  }
  wizardRun* run = nullptr;
  wizardHooks hooks = wizardRun::hooksFor(&run);
  hooks.cursorIn = [hwnd, &w](windowsui::Rect r) {
    POINT p;
    if (!GetCursorPos(&p) || !ScreenToClient(hwnd, &p)) return false;
    double s = w.Scale();
    double x = p.x / s, y = p.y / s;
    return r.X <= x && x < r.X + r.W && r.Y <= y && y < r.Y + r.H;
  };
  wizard wz(&w, base::SystemClock(), hooks);
  wz.icon = icon;
  wz.h = h;
  wz.removing = removing;
  wz.qa = !qa_page.empty();
  wz.retry = retry;
  wz.kbd = keyboardCues();
  int64_t payload_bytes = 0;
  for (const auto& [name, bytes] : payloadFiles()) payload_bytes += int64_t(bytes.size());
  int64_t own = 0;
  if (auto self = m.host->OwnExecutable()) {
    if (auto st = m.fs->Stat(*self)) own = st->size;
  }
  {
    std::lock_guard<std::mutex> lock(wz.mu);
    wz.facts.Dir = DefaultDir(*m.host);
    wz.facts.NeedMB = needMB(payload_bytes, own);
  }
  WinWizard sys(m, w);
  wizardRun r(wz, sys, base::SystemClock(), walk);
  run = &r;
  w.OnClose = [&r] { return r.onClose(); };
  w.OnBack = [&r] { r.onEscape(); };
  w.OnTick = [&r] { r.drain(); };
  w.Tick(100);
  w.CaptionInk = [] { return std::pair<Colorref, bool>{pp().TextPrimary, highContrast()}; };
  if (qa_page.empty()) {
    firstInputs in;
    in.removing = removing;
    in.retry = retry;
    in.payload = PayloadComplete(payloadFiles());
    in.windows = checkWindows(systemVersion(), nativeMachine());
    in.installed = m.engine.regString(Hive::kMachine, kUninstallKey, "DisplayVersion");
    {
      std::lock_guard<std::mutex> lock(wz.mu);
      in.facts = wz.facts;
    }
    r.first(in);
  } else {
    r.qaShow(qa_page);
  }
  w.Show();
  auto done = w.Run();
  if (!done) windowsui::MessageBox("NUMIR", done.error().message(), true);
  return 0;
}

}  // namespace

int main() {
  // Before anything loads a library: later loads come from the system folder only.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The uninstaller is copied from this image and the elevated half starts from its path:
  // from here on nobody may replace it. A failure shows when the image is read.
  (void)HoldOwnImage();
  std::vector<std::string> args = Args();
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("%s\n", NUMIR_VERSION);
    return 0;
  }
  Machine m;
  SetLanguage(setupLanguage(args, appJson(m), uiLanguage()));
  const bool silent = hasSwitch(args, "--silent");
  WinHalf half(m);
  switch (chooseRole(args)) {
    case Role::kInstallHalf:
      return runHeadless(args, false, silent, half);
    case Role::kRemovalHalf:
      return runHeadless(args, true, silent, half);
    case Role::kSilentRemoval:
      return silentRemoval(args, half);
    case Role::kWizard:
      break;
  }
  return runWizard(args, m);
}
