// The app record and its start-up: one instance per session, the preferences, theme and
// language, the window, the first status, the poller, and the close and show handlers. The
// system and the toolkit are reached through Shell, so that start-up runs here as on Windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-app/core/home_page.h"
#include "cmd/numir-app/core/prefs.h"
#include "cmd/numir-app/draw/home_geometry.h"
#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/link/service.h"
#include "cmd/numir-app/motion/anim.h"
#include "cmd/numir-app/motion/calm_app.h"
#include "cmd/numir-app/motion/chime.h"
#include "cmd/numir-app/motion/intro.h"
#include "cmd/numir-app/motion/pacing.h"
#include "cmd/numir-app/motion/pulse.h"
#include "cmd/numir-app/status/layout_key.h"
#include "cmd/numir-app/status/model.h"
#include "cmd/numir-app/text/quantities.h"
#include "cmd/numir-app/tray/tray_app.h"
#include "cmd/numir-app/tray/tray_model.h"
#include "cmd/numir-app/update/updater.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/windowsui/text.h"
#include "internal/windowsui/tray.h"
#include "internal/windowsui/window.h"

namespace numir::app {

inline constexpr std::string_view kWindowClass = "NumirAppWindow";
inline constexpr std::string_view kTitle = "NUMIR";
inline constexpr std::string_view kAppUserModelID = "QuilloLabs.NUMIR";
// The per-session name of the single-instance lock.
inline constexpr std::string_view kInstanceLock = "Local\\NumirAppWindow";
// How long a second start waits for the first one's window.
inline constexpr base::Duration kSecondStartWait = 2 * base::Second;
// What a second start says when the lock is held but no window answered in kSecondStartWait:
// the first is starting or closing, or, with a holder named, another account's program holds
// the name.
std::string secondStartText(std::string_view holder, bool russian);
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

// What start-up asks of the system and the toolkit; the notification area's part is the
// tray's (trayShell).
class Shell : public trayShell {
 public:
  virtual ~Shell() = default;
  virtual void setAppUserModelID(std::string_view id) = 0;
  // The per-session lock; false when another start holds it.
  virtual bool takeInstanceLock(std::string_view name) = 0;
  // Who holds the lock when it is not this user's: the account that made it ("" when it is
  // this user's or cannot be told).
  virtual std::string instanceLockHolder(std::string_view name) = 0;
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
  virtual void setTick(int ms) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Exists, visible and not minimised.
  virtual bool windowShown() = 0;
  virtual bool windowVisible() = 0;
  // The frame follows the palette.
  virtual void applyFrameTheme() = 0;
  // None without a window, while it is moved or sized, or when it is minimised.
  virtual std::optional<placed> placement() = 0;
  virtual base::Status run() = 0;
  virtual void messageBox(std::string_view text) = 0;
  virtual void openURL(std::string_view url) = 0;
  // Unicode text on the clipboard; false when it could not be put there.
  virtual bool copyText(std::string_view text) = 0;
  // Ends the window, and with it the message loop.
  virtual void destroyWindow() = 0;
  // The system's offset from UTC in minutes, and whether it is known.
  virtual std::pair<int, bool> zoneOffsetMinutes() = 0;
  // Runs fn on the window thread; false when the window is gone.
  virtual bool post(std::function<void()> fn) = 0;
  // The page: the ordered area list and the content height (clears hover, press and focus).
  virtual void setContent(std::vector<windowsui::AreaPtr> areas, int content_height) = 0;
  virtual void scrollTo(int y) = 0;
  virtual void repaintLive() = 0;
  virtual void forgetHoverPictures() = 0;
  virtual std::pair<int, int> clientSize() = 0;
  virtual double scale() = 0;
  // Height of the text wrapped to the width, and its one-line width, in logical px.
  virtual int measureText(int width, std::string_view text, const windowsui::TextStyle& st) = 0;
  virtual double measureWidth(std::string_view text, const windowsui::TextStyle& st) = 0;
  // The keyboard focus among the page's areas, and the pointer in content coordinates while it
  // is over the window; a shell without them has no focus and no pointer.
  virtual bool isFocused(const windowsui::AreaPtr&) { return false; }
  virtual void focusArea(const windowsui::AreaPtr&) {}
  virtual std::optional<windowsui::PointF> pointer() { return std::nullopt; }
};

// Screens: home, the help list, settings, a help article.
inline constexpr int kScreenHome = 0, kScreenHelp = 1, kScreenSettings = 2, kScreenArticle = 4;
inline constexpr int kTopBarHeight = 56;
// The text-measure cache starts again empty at this size.
inline constexpr size_t kTextMemoCap = 4096;

// The address behind the contact card, and the website's download page.
inline constexpr std::string_view kSupportEmail = "support@numir.app";
inline constexpr std::string_view kDownloadURL = "https://numir.app/download/";

// What the pages and the home map provide; an empty function is a part not there.
struct pageParts {
  std::function<pageOut(int w, int h, bKind kind, const view& v)> home;
  std::function<pageOut(int w, int h, const view& v)> help, settings;
  // Folds an unfolded notice (it lays the page out again); false when none was unfolded.
  std::function<bool()> foldNotice;
  // The map shows the world level with a group bead, so the level switch is there.
  std::function<bool()> groupBead;
  std::function<bool()> mapFocused;
  std::function<void(bool world)> switchLevel;
  std::function<void(int segment)> focusSwitch;
  // The country of the focused map door (empty for none), and giving it the focus again.
  std::function<std::string()> focusedBeadISO;
  std::function<void(const std::string& iso)> refocusBead;
  std::function<void(const view& v)> noticeSync;
  std::function<std::string()> noticeSig;
  // The notice card's fade keeps frames coming; a frame adds its box to the repaint.
  std::function<bool()> noticeFading;
  std::function<void(std::vector<Rect>& into)> noticeFrame;
  // The tab changed: the report's flags and the settings sub-page are cleared.
  std::function<void()> tabChanged;
  // Esc on a settings sub-page closes it; false when none was open.
  std::function<bool()> closeSubPage;
  // Cancels and joins the pages' own tasks (the notice's follow, the report).
  std::function<void()> stop;
};

struct mapMemo;
class App;
class doorLayers;
// The program's pages beyond start-up: the home page with the map's parts over the level
// decision kept in memo, which must outlive the app.
void wireProgram(App& app, mapMemo& memo, base::Clock& clock);
// The help and settings pages, the notice card and the support report.
void wirePages(App& app, base::Clock& clock);

// The fixed zone a changed system offset needs: none while it equals the local zone's.
std::optional<int> zoneFor(int minutes, bool known, base::Time now);

// Sends the choice ("auto" or a listed id) to the service and rebuilds the page.
void selectPlace(App& a, std::string_view id);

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
  // The system's dark setting flipped.
  void onTheme();
  // Forgets the key so that the page is built again.
  void refreshLayout();
  // The window's size changed: one page build for every size change that reaches the window
  // thread before it gets back to its queue (a drag sends one per step).
  void onResize();
  // Stops the tasks that use the record: the poller first, joined, then the updater's.
  void shutdown();

