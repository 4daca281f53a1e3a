#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/maplayout/spread.h"

namespace numir::maplayout {
namespace place_test {

TEST(Placers, DensifyLeaderAndSquare) {
  std::vector<PointF> seg = {{0, 0}, {10, 0}};
  auto d = densify(seg, 2);
  ASSERT_EQ(d.size(), 6u);
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(d[i], (PointF{2.0 * double(i), 0}));
  std::vector<PointF> one_px = {{0, 0}, {1, 0}};
  EXPECT_EQ(densify(one_px, 2), one_px);
  std::vector<PointF> single = {{3, 4}};
  EXPECT_EQ(densify(single, 2), single);
  EXPECT_TRUE(densify({}, 2).empty());
  // A step of 0 or a NaN one keeps the ends; a huge segment stays bounded.
  EXPECT_EQ(densify(seg, 0), seg);
  EXPECT_EQ(densify(seg, std::numeric_limits<double>::quiet_NaN()), seg);
  std::vector<PointF> huge = {{0, 0}, {1e300, 0}};
  EXPECT_LE(densify(huge, 1).size(), 4097u);

  struct Case {
    double dist;
    std::vector<RectF> cover;
    bool want;
  };
  const Case cases[] = {
      {8, {}, false},
      {8.01, {}, true},
      {20, {{104, 96, 10, 10}}, true},   // touches the 8 x 8 box: no overlap
      {20, {{103.9, 96, 10, 10}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(leaderFor(c.cover, {100, 100}, {100 + c.dist, 100}), c.want) << c.dist;

  EXPECT_EQ(squareI(10.5, -10.5), (windowsui::Rect{-5, -27, 32, 32}));
  EXPECT_EQ(squareI(std::numeric_limits<double>::quiet_NaN(), 0), (windowsui::Rect{-16, -16, 32, 32}));
}

TEST(Placers, PillCandidatesAndTheFallback) {
  // Right edge of the bounds: the left candidate.
  RectF p = pillSpot({}, 390, 100, 60, 0, 0, 400, 300);
  EXPECT_EQ(p, (RectF{390 - 20 - 60, 87, 60, 26}));
  // The door's own square is ignored; others count shrunk by 4.
  std::vector<RectF> own = {{84, 84, 32, 32}};
  EXPECT_EQ(pillSpot(own, 100, 100, 60, 0, 0, 400, 300), (RectF{120, 87, 60, 26}));
  std::vector<RectF> touching = {{176, 80, 32, 32}};  // shrunk, it starts at 180: touches
  EXPECT_EQ(pillSpot(touching, 100, 100, 60, 0, 0, 400, 300), (RectF{120, 87, 60, 26}));
  // Everything blocked: the clamped box right of the door.
  std::vector<RectF> wall = {{-1000, -1000, 3000, 3000}};
  EXPECT_EQ(pillSpot(wall, 390, 5, 60, 0, 0, 400, 300), (RectF{340, 0, 60, 26}));
}

TEST(Placers, LabelsTakeTheirSideOrNone) {
  labelBounds b{0, 0, 600, 400};
  std::vector<RectF> blockRight = {{130, 90, 40, 20}};
  labelReq right_only{{100, 100}, 50, false, false, true, 0};
  labelReq right_first{{100, 100}, 50, false, false, false, 0};
  EXPECT_EQ(placeLabels(std::span(&right_only, 1), blockRight, {}, b, {}, {})[0], RectF{});
  EXPECT_EQ(placeLabels(std::span(&right_first, 1), blockRight, {}, b, {}, {})[0], (RectF{32.5, 92, 50, 16}));
  labelReq padded{{100, 100}, 50, false, true, false, 5};
  EXPECT_EQ(placeLabels(std::span(&padded, 1), {}, {}, b, {}, {})[0], (RectF{27.5, 92, 50, 16}));
  // Its own door's square, found by its centre within 1e-9, does not block the label; a square
  // further off is another door's, and blocks it widened by 6.
  std::vector<RectF> own_sq = {{84 + 1e-10, 84 - 1e-10, 32, 32}};
  EXPECT_EQ(placeLabels(std::span(&right_only, 1), {}, own_sq, b, {}, {})[0], (RectF{117.5, 92, 50, 16}));
  std::vector<RectF> other_sq = {{84 + 1e-8, 84, 32, 32}};
  EXPECT_EQ(placeLabels(std::span(&right_only, 1), {}, other_sq, b, {}, {})[0], RectF{});

  // Facing labels between two doors need 24 px; labels on the same side the 12 px label gap.
  struct Case {
    double gap;
    bool facing, fits;
  };
  for (const auto& c : {Case{23, true, false}, Case{24, true, true}, Case{12, false, true}, Case{11, false, false}}) {
    double a_right = 100 + 17.5 + 50;  // A's label, right of A, ends here
    std::vector<labelReq> reqs = {{{100, 100}, 50, false, false, true, 0}};
    if (c.facing)
      reqs.push_back({{a_right + c.gap + 50 + 17.5, 100}, 50, false, true, true, 0});
    else
      reqs.push_back({{a_right + c.gap - 17.5, 100}, 50, false, false, true, 0});
    auto got = placeLabels(reqs, {}, {}, b, {}, {});
    EXPECT_GT(got[0].W, 0) << c.gap;
    EXPECT_EQ(got[1].W > 0, c.fits) << c.gap << c.facing;
  }
}

TEST(Placers, TheShelfFillsRowsFromTheRight) {
  shelfPlaced none;
  std::vector<double> w = {40, 30, 50};
  auto s = shelfDoorsOK(w, {}, {}, 10, 10, 600, 200, none);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.doors.size(), 3u);
  EXPECT_EQ(s.doors[0], (PointF{std::floor(610.0 - 16), std::floor(210.0 - 16)}));
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(s.names[i], (RectF{s.doors[i].X - 17.5 - w[i], s.doors[i].Y - 8, w[i], 16}));
    EXPECT_EQ(s.doors[i].Y, 194);
    if (i) {
      EXPECT_LE(s.doors[i].X + 16, s.names[i - 1].X - 8);
    }
  }
  // A narrow area wraps to the next row 34 px up.
  std::vector<double> two = {40, 40};
  auto r = shelfDoorsOK(two, {}, {}, 0, 0, 120, 200, none);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.doors[1].Y, r.doors[0].Y - 34);
  // No room for a row: every door overflows to the top-right point.
  auto o = shelfDoorsOK(w, {}, {}, 10, 10, 600, 31, none);
  EXPECT_FALSE(o.ok);
  for (auto q : o.doors) EXPECT_EQ(q, (PointF{594, 26}));
  // A map door in the way pushes the first shelf door left of it.
  shelfPlaced map;
  map.doors = {{594, 194}};
  auto m = shelfDoorsOK(std::span(w).first(1), {}, {}, 10, 10, 600, 200, map);
  EXPECT_LE(m.doors[0].X, 594 - 34);
  // Bad widths end in bounded time.
  std::vector<double> bad = {std::numeric_limits<double>::quiet_NaN(), 70000, -5};
  auto b = shelfDoorsOK(bad, {}, {}, 0, 0, 600, 1e6, none);
  EXPECT_EQ(b.doors.size(), 3u);
  EXPECT_FALSE(b.ok);
}

}  // namespace place_test
}  // namespace numir::maplayout
