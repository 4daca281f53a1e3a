/*
 * Ties the window shell, the service link and the home screen's motion, sound, door and power
 * helpers into one application object. The constructor wires the helpers through closures that
 * read the App's members when called, and start then loads preferences, creates the window and
 * runs the message loop. Events and service answers lead to applyStatus, which takes one snapshot
 * of the link, updates the tray and notices, and rebuilds the page only when its layout key has
 * changed. retick derives the timer and polling intervals from the same state, and background work
 * returns to the window thread through postStatus.
 */
#include "cmd/numir-app/core/app.h"

#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/tray/tray_model.h"
#include "internal/base/format.h"
#include "internal/base/local_time.h"

namespace numir::app {

// The quotes keep a path with spaces as one argument, and the flag is the one hasTrayFlag looks
// for: C:\My Apps\a.exe becomes "C:\My Apps\a.exe" --tray.
std::string runValueText(std::string_view exe) { return "\"" + std::string(exe) + "\" --tray"; }

// Counts bytes, not characters, and includes the terminating null: 10 UTF-16 units give (10 + 1) *
// 2 = 22.
uint32_t runValueSize(std::u16string_view data) { return static_cast<uint32_t>((data.size() + 1) * 2); }

// Starts at index 1 because the first element is taken as the program's own path. The match is
// exact, so "--tray=1" does not count.
bool hasTrayFlag(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--tray") return true;
  }
  return false;
}

