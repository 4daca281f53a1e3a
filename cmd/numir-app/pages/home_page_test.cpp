// The home page over the recording shell: texts and geometry by kind, the scene description,
// the level decision and its trials, the order of the areas and the power button.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/golden_testing.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/scene/map_testing.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/winart/winart.h"
#include "internal/windowsui/theme.h"

namespace numir::app {

namespace home_page_test {

using shell_testing::plain;
using shell_testing::RecordingShell;
using shell_testing::Session;
using windowsipc::Request;
using windowsipc::Response;
using windowsipc::Status;


// The hooks installed in SetUp capture this and read the fixture's fields on each call, so a test
// steers the page by changing countries_, scene_country_, version_ or upd_phase_ before a build.
// Extra hooks go into home_ before Start, which is where home_ is handed to the App.
class HomePage : public shell_testing::appSuite {
 protected:
  HomePage() : appSuite("numir-home-*") {}
  void SetUp() override {
    appSuite::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // hooks would be installed on a half-prepared fixture.
    if (HasFatalFailure()) return;
    home_.countries = [this](const view&) { return countries_; };
    home_.sceneCountry = [this](bKind, const view&) { return scene_country_; };
    home_.manifestVersion = [this] { return version_; };
  }
  // Replaces app_ with a new App on the shared shell and clock. The home parts and the updater's
  // hook are set before start, so the first page start may build already sees them. The returned
  // reference is good until app_ is reset or Start runs again.
  App& Start(Status st) {
    status_ = st;
    app_ = std::make_unique<App>(shell_, clock_, [this](const base::Context&, const Request& req) {
      // Requests are logged as "op/reason" in the order sent, which lets a test compare both parts
      // as one string.
      sent_.push_back(req.op + "/" + req.reason);
      Response r;
      r.v = 1;
      r.ok = true;
      // status_ is read when the request arrives, not when the App is made: a test can change it
      // later, and the next request brings the new status.
      r.status = status_;
      return base::Result<Response>(r);
    });
    app_->setHome(home_);
    updaterHooks u;
    u.phase = [this] { return upd_phase_; };
    app_->setUpdater(u);
    (void)app_->start({"numir-app.exe", "--tray"});
    return *app_;
  }
  // Builds the page the way the state asks for it: the link's snapshot gives the kind, then the
  // updater's phase may override it. A disconnected status with the phase "must" comes out as the
  // update page. Tests that need a fixed kind call buildHome themselves.
  pageOut Build(int w = 960, int h = 640) {
    view v = app_->link().snap();
    bKind kind = kindWithUpdate(bKindFor(v.reachable, v.st), upd_phase_);
    return app_->home().buildHome(w, h, kind, v);
  }
  static std::vector<std::string> Names(const pageOut& p) {
    std::vector<std::string> out;
    for (const auto& a : p.areas) out.push_back(plain(a->Name));
    return out;
  }

  // fn gets each page while the App that built it is still alive, so painting has to happen inside
  // the call and not on a page kept for later.
  void EachHome(const std::function<void(const std::string& stem, const pageOut& p)>& fn);