  // The page.
  void setPages(pageParts p) { pages_ = std::move(p); }
  // The parts as set, for wiring that adds to them.
  pageParts& pageWiring() { return pages_; }
  // A home without its own user-start and auto hooks tells the connect sound and gives the
  // route back itself; without its own update hooks it asks the updater.
  void setHome(homeParts h) {
    home_.setParts(std::move(h));
    homeDefaults();
  }
  homePage& home() { return home_; }
  void userStartedConnect() { chime_->userStartedConnect(); }
  void toggleSound() { chime_->toggleSound(); }
  connectChime& chime() { return *chime_; }
  // The system that plays the chime, living as long as the process; without one (tests)
  // nothing is played or asked.
  void setSoundSystem(soundSystem& sys) { sound_sys_ = &sys; }
  // The door layer's state: its memo, the chosen level and the level fade.
  doorLayers& doors() { return *doors_; }
  // The home page's current map scene, or none.
  scenePtr homeScene();
  double textWidth(std::string_view text, const windowsui::TextStyle& st) { return shell_.measureWidth(text, st); }
  void setUpdater(updaterHooks u) { upd_ = std::move(u); }
  // On the window thread after the updater changed: the update balloon once per build while
  // the window is hidden, and a rebuild of the page at the next status.
  void updateChanged();
  // The update-required row's information cards: the installer's size and the release note.
  std::vector<cardSpec> updateCards(const view& v);
  void rebuild();
  std::vector<windowsui::AreaPtr> topBar(int width, bool scrolls);
  void goTab(int t);
  void openArticle(std::string id);
  // Esc.
  void back();
  int measureText(int width, std::string_view text, const windowsui::TextStyle& st);
  double scale() { return shell_.scale(); }
  int textH(int width, std::string_view text, const windowsui::TextStyle& st);
  int balanced(int width, std::string_view text, const windowsui::TextStyle& st);

