/*
 * Covers the way from path text to drawn geometry: parsing, splitting into figures, the Direct2D
 * caches and the GDI fallback. The Direct2D tests draw through a recording canvas whose caches
 * create numbered fake resources, so that creations, releases and reuse can be counted. The GDI
 * tests read the calls that reach a sink. Tests that depend on blended colours fix the light theme
 * first and reset it at the end.
 */
#include "internal/windowsui/paths.h"

#include <gtest/gtest.h>

#include <new>

#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace paths_test {
using namespace numir::windowsui;

TEST(PathsTest, ParsePathAcceptsOnlyTheStrictForm) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A token is one command letter with its operands attached, so a space after M leaves it with
  // none. 1e39 fits a double but not a float and is refused, as are words and hexadecimal forms
  // that a general number parser might take. 1e-60 is too small for a float and becomes zero,
  // which is valid.
  const Case cases[] = {
      {"M10,20 L30,40 Z", true},
      {"M0,0 C1,2,3,4,5,6 Z", true},
      {"  M-1.5,+2e1\tL.5,3.  ", true},
      {"M 10,20", false},
      {"M10,20,", false},
      {"m10,20", false},
      {"M10,20 l1,1", false},
      {"L0,0", false},
      {"M0,0,0", false},
      {"M0,0 Q1,1", false},
      {"", false},
      {"   ", false},
      {"M0,0 Z1", false},
      {"M,1", false},
      {"M1,", false},
      {"Mnan,0", false},
      {"Minf,0", false},
      {"M-inf,0", false},
      {"M1e39,0", false},
      {"M-1e39,0", false},
      {"M0x1p3,0", false},
      {"M1_0,0", false},
      {"M1e,0", false},
      {"M.,0", false},
      {"M1e-60,0", true},  // reads as zero
      {"M3.4e38,0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePath(c.text) != nullptr, c.valid) << c.text;
  auto p = ParsePath("M10,20 L30,40 Z");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ops, (std::vector<uint8_t>{'M', 'L', 'Z'}));
  EXPECT_EQ(p->pts, (std::vector<float>{10, 20, 30, 40}));
  EXPECT_FALSE(p->EvenOdd);
  EXPECT_EQ(ParsePath("M0.1,0")->pts[0], 0.1f) << "rounded to single precision";
}