  homeParts home_;
  Status status_;
  std::vector<std::string> sent_;
  std::vector<std::string> countries_;
  std::string scene_country_, version_, upd_phase_;
};

// Fills only the phase and the protection flag. The rest stays at its defaults, so a case that
// needs servers or desiredOn adds them itself.
Status phase(std::string p, bool prot = false) {
  Status st;
  st.phase = std::move(p);
  st.protected_ = prot;
  return st;
}
// A connected status with a carry report on top. The phase alone would read as connected; the
// state "unproven" turns the page into the held one, while "not_tested" keeps the Disconnect
// button and changes the title and body.
Status carry(std::string state) {
  Status st = phase("connected");
  // carry is empty by default and has to be created before its state can be written.
  st.carry.emplace();
  st.carry->state = std::move(state);
  return st;
}

TEST_F(HomePage, TextsAndTheTitlePerKind) {
  struct Case {
    std::string name;
    Status st;
    std::string upd, version;
    std::string title, body, button;
    int title_x, title_w, title_line;
  } cases[] = {
      {"held, unproven", carry("unproven"), "", "", "Connected, internet not confirmed",
       "Protection stays on: nothing goes around NUMIR. Reconnect to build the path again.", "Reconnect", 94, 520, 40},
      {"held, protected", phase("recovering", true), "", "", "NUMIR cannot connect",
       "Protection is on while NUMIR looks for a path: nothing goes around it.", "Reconnect", 94, 520, 40},
      {"held, not protected", phase("error"), "", "", "NUMIR cannot connect",
       "No path worked on this network. Protection keeps your traffic inside NUMIR.", "Reconnect", 94, 520, 40},
      {"not tested", carry("not_tested"), "", "", "Protection is on", "Could not check whether the internet works.",
       "Disconnect", 56, 440, 48},
      {"update with a version", phase("disconnected"), "must", "2.1.0", "Update NUMIR", "", "Update to 2.1.0", 56, 480, 40},
      {"update without one", phase("disconnected"), "must", "", "Update NUMIR", "", "Download from the website", 56,
       480, 40},
  };
  for (const auto& c : cases) {
    // The updater's phase and version are set before Start, so no page of this App is built from
    // the previous case's values.
    upd_phase_ = c.upd;
    version_ = c.version;
    Start(c.st);
    pageOut p = Build();
    // Areas are read by position below: 0 is the scene, 1 the title, 2 the body and 3 the button.
    // Fewer than four would make those reads run past the end, hence the fatal check.
    ASSERT_GE(p.areas.size(), 4u) << c.name;
    EXPECT_EQ(plain(p.areas[1]->Name), c.title) << c.name;
    // An empty body in the table means that the case leaves the body unchecked, not that the page
    // has none.
    if (!c.body.empty()) EXPECT_EQ(plain(p.areas[2]->Name), c.body) << c.name;
    EXPECT_EQ(plain(p.areas[3]->Name), c.button) << c.name;
    EXPECT_EQ(p.areas[1]->rect.W, c.title_w) << c.name;
    windowsui::RecordingCanvas canvas;
    p.areas[1]->Paint(canvas, false, false);
    // The title's text is the last thing its area paints, so the last recorded call holds its
    // rectangle.
    std::string text = canvas.Calls().back();
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. The space after the number keeps 56 from matching 560.
    EXPECT_EQ(text.rfind("Text " + std::to_string(c.title_x) + " ", 0), 0u) << c.name << ": " << text;
    // The title's height is a whole number of lines: two lines of 40 px give 80, and a remainder
    // would mean that the line height differs from the table's.
    EXPECT_EQ(p.areas[1]->rect.H % c.title_line, 0) << c.name;
    // The painted rectangle holds the last line's descenders: the reference face's line box
    // (1.362 em, the size 40 or 32) centred in the line hangs half its excess below.
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "Text %d %d %d %d", &x, &y, &w, &h), 4) << text;
    // Size 32 in a 40 px line has a box of 43.584 px, so 1.792 px hang below and the painted
    // height needs at least 2 px more than the area. Size 40 in a 48 px line has 54.48 px, hangs
    // 3.24 px and needs 4.
    double size = c.title_line == 48 ? 40 : 32;
    EXPECT_GE(h, p.areas[1]->rect.H + 0.5 * (1.362 * size - c.title_line)) << c.name << ": " << text;
    // The App goes first, then the locks and windows recorded in the session, so the next Start
    // finds nothing left by the last one.
    app_.reset();
    session_.locks.clear();
    session_.windows.clear();
  }
}

TEST_F(HomePage, ConnectingBodiesFollowTheStage) {
  struct Case {
    int seconds;
    std::string body;
  } cases[] = {
      {5, "This can take up to a minute."},
      {8, "This can take up to a minute."},  // exactly 8 s is still the first stage
      {30, "Trying other paths — this can take up to a minute."},
      {60, "This is taking longer than usual. NUMIR keeps looking for a path."},
  };
  // One App serves all the cases, since the stage depends on how long this same attempt has lasted
  // on the manual clock.
  Start(phase("connecting"));
  int at = 0;
  for (const auto& c : cases) {
    // The cases give seconds since the start, but Advance moves the clock by a step, so only the
    // difference is added: 5, 3, 22 and 30 seconds.
    clock_.Advance((c.seconds - at) * base::Second);
    at = c.seconds;
    EXPECT_EQ(plain(Build().areas[2]->Name), c.body) << c.seconds;
  }
}

