/*
 * Checks the drawing code without a screen: recorders turn calls into lines of text, and most
 * tests compare those lines exactly. RecordingCanvas notes what was asked of it, while GdiCanvas
 * runs its real code over a recording sink, so the device calls, their order and the object
 * numbers can be checked. A GDI canvas gets its scale from Reset before it is drawn on and gives
 * up its objects at Release. Blended colours are mixed with the palette's surface, so rows that
 * expect one depend on the theme in force.
 */
#include "internal/windowsui/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace canvas_test {
using namespace numir::windowsui;

// Holds the light theme for one scope and resets it on the way out, even after a failed assertion,
// so the mode does not leak into the next test.
struct LightTheme {
  LightTheme() { SetThemeMode("light"); }
  ~LightTheme() { ResetThemeForTesting(); }
};

TEST(CanvasTest, DirtyFollowsThePassAndIsFalseOffscreenOrInGdi) {
  RecordingCanvas c;
  c.Reset(1);
  c.BeginD2D(0, 0);
  c.SetDirty({0, 10, 100, 50}, true);
  c.SetScroll(120);
  EXPECT_EQ(c.Dirty(), std::make_pair(Rect{0, 130, 100, 50}, true)) << "scrolled pass";
  c.SetScroll(0);
  EXPECT_EQ(c.Dirty(), std::make_pair(Rect{0, 10, 100, 50}, true)) << "pinned pass";
  c.SetOffscreen(true);
  EXPECT_FALSE(c.Dirty().second) << "offscreen picture";
  c.Reset(1);
  c.SetDirty({0, 0, 401, 501}, false);  // a GDI paint covers the whole buffer
  EXPECT_FALSE(c.Dirty().second);
}

TEST(RectTest, UnionInsetIntersects) {
  const std::tuple<Rect, Rect, Rect> unions[] = {
      {{0, 0, 0, 10}, {5, 5, 10, 10}, {5, 5, 10, 10}},  // an empty first gives the second unchanged
      {{5, 5, 10, 10}, {0, 0, 10, 0}, {5, 5, 10, 10}},
      {{0, 0, 4, 4}, {10, 20, 2, 2}, {0, 0, 12, 22}},
      {{-5, -5, 1, 1}, {0, 0, 0, 0}, {-5, -5, 1, 1}},
  };
  for (const auto& [a, b, want] : unions) EXPECT_EQ(a.Union(b), want);
  EXPECT_EQ((Rect{10, 10, 20, 20}.Inset(3)), (Rect{13, 13, 14, 14}));
  EXPECT_EQ((Rect{10, 10, 20, 20}.Inset(-2)), (Rect{8, 8, 24, 24}));
  // Rectangles are half-open: a 10-wide one at 0 covers 0 to 9. A neighbour at 9 shares one unit
  // with it, one at 10 shares none.
  EXPECT_TRUE((Rect{0, 0, 10, 10}.Intersects({9, 9, 5, 5})));
  EXPECT_FALSE((Rect{0, 0, 10, 10}.Intersects({10, 0, 5, 5}))) << "touching edges do not overlap";
  EXPECT_TRUE((Rect{0, 0, 10, 10}.contains(0, 9)));
  EXPECT_FALSE((Rect{0, 0, 10, 10}.contains(10, 0)));
}

TEST(CanvasTest, MarkScalesByWidthOnly) {
  RecordingCanvas c;
  // The height of 999 must have no effect: the lowest point stays at y 60, though the box reaches
  // down to 1019.
  c.Mark({10, 20, 54, 999}, 0x111111, 0x222222);
  EXPECT_EQ(c.Text(),
            "Bezier 26.5,35 28,45 32,54 37,60 111111 4.75\n"
            "Bezier 48,32.5 46.5,44 42.5,54 37,60 222222 4.75\n"
            "Dot 52 39 2.1 222222\n");
}

// One row: draw runs on a fresh canvas at the given scale, and want is the full list of device
// calls in order. An empty want means that nothing may reach the device.
struct GdiCase {
  const char* name;
  double scale;
  std::function<void(Canvas&)> draw;
  std::vector<std::string> want;
};

