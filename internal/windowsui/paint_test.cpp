/*
 * Runs a Window against a recording platform and canvas, sends it paint messages and checks the
 * logged calls. The shared RecordingState holds both the inputs of a paint (client size, paint
 * rectangle, whether Direct2D works) and the platform calls it led to, while the canvas logs the
 * drawing. A test installs areas, sets scroll and focus, asks for a repaint and then sends the
 * message, because a paint without a change note copies the buffer without calling the areas. The
 * later tests swap in a GdiCanvas with a sink to follow the fallback down to single GDI calls.
 * Tests that set the theme reset it at their end, since the mode is global.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "internal/base/testing.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/scene_testing.h"
#include "internal/windowsui/theme.h"
#include "internal/windowsui/window.h"

namespace paint_test {
using namespace numir::windowsui;

// A window with the two logs behind it. The platform owns the canvas and the window owns the
// platform, so the raw canvas pointer is good only while w lives.
struct Rig {
  std::shared_ptr<RecordingState> s = std::make_shared<RecordingState>();
  RecordingCanvas* canvas = nullptr;
  std::unique_ptr<Window> w;
  Rig(int width, int height, double scale = 1, bool chrome = true) {
    auto c = std::make_unique<RecordingCanvas>();
    // The pointer has to be taken before the canvas is moved into the platform, as c is empty
    // afterwards.
    canvas = c.get();
    w = std::make_unique<Window>(std::make_unique<RecordingPlatform>(s, std::move(c)), "NumirTestWindow", chrome);
    s->window = w.get();
    w->SetScale(scale);
    w->SetSize(width, height);
    // The client area is the logical size in device pixels, rounded to nearest: 400 by 300 at
    // scale 1.5 gives 600 by 450. The paint rectangle starts out as the whole client.
    s->client_w = int(width * scale + 0.5);
    s->client_h = int(height * scale + 0.5);
    s->paint_rect = {0, 0, s->client_w, s->client_h};
  }
  // One WM_PAINT of the given device rectangle (l, t, r, b).
  void Paint(Rect ltrb) {
    // Rect serves as four edges here: W holds the right edge and H the bottom one. The rectangle
    // stays set for later calls of the overload without arguments.
    s->paint_rect = ltrb;
    Paint();
  }
  void Paint() {
    // Both logs are emptied first, so that a test sees the calls of this one paint and nothing
    // from the setup. The render count is not reset and runs on across paints.
    canvas->Clear();
    s->calls.clear();
    int64_t r;
    w->HandleMessage(msg::kPaint, 0, 0, &r);
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : canvas->Calls()) n += c.starts_with(prefix);
    return n;
  }
  bool Has(const std::string& call) const {
    for (const auto& c : canvas->Calls())
      if (c == call) return true;
    return false;
  }
};

// Gives the area a Paint function because the renderer skips areas without one. Tests that check
// the order swap this marker for a logging function through PaintOrder.
AreaPtr Tagged(Rect r, std::string tag, bool pinned = false) {
  auto a = std::make_shared<Area>();
  a->rect = r;
  a->Pinned = pinned;
  a->Paint = [tag](Canvas& c, bool hot, bool pressed) {
    c.Fill(0, 0, 1, 1, 0);  // a marker the list can be searched for
    (void)c;
    (void)hot;
    (void)pressed;
  };
  a->Name = tag;
  return a;
}

// The areas' paints by name, in the order they were called.
std::vector<std::string> PaintOrder(const std::vector<AreaPtr>& areas, std::vector<std::string>* log) {
  // Each Paint is replaced by one that appends to the caller's log through a pointer, so the log
  // must outlive every later paint. The name is copied into the closure; " hot" is added when the
  // area is painted as hot.
  for (const auto& a : areas) {
    std::string n = a->Name;
    a->Paint = [n, log](Canvas&, bool hot, bool) { log->push_back(hot ? n + " hot" : n); };
  }
  return *log;
}

// The pinned area stands second in the list but has to come out after the scrolled ones, which
// needs two passes over the list. The focused area logs without " hot", since a radius above 0
// gives it rings instead.
TEST(PaintTest, LayersComeInTheirOrder) {
  Rig rig(400, 500);
  std::vector<std::string> log;
  auto a = Tagged({0, 0, 10, 10}, "scrolled-1"), b = Tagged({0, 0, 10, 10}, "pinned", true),
       c = Tagged({0, 0, 10, 10}, "scrolled-2");
  auto focused = Tagged({50, 50, 20, 20}, "focused");
  focused->Click = [] {};
  focused->FocusRadius = 4;
  std::vector<AreaPtr> areas = {a, b, c, focused};
  PaintOrder(areas, &log);
  rig.w->SetContent(areas, 2000);
  rig.w->ScrollTo(10);
  // The last argument is the focus as an index into the content list: 3 picks the area called
  // focused.
  rig.w->setInputState(nullptr, nullptr, nullptr, 3);
  rig.w->PaintCaption = [&](Canvas&) { log.push_back("caption"); };
  rig.Paint();
  // Pinned areas after every scrolled one, whatever the list order; caption last.
  EXPECT_EQ(log, (std::vector<std::string>{"scrolled-1", "scrolled-2", "focused", "pinned", "caption"}));
  const auto& calls = rig.canvas->Calls();
  std::vector<std::string> frame;
  // Each call is cut at its first space, which leaves the command name. The three Scroll calls are
  // the scrolled pass, the pinned pass and the return to 0 before the caption and scroll bar. The
  // single Fill is the background, as the areas only write to the log.
  for (const auto& l : calls)
    if (!l.starts_with("Reset")) frame.push_back(l.substr(0, l.find(' ')));
  EXPECT_EQ(frame, (std::vector<std::string>{"BeginD2D", "Fill", "Scroll", "RRectStroke", "RRectStroke",
                                             "Scroll", "Scroll", "RoundRect", "EndD2D", "Release"}))
      << rig.canvas->Text();
}

TEST(PaintTest, ScrollBarGeometry) {
  struct Case {
    int content, scroll;
    bool bar;
    std::string want;
  };
  // With a height of 500, the bar is 500 * (500 - 16) / 2000 = 121 long and its top runs from 8 to
  // 8 + 1500 * (500 - 121 - 16) / 1500 = 371. Content of exactly 500 fits and gets no bar. For
  // 100000 the formula yields 2, which is raised to 32. The left edge is 400 - 7 = 393.
  const Case cases[] = {
      {2000, 0, true, "RoundRect 393 8 4 121 2"},
      {2000, 1500, true, "RoundRect 393 371 4 121 2"},
      {500, 0, false, ""},
      {100000, 0, true, "RoundRect 393 8 4 32 2"},  // never shorter than 32
  };
  for (const auto& c : cases) {
    Rig rig(400, 500);
    rig.w->SetContent({}, c.content);
    rig.w->ScrollTo(c.scroll);
    rig.Paint();
    EXPECT_EQ(rig.Count("RoundRect"), c.bar ? 1 : 0) << c.content;
    if (!c.bar) continue;
    const Palette* p = Pal();
    // Built with the same blend as in the renderer, so the test follows the palette and not a
    // fixed colour.
    Colorref col = Blend(p->Surface, p->TextTertiary, 0.35);
    EXPECT_TRUE(rig.Has(c.want + " " + Hex(col) + " -")) << rig.canvas->Text();
  }
}

// At scale 1 the dirty area reaches from 99 to 201. The near area ends at 79, and 79 + 24 = 103
// lies past 99, so it is painted; the far one reaches only 69 + 24 = 93. The lower area starts at
// 264, which scrolling by 40 turns into 224, and 224 - 24 = 200 is still above 201.
TEST(PaintTest, PartialRepaintCullsBy24Pixels) {
  Rig rig(400, 500);
  std::vector<std::string> log;
  // The dirty rectangle is (100, 100)..(200, 200) device px, grown by 1 on each side.
  auto near = Tagged({0, 120, 79, 10}, "20 px away"), far = Tagged({0, 120, 69, 10}, "30 px away"),
       pinned_far = Tagged({0, 120, 69, 10}, "pinned 30 px away", true),
       below = Tagged({120, 200 + 1 + 23 + 40, 10, 10}, "23 px below once scrolled");
  std::vector<AreaPtr> areas = {near, far, pinned_far, below};
  PaintOrder(areas, &log);
  rig.w->SetContent(areas, 2000);
  rig.w->ScrollTo(40);
  rig.Paint();  // the first paint makes the buffer and renders everything
  log.clear();
  // The change note is what makes the next paint render; without it the buffer would just be
  // copied and the log would stay empty.
  rig.w->RepaintRect({100, 100, 100, 100});
  rig.Paint({100, 100, 200, 200});
  EXPECT_EQ(log, (std::vector<std::string>{"20 px away", "23 px below once scrolled"}));
  EXPECT_EQ(rig.s->LastBlit(), "Blit 100 100 200 200");
}

// Rings are worked out from the area at 10,20 sized 40 by 30. Outside, the outer ring grows it by
// 3 on each side (7 17 46 36, radius 8 + 3) and the inner by 1. Inside, they shrink it by 1 and by
// 2.5, with radii 7 and 5. Radius 0 has no ring to show, so focus is shown by painting the area as
// hot.
TEST(PaintTest, FocusRings) {
  struct Case {
    const char* name;
    int radius;
    bool inside;
    bool dark;
    std::vector<std::string> rings;
    bool hot;
  };
  const Case cases[] = {
      {"radius 0 paints hot, no ring", 0, false, true, {}, true},
      {"radius 8 around, dark", 8, false, true,
       {"RRectStroke 7 17 46 36 11 FFFFFF 1 2", "RRectStroke 9 19 42 32 9 110B0A 1 1"}, false},
      {"radius 8 around, light", 8, false, false,
       {"RRectStroke 7 17 46 36 11 1F1412 1 2", "RRectStroke 9 19 42 32 9 FFFFFF 1 1"}, false},
      {"radius 8 inside", 8, true, true,
       {"RRectStroke 11 21 38 28 7 FFFFFF 1 2", "RRectStroke 12.5 22.5 35 25 5 110B0A 1 1"}, false},
  };
  for (const auto& c : cases) {
    // The ring colours come from the palette in force when the paint runs, so the mode is set
    // before it.
    SetThemeMode(c.dark ? "dark" : "light");
    Rig rig(400, 500);
    std::vector<std::string> log;
    auto a = Tagged({10, 20, 40, 30}, "a");
    a->Click = [] {};
    a->FocusRadius = c.radius;
    a->FocusInside = c.inside;
    PaintOrder({a}, &log);
    rig.w->SetContent({a}, 0);
    rig.w->setInputState(nullptr, nullptr, nullptr, 0);
    rig.Paint();
    std::vector<std::string> rings;
    for (const auto& l : rig.canvas->Calls())
      if (l.starts_with("RRectStroke")) rings.push_back(l);
    EXPECT_EQ(rings, c.rings) << c.name;
    EXPECT_EQ(log, (std::vector<std::string>{c.hot ? "a hot" : "a"})) << c.name;
  }
  // The last case leaves the dark mode on, which would otherwise carry over into later tests.
  ResetThemeForTesting();
}

// Follows the two reasons for a render, a new buffer and a change note, and the case where neither
// holds.
TEST(PaintTest, BufferAndChangeNotes) {
  Rig rig(400, 500);
  rig.w->SetContent({}, 0);
  rig.Paint();
  EXPECT_EQ(rig.s->calls.front(), "BeginPaint");
  // The first paint renders because its buffer is new.
  EXPECT_EQ(rig.s->renders, 1);
  // No change note since the last render: the buffer is only copied.
  rig.Paint({10, 10, 20, 20});
  EXPECT_EQ(rig.s->renders, 1);
  EXPECT_EQ(rig.s->calls, (std::vector<std::string>{"BeginPaint", "Blit 10 10 20 20", "EndPaint"}));
  // A resize renders the whole new buffer without a change note.
  rig.s->client_w = 300;
  // The small paint rectangle is widened to the whole client, since a new buffer has no old pixels
  // to keep around it. That is why the blit covers 300 by 500.
  rig.Paint({10, 10, 20, 20});
  EXPECT_EQ(rig.s->renders, 2);
  EXPECT_EQ(rig.s->calls, (std::vector<std::string>{"BeginPaint", "DropBuffer", "CreateBuffer 300 500",
                                                    "BeginD2D 0 0 300 500", "TextParams custom", "EndD2D",
                                                    "Blit 0 0 300 500", "EndPaint"}));
  // A paint rectangle outside the buffer draws and copies nothing.
  rig.w->Repaint();
  // The buffer is 300 wide now, so a rectangle starting at 300 clips to nothing. The paint returns
  // before it takes the change note, which is thus left for a later paint.
  rig.Paint({300, 0, 400, 10});
  EXPECT_EQ(rig.s->calls, (std::vector<std::string>{"BeginPaint", "EndPaint"}));
}

// Paints of an unseen window are answered but not rendered; they only leave a single debt, which
// is settled by one full repaint when the window is seen again.
TEST(PaintTest, WhileUnseenPaintsPileIntoOne) {
  Rig rig(400, 500);
  rig.w->SetUnseen(true);
  for (int i = 0; i < 3; ++i) {
    rig.w->Repaint();
    rig.Paint();
  }
  EXPECT_EQ(rig.s->renders, 0);
  // Emptied here so that the next check sees only what SetUnseen itself calls.
  rig.s->calls.clear();
  rig.w->SetUnseen(false);
  EXPECT_EQ(rig.s->calls, (std::vector<std::string>{"Invalidate all"}));
  rig.Paint();
  EXPECT_EQ(rig.s->renders, 1);
  rig.s->calls.clear();
  // The debt arises from a paint message that arrives while unseen, not from being unseen. None
  // arrives between these two calls.
  rig.w->SetUnseen(true);
  rig.w->SetUnseen(false);  // nothing owed: no repaint
  EXPECT_TRUE(rig.s->calls.empty());
}

// The GDI path ignores the dirty rectangle: even a 10 by 10 paint redraws and copies all 600 by
// 450 device pixels.
TEST(PaintTest, WithoutDirect2DGdiDrawsTheWholeBuffer) {
  Rig rig(400, 300, 1.5);
  rig.s->d2d = false;
  rig.w->SetContent({}, 0);
  rig.Paint();
  // Notes a change, so that the second paint renders. A mere copy would blit 14 14 24 24 and not
  // test the widening.
  rig.w->RepaintRect({10, 10, 5, 5});
  rig.Paint({14, 14, 24, 24});
  // trunc(600 / 1.5) + 1 by trunc(450 / 1.5) + 1, and no text parameters.
  EXPECT_EQ(rig.canvas->Calls()[1], "Fill 0 0 401 301 " + Hex(Pal()->Surface));
  EXPECT_EQ(rig.s->LastBlit(), "Blit 0 0 600 450");
  for (const auto& c : rig.s->calls) EXPECT_FALSE(c.starts_with("TextParams")) << c;
}

// Chrome alone decides between custom and default text parameters, and they are set once per
// Direct2D render.
TEST(PaintTest, TextParametersFollowTheChrome) {
  for (bool chrome : {true, false}) {
    Rig rig(100, 100, 1, chrome);
    rig.Paint();
    int n = 0;
    for (const auto& c : rig.s->calls) n += c == (chrome ? "TextParams custom" : "TextParams default");
    EXPECT_EQ(n, 1) << chrome;
  }
}

// At scale 1.5 the left edge is 10 * 1.5 = 15, less 1 gives 14; the top is 16.5, floored to 16,
// less 1 gives 15. The right edge 22.5 rounds up to 23 and grows to 24; the bottom 24 grows to 25.
TEST(PaintTest, RepaintRectInvalidatesTheGrownDeviceRectangle) {
  Rig rig(400, 300, 1.5);
  rig.s->calls.clear();
  rig.w->RepaintRect({10, 11, 5, 5});
  EXPECT_EQ(rig.s->calls, (std::vector<std::string>{"Invalidate 14 15 24 25"}));
  // Without a handle the call returns before it notes or invalidates anything.
  rig.w->SetHasHandle(false);
  rig.s->calls.clear();
  rig.w->RepaintRect({10, 11, 5, 5});
  EXPECT_TRUE(rig.s->calls.empty());
}

// Compares with a committed golden; NUMIR_UPDATE_GOLDENS=1 rewrites it instead.
void Golden(const std::string& name, const std::string& got) {
  // Only the exact value 1 turns on rewriting, and then nothing is compared, so such a run passes
  // whatever was drawn. Binary mode keeps the newlines as they are on each platform.
  if (const char* up = std::getenv("NUMIR_UPDATE_GOLDENS"); up && std::string(up) == "1") {
    std::ofstream(std::string(NUMIR_TEST_DIR) + "/testdata/" + name, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, numir::base::testing::ReadTestdata(name)) << name;
}

// The fixed scene's display list against the committed goldens.
TEST(PaintTest, SceneGoldens) {
  // Four files in all, one for each mode and scale, such as scene-dark-1.5.txt. Comparison is by
  // exact text, so a changed order of calls fails just like a changed number.
  for (const char* mode : {"light", "dark"}) {
    for (double scale : {1.0, 1.5}) {
      SetThemeMode(mode);
      Rig rig(numir::windowsui::testing::kSceneW, numir::windowsui::testing::kSceneH, scale);
      numir::windowsui::testing::InstallScene(*rig.w);
      rig.Paint();
      std::string got = rig.canvas->Text();
      Golden(std::string("scene-") + mode + (scale == 1 ? "-1" : "-1.5") + ".txt", got);
    }
  }
  ResetThemeForTesting();
}

// The same scene without Direct2D: the device-pixel GDI calls on the whole buffer.
TEST(PaintTest, SceneGoldensThroughGdi) {
  for (const char* mode : {"light", "dark"}) {
    for (double scale : {1.0, 1.5}) {
      SetThemeMode(mode);
      auto s = std::make_shared<RecordingState>();
      // Declared before the window, and so destroyed after it, because the canvas inside the
      // window writes to this sink. Rig can't be used here, as it always builds a RecordingCanvas.
      RecordingGdiSink sink;
      auto w = std::make_unique<Window>(std::make_unique<RecordingPlatform>(s, std::make_unique<GdiCanvas>(sink)),
                                        "NumirTestWindow");
      s->window = w.get();
      s->d2d = false;
      w->SetScale(scale);
      w->SetSize(numir::windowsui::testing::kSceneW, numir::windowsui::testing::kSceneH);
      s->client_w = int(numir::windowsui::testing::kSceneW * scale + 0.5);
      s->client_h = int(numir::windowsui::testing::kSceneH * scale + 0.5);
      s->paint_rect = {0, 0, s->client_w, s->client_h};
      numir::windowsui::testing::InstallScene(*w);
      int64_t r;
      w->HandleMessage(msg::kPaint, 0, 0, &r);
      // Checked right after the message, while the window still lives, so the objects have to be
      // freed by the render and not by a destructor.
      EXPECT_EQ(sink.live, 0) << "the render frees every object it made";
      std::string got;
      for (const auto& c : sink.calls) got += c + "\n";
      Golden(std::string("scene-gdi-") + mode + (scale == 1 ? "-1" : "-1.5") + ".txt", got);
    }
  }
  ResetThemeForTesting();
}

// Without Direct2D nothing may be painted over an area in the surface colour: the focus ring
// is an outline, a button's sheen fading to nothing is skipped (its white label stays on the
// button's fill), and a row's hover stays within the row's clip instead of covering the card.
TEST(PaintTest, GdiFallbackKeepsWhatLiesBeneath) {
  SetThemeMode("light");
  auto s = std::make_shared<RecordingState>();
  RecordingGdiSink sink;
  auto w = std::make_unique<Window>(std::make_unique<RecordingPlatform>(s, std::make_unique<GdiCanvas>(sink)),
                                    "NumirTestWindow");
  s->window = w.get();
  s->d2d = false;
  w->SetSize(200, 200);
  s->client_w = s->client_h = 200;
  s->paint_rect = {0, 0, 200, 200};
  auto button = std::make_shared<Area>();
  button->rect = {20, 20, 160, 40};
  button->Click = [] {};
  button->FocusRadius = 8;
  button->Paint = [r = button->rect](Canvas& c, bool, bool) {
    c.RRect(r.X, r.Y, r.W, r.H, 8, 0x9A5B00, 1);
    // The sheen's opacity falls from 0.3 to 0 at 30 percent of the height and stays there. The
    // fallback has to leave it out, as an opaque fill would hide the button.
    c.RRectLinear(r.X, r.Y, r.W, r.H, 8, r.X, r.Y, r.X, r.Y + r.H,
                  {{0, 0xFFFFFF, 0.3}, {0.3, 0xFFFFFF, 0}, {1, 0xFFFFFF, 0}});
    c.RRect(r.X, r.Y, r.W, r.H, 8, 0xFFFFFF, 0.07);  // hover
  };
  auto row = std::make_shared<Area>();
  row->rect = {20, 120, 160, 20};
  row->Paint = [r = row->rect](Canvas& c, bool, bool) {
    c.PushClip(r.X, r.Y, r.W, r.H);
    // The shape covers 80 to 180 vertically while the row covers only 120 to 140, so the clip
    // alone keeps the rest of the card from being overdrawn.
    c.RRect(20, 80, 160, 100, 12, 0x112233, 0.6);  // the hover drawn as the whole card, clipped
    c.PopClip();
  };
  w->SetContent({button, row}, 0);
  // Focus goes to index 0, the button, whose radius of 8 calls for two rings.
  w->setInputState(nullptr, nullptr, nullptr, 0);
  int64_t r;
  w->HandleMessage(msg::kPaint, 0, 0, &r);
  const std::string surface = Hex(Pal()->Surface);
  ASSERT_EQ(sink.calls.front(), "FillRect 0 0 201 201 brush#1 " + surface) << "the background";
  // Starts at 1 because call 0 is the background, the one fill that may use the surface colour.
  for (size_t i = 1; i < sink.calls.size(); ++i) {
    const std::string& c = sink.calls[i];
    EXPECT_FALSE(c.starts_with("Select brush") && c.ends_with(surface)) << i << ": " << c;
    EXPECT_FALSE(c.starts_with("Select brush") && c.ends_with("FFFFFF")) << i << ": " << c;
  }
  // Gives the index of a call, or the size of the log when it does not occur. The check on card
  // must therefore stop the test before card + 3 is used as an index.
  auto at = [&](const std::string& call) {
    return std::find(sink.calls.begin(), sink.calls.end(), call) - sink.calls.begin();
  };
  auto clip = at("IntersectClipRect 20 120 180 140"), card = at("RoundRect 20 80 180 180 24 24");
  ASSERT_LT(card, std::ptrdiff_t(sink.calls.size()));
  EXPECT_LT(clip, card);
  EXPECT_EQ(sink.calls[card + 3], "SelectClipRgn none") << "the clip is put back after the row";
  EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), "Select hollow"), 2) << "the two rings";
  ResetThemeForTesting();
}

}  // namespace paint_test