TEST_F(HomePage, TheButtonKeepsBelowTheBodyAndTheLinkOnlyWhenUntested) {
  Start(carry("not_tested"));
  struct Case {
    int w, h;
    int min_y;  // top + 136, or top + 110 compact
    int gap;    // below the body: 32, or 14 compact
  } cases[] = {{960, 640, 104 + 136, 32}, {880, 464, 64 + 110, 14}};
  for (const auto& c : cases) {
    pageOut p = Build(c.w, c.h);
    const Rect& body = p.areas[2]->rect;
    const Rect& btn = p.areas[3]->rect;
    // The larger value wins. In the large window the button stays at 240 while the body ends at
    // 208 or higher; a body ending at 220 pushes it to 252.
    EXPECT_EQ(btn.Y, std::max(c.min_y, body.Y + body.H + c.gap)) << c.w;
    EXPECT_EQ(btn.W, 300);
    EXPECT_EQ(btn.H, 56);
    // The reconnect link, 320 px right of the column and 19 px below the button's top.
    EXPECT_EQ(plain(p.areas[4]->Name), "Reconnect");
    EXPECT_EQ(p.areas[4]->rect.X, 56 + 320);
    EXPECT_EQ(p.areas[4]->rect.Y, btn.Y + 19);
    EXPECT_EQ(p.areas[4]->Role, 2);
  }
  app_.reset();
  session_.locks.clear();
  session_.windows.clear();
  Start(phase("connecting"));
  pageOut p = Build();
  // Index 4 held the link on the untested pages. With no link the chip takes that place, so the
  // empty name also shows that the link is gone.
  EXPECT_EQ(p.areas[4]->Name, "");  // the chip follows the button
  // "This computer": 13 code points at 6.5 px and 47 px more, then 2.
  EXPECT_EQ(p.areas[4]->rect, (Rect{56, 384, 84 + 47 + 2, 32}));
}

TEST_F(HomePage, TheSceneHasDoorsOnlyForMapPointsAndANeutralDoorWhenNothingIsKnown) {
  struct Case {
    std::string name;
    Status st;
    std::vector<std::string> countries;
    std::string scene_country;
    size_t doors;
    std::optional<std::string> main;  // the main door's name
    bool neutral;
  } cases[] = {
      {"connected, nothing known", phase("connected"), {}, "", 0, "Connected", true},
      {"off, empty list", phase("disconnected"), {}, "", 0, "Auto", true},
      {"off with countries, none chosen", phase("disconnected"), {"de", "zz"}, "", 1, std::nullopt, false},
      {"connecting to Germany", phase("connecting"), {"de", "fr", "zz"}, "de", 2, winart::Name("de", false), false},
      {"connecting to a country without a point", phase("connecting"), {"zz"}, "zz", 0, std::nullopt, false},
      {"no service", phase("connected"), {}, "", 0, std::nullopt, false},
  };
  // "zz" has no point on the map, so it adds no door: "de" with "zz" gives one, and "de", "fr" and
  // "zz" give two. Chosen as the scene's country, it gives no main door either.
  for (const auto& c : cases) {
    countries_ = c.countries;
    scene_country_ = c.scene_country;
    Start(c.st);
    view v = app_->link().snap();
    // The status in the "no service" case says connected, which would give the connected kind, so
    // the silent service is set by hand.
    bKind kind = c.name == "no service" ? kKindNoService : bKindFor(true, c.st);
    scenePtr s = app_->home().sceneFor(kind, 960, 640, 56, 384, 1, 412, 40, 133, v);
    EXPECT_EQ(s->doors.size(), c.doors) << c.name;
    // Presence is compared first. The block below then looks at the name only when both sides have
    // one, so a missing door fails here and is not read.
    EXPECT_EQ(s->main.has_value(), c.main.has_value()) << c.name;
    if (s->main && c.main) {
      EXPECT_EQ(plain(s->main->name), *c.main) << c.name;
      EXPECT_EQ(s->main->neutral, c.neutral) << c.name;
      // A neutral door belongs to no country and has no map point of its own, so it stands exactly
      // at the tip.
      if (c.neutral) EXPECT_EQ(s->main->p, s->tip) << c.name;
    }
    // The chip passed to sceneFor starts at 56, 384 and is 133 px wide. The line leaves from its
    // right edge, x 189, and 16 px down, the middle of a 32 px chip.
    EXPECT_EQ(s->o, (windowsui::PointF{56 + 133, 400})) << c.name;
    // The tip moves with the offset passed in: 412 and 40 bring it to 585.4, 228.8.
    EXPECT_EQ(s->tip, (windowsui::PointF{173.4 + 412, 188.8 + 40})) << c.name;
    app_.reset();
    session_.locks.clear();
    session_.windows.clear();
  }
}