// anim_ starts with empty ports because its real ones need helpers that are built further down.
// The closures below use power_, first_, chime_ and others that are still null here, so none of
// them may be called before its target exists. The last three calls of the body finish the wiring.
App::App(Shell& shell, base::Clock& clock, Transport transport)
    : shell_(shell),
      clock_(clock),
      link_(clock, std::move(transport), "en"),
      home_(*this, clock),
      tray_(shell, [this] { return now(); }),
      anim_(std::make_unique<animState>(clock, animPorts{})) {
  calmHost h;
  h.scene = [this] { return anim_->scene(); };
  h.animStart = [this] { return anim_->animStart(); };
  h.animating = [this] { return anim_->animating(); };
  h.moving = [this] { return anim_->moving({window_, screen_ == kScreenHome, reduce_}); };
  h.reduce = [this] { return reduce_; };
  h.window = [this] { return window_; };
  h.home = [this] { return screen_ == kScreenHome; };
  h.shown = [this] { return window_ && shell_.windowShown(); };
  // No placement while the window is minimised, moved or sized.
  h.inView = [this] { return window_ && screen_ == kScreenHome && shell_.windowShown() && shell_.placement(); };
  h.occluded = [this] { return power_->pw().occluded; };
  h.displayOff = [this] { return power_->pw().displayOff; };
  h.saver = [this] { return power_->pw().saver; };
  h.pace = [this](int fps) { power_->pace(fps); };
  h.animFPS = [this] { return power_->animFPS(); };
  h.splashOn = [this] { return first_->splashOn(); };
  h.userConnectAt = [this] { return chime_->userConnectAt(); };
  h.started = [this] { return started_; };
  // A default MonoTime means that applyStatus has not recorded a phase change yet. It is reported
  // as "no time" so that it is not taken for a real instant.
  h.phaseAt = [this]() -> std::optional<base::MonoTime> {
    if (phase_at_ == base::MonoTime{}) return std::nullopt;
    return phase_at_;
  };
  h.syncAnim = [this] { syncAnim(); };
  h.hasLiveRects = [this] { return !home_.liveRects().empty(); };
  h.markLiveDue = [this] { anim_->markLiveDue(); };
  h.repaintLive = [this] { anim_->repaintLive(); };
  h.pulseOn = [this](base::MonoTime now) { return pulse_->pulseOn(now); };
  h.levelFading = [this] { return doors_ && doors_->levelFrom() != nullptr; };
  h.selFading = [this] { return scene_ports_.selFading && scene_ports_.selFading(); };
  h.noticeFading = [this] { return pages_.noticeFading && pages_.noticeFading(); };
  calm_ = std::make_unique<calmMotion>(clock, std::move(h));
  pulseHost ph;
  ph.reduce = [this] { return reduce_; };
  ph.syncAnim = [this] { syncAnim(); };
  ph.scene = [this] { return anim_->scene(); };
  ph.accent = [] { return tok().accent; };
  pulse_ = std::make_unique<pulseMotion>(clock, std::move(ph));
  firstHost fh;
  fh.window = [this] { return window_; };
  fh.visible = [this] { return window_ && shell_.windowVisible(); };
  fh.home = [this] { return screen_ == kScreenHome; };
  fh.reduce = [this] { return reduce_; };
  fh.slow = [this] {
    const auto& software = home_.parts().softwareRendering;
    return pace_sys_->remoteSession() || (software ? software() : softwareRendering());
  };
  fh.desiredOn = [this] { return link_.snap().st.desiredOn; };
  fh.facts = [this] { return first_run_; };
  // Calls rebuild directly instead of going through applyStatus. Clearing the key also makes the
  // next applyStatus build again, since the key it compares with is gone.
  fh.rebuild = [this] {
    last_layout_.clear();
    rebuild();
  };
  fh.savePrefs = [this] { savePrefs(); };
  fh.syncAnim = [this] { syncAnim(); };
  fh.scene = [this] { return anim_->scene(); };
  fh.repaintRect = [this](Rect r) { repaintRect(r); };
  fh.paintNow = [this] {
    if (paint_now_) paint_now_();
  };
  first_ = std::make_unique<splashRun>(clock, std::move(fh));
  soundHost sh;
  sh.scene = [this] { return anim_->scene(); };
  sh.moving = [this] { return anim_->moving({window_, screen_ == kScreenHome, reduce_}); };
  sh.window = [this] { return window_; };
  sh.shown = [this] { return window_ && shell_.windowShown(); };
  sh.soundOffAtStart = [this] { return first_run_.soundOffAtStart; };
  sh.notificationState = [this] { return sound_sys_->notificationState(); };
  sh.notificationMode = [] { return notificationMode(); };
  sh.prepare = [this] { prepareConnectSound(*sound_sys_); };
  sh.play = [this] { playConnectSound(*sound_sys_); };
  sh.savePrefs = [this] { savePrefs(); };
  sh.refreshLayout = [this] { refreshLayout(); };
  chime_ = std::make_unique<connectChime>(clock, std::move(sh));
  doorHost dh;
  dh.snap = [this] { return link_.snap(); };
  dh.reduceMotion = [this] { return reduce_; };
  dh.noticeOverlay = [this]() -> std::optional<Rect> {
    return home_.parts().noticeOverlay ? home_.parts().noticeOverlay() : std::nullopt;
  };
  // The layer knows its areas by address; the shell's focus is kept by the page's own pointers.
  dh.hasFocus = [this](const windowsui::Area* a) {
    if (!a || !window_) return false;
    for (const auto& p : areas_)
      if (p.get() == a) return shell_.isFocused(p);
    return false;
  };
  dh.focusArea = [this](const windowsui::AreaPtr& a) {
    if (a && window_) shell_.focusArea(a);
  };
  dh.areas = [this] { return areas_; };
  dh.scene = [this] { return homeScene(); };
  dh.refreshLayout = [this] { refreshLayout(); };
  dh.setMapLevel = [this](const std::string& l) { map_level_ = l; };
  dh.savePrefs = [this] { savePrefs(); };
  dh.selectPlace = [this](const std::string& id) {
    if (home_.parts().selectPlace) {
      home_.parts().selectPlace(id);
    } else {
      numir::app::selectPlace(*this, id);
    }
  };
  dh.verb = [this](std::string_view op, std::string_view reason) { verb(op, reason); };
  // The action comes from a snapshot taken at the moment of the press, not from the one the page
  // was built with, so a phase that has changed since then decides what happens.
  dh.powerAction = [this] {
    view now = link_.snap();
    onPower(homeViewFor(now.reachable, numir::app::lang(now.l), base::Duration(0), now.st).action);
  };
  dh.startPulseAt = [this](windowsui::PointF p, const std::string& iso) { pulse_->startPulseAt(iso, p.X, p.Y); };
  dh.pulseFollow = [this] { pulse_->pulseFollow(); };
  dh.clearRoutePick = [this] { route_pick_ = false; };
  dh.userStartedConnect = [this] {
    if (home_.parts().userStartedConnect) home_.parts().userStartedConnect();
  };
  dh.pointer = [this]() -> std::optional<windowsui::PointF> {
    if (!window_) return std::nullopt;
    return shell_.pointer();
  };
  dh.measure = [this](std::string_view text, const windowsui::TextStyle& st) { return shell_.measureWidth(text, st); };
  doors_ = std::make_unique<doorLayers>(std::move(dh), clock);
  homeDefaults();
  // setAnimPorts comes last: it calls calm_->fill, and its defaults reach into power_, first_,
  // chime_ and pulse_.
  setPaceSystem(no_pace_);
  setAnimPorts({});
}

