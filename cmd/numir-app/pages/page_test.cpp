// The page rebuild, the top bar, navigation and the text measures, over the recording shell.
#include <gtest/gtest.h>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "internal/base/os.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace page_test {

using shell_testing::answering;
using shell_testing::RecordingShell;
using shell_testing::Session;
using windowsui::AreaPtr;

std::string Calls(const windowsui::RecordingCanvas& c) { return c.Text(); }

class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp("", "numir-page-*");
    ASSERT_TRUE(dir.has_value());
    roaming_ = *dir;
    windowsui::SetThemeMode("dark");
  }
  void TearDown() override {
    app_.reset();
    shell_.reset();
    windowsui::ResetThemeForTesting();
    (void)base::RemoveAll(roaming_);
  }
  // A started app whose loop has ended; its window and page stay for the test to drive.
  App& Start(bool russian = false) {
    app_.reset();
    session_ = std::make_unique<Session>();  // each start its own session: no second instance
    shell_ = std::make_unique<RecordingShell>(*session_, roaming_);
    shell_->russian = russian;
    app_ = std::make_unique<App>(*shell_, clock_, answering("disconnected"));
    app_->setPages(parts_);
    (void)app_->start({"numir-app.exe", "--tray"});
    return *app_;
  }
  // Page areas of a given count, each named by its index, and a builder height.
  static pageOut Areas(int n, int height, std::string prefix) {
    pageOut p;
    for (int i = 0; i < n; ++i) {
      auto a = std::make_shared<windowsui::Area>();
      a->Name = prefix + std::to_string(i);
      p.areas.push_back(a);
    }
    p.height = height;
    return p;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& a : shell_->content) out.push_back(a->Name);
    return out;
  }

  std::string roaming_;
  base::ManualClock clock_;
  std::unique_ptr<Session> session_;
  pageParts parts_;
  std::unique_ptr<RecordingShell> shell_;
  std::unique_ptr<App> app_;
};

TEST_F(Page, TopBarTabsFollowTheirLabelsInBothLanguages) {
  struct Case {
    bool russian;
    std::vector<std::string> names;
    std::vector<int> xs, ws;
    std::string says;
  } cases[] = {
      // 7 px per code point at 14 px: the label's width + 28, 2 px apart from x 148.
      {false, {"Home", "Help", "Settings"}, {148, 206, 264}, {56, 56, 84}, "Home, selected"},
      {true, {"Главная", "Помощь", "Настройки"}, {148, 227, 299}, {77, 70, 91}, "Главная, выбрано"},
  };
  for (const auto& c : cases) {
    App& app = Start(c.russian);
    auto bar = app.topBar(960, false);
    ASSERT_EQ(bar.size(), 4u) << c.russian;
    EXPECT_EQ(bar[0]->rect, (windowsui::Rect{14, 4, 120, 48}));
    EXPECT_FALSE(bar[0]->Click);
    for (int i = 0; i < 3; ++i) {
      const auto& a = *bar[i + 1];
      EXPECT_EQ(a.rect, (windowsui::Rect{c.xs[i], 8, c.ws[i], 40})) << c.names[i];
      EXPECT_EQ(a.Name, c.names[i]);
      EXPECT_TRUE(a.Pinned);
      EXPECT_EQ(a.FocusRadius, 8);
      EXPECT_EQ(a.Says, i == 0 ? c.says : "") << c.names[i];
    }
    // A page taller than the window gets the band in front of the brand.
    auto scrolled = app.topBar(960, true);
    ASSERT_EQ(scrolled.size(), 5u);
    EXPECT_EQ(scrolled[0]->rect, (windowsui::Rect{0, 0, 960, 56}));
    EXPECT_TRUE(scrolled[0]->Pinned);
    EXPECT_FALSE(scrolled[0]->Click);
  }
}