TEST_F(HomePage, TheLevelDecisionAndItsTrials) {
  std::vector<mapDoors> laid;
  levelDecision decision;
  // Off for the level cases: a trial lays out a row too, and each of those cases expects exactly
  // one layout.
  bool run_trial = false;
  // Stands in for the map's layout and only records the level it was asked for, so the test can
  // read the page's decision without real geometry.
  home_.layDoors1 = [&](bKind, int, int, sceneSpec&, bool eu, int step, bool grp, bool sw, const view&,
                        const homeGeo&) {
    mapDoors d;
    d.europe = eu, d.step = step, d.lv = {eu, step, grp, sw};
    laid.push_back(d);
    return std::make_shared<mapDoors>(laid.back());
  };
  home_.spreadOK = [](const mapDoors& d) { return d.spreadOK; };
  // Returns whatever decision the current case holds. With run_trial set it first calls the trial
  // it was given, from inside the page's build, which is the moment when leftovers could mix with
  // the page's own areas.
  home_.mapViewFor = [&](int, int, const std::function<bool()>&, const auto& trial, const view&) {
    if (run_trial) {
      auto [layer, ok] = trial(kKindConnected, true, 1, false, true);
      EXPECT_NE(layer, nullptr);
      EXPECT_TRUE(ok);
    }
    return decision;
  };
  home_.layDoors3 = [](const mapDoors&, bKind, int, int, sceneSpec&, const std::vector<windowsui::AreaPtr>& built) {
    auto a = std::make_shared<windowsui::Area>();
    // The name carries the number of areas built before the doors, which turns the order into
    // something the name list can check: "door after 9" comes tenth.
    a->Name = "door after " + std::to_string(built.size());
    return std::pair{std::vector<windowsui::AreaPtr>{a}, true};
  };
  home_.noticeCard = [](int, int, bKind, sceneSpec&, const homeCols&, int, const homeGeo&, const view&) {
    auto a = std::make_shared<windowsui::Area>();
    a->Name = "notice";
    return std::vector<windowsui::AreaPtr>{a};
  };
  Status st = phase("connected");
  st.servers.emplace();
  st.servers->live = windowsipc::ServerPlace{"de", 1};
  App& app = Start(st);
  // The decision's third flag lets the preference count. {true, 2, true} with "world" gives the
  // world level at step 0, and with "europe" it keeps step 2. With the flag false, "world" is
  // ignored and the region level stays. At the world level the step is dropped: 3 becomes 0.
  struct Case {
    levelDecision d;
    std::string pref;
    doorLevel want;
  } cases[] = {
      {{false, 3, true}, "world", {false, 0, false, false}},
      {{true, 2, true}, "world", {false, 0, true, true}},
      {{true, 2, true}, "europe", {true, 2, false, true}},
      {{true, 2, false}, "world", {true, 2, false, false}},
  };
  for (const auto& c : cases) {
    decision = c.d;
    app.setMapLevel(c.pref);
    // Start and the earlier cases may have laid out rows as well; only the layout of the next
    // Build should count.
    laid.clear();
    Build();
    ASSERT_EQ(laid.size(), 1u);
    EXPECT_EQ(laid[0].lv, c.want);
  }
  // A trial lays out a row of its own and leaves no card areas or live rectangles behind.
  run_trial = true;
  // Both lists grow with each direct build and are not emptied by it, so the test compares the
  // growth and not the totals. A trial that left its card behind would make the growth 2 instead
  // of 1.
  size_t cards = app.home().cardAreas().size(), live = app.home().liveRects().size();
  pageOut p = Build();
  EXPECT_EQ(app.home().cardAreas().size(), cards + 1);  // this page's route card, once
  EXPECT_EQ(app.home().liveRects().size(), live + 2);
  // The order: scene, title, body, button, chip, notice, cards, doors.
  EXPECT_EQ(Names(p), (std::vector<std::string>{"scene", plain(p.areas[1]->Name), plain(p.areas[2]->Name),
                                                "Disconnect", "", "notice", plain(p.areas[6]->Name), "Connected",
                                                "Through NUMIR now",
                                                "door after 9"}));
  EXPECT_EQ(p.areas[0]->Role, 1);
}