// Replaces the frame pacing. The old framePower is set to pace 0 before it goes, and the new one
// is given the last known display and saver states, which it would otherwise learn only at the
// next change. The closures hold sys by reference, so it must outlive power_.
void App::setPaceSystem(paceSystem& sys) {
  if (power_) power_->pace(0);
  pace_sys_ = &sys;
  powerHost h;
  h.window = [this] { return window_; };
  h.shown = [this] { return window_ && shell_.windowShown(); };
  h.occludedNow = [&sys] { return sys.windowOccluded(); };
  h.setUnseen = [&sys](bool unseen) { sys.setUnseen(unseen); };
  h.syncAnim = [this] { syncAnim(); };
  h.wantsMotion = [this] { return anim_->wantsMotion({window_, screen_ == kScreenHome, reduce_}); };
  h.animating = [this] { return anim_->animating(); };
  h.liveDue = [this] { return anim_->liveDue(); };
  h.repaintLive = [this] { anim_->repaintLive(); };
  power_ = std::make_unique<framePower>(clock_, sys, std::move(h));
  power_->onPowerSettings(display_on_, saver_on_);
}

// Fills only the empty slots, so a part that was set earlier keeps its own function. The closures
// test upd_ when they are called, so the updater may be attached later; without one the version is
// empty and startUpdate does nothing.
void App::homeDefaults() {
  homeParts& h = home_.parts();
  if (!h.userStartedConnect) h.userStartedConnect = [this] { userStartedConnect(); };
  if (!h.autoClick) h.autoClick = [this] { autoClick(); };
  if (!h.manifestVersion) {
    h.manifestVersion = [this] { return upd_.snapshot ? upd_.snapshot().manifest.Version : std::string(); };
  }
  if (!h.startUpdate) {
    h.startUpdate = [this] {
      if (upd_.start) upd_.start([this] { markUpdateDirty(); });
    };
  }
  if (!h.updateCards) h.updateCards = [this](const view& v) { return updateCards(v); };
}

void App::autoClick() {
  autoClickHost h;
  h.snap = [this] { return link_.snap(); };
  h.kind = [this](const view& v) { return kindOf(v); };
  h.userStartedConnect = home_.parts().userStartedConnect;
  h.selectPlace = home_.parts().selectPlace;
  h.refreshLayout = [this] { refreshLayout(); };
  numir::app::autoClick(route_pick_, h);
}

// Applies the caller's ports again after the change, because the merged set inside anim_ still
// holds functions from the previous scene ports.
void App::setScenePorts(animPorts p) {
  scene_ports_ = std::move(p);
  setAnimPorts(ports_in_);
}

// Merges the ports by precedence: what the caller gave, then the scene's, then calm_'s, then the
// App's own defaults. ports_in_ keeps the caller's set as it came, before any filling, so that
// setScenePorts can repeat the merge without mistaking old defaults for the caller's choice.
void App::setAnimPorts(animPorts p) {
  ports_in_ = p;
  animPorts mine;
  calm_->fill(mine);
  auto take = [](auto& slot, auto& from) {
    if (!slot) slot = std::move(from);
  };
  // A copy, because take moves functions out of its source and scene_ports_ must stay whole for
  // the next merge and for the selFading closure of calm_.
  animPorts scene = scene_ports_;
  take(p.movingRectsInto, scene.movingRectsInto);
  take(p.handOver, scene.handOver);
  take(p.bounds, scene.bounds);
  take(p.levelFadeNow, scene.levelFadeNow);
  take(p.selFading, scene.selFading);
  take(p.motionAt, mine.motionAt);
  take(p.phaseOf, mine.phaseOf);
  take(p.newSceneCalm, mine.newSceneCalm);
  take(p.humpOnly, mine.humpOnly);
  take(p.frameRate, mine.frameRate);
  take(p.setPace, mine.setPace);
  take(p.calmTick, mine.calmTick);
  if (!p.noticeFading) p.noticeFading = [this] { return pages_.noticeFading && pages_.noticeFading(); };
  if (!p.noticeFrame) {
    p.noticeFrame = [this](std::vector<Rect>& into, double) {
      if (pages_.noticeFrame) pages_.noticeFrame(into);
    };
  }
  if (!p.arrivalSound) p.arrivalSound = [this] { chime_->arrivalSound(); };
  if (!p.soundStopped) p.soundStopped = [this] { chime_->soundStopped(); };
  if (!p.soundTick) p.soundTick = [this](double phase) { chime_->soundTick(phase); };
  if (!p.splashOn) p.splashOn = [this] { return first_->splashOn(); };
  if (!p.firstRunTick) p.firstRunTick = [this] { first_->firstRunTick(); };
  if (!p.splashFrame) p.splashFrame = [this] { first_->splashFrame(); };
  // Both are copied before p is moved into anim_ below. They are the caller's own functions and
  // may be empty, which is why paintNow is tested before it is called.
  repaint_rect_ = p.repaintRect;
  paint_now_ = p.paintNow;
  if (!p.animFPS) p.animFPS = [this] { return power_->animFPS(); };
  if (!p.checkSeen) p.checkSeen = [this](base::Duration gap) { power_->checkSeen(gap); };
  if (!p.frameTaken) p.frameTaken = [this] { power_->frameTaken(); };
  if (!p.frameDone) p.frameDone = [this] { power_->frameDone(); };
  if (!p.occluded) p.occluded = [this] { return power_->pw().occluded; };
  if (!p.clearOccluded) p.clearOccluded = [this] { power_->clearOccluded(); };
  if (!p.displayOff) p.displayOff = [this] { return power_->pw().displayOff; };
  if (!p.pulseRunning) p.pulseRunning = [this] { return pulse_->pulseOn(clock_.Monotonic()); };
  if (!p.pulseRects) p.pulseRects = [this](std::vector<Rect>& into) { pulse_->pulseRects(into); };
  if (anim_) {
    anim_->setPorts(std::move(p));
  } else {
    anim_ = std::make_unique<animState>(clock_, std::move(p));
  }
}