// The rows pin the rounding as well as the calls. FillA at 1.7, 2.2 sized 10.1 by 3.5 starts at 1,
// 2 and rounds its size up to 11 by 4, hence the edges 12 and 6. Black at half opacity over F8F3F1
// gives 7C7A79: F3 is 243, and its half, 121.5, goes up to 122, which is 7A.
TEST(GdiCanvasTest, FallbackRows) {
  LightTheme light;  // Surface F8F3F1
  // Static, so the lambdas can use them with an empty capture list.
  static const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const std::vector<GdiCase> cases = {
      // GDI has no alpha: a faint fill made opaque would erase what lies beneath.
      {"FillA below half opacity is skipped", 1,
       [](Canvas& c) {
         c.FillA(1.7, 2.2, 10.1, 3.5, 0x0000FF, 0);
         c.FillA(0, 0, 2, 2, 0x0000FF, 0.49);
         // NaN fails every comparison, so it has to end up on the side that draws nothing.
         c.FillA(0, 0, 2, 2, 0x0000FF, nan);
         c.RRect(0, 0, 20, 10, 4, 0x0000FF, 0.07);
         c.Circle(10, 10, 2.5, 0x000000, 0.3);
       },
       {}},
      {"FillA at half opacity is blended, corner truncated, size rounded up", 1,
       [](Canvas& c) { c.FillA(1.7, 2.2, 10.1, 3.5, 0x000000, 0.5); },
       {"FillRect 1 2 12 6 brush#1 7C7A79"}},
      {"FillA alpha 1 is the colour", 1, [](Canvas& c) { c.FillA(0, 0, 2, 2, 0x0000FF, 1); },
       {"FillRect 0 0 2 2 brush#1 0000FF"}},
      {"FillA infinite alpha clamps to 1", 1, [](Canvas& c) { c.FillA(0, 0, 2, 2, 0x0000FF, inf); },
       {"FillRect 0 0 2 2 brush#1 0000FF"}},
      {"Fill edges by px at 1.5", 1.5, [](Canvas& c) { c.Fill(1, 1, 3, 3, 0x123456); },
       {"FillRect 2 2 6 6 brush#1 123456"}},
      {"RRectStroke: no interior fill and a 1-px outline at width 3", 1,
       [](Canvas& c) { c.RRectStroke(0, 0, 20, 10, 4, 0x0000FF, 1, 3); },
       {"Select hollow", "Select pen#1 1 0000FF", "RoundRect 0 0 20 10 8 8", "Select default-pen",
        "Select default-brush"}},
      {"strokes at no opacity draw nothing", 1,
       [](Canvas& c) {
         c.RRectStroke(0, 0, 20, 10, 4, 0x0000FF, 0, 1);
         c.CircleStroke(10, 10, 5, 0x00FF00, 0, 1, 0, 0);
         c.StrokeA({{0, 0}, {5, 5}}, 0x00FF00, 0, 1, 0, 0);
         c.StrokeACaps({{0, 0}, {5, 5}}, 0x00FF00, nan, 1, true, true);
       },
       {}},
      {"a faint outline is blended, not dropped", 1,
       [](Canvas& c) { c.RRectStroke(0, 0, 20, 10, 4, 0x000000, 0.5, 1); },
       {"Select hollow", "Select pen#1 1 7C7A79", "RoundRect 0 0 20 10 8 8", "Select default-pen",
        "Select default-brush"}},
      // The sheen of a button: white fading to nothing; its middle stop is what GDI can draw.
      {"a gradient whose middle stop is transparent draws nothing", 1,
       [](Canvas& c) {
         // The stops read offset, colour, alpha. The middle one has alpha 0, so there is no single
         // colour worth filling with.
         c.RRectLinear(0, 0, 20, 10, 4, 0, 0, 0, 10, {{0, 0xFFFFFF, 0.3}, {0.3, 0xFFFFFF, 0}, {1, 0xFFFFFF, 0}});
       },
       {}},
      {"clips nest within each other and are put back", 1.5,
       [](Canvas& c) {
         // At 1.5 the outer clip is 15 15 165 45. The inner one starts at 15 * 1.5 = 22.5, rounded
         // to 23, and its left and bottom edges are held to the outer 15 and 45. The region is
         // cleared before each IntersectClipRect because that call can only shrink it, so a pop
         // could not widen it again.
         c.PushClip(10, 10, 100, 20);
         c.PushClipPx(0, 15, 50, 100);
         c.Fill(0, 0, 200, 200, 0x0000FF);
         c.PopClip();
         c.PopClip();
         c.PopClip();  // one too many: nothing
       },
       {"SelectClipRgn none", "IntersectClipRect 15 15 165 45", "SelectClipRgn none",
        "IntersectClipRect 15 23 75 45", "FillRect 0 0 300 300 brush#1 0000FF", "SelectClipRgn none",
        "IntersectClipRect 15 15 165 45", "SelectClipRgn none"}},
      {"CircleStroke width 0.4 is a 1-px ring, dashes not drawn", 1,
       [](Canvas& c) { c.CircleStroke(10, 10, 5, 0x00FF00, 1, 0.4, 3, 2); },
       {"Select hollow", "Select pen#1 1 00FF00", "Ellipse 5 5 15 15", "Select default-pen",
        "Select default-brush"}},
      {"Ring width 2 at scale 1.5 is a 3-px pen", 1.5, [](Canvas& c) { c.Ring(0, 0, 10, 10, 0x00FF00, 2); },
       {"Select hollow", "Select pen#1 3 00FF00", "Ellipse 0 0 15 15", "Select default-pen",
        "Select default-brush"}},
      {"RoundRect without border: pen in the fill colour, corner at scale", 1.5,
       [](Canvas& c) { c.RoundRect(2, 2, 4, 10, 2, 0x0A0B0C, 0xFFFFFF, false); },
       {"Select brush#1 0A0B0C", "Select pen#2 2 0A0B0C", "RoundRect 3 3 9 18 6 6", "Select default-pen",
        "Select default-brush"}},
      {"Circle at half opacity is a Dot in the blended colour", 1, [](Canvas& c) { c.Circle(10, 10, 2.5, 0x000000, 0.5); },
       {"Select brush#1 7C7A79", "Select pen#2 1 7C7A79", "Ellipse 8 8 13 13", "Select default-pen",
        "Select default-brush"}},
      {"sizes below 1 draw nothing", 1,
       [](Canvas& c) {
         c.Fill(0, 0, 0, 5, 1);
         c.FillA(0, 0, -3, 5, 1, 1);
         c.RRect(0, 0, 0.9, 5, 1, 1, 1);
         c.Ring(0, 0, 5, 0, 1, 1);
         c.CircleStroke(5, 5, 0.4, 1, 1, 1, 0, 0);
         c.Dot(5, 5, 0, 1);
         // A NaN radius must be stopped before it becomes an integer, as that conversion is
         // undefined in C++.
         c.Dot(5, 5, nan, 1);
       },
       {}},
      {"coordinates past int range saturate", 1,
       [](Canvas& c) { c.FillA(1e300, -1e300, 1e300, 5, 0x0000FF, 1); },
       {"FillRect 2147483647 -2147483647 2147483647 -2147483642 brush#1 0000FF"}},
      {"Bezier needs 3k+1 points", 1,
       [](Canvas& c) {
         // One curve takes four points and each further one adds three, so 4, 7 or 10 would pass;
         // five and three do not.
         c.Bezier({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, 1, 1);
         c.Bezier({{0, 0}, {1, 1}, {2, 2}}, 1, 1);
       },
       {}},
  };
  for (const auto& c : cases) {
    // A new sink for each row starts the object numbers at 1 again, which the expected brush#1 and
    // pen#1 rely on.
    RecordingGdiSink sink;
    GdiCanvas canvas(sink);
    canvas.Reset(c.scale);
    c.draw(canvas);
    // Each shape selects its objects, draws, and puts the device context's own ones back.
    EXPECT_EQ(sink.calls, c.want) << c.name;
    canvas.Release();
    EXPECT_EQ(sink.live, 0) << c.name << ": every object made is deleted at Release";
  }
}

TEST(GdiCanvasTest, SelectsBackAndFreesItsObjectsAtRelease) {
  RecordingGdiSink sink;
  GdiCanvas c(sink);
  c.Reset(1);
  c.Dot(5, 5, 2, 0xABCDEF);
  c.Bezier({{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 0x010203, 0.2);
  // The dot made a brush and a pen, the curve a geometric pen. All three outlive their shape and
  // wait for Release.
  EXPECT_EQ(sink.live, 3);
  EXPECT_EQ(c.Owned(), 3u);
  c.Release();
  EXPECT_EQ(sink.live, 0);
  EXPECT_EQ(c.Owned(), 0u);
  c.Release();  // a second release deletes nothing twice
  EXPECT_EQ(sink.live, 0);
  // The brush and pen were selected, used, then the previous ones put back.
  EXPECT_EQ(sink.calls[0], "Select brush#1 ABCDEF");
  EXPECT_EQ(sink.calls[1], "Select pen#2 1 ABCDEF");
  EXPECT_EQ(sink.calls[2], "Ellipse 3 3 7 7");
  EXPECT_EQ(sink.calls[3], "Select default-pen");
  EXPECT_EQ(sink.calls[4], "Select default-brush");
  EXPECT_EQ(sink.calls[5], "Select gpen#3 1 010203") << "a hair-thin width is raised to 1";
  EXPECT_EQ(sink.calls[6], "PolyBezier 0,0 1,1 2,2 3,3");
  EXPECT_EQ(sink.calls[7], "Select default-pen");
}

// A paint that ended inside a clip does not clip the next one.
TEST(GdiCanvasTest, ResetDropsAClipLeftPushed) {
  RecordingGdiSink sink;
  GdiCanvas c(sink);
  c.Reset(1);
  c.PushClip(0, 0, 5, 5);
  // Forgets the calls of PushClip, so that what remains comes from the two resets: the first lifts
  // the clip, the second finds none and stays silent.
  sink.calls.clear();
  c.Reset(1);
  c.Reset(1);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"SelectClipRgn none"}));
}

TEST(GdiCanvasTest, ScrolledPassMovesTheViewport) {
  RecordingGdiSink sink;
  GdiCanvas c(sink);
  c.Reset(1.5);
  c.SetScroll(121);  // 181.5 + 0.5 truncates to 182
  // Going back to 0 must restore the origin, or the pinned parts would be drawn shifted too.
  c.SetScroll(0);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"SetViewportOrg 0 -182", "SetViewportOrg 0 0"}));
}

}  // namespace canvas_test