TEST_F(HomePage, ThePowerButtonIgnoresClicksWhileBusy) {
  App& app = Start(phase("connected"));
  // Drops the requests that starting the App made, so only the presses are compared.
  sent_.clear();
  app.home().homeButton(kKindConnected);
  app.home().homeButton(kKindConnected);  // within the busy window
  EXPECT_EQ(sent_, std::vector<std::string>{"disconnect/пользователь нажал кнопку"});
  // Moves past the busy window. The clock is manual, so without this step the next press would be
  // ignored as the second one was.
  clock_.Advance(1300 * base::Millisecond);
  struct Case {
    bKind kind;
    std::string sent;
  } cases[] = {
      {kKindHeld, "connect/пользователь нажал «Переподключить»"},
      {kKindNoService, "status/повтор: служба не ответила"},
      {kKindOff, "disconnect/пользователь нажал кнопку"},  // the fresh home view's action: connected
  };
  // The button acts by the kind it is given, except that kKindOff here still sends a disconnect,
  // because the fresh status says connected. An unanswered service is only asked for its status
  // again.
  for (const auto& c : cases) {
    sent_.clear();
    app.home().homeButton(c.kind);
    EXPECT_EQ(sent_, std::vector<std::string>{c.sent}) << c.kind;
    // An accepted press opens a new busy window, so each case has to let its own run out.
    clock_.Advance(1300 * base::Millisecond);
  }
  // This press opens a page through the shell. The whole list of opened addresses is compared, so
  // the check also shows that none of the earlier presses opened one.
  app.home().homeButton(kKindUpdate);
  EXPECT_EQ(shell_.urls, std::vector<std::string>{"https://numir.app/download/"});
}

// The page as text: each area's place, role, name and spoken text, then its display list.
std::string pageText(const pageOut& p) {
  std::string out = "height " + std::to_string(p.height) + "\n";
  for (size_t i = 0; i < p.areas.size(); ++i) {
    const auto& a = *p.areas[i];
    out += "area " + std::to_string(i) + " role " + std::to_string(a.Role) + " rect " + std::to_string(a.rect.X) +
           " " + std::to_string(a.rect.Y) + " " + std::to_string(a.rect.W) + " " + std::to_string(a.rect.H);
    if (a.Pinned) out += " pinned";
    if (a.Disabled) out += " disabled";
    if (a.Hidden) out += " hidden";
    // The name is written as stored, not through plain as in the checks above, so a difference
    // that plain would hide still changes the golden.
    out += " name \"" + a.Name + "\"";
    if (!a.Says.empty()) out += " says \"" + a.Says + "\"";
    out += "\n";
    // An area may have no painter. Its line stays in the text, but calling an empty function would
    // throw.
    if (!a.Paint) continue;
    windowsui::RecordingCanvas canvas;
    a.Paint(canvas, false, false);
    for (const auto& call : canvas.Calls()) out += "  " + call + "\n";
  }
  return out;
}

// Compares with a committed golden; NUMIR_UPDATE_GOLDENS=1 rewrites it instead.
// Every kind in both themes, both languages and both window sizes, as "kind-theme-lang-size".
void HomePage::EachHome(const std::function<void(const std::string& stem, const pageOut& p)>& fn) {
  // The kind is given outright and passed to buildHome, because "off" and "noservice" share one
  // status and could not be told apart by it.
  struct Case {
    std::string name;
    Status st;
    bKind kind;
    std::string upd, version;
  } cases[] = {
      {"off", phase("disconnected"), kKindOff, "", ""},
      {"connected", phase("connected"), kKindConnected, "", ""},
      {"connecting", phase("connecting"), kKindConnecting, "", ""},
      {"held", carry("unproven"), kKindHeld, "", ""},
      {"noservice", phase("disconnected"), kKindNoService, "", ""},
      {"update", phase("disconnected"), kKindUpdate, "must", "2.1.0"},
  };
  struct Size {
    const char* name;
    int w, h;
  } sizes[] = {{"960x640", 960, 640}, {"880x464", 880, 464}};
  countries_ = {"de", "fr"};
  scene_country_ = "de";
  for (const auto& c : cases) {
    for (const char* theme : {"light", "dark"}) {
      for (const char* lang : {"en", "ru"}) {
        upd_phase_ = c.upd;
        version_ = c.version;
        // Start makes a new App, so the language has to be set after it. One App then serves both
        // window sizes.
        Start(c.st);
        windowsui::SetThemeMode(theme);
        app_->setLang(lang);
        for (const auto& sz : sizes) {
          view v = app_->link().snap();
          if (c.kind == kKindNoService) v.reachable = false;  // the kind a silent service gives
          pageOut p = app_->home().buildHome(sz.w, sz.h, c.kind, v);
          ASSERT_FALSE(p.areas.empty()) << c.name;
          // A stem looks like "off-light-en-960x640". Six kinds, two themes, two languages and two
          // sizes give 48 different stems, so no page overwrites another's file.
          fn(c.name + "-" + theme + "-" + lang + "-" + sz.name, p);
        }
        app_.reset();
        session_.locks.clear();
        session_.windows.clear();
      }
    }
  }
  // The theme mode is global and outlives the App. The loop ends on dark, which would otherwise
  // carry over into later tests.
  windowsui::ResetThemeForTesting();
}