App::~App() { shutdown(); }

void App::setMapLevel(std::string level) {
  map_level_ = level;
  doors_->setMapLevel(std::move(level));
}

scenePtr App::homeScene() { return screen_ == kScreenHome ? anim_->scene() : nullptr; }

// Runs at the end of start and again from the destructor, so every stop here has to bear a second
// call. The poller object stays in place, which also keeps retick from starting another.
void App::shutdown() {
  // Nothing that uses the record may run once it goes.
  if (pages_.stop) pages_.stop();
  if (poller_) poller_->Stop();
  if (upd_.stop) upd_.stop();
}

std::string secondStartText(std::string_view holder, bool russian) {
  if (!holder.empty()) {
    return russian ? base::Sprintf("NUMIR не может запуститься: программа учётной записи %s заняла имя, под "
                                   "которым он запускается.",
                                   holder)
                   : base::Sprintf("NUMIR cannot start: a program of the account %s holds the name it starts "
                                   "under.",
                                   holder);
  }
  return russian ? "NUMIR уже запущен, но его окно не открылось за 2 секунды: возможно, он запускается или "
                   "закрывается. Попробуйте ещё раз через минуту."
                 : "NUMIR is already running, but its window did not open within 2 seconds: it may be starting "
                   "or closing. Try again in a moment.";
}

std::string App::prefsFile() { return prefsPath(shell_.roamingFolder()); }