TEST_F(Page, TopBarPaintsTheSelectedTabAndTheHoverWash) {
  App& app = Start();
  auto bar = app.topBar(960, true);
  const tokens& t = darkTokens();
  auto paint = [](const AreaPtr& a, bool hot) {
    windowsui::RecordingCanvas c;
    a->Paint(c, hot, false);
    return c.Text();
  };
  std::string band = paint(bar[0], false);
  EXPECT_EQ(band, "FillA 0 0 960 56 " + windowsui::Hex(t.surface) + " 1\nFillA 0 55 960 1 FFFFFF 0.06\n");
  // The selected tab, hovered: no wash, the primary ink and the bar.
  std::string home = paint(bar[2], true);
  EXPECT_EQ(home, "Text 148 8 56 40 Home " + windowsui::Hex(t.tp) + " 37 14\nRRect 162 42 28 3 1.5 " +
                      windowsui::Hex(t.accent) + " 1\n");
  std::string help_cold = paint(bar[3], false);
  EXPECT_EQ(help_cold, "Text 206 8 56 40 Help " + windowsui::Hex(t.ts) + " 37 14\n");
  std::string help_hot = paint(bar[3], true);
  EXPECT_EQ(help_hot, "RRect 206 8 56 40 8 FFFFFF 0.04\nText 206 8 56 40 Help " + windowsui::Hex(t.tp) + " 37 14\n");
  std::string brand = paint(bar[1], false);
  EXPECT_NE(brand.find("Text 60 4 90 48 NUMIR " + windowsui::Hex(t.tp) + " 36 15"), std::string::npos) << brand;
}

TEST_F(Page, RebuildPutsTheBarBeforeThePageAndSizesTheContent) {
  parts_.home = [](int, int, bKind kind, const view&) { return Areas(2, 9999, "home" + std::to_string(kind) + "-"); };
  parts_.help = [](int, int, const view&) { return Areas(1, 2000, "help"); };
  parts_.settings = [](int, int, const view&) { return Areas(1, 100, "settings"); };
  App& app = Start();
  // Home: the window's height whatever the builder says, so never the band.
  EXPECT_EQ(Names(), (std::vector<std::string>{"", "Home", "Help", "Settings", "home0-0", "home0-1"}));
  EXPECT_EQ(shell_->content_height, 640);
  EXPECT_EQ(app.areas().size(), 6u);
  app.goTab(kScreenHelp);
  EXPECT_EQ(shell_->content_height, 2052);
  EXPECT_EQ(Names(), (std::vector<std::string>{"", "", "Home", "Help", "Settings", "help0"}));
  app.goTab(kScreenSettings);
  EXPECT_EQ(shell_->content_height, 640);
  EXPECT_EQ(Names().back(), "settings0");
  EXPECT_EQ(Names().size(), 5u);
  // Minimised: the page stays as it was.
  int before = shell_->rebuilds;
  shell_->size = {0, 0};
  app.goTab(kScreenHome);
  EXPECT_EQ(shell_->rebuilds, before);
  EXPECT_EQ(Names().back(), "settings0");
  shell_->size = {1000, 700};
  app.applyStatus();
  EXPECT_EQ(Names().back(), "home0-1");
  EXPECT_EQ(shell_->content_height, 700);
}

TEST_F(Page, ATabClickRebuildsAndTheFocusedDoorComesBack) {
  std::vector<std::string> refocused;
  parts_.focusedBeadISO = [] { return std::string("de"); };
  parts_.refocusBead = [&](const std::string& iso) { refocused.push_back(iso); };
  App& app = Start();
  refocused.clear();
  AreaPtr help = shell_->content[2];
  ASSERT_EQ(help->Name, "Help");
  help->Click();
  EXPECT_EQ(app.screen(), kScreenHelp);
  EXPECT_EQ(app.tab(), kScreenHelp);
  EXPECT_EQ(shell_->scrolls.back(), 0);
  EXPECT_EQ(refocused, std::vector<std::string>{"de"});
  EXPECT_EQ(shell_->content[2]->Says, "Help, selected");
}