// Every kind in both themes, both languages and both window sizes, against the committed
// area lists and display lists.
TEST_F(HomePage, AreasAndDisplayListsPerKindThemeLanguageAndSize) {
#ifdef _WIN32
  GTEST_SKIP() << "the goldens hold the host's text measures";
#endif
  EachHome([](const std::string& stem, const pageOut& p) { golden("home/" + stem + ".txt", pageText(p)); });
}

// The same pages painted with Direct2D's calls (gradients with their brushes, layers, circle
// clips, kept geometries) for tools/gallery.sh, written into the folder NUMIR_D2D_LISTS names.
TEST_F(HomePage, Direct2DListsForTheGallery) {
  const char* dir = std::getenv("NUMIR_D2D_LISTS");
  // An unset variable and an empty one both skip the test, so an ordinary run writes no files.
  if (!dir || !*dir) GTEST_SKIP() << "NUMIR_D2D_LISTS names no folder";
  EachHome([dir](const std::string& stem, const pageOut& p) {
    std::string out = "height " + std::to_string(p.height) + "\n";
    for (size_t i = 0; i < p.areas.size(); ++i) {
      const auto& a = *p.areas[i];
      out += "area " + std::to_string(i) + (a.Hidden ? " hidden" : "") + " name \"" + a.Name + "\"\n";
      if (!a.Paint) continue;
      // Each area gets a canvas of its own, so its list names the resources it creates and does
      // not lean on those of an earlier area.
      map_testing::d2dCanvas d;
      a.Paint(d.c, false, false);
      // The created resources come before the drawing calls that use them. Other resource calls
      // are left out of the list.
      for (const auto& l : d.res.calls)
        if (l.starts_with("Create ")) out += "  " + l + "\n";
      for (const auto& call : d.c.Calls()) out += "  " + call + "\n";
    }
    // Binary mode keeps the line ends the same on every platform. The stream creates no folders,
    // so the named one has to exist already.
    std::ofstream(std::string(dir) + "/" + stem + ".txt", std::ios::binary) << out;
  });
}

// No two of the page's areas meet (the map behind them aside), for every kind in both
// languages at sizes from the smallest the window allows: in the compact window a two-line
// title once pushed the power button onto the chip's fixed line.
TEST_F(HomePage, NoTwoAreasMeetAtAnySize) {
  struct Case {
    std::string name;
    Status st;
    bKind kind;
    std::string upd;
  } cases[] = {
      {"off", phase("disconnected"), kKindOff, ""},
      {"connected", phase("connected"), kKindConnected, ""},
      {"not tested", carry("not_tested"), kKindConnected, ""},
      {"connecting", phase("connecting"), kKindConnecting, ""},
      {"held", carry("unproven"), kKindHeld, ""},
      {"held, protected", phase("recovering", true), kKindHeld, ""},
      {"no service", phase("disconnected"), kKindNoService, ""},
      {"update", phase("disconnected"), kKindUpdate, "must"},
  };
  countries_ = {"de", "fr"};
  scene_country_ = "de";
  version_ = "2.1.0";
  for (const auto& c : cases) {
    for (const char* lang : {"en", "ru"}) {
      upd_phase_ = c.upd;
      Start(c.st);
      app_->setLang(lang);
      for (int w : {880, 960, 1200, 1440, 1920}) {
        for (int h : {464, 500, 559, 560, 640, 800, 1080}) {
          view v = app_->link().snap();
          if (c.kind == kKindNoService) v.reachable = false;
          pageOut p = app_->home().buildHome(w, h, c.kind, v);
          // Area 0 is the scene, which lies under the whole page and would meet everything. The
          // inner loop starts after i, so each pair is tested once.
          for (size_t i = 1; i < p.areas.size(); ++i) {
            for (size_t j = i + 1; j < p.areas.size(); ++j) {
              const auto& a = *p.areas[i];
              const auto& b = *p.areas[j];
              // Hidden areas and those without width take no room on the page, so an overlap with
              // them does not count.
              if (a.Hidden || b.Hidden || a.rect.W <= 0 || b.rect.W <= 0) continue;
              EXPECT_FALSE(a.rect.Intersects(b.rect))
                  << c.name << " " << lang << " " << w << "x" << h << ": \"" << plain(a.Name) << "\" " << a.rect.X << ","
                  << a.rect.Y << " " << a.rect.W << "x" << a.rect.H << " meets \"" << plain(b.Name) << "\" "
                  << b.rect.X << "," << b.rect.Y << " " << b.rect.W << "x" << b.rect.H;
            }
          }
        }
      }
      app_.reset();
      session_.locks.clear();
      session_.windows.clear();
    }
  }
}

