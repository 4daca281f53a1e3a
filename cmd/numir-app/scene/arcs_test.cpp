/*
 * Checks how the scene's arcs are sampled, cut around keep-out boxes, stroked and travelled by a
 * comet. arcPts turns a stretch of the curve into points, arcRuns splits such a polyline into the
 * runs that may be seen, and strokeArc draws them. strokeArcKept takes its runs from arcLineOf,
 * which remembers them in the spec's memo. Most tests start from a spec whose arc is a level line,
 * so a cut or a dot can be read off its x alone, and canvases derived from RecordingCanvas keep
 * the drawn values as numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/windowsui/canvas.h"

namespace numir::app {
namespace scene_arcs_test {

using windowsui::RecordingCanvas;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A canvas that also keeps the strokes as numbers.
struct Strokes : RecordingCanvas {
  // One capped stroke: its points, its alpha, and whether its first and last ends are round.
  struct caps {
    std::vector<PointF> pts;
    double a;
    bool r0, r1;
  };
  std::vector<caps> capped;
  std::vector<std::vector<PointF>> plain;
  void StrokeACaps(const std::vector<PointF>& pts, Colorref c, double a, double width, bool r0, bool r1) override {
    capped.push_back({pts, a, r0, r1});
    // Forwarding to the base keeps Calls() filled as well as the numeric copy.
    RecordingCanvas::StrokeACaps(pts, c, a, width, r0, r1);
  }
  void StrokeA(const std::vector<PointF>& pts, Colorref c, double a, double width, double dash, double gap) override {
    plain.push_back(pts);
    RecordingCanvas::StrokeA(pts, c, a, width, dash, gap);
  }
  size_t count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : Calls()) n += l.starts_with(prefix);
    return n;
  }
};

// A level arc: from (100, 300) to (500, 300) the curve stays on y = 300.
sceneSpec level(std::vector<RectF> keep = {}) {
  sceneSpec s;
  s.kind = kKindConnected;
  s.W = 960, s.H = 640;
  s.o = {100, 300};
  s.main = sceneDoor{"de", "Germany", {500, 300}};
  // The lambda holds its own copy of the boxes, since the parameter is gone once the spec is
  // returned.
  s.keepFn = [keep] { return keep; };
  return s;
}

TEST(SceneArcs, SamplesAtLeastFourSegmentsAndFiftySixOverTheWholeArc) {
  sceneSpec s = level();
  struct {
    double t0, t1;
    size_t pts;
  } rows[] = {{0, 1, 57}, {0, 0.05, 5}, {0.5, 0.51, 5}, {0, 0.5, 29}, {0.2, 0.2, 5}};
  // The whole arc has 56 segments, so 57 points, and half has 28. A stretch of 0.05 would need
  // three and is raised to the minimum of four, hence 5 points; even an empty stretch gets them.
  for (auto r : rows) {
    auto p = arcPts(s, {500, 300}, r.t0, r.t1);
    ASSERT_EQ(p.size(), r.pts) << r.t0 << ".." << r.t1;
    EXPECT_EQ(p.front(), arcPoint(s.o, arcCtl(s, {500, 300}), {500, 300}, r.t0));
  }
  EXPECT_EQ(arcPts(s, {500, 300}, 0, 1).back(), (PointF{500, 300}));
  // Bad input makes no arc.
  for (PointF d : {PointF{kNaN, 300}, PointF{500, kInf}}) EXPECT_TRUE(arcPts(s, d, 0, 1).empty());
  EXPECT_TRUE(arcPts(s, {500, 300}, 0, kNaN).empty());
  s.endCtl = PointF{kNaN, 0};
  EXPECT_TRUE(arcPts(s, {500, 300}, 0, 1).empty());
  // Starting from a new spec removes the bad endCtl, so the empty result below comes from the bad
  // home point alone.
  s = level();
  s.o = {kNaN, 0};
  EXPECT_TRUE(arcs(s)[0].empty());
}

TEST(SceneArcs, CutsDropOnePointRunsAndInGridTheShortRunsBetweenCuts) {
  // The samples of a 10 px segment are 0, 2, 4, 6, 8 and its end 10.
  {
    // The first box covers the sample at 0 and the second those at 4 and 6. That leaves 2 on its
    // own, and 8 and 10 as a pair.
    sceneSpec s = level({{-1, -1, 2, 2}, {3, -1, 4, 2}});
    arcRunsOut r = arcRuns(s, {{0, 0}, {10, 0}});
    EXPECT_TRUE(r.cut);
    ASSERT_EQ(r.runs.size(), 1u) << "the lone sample at 2 is no run";
    EXPECT_EQ(r.runs[0], (std::vector<PointF>{{8, 0}, {10, 0}}));
  }
  // A 100 px arc cut at 16..22 and 40..100: a 14 px run from home and one between the cuts.
  std::vector<PointF> arc{{0, 0}, {100, 0}};
  struct {
    bool grid;
    size_t runs;
  } rows[] = {{false, 2}, {true, 1}};
  for (auto row : rows) {
    sceneSpec s = level({{16, -1, 6, 2}, {40, -1, 60, 2}});
    s.grid = row.grid;
    arcRunsOut r = arcRuns(s, arc);
    EXPECT_TRUE(r.cut);
    ASSERT_EQ(r.runs.size(), row.runs) << row.grid;
    EXPECT_EQ(r.runs[0].front(), (PointF{0, 0}));
    // The home run is the samples from 0 to 14; the one at 16 lies on the box's edge and counts as
    // inside. Short as it is, this run survives in grid mode because it begins at the arc's own
    // start and so is not between cuts.
    EXPECT_NEAR(runLen(r.runs[0]), 14, 1e-9);
    EXPECT_FALSE(betweenCuts(r.runs[0], arc));
    if (row.runs == 2) {
      EXPECT_TRUE(betweenCuts(r.runs[1], arc));
    }
  }
  // Everything kept out: no run, and the memo holds no polyline and paints nothing.
  sceneSpec all = level({{0, 0, 960, 640}});
  EXPECT_TRUE(arcRuns(all, arcPts(all, {500, 300}, 0, 1)).runs.empty());
  EXPECT_TRUE(arcLineOf(all, {500, 300}, 0, 1).lines.empty());
  // Both ways of drawing, through the memo and straight from the points, must leave the canvas
  // empty.
  RecordingCanvas c;
  strokeArcKept(all, c, 0x123456, {500, 300}, 0, 1, 1, 1.5, 2, 7);
  strokeArc(all, c, arcPts(all, {500, 300}, 0, 1), 0x123456, 1, 2.2, 0, 0);
  EXPECT_TRUE(c.Calls().empty());
}

TEST(SceneArcs, RampedEndsFadeInThreeStepsAroundAFullMiddle) {
  // On this 9 px path the ramps take half the length in total. With two ramps each gets 2.25 px,
  // so the full middle runs from 2.25 to 6.75; with one it gets 4.5 px.
  struct {
    bool r0, r1;
    std::vector<double> alphas;
    double middle0, middle1;
  } rows[] = {
      {true, true, {0.25, 0.5, 0.75, 1, 0.75, 0.5, 0.25}, 2.25, 6.75},
      {true, false, {0.25, 0.5, 0.75, 1}, 4.5, 9},
      {false, false, {1}, 0, 9},
  };
  for (const auto& row : rows) {
    Strokes c;
    strokeRamped(c, {{0, 0}, {9, 0}}, 0x112233, 1, 2, row.r0, row.r1);
    ASSERT_EQ(c.capped.size(), row.alphas.size()) << row.r0 << row.r1;
    for (size_t i = 0; i < row.alphas.size(); ++i) EXPECT_NEAR(c.capped[i].a, row.alphas[i], 1e-12) << i;
    // Three fading steps come before the full piece when the start is ramped.
    size_t mid = row.r0 ? 3 : 0;
    EXPECT_NEAR(c.capped[mid].pts.front().X, row.middle0, 1e-9);
    EXPECT_NEAR(c.capped[mid].pts.back().X, row.middle1, 1e-9);
    // Round caps only at an end that is not ramped.
    EXPECT_EQ(c.capped.front().r0, !row.r0);
    EXPECT_EQ(c.capped.back().r1, !row.r1);
    // Inner joints stay flat, as a round cap there would reach over the next piece.
    for (size_t i = 0; i + 1 < c.capped.size(); ++i) EXPECT_FALSE(c.capped[i].r1);
  }
  Strokes none;
  // Two equal points give no length to divide into steps, so the stroke goes through StrokeA
  // instead.
  strokeRamped(none, {{0, 0}, {0, 0}}, 0x112233, 1, 2, true, true);
  EXPECT_EQ(none.capped.size(), 0u);
  EXPECT_EQ(none.plain.size(), 1u) << "a path of no length is stroked whole";
}

TEST(SceneArcs, StrokingCutsOnlyWhereSomethingIsKeptOut) {
  sceneSpec s = level();
  Strokes c;
  auto arc = arcPts(s, {500, 300}, 0, 1);
  strokeArc(s, c, arc, 0x112233, 1, 2.2, 0, 0);
  ASSERT_EQ(c.plain.size(), 1u);
  // With nothing kept out, the points reach the canvas unchanged in a single stroke.
  EXPECT_EQ(c.plain[0], arc);
  EXPECT_FALSE(s.cutEnds[0] || s.cutEnds[1]);
  // A box across the middle gives two runs; in grid mode a wide stroke ramps the cut ends and
  // the keep-out growth is undone afterwards.
  sceneSpec g = level({{290, 290, 20, 20}});
  g.grid = true;
  Strokes w;
  strokeArc(g, w, arcPts(g, {500, 300}, 0, 1), 0x112233, 1, 5, 0, 0);
  // The growth and the cut flags live in the spec, so leftovers would change how the next arc is
  // cut and capped.
  EXPECT_EQ(g.keepGrow, 0);
  EXPECT_FALSE(g.cutEnds[0] || g.cutEnds[1]);
  // Each of the two runs is three fading steps and a full middle, so eight strokes at least.
  ASSERT_GE(w.capped.size(), 8u);
  EXPECT_TRUE(w.capped.front().r0) << "the home end is the arc's own";
  EXPECT_TRUE(w.capped.back().r1) << "so is the door's";
  int faintest = 0;
  // An alpha of 0.25 occurs once per ramp, so ramping the arc's own ends too would make this four.
  for (const auto& k : w.capped) faintest += std::abs(k.a - 0.25) < 1e-12;
  EXPECT_EQ(faintest, 2) << "one ramp at each side of the cut";
  for (const auto& k : w.capped) {
    // The cut is wider than the box: no point may lie between 288.6 and 311.4. The tiny allowance
    // is for rounding.
    for (const auto& p : k.pts) EXPECT_FALSE(p.X > 290 - 1.4 - 1e-9 && p.X < 310 + 1.4 + 1e-9) << p.X;
  }
}

TEST(SceneArcs, KeptArcsAreMadeOnceAndSkippedOutsideTheClip) {
  sceneSpec s = level({{290, 290, 20, 20}});
  const arcLine& a = arcLineOf(s, {500, 300}, 0, 1);
  ASSERT_EQ(a.lines.size(), 2u);
  // Comparing addresses shows that the second call returned the stored entry. The reference is
  // read again after another key has been added, so the memo must not move its entries.
  EXPECT_EQ(&arcLineOf(s, {500, 300}, 0, 1), &a);
  EXPECT_NE(&arcLineOf(s, {500, 300}, 0, 0.5), &a);
  EXPECT_EQ(s.memo.get().arcLines.size(), 2u);
  // Bad keys are never remembered.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(arcLineOf(s, {kNaN, 300}, 0, 1).lines.empty());
  EXPECT_EQ(s.memo.get().arcLines.size(), 2u);
  // The box reaches 4 px beyond the run's points: 100 - 4 = 96, and about 300 - 4 in y.
  EXPECT_EQ(a.boxes[0].X, 96);
  EXPECT_NEAR(a.boxes[0].Y, 296, 1);
  RecordingCanvas c;
  // The clip spans x 400 to 420, while the left run stops before 290. The stored runs do not
  // depend on the clip, so resetting it brings both back.
  s.clip = Rect{400, 280, 20, 40};
  strokeArcKept(s, c, 0x112233, {500, 300}, 0, 1, 1, 1.5, 2, 7);
  ASSERT_EQ(c.Calls().size(), 1u) << "only the run right of the box meets the clip";
  s.clip.reset();
  c.Clear();
  strokeArcKept(s, c, 0x112233, {500, 300}, 0, 1, 1, 1.5, 2, 7);
  EXPECT_EQ(c.Calls().size(), 2u);
}

TEST(SceneArcs, TheCometIsTwentyThreeGrowingDotsAndAHead) {
  sceneSpec s = level();
  struct Dots : RecordingCanvas {
    std::vector<std::pair<double, double>> ra;  // radius, alpha
    void Circle(double cx, double cy, double r, Colorref c, double a) override {
      ra.push_back({r, a});
      RecordingCanvas::Circle(cx, cy, r, c, a);
    }
  };
  Dots c;
  ctrailL(s, c, {500, 300}, 0.5, 0.16, 1);
  // Dots 0 to 22 make the trail, growing from radius 0.8 to 2.4 and from alpha 0.05 to 0.8. The
  // head adds a faint wide circle and a solid one on top, which makes 25.
  ASSERT_EQ(c.ra.size(), 25u);
  for (int i = 0; i <= 22; ++i) {
    EXPECT_NEAR(c.ra[i].first, 0.8 + 1.6 * i / 22, 1e-12);
    EXPECT_NEAR(c.ra[i].second, 0.05 + 0.75 * i / 22, 1e-12);
  }
  EXPECT_EQ(c.ra[23], (std::pair<double, double>{6.5, 0.32}));
  EXPECT_EQ(c.ra[24], (std::pair<double, double>{2.7, 1}));
  // Near home the dots behind the arc's start are skipped; bad input draws nothing.
  Dots early;
  ctrailL(s, early, {500, 300}, 0.08, 0.16, 0.5);
  // The trail reaches back to 0.08 - 0.16, before the arc's start. Dot 11 falls on 0, so dots 11
  // to 22 remain, twelve of them, plus the head's two.
  EXPECT_EQ(early.ra.size(), 12u + 2);
  Dots bad;
  for (double h : {kNaN, kInf}) ctrailL(s, bad, {500, 300}, h, 0.16, 1);
  ctrailL(s, bad, {kNaN, 300}, 0.5, 0.16, 1);
  EXPECT_TRUE(bad.ra.empty());
}

TEST(SceneArcs, GridCometsHideUnderFlagsAndLabelsAndOffTheVisibleArc) {
  sceneSpec s = level({{290, 290, 20, 20}});
  s.grid = true;
  auto layer = std::make_shared<doorLayerPort>();
  sceneBead flagged;
  flagged.p = {400, 300};
  sceneBead labelled;
  labelled.p = {200, 320};
  labelled.label = {180, 296, 40, 8};
  layer->beads = {flagged, labelled};
  s.doorsOn = layer;
  // The flag test is strict and shrinks with the dot's radius.
  EXPECT_TRUE(underFlag(s, 410.7, 300, 0));
  EXPECT_FALSE(underFlag(s, 410.75, 300, 0));
  EXPECT_FALSE(underFlag(s, 400, 300, 10.75));
  // A label's reach grows with the dot instead. Its top is at 296, and for radius 1.5 a dot 4 px
  // above it is still under while one 4.5 px above is not.
  EXPECT_TRUE(underLabel(s, 200, 292, 1.5));
  EXPECT_FALSE(underLabel(s, 200, 291.5, 1.5));
  // A point 1 px off the curve still counts as on it, and one 3 px off does not.
  EXPECT_TRUE(onVisible(s, {500, 300}, 350, 301));
  EXPECT_FALSE(onVisible(s, {500, 300}, 300, 300)) << "inside the keep-out box";
  EXPECT_FALSE(onVisible(s, {500, 300}, 350, 303));
  struct Count : RecordingCanvas {
    int n = 0;
    void Circle(double, double, double, Colorref, double) override { ++n; }
  };
  Count at_flag, free_run;
  ctrailL(s, at_flag, {500, 300}, 0.75, 0.16, 1);   // the head sits at x 400: under the flag
  ctrailL(s, free_run, {500, 300}, 0.9, 0.16, 1);
  // Hiding the head alone would leave 23 circles, so a lower count shows that trail dots are
  // hidden too.
  EXPECT_LT(at_flag.n, 23);
  EXPECT_EQ(free_run.n, 25);
}

TEST(SceneArcs, TenThousandKeepOutBoxesStayBounded) {
  std::vector<RectF> keep;
  // A hundred columns 9.6 px apart by a hundred rows from y 400 to 499, well below the arc at y
  // 300. Each way of stroking therefore yields one uncut line.
  for (int i = 0; i < 10000; ++i) keep.push_back({double(i % 100) * 9.6, 400 + double(i / 100), 2, 1});
  sceneSpec s = level(keep);
  RecordingCanvas c;
  strokeArc(s, c, arcPts(s, {500, 300}, 0, 1), 0x112233, 1, 2.2, 0, 0);
  strokeArcKept(s, c, 0x112233, {500, 300}, 0, 1, 1, 1.5, 2, 7);
  EXPECT_EQ(c.Calls().size(), 2u) << "no box lies on the arc";
}

}  // namespace scene_arcs_test
}  // namespace numir::app
