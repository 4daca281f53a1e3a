#include <gtest/gtest.h>

#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/resources.h"
#include "internal/windowsui/theme.h"

namespace layers_test {
using namespace numir::windowsui;

struct D2DCanvas {
  RecordingResources res;
  D2dCaches caches{res};
  RecordingCanvas c;
  explicit D2DCanvas(double scale = 1) { begin(scale); }
  void begin(double scale = 1) {
    c.Reset(scale);
    caches.beginPaint();
    c.BeginD2DWith(&caches, 0, 0);
    c.Clear();
  }
};

TEST(LayersTest, PushesReportWhetherAPopIsOwed) {
  D2DCanvas d;
  EXPECT_FALSE(d.c.PushFade(0, 0, 100, 20, 50, 50));
  EXPECT_FALSE(d.c.PushFade(0, 0, 100, 20, 60, 50));
  EXPECT_TRUE(d.c.Calls().empty());
  EXPECT_EQ(d.res.Count("Create"), 0) << "nothing made for a fade that cannot be";
  ASSERT_TRUE(d.c.PushFade(0, 0, 100, 20, 50, 80));
  d.c.PopFade();
  EXPECT_EQ(d.c.Calls(), (std::vector<std::string>{"PushLayer #2 bounds 0 0 100 20 brush #3 opacity 1", "PopLayer"}));
  EXPECT_EQ(d.res.calls[1], "Create linear on #1 50 0 80 0 0:000000@1 1:000000@0 #3");
  // The circle: its mask is released once pushed; a missing mask or layer gives false.
  d.c.Clear();
  ASSERT_TRUE(d.c.PushCircle(10, 10, 5));
  d.c.PopCircle();
  EXPECT_EQ(d.c.Calls()[0], "Ellipse 10 10 5");
  EXPECT_TRUE(d.c.Calls()[1].starts_with("PushLayer #4 mask #"));
  EXPECT_EQ(d.c.Calls()[2], "ReleaseEllipse");
  d.c.ellipses_ok = false;
  EXPECT_FALSE(d.c.PushCircle(10, 10, 5));
  D2DCanvas failing;
  failing.res.fail.insert("layer");
  EXPECT_FALSE(failing.c.PushCircle(1, 1, 1));
  EXPECT_FALSE(failing.c.PushAlpha(0.5));
  EXPECT_FALSE(failing.c.PushFade(0, 0, 1, 1, 0, 1));
  failing.res.fail.clear();
  EXPECT_FALSE(failing.c.PushCircle(1, 1, 1)) << "a failed layer is remembered";
  EXPECT_EQ(failing.c.alphaDepth(), 0);
  // Without Direct2D nothing is pushed, and the display list leaves the clips to GDI.
  RecordingCanvas gdi;
  gdi.Reset(1);
  EXPECT_FALSE(gdi.PushAlpha(1));
  EXPECT_FALSE(gdi.PushCircle(1, 1, 1));
  EXPECT_FALSE(gdi.PushFade(0, 0, 10, 10, 0, 5));
  gdi.PushClip(0, 0, 5, 5);
  gdi.PopClip();
  EXPECT_EQ(gdi.Calls().size(), 1u) << "only the Reset";
}

TEST(LayersTest, NestedAlphaLayersAreMadeOnceAndCounted) {
  D2DCanvas d;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(d.c.PushAlpha(1.5));
    ASSERT_TRUE(d.c.PushAlpha(0.5));
    ASSERT_TRUE(d.c.PushAlpha(-1));
    EXPECT_EQ(d.c.alphaDepth(), 3);
    d.c.PopAlpha();
    d.c.PopAlpha();
    d.c.PopAlpha();
    EXPECT_EQ(d.c.alphaDepth(), 0);
  }
  EXPECT_EQ(d.res.Count("Create layer"), 3);
  EXPECT_EQ(d.caches.alphaLayerCount(d.res.WindowTarget()), 3u);
  EXPECT_EQ(d.c.Calls()[0], "PushLayer #2 opacity 1");
  EXPECT_EQ(d.c.Calls()[1], "PushLayer #3 opacity 0.5");
  EXPECT_EQ(d.c.Calls()[2], "PushLayer #4 opacity 0");
}

