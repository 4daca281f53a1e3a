// The help and settings pages, the home notice card and the support report in the program: one
// state per app, reached from the page parts' closures, so it lives exactly as long as they do.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/pages/notice.h"
#include "cmd/numir-app/pages/support.h"
#include "cmd/numir-app/pages/widgets.h"
#include "internal/base/os.h"

#ifdef _WIN32
#include "cmd/numir-app/core/windows_entry.h"
#endif

namespace numir::app {

namespace {

// The members are declared in the order they depend on each other: the kit comes before the page
// built from it, and the page is last, so it is destroyed first, while the kit and the settings
// ports it was made from still exist. The app and the clock are held by reference and have to
// outlive the state.
struct pagesState {
  App& app;
  base::Clock& clock;
  pageKit kit;
  noticeSlot slot;
  supportReport report;
  helpPorts help;
  settingsPorts settings;
  versionPorts version;
  // Made at the first settings page, once start-up has read the Run value.
  std::optional<settingsPage> page;

  // The slot and the report get their ports here, since their constructors take them. The help,
  // settings and version ports start empty and are filled by wirePages afterwards.
  pagesState(App& a, base::Clock& c, pageMeasure m, noticePorts np, reportJob job, supportReport::hooks rh)
      : app(a), clock(c), kit(std::move(m)), slot(c, std::move(np)), report(std::move(job), std::move(rh)) {}