  // The notification area: its icon, tip and balloons.
  appTray& tray() { return tray_; }
  void onTray(bool right);
  // A balloon was clicked: an update balloon of the last 2 minutes opens Settings, another
  // balloon Home; an old click follows the updater.
  void onTrayNotice();
  void onMenu(int id);
  void windowOpened();
  void onTimeChange();
  // Hands the status to the window thread; the updater's change goes with it.
  void postStatus();
  // The updater's state changed (from any of its tasks).
  void markUpdateDirty();
  // The display and energy-saver state the window hears of.
  void onPowerSettings(bool display_on, bool saver_on);
  // A frame of the frame timer, and the UI tick.
  void frame();
  void tick();
  void syncAnim();
  // The calm motion answers the ports it owns that p leaves empty, and the scene painter's
  // (setScenePorts) the ones it gives.
  void setAnimPorts(animPorts p);
  // The scene painter's answers to the animation state; they outlast later setAnimPorts.
  // Before start: the animation state is made anew.
  void setScenePorts(animPorts p);
  animState& anim() { return *anim_; }
  calmMotion& calm() { return *calm_; }
  pulseMotion& pulse() { return *pulse_; }
  framePower& power() { return *power_; }
  splashRun& splash() { return *first_; }
  // The pacer's system; without one no frame is ever woken.
  void setPaceSystem(paceSystem& sys);
  void onWindowPos() { power_->onWindowPos(); }
  void onActivate() { power_->checkSeen(std::nullopt); }
  // The automatic route click: the route choice goes back to the service.
  void autoClick();

  // What the pages' wiring reaches of the shell, the updater and the saved settings.
  bool post(std::function<void()> fn) { return shell_.post(std::move(fn)); }
  void openURL(std::string_view url) { shell_.openURL(url); }
  bool copyText(std::string_view text) { return shell_.copyText(text); }
  void focusArea(const windowsui::AreaPtr& a) { shell_.focusArea(a); }
  bool windowShown() { return window_ && shell_.windowShown(); }
  const updaterHooks& updater() const { return upd_; }
  const std::vector<std::string>& dismissedNotices() const { return start_prefs_.dismissed_notices; }
  void saveDismissed(std::vector<std::string> keys) {
    start_prefs_.dismissed_notices = std::move(keys);
    savePrefs();
  }

  // The time, in the zone the time-change handler keeps, else in the local zone.
  base::Time now();
  zoneFn zone();
  const firstRunFacts& firstRun() const { return first_run_; }
  // Bounds the poller's waits so that a manual clock moved by a test is seen.
  void setPollRecheckForTesting(base::Duration d) { poll_recheck_ = d; }