TEST(LayersTest, TranslateMovesLaterDrawingUntilUndone) {
  for (double scale : {1.0, 1.5}) {
    D2DCanvas d(scale);
    // Device y of a logical y under the canvas transform.
    auto dev = [&](double y) { return y * scale - d.c.shift() * scale - d.c.oy(); };
    auto undo = d.c.Translate(0, 20);
    EXPECT_DOUBLE_EQ(dev(10), 30 * scale);
    auto inner = d.c.Translate(5, 5);
    EXPECT_DOUBLE_EQ(dev(10), 35 * scale);
    inner();
    undo();
    EXPECT_DOUBLE_EQ(dev(10), 10 * scale);
    EXPECT_EQ(d.c.Calls().back(), "Transform " + Num(scale) + " 0 0");
  }
  RecordingCanvas gdi;
  gdi.Reset(1);
  auto undo = gdi.Translate(0, 20);
  EXPECT_EQ(gdi.oy(), 0);
  undo();
  EXPECT_EQ(gdi.Calls().size(), 1u);
}

TEST(LayersTest, CachedPictures) {
  D2DCanvas d;
  int paints = 0;
  auto paint = [&](Canvas& c) {
    ++paints;
    c.Fill(0, 0, 10, 10, 0xFF);
  };
  // Without Direct2D the paint runs every time, on this canvas.
  RecordingCanvas gdi;
  gdi.Reset(1);
  gdi.Cached("k", {0, 0, 10, 10}, paint);
  gdi.Cached("k", {0, 0, 10, 10}, paint);
  EXPECT_EQ(paints, 2);
  paints = 0;
  // Less than a device pixel: nothing at all.
  d.c.Cached("thin", {0, 0, 0.4, 10}, paint);
  EXPECT_EQ(paints, 0);
  EXPECT_TRUE(d.c.Calls().empty());
  // Built once, painted in the picture's own coordinates, then drawn as a bitmap.
  d.c.CachedLayer("map", {10, 20, 30, 40}, paint);
  EXPECT_EQ(paints, 1);
  EXPECT_EQ(d.c.Calls(), (std::vector<std::string>{"  Transform 1 -10 -20", "  Fill 0 0 10 10 0000FF",
                                                   "DrawBitmap #3 10 20 30 40 1"}));
  EXPECT_EQ(d.res.calls[0], "Create picture-target 30x40 clear #2");
  d.c.CachedA("map", {10, 20, 30, 40}, 0.5, paint);
  EXPECT_EQ(paints, 1) << "the same pixel size reuses the picture";
  EXPECT_EQ(d.c.Calls().back(), "DrawBitmap #3 10 20 30 40 0.5");
  // A new scale is a new pixel size: rebuilt, the old one released.
  d.begin(1.5);
  d.c.Cached("map", {10, 20, 30, 40}, paint);
  EXPECT_EQ(paints, 2);
  EXPECT_EQ(d.res.Count("Create picture-target 45x60 #"), 1);
  EXPECT_EQ(d.res.Count("Release #3 bitmap"), 1);
  // A picture that cannot be built is painted directly.
  d.res.fail.insert("bitmap");
  d.c.Clear();
  d.c.Cached("other", {0, 0, 10, 10}, paint);
  EXPECT_EQ(paints, 4) << "once into the failed picture, once directly";
  EXPECT_EQ(d.c.Calls().back(), "Fill 0 0 10 10 0000FF");
  EXPECT_FALSE(d.caches.hasPicture("other"));
  // Inside a picture, a nested cached picture paints directly.
  d.res.fail.clear();
  int inner = 0;
  d.c.Cached("outer", {0, 0, 10, 10}, [&](Canvas& c) { c.Cached("inner", {0, 0, 5, 5}, [&](Canvas&) { ++inner; }); });
  EXPECT_EQ(inner, 1);
  EXPECT_FALSE(d.caches.hasPicture("inner"));
  // Without the window's target nothing is drawn.
  d.res.has_target = false;
  d.c.Clear();
  d.c.Cached("none", {0, 0, 10, 10}, paint);
  EXPECT_TRUE(d.c.Calls().empty());
}