// Runs the application from the instance lock to the end of the message loop. Preferences, theme
// and language are read before the window is created, so the first layout already uses them. Every
// path returns 0, including a window that could not be created; failures of the window and of the
// loop are told in a message box.
int App::start(const std::vector<std::string>& args) {
  shell_.setAppUserModelID(kAppUserModelID);
  // Two starts at once would both miss the other's window: the lock decides first.
  if (!shell_.takeInstanceLock(kInstanceLock)) {
    if (shell_.showRunning(kWindowClass, kSecondStartWait)) return 0;
    // No window to show: never end without a word.
    shell_.messageBox(secondStartText(shell_.instanceLockHolder(kInstanceLock), shell_.systemIsRussian()));
    return 0;
  }
  shell_.readSystemDark();
  first_run_ = readFirstRun(prefsFile());
  start_prefs_ = loadPrefs(prefsFile());
  const prefs& p = start_prefs_;
  started_ = clock_.Monotonic();
  tick_ms_ = 500;
  tray_hint_shown_ = p.tray_hint;
  // Only known values are taken from the file. Any other map level becomes empty, and any other
  // theme or language becomes "system", so a damaged or foreign value does not travel further.
  setMapLevel(p.map_level == "world" || p.map_level == "europe" ? p.map_level : "");
  theme_mode_ = p.theme == "dark" || p.theme == "light" ? p.theme : "system";
  shell_.setThemeMode(theme_mode_);
  lang_mode_ = p.lang == "en" || p.lang == "ru" ? p.lang : "system";
  sys_ru_ = shell_.systemIsRussian();
  lang_ = lang_mode_ == "system" ? (sys_ru_ ? "ru" : "en") : lang_mode_;
  link_.setLang(lang_);
  reduce_ = shell_.reduceMotion();
  autostart_ = shell_.autostartOn();
  windowSpec spec;
  spec.cls = kWindowClass;
  spec.title = kTitle;
  if (base::Status st = shell_.createWindow(spec); !st) {
    shell_.messageBox(numir::app::lang(lang_).raw("svc_down_body") + "\n\n" + st.error().message());
    return 0;
  }
  window_ = true;
  // A saved width or height of zero or less means there is no usable placement, and the window
  // stays where the shell created it. The position is not tested, since negative coordinates are
  // normal on a monitor to the left of the main one.
  if (p.win_w > 0 && p.win_h > 0) {
    last_place_ = placed{static_cast<int>(p.win_x), static_cast<int>(p.win_y), static_cast<int>(p.win_w),
                         static_cast<int>(p.win_h), p.win_max};
    shell_.setPlacement(*last_place_);
  }
  windowsipc::Request first;
  first.op = std::string(windowsipc::kOpStatus);
  first.reason = std::string(kStartupReason);
  (void)link_.call(base::Background(), first);
  (void)shell_.addTrayIcon(kTitle);  // the app runs without the icon
  // Comes after the status call so that the first layout can show its answer. It also starts the
  // poller, through retick.
  applyStatus();
  // retick sets the timer only when the interval differs from tick_ms_, which began at 500. This
  // call starts the timer even when the plan left it at 500.
  shell_.setTick(tick_ms_);
  if (!hasTrayFlag(args)) shell_.show();
  if (base::Status st = shell_.run(); !st) shell_.messageBox(st.error().message());
  // The loop has ended: the tasks go before the record does.
  shutdown();
  tray_.dropTrayIcons();
  return 0;
}

// Closing only hides the window, and false tells the caller not to go on with the close; quitting
// goes through the tray menu. The hint about the tray is shown once: its flag is set before
// savePrefs, so it also holds for later runs.
bool App::onClose() {
  shell_.hide();
  if (!tray_hint_shown_) {
    tray_hint_shown_ = true;
    numir::app::lang l(link_.snap().l);
    tray_.notify(kStatusBalloon, l.raw("n_tray_title"), l.raw("n_tray_body"));
  }
  savePrefs();
  return false;
}

// Runs when the window's visibility or placement may have changed. The tick plan and the motion
// state are refreshed first, even when there is no placement to record; the preferences are
// written only when the placement differs from the last one seen.
void App::onShowState() {
  tray_.forgetTaskbar();
  retick();
  bool was_reduce = reduce_;
  reduce_ = shell_.reduceMotion();
  calm_->calmShow();
  // Only the switch from full to reduced motion triggers this. Without the comparison it would run
  // at every show while the setting is on.
  if (reduce_ && !was_reduce) calm_->calmReduce();
  syncAnim();
  if (!window_) return;
  auto pl = shell_.placement();
  if (!pl) return;
  last_place_ = pl;
  std::string key = base::Sprintf("%d,%d,%d,%d,%v", pl->x, pl->y, pl->w, pl->h, pl->maximised);
  if (place_key_ == key) return;
  bool had = place_key_.has_value();
  place_key_ = key;
  // The first placement after start is only remembered: starting does not write the file.
  if (had) savePrefs();
}

// Builds the whole record from the current state each time, so a new preference must be added here
// or the next save drops it.
void App::savePrefs() {
  std::string path = prefsFile();
  if (path.empty()) return;
  prefs p;
  p.theme = theme_mode_;
  p.lang = lang_mode_;
  p.tray_hint = tray_hint_shown_;
  // Once seen, it stays seen: the value from the start of the run is kept even if the splash did
  // not run this time.
  p.first_run_seen = first_run_.firstRunSeenAtStart || first_->firstRunSeen();
  p.sound_off = chime_->soundOff();
  p.dismissed_notices = start_prefs_.dismissed_notices;
  p.map_level = map_level_;
  if (window_) {
    // placement() can be empty, for example while the window is minimised. The last known place is
    // written then, so the saved size is not lost.
    if (auto pl = shell_.placement()) last_place_ = pl;
    if (const auto& pl = last_place_) {
      p.win_x = pl->x;
      p.win_y = pl->y;
      p.win_w = pl->w;
      p.win_h = pl->h;
      p.win_max = pl->maximised;
    }
  }
  // A file that could not be read is not replaced by defaults; a failed save keeps the old file.
  // Either way the next save tries again.
  if (prefsSavable(path)) (void)writePrefs(path, p);
}