TEST_F(HomePage, TheUpdateRowOffersTheTurnOffWhileProtectionIsWanted) {
  // The hook is set before Start hands home_ to the App. Its card comes first in the tail, so the
  // rows that follow it can be checked in order.
  home_.updateCards = [](const view&) {
    cardSpec c;
    c.name = "What’s new in 2.0.9";
    return std::vector<cardSpec>{c};
  };
  upd_phase_ = "must";
  struct {
    const char* phase;
    bool desiredOn;
    std::vector<std::string> tail;
  } cases[] = {
      // Connecting or held, protection blocks the download: the way out is on the page.
      {"connecting", true, {"What’s new in 2.0.9", "Turn NUMIR off", "Contact us"}},
      {"disconnected", false, {"What’s new in 2.0.9", "Contact us"}},
  };
  Start(phase("disconnected"));
  for (const auto& c : cases) {
    // Changing status_ alone does not reach the page, which is built from the link's snapshot. The
    // status request below fetches the new value, so one App can go through both cases.
    status_ = phase(c.phase);
    status_.desiredOn = c.desiredOn;
    Request req;
    req.op = "status";
    (void)app_->link().call(base::Background(), req);
    std::vector<std::string> names = Names(Build());
    // The tail is cut from the end of the list, and a shorter list would put the first iterator
    // before the beginning.
    ASSERT_GE(names.size(), c.tail.size()) << c.phase;
    // The size is made signed before it is negated, since an unsigned one would wrap around. With
    // eight names and a tail of three, the copy starts at index 5.
    std::vector<std::string> tail(names.end() - static_cast<long>(c.tail.size()), names.end());
    EXPECT_EQ(tail, c.tail) << c.phase;
  }
}

// The program's wiring: the home page with the map's parts, whose level decision asks the
// region view over the door area.
TEST(ProgramHome, TheHomePageTakesTheMapsPartsAndItsRegionTest) {
  auto dir = base::MkdirTemp("", "numir-program-*");
  ASSERT_TRUE(dir.has_value());
  struct Case {
    std::string name;
    std::vector<std::string> countries;
    bool europe;
  } cases[] = {
      // Five countries of one region too far apart for the close view: the region level.
      {"spread over Europe", {"pt", "fi", "gr", "es", "de"}, true},
      {"two neighbours", {"de", "nl"}, false},
  };
  for (const auto& c : cases) {
    // Each case has its own session and shell, so nothing has to be cleared between the Apps.
    Session session;
    RecordingShell shell(session, *dir);
    base::ManualClock clock;
    Status st = phase("connected");
    st.servers.emplace();
    for (size_t i = 0; i < c.countries.size(); ++i) {
      st.servers->locations.push_back({c.countries[i] + "-1", c.countries[i], 1, true});
    }
    st.servers->live = windowsipc::ServerPlace{c.countries[0], 1};
    // The memo, like the clock and the shell, is declared before the App and so is destroyed after
    // it; the wiring hands it to the App's parts.
    mapMemo memo;
    App app(shell, clock, [st](const base::Context&, const Request&) {
      Response r;
      r.v = 1;
      r.ok = true;
      r.status = st;
      return base::Result<Response>(r);
    });
    // Wiring comes before start, because start builds the first page: the memo and the scene
    // checked below are filled without any direct call to buildHome.
    wireProgram(app, memo, clock);
    (void)app.start({"numir-app.exe", "--tray"});
    ASSERT_TRUE(memo.view.has_value()) << c.name;
    EXPECT_EQ(memo.view->europe, c.europe) << c.name;
    EXPECT_EQ(memo.view->step, c.europe ? 2 : 0) << c.name;
    // The scene's doors are the status's countries.
    ASSERT_TRUE(app.anim().scene()) << c.name;
    std::vector<std::string> doors;
    for (const auto& d : app.anim().scene()->doors) doors.push_back(d.iso);
    // The comparison covers the order too: the doors stand in the order of the status's locations.
    EXPECT_EQ(doors, c.countries) << c.name;
    ASSERT_TRUE(app.anim().scene()->main) << c.name;
    // The main door is the live server's country, which the status sets to the first in the list.
    EXPECT_EQ(app.anim().scene()->main->iso, c.countries[0]) << c.name;
  }
  (void)base::RemoveAll(*dir);
}