TEST(LayersTest, TrimKeepsSixAndNeverWhatThisPaintUsed) {
  D2DCanvas d;
  auto nothing = [](Canvas&) {};
  for (int i = 0; i < 8; ++i) {
    d.begin();
    d.c.Cached("old" + std::to_string(i), {0, 0, 10, 10}, nothing);
  }
  // Trimming runs as each picture is added, so by now the cache holds 6.
  EXPECT_EQ(d.caches.pictureCount(), 6u);
  d.begin();
  d.c.Cached("old7", {0, 0, 10, 10}, nothing);  // used in this paint
  d.c.Cached("new", {0, 0, 10, 10}, nothing);
  EXPECT_EQ(d.caches.pictureCount(), 6u);
  EXPECT_TRUE(d.caches.hasPicture("new"));
  EXPECT_TRUE(d.caches.hasPicture("old7"));
  EXPECT_FALSE(d.caches.hasPicture("old2")) << "least recently used first";
  EXPECT_TRUE(d.caches.hasPicture("old3"));
  // One paint that uses ten keeps all ten.
  d.begin();
  for (int i = 0; i < 10; ++i) d.c.Cached("p" + std::to_string(i), {0, 0, 10, 10}, nothing);
  EXPECT_EQ(d.caches.pictureCount(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(d.caches.hasPicture("p" + std::to_string(i)));
}

TEST(LayersTest, AReleasedPicturesLayersGoWithIt) {
  D2DCanvas d;
  auto fade_inside = [](Canvas& c) {
    if (c.PushAlpha(0.5)) c.PopAlpha();
  };
  d.c.Cached("a", {0, 0, 10, 10}, fade_inside);
  void* rt = RecordingResources::H(2);
  ASSERT_EQ(d.caches.alphaLayerCount(rt), 1u);
  // Rebuilt at another size: the old target and its layer are released.
  d.begin(2);
  d.res.next_picture_target = rt;  // the new target lands where the old one was
  d.c.Cached("a", {0, 0, 10, 10}, fade_inside);
  EXPECT_EQ(d.res.Count("Create layer on #2"), 2) << "the new target made its own layer";
  int layers_live = 0;
  for (const auto& [h, what] : d.res.live) layers_live += what.starts_with("layer");
  EXPECT_EQ(layers_live, 1);
}

TEST(LayersTest, GradientsWithoutDirect2D) {
  SetThemeMode("light");
  RecordingCanvas c;
  c.Reset(1);
  std::vector<GradientStop> two = {{0, 0x111111, 0.2}, {1, 0x222222, 0.4}};
  std::vector<GradientStop> three = {{0, 0x111111, 1}, {0.5, 0x333333, 0.6}, {1, 0x222222, 1}};
  c.RRectLinear(1, 2, 3, 4, 5, 0, 0, 1, 1, two);
  c.RRectLinear(1, 2, 3, 4, 5, 0, 0, 1, 1, three);
  c.RRectStrokeLinear(1, 2, 3, 4, 5, 2, 0, 0, 1, 1, three);
  c.Radial(0, 0, 10, 10, 5, 5, 5, three);
  c.RadialEllipse(0, 0, 10, 10, 5, 5, 5, 2, three);
  c.RRectLinear(1, 2, 3, 4, 5, 0, 0, 1, 1, {});
  EXPECT_EQ(c.Calls(), (std::vector<std::string>{"Reset 1", "RRect 1 2 3 4 5 222222 0.4", "RRect 1 2 3 4 5 333333 0.6",
                                                 "RRectStroke 1 2 3 4 5 111111 1 2"}));
  // Through GDI: the stroke is an outline, nothing painted inside.
  RecordingGdiSink sink;
  GdiCanvas g(sink);
  g.Reset(1);
  g.RRectStrokeLinear(0, 0, 10, 10, 2, 1, 0, 0, 1, 1, three);
  EXPECT_EQ(sink.calls[0], "Select hollow");
  ResetThemeForTesting();
}

TEST(LayersTest, GradientBrushesAndTheirCache) {
  D2DCanvas d;
  std::vector<GradientStop> stops = {{0, 0x0000FF, 1.7}, {1, 0x00FF00, -0.2}};
  d.c.RRectLinear(0, 0, 10, 10, 2, 0, 0, 10, 0, stops);
  d.c.RRectLinear(0, 0, 10, 10, 2, 0, 0, 10, 0, stops);
  EXPECT_EQ(d.res.Count("Create linear"), 1) << "cached by its full description";
  EXPECT_EQ(d.res.calls[0], "Create linear on #1 0 0 10 0 0:0000FF@1 1:00FF00@0 #2");
  auto key = gradKeyFor(false, {0, 0, 10, 0}, stops);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->stops[0][4], 1.f);
  EXPECT_EQ(key->stops[1][4], 0.f);
  EXPECT_EQ(key->stops[0][1], 1.f) << "red channel of 0x0000FF";
  EXPECT_EQ(d.c.Calls()[0], "FillRRectGradient 0 0 10 10 2 0 #2");
  d.c.RRectStrokeLinear(0, 0, 10, 10, 2, 1.5, 0, 0, 10, 0, stops);
  EXPECT_EQ(d.c.Calls().back(), "StrokeRRectGradient 0 0 10 10 2 1.5 #2");
  d.c.Radial(0, 0, 10, 10, 5, 5, 4, stops);
  EXPECT_EQ(d.res.calls.back(), "Create radial on #1 5 5 4 4 0:0000FF@1 1:00FF00@0 #3");
  // Nine stops: never cached, a new brush each call, released after its draw.
  std::vector<GradientStop> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({i / 8.0, Colorref(i), 1});
  EXPECT_FALSE(gradKeyFor(false, {0, 0, 1, 1}, nine));
  d.res.calls.clear();
  d.c.RRectLinear(0, 0, 10, 10, 2, 0, 0, 10, 0, nine);
  d.c.RRectLinear(0, 0, 10, 10, 2, 0, 0, 10, 0, nine);
  EXPECT_EQ(d.res.Count("Create linear"), 2);
  EXPECT_EQ(d.res.Count("Release"), 2);
  // Inside a picture the brush is owned; on the window the same gradient is cached.
  d.res.calls.clear();
  std::vector<GradientStop> pic = {{0, 0x123456, 1}};
  d.c.Cached("card", {0, 0, 20, 20}, [&](Canvas& c) { c.RRectLinear(0, 0, 10, 10, 1, 0, 0, 1, 1, pic); });
  d.c.RRectLinear(0, 0, 10, 10, 1, 0, 0, 1, 1, pic);
  d.c.RRectLinear(0, 0, 10, 10, 1, 0, 0, 1, 1, pic);
  EXPECT_EQ(d.res.Count("Create linear on #"), 2);
  EXPECT_EQ(d.res.Count("Create linear on #1 "), 1) << "one cached on the window";
  EXPECT_EQ(d.res.Count("Release"), 1) << "the picture's brush after its draw";
  // A failed brush draws nothing.
  d.res.fail.insert("gradient");
  size_t drawn = d.c.Calls().size();
  d.c.Radial(0, 0, 10, 10, 1, 1, 9, stops);
  EXPECT_EQ(d.c.Calls().size(), drawn);
}

TEST(LayersTest, TheSixtyFifthGradientEmptiesTheCache) {
  D2DCanvas d;
  for (int i = 0; i < 64; ++i) d.c.Radial(0, 0, 10, 10, i, 0, 5, {{0, 0, 1}});
  EXPECT_EQ(d.caches.gradientCount(), 64u);
  EXPECT_EQ(d.res.Count("Release"), 0);
  d.c.Radial(0, 0, 10, 10, 100, 0, 5, {{0, 0, 1}});
  EXPECT_EQ(d.res.Count("Release"), 64);
  EXPECT_EQ(d.caches.gradientCount(), 1u);
}

}  // namespace layers_test