// A triangle with and without Z must give equal figures, as a fill needs closed outlines. A second
// M starts a new figure even though the first was not ended by Z.
TEST(PathsTest, EveryFigureIsClosed) {
  auto tri = pathFigures(*ParsePath("M0,0 L10,0 L10,10"));
  auto tri_z = pathFigures(*ParsePath("M0,0 L10,0 L10,10 Z"));
  ASSERT_EQ(tri.size(), 1u);
  EXPECT_EQ(tri, tri_z);
  EXPECT_EQ(tri[0], (Figure{{0, 0}, {{{10, 0}}, {{10, 10}}}, true}));
  auto two = pathFigures(*ParsePath("M0,0 L1,1 M5,5 L6,6 L5,6"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (Figure{{0, 0}, {{{1, 1}}}, true}));
  EXPECT_EQ(two[1], (Figure{{5, 5}, {{{6, 6}}, {{5, 6}}}, true}));
  auto curve = pathFigures(*ParsePath("M0,0 C1,2,3,4,5,6"));
  ASSERT_EQ(curve.size(), 1u);
  EXPECT_EQ(curve[0].segs, (std::vector<std::vector<PointF>>{{{1, 2}, {3, 4}, {5, 6}}}));
}

// A canvas in Direct2D mode with its own caches. The order of members matters: caches refers to
// res and must be built after it and destroyed before it. The log is emptied at the end of
// construction, so index 0 is the test's first drawing call.
struct D2DCanvas {
  RecordingResources res;
  D2dCaches caches{res};
  RecordingCanvas c;
  explicit D2DCanvas(double scale = 1) {
    c.Reset(scale);
    c.BeginD2DWith(&caches, 0, 0);
    c.Clear();
  }
};

// Position and scale are applied when the geometry is drawn, not when it is built, so fills at
// different places and sizes share a single creation. A copied path keeps its serial and finds the
// same geometry.
TEST(PathsTest, PathGeometryIsBuiltOncePerPathAndPlaced) {
  D2DCanvas d;
  auto p = ParsePath("M0,0 L10,0 L10,10");
  d.c.FillPath(p.get(), 5, 6, 2, 0x112233, 0.5);
  d.c.FillPath(p.get(), 7, 8, 3, 0x112233, 1);
  auto copy = *p;
  d.c.FillPath(&copy, 0, 0, 1, 0x112233, 1);
  EXPECT_EQ(d.res.Count("Create path"), 1) << "copies share the geometry";
  EXPECT_EQ(d.res.calls[0], "Create path [0,0 10,0 10,10 closed] winding #2");
  EXPECT_EQ(d.c.Calls()[0], "FillGeometry #2 at 5,6 x2 112233 0.5");
  // A failed geometry is remembered and not tried again.
  auto q = ParsePath("M0,0 L1,1");
  // Creation fails for this one call. Even after the failure is lifted, neither the fill nor the
  // stroke tries again, so the counts stay at 1 creation and 3 drawings.
  d.res.fail.insert("path");
  d.c.FillPath(q.get(), 0, 0, 1, 0, 1);
  d.res.fail.clear();
  d.c.FillPath(q.get(), 0, 0, 1, 0, 1);
  d.c.StrokePath(q.get(), 0, 0, 1, 0, 1, 1);
  EXPECT_EQ(d.res.Count("Create path"), 1);
  EXPECT_EQ(d.c.Calls().size(), 3u);
  d.c.FillPath(nullptr, 0, 0, 1, 0, 1);
  EXPECT_EQ(d.c.Calls().size(), 3u);
}

// The geometry is drawn enlarged by 2, which would widen the stroke too. A width of 1 is therefore
// passed on as 0.5, since 0.5 * 2 = 1. A scale of zero or below draws nothing.
TEST(PathsTest, StrokePathWidthIsInLogicalPixels) {
  D2DCanvas d;
  auto p = ParsePath("M0,0 L4,0 L4,4");
  d.c.StrokePath(p.get(), 0, 0, 0, 0xFF, 1, 1);
  d.c.StrokePath(p.get(), 0, 0, -1, 0xFF, 1, 1);
  EXPECT_TRUE(d.c.Calls().empty());
  d.c.StrokePath(p.get(), 1, 2, 2, 0xFF, 1, 1);
  ASSERT_EQ(d.c.Calls().size(), 1u);
  EXPECT_EQ(d.c.Calls()[0], "StrokeGeometry #2 at 1,2 x2 0000FF 1 0.5");
  // Without Direct2D there is no outline at all.
  RecordingGdiSink sink;
  GdiCanvas g(sink);
  g.Reset(1);
  g.StrokePath(p.get(), 1, 2, 2, 0xFF, 1, 1);
  EXPECT_TRUE(sink.calls.empty());
}

// At scale 1.5 the point -1,1 becomes -1.5,1.5 and is rounded to -2,2. The coordinate 3e9 grows to
// 4.5e9, past the range of an int, and stops at 2147483647; its negative stops at -2147483648.
TEST(PathsTest, GdiFillPathRoundsHalvesAwayFromZeroAndSaturates) {
  SetThemeMode("light");
  RecordingGdiSink sink;
  GdiCanvas g(sink);
  g.Reset(1.5);
  auto p = ParsePath("M-1,1 L1,1 C0,0,1,1,2,2 Z M3e9,0 L0,-3e9");
  p->EvenOdd = true;
  g.FillPath(p.get(), 0, 0, 1, 0x0000FF, 1);
  ASSERT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls[0], "Select brush#1 0000FF");
  EXPECT_EQ(sink.calls[1], "FillPath alternate M-2,2 L2,2 C0,0;2,2;3,3 Z M2147483647,0 L0,-2147483648");
  EXPECT_EQ(sink.calls[2], "Select default-brush");
  sink.calls.clear();
  p->EvenOdd = false;
  // GDI fills here are opaque, so opacity has to be imitated: 0.2 is left out altogether, while
  // 0.5 is drawn in a colour mixed with the surface.
  g.FillPath(p.get(), 0, 0, 1, 0x0000FF, 0.2);
  EXPECT_TRUE(sink.calls.empty()) << "a faint fill is skipped, not made opaque";
  g.FillPath(p.get(), 0, 0, 1, 0x000000, 0.5);
  EXPECT_EQ(sink.calls[0], "Select brush#2 7C7A79") << "blended over the surface";
  EXPECT_TRUE(sink.calls[1].starts_with("FillPath winding"));
  ResetThemeForTesting();
}

// A width of 0.2 and dashes of 0.2 and 0.4 are all raised to 1. A single point makes no line and
// not even a pen, as the next pen is #2. A Bezier needs 3n + 1 points: 5 are refused, 7 make two
// curves.
TEST(PathsTest, GdiStrokesAndBeziers) {
  SetThemeMode("light");
  RecordingGdiSink sink;
  GdiCanvas g(sink);
  g.Reset(1);
  g.Stroke({{0, 0}, {10, 0}}, 0xFF, 0.2, 0.2, 0.4);
  g.Stroke({{0, 0}}, 0xFF, 1, 0, 0);
  g.StrokeA({{0.5, 1.5}, {-0.5, 2}}, 0xFF, 1, 2, 0, 0);
  g.StrokeACaps({{0, 0}, {3, 3}}, 0xFF, 1, 2, false, false);
  g.Bezier({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, 0xFF, 1);
  g.Bezier({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}, 0xFF, 1);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{
                            "Select gpen#1 1 0000FF dash 1 1", "Polyline 0,0 10,0", "Select default-pen",
                            "Select gpen#2 2 0000FF", "Polyline 1,2 -1,2", "Select default-pen",
                            "Select gpen#3 2 0000FF", "Polyline 0,0 3,3", "Select default-pen",
                            "Select gpen#4 1 0000FF", "PolyBezier 0,0 1,1 2,2 3,3 4,4 5,5 6,6",
                            "Select default-pen"}));
  ResetThemeForTesting();
}