bKind App::kindOf(const view& v) { return kindWithUpdate(bKindFor(v.reachable, v.st), updPhase()); }

// Brings everything on screen in line with one snapshot of the link. Changes of state elsewhere
// reach the window by calling this or refreshLayout. Without a window it still tracks the phase
// and feeds the meter.
void App::applyStatus() {
  view v = link_.snap();
  if (v.st.phase != phase_seen_) {
    phase_seen_ = v.st.phase;
    // The time is taken only when the phase changes, so repeated answers with the same phase do
    // not restart the connect stage computed from it below.
    phase_at_ = clock_.Monotonic();
  }
  meter_.observe(now(), v.st);
  if (window_) {
    tray_.updateTray(v);
    tray_.trayNotices(v, shell_.windowVisible());
    // Has to run before the key is built: noticeSig describes the notice chosen here, and a stale
    // signature would leave the page with the old one until a later pass.
    if (pages_.noticeSync) pages_.noticeSync(v);
    auto [w, h] = shell_.clientSize();
    layoutInput in;
    in.screen = screen_;
    in.tab = tab_;
    in.langMode = lang_mode_;
    in.themeMode = theme_mode_;
    in.reachable = v.reachable;
    in.st = &v.st;
    in.articleID = article_id_;
    in.updPhase = updPhase();
    if (upd_.snapshot) in.manifestVersion = upd_.snapshot().manifest.Version;
    if (upd_.lastChecked) {
      base::Time at = upd_.lastChecked();
      // Whole minutes keep the key steady between checks: 125 s becomes 2. Zero stands for "never
      // checked".
      in.lastCheckMinutes = at.IsZero() ? 0 : at.Unix() / 60;
    }
    in.width = w;
    in.height = h;
    in.kind = kindOf(v);
    in.routePick = route_pick_;
    in.subPage = sub_page_;
    in.reportSavedOrSent = report_saved_ || report_sent_;
    in.autostart = autostart_;
    in.connectStage = connectStage(clock_.Monotonic() - phase_at_);
    in.reportSent = report_sent_;
    if (pages_.noticeSig) in.noticeSig = pages_.noticeSig();
    std::string key = layoutKey(in);
    // With the same key the page stays as built and only its numbers are brought up to date.
    // Anything that changes the page's structure must therefore be part of layoutInput, or it will
    // not appear until something else changes the key.
    if (key == last_layout_) {
      calm_->numbersOnStatus();
    } else {
      last_layout_ = key;
      rebuild();
    }
  }
  syncAnim();
  retick();
  if (window_) shell_.forgetHoverPictures();
}

void App::syncAnim() { anim_->syncAnim({window_, screen_ == kScreenHome, reduce_}); }

// The timer's turn. A full applyStatus runs only while something is under way, since the connect
// stage then moves on with time and without a new answer from the service; otherwise only the live
// layer is repainted.
void App::tick() {
  retick();
  anim_->tick({window_, screen_ == kScreenHome, reduce_});
  view v = link_.snap();
  if (underWay(link_.busyRecently(), v, kindOf(v), updPhase())) applyStatus();
  anim_->repaintLive();
}

// Forgetting the key makes applyStatus rebuild even when none of its inputs changed, as after a
// new size, theme or zone.
void App::refreshLayout() {
  last_layout_.clear();
  applyStatus();
}

void App::onResize() {
  // The build reads the size when it runs, so the sizes that arrive before it share it: those
  // of one frame when there is a frame clock (a drag sends a size per mouse step, many a
  // frame), else those of one turn of the queue.
  resize_due_ = true;
  // A rebuild is already on its way and will read the newest size, so setting resize_due_ was
  // enough.
  if (resize_posted_ || resize_at_frame_) return;
  if (window_ && power_->wakeFrame()) {
    resize_at_frame_ = true;
    return;
  }
  resize_posted_ = shell_.post([this] {
    resize_posted_ = false;
    if (!resize_due_) return;
    resize_due_ = false;
    refreshLayout();
  });
  // The closure was not queued, so nothing would ever do the rebuild; it is done here at once.
  if (!resize_posted_) {
    resize_due_ = false;
    refreshLayout();
  }
}