TEST_F(Page, BackTakesTheFirstStepThatApplies) {
  bool unfolded = false, bead = false, map_focused = false;
  std::vector<std::string> calls;
  parts_.foldNotice = [&] {
    if (!unfolded) return false;
    unfolded = false;
    calls.push_back("fold");
    return true;
  };
  parts_.groupBead = [&] { return bead; };
  parts_.mapFocused = [&] { return map_focused; };
  parts_.switchLevel = [&](bool world) { calls.push_back(world ? "world" : "region"); };
  parts_.focusSwitch = [&](int seg) { calls.push_back("focus " + std::to_string(seg)); };
  App& app = Start();
  auto rebuilds = [&] { return shell_->rebuilds; };

  // An article goes back to the list.
  app.openArticle("dns");
  EXPECT_EQ(app.screen(), kScreenArticle);
  EXPECT_EQ(app.articleID(), "dns");
  app.back();
  EXPECT_EQ(app.screen(), kScreenHelp);
  // An unfolded notice is folded first, and nothing else happens.
  app.openArticle("dns");
  unfolded = true;
  int before = rebuilds();
  app.back();
  EXPECT_EQ(app.screen(), kScreenArticle);
  EXPECT_EQ(rebuilds(), before);
  EXPECT_EQ(calls, std::vector<std::string>{"fold"});
  // Home without a group bead: nothing.
  app.goTab(kScreenHome);
  before = rebuilds();
  size_t scrolls = shell_->scrolls.size();
  app.back();
  EXPECT_EQ(rebuilds(), before);
  EXPECT_EQ(shell_->scrolls.size(), scrolls);
  // Home at the world level with a bead: the region level, and the focus on the switch when
  // the map had it.
  bead = true;
  map_focused = true;
  calls.clear();
  app.back();
  EXPECT_EQ(calls, (std::vector<std::string>{"region", "focus 0"}));
  EXPECT_EQ(rebuilds(), before + 1);
  // Another screen with a bead on the map: nothing.
  app.goTab(kScreenSettings);
  calls.clear();
  app.back();
  EXPECT_TRUE(calls.empty());
  // The route choices opened from the tray close on Esc.
  shell_->menu_choice = 0;
  app.onMenu(8);
  EXPECT_TRUE(app.routePick());
  EXPECT_EQ(app.screen(), kScreenHome);
  app.back();
  EXPECT_FALSE(app.routePick());
  EXPECT_TRUE(calls.empty());
}

TEST_F(Page, TextMeasuresAreCachedAndBounded) {
  App& app = Start();
  windowsui::TextStyle st;
  st.Size = 16;
  int asked = shell_->measures;
  EXPECT_EQ(app.measureText(80, "ten chars!", st), 20);
  EXPECT_EQ(app.measureText(80, "ten chars!", st), 20);
  EXPECT_EQ(shell_->measures, asked + 1);
  st.Weight = 600;  // another style is another entry
  (void)app.measureText(80, "ten chars!", st);
  EXPECT_EQ(shell_->measures, asked + 2);
  for (int i = 0; app.textMemoSize() < kTextMemoCap; ++i) (void)app.measureText(100 + i, "x", st);
  EXPECT_EQ(app.textMemoSize(), kTextMemoCap);
  (void)app.measureText(99, "x", st);
  EXPECT_EQ(app.textMemoSize(), 1u);
}