// The program's home page over fixed statuses, connected through the first country, with the
// real map: a few neighbours (the world level, every door named), a crowd in Europe with a
// few beyond (the region level's grid in 46 px rows) and, in the smallest window, more of
// Europe than 46 px rows hold (34 px rows), against the committed area lists and display lists.
TEST(ProgramHome, PagesAtTheWorldLevelAndTheGridSteps) {
#ifdef _WIN32
  GTEST_SKIP() << "the goldens hold the host's text measures";
#endif
  auto dir = base::MkdirTemp("", "numir-program-*");
  ASSERT_TRUE(dir.has_value());
  struct Case {
    std::string name;
    std::vector<std::string> countries;
    bool europe;
    int step, cellH, w, h;
  } cases[] = {
      {"world", {"de", "nl", "be", "fr"}, false, 0, 0, 960, 640},
      {"grid-46", {"es", "pt", "fi", "gr", "de", "us", "jp"}, true, 2, 46, 960, 640},
      {"grid-34",
       {"de", "nl", "be", "lu", "fr", "ch", "at", "cz", "it", "es", "pt", "gb", "ie", "is", "no",
        "se", "fi", "dk", "ee", "lv", "lt", "pl", "sk", "hu", "si", "hr", "ba", "rs", "me", "mk",
        "al", "gr", "bg", "ro", "md", "ua", "us", "jp", "br", "au", "ca", "in", "sg", "za"},
       // The chip below the two-line title's button leaves the grid one row step less.
       true, 4, 34, 880, 464},
  };
  for (const auto& c : cases) {
    Session session;
    RecordingShell shell(session, *dir);
    base::ManualClock clock;
    Status st = phase("connected");
    st.servers.emplace();
    for (const auto& code : c.countries) st.servers->locations.push_back({code + "-1", code, 1, true});
    st.servers->live = windowsipc::ServerPlace{c.countries[0], 1};
    mapMemo memo;
    App app(shell, clock, [st](const base::Context&, const Request&) {
      Response r;
      r.v = 1;
      r.ok = true;
      r.status = st;
      return base::Result<Response>(r);
    });
    wireProgram(app, memo, clock);
    (void)app.start({"numir-app.exe", "--tray"});
    view v = app.link().snap();
    // The page is built again at the case's own size, since the grid's step and row height depend
    // on the room there is.
    pageOut p = app.home().buildHome(c.w, c.h, kKindConnected, v);
    ASSERT_TRUE(p.scene && p.scene->layer) << c.name;
    const mapDoors& d = *p.scene->layer;
    EXPECT_EQ(d.lv.europe, c.europe) << c.name;
    EXPECT_EQ(d.step, c.step) << c.name;
    EXPECT_EQ(d.cellH, c.cellH) << c.name;
    // Countries outside Europe keep their beads at the region level as well: "grid-46" has seven
    // with "us" and "jp", and "grid-34" has all 44.
    EXPECT_EQ(d.beads.size(), c.countries.size()) << c.name;
    golden("home/program-" + c.name + ".txt", pageText(p));
  }
  (void)base::RemoveAll(*dir);
}

}  // namespace home_page_test
}  // namespace numir::app