// The codes are those of homeViewFor's action: 1 connects, 2 disconnects, 3 asks for the status
// again. Any other value, 0 included, does nothing.
void App::onPower(int action) {
  static constexpr std::string_view kUserReason = "пользователь нажал кнопку";
  switch (action) {
    case 1: verb(windowsipc::kOpConnect, kUserReason); break;
    case 2: verb(windowsipc::kOpDisconnect, kUserReason); break;
    case 3: verb(windowsipc::kOpStatus, "повтор: служба не ответила"); break;
    default: break;
  }
}

// The tray icons are dropped before refreshLayout, whose applyStatus calls updateTray, so the tray
// is updated without icons made under the previous theme.
void App::setTheme(std::string_view mode) {
  theme_mode_ = mode;  // the toolkit turns any other value into "system"
  shell_.setThemeMode(theme_mode_);
  savePrefs();
  shell_.applyFrameTheme();
  tray_.dropTrayIcons();
  refreshLayout();
}

void App::onTheme() {
  tray_.dropTrayIcons();
  refreshLayout();
}

void App::setLang(std::string_view mode) {
  lang_mode_ = mode;
  // Any mode other than "en" or "ru" follows the system language read at start: with a Russian
  // system "system" gives "ru", otherwise "en".
  lang_ = mode == "en" ? "en" : mode == "ru" ? "ru" : (sys_ru_ ? "ru" : "en");
  link_.setLang(lang_);
  savePrefs();
  refreshLayout();
}

// Derives the timer and poll intervals from the current state and applies only what changed. It
// runs after each applyStatus, on each tick and when the window is shown or hidden, so it has to
// stay cheap.
void App::retick() {
  if (!window_) return;
  view v = link_.snap();
  planInput in;
  in.shown = shell_.windowShown();
  in.screen = screen_;
  in.kind = kindOf(v);
  in.underWay = underWay(link_.busyRecently(), v, in.kind, updPhase());
  in.sessionStartUnixMs = v.st.sessionStartUnixMs;
  in.now = clock_.Now();
  in.busy = v.busy;
  auto [tick, poll] = tickPlan(in);
  // The poller was given poll_every_ itself, so this store is how it learns the new interval. The
  // exchange also returns the old value, which the last line needs.
  int64_t old = poll_every_.exchange(poll.Nanoseconds());
  int ms = static_cast<int>(tick.Milliseconds());
  if (ms != tick_ms_) {
    tick_ms_ = ms;
    shell_.setTick(ms);
  }
  // The poller is created on the first pass that has a window. The updater's due and check are
  // looked at only here, so they must be attached before that; later ones would not reach the
  // hooks.
  if (!poller_) {
    PollerHooks hooks;
    hooks.postStatus = [this] { postStatus(); };
    hooks.updDirty = [this] { return upd_dirty_.load(); };
    if (upd_.due) hooks.updateDue = upd_.due;
    if (upd_.check) hooks.startUpdateCheck = [this] { upd_.check([this] { markUpdateDirty(); }); };
    poller_ = std::make_unique<Poller>(link_, poll_every_, started_, std::move(hooks), poll_recheck_);
    poller_->Start();
    return;
  }
  // Only a shorter interval wakes the poller: going from 30 s to 2 s must not wait out the rest of
  // the 30 s, while a longer one can begin after the current wait.
  if (poll.Nanoseconds() < old) poller_->Wake();
}

// Marks the link busy before the call, so the request counts as under way from its start. The
// result is not examined here; applyStatus shows whatever the link holds once the call returns.
void App::verb(std::string_view op, std::string_view reason) {
  link_.markBusy();
  windowsipc::Request req;
  req.op = std::string(op);
  req.reason = std::string(reason);
  (void)link_.call(base::Background(), req);
  applyStatus();
}

void App::postStatus() {
  if (!window_) return;
  (void)shell_.post([this] {
    // Reading and clearing are one step, and they come before the work. An update marked while
    // updateChanged runs sets the flag again and gets its own turn.
    if (upd_dirty_.exchange(false)) updateChanged();
    applyStatus();
  });
}

// The flag is set before the post. In the other order the closure could run first, find nothing to
// do and leave the update unnoticed until the next status.
void App::markUpdateDirty() {
  upd_dirty_ = true;
  postStatus();
}

void App::onTrayNotice() {
  int tab = tray_.noticeOpensSettings(updPhase()) ? kScreenSettings : kScreenHome;
  shell_.show();
  goTab(tab);
}

