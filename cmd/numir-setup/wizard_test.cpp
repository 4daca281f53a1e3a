/*
 * Exercises the wizard's page layout end to end: a page record is shown through a rig, and the
 * laid areas are then found by name and checked for place, focus, clicks and painted shapes.
 * Painting goes to a recording canvas, whose text the tests search for one drawing call. Time
 * moves only when a test advances the rig's clock, so the click guard can be checked to the
 * millisecond. The panel mode test skips the layout and writes the wizard's fields directly under
 * its mutex.
 */
#include "cmd/numir-setup/wizard.h"

#include <gtest/gtest.h>

#include "cmd/numir-setup/setup_ui_testing.h"

namespace wizard_test {

using namespace numir::setup;
using numir::base::Millisecond;
using numir::setup::testing::WizardRig;
using numir::windowsui::RecordingCanvas;
namespace vk = numir::windowsui::vk;

// Language, theme and paint system are set outside the fixture object, so every test sets them
// before its first rig and puts the paint system and theme back afterwards. This clock serves the
// paint system; tests that need time to pass advance the rig's own clock instead.
struct PageLayout : ::testing::Test {
  numir::base::ManualClock clock;
  void SetUp() override {
    SetLanguage(Lang::kEnglish);
    numir::windowsui::SetThemeMode("dark");
    SetPaintSystemForTesting({[] { return false; }, {}, &clock});
  }
  // The paint system was given the address of this fixture's clock, so it has to be replaced
  // before the fixture is destroyed.
  void TearDown() override {
    SetPaintSystemForTesting({});
    numir::windowsui::ResetThemeForTesting();
  }
  // A page with a title and nothing else: no buttons, body or foot. Each test adds just the parts
  // it examines, so nothing else takes room or focus.
  static Page Plain(int kind) {
    Page p;
    p.Kind = kind;
    p.Title = "Title";
    return p;
  }
};

// Right to left from 648, 10 apart, ⌈label⌉ + 41 (+ 8 for the filled one), at least 96; a
// row wider than the content column (356 from x 292) gives up padding until it fits.
TEST_F(PageLayout, ButtonRowGeometryAndKinds) {
  WizardRig rig;
  struct Want {
    const char* name;
    numir::windowsui::Rect r;
  };
  // The x values follow from the widths. In the first row 648 − 157 = 491, then 491 − 10 − 96 =
  // 385. In the second the last button lands exactly on the column's left edge: 398 − 10 − 96 =
  // 292. In the third the filled button is 108 + 17 + 8 = 133 wide and the long label 157 + 17 =
  // 174, which ends up at 225, left of the column.
  struct Case {
    std::string primary, secondary, third;
    std::vector<Want> want;
  } cases[] = {
      // 13 × 8.25 = 107.25: 108 + 49; 41.25: 42 + 41 = 83, so 96.
      {"Install again", "Close", "", {{"Install again", {491, 390, 157, 40}}, {"Close", {385, 390, 96, 40}}}},
      // 157 + 99 + 96 and the gaps is 372: at 28 px of padding 144 + 96 + 96 + 20 is 356.
      {"Install again", "Restart", "Close",
       {{"Install again", {504, 390, 144, 40}}, {"Restart", {398, 390, 96, 40}}, {"Close", {292, 390, 96, 40}}}},
      // Past the column even at the least padding, 17: the row keeps its order and sizes.
      {"Install again", "Close", "A much longer label",
       {{"Install again", {515, 390, 133, 40}}, {"Close", {409, 390, 96, 40}},
        {"A much longer label", {225, 390, 174, 40}}}},
  };
  for (const auto& c : cases) {
    Page p = Plain(kSame);
    p.Primary = c.primary;
    p.Secondary = c.secondary;
    p.Third = c.third;
    rig.Show(p);
    for (const auto& w : c.want) {
      auto a = rig.Named(w.name);
      ASSERT_TRUE(a) << w.name;
      EXPECT_EQ(a->rect, w.r) << c.third << ": " << w.name;
      EXPECT_TRUE(a->Click) << w.name;
    }
  }
  // The removal offer has no filled button: "Remove" is kind 2, "Cancel" kind 3.
  Page u = Plain(kUninstall);
  // "Remove" takes the rightmost place: six letters make 49.5, so 50 + 41 = 91, raised to 96, and
  // 648 − 96 = 552. That is the x in the stroke searched for below.
  u.Primary = "Remove";
  u.Secondary = "Cancel";
  rig.Show(u);
  // One canvas per button, so that a match cannot come from the other button's drawing.
  RecordingCanvas filled, rimmed;
  rig.Named("Remove")->Paint(filled, false, false);
  rig.Named("Cancel")->Paint(rimmed, false, false);
  EXPECT_EQ(filled.Text().find("Gradient"), std::string::npos) << filled.Text();
  EXPECT_NE(filled.Text().find("RRectStroke 552 390 96 40 12 533833 1 1"), std::string::npos) << filled.Text();
  EXPECT_NE(rimmed.Text().find("FF948F 1 1.5"), std::string::npos) << rimmed.Text();
}

// Below h − 68 the foot line goes, except on the welcome page, which keeps it at
// h − K − 110 even over its content.
TEST_F(PageLayout, FootLineDroppedBelowTheLimitExceptOnWelcome) {
  // Filler that wraps over many lines and pushes the content's end down the page; 120 words are
  // 600 characters.
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "word ";
    return s;
  };
  // The tops are measured from the bottom of the window, so the same page gives 362 at height 452
  // and 310 at height 400. On the welcome page they are 324 and 272, whatever the length of the
  // body.
  struct Case {
    int kind, height;
    std::string body;
    bool shown;
    int top;
  } cases[] = {
      {kSame, 452, "", true, 452 - 18 - 72},
      {kSame, 400, "", true, 400 - 18 - 72},
      {kSame, 452, words(120), false, 0},
      {kWelcome, 452, words(120), true, 452 - 18 - 110},
      {kWelcome, 400, words(180), true, 400 - 18 - 110},
  };
  for (const auto& c : cases) {
    WizardRig rig(c.height);
    Page p = Plain(c.kind);
    p.Body = c.body;
    p.Foot = "Foot line";
    rig.Show(p);
    AreaPtr foot;
    for (const auto& a : rig.wz->laid) {
      if (a->Says == "Foot line") foot = a;
    }
    EXPECT_EQ(bool(foot), c.shown) << c.kind << " " << c.height;
    // The area is tested again because the expectation above does not stop the test; a dropped
    // foot line would otherwise be read through a null pointer.
    if (foot && c.shown) {
      EXPECT_EQ(foot->rect.Y, c.top) << c.kind << " " << c.height;
    }
    EXPECT_EQ(bool(rig.Named("Terms")), c.kind == kWelcome) << "the consent line comes with the welcome foot";
  }
  WizardRig bare;
  bare.Show(Plain(kWelcome));
  EXPECT_FALSE(bare.Named("Terms")) << "no foot, no consent line";
}