TEST_F(Page, TextHeightsAndBalancedWidths) {
  App& app = Start();
  windowsui::TextStyle plain;
  plain.Size = 16;
  windowsui::TextStyle lined = plain;
  lined.Line = 22;
  struct Case {
    int width;
    std::string text;
    const windowsui::TextStyle* st;
    int want;
  } heights[] = {
      {80, "ten chars!", &plain, 20},   // one line: the measure itself
      {80, "", &plain, 22},             // below the size: 1.4 of it
      {80, "ten chars!", &lined, 22},   // 20 px is one line of 22
      {27, "ten chars!", &lined, 66},   // 60 px: 2.7 lines round to 3
      {10, "ten chars!", &lined, 154},  // 160 px: 7.27 lines round to 7
  };
  for (const auto& c : heights) {
    EXPECT_EQ(app.textH(c.width, c.text, *c.st), c.want) << c.width << " " << c.text;
  }
  // 24 code points at 8 px: 192 px, two lines at 120 and from 96 down to 97 by the halving;
  // the answer leaves 2 px.
  std::string title(24, 'a');
  int b = app.balanced(120, title, plain);
  EXPECT_EQ(b, 99);
  EXPECT_EQ(app.measureText(b, title, plain), app.measureText(120, title, plain));
  EXPECT_EQ(app.balanced(120, "", plain), 120);
  EXPECT_EQ(app.balanced(120, std::string(10, 'a'), plain), 82);  // one line stays one line, at 80 + 2
}

// The page in the toolkit's real window over its recording platform: a click that rebuilds
// the page replaces the area list while the clicked area's closure still runs.
struct WindowShell : RecordingShell {
  using RecordingShell::RecordingShell;
  std::shared_ptr<windowsui::RecordingState> state = std::make_shared<windowsui::RecordingState>();
  std::unique_ptr<windowsui::Window> win;
  void open() {
    win = std::make_unique<windowsui::Window>(std::make_unique<windowsui::RecordingPlatform>(state), "NumirAppWindow");
    state->window = win.get();
    win->SetSize(960, 640);
  }
  void setContent(std::vector<AreaPtr> areas, int h) override {
    RecordingShell::setContent(areas, h);
    if (win) win->SetContent(std::move(areas), h);
  }
};

TEST_F(Page, EnterOnATabAndClicksOnThePowerButtonOutliveTheirOwnPage) {
  Session session;
  WindowShell shell(session, roaming_);
  shell.open();
  std::atomic<int> calls{0};
  std::string now_phase = "disconnected";
  App app(shell, clock_, [&](const base::Context&, const windowsipc::Request& req) -> base::Result<windowsipc::Response> {
    ++calls;
    if (req.op == "connect") now_phase = "connecting";
    windowsipc::Response r;
    r.v = 1;
    r.ok = true;
    r.status.phase = now_phase;
    return r;
  });
  (void)app.start({"numir-app.exe", "--tray"});
  // Enter on the focused Help tab: its closure rebuilds the page that held it.
  AreaPtr help = shell.content[2];
  ASSERT_EQ(help->Name, "Help");
  shell.win->FocusArea(help);
  std::weak_ptr<windowsui::Area> gone = help;
  help.reset();
  EXPECT_TRUE(shell.win->keyDown(windowsui::vk::kReturn));
  EXPECT_EQ(app.screen(), kScreenHelp);
  EXPECT_TRUE(gone.expired());  // released once the click returned
  // A mouse click on the home page's power button: the command's answer rebuilds the page that
  // held the button while its closure runs.
  app.goTab(kScreenHome);
  ASSERT_GE(shell.content.size(), 8u);
  AreaPtr power = shell.content[7];  // after the bar's four areas: scene, title, body, button
  ASSERT_EQ(power->rect.W, 300);
  ASSERT_EQ(power->rect.H, 56);
  int sent = calls.load();
  int x = power->rect.X + 10, y = power->rect.Y + 10;
  shell.win->mouseMove(x, y);
  shell.win->mouseDown(x, y);
  std::weak_ptr<windowsui::Area> button = power;
  power.reset();
  int before = shell.rebuilds;
  shell.win->mouseUp(x, y);
  EXPECT_EQ(calls.load(), sent + 1);
  EXPECT_EQ(now_phase, "connecting");
  EXPECT_EQ(shell.rebuilds, before + 1);
  EXPECT_TRUE(button.expired());
}

}  // namespace page_test
}  // namespace numir::app
