// The app record and its start-up: one instance per session, the preferences, theme and
// language, the window, the first status, the poller, and the close and show handlers. The
// system and the toolkit are reached through Shell, so that start-up runs here as on Windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-app/b_model.h"
#include "cmd/numir-app/lang.h"
#include "cmd/numir-app/layout.h"
#include "cmd/numir-app/prefs.h"
#include "cmd/numir-app/service.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace numir::app {

inline constexpr std::string_view kWindowClass = "NumirAppWindow";
inline constexpr std::string_view kTitle = "NUMIR";
inline constexpr std::string_view kAppUserModelID = "QuilloLabs.NUMIR";
// The per-session name of the single-instance lock.
inline constexpr std::string_view kInstanceLock = "Local\\NumirAppWindow";
// How long a second start waits for the first one's window.
inline constexpr base::Duration kSecondStartWait = 2 * base::Second;
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "NUMIR";
inline constexpr std::string_view kStartupReason = "запуск приложения";

// "<exe>" --tray, and the byte size the registry stores for it (UTF-16 with the zero).
std::string runValueText(std::string_view exe);
uint32_t runValueSize(std::u16string_view data);

bool hasTrayFlag(const std::vector<std::string>& args);

struct placed {
  int x = 0, y = 0, w = 0, h = 0;
  bool maximised = false;
  friend bool operator==(const placed&, const placed&) = default;
};

struct windowSpec {
  std::string cls, title;
  int w = 960, h = 640, min_w = 880, min_h = 464;
};

// What start-up asks of the system and the toolkit.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void setAppUserModelID(std::string_view id) = 0;
  // The per-session lock; false when another start holds it.
  virtual bool takeInstanceLock(std::string_view name) = 0;
  // Waits up to `wait` for a top-level window of the class and posts it the show message;
  // false when none appeared.
  virtual bool showRunning(std::string_view cls, base::Duration wait) = 0;
  virtual void readSystemDark() = 0;
  // The roaming application-data folder; empty when it cannot be determined.
  virtual std::string roamingFolder() = 0;
  virtual bool systemIsRussian() = 0;
  virtual bool reduceMotion() = 0;
  virtual bool autostartOn() = 0;
  virtual void setThemeMode(std::string_view mode) = 0;
  virtual base::Status createWindow(const windowSpec& spec) = 0;
  virtual void setPlacement(const placed& p) = 0;
  virtual base::Status addTrayIcon(std::string_view tip) = 0;
  virtual void setTick(int ms) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Exists, visible and not minimised.
  virtual bool windowShown() = 0;
  // None without a window, while it is moved or sized, or when it is minimised.
  virtual std::optional<placed> placement() = 0;
  virtual base::Status run() = 0;
  virtual void messageBox(std::string_view text) = 0;
  virtual void notify(std::string_view title, std::string_view text) = 0;
  virtual void dropTrayIcons() = 0;
  // Runs fn on the window thread; false when the window is gone.
  virtual bool post(std::function<void()> fn) = 0;
  // The page: built again when its layout key changed, else only its live numbers repainted.
  virtual void rebuildPage(const view& v, bKind kind) = 0;
  virtual void repaintLive() = 0;
  virtual std::pair<int, int> clientSize() = 0;
};

class App {
 public:
  App(Shell& shell, base::Clock& clock, Transport transport);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up steps; returns when the message loop ends (0 in every case).
  int start(const std::vector<std::string>& args);
  // Closing only hides: the tray hint once ever, a save every time.
  bool onClose();
  void onShowState();
  void savePrefs();
  void applyStatus();
  void retick();
  // A user command from the window thread.
  void verb(std::string_view op, std::string_view reason);
  // The main button's commands (1 connect, 2 disconnect, 3 ask again).
  void onPower(int action);
  void setTheme(std::string_view mode);
  void setLang(std::string_view mode);
  // Forgets the key so that the page is built again.
  void refreshLayout();
  // Stops the tasks that use the record: the poller first, joined.
  void shutdown();
  // Bounds the poller's waits so that a manual clock moved by a test is seen.
  void setPollRecheckForTesting(base::Duration d) { poll_recheck_ = d; }

  const std::string& themeMode() const { return theme_mode_; }
  const std::string& langMode() const { return lang_mode_; }
  const std::string& effectiveLang() const { return lang_; }
  const std::string& mapLevel() const { return map_level_; }
  bool trayHintShown() const { return tray_hint_shown_; }
  bool reduce() const { return reduce_; }
  bool autostart() const { return autostart_; }
  bool sysRU() const { return sys_ru_; }
  int tickMs() const { return tick_ms_; }
  int screen() const { return screen_; }
  bool pollerOn() const { return poller_ != nullptr; }
  base::Duration pollEvery() const { return base::Duration(poll_every_.load()); }
  ServiceLink& link() { return link_; }
  Poller* poller() { return poller_.get(); }
  const sessionMeter& meter() const { return meter_; }

 private:
  std::string prefsFile();
  bKind kindOf(const view& v);

  Shell& shell_;
  base::Clock& clock_;
  ServiceLink link_;
  bool window_ = false;
  bool tray_hint_shown_ = false;
  std::string theme_mode_ = "system", lang_mode_ = "system", lang_ = "en", map_level_;
  bool sys_ru_ = false, reduce_ = false, autostart_ = false;
  base::MonoTime started_{};
  int tick_ms_ = 500;
  int screen_ = 0;
  std::string phase_seen_;
  base::MonoTime phase_at_{};
  sessionMeter meter_;
  std::optional<std::string> place_key_;
  std::string last_layout_;
  prefs start_prefs_;
  std::atomic<int64_t> poll_every_{0};
  std::optional<base::Duration> poll_recheck_;
  std::unique_ptr<Poller> poller_;
};

}  // namespace numir::app