// A right click opens the menu, where id 0 means nothing was chosen. Any other click toggles the
// window, and opening it also asks the service for a fresh status.
void App::onTray(bool right) {
  if (right) {
    int id = tray_.menu(link_.snap());
    if (id != 0) onMenu(id);
    return;
  }
  if (shell_.windowVisible()) {
    shell_.hide();
  } else {
    shell_.show();
    windowOpened();
  }
}

void App::onMenu(int id) {
  static constexpr std::string_view kTrayReason = "меню в трее";
  switch (id) {
    case kMenuOpen:
      shell_.show();
      windowOpened();
      break;
    case kMenuConnect: verb(windowsipc::kOpConnect, kTrayReason); break;
    case kMenuDisconnect: verb(windowsipc::kOpDisconnect, kTrayReason); break;
    case kMenuQuit:
      // Saved before the window is destroyed, because savePrefs reads the placement from it.
      savePrefs();
      shell_.destroyWindow();
      break;
    case kMenuReconnect: verb(windowsipc::kOpConnect, "меню в трее: переподключить"); break;
    // Goes straight to the server choice on the home screen. The sub-page and report flags are
    // reset as for a change of tab, and route_pick_ is set before refreshLayout because it is part
    // of the layout key.
    case kMenuRoute:
      shell_.show();
      tab_ = screen_ = kScreenHome;
      sub_page_ = 0;
      report_saved_ = report_sent_ = false;
      if (pages_.tabChanged) pages_.tabChanged();
      route_pick_ = true;
      shell_.scrollTo(0);
      refreshLayout();
      break;
    default: break;
  }
}

void App::windowOpened() {
  windowsipc::Request req;
  req.op = std::string(windowsipc::kOpStatus);
  req.reason = "окно открыто";
  (void)link_.call(base::Background(), req);
  applyStatus();
}

// Gives an offset in seconds only when the shell's zone is known and differs from the local zone
// in use. A known 180 minutes gives 10800 when the local offset is 7200, and nothing when it is
// already 10800.
std::optional<int> zoneFor(int minutes, bool known, base::Time now) {
  if (!known) return std::nullopt;
  if (minutes * 60 == base::InLocalZone(now).Offset()) return std::nullopt;
  return minutes * 60;
}

void App::onTimeChange() {
  auto [minutes, known] = shell_.zoneOffsetMinutes();
  std::optional<int> z = zoneFor(minutes, known, clock_.Now());
  // Compares the optionals whole, so going back to "no override" counts as a change, while an
  // event that leaves the offset alone does not rebuild the page.
  if (z == zone_offset_s_) return;
  zone_offset_s_ = z;
  refreshLayout();
}

base::Time App::now() {
  base::Time t = clock_.Now();
  return zone_offset_s_ ? t.WithOffset(*zone_offset_s_) : base::InLocalZone(t);
}

// The offset is captured by value, so the function keeps working without the App and keeps its
// offset when the zone changes later; callers need a new one after that.
zoneFn App::zone() {
  if (!zone_offset_s_) return localZone();
  int off = *zone_offset_s_;
  return [off](base::Time t) { return t.WithOffset(off); };
}

// The values are also kept here so that setPaceSystem can hand them to the framePower it creates.
void App::onPowerSettings(bool display_on, bool saver_on) {
  display_on_ = display_on;
  saver_on_ = saver_on;
  power_->onPowerSettings(display_on, saver_on);
}

// A pending resize is built before the animation step, so this frame already draws at the new
// size. The flag is cleared first, so a size that arrives during the rebuild can ask for a frame
// of its own.
void App::frame() {
  if (resize_at_frame_) {
    resize_at_frame_ = false;
    if (resize_due_) {
      resize_due_ = false;
      refreshLayout();
    }
  }
  anim_->frame({window_, screen_ == kScreenHome, reduce_});
}

// "auto" is accepted without a list of servers; any other id must be listed in the current
// snapshot, so a choice left from an older list is dropped silently, as is an empty id. The layout
// is refreshed whatever the call returned.
void selectPlace(App& a, std::string_view id) {
  if (id.empty()) return;
  if (id != "auto") {
    view v = a.link().snap();
    if (!v.st.servers || !placesListed(*v.st.servers, id)) return;
  }
  windowsipc::Request req;
  req.op = "server-select";
  req.reason = "выбор страны";
  req.server = std::string(id);
  (void)a.link().call(base::Background(), req);  // the call keeps what the answer carries
  a.refreshLayout();
}

}  // namespace numir::app