  // Keeps one page object across rebuilds, so the open sub-page and the switch values survive a
  // relayout. app.autostart() is read on the first call alone; later calls return the same page
  // without asking again.
  settingsPage& settingsNow() {
    if (!page) page.emplace(kit, settings, app.autostart());
    return *page;
  }
};

// Takes the kind from the service status, then lets the updater's phase adjust it. An unset phase
// hook counts as an empty phase. noticeSync and sceneKeyNow both go through here, so they agree on
// the kind for the same status and phase.
bKind pagesKindOf(App& app, const view& v) {
  const updaterHooks& u = app.updater();
  return kindWithUpdate(bKindFor(v.reachable, v.st), u.phase ? u.phase() : std::string());
}

supportSystem programSupportSystem(App& app) {
#ifdef _WIN32
  (void)app;
  return windowsSupportSystem();
#else
  // The host has no profile folder of its own: the user's home stands in for it.
  supportSystem s;
  // HOME is read on each call, not at wiring time, so a value set later is still seen.
  s.homeFolder = [] { return base::Getenv("HOME"); };
  s.telegramInstalled = [] { return false; };
  s.openURL = [&app](std::string_view url) { app.openURL(url); };
  return s;
#endif
}

// Off Windows this writes nothing and still returns Ok, because the settings page flips its switch
// only after a successful write.
base::Status programAutostart(bool on) {
#ifdef _WIN32
  return setAutostart(on);
#else
  (void)on;  // no Run key here
  return base::Ok();
#endif
}

}  // namespace

// Builds the ports first, then the state that takes them, then the page parts that call into it.
// The help and settings closures share ownership of the state; the other parts hold a plain
// pointer, valid only while one of those two stays installed. p.home is wrapped only if it is
// already set, so the home page has to be wired before this runs.
void wirePages(App& app, base::Clock& clock) {
  pageMeasure m;
  m.textH = [&app](int w, std::string_view s, const TextStyle& st) { return app.textH(w, s, st); };
  m.balanced = [&app](int w, std::string_view s, const TextStyle& st) { return app.balanced(w, s, st); };
  m.width = [&app](std::string_view s, const TextStyle& st) { return app.textWidth(s, st); };

  // The slot's ports reach the state through this pointer, set once it is made.
  auto self = std::make_shared<pagesState*>(nullptr);
  noticePorts np;
  // Without a snapshot hook the slot gets a default updSnap.
  np.updater = [&app] {
    const updaterHooks& u = app.updater();
    updSnap s;
    if (u.snapshot) {
      auto snap = u.snapshot();
      s.phase = snap.phase;
      s.version = snap.manifest.Version;
      s.build = snap.manifest.Build;
    }
    return s;
  };
  np.loadDismissed = [&app] { return app.dismissedNotices(); };
  np.saveDismissed = [&app](const std::vector<std::string>& keys) { app.saveDismissed(keys); };
  np.reduceMotion = [&app] { return app.reduce(); };
  // The home tab alone is not enough: a hidden window counts as not shown.
  np.homeShown = [&app] { return app.screen() == kScreenHome && app.windowShown(); };
  np.refreshLayout = [&app] { app.refreshLayout(); };
  np.call = [&app](const base::Context& ctx, const windowsipc::Request& req) { return app.link().call(ctx, req); };
  np.post = [&app](std::function<void()> fn) { return app.post(std::move(fn)); };
  np.postStatus = [&app] { app.postStatus(); };
  np.autoClick = [&app] { app.autoClick(); };
  np.goTab = [&app](int tab) { app.goTab(tab); };
  np.openURL = [&app](std::string_view url) { app.openURL(url); };
  np.startUpdate = [&app] {
    if (app.updater().start) app.updater().start([&app] { app.markUpdateDirty(); });
  };
  np.focusDoor = [&app](const std::string& iso) { app.doors().focusDoor(iso); };
  // Takes a fresh status at the moment of the call, not the view of the last build.
  np.sceneKeyNow = [&app] {
    view v = app.link().snap();
    return sceneKey(pagesKindOf(app, v), v.st);
  };
  // The check covers a call made before the state exists, when the pointer is still null. Focus
  // goes to the card's link button, or to its close button if there is no link.
  np.focusCardAction = [&app, self] {
    if (!*self) return;
    const noticeCardOut& c = (*self)->slot.card();
    app.focusArea(c.linkBtn ? c.linkBtn : c.closeBtn);
  };
  np.focusCardTitle = [&app, self] {
    if (*self && (*self)->slot.card().titleBtn) app.focusArea((*self)->slot.card().titleBtn);
  };

  reportJob job;
  job.clock = &clock;
  job.zone = [&app](base::Time t) { return app.zone()(t); };
  job.app = {NUMIR_VERSION, NUMIR_APP_BUILD};
  job.call = [&app](const base::Context& ctx, const windowsipc::Request& req) { return app.link().call(ctx, req); };
  supportReport::hooks rh;
  rh.sys = programSupportSystem(app);
  rh.snap = [&app] { return app.link().snap(); };
  rh.post = [&app](std::function<void()> fn) { return app.post(std::move(fn)); };
  rh.refreshLayout = [&app] { app.refreshLayout(); };

  // The ports are moved away here, so np, job and rh must not be used below.
  auto st = std::make_shared<pagesState>(app, clock, std::move(m), std::move(np), std::move(job), std::move(rh));
  *self = st.get();
  // Closures stored inside the state capture this plain pointer. A shared pointer there would make
  // the state own itself, and it would never be freed.
  pagesState* s = st.get();

  s->version.version = NUMIR_VERSION;
  // Gives the phase and the offered version, or two empty strings when no snapshot hook is set.
  s->version.updater = [&app] {
    const updaterHooks& u = app.updater();
    if (!u.snapshot) return std::pair<std::string, std::string>{};
    auto snap = u.snapshot();
    return std::pair{snap.phase, snap.manifest.Version};
  };
  // A missing hook and a zero time both become nullopt, so the card has one absent case to handle
  // and never formats a zero date.
  s->version.lastChecked = [&app]() -> std::optional<base::Time> {
    const updaterHooks& u = app.updater();
    if (!u.lastChecked) return std::nullopt;
    base::Time t = u.lastChecked();
    if (t.IsZero()) return std::nullopt;
    return t;
  };
  s->version.now = [&app] { return app.now(); };
  s->version.zone = [&app](base::Time t) { return app.zone()(t); };
  s->version.startUpdate = [&app] {
    if (app.updater().start) app.updater().start([&app] { app.markUpdateDirty(); });
  };
  s->version.refreshLayout = [&app] { app.refreshLayout(); };
  s->version.openURL = [&app](std::string_view url) { app.openURL(url); };

  s->settings.themeMode = [&app] { return app.themeMode(); };
  s->settings.langMode = [&app] { return app.langMode(); };
  s->settings.setTheme = [&app](std::string_view mode) { app.setTheme(mode); };
  s->settings.setLang = [&app](std::string_view mode) { app.setLang(mode); };
  s->settings.soundOff = [&app] { return app.chime().soundOff(); };
  s->settings.toggleSound = [&app] { app.toggleSound(); };
  s->settings.setAutostart = programAutostart;
  s->settings.copyText = [&app](std::string_view text) { return app.copyText(text); };
  s->settings.refreshLayout = [&app] { app.refreshLayout(); };
  // The x and width that the page passes are ignored: the card is placed from y and the page
  // geometry.
  s->settings.versionCard = [s](std::vector<AreaPtr>& areas, int, int y, int, const pageGeo& g, const view& v) {
    return versionCard(s->kit, s->version, areas, y, g.sm, g.gap, g, v);
  };

  s->help.articleOpen = [&app] { return app.screen() == kScreenArticle; };
  s->help.articleID = [&app] { return app.articleID(); };
  s->help.openArticle = [&app](std::string id) { app.openArticle(std::move(id)); };
  s->help.back = [&app] { app.back(); };
  s->help.openURL = [&app](std::string_view url) { app.openURL(url); };
  s->help.email = std::string(kSupportEmail);
  // The report's flags are read when the help page asks, so clearing them shows at its next build.
  s->help.reportBusy = [s] { return s->report.busy(); };
  s->help.reportSent = [s] { return s->report.reportSent(); };
  s->help.reportSaved = [s] { return s->report.reportSaved(); };
  s->help.sendReport = [s] { s->report.sendReport(); };
  s->help.saveReport = [s] { s->report.saveReport(); };

  pageParts& p = app.pageWiring();
  // Holds the shared pointer, which keeps the state alive. startPage comes before the build so
  // that text boxes recorded for the previous page do not mix with the new ones.
  p.help = [st](int w, int h, const view& v) {
    st->kit.startPage();
    auto [areas, height] = buildHelp(st->kit, st->help, w, h, v);
    return pageOut{std::move(areas), height, nullptr};
  };
  p.settings = [st](int w, int h, const view& v) {
    st->kit.startPage();
    auto [areas, height] = st->settingsNow().buildSettings(w, h, v);
    return pageOut{std::move(areas), height, nullptr};
  };
  // The home page's text boxes are recorded afresh on every build.
  if (p.home) {
    // The old closure is copied into the new one before the assignment replaces it. Calling p.home
    // from inside would recurse without end.
    p.home = [s, home = p.home](int w, int h, bKind kind, const view& v) {
      s->kit.startPage();
      return home(w, h, kind, v);
    };
  }
  p.noticeSync = [s, &app](const view& v) { s->slot.noticeSync(v, pagesKindOf(app, v)); };
  p.noticeSig = [s] { return sig(s->slot.current()); };
  p.foldNotice = [s] { return s->slot.foldNotice(); };
  p.noticeFading = [s] { return s->slot.noticeFading(); };
  p.noticeFrame = [s](std::vector<Rect>& into) { into = s->slot.noticeFrame(std::move(into), true); };
  // The page may not exist yet, as it is made at the first visit to settings. An empty sub-page
  // name means the main list.
  p.tabChanged = [s] {
    s->report.clearFlags();
    if (s->page) s->page->setSubPage("");
  };
  // Returns true only if a sub-page was open and is now closed. False tells the caller that
  // nothing was handled here, so going back can take its next step.
  p.closeSubPage = [s] {
    if (!s->page || s->page->subPage().empty()) return false;
    s->page->setSubPage("");
    s->report.clearFlags();
    return true;
  };
  p.stop = [s] {
    s->slot.stop();
    s->report.stop();
  };

  homeParts& h = app.home().parts();
  // Gathers the home page's layout into the card's input. The scene goes in by address, so the
  // card can change the caller's scene. The column colours are copied to colPaint, so that line
  // has to follow the one that sets them.
  h.noticeCard = [s, &app](int W, int H, bKind kind, sceneSpec& scene, const homeCols& cols, int right,
                           const homeGeo& g, const view& v) {
    noticeCardIn in;
    in.W = W, in.H = H;
    in.kind = kind;
    in.scene = &scene;
    in.column = {cols.title, cols.body, cols.button, cols.chip};
    in.colPaint = in.column;
    in.left = right;
    in.g = g;
    in.v = v;
    in.splash = app.splash().splashOn();
    return noticeCard(s->slot, s->kit, in);
  };
  h.noteLines = [s](std::string_view text, const TextStyle& st, Rect box) { s->kit.noteLines(text, st, box); };
  // Gives the card's rectangle only when the slot's current card is marked as an overlay.
  h.noticeOverlay = [s]() -> std::optional<Rect> {
    if (!s->slot.card().overlay) return std::nullopt;
    return s->slot.card().rect;
  };
}

}  // namespace numir::app