// The removal offer focuses "S" although it has a primary button, so Enter on a fresh page does
// not remove anything. Other pages prefer the primary; an installing page falls back to its
// secondary, while a failed page with only a secondary gets no focus. An empty name stands for no
// focus, and focusSet has to agree with the window.
TEST_F(PageLayout, FocusAfterLayoutPerKind) {
  struct Case {
    int kind;
    bool primary, secondary;
    const char* focused;
  } cases[] = {
      {kUninstalling, false, false, ""}, {kInstalling, false, true, "S"}, {kInstalling, true, false, "P"},
      {kUninstall, true, true, "S"},     {kSame, true, true, "P"},        {kUninstalled, true, false, "P"},
      {kFailed, false, true, ""},
  };
  for (const auto& c : cases) {
    WizardRig rig;
    Page p = Plain(c.kind);
    if (c.primary) p.Primary = "P";
    if (c.secondary) p.Secondary = "S";
    rig.Show(p);
    auto f = rig.Focused();
    EXPECT_EQ(f ? f->Name : "", c.focused) << c.kind;
    EXPECT_EQ(rig.wz->focusSet, c.focused) << c.kind;
  }
}

// A relayout of the same kind keeps shownAt and the focus by name; a name that now only an
// inert area carries falls back to the page's own focus.
TEST_F(PageLayout, SameKindRelayoutKeepsFocusAndShownAt) {
  WizardRig rig;
  Page p = Plain(kSame);
  p.Primary = "P";
  p.Secondary = "S";
  rig.Show(p);
  auto shown = rig.wz->shownAt;
  // "S" is not the focus this page gets by itself, which is "P", so finding "S" after the relayout
  // shows that it was kept.
  rig.w->FocusArea(rig.Named("S"));
  // Without this step a relayout that reset shownAt would store the same time again and go
  // unnoticed. It also makes the later page of another kind get a greater time.
  rig.clock.Advance(2000 * Millisecond);
  rig.Show(p);
  EXPECT_EQ(rig.wz->shownAt, shown);
  ASSERT_TRUE(rig.Focused());
  EXPECT_EQ(rig.Focused()->Name, "S");
  Page q = p;
  q.Secondary.clear();
  // The box text now carries the old button's name, so a search by name alone would put the focus
  // on something that cannot be clicked.
  q.BoxBody = "S";
  rig.Show(q);
  ASSERT_TRUE(rig.Focused());
  EXPECT_EQ(rig.Focused()->Name, "P");
  Page other = Plain(kUpgrade);
  other.Primary = "P";
  rig.Show(other);
  EXPECT_GT(rig.wz->shownAt, shown) << "a new kind is a new page";
}

