#include "cmd/numir-app/map/grid_paint.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/map/grid_layout.h"

namespace numir::app {
namespace grid_paint_test {

using base::Millisecond;

doorBead door(std::string iso, std::string name, PointF p) {
  doorBead b;
  b.iso = std::move(iso), b.name = std::move(name), b.real = p, b.p = p;
  return b;
}

int countOf(const std::vector<std::string>& calls, std::string_view prefix) {
  int n = 0;
  for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
  return n;
}
std::vector<std::string> withPrefix(const std::vector<std::string>& calls, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

// A grid layer with a selected door "se" (with its lane) and the previous selection "ol".
struct selCase {
  mapDoors d;
  sceneSpec s;
  selCase() {
    d.cellH = 46;
    d.beads = {door("se", "Sel", {200, 100}), door("ol", "Old", {300, 100})};
    d.beads[0].sel = true, d.beads[0].lane = true, d.beads[0].label = {190, 118, 20, 10};
    d.beads[1].laneR = {290, 118, 20, 10}, d.beads[1].codeR = {295, 116, 10, 12};
    s.grid = true;
    s.kind = kKindOff;
    s.selOld = "ol";
  }
};

TEST(GridFade, TheSelectionFadeRunsAQuarterSecondOnTheMonotonicClock) {
  base::ManualClock clock;
  base::MonoTime now = clock.Monotonic();
  struct row {
    base::Duration since;  // now minus the selection time
    bool fading;
  } rows[] = {{0 * Millisecond, true},
              {50 * Millisecond, true},
              {200 * Millisecond, true},
              {249 * Millisecond, true},
              {250 * Millisecond, false},
              // A selection time ahead of now (a clock that was set back) ends the fade at once
              // instead of holding the new name unseen for as long.
              {-1 * Millisecond, false},
              {-3600 * 1000 * Millisecond, false}};
  for (const auto& r : rows) {
    selCase c;
    c.s.selAt = now - r.since;
    EXPECT_EQ(selFading(c.s, now), r.fading) << r.since.Seconds();
    windowsui::RecordingCanvas canvas;
    paintGridTop(canvas, c.s, c.d, -1, now, nullptr, nullptr);
    // While fading the old name leaves its lane and the new one comes in; after the fade the
    // cached layer carries both and nothing is painted live.
    EXPECT_EQ(countOf(canvas.Calls(), "TextA") > 0, r.fading) << r.since.Seconds();
  }
  selCase none;
  EXPECT_FALSE(selFading(none.s, now));
  none.s.selAt = now;
  none.s.grid = false;
  EXPECT_FALSE(selFading(none.s, now));
}

TEST(GridFade, SwapAlphasHandTheTextOverInAQuarterSecond) {
  struct row {
    double t, out, in;
  } rows[] = {{0, 1, 0}, {0.05, 0.125, 0}, {0.1, 0, 0}, {0.175, 0, 0.875}, {0.25, 0, 1}, {-1, 1, 0}, {9, 0, 1}};
  for (const auto& r : rows) {
    auto [out, in] = swapAlphas(r.t);
    EXPECT_NEAR(out, r.out, 1e-12) << r.t;
    EXPECT_NEAR(in, r.in, 1e-12) << r.t;
  }
  auto [out, in] = swapAlphas(std::nan(""));
  EXPECT_EQ(out, 1);
  EXPECT_EQ(in, 0);
}

// A connecting grid scene whose end door "pe" has a lane over the code of "co".
struct endCase {
  mapDoors d;
  sceneSpec s;
  endCase() {
    d.cellH = 46;
    d.beads = {door("pe", "Peru", {200, 100}), door("co", "Colombia", {210, 110})};
    d.end = 0;
    d.beads[0].end = true, d.beads[0].lane = true, d.beads[0].label = {180, 118, 40, 10};
    d.beads[0].codeR = {193, 116, 14, 12};
    d.beads[1].coded = true, d.beads[1].codeR = {203, 126, 14, 12};
    s.grid = true;
    s.kind = kKindConnecting;
    s.main = sceneDoor{"pe", "Peru", {200, 100}};
  }
};

TEST(GridLive, TheConnectingEndLabelTurnsFromCodeToName) {
  auto flags = [](const std::string&) { return true; };
  base::ManualClock clock;
  struct row {
    double x;
    std::string mode;
    int names, codes;  // live texts of the end label's name and of codes
  } rows[] = {{2.2, "code", 0, 0}, {2.32, "", 0, 2}, {2.45, "", 1, 0}, {2.6, "name", 0, 0}, {-1, "name", 0, 0}};
  for (const auto& r : rows) {
    endCase c;
    EXPECT_EQ(endLabelMode(c.s, c.d, r.x), r.mode) << r.x;
    windowsui::RecordingCanvas canvas;
    paintGridTop(canvas, c.s, c.d, r.x, clock.Monotonic(), nullptr, flags);
    auto texts = withPrefix(canvas.Calls(), "TextA");
    int names = 0, codes = 0;
    for (const auto& t : texts) names += t.find(" Peru ") != std::string::npos, codes += t.find(" PE ") != std::string::npos || t.find(" CO ") != std::string::npos;
    EXPECT_EQ(names, r.names) << r.x;
    EXPECT_EQ(codes, r.codes) << r.x;
  }
  // A swap of the main door clears the mode, even at full show progress.
  endCase c;
  c.s.kind = kKindConnected;
  c.s.from = std::make_shared<sceneSpec>();
  c.s.from->grid = true;
  c.s.from->main = sceneDoor{"co", "Colombia", {210, 110}};
  c.s.phaseNow = 0.05;
  EXPECT_EQ(swapOld(c.s), "co");
  EXPECT_EQ(endLabelMode(c.s, c.d, 5), "");
  c.s.phaseNow = 0.25;
  EXPECT_EQ(swapOld(c.s), "");
  EXPECT_EQ(endLabelMode(c.s, c.d, 5), "name");
}

TEST(GridLive, HeldBadgeAndArrivalRing) {
  base::ManualClock clock;
  struct row {
    bKind kind;
    bool sel;
    int warnRings;
    double badgeY;  // 0: no badge
    int rings;
  } rows[] = {{kKindHeld, false, 1, 108.5, 1}, {kKindHeld, true, 0, 91.5, 0}, {kKindConnected, false, 0, 0, 2},
              {kKindConnected, true, 0, 0, 0}};
  for (const auto& r : rows) {
    endCase c;
    c.s.kind = r.kind;
    c.d.beads[0].sel = r.sel;
    windowsui::RecordingCanvas canvas;
    paintGridTop(canvas, c.s, c.d, -1, clock.Monotonic(), nullptr, nullptr);
    auto rings = withPrefix(canvas.Calls(), "CircleStroke");
    EXPECT_EQ(int(rings.size()), r.rings) << r.kind << r.sel;
    int warn = 0;
    for (const auto& s : rings) warn += s.find(windowsui::Hex(tok().warn)) != std::string::npos && r.kind == kKindHeld;
    EXPECT_EQ(warn, r.warnRings);
    auto discs = withPrefix(canvas.Calls(), "Circle ");
    if (r.badgeY == 0) {
      EXPECT_TRUE(discs.empty());
    } else {
      ASSERT_EQ(discs.size(), 2u);
      EXPECT_EQ(discs[0].rfind("Circle 208.5 " + windowsui::Num(r.badgeY) + " 7.5 ", 0), 0u) << discs[0];
      EXPECT_EQ(countOf(canvas.Calls(), "TextA"), 1);
    }
    if (r.kind == kKindConnected && !r.sel) EXPECT_NE(rings[0].find(" 1 2 0 0"), std::string::npos) << rings[0];
  }
}

TEST(GridInks, BadgeAndAmberByContrast) {
  const tokens& t = tok();
  EXPECT_EQ(badgeInks(), contrastOf(t.warn, t.surface) < 3 ? t.ink : t.surface);
  bool amber = contrastOf(t.warn, overLine(kKindHeld)) >= 4.5 && contrastOf(t.warn, t.surface) >= 4.5;
  EXPECT_EQ(amberInk(kKindHeld), amber ? t.warn : t.tp);
  // The path under a fully dimmed zone: a fifth of the path ink over the surface.
  windowsui::Colorref o = overLine(kKindConnected);
  for (int sh = 0; sh < 24; sh += 8) {
    double want = 0.2 * ((t.pathNumir >> sh) & 0xff) + 0.8 * ((t.surface >> sh) & 0xff);
    EXPECT_NEAR(double((o >> sh) & 0xff), want, 0.5);
  }
  EXPECT_EQ(o >> 24, 0u);
}

TEST(GridZone, SoftEdgesStopShortOfTheEndMarker) {
  PointF p{100.5, 100.5};  // marker square 89 .. 112
  struct row {
    RectF label;
    double soft[4];
  } rows[] = {
      {{122, 95, 40, 10}, {5, 6, 6, 6}},     // 10 px right of the square
      {{118, 95, 40, 10}, {1, 6, 6, 6}},     // 6 px
      {{115, 95, 40, 10}, {1, 6, 6, 6}},     // closer still
      {{132, 95, 40, 10}, {6, 6, 6, 6}},     // far
      {{40, 95, 39, 10}, {6, 6, 5, 6}},      // 10 px left of it
      {{90, 119, 40, 10}, {6, 2, 6, 6}},     // 7 px under it
      {{90, 70.5, 40, 10}, {6, 6, 6, 3}},    // above: the box's bottom rounds up to 81
  };
  for (const auto& r : rows) {
    dimZone z = zoneFor(r.label, p, 0.2);
    for (int i = 0; i < 4; i++) EXPECT_EQ(z.soft[i], r.soft[i]) << r.label.X << " " << i;
  }
}

TEST(GridZone, TheLevelRisesOutwardThroughTheBands) {
  dimZone z = zoneFor({200, 100, 40, 10}, {0, 0}, 0.2);
  struct row {
    double x, y, pad, want;
  } rows[] = {{220, 105, 0, 0.2},  {199, 105, 0, 0.4}, {197, 105, 0, 0.6}, {195, 105, 0, 0.8},
              {193.5, 105, 0, 1},  {193.5, 105, 2, 0.8}, {220, 97, 0, 0.6}, {500, 500, 50, 1}};
  for (const auto& r : rows) EXPECT_NEAR(z.at(r.x, r.y, r.pad), r.want, 1e-12) << r.x << "," << r.y;
  // Never lower further out: along a ray from the centre.
  double last = 0;
  for (double x = 220; x < 260; x += 0.25) {
    double a = z.at(x, 105.5, 1);
    EXPECT_GE(a, last) << x;
    last = a;
  }
  EXPECT_EQ(glowDim(0.2), 0);
  EXPECT_NEAR(glowDim(0.6), 0.5, 1e-12);
  EXPECT_EQ(glowDim(1), 1);
}

TEST(GridZone, BandsCoverTheRingBetweenTwoBoxes) {
  EXPECT_TRUE(bandsOutside({10, 10, 50, 50}, {10, 10, 50, 50}).empty());
  RectF O{0, 0, 100, 80}, I{20, 30, 40, 10};
  auto b = bandsOutside(O, I);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0], (RectF{0, 0, 100, 30}));
  EXPECT_EQ(b[1], (RectF{0, 40, 100, 40}));
  EXPECT_EQ(b[2], (RectF{0, 30, 20, 10}));
  EXPECT_EQ(b[3], (RectF{60, 30, 40, 10}));
  double area = 0;
  for (const auto& r : b) area += r.W * r.H;
  EXPECT_EQ(area, O.W * O.H - I.W * I.H);
}

TEST(GridZone, DimStrokeDrawsBandsOnlyForPathsThatEnterTheZone) {
  dimZone z = zoneFor({200, 100, 40, 10}, {0, 0}, 0.2);
  struct row {
    std::vector<PointF> path;
    bool fine;
    bool dims;
  } rows[] = {{{{0, 300}, {500, 300}}, false, false},
              {{{0, 105}, {500, 105}}, false, true},
              {{{0, 105}, {500, 105}}, true, true}};
  for (const auto& r : rows) {
    windowsui::RecordingCanvas c;
    c.BeginD2D(0, 0);
    std::vector<std::string> strokes;
    dimStroke(z, r.path, r.fine, false,
              [&](const std::vector<PointF>* run, double a) {
                strokes.push_back((run ? "run " : "all ") + windowsui::Num(a));
              },
              c, 2);
    if (!r.dims) {
      EXPECT_EQ(strokes, std::vector<std::string>{"all 1"});
      continue;
    }
    // The zone box itself at its level, inside the innermost clip.
    ASSERT_FALSE(strokes.empty());
    EXPECT_EQ(strokes.back(), std::string(r.fine ? "run " : "all ") + "0.2");
    auto clips = withPrefix(c.Calls(), "PushClipPx");
    ASSERT_FALSE(clips.empty());
    EXPECT_EQ(countOf(c.Calls(), "PopClip"), int(clips.size()));
    EXPECT_EQ(int(strokes.size()), int(clips.size()));
  }
  // No zone: the plain stroke.
  windowsui::RecordingCanvas c;
  std::vector<std::string> strokes;
  dimStroke(std::nullopt, {{0, 105}, {500, 105}}, true, true,
            [&](const std::vector<PointF>* run, double a) { strokes.push_back((run ? "run " : "all ") + windowsui::Num(a)); },
            c, 2);
  EXPECT_EQ(strokes, std::vector<std::string>{"all 1"});
}

TEST(GridPill, PlacesAndTies) {
  pillBounds B{8, 60, 784, 500};
  // Cutting nothing where it first lands, it stays even though other places exist.
  EXPECT_EQ(gridPillSpot({}, 300, 200, 60, B), (RectF{270, 161.5, 60, 26}));
  // Close to the top, the first place is below the marker.
  EXPECT_EQ(gridPill(300, 80, 60, B), (RectF{270, 92.5, 60, 26}));
  struct row {
    std::vector<RectF> boxes;
    RectF want;
  } rows[] = {
      // A box over the first place: the upper row wins over the lower one, as near centred as
      // the box allows.
      {{{260, 150, 20, 20}}, {282, 161.5, 60, 26}},
      // The whole upper row blocked: below, centred.
      {{{0, 150, 800, 20}}, {270, 212.5, 60, 26}},
  };
  for (const auto& r : rows) EXPECT_EQ(gridPillSpot(r.boxes, 300, 200, 60, B), r.want) << r.want.X;
  // Two equal places on either side of centre: the one not left of centre.
  // Each place cuts one of the two tall boxes; 267 and 273 are 3 px from centre.
  EXPECT_EQ(gridPillSpot({{265, 150, 5.5, 90}, {329.5, 150, 5, 90}}, 300, 200, 60, B), (RectF{273, 161.5, 60, 26}));
  auto [cuts, inside] = pillCuts({{0, 0, 10, 10}, {275, 165, 5, 5}, {331, 170, 5, 5}}, {270, 161.5, 60, 26});
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(inside, 1);
}

TEST(GridNotice, DoorsUnderAnOverlaidNoticeHideAndTheirCodesComeBack) {
  mapDoors d;
  d.cellH = 46;
  d.beads = {door("ln", "Lane", {200, 100}), door("yd", "Yield", {205, 110}), door("sh", "Shelf", {210, 100}),
             door("fr", "Free", {600, 100})};
  d.beads[0].lane = true, d.beads[0].label = {180, 118, 40, 10};
  d.beads[1].yield = true, d.beads[1].coded = true, d.beads[1].codeR = {198, 126, 14, 12};
  d.beads[1].label = d.beads[1].codeR;
  d.beads[2].shelf = true;
  // The notice covers the lane's door but not the yielding one's square.
  hideUnder(d, true, {150, 40, 53, 50});
  EXPECT_TRUE(d.beads[0].hidden);
  EXPECT_FALSE(d.beads[1].hidden);
  EXPECT_FALSE(d.beads[2].hidden);
  EXPECT_FALSE(d.beads[3].hidden);
  EXPECT_FALSE(d.beads[1].yield);
  EXPECT_EQ(d.beads[1].label, d.beads[1].codeR);
  // Without the overlay nothing hides and a code under a shown lane keeps yielding.
  d.beads[1].yield = true;
  hideUnder(d, false, {150, 40, 53, 50});
  EXPECT_FALSE(d.beads[0].hidden);
  EXPECT_TRUE(d.beads[1].yield);
}

}  // namespace grid_paint_test
}  // namespace numir::app