TEST(PathsTest, LineGeometryCacheIsBoundedAndKeptPerPolyline) {
  D2DCanvas d;
  std::vector<std::shared_ptr<Polyline>> lines;
  for (int i = 0; i < 64; ++i) {
    lines.push_back(NewPolyline({{0, 0}, {double(i), 1}}));
    d.c.StrokeLine(lines.back().get(), 0, 1, 1, 0, 0);
  }
  d.c.StrokeLine(lines[3].get(), 0, 1, 1, 0, 0);
  EXPECT_EQ(d.res.Count("Create line"), 64);
  EXPECT_EQ(d.caches.lineCount(), 64u);
  EXPECT_EQ(d.res.Count("Release"), 0);
  // With the cache full, this line releases all 64 entries and is then stored alone, leaving one
  // live resource.
  auto last = NewPolyline({{0, 0}, {100, 1}});
  d.c.StrokeLine(last.get(), 0, 1, 1, 0, 0);
  EXPECT_EQ(d.res.Count("Release"), 64) << "the 65th empties the cache first";
  EXPECT_EQ(d.caches.lineCount(), 1u);
  EXPECT_EQ(d.res.live.size(), 1u);
  // Fewer than two points, or none, draw nothing; a failed geometry draws nothing and is retried.
  size_t drawn = d.c.Calls().size();
  auto one = NewPolyline({{1, 1}});
  d.c.StrokeLine(one.get(), 0, 1, 1, 0, 0);
  d.c.StrokeLine(nullptr, 0, 1, 1, 0, 0);
  auto other = NewPolyline({{0, 0}, {1, 1}});
  // Unlike a path's failure, a line's is not remembered: the same polyline draws as soon as
  // creation works again.
  d.res.fail.insert("line");
  d.c.StrokeLine(other.get(), 0, 1, 1, 0, 0);
  d.res.fail.clear();
  EXPECT_EQ(d.c.Calls().size(), drawn);
  d.c.StrokeLine(other.get(), 0, 1, 1, 0, 0);
  EXPECT_EQ(d.c.Calls().size(), drawn + 1);
}

// Placement new puts the second object at the very address of the first. A cache keyed by address
// would return the old two-point line; the serial differs, so a new geometry is built. The
// destructors are called by hand, as nothing else ends the lifetime of objects made this way.
TEST(PathsTest, APolylineAtAFreedOnesAddressGetsItsOwnGeometry) {
  D2DCanvas d;
  alignas(Polyline) unsigned char storage[sizeof(Polyline)];
  auto* first = new (storage) Polyline({{0, 0}, {10, 10}});
  d.c.StrokeLine(first, 0, 1, 1, 0, 0);
  first->~Polyline();
  auto* second = new (storage) Polyline({{5, 5}, {6, 6}, {7, 5}});
  d.c.StrokeLine(second, 0, 1, 1, 0, 0);
  ASSERT_EQ(d.res.Count("Create line"), 2);
  EXPECT_EQ(d.res.calls.back(), "Create line 5,5 6,6 7,5 #3");
  EXPECT_EQ(d.c.Calls().back(), "StrokeLineGeometry #3 000000 1 1 0 0");
  second->~Polyline();
  // The same for paths.
  alignas(Path) unsigned char path_storage[sizeof(Path)];
  // Each call to ParsePath constructs a new path with a serial of its own, and the copy into the
  // storage takes that serial over.
  auto* p1 = new (path_storage) Path(*ParsePath("M0,0 L1,1"));
  d.c.FillPath(p1, 0, 0, 1, 0, 1);
  p1->~Path();
  auto* p2 = new (path_storage) Path(*ParsePath("M0,0 L2,0 L2,2"));
  d.c.FillPath(p2, 0, 0, 1, 0, 1);
  EXPECT_EQ(d.res.Count("Create path"), 2);
  EXPECT_EQ(d.res.calls.back(), "Create path [0,0 2,0 2,2 closed] winding #5");
  p2->~Path();
}

// Without Direct2D the opacity is mixed into the colour, so at opacity 0 the line comes out in
// plain surface colour. It is still stroked, with its width and the other two values passed on
// unchanged. The stroke is call 1 because Reset is logged as call 0.
TEST(PathsTest, WithoutDirect2DTheLineIsAStrokeInTheBlendedColour) {
  SetThemeMode("light");
  RecordingCanvas c;
  c.Reset(1);
  auto l = NewPolyline({{0, 0}, {1, 2}});
  c.StrokeLine(l.get(), 0x0000FF, 0, 2, 3, 4);
  ASSERT_EQ(c.Calls().size(), 2u);
  EXPECT_EQ(c.Calls()[1], "Stroke 0,0 1,2 " + Hex(Pal()->Surface) + " 2 3 4");
  ResetThemeForTesting();
}

}  // namespace paths_test