// For 450 ms after a new page kind, buttons, check boxes and the link swallow clicks, by
// mouse or by Enter and Space; the consent links answer at once.
TEST_F(PageLayout, ClickGuardOfANewPage) {
  WizardRig rig;
  Page p = Plain(kWelcome);
  p.Primary = "Install";
  p.Foot = "foot";
  p.Link = "Link";
  rig.Show(p);
  rig.Named("Install")->Click();
  rig.Named("Link")->Click();
  rig.Named("Open NUMIR at Windows sign\u2011in")->Click();
  // Keys go to the focused area, so the focus is set by hand to make sure that both presses reach
  // the guarded button.
  rig.w->FocusArea(rig.Named("Install"));
  rig.w->keyDown(vk::kReturn);
  rig.w->keyDown(vk::kSpace);
  EXPECT_TRUE(rig.actions.empty());
  EXPECT_TRUE(rig.wz->autostart);
  rig.Named("Terms")->Click();
  EXPECT_EQ(rig.urls, std::vector<std::string>{std::string(kTermsURL)});
  // The guard ends at exactly 450 ms: at 449 the click is still swallowed, and one millisecond
  // later Enter goes through.
  rig.clock.Advance(449 * Millisecond);
  rig.Named("Install")->Click();
  EXPECT_TRUE(rig.actions.empty());
  rig.clock.Advance(Millisecond);
  rig.w->keyDown(vk::kReturn);
  rig.Named("Link")->Click();
  rig.Named("Open NUMIR at Windows sign\u2011in")->Click();
  EXPECT_EQ(rig.actions, (std::vector<std::string>{"primary", "link"}));
  EXPECT_FALSE(rig.wz->autostart);
  // In test mode the check box and the consent links do nothing.
  rig.wz->qa = true;
  // The guard has already run out here, so only test mode can be what keeps the check box and the
  // link from acting.
  rig.Named("Open NUMIR at Windows sign\u2011in")->Click();
  rig.Named("Privacy policy")->Click();
  EXPECT_FALSE(rig.wz->autostart);
  EXPECT_EQ(rig.urls.size(), 1u);
}

// Rings only while keyboard cues show; a focused button looks hovered only with the pointer in it.
TEST_F(PageLayout, FocusRingsOnlyWithKeyboardCues) {
  // The hook captures this by reference, so changing it moves the pointer in or out without a new
  // layout.
  bool inside = false;
  numir::setup::wizardHooks hooks;
  hooks.cursorIn = [&](numir::windowsui::Rect) { return inside; };
  WizardRig rig(452, hooks);
  Page p = Plain(kSame);
  p.Primary = "Go";
  rig.Show(p);
  auto go = rig.Named("Go");
  ASSERT_TRUE(rig.w->IsFocused(go));
  // Each call paints on a fresh canvas, so a search sees that one state and no earlier drawing.
  auto paint = [&](bool hot) {
    RecordingCanvas c;
    go->Paint(c, hot, false);
    return c.Text();
  };
  // The ring lies 3.5 outside the button on each side: 552 − 3.5 = 548.5, 96 + 7 = 103 and 40 + 7
  // = 47.
  const std::string ring = "RRectStroke 548.5 386.5 103 47 13.5";
  const std::string hover = "RRect 552 390 96 40 12 FFFFFF 0.07";
  EXPECT_EQ(paint(true).find(ring), std::string::npos);
  EXPECT_EQ(paint(true).find(hover), std::string::npos) << "focus alone is no hover";
  inside = true;
  EXPECT_NE(paint(true).find(hover), std::string::npos);
  rig.wz->qa = true;
  EXPECT_EQ(paint(true).find(hover), std::string::npos) << "never in test mode";
  rig.wz->kbd = true;
  EXPECT_NE(paint(false).find(ring), std::string::npos);
}