  const std::string& themeMode() const { return theme_mode_; }
  const std::string& langMode() const { return lang_mode_; }
  const std::string& effectiveLang() const { return lang_; }
  const std::string& mapLevel() const { return map_level_; }
  // The level switch's choice ("world", "europe" or empty).
  void setMapLevel(std::string level);
  bool trayHintShown() const { return tray_hint_shown_; }
  bool reduce() const { return reduce_; }
  bool autostart() const { return autostart_; }
  bool sysRU() const { return sys_ru_; }
  int tickMs() const { return tick_ms_; }
  int screen() const { return screen_; }
  int tab() const { return tab_; }
  const std::string& articleID() const { return article_id_; }
  bool routePick() const { return route_pick_; }
  void setRoutePick(bool on) { route_pick_ = on; }
  // When the service's phase last changed.
  base::MonoTime phaseAt() const { return phase_at_; }
  int subPage() const { return sub_page_; }
  const std::vector<windowsui::AreaPtr>& areas() const { return areas_; }
  size_t textMemoSize() const { return text_memo_.size(); }
  bool displayOn() const { return display_on_; }
  bool saverOn() const { return saver_on_; }
  bool pollerOn() const { return poller_ != nullptr; }
  base::Duration pollEvery() const { return base::Duration(poll_every_.load()); }
  ServiceLink& link() { return link_; }
  Poller* poller() { return poller_.get(); }
  const sessionMeter& meter() const { return meter_; }

 private:
  std::string prefsFile();
  bKind kindOf(const view& v);
  std::string updPhase() const { return upd_.phase ? upd_.phase() : std::string(); }
  void homeDefaults();

  Shell& shell_;
  base::Clock& clock_;
  ServiceLink link_;
  homePage home_;
  bool window_ = false;
  bool tray_hint_shown_ = false;
  std::string theme_mode_ = "system", lang_mode_ = "system", lang_ = "en", map_level_;
  bool sys_ru_ = false, reduce_ = false, autostart_ = false;
  base::MonoTime started_{};
  int tick_ms_ = 500;
  int screen_ = 0, tab_ = 0;
  std::string article_id_;
  bool route_pick_ = false;
  int sub_page_ = 0;
  bool report_saved_ = false, report_sent_ = false;
  std::vector<windowsui::AreaPtr> areas_;
  pageParts pages_;
  updaterHooks upd_;
  std::atomic<bool> upd_dirty_{false};
  using textKey = std::tuple<int, std::string, double, bool, bool, bool, double, int, int, double, double>;
  std::map<textKey, int> text_memo_;
  appTray tray_;
  // A zone of our own while the system's offset differs from the process's local zone.
  std::optional<int> zone_offset_s_;
  firstRunFacts first_run_;
  bool display_on_ = true, saver_on_ = false;
  std::string phase_seen_;
  base::MonoTime phase_at_{};
  sessionMeter meter_;
  std::optional<std::string> place_key_;
  // The last restored rectangle seen: the shell has none while minimised or being sized, and a
  // save then keeps this one.
  std::optional<placed> last_place_;
  std::string last_layout_;
  bool resize_posted_ = false, resize_at_frame_ = false, resize_due_ = false;
  prefs start_prefs_;
  std::atomic<int64_t> poll_every_{0};
  std::optional<base::Duration> poll_recheck_;
  std::unique_ptr<Poller> poller_;
  // Before the animation state, whose ports call it, so that it goes after it.
  std::unique_ptr<calmMotion> calm_;
  std::unique_ptr<pulseMotion> pulse_;
  noPaceSystem no_pace_;
  paceSystem* pace_sys_ = &no_pace_;
  std::unique_ptr<splashRun> first_;
  std::unique_ptr<connectChime> chime_;
  soundSystem* sound_sys_ = &silentSound();
  // The window's repaint and paint-at-once, from the animation's ports.
  std::function<void(Rect)> repaint_rect_;
  std::function<void()> paint_now_;
  // Paints at an opacity of the first-run intro: nothing at 0, plainly at 1.
  void splashLayer(Canvas& c, double opacity, const std::function<void()>& paint);
  void repaintRect(Rect r) {
    if (repaint_rect_) repaint_rect_(r);
  }
  std::unique_ptr<framePower> power_;
  // The ports setAnimPorts was last given, and the scene painter's.
  animPorts ports_in_, scene_ports_;
  std::unique_ptr<animState> anim_;
  // Its hooks reach the animation and the pulse, so it goes first.
  std::unique_ptr<doorLayers> doors_;
};

}  // namespace numir::app
