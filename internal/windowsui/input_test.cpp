/*
 * Drives a Window through window messages and direct calls and checks what it did, with no real
 * window behind it. A recording platform writes each system call as a line of text into a state
 * shared with the test, which also feeds the window its DPI, metrics, monitors and hit-test
 * answers; the areas' hooks write to a separate log. The input tests cover areas, focus and
 * scrolling, the chrome tests the caption band, its buttons and icons, and the placement tests
 * position and showing. Many expectations are exact strings in call order, so an added or
 * reordered system call can fail a test. Tests clear the recorded calls after set-up when only the
 * later ones count.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/os.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"
#include "internal/windowsui/window.h"

namespace input_test {
using namespace numir::windowsui;

// Text without layouts: whether the device layer starts and which families exist.
class FontsOnly : public TextEngine {
 public:
  bool started = false;
  std::vector<std::string> families;
  bool Start() override { return started; }
  std::optional<bool> FindFamily(const std::string& name) override {
    return std::find(families.begin(), families.end(), name) != families.end();
  }
  Handle CreateFormat(const std::string&, int, double) override { return nullptr; }
  Handle CreateEllipsisSign(Handle) override { return nullptr; }
  Handle CreateLayout(std::u16string_view, Handle, double, double, bool, double) override { return nullptr; }
  void Shape(Handle, TextAlign, ParaAlign, bool) override {}
  void SetTrimming(Handle, Handle) override {}
  void SetLineSpacing(Handle, double, double) override {}
  bool SetCharacterSpacing(Handle, double, uint32_t) override { return false; }
  bool Metrics(Handle, LayoutMetrics*) override { return false; }
  bool Lines(Handle, std::vector<LineMetric>*) override { return false; }
  bool HitTestRange(Handle, uint32_t, uint32_t, double, double, std::vector<RectF>*) override { return false; }
  bool Overhangs(Handle, Overhang*) override { return false; }
  void ReleaseLayout(Handle) override {}
};

// Packs a point as a mouse message's lParam, x in the low word and y in the high one. Going
// through int16_t and uint16_t keeps a negative x from spreading its sign bits over y: Pt(-30, -3)
// is 0xFFFDFFE2.
int64_t Pt(int x, int y) { return int64_t(uint32_t(uint16_t(int16_t(x))) | uint32_t(uint16_t(int16_t(y))) << 16); }

// A window over the recorder, with the state kept by both the platform and the test, so the test
// can change the answers while the window lives. The hooks made by Area capture this, so a Rig
// must not be moved once it has handed out areas.
struct Rig {
  std::shared_ptr<RecordingState> s = std::make_shared<RecordingState>();
  std::unique_ptr<Window> w;
  std::vector<std::string> log;
  explicit Rig(int width = 400, int height = 500) {
    w = std::make_unique<Window>(std::make_unique<RecordingPlatform>(s), "NumirTestWindow");
    s->window = w.get();
    w->SetSize(width, height);
  }
  // With click false the area can be neither hot, pressed nor focused; with hooks true it still
  // logs Down and Move with the coordinates they were given.
  AreaPtr Area(const std::string& name, Rect r, bool click = true, bool hooks = false) {
    auto a = std::make_shared<numir::windowsui::Area>();
    a->rect = r;
    a->Name = name;
    if (click) a->Click = [this, name] { log.push_back("click " + name); };
    if (hooks) {
      a->Down = [this, name](int x, int y) { log.push_back("down " + name + " " + std::to_string(x) + "," + std::to_string(y)); };
      a->Move = [this, name](int x, int y) { log.push_back("move " + name + " " + std::to_string(x) + "," + std::to_string(y)); };
    }
    return a;
  }
  // Returns the message result, which stays 0 unless the window writes one. Whether the window
  // took the message at all is kept in handled until the next Send.
  int64_t Send(uint32_t m, uint64_t wp = 0, int64_t lp = 0) {
    int64_t r = 0;
    handled = w->HandleMessage(m, wp, lp, &r);
    return r;
  }
  // Counts whole-string matches, so arguments are part of the call: "ShowWindow 3" does not count
  // "ShowWindow 5".
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : s->calls) n += c == call;
    return n;
  }
  bool handled = false;
};

TEST(InputTest, HitTestPinnedFirst) {
  // Both list orders must give the same answers, which shows that pinning decides and not the
  // place in the list.
  for (bool pinned_first : {true, false}) {
    Rig rig;
    auto scrolled = rig.Area("scrolled", {0, 100, 200, 400});
    auto pinned = rig.Area("pinned", {0, 0, 200, 60});
    pinned->Pinned = true;
    rig.w->SetContent(pinned_first ? std::vector<AreaPtr>{pinned, scrolled} : std::vector<AreaPtr>{scrolled, pinned},
                      2000);
    rig.w->ScrollTo(150);
    EXPECT_EQ(rig.w->hitTest(10, 10), pinned) << pinned_first;       // content y 160 is also in scrolled
    EXPECT_EQ(rig.w->hitTest(10, 100), scrolled) << pinned_first;    // content y 250
    // The scrolled area covers content y 100 to 499, so 400 + 150 = 550 lies past its end.
    EXPECT_EQ(rig.w->hitTest(10, 400), nullptr) << pinned_first;     // content y 550
    EXPECT_EQ(rig.w->hitTest(-2, 10), nullptr) << pinned_first;     // -1 rounds to 0
  }
}

TEST(InputTest, AreasWithoutClickOrDisabledKeepTheirHooks) {
  for (bool disabled : {false, true}) {
    Rig rig;
    // The loop value is also passed as click: the first round has an enabled area without Click,
    // the second a disabled one with Click. Either fault alone must keep it from being hot,
    // pressed or focused.
    auto a = rig.Area("a", {0, 0, 100, 100}, disabled, true);
    a->Disabled = disabled;
    rig.w->SetContent({a}, 0);
    rig.Send(msg::kMouseMove, 0, Pt(10, 20));
    rig.Send(msg::kLButtonDown, 0, Pt(11, 21));
    rig.Send(msg::kLButtonUp, 0, Pt(11, 21));
    rig.Send(msg::kKeyDown, vk::kTab);
    // One Move and one Down, each with its own point. The release and Tab add nothing, since no
    // press was taken and no area can hold the focus.
    EXPECT_EQ(rig.log, (std::vector<std::string>{"move a 10,20", "down a 11,21"})) << disabled;
    EXPECT_EQ(rig.w->hotArea(), nullptr);
    EXPECT_EQ(rig.w->focusIndex(), -1);
    EXPECT_EQ(rig.Count("SetCapture"), 0);
  }
}

TEST(InputTest, ClickNeedsPressAndReleaseOnTheSameArea) {
  struct Case {
    // Area a covers x 0 to 99 and b 120 to 219, so 20 releases on a, 150 on b and 350 on neither.
    const char* name;
    int release_x;
    bool replace_content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"same area", 20, false, {"click a"}},
      {"release on another area", 150, false, {}},
      {"release outside", 350, false, {}},
      {"content replaced between", 20, true, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto a = rig.Area("a", {0, 0, 100, 100});
    auto b = rig.Area("b", {120, 0, 100, 100});
    rig.w->SetContent({a, b}, 0);
    rig.Send(msg::kLButtonDown, 0, Pt(20, 20));
    EXPECT_EQ(rig.w->pressedArea(), a) << c.name;
    // The same two areas are set again, so hitTest would still find a on release. The click must
    // fail because new content drops the press, not because the area is gone.
    if (c.replace_content) rig.w->SetContent({a, b}, 0);
    // Drops the calls of the press and of the new content, so the counts below belong to the
    // release alone.
    rig.s->calls.clear();
    rig.Send(msg::kLButtonUp, 0, Pt(c.release_x, 20));
    EXPECT_EQ(rig.log, c.want) << c.name;
    EXPECT_EQ(rig.w->pressedArea(), nullptr) << c.name;
    // The capture is given back and the window repainted in every case, even when the press was
    // already dropped.
    EXPECT_EQ(rig.Count("ReleaseCapture"), 1) << c.name;
    EXPECT_EQ(rig.Count("Invalidate all"), 1) << c.name;
  }
}

// Capture taken by another window (a menu, a drag, a dialog) ends the press: the release that
// comes later over the same area is no click. Our own window taking it again changes nothing.
TEST(InputTest, LostCaptureCancelsThePress) {
  struct Case {
    const char* name;
    // The value is the handle of the window gaining the capture. 0 means that none gains it, which
    // counts as a loss just as another window's handle does.
    int64_t gaining;  // WM_CAPTURECHANGED's lParam; -1 sends none
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"kept", -1, {"click a"}},
      {"taken by another window", 0x9999, {}},
      {"released by the system", 0, {}},
      {"taken again by this window", 0x1234, {"click a"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto a = rig.Area("a", {0, 0, 100, 100});
    rig.w->SetContent({a}, 0);
    rig.Send(msg::kLButtonDown, 0, Pt(20, 20));
    ASSERT_EQ(rig.w->pressedArea(), a) << c.name;
    rig.s->calls.clear();
    if (c.gaining >= 0) {
      rig.Send(msg::kCaptureChanged, 0, c.gaining);
      EXPECT_TRUE(rig.handled) << c.name;
      // A case that expects no click is one where the press is lost, so the empty list also tells
      // whether the area is let go and a repaint asked for.
      bool lost = c.want.empty();
      EXPECT_EQ(rig.w->pressedArea(), lost ? nullptr : a) << c.name;
      EXPECT_EQ(rig.Count("Invalidate all"), lost ? 1 : 0) << c.name << ": the pressed look goes";
    }
    rig.Send(msg::kLButtonUp, 0, Pt(20, 20));
    EXPECT_EQ(rig.log, c.want) << c.name;
  }
}

TEST(InputTest, MoveHooksFollowThePointer) {
  Rig rig;
  // The pointer is divided by the scale before the scroll is added, since scroll and areas are in
  // logical px: y 150 / 1.5 = 100, and 100 + 40 = 140.
  rig.w->SetScale(1.5);
  auto a = rig.Area("a", {0, 100, 100, 100}, false, true);
  auto b = rig.Area("b", {100, 100, 100, 100}, false, true);
  rig.w->SetContent({a, b}, 2000);
  rig.w->ScrollTo(40);
  rig.Send(msg::kMouseMove, 0, Pt(30, 150));   // logical 20,100: content 20,140
  rig.Send(msg::kMouseMove, 0, Pt(180, 150));  // logical 120,100
  rig.Send(msg::kMouseLeave);
  // Logical -19,-1 and content y 39 lie outside both areas. As unsigned words the point would be
  // far to the right and below instead.
  rig.Send(msg::kMouseMove, 0, Pt(-30, -3));   // negative points are signed
  // Hooks get content coordinates, not ones relative to their area: b starts at x 100 and is told
  // 120. The leave of a comes before the first move of b.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"move a 20,140", "move a -1,-1", "move b 120,140", "move b -1,-1"}));
  // One request for each area entered. Neither area has Click, so hovering adds no request of its
  // own, and the last move enters nothing.
  EXPECT_EQ(rig.Count("TrackMouseEvent leave"), 2);
}

TEST(InputTest, TabCyclesAndKeysAct) {
  Rig rig;
  auto a = rig.Area("a", {0, 0, 50, 50});
  auto hidden = rig.Area("hidden", {0, 60, 50, 50});
  hidden->Hidden = true;
  auto plain = rig.Area("plain", {0, 120, 50, 50}, false);
  auto b = rig.Area("b", {0, 180, 50, 50});
  auto off = rig.Area("off", {0, 240, 50, 50});
  off->Disabled = true;
  // Only a at index 0 and b at index 3 can take the focus; the other three each fail one of the
  // conditions in moveFocus.
  rig.w->SetContent({a, hidden, plain, b, off}, 0);
  EXPECT_FALSE(rig.w->keyDown(vk::kReturn));  // no focus: passed on
  rig.s->shift = true;
  EXPECT_TRUE(rig.w->keyDown(vk::kTab));
  // The walk starts at index 4, skips the disabled area and stops at 3.
  EXPECT_TRUE(rig.w->IsFocused(b));  // Shift+Tab from none: the last
  rig.s->shift = false;
  rig.w->keyDown(vk::kTab);
  EXPECT_TRUE(rig.w->IsFocused(a));  // wraps
  rig.w->keyDown(vk::kTab);
  // From a at 0 the walk passes the hidden area and the one without Click before it reaches 3.
  EXPECT_TRUE(rig.w->IsFocused(b));
  EXPECT_TRUE(rig.w->keyDown(vk::kSpace));
  EXPECT_EQ(rig.log, (std::vector<std::string>{"click b"}));
  // Without OnBack the key is reported as not handled; once the hook is set, the same key is
  // taken.
  EXPECT_FALSE(rig.w->keyDown(vk::kEscape));
  rig.w->OnBack = [&] { rig.log.push_back("back"); };
  EXPECT_TRUE(rig.w->keyDown(vk::kEscape));
  EXPECT_FALSE(rig.w->keyDown('A'));

  // Hovering a clickable area drops the focus.
  rig.Send(msg::kMouseMove, 0, Pt(10, 10));
  EXPECT_EQ(rig.w->focusIndex(), -1);
  EXPECT_EQ(rig.w->hotArea(), a);
  rig.Send(msg::kMouseLeave);
  EXPECT_EQ(rig.w->hotArea(), nullptr);

  // Nothing focusable: the focus stays.
  rig.w->SetContent({plain, off}, 0);
  // Both areas are tried and refused, and the walk ends with the index as it was.
  rig.w->keyDown(vk::kTab);
  EXPECT_EQ(rig.w->focusIndex(), -1);
  rig.w->FocusArea(off);
  EXPECT_EQ(rig.w->focusIndex(), -1);
}

TEST(InputTest, FocusRevealsTheArea) {
  struct Case {
    const char* name;
    int area_y, area_h, scroll, want;
  };
  const Case cases[] = {
      {"below the view", 900, 40, 0, 900 + 40 - 500 + 64},
      {"above the view", 300, 40, 600, 288},
      {"in view", 100, 40, 0, 0},
      {"near the bottom edge", 400, 40, 0, 4},
  };
  for (const auto& c : cases) {
    Rig rig(400, 500);
    auto a = rig.Area("a", {0, c.area_y, 100, c.area_h});
    rig.w->SetContent({a}, 3000);
    rig.w->ScrollTo(c.scroll);
    rig.w->moveFocus(false);
    EXPECT_EQ(rig.w->scrollY(), c.want) << c.name;
  }
  Rig rig;
  auto a = rig.Area("a", {0, 900, 100, 40});
  rig.w->SetContent({a}, 3000);
  // Setting the focus directly changes only the index; the view is moved by moveFocus, which calls
  // revealArea.
  rig.w->FocusArea(a);  // does not scroll
  EXPECT_EQ(rig.w->scrollY(), 0);
}

TEST(InputTest, WheelAndScrollKeys) {
  struct Case {
    const char* name;
    std::vector<int> deltas;
    bool replace_between;
    // The start is far from both ends, so no case is cut by the scroll limits and the difference
    // is the notches times 56.
    int want;  // from 100000
  };
  const Case cases[] = {
      {"half a notch", {60}, false, 100000},
      {"four notches towards the user", {-240}, false, 100112},
      {"one notch away", {120}, false, 99944},
      {"two halves add up", {60, 60}, false, 99944},
      {"touchpad steps", {-30, -30, -30, -30, -30}, false, 100056},
      {"the direction turns", {60, -60}, false, 100000},
      {"the rest is dropped when the sign turns", {90, -60, -60}, false, 100056},
      {"the content replaced", {60, 60}, true, 100000},
      {"largest message", {32767}, false, 100000 - 273 * 56},
      {"smallest message", {-32768}, false, 100000 + 273 * 56},
  };
  for (const auto& c : cases) {
    Rig rig(400, 500);
    rig.w->SetContent({}, 1000000);
    rig.w->ScrollTo(100000);
    for (int d : c.deltas) {
      // The delta is the signed high word of wParam; casting through uint16_t keeps a negative one
      // to 16 bits before the shift.
      rig.Send(msg::kMouseWheel, uint64_t(uint16_t(int16_t(d))) << 16);
      if (c.replace_between) rig.w->SetContent({}, 1000000);
    }
    EXPECT_EQ(rig.w->scrollY(), c.want) << c.name;
  }
  Rig rig(400, 500);
  rig.w->SetContent({}, 3000);
  rig.w->keyDown(vk::kNext);
  // A page is 500 - 56 = 444, so Down brings the scroll to 500 and Prior takes it back to 56.
  EXPECT_EQ(rig.w->scrollY(), 444);
  rig.w->keyDown(vk::kDown);
  EXPECT_EQ(rig.w->scrollY(), 500);
  rig.w->keyDown(vk::kPrior);
  EXPECT_EQ(rig.w->scrollY(), 56);
  rig.w->keyDown(vk::kEnd);
  // The large value sent for End is cut to the content height less the view, 3000 - 500.
  EXPECT_EQ(rig.w->scrollY(), 2500);
  rig.w->keyDown(vk::kHome);
  EXPECT_EQ(rig.w->scrollY(), 0);
  rig.w->keyDown(vk::kUp);
  EXPECT_EQ(rig.w->scrollY(), 0);
}

// A chrome window 960 x 640 logical px with a 4 + 4 px resize border at 96 DPI.
struct ChromeRig : Rig {
  explicit ChromeRig(bool fixed = false, double scale = 1) : Rig(0, 0) {
    w->setChrome(fixed, 880, 464);
    // The scale must be set before the size message, which carries physical px: at 1.5 the window
    // is sent 1440 x 960 and divides it back to 960 x 640.
    w->SetScale(scale);
    s->metrics = {{sm::kCyFrame, 4}, {sm::kCxPaddedBorder, 4}};
    // What the frame adds to the client size, 16 px across and 8 down; the minimum size counts it
    // in.
    s->frame = {16, 8};
    Send(msg::kSize, 0, Pt(int(960 * scale), int(640 * scale)));
  }
  int Hit(int x, int y) { return int(Send(msg::kNcHitTest, 0, Pt(x, y))); }
};

TEST(ChromeTest, HitCodes) {
  struct Case {
    const char* name;
    bool fixed, zoomed;
    int x, y, want;
  };
  const Case cases[] = {
      {"top left strip", false, false, 15, 3, ht::kTopLeft},
      {"top strip", false, false, 400, 7, ht::kTop},
      {"top right strip", false, false, 950, 0, ht::kTopRight},
      {"below the strip: caption", false, false, 400, 8, ht::kCaption},
      {"minimise", false, false, 960 - 138, 20, ht::kClient},
      {"maximise", false, false, 960 - 92, 20, ht::kMaxButton},
      {"maximise's last column", false, false, 960 - 47, 20, ht::kMaxButton},
      {"close", false, false, 960 - 46, 20, ht::kClient},
      {"caption band's last row", false, false, 400, 55, ht::kCaption},
      {"below the band", false, false, 400, 56, ht::kClient},
      {"on the clickable area", false, false, 60, 30, ht::kClient},
      {"maximised: no strip", false, true, 400, 3, ht::kCaption},
      {"fixed: no strip", true, false, 400, 3, ht::kCaption},
      {"fixed: minimise moved", true, false, 960 - 92, 20, ht::kClient},
      {"fixed: never maximise", true, false, 960 - 138, 20, ht::kCaption},
      {"fixed: band is 32", true, false, 400, 32, ht::kClient},
  };
  for (const auto& c : cases) {
    ChromeRig rig(c.fixed);
    rig.s->zoomed = c.zoomed;
    rig.w->SetContent({rig.Area("link", {40, 20, 100, 20})}, 0);
    EXPECT_EQ(rig.Hit(c.x, c.y), c.want) << c.name;
  }
  // The system's own answers (borders, corners) are kept; points are made client ones.
  ChromeRig rig;
  rig.s->def_hit = 17;
  // A default answer other than client is returned as it came, though the point lies below the
  // window's 640 rows.
  EXPECT_EQ(rig.Hit(0, 900), 17);
  rig.s->def_hit = ht::kClient;
  rig.s->client_origin = {-200, 100};
  // The message carries screen coordinates: taking off the origin gives client 868,20, the first
  // column of maximise. The next point becomes 400,3, inside the strip.
  EXPECT_EQ(rig.Hit(-200 + 960 - 92, 120), ht::kMaxButton);
  EXPECT_EQ(rig.Hit(-200 + 400, 103), ht::kTop);
}

TEST(ChromeTest, ResizeBorderFollowsTheDpi) {
  ChromeRig rig(false, 1.5);
  EXPECT_EQ(rig.w->Size(), (std::pair<int, int>{960, 640}));
  EXPECT_EQ(rig.Hit(700, 11), ht::kTop);  // 12 px at 144 DPI
  EXPECT_EQ(rig.Hit(700, 12), ht::kCaption);
  // The corner is twice the border, 24 px at this scale, so 1416 is its first column and 1415
  // still belongs to the top.
  EXPECT_EQ(rig.Hit(1440 - 24, 5), ht::kTopRight);
  EXPECT_EQ(rig.Hit(1440 - 25, 5), ht::kTop);
  rig.s->zoomed = true;
  // While maximised, the top is moved in by the 12 px border; restored, it is not moved. With
  // wParam 0 the message is left to the system.
  rig.Send(msg::kNcCalcSize, 1, 0);
  rig.s->zoomed = false;
  rig.Send(msg::kNcCalcSize, 1, 0);
  rig.Send(msg::kNcCalcSize, 0, 0);
  EXPECT_FALSE(rig.handled);
  rig.Send(msg::kGetMinMaxInfo);
  EXPECT_EQ(rig.Count("NcCalcSize top+12"), 1);
  EXPECT_EQ(rig.Count("NcCalcSize top+0"), 1);
  // The minimum is a logical client size: 880 * 1.5 = 1320 and 464 * 1.5 = 696, and then the frame
  // is added unscaled.
  EXPECT_EQ(rig.Count("MinTrackSize 1336 704"), 1);  // 16 + 1320, 8 + 696
}

TEST(ChromeTest, CaptionButtonPresses) {
  struct Case {
    const char* name;
    bool close_off;
    int down_x, up_x;
    std::vector<std::string> want;
  };
  const int mn = 960 - 120, cl = 960 - 20;
  const Case cases[] = {
      {"minimise", false, mn, mn, {"ShowWindow 6"}},
      {"close", false, cl, cl, {"PostMessage WM_CLOSE"}},
      {"minimise released on close", false, mn, cl, {}},
      {"close released outside", false, cl, 400, {}},
      {"close while off", true, cl, cl, {}},
  };
  for (const auto& c : cases) {
    ChromeRig rig;
    rig.w->SetCloseOff(c.close_off);
    // Lies under all the buttons and can be clicked, so a press that leaked through would show in
    // the log.
    auto under = rig.Area("under", {0, 0, 960, 100});
    rig.w->SetContent({under}, 0);
    rig.s->calls.clear();
    rig.Send(msg::kLButtonDown, 0, Pt(c.down_x, 10));
    EXPECT_TRUE(rig.handled) << c.name;
    rig.Send(msg::kLButtonUp, 0, Pt(c.up_x, 10));
    // Keeps only the two calls that act, so captures and repaints do not matter to the comparison.
    // A button acts only when press and release fall on the same one.
    std::vector<std::string> got;
    for (const auto& call : rig.s->calls)
      if (call.starts_with("ShowWindow") || call.starts_with("PostMessage WM_CLOSE")) got.push_back(call);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(rig.log.empty()) << c.name;  // the areas never see it
    // A press on a disabled close is swallowed: handled, but with no capture and no pressed
    // button.
    EXPECT_EQ(rig.Count("SetCapture"), c.close_off ? 0 : 1) << c.name;
  }
  // A caption button whose capture went to another window is let go unclicked.
  for (int x : {mn, cl}) {
    ChromeRig rig;
    rig.s->calls.clear();
    rig.Send(msg::kLButtonDown, 0, Pt(x, 10));
    EXPECT_NE(rig.w->capPressed(), 0);
    rig.Send(msg::kCaptureChanged, 0, 0x9999);
    // This is the second half of cancelPress, which clears buttons 1 and 3 and so leaves nothing
    // for the later release to act on.
    EXPECT_EQ(rig.w->capPressed(), 0) << x;
    rig.Send(msg::kLButtonUp, 0, Pt(x, 10));
    EXPECT_EQ(rig.Count("ShowWindow 6") + rig.Count("PostMessage WM_CLOSE"), 0) << x;
  }
  // Maximise is the system's button: pressed and released on it, single or double click.
  for (uint32_t down : {msg::kNcLButtonDown, msg::kNcLButtonDblClk}) {
    ChromeRig rig;
    rig.Send(down, ht::kMaxButton);
    rig.Send(msg::kNcLButtonUp, ht::kMaxButton);
    // The second release finds no press, so the window is maximised once and not toggled back.
    rig.Send(msg::kNcLButtonUp, ht::kMaxButton);
    EXPECT_EQ(rig.Count("ShowWindow 3"), 1);
  }
  // Hovering maximise asks for a non-client leave notice; the leave ends hover and press.
  ChromeRig rig;
  rig.Send(msg::kNcMouseMove, ht::kMaxButton);
  EXPECT_TRUE(rig.handled);
  // Buttons are numbered from the left, 1 minimise, 2 maximise and 3 close, with 0 for none.
  EXPECT_EQ(rig.w->capHot(), 2);
  EXPECT_EQ(rig.Count("TrackMouseEvent leave nonclient"), 1);
  rig.Send(msg::kNcLButtonDown, ht::kMaxButton);
  EXPECT_EQ(rig.w->capPressed(), 2);
  rig.Send(msg::kNcMouseLeave);
  EXPECT_EQ(rig.w->capHot(), 0);
  EXPECT_EQ(rig.w->capPressed(), 0);
  rig.Send(msg::kNcLButtonUp, ht::kMaxButton);  // the press was ended: no toggle
  EXPECT_EQ(rig.Count("ShowWindow 3"), 0);
  // Moving over close takes the hot area away; moving on past the strip clears the button.
  auto under = rig.Area("under", {0, 0, 960, 100});
  rig.w->SetContent({under}, 0);
  rig.Send(msg::kMouseMove, 0, Pt(400, 10));
  EXPECT_EQ(rig.w->hotArea(), under);
  rig.Send(msg::kMouseMove, 0, Pt(950, 10));
  EXPECT_EQ(rig.w->capHot(), 3);
  EXPECT_EQ(rig.w->hotArea(), nullptr);
  rig.Send(msg::kMouseMove, 0, Pt(400, 10));
  EXPECT_EQ(rig.w->capHot(), 0);
  EXPECT_EQ(rig.w->hotArea(), under);
}

// Turning close off repaints the whole caption-button band, greys the system menu's Close and
// swallows a press on the button; turning it on again undoes all three.
TEST(ChromeTest, CloseEnabledFlagMenuAndBand) {
  ChromeRig rig(true);
  auto under = rig.Area("under", {0, 0, 960, 100});
  rig.w->SetAreas({under});
  const int cl = 960 - 20;
  // Off comes first, then on, over the same window, so the second round proves that the first
  // leaves nothing behind.
  for (bool enabled : {false, true}) {
    rig.s->calls.clear();
    rig.w->SetCloseEnabled(enabled);
    EXPECT_EQ(rig.Count(enabled ? "EnableMenuItem SC_CLOSE enabled" : "EnableMenuItem SC_CLOSE grayed"), 1);
    // The band is three 46 px columns from 822 to 960 and 32 px high, taken one pixel wider on
    // each side. A fixed window repaints the same width although it has only two buttons.
    EXPECT_EQ(rig.Count("Invalidate 821 -1 961 33"), 1) << enabled;
    rig.s->calls.clear();
    rig.Send(msg::kLButtonDown, 0, Pt(cl, 10));
    rig.Send(msg::kLButtonUp, 0, Pt(cl, 10));
    EXPECT_EQ(rig.Count("PostMessage WM_CLOSE"), enabled ? 1 : 0) << enabled;
  }
}

TEST(ChromeTest, CaptionButtonsDrawn) {
  // Must come before the cases are built, since their strings read the palette's colours at that
  // moment.
  SetThemeMode("dark");
  struct Case {
    const char* name;
    int hot, pressed_on;
    bool close_off, zoomed;
    std::vector<std::string> want;  // calls after the strip's background
  };
  const Case cases[] = {
      {"idle", 0, 0, false, false,
       {"StrokeA 840.5,16.5 850.5,16.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0",
        "RRectStroke 886 11 11 11 1.5 " + Hex(Pal()->TextSecondary) + " 0.85 1",
        "StrokeA 932.5,11.5 942.5,21.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0",
        "StrokeA 932.5,21.5 942.5,11.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0"}},
      {"close hot", 3, 0, false, false,
       {"StrokeA 840.5,16.5 850.5,16.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0",
        "RRectStroke 886 11 11 11 1.5 " + Hex(Pal()->TextSecondary) + " 0.85 1", "FillA 914 0 46 32 1C2BC4 1",
        "StrokeA 932.5,11.5 942.5,21.5 FFFFFF 1 1 0 0", "StrokeA 932.5,21.5 942.5,11.5 FFFFFF 1 1 0 0"}},
      {"close pressed", 3, 3, false, false,
       {"StrokeA 840.5,16.5 850.5,16.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0",
        "RRectStroke 886 11 11 11 1.5 " + Hex(Pal()->TextSecondary) + " 0.85 1", "FillA 914 0 46 32 1C2BC4 0.82",
        "StrokeA 932.5,11.5 942.5,21.5 FFFFFF 1 1 0 0", "StrokeA 932.5,21.5 942.5,11.5 FFFFFF 1 1 0 0"}},
      {"close hot while off", 3, 0, true, false,
       {"StrokeA 840.5,16.5 850.5,16.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0",
        "RRectStroke 886 11 11 11 1.5 " + Hex(Pal()->TextSecondary) + " 0.85 1",
        "StrokeA 932.5,11.5 942.5,21.5 " + Hex(Pal()->TextSecondary) + " " + Num(0.85 * 0.4) + " 1 0 0",
        "StrokeA 932.5,21.5 942.5,11.5 " + Hex(Pal()->TextSecondary) + " " + Num(0.85 * 0.4) + " 1 0 0"}},
      {"minimise pressed", 1, 1, false, false,
       {"FillA 822 0 46 32 FFFFFF " + Num(0.07 * 0.6), "StrokeA 840.5,16.5 850.5,16.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0",
        "RRectStroke 886 11 11 11 1.5 " + Hex(Pal()->TextSecondary) + " 0.85 1",
        "StrokeA 932.5,11.5 942.5,21.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0",
        "StrokeA 932.5,21.5 942.5,11.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0"}},
      {"restore", 0, 0, false, true,
       {"StrokeA 840.5,16.5 850.5,16.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0",
        "RRectStroke 886 13 9 9 1.5 " + Hex(Pal()->TextSecondary) + " 0.85 1",
        "StrokeA 888.5,11.5 893.5,11.5 896.5,14.5 896.5,19.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0",
        "StrokeA 932.5,11.5 942.5,21.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0",
        "StrokeA 932.5,21.5 942.5,11.5 " + Hex(Pal()->TextSecondary) + " 0.85 1 0 0"}},
  };
  for (const auto& c : cases) {
    ChromeRig rig;
    rig.w->SetCloseOff(c.close_off);
    rig.s->zoomed = c.zoomed;
    // Cases use only minimise and close, which react to client mouse messages. The move is sent
    // before the press, so a pressed button is also hot.
    int mid = c.hot == 1 ? 960 - 120 : 960 - 20;
    if (c.hot) rig.Send(msg::kMouseMove, 0, Pt(mid, 10));
    if (c.pressed_on) rig.Send(msg::kLButtonDown, 0, Pt(mid, 10));
    EXPECT_EQ(rig.w->capHot(), c.hot) << c.name;
    FontsOnly fonts;  // no icon font: stroke glyphs
    Texts texts(fonts);
    RecordingCanvas canvas;
    canvas.Reset(1);
    canvas.SetTexts(&texts);
    rig.w->drawCaptionButtons(canvas);
    // Skips the call recorded by Reset(1). The canvases further down are not reset and begin with
    // the first button's own call.
    std::vector<std::string> got(canvas.Calls().begin() + 1, canvas.Calls().end());
    EXPECT_EQ(got, c.want) << c.name;
  }
  ChromeRig rig;
  // A supplied ink replaces the theme's: the strokes come in its colour at strength 1 instead of
  // 0.85.
  rig.w->CaptionInk = [] { return std::pair<Colorref, bool>{0x00FF00, true}; };
  FontsOnly fonts;
  Texts texts(fonts);
  RecordingCanvas canvas;
  canvas.SetTexts(&texts);
  rig.w->drawCaptionButtons(canvas);
  EXPECT_EQ(canvas.Calls()[0], "StrokeA 840.5,16.5 850.5,16.5 00FF00 1 1 0 0");

  // An inactive window draws its glyphs in the tertiary ink.
  rig.w->CaptionInk = nullptr;
  rig.Send(msg::kActivate, 0);
  RecordingCanvas inactive;
  inactive.SetTexts(&texts);
  rig.w->drawCaptionButtons(inactive);
  EXPECT_EQ(inactive.Calls()[0], "StrokeA 840.5,16.5 850.5,16.5 " + Hex(Pal()->TextTertiary) + " 0.7 1 0 0");
  // Active again, so the glyph calls below are in the secondary ink.
  rig.Send(msg::kActivate, 1);

  // With the icon font (only with DirectWrite): one glyph per button, centred on one line.
  fonts.started = true;
  fonts.families = {"Segoe MDL2 Assets"};
  Texts icons(fonts);
  RecordingCanvas glyphs;
  glyphs.SetTexts(&icons);
  rig.w->CaptionInk = nullptr;
  rig.s->zoomed = true;
  rig.w->drawCaptionButtons(glyphs);
  const std::string ink = Hex(Pal()->TextSecondary);
  EXPECT_EQ(glyphs.Calls(), (std::vector<std::string>{"TextA 822 0 46 32 \xEE\xA4\xA1 " + ink + " 0.85 37 10",
                                                      "TextA 868 0 46 32 \xEE\xA4\xA3 " + ink + " 0.85 37 10",
                                                      "TextA 914 0 46 32 \xEE\xA2\xBB " + ink + " 0.85 37 10"}));
  // A partial repaint draws only the buttons that meet it.
  RecordingCanvas partial;
  partial.SetTexts(&icons);
  // Columns 910 to 919 cross the border between maximise and close at 914; minimise ends at 868
  // and is skipped.
  partial.SetDirty({910, 0, 10, 10}, true);
  rig.w->drawCaptionButtons(partial);
  EXPECT_EQ(partial.Calls().size(), 2u);  // maximise (its 47th column) and close
}

TEST(ChromeTest, AppIconsFollowTheDpi) {
  ChromeRig rig;
  rig.s->metrics[sm::kCxIcon] = 32;
  rig.s->metrics[sm::kCxSmIcon] = 16;
  // Loads 32 and 16 px at 96 DPI, and the recorder hands out handles from 100 upward.
  rig.w->SetAppIcons(1);
  rig.w->SetAppIcons(1);  // same id and DPI: nothing
  // The message packs the DPI twice, in the low and high words. At 144 the sizes become 32 * 1.5 =
  // 48 and 16 * 1.5 = 24; the repeat at the same DPI loads nothing.
  rig.Send(msg::kDpiChanged, 144 | 144 << 16);
  rig.Send(msg::kDpiChanged, 144 | 144 << 16);
  rig.s->icon_sizes_failing = {16};
  rig.Send(msg::kDpiChanged, 96 | 96 << 16);  // the small one fails: the old set stays
  std::vector<std::string> got;
  for (const auto& c : rig.s->calls)
    if (c.starts_with("LoadIcon") || c.starts_with("WM_SETICON") || c.starts_with("DestroyIcon")) got.push_back(c);
  // Old icons are destroyed only after the window has been given the new ones. In the last change
  // the big icon loads as 104 and the small one fails, so 104 is destroyed at once and 102 and 103
  // stay in use.
  EXPECT_EQ(got, (std::vector<std::string>{"LoadIcon 1 32", "LoadIcon 1 16", "WM_SETICON big 100", "WM_SETICON small 101",
                                           "LoadIcon 1 48", "LoadIcon 1 24", "WM_SETICON big 102", "WM_SETICON small 103",
                                           "DestroyIcon 100", "DestroyIcon 101", "LoadIcon 1 32", "LoadIcon 1 16",
                                           "DestroyIcon 104"}));
}

TEST(ChromeTest, ErrorTexts) {
  EXPECT_EQ(chromeError("RegisterClassExW", 5).message(),
            "windowsui: RegisterClassExW: " + numir::base::OSError(5).message());
  EXPECT_EQ(chromeError("CreateWindowExW", 1400).message(),
            "windowsui: CreateWindowExW: " + numir::base::OSError(1400).message());
}

TEST(ChromeTest, SizeActivationAndMoveLoop) {
  ChromeRig rig(false, 1.5);
  std::vector<std::string> got;
  // Set after the rig is built, so the size message sent by its constructor is not in the list.
  rig.w->OnResize = [&](int w, int h) { got.push_back("resize " + std::to_string(w) + "x" + std::to_string(h)); };
  rig.w->OnShowState = [&] { got.push_back("state"); };
  rig.Send(msg::kSize, 0, Pt(1200, 800));
  rig.Send(msg::kSize, 0, Pt(1200, 800));
  rig.Send(msg::kSize, 1, Pt(0, 0));  // minimised keeps the size
  rig.Send(msg::kEnterSizeMove);
  EXPECT_TRUE(rig.w->Sizing());
  rig.Send(msg::kExitSizeMove);
  EXPECT_FALSE(rig.w->Sizing());
  // 1200 / 1.5 is 800 and 800 / 1.5 rounds to 533. The repeated and the minimised size report only
  // a state change, as do the start and end of the move loop, which makes one resize and five
  // states.
  EXPECT_EQ(got, (std::vector<std::string>{"resize 800x533", "state", "state", "state", "state", "state"}));
  EXPECT_EQ(rig.w->Size(), (std::pair<int, int>{800, 533}));
  rig.Send(msg::kDpiChanged, 0);
  EXPECT_EQ(rig.w->Scale(), 1.5);  // DPI 0 keeps the scale
  rig.Send(msg::kDpiChanged, 96 | 96 << 16);
  EXPECT_EQ(rig.w->Scale(), 1);
  // The suggested rectangle is applied for both messages, even the one whose DPI is 0.
  EXPECT_EQ(rig.Count("SetWindowPos suggested"), 2);
  rig.w->readScale();
  EXPECT_EQ(rig.w->Scale(), 1);
  rig.s->dpi = 144;
  rig.w->readScale();
  EXPECT_EQ(rig.w->Scale(), 1.5);
  rig.s->dpi = 0;
  rig.w->readScale();
  // Reading a DPI of 0 falls back to scale 1, unlike the message above, which keeps the old scale.
  EXPECT_EQ(rig.w->Scale(), 1);
}

TEST(PlacementTest, ClientSizeAndCentre) {
  Rig rig;
  rig.w->SetScale(1.25);
  rig.s->frame = {16, 39};
  rig.w->QAClientSize(680, 400);
  // The client size is scaled and the frame added as it is: 680 * 1.25 + 16 = 866 and 400 * 1.25 +
  // 39 = 539.
  EXPECT_EQ(rig.s->calls.back(), "SetWindowPos 0 0 866 539 22");
  rig.s->monitors = {{{0, 0, 1280, 720}, {0, 0, 1280, 680}}};
  rig.w->centre(680, 400);
  // Centred in the work area, not the monitor: (1280 - 866) / 2 = 207 and (680 - 539) / 2 = 70
  // with the half cut off.
  EXPECT_EQ(rig.s->calls.back(), "SetWindowPos 207 70 866 539 20");
  rig.w->centre(2000, 400);  // wider than the work area: cut, at its left edge
  EXPECT_EQ(rig.s->calls.back(), "SetWindowPos 0 70 1280 539 20");
}

TEST(PlacementTest, SetPlacementClamps) {
  struct Case {
    const char* name;
    int x, y, w, h;
    std::string want;  // "" nothing
  };
  const Case cases[] = {
      {"inside", 100, 100, 1000, 600, "SetWindowPos 100 100 1000 600 20"},
      {"left of the work area", -300, 100, 1000, 600, "SetWindowPos 0 100 1000 600 20"},
      {"past the bottom", 100, 900, 1000, 600, "SetWindowPos 100 440 1000 600 20"},
      {"wider than the work area", 100, 100, 5000, 600, "SetWindowPos 0 100 1920 600 20"},
      {"below the minimum", 100, 100, 200, 100, "SetWindowPos 100 100 896 472 20"},
      {"no size", 100, 100, 0, 600, ""},
      {"negative size", 100, 100, 1000, -1, ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.w->setChrome(false, 880, 464);
    rig.s->frame = {16, 8};
    rig.s->monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
    rig.w->SetPlacement(c.x, c.y, c.w, c.h, false);
    EXPECT_EQ(rig.s->calls.empty() ? "" : rig.s->calls.back(), c.want) << c.name;
  }
  Rig none;
  // With no monitor there is no work area to clamp to, so nothing is moved, even when maximised is
  // asked for.
  none.w->SetPlacement(0, 0, 100, 100, true);
  EXPECT_TRUE(none.s->calls.empty());
}

// The taskbar at each side and a second monitor: reading the placement and restoring it
// leaves the window where it was.
TEST(PlacementTest, RestoredWhereItWas) {
  struct Case {
    const char* name;
    std::vector<MonitorInfo> monitors;
    // Given by its edges, not by width and height: 200 to 1160 is 960 wide and 150 to 790 is 640
    // high.
    Rect at;
  };
  const Rect mon{0, 0, 1920, 1080};
  const Case cases[] = {
      {"taskbar at the bottom", {{mon, {0, 0, 1920, 1040}}}, {200, 150, 1160, 790}},
      {"taskbar at the top", {{mon, {0, 40, 1920, 1080}}}, {200, 150, 1160, 790}},
      {"taskbar at the left", {{mon, {60, 0, 1920, 1080}}}, {200, 150, 1160, 790}},
      {"taskbar at the right", {{mon, {0, 0, 1860, 1080}}}, {200, 150, 1160, 790}},
      {"second monitor, taskbar on top",
       {{mon, {0, 0, 1920, 1040}}, {{1920, -200, 3840, 880}, {1920, -160, 3840, 880}}},
       {2100, 0, 3060, 640}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.s->monitors = c.monitors;
    rig.s->window_rect = c.at;
    // Three rounds stand for three starts. A mix-up of screen and work-area coordinates would
    // shift the window by the taskbar's 40 or 60 px each time, and the rounds would add it up.
    for (int start = 0; start < 3; ++start) {
      Window::Placed p = rig.w->Placement();
      rig.w->SetPlacement(p.x, p.y, p.w, p.h, p.maximised);
    }
    EXPECT_EQ(rig.s->window_rect, c.at) << c.name;
    EXPECT_EQ(rig.w->Placement(), (Window::Placed{c.at.X, c.at.Y, 960, 640, false})) << c.name;
  }
}

TEST(PlacementTest, ShowAndAnimate) {
  Rig rig;
  rig.s->monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
  // The maximised flag is remembered for the first Show, which uses 3. The second Show uses the
  // plain 5, and the one on a minimised window uses 9 to restore it.
  rig.w->SetPlacement(10, 10, 900, 600, true);
  rig.w->Show();
  rig.w->Show();
  rig.s->iconic = true;
  rig.w->Show();
  std::vector<std::string> shows;
  for (const auto& c : rig.s->calls)
    if (c.starts_with("ShowWindow") || c.starts_with("SetForeground") || c.starts_with("UpdateWindow")) shows.push_back(c);
  EXPECT_EQ(shows, (std::vector<std::string>{"ShowWindow 3", "SetForegroundWindow", "UpdateWindow", "ShowWindow 5",
                                             "SetForegroundWindow", "UpdateWindow", "ShowWindow 9",
                                             "SetForegroundWindow", "UpdateWindow"}));
  rig.s->calls.clear();
  rig.w->Animate(16);
  rig.w->Animate(16);
  rig.w->Animate(0);
  rig.w->Animate(-1);
  // Asking again for a running interval sets no second timer, while zero and negative intervals
  // each stop it, even when it is already stopped.
  EXPECT_EQ(rig.s->calls, (std::vector<std::string>{"SetTimer 2 16", "KillTimer 2", "KillTimer 2"}));
}

}  // namespace input_test