// The consent pieces: "a a" − "aa" under 2 spaces them by 3.5; links get W + 2, the
// final stop is not announced.
TEST_F(PageLayout, ConsentLineSpacing) {
  struct Case {
    double space;   // the width of a space
    double spacing; // what the layout uses
  } cases[] = {{0, 3.5}, {1.99, 3.5}, {2, 2}, {7.15, 7.15}};
  // The hook gives every character but the space 7.1, so the measured difference between "a a" and
  // "aa" is the case's space.
  for (const auto& c : cases) {
    numir::setup::wizardHooks hooks;
    hooks.measureWidth = [&](std::string_view t, const TextStyle&) {
      double w = 0;
      for (char ch : t) w += ch == ' ' ? c.space : 7.1;
      return w;
    };
    WizardRig rig(452, hooks);
    Page p = Plain(kWelcome);
    p.Foot = "foot";
    rig.Show(p);
    auto terms = rig.Named("Terms"), join = rig.Named("and the"), privacy = rig.Named("Privacy policy");
    ASSERT_TRUE(terms && join && privacy);
    // Positions add up unrounded and are rounded only at the end. With a space of 7.15, "and the"
    // starts at 292 + 35.5 + 7.15 = 334.65, so 335. It is 42.6 + 7.15 = 49.75 wide, which puts the
    // next link at 391.55, so 392.
    double terms_w = 5 * 7.1, join_w = 6 * 7.1 + c.space;
    EXPECT_EQ(terms->rect, (numir::windowsui::Rect{292, 452 - 90, int(std::round(terms_w)) + 2, 20})) << c.space;
    EXPECT_EQ(terms->Role, 2);
    EXPECT_EQ(join->rect.X, int(std::round(292 + terms_w + c.spacing))) << c.space;
    EXPECT_EQ(privacy->rect.X, int(std::round(292 + terms_w + c.spacing + join_w + c.spacing))) << c.space;
    auto stop = rig.Named(".");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->Role, 1);
    EXPECT_FALSE(stop->Click);
  }
}

// A finished step counts as one and a running one as half, over all steps: one done and one
// running of five give 1.5 / 5 = 0.3. A failed step adds nothing. A failed page shows mode 4 only
// when it was an upgrade and the old state was restored; either fact alone gives 3. An unknown
// kind falls back to mode 0.
TEST_F(PageLayout, PanelModeByPage) {
  struct Case {
    int kind;
    bool upgrade, start_later, fact_upgrade, restored;
    std::map<std::string, int> states;
    int mode;
    double progress;
  } cases[] = {
      {kWelcome, false, false, false, false, {}, 0, 0},
      {kUnsupported, false, false, false, false, {}, 0, 0},
      {kInstalling, false, false, false, false, {{"files", kStepDone}, {"service", kRunning}}, 1, 1.5 / 5},
      {kInstalling, true, false, false, false, {{"files", kStepFailed}}, 6, 0},
      {kDone, false, false, false, false, {}, 2, 1},
      {kUpdated, false, true, false, false, {}, 10, 1},
      {kSame, false, false, false, false, {}, 4, 0},
      {kNewer, false, false, false, false, {}, 4, 0},
      {kUninstall, false, false, false, false, {}, 4, 0},
      {kUpgrade, false, false, false, false, {}, 5, 0},
      {kFailed, false, false, true, true, {}, 4, 0},
      {kFailed, false, false, true, false, {}, 3, 0},
      {kFailed, false, false, false, true, {}, 3, 0},
      {kUninstalling, false, false, false, false, {{"stop", kStepDone}, {"service", kStepDone}, {"rules", kRunning}},
       7, 2.5 / 5},
      {kUninstalled, false, false, false, false, {}, 8, 0},
      {kUninstallFailed, false, false, false, false, {}, 9, 0},
      {42, false, false, false, false, {}, 0, 0},
  };
  for (const auto& c : cases) {
    WizardRig rig;
    {
      // The lock's block ends before mode() is called, because mode() reads fields this mutex
      // guards and a std::mutex cannot be taken twice by one thread.
      std::lock_guard<std::mutex> lock(rig.wz->mu);
      rig.wz->page.Kind = c.kind;
      rig.wz->upgrade = c.upgrade;
      rig.wz->facts.StartLater = c.start_later;
      rig.wz->facts.Upgrade = c.fact_upgrade;
      rig.wz->facts.Restored = c.restored;
      rig.wz->state = c.states;
      if (c.kind == kInstalling) rig.wz->steps = InstallSteps();
      if (c.kind == kUninstalling) rig.wz->steps = UninstallSteps();
    }
    auto [m, progress] = rig.wz->mode();
    EXPECT_EQ(m, c.mode) << c.kind;
    EXPECT_DOUBLE_EQ(progress, c.progress) << c.kind;
  }
  // With an empty step list the progress has to be 0, not the result of dividing by zero.
  WizardRig empty;
  empty.wz->page.Kind = kInstalling;
  EXPECT_EQ(empty.wz->mode(), (std::pair<int, double>{1, 0})) << "no steps, no progress";
}

}  // namespace wizard_test
