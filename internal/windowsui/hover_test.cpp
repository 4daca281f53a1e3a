#include <gtest/gtest.h>

#include "internal/windowsui/recording.h"
#include "internal/windowsui/window.h"

namespace hover_test {
using namespace numir::windowsui;

int64_t Pt(int x, int y) { return int64_t(uint32_t(uint16_t(int16_t(x))) | uint32_t(uint16_t(int16_t(y))) << 16); }

// A chrome window of 400 x 300 px whose areas paint their id times ten, plus one when hot and
// two when pressed, into the fake back buffer; the screen is what the blits copied.
struct Rig {
  std::shared_ptr<RecordingState> s = std::make_shared<RecordingState>();
  std::unique_ptr<Window> w;
  std::vector<AreaPtr> areas;
  explicit Rig(bool chrome = true, double scale = 1, bool dc_ok = true) {
    s->pixels = true;
    s->snap_dc_ok = dc_ok;
    w = std::make_unique<Window>(std::make_unique<RecordingPlatform>(s), "NumirTestWindow", chrome);
    s->window = w.get();
    w->SetScale(scale);
    w->SetSize(400, 300);
    s->client_w = int(400 * scale);
    s->client_h = int(300 * scale);
    add(1, {20, 60, 100, 40});
    add(2, {200, 60, 100, 40});
    w->SetContent(areas, 300);
    Paint();
  }
  AreaPtr add(int id, Rect r) {
    auto a = std::make_shared<Area>();
    a->rect = r;
    a->Click = [] {};
    std::weak_ptr<Area> weak = a;
    a->Paint = [st = s.get(), id, weak](Canvas& c, bool hot, bool pressed) {
      if (auto self = weak.lock()) st->PaintPixels(c, self->rect, id * 10 + (hot ? 1 : 0) + (pressed ? 2 : 0));
    };
    areas.push_back(a);
    return a;
  }
  void Paint() {
    s->paint_rect = {0, 0, s->client_w, s->client_h};
    int64_t r;
    w->HandleMessage(msg::kPaint, 0, 0, &r);
  }
  void Move(int x, int y) {
    int64_t r;
    w->HandleMessage(msg::kMouseMove, 0, Pt(x, y), &r);
  }
  // Moves there and paints; answers whether the paint rendered.
  bool MovePaint(int x, int y) {
    Move(x, y);
    int before = s->renders;
    Paint();
    return s->renders != before;
  }
  int A() const { return s->Screen(70, 80); }
  int B() const { return s->Screen(250, 80); }
};

TEST(HoverTest, HoverBetweenAreasIsCopiedFromPictures) {
  Rig r;
  EXPECT_EQ(r.A(), 10);
  EXPECT_EQ(r.B(), 20);
  ASSERT_EQ(r.w->snapCount(), 2u) << "cold pictures after the first render";
  EXPECT_TRUE(r.MovePaint(70, 80)) << "no hot picture yet";
  EXPECT_EQ(r.A(), 11);
  EXPECT_TRUE(r.MovePaint(250, 80));
  EXPECT_EQ(r.A(), 10);
  EXPECT_EQ(r.B(), 21);
  // Now both pictures of both areas exist: hovering back and forth renders nothing.
  EXPECT_FALSE(r.MovePaint(70, 80));
  EXPECT_EQ(r.A(), 11);
  EXPECT_EQ(r.B(), 20);
  EXPECT_FALSE(r.MovePaint(250, 80));
  EXPECT_EQ(r.A(), 10);
  EXPECT_EQ(r.B(), 21);
  // Leaving the window shows the cold picture.
  int64_t res;
  r.w->HandleMessage(msg::kMouseLeave, 0, 0, &res);
  int before = r.s->renders;
  r.Paint();
  EXPECT_EQ(r.s->renders, before);
  EXPECT_EQ(r.B(), 20);
  // The picture covers the area and 8 px around it, one device pixel more.
  EXPECT_EQ(r.w->snapOf(r.areas[0].get())->dev, (DevRect{11, 51, 129, 109}));
}

// Brings both areas to having both pictures.
void Warm(Rig& r) {
  r.MovePaint(70, 80);
  r.MovePaint(250, 80);
  r.MovePaint(5, 5);
  ASSERT_FALSE(r.MovePaint(70, 80));
  ASSERT_FALSE(r.MovePaint(5, 5));
}

TEST(HoverTest, ContentChangesMakeThePicturesStale) {
  {
    Rig r;
    Warm(r);
    r.w->Repaint();
    r.Paint();
    EXPECT_TRUE(r.MovePaint(70, 80)) << "a whole repaint drops every picture";
  }
  {
    Rig r;
    Warm(r);
    // A rectangle over A only makes A's pictures stale.
    r.w->RepaintRect({30, 70, 5, 5});
    r.Paint();
    EXPECT_TRUE(r.MovePaint(70, 80));
    EXPECT_FALSE(r.MovePaint(5, 5)) << "the paint after the change took A's cold picture again";
    EXPECT_FALSE(r.MovePaint(250, 80)) << "B's pictures are current";
  }
  for (int pending : {64, 65}) {
    Rig r;
    Warm(r);
    for (int i = 0; i < pending; ++i) r.w->RepaintRect({380, 280, 2, 2});  // far from both areas
    r.Paint();
    EXPECT_EQ(r.MovePaint(70, 80), pending == 65) << pending << " pending rectangles";
  }
  {
    Rig r;
    Warm(r);
    r.w->ForgetHoverPictures();
    EXPECT_TRUE(r.MovePaint(70, 80)) << "no picture from before is shown";
  }
  {
    // An area moved without telling: rendered, then taken at its new place.
    Rig r;
    Warm(r);
    r.areas[0]->rect.X = 30;
    EXPECT_TRUE(r.MovePaint(80, 80));
    EXPECT_EQ(r.w->snapOf(r.areas[0].get())->dev, (DevRect{21, 51, 139, 109}));
    r.MovePaint(5, 5);
    EXPECT_FALSE(r.MovePaint(80, 80));
  }
}

TEST(HoverTest, PressedFocusedAndHighlightedNeighbours) {
  {
    Rig r;
    Warm(r);
    r.Move(70, 80);
    int64_t res;
    r.w->RepaintRect({30, 70, 5, 5});  // A's pictures are stale, so only pressing keeps it untaken
    r.w->HandleMessage(msg::kLButtonDown, 0, Pt(70, 80), &res);
    r.s->calls.clear();
    r.Paint();
    EXPECT_EQ(r.A(), 13);
    for (const auto& c : r.s->calls) EXPECT_NE(c, "Take 11 51 129 109") << "the pressed area is not taken";
    // Leaving while pressed renders, since a pressed area is never shown from a picture.
    r.w->HandleMessage(msg::kMouseLeave, 0, 0, &res);
    int before = r.s->renders;
    r.Paint();
    EXPECT_GT(r.s->renders, before);
    EXPECT_EQ(r.A(), 12) << "pressed, not hot";
  }
  {
    Rig r;
    Warm(r);
    r.w->RepaintRect({210, 70, 5, 5});
    r.w->FocusArea(r.areas[1]);
    r.s->calls.clear();
    r.Paint();
    for (const auto& c : r.s->calls) EXPECT_NE(c, "Take 191 51 309 109") << "the focused area is not taken";
    EXPECT_TRUE(r.MovePaint(70, 80)) << "pointing ends the focus and B is drawn anew";
  }
  {
    // A hot neighbour within 4 px keeps its neighbour's picture unused.
    Rig r;
    r.areas[1]->rect.X = 124;
    r.w->SetContent(r.areas, 300);
    r.Paint();
    r.MovePaint(70, 80);
    EXPECT_TRUE(r.MovePaint(180, 80));
    EXPECT_TRUE(r.MovePaint(70, 80));
  }
}

TEST(HoverTest, HoverRectanglesAndCaptionButtonsForceARender) {
  {
    Rig r;
    r.areas[0]->Hover = {{20, 120, 50, 10}};
    r.MovePaint(70, 80);
    r.MovePaint(5, 5);
    EXPECT_TRUE(r.MovePaint(70, 80));
    EXPECT_TRUE(r.MovePaint(5, 5));
  }
  {
    Rig r;
    r.w->setChrome(false, 0, 0);
    auto c = r.add(3, {200, 32, 60, 20});  // its picture reaches into the caption buttons' strip
    r.w->SetContent(r.areas, 300);
    r.Paint();
    r.MovePaint(230, 40);
    r.MovePaint(5, 150);
    ASSERT_FALSE(r.MovePaint(230, 40));
    ASSERT_FALSE(r.MovePaint(5, 150));
    int64_t res;
    r.w->HandleMessage(msg::kNcMouseMove, ht::kMaxButton, 0, &res);
    ASSERT_NE(r.w->capHot(), 0);
    EXPECT_TRUE(r.MovePaint(230, 40)) << "a hot caption button";
    r.w->HandleMessage(msg::kNcMouseLeave, 0, 0, &res);
  }
}

TEST(HoverTest, NoPicturesWithoutChromeInAFrameOrWithoutTheDC) {
  {
    Rig r(false);
    EXPECT_EQ(r.w->snapCount(), 0u);
    EXPECT_TRUE(r.MovePaint(70, 80));
    EXPECT_TRUE(r.MovePaint(250, 80));
    EXPECT_TRUE(r.MovePaint(70, 80));
  }
  {
    Rig r(true, 1, false);
    EXPECT_EQ(r.w->snapCount(), 0u);
    EXPECT_TRUE(r.MovePaint(70, 80));
  }
  {
    Rig r;
    r.s->bitmaps_ok = false;
    r.w->Repaint();
    r.Paint();
    EXPECT_TRUE(r.MovePaint(70, 80));
    EXPECT_TRUE(r.MovePaint(5, 5));
  }
  {
    // Paints made by the frame callback take no pictures.
    Rig r;
    r.w->Repaint();
    r.w->OnFrame = [&] { r.Paint(); };
    r.w->runFrame();
    EXPECT_EQ(r.w->snapCount(), 0u);
  }
  {
    // A new back buffer drops every picture and renders.
    Rig r;
    Warm(r);
    r.s->client_w = 380;
    r.Paint();
    EXPECT_TRUE(r.MovePaint(70, 80));
  }
}

}  // namespace hover_test
