/*
 * Checks page geometry, list and info cards, keep-out boxes, links and the title block against
 * numbers that can be worked out by hand. The tests build areas through a pageKit on a fixed text
 * measure, then compare the rectangles directly or paint an area into a RecordingCanvas and match
 * the recorded calls by prefix. The kit also gathers text boxes as it builds, and keepOutBoxes
 * later joins them with the page's controls. Because the kit holds that state, a test that reuses
 * one has to start a new page before it reads the boxes.
 */
#include "cmd/numir-app/pages/widgets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "internal/windowsui/canvas.h"

namespace numir::app {
namespace widgets_test {

using windowsui::RecordingCanvas;

// 7 px per byte; wrapped lines of 20 px.
pageMeasure fixedMeasure() {
  // Width counts bytes, so a two-byte Cyrillic letter is 14 px wide. The inkBox and lineBoxes
  // hooks stay unset; tests that need them add their own.
  pageMeasure m;
  m.width = [](std::string_view s, const TextStyle&) { return 7.0 * double(s.size()); };
  m.textH = [](int w, std::string_view s, const TextStyle&) {
    // At least one byte fits per line, which avoids dividing by zero for widths under 7. The
    // division below rounds up, and empty text still takes one 20 px line: at width 260 a line
    // holds 37 bytes, so 38 bytes give 40 px.
    int per = std::max(w / 7, 1);
    return 20 * std::max(1, int((s.size() + size_t(per) - 1) / size_t(per)));
  };
  // Balancing gives back the full width, so wrapped text keeps the box it was given.
  m.balanced = [](int w, std::string_view, const TextStyle&) { return w; };
  return m;
}

bool has(const RecordingCanvas& c, std::string_view prefix) {
  return std::any_of(c.Calls().begin(), c.Calls().end(), [&](const std::string& s) { return s.starts_with(prefix); });
}
std::string firstWith(const RecordingCanvas& c, std::string_view prefix) {
  for (const auto& s : c.Calls())
    if (s.starts_with(prefix)) return s;
  // The empty string matches none of the expected prefixes, so a call that was not made fails the
  // comparison instead of passing unseen.
  return "";
}

TEST(PageGeo, SizesFromCompactToWide) {
  // The sixth number is the second plus the fourth plus the fifth, as in 56 + 520 + 32 = 608. The
  // seventh is what remains before an equal right margin: 960 - 56 - 608 = 296. The 1439 row sits
  // one pixel below the 1440 one and still gets the 520 width, with a left edge of 119.
  struct Case {
    int w, h;
    pageGeo want;
  } cases[] = {
      {960, 640, {false, 56, 88, 520, 32, 608, 296}},
      {1440, 500, {true, 120, 64, 640, 24, 784, 536}},
      {880, 464, {true, 56, 64, 440, 24, 520, 304}},
      {1920, 1080, {false, 360, 88, 640, 32, 1032, 528}},
      {1439, 560, {false, 119, 88, 520, 32, 671, 649}},
  };
  for (const auto& c : cases) EXPECT_EQ(pageGeoFor(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// Rows as a settings page builds them: the switch's value is a local of the builder, gone by
// the time the window paints.
std::vector<AreaPtr> buildSwitchRows(pageKit& kit, bool sound_off) {
  std::vector<AreaPtr> areas;
  bool sound_on = !sound_off;
  rowSpec r;
  r.title = "Sound";
  r.toggle = sound_on;
  r.click = [] {};
  kit.list(areas, 0, 0, 400, {r});
  return areas;
}

TEST(ListCard, ASwitchRowPaintsTheValueItWasBuiltWith) {
  pageKit kit(fixedMeasure());
  for (bool off : {false, true}) {
    auto areas = buildSwitchRows(kit, off);
    // Unrelated stack use in between, where the builder's frame was.
    volatile char spill[256];
    for (auto& b : spill) b = char(0xFF);
    RecordingCanvas c;
    // Index 0 is the card itself, so the first row is at 1.
    areas[1]->Paint(c, false, false);
    // right = 386; the switch at right - 40; an on knob sits at its right.
    std::string knob = firstWith(c, "Circle");
    // The switch starts at 386 - 40 = 346, so the off knob's centre is 11 px in and the on knob's
    // 29 px in. Comparing rfind from position 0 with 0 makes this a prefix test.
    EXPECT_EQ(knob.rfind(off ? "Circle 357 28 6" : "Circle 375 28 8", 0), 0u) << knob;
  }
}

TEST(ListCard, RowsAndTheirTrailingItems) {
  pageKit kit(fixedMeasure());
  struct Case {
    std::string name;
    rowSpec row;
    int rows;       // rows in the card
    int paint;      // which row is painted hot
    std::string want_title;  // the title's Text call prefix
    std::string want_other;  // another call that must be there ("" none)
    bool wash;
  };
  // Starts from a plain 56 px row titled T and lets the case change just what it is about.
  auto row = [](auto f) {
    rowSpec r;
    r.title = "T";
    r.h = 56;
    f(r);
    return r;
  };
  // x 0, w 400: right = 386.
  Case cases[] = {
      {"one row is first and last", row([](rowSpec& r) { r.click = [] {}; }), 1, 0, "Text 14 0 372 56 T", "RRect 0 0 400 56 18",
       true},
      {"a middle row's wash is square", row([](rowSpec& r) { r.click = [] {}; }), 3, 1, "Text 14 56 372 56 T",
       "RRect 0 0 400 168 0", true},
      {"switch and end text", row([](rowSpec& r) {
         r.click = [] {};
         r.toggle = true;
         // The end box starts at 313 and is 27 px wide, 6 more than its text. The title stops 6 px
         // before it: 14 + 293 = 307.
         r.end = "abc";  // ew 21: the end box at 386 - 52 - 21
       }),
       1, 0, "Text 14 0 293 56 T", "Text 313 0 27 56 abc", true},
      {"a link ignores the trailing reserve", row([](rowSpec& r) {
         r.click = [] {};
         r.chevron = true;
         // The link box starts at 386 - 28 = 358 although a chevron is set, and the title ends 10
         // px before it, at 348.
         r.linkText = "Copy";  // lw 28
       }),
       1, 0, "Text 14 0 334 56 T", "Text 358 0 32 56 Copy", true},
      {"inert rows get no wash", row([](rowSpec&) {}), 2, 1, "Text 14 56 372 56 T", "FillA 58 56 342 1", false},
      {"an icon moves the text and a second line pairs", row([](rowSpec& r) {
         // With an icon the text starts at 58 and still ends at 386, so its width is 328. The
         // title then takes a 20 px line at y 8 and the second line sits at y 29.
         r.icon = "globe";
         r.sub = "s";
         r.click = [] {};
       }),
       1, 0, "Text 58 8 328 20 T", "Text 58 29 328 18 s", true},
  };
  for (const auto& c : cases) {
    std::vector<AreaPtr> areas;
    std::vector<rowSpec> rows(size_t(c.rows), c.row);
    int bottom = kit.list(areas, 0, 0, 400, rows);
    EXPECT_EQ(bottom, 56 * c.rows) << c.name;
    ASSERT_EQ(areas.size(), size_t(c.rows + 1)) << c.name;
    EXPECT_FALSE(areas[0]->Click) << c.name;
    // The card comes before its rows in the list, hence the extra one.
    const auto& a = *areas[size_t(c.paint + 1)];
    // A row that cannot be clicked gets no focus radius.
    EXPECT_EQ(a.FocusRadius, c.row.click ? 12 : 0) << c.name;
    RecordingCanvas cv;
    a.Paint(cv, true, false);
    EXPECT_TRUE(has(cv, c.want_title)) << c.name << "\n" << cv.Text();
    if (!c.want_other.empty()) {
      EXPECT_TRUE(has(cv, c.want_other)) << c.name << "\n" << cv.Text();
    }
    // The middle row's wash is recorded with the whole card's box, 3 * 56 = 168 px high from y 0,
    // so this one prefix finds the wash for whichever row is painted.
    EXPECT_EQ(has(cv, "RRect 0 0 400"), c.wash) << c.name << "\n" << cv.Text();
    // A separator is drawn at the top of a row, from x 58 to the card's right edge (58 + 342 =
    // 400).
    if (c.paint == 0) {
      EXPECT_FALSE(has(cv, "FillA 58")) << c.name << " the first row has no separator";
    }
  }
}

TEST(InfoCard, StretchedCardsPushTheirButtonsDown) {
  pageKit kit(fixedMeasure());
  // Stands in for a card's content: it adds a 44 px button at the y it is given and returns the
  // button's bottom, from which the card works out its own height.
  auto button = [&](std::vector<AreaPtr>& out, int x, int y, int w) {
    kit.ghostButton(out, x, y, w, "Go", [] {});
    return y + 44;
  };
  // Not compact: p 20, title at y + 20, body at y + 48 (one line, 20), content at y + 68.
  std::vector<AreaPtr> exact;
  int end = kit.infoCardEx(exact, 10, 100, 300, false, "Title", 0, "Body", 0, button);
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[1]->rect, (Rect{30, 168, 260, 44}));
  EXPECT_EQ(end, 100 + 68 + 44 + 20);
  EXPECT_EQ(exact[0]->rect, (Rect{10, 100, 300, 132}));
  EXPECT_EQ(exact[0]->Says, "Title. Body");

  std::vector<AreaPtr> tall;
  // The content alone needs 132 px, so a height of 200 leaves 68 spare. The button moves down by
  // that much, from 168 to 236, while title and body stay put.
  end = kit.infoCardEx(tall, 10, 100, 300, false, "Title", 200, "Body", 0, button);
  ASSERT_EQ(tall.size(), 2u) << "the first build's areas are thrown away";
  EXPECT_EQ(end, 300);
  EXPECT_EQ(tall[1]->rect.Y, 168 + 200 - 132);
  RecordingCanvas c;
  tall[0]->Paint(c, false, false);
  EXPECT_TRUE(has(c, "Text 30 120 260 22 Title")) << c.Text();
  EXPECT_TRUE(has(c, "Text 30 148 260 20 Body")) << c.Text();
}

TEST(KeepOut, TextsAndControlsButNeverTheChipTheNoticeOrTheDoors) {
  pageMeasure m = fixedMeasure();
  // The fractional box checks outward rounding: x from 10.5 to 20.7 becomes 10 to 21, and y from
  // 20.25 to 29.75 becomes 20 to 30. With no line boxes the text's whole box is kept.
  m.lineBoxes = [](std::string_view text, const TextStyle&, Rect box) -> std::vector<RectF> {
    if (text == "none") return {};
    return {{box.X + 0.5, box.Y + 0.25, 10.2, 9.5}};
  };
  pageKit kit(m);
  kit.noteLines("line", pageBodyStyle(), {10, 20, 100, 40});
  kit.noteLines("none", pageBodyStyle(), {200, 20, 50, 30});
  EXPECT_EQ(kit.keepRects(), (std::vector<Rect>{{10, 20, 11, 10}, {200, 20, 50, 30}}));
  kit.probeCard([&](std::vector<AreaPtr>& out) {
    kit.noteLines("line", pageBodyStyle(), {0, 0, 10, 10});
    return 0;
  });
  EXPECT_FALSE(kit.probing());
  EXPECT_EQ(kit.keepRects().size(), 2u) << "a measured card leaves no boxes";

  auto area = [](Rect r, bool click) {
    auto a = std::make_shared<windowsui::Area>();
    a->rect = r;
    if (click) a->Click = [] {};
    return a;
  };
  auto button = area({400, 400, 100, 40}, true);
  auto chip = area({50, 300, 80, 30}, true);
  auto notice = area({600, 100, 200, 80}, true);
  auto inert = area({0, 0, 10, 10}, false);
  auto pinned = area({1, 1, 10, 10}, true);
  pinned->Pinned = true;
  auto bead = area({700, 300, 20, 20}, true);
  auto sw = area({800, 500, 40, 20}, true);
  // The chip is made known by its rectangle, the notice by its area pointer.
  kit.setChipRect(chip->rect);
  kit.setNoticeAreas({notice});
  std::vector<AreaPtr> page{button, chip, notice, inert, pinned, bead, sw};

  // Each kept box grows by 12 px on every side: 10 - 12 = -2 and 11 + 24 = 35. The inert and
  // pinned areas, the chip and the notice are missing from the list.
  std::vector<RectF> want_plain{{-2, 8, 35, 34}, {188, 8, 74, 54}, {388, 388, 124, 64}, {688, 288, 44, 44},
                                {788, 488, 64, 44}};
  EXPECT_EQ(kit.keepOutBoxes(page, nullptr), want_plain);

  keepDoors d;
  // A control at a bead's own rectangle drops out, and the bead's label is kept instead, grown by
  // 4.1 px on each side: 690 becomes 685.9 and 30 becomes 38.2. The third bead also adds its last
  // box, which is not grown.
  d.beads.push_back({{690, 280, 30, 16}, bead->rect, false, false, false, false, {}});
  d.beads.push_back({{100, 100, 30, 16}, {}, false, false, false, true, {}});   // yields its label
  d.beads.push_back({{100, 200, 30, 16}, {}, false, true, false, false, {90, 190, 80, 40}});
  d.swA = {sw->rect};
  d.europe = true;
  d.step = 2;
  // Outside grid mode the switch is the page's own control.
  auto boxes = kit.keepOutBoxes(page, &d);
  std::vector<RectF> want{{-2, 8, 35, 34}, {188, 8, 74, 54}, {388, 388, 124, 64}, {788, 488, 64, 44},
                          {685.9, 275.9, 38.2, 24.2}, {95.9, 195.9, 38.2, 24.2}, {90, 190, 80, 40}};
  ASSERT_EQ(boxes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The 4.1 px margin has no exact binary form, so the boxes are compared with a tolerance.
    EXPECT_NEAR(boxes[i].X, want[i].X, 1e-9) << i;
    EXPECT_NEAR(boxes[i].W, want[i].W, 1e-9) << i;
    EXPECT_NEAR(boxes[i].H, want[i].H, 1e-9) << i;
  }
  d.cellH = 40;
  d.step = 1;
  // Two texts and the button remain.
  EXPECT_EQ(kit.keepOutBoxes(page, &d).size(), 3u) << "grid mode's switch and step 1's labels are left out";
}

TEST(Links, FocusRingsFromInkOrFallback) {
  pageMeasure m = fixedMeasure();
  pageKit plain(m);
  // Without an inkBox hook the ring comes from the measured text: 7 bytes make 49 px, plus 2 px on
  // each side.
  auto [a, u] = plain.textLink(100, 50, "Privacy", [] {});
  EXPECT_EQ(u, 49);
  EXPECT_EQ(a->rect, (Rect{98, 48, 53, 22}));
  EXPECT_EQ(a->Role, 2);
  auto ul = plain.underlinedLink(100, 50, "Terms", [] {}, linkStyle());
  EXPECT_EQ(ul->rect, (Rect{98, 52, 39, 16}));

  m.inkBox = [](std::string_view, const TextStyle&, Rect box) {
    return std::pair{RectF{box.X + 0.6, box.Y + 3.4, 30.2, 10.1}, true};
  };
  pageKit inked(m);
  EXPECT_EQ(inked.textLink(100, 50, "Privacy", [] {}).first->rect, (Rect{98, 52, 35, 13}));
  // The underline joins the ink.
  EXPECT_EQ(inked.underlinedLink(100, 50, "Terms", [] {}, linkStyle())->rect, (Rect{98, 52, 39, 15}));
  // The hook reports success but the ink has no width, so the ring falls back to the measured
  // text: 7 + 4 = 11 px wide.
  m.inkBox = [](std::string_view, const TextStyle&, Rect) { return std::pair{RectF{0, 0, 0, 5}, true}; };
  EXPECT_EQ(pageKit(m).textLink(10, 10, "x", [] {}).first->rect, (Rect{8, 8, 11, 22})) << "an empty ink box";
}

TEST(Widgets, BackLinkTitleBodyAndNames) {
  pageKit kit(fixedMeasure());
  std::vector<AreaPtr> areas;
  // The returned y is 4 px below the ring's bottom edge, 76 + 26 = 102.
  EXPECT_EQ(kit.backLink(areas, 56, 80, "Back", [] {}), 106);
  EXPECT_EQ(areas[0]->rect, (Rect{52, 76, 60, 26}));
  EXPECT_EQ(areas[0]->FocusRadius, 6);

  areas.clear();
  // The kit is already in use, and the exact keepRects list below should hold just this title and
  // body.
  kit.startPage();
  // 280 px: 40 bytes per line, title of 60 bytes is two lines of 40.
  int end = kit.titleBody(areas, 56, 88, 280, false, std::string(60, 't'), "body");
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0]->rect, (Rect{56, 88, 280, 40}));
  // The body starts 12 px under the title's two lines: 88 + 40 + 12 = 140.
  EXPECT_EQ(areas[1]->rect, (Rect{56, 140, 280, 20}));
  EXPECT_EQ(end, 160);
  EXPECT_EQ(kit.keepRects(), (std::vector<Rect>{{56, 88, 280, 40}, {56, 140, 280, 20}}));
  // The title is painted 2 px taller than its lines, for the last line's descenders (the
  // reference face's 1.362 em box hangs 1.8 px below a 40 px line at 32 px).
  windowsui::RecordingCanvas title;
  areas[0]->Paint(title, false, false);
  EXPECT_EQ(title.Calls().back().rfind("Text 56 88 280 42 ", 0), 0u) << title.Calls().back();
  areas.clear();
  // An empty body adds no area and no gap, so the block ends with the title's line.
  EXPECT_EQ(kit.titleBody(areas, 56, 88, 280, true, "t", ""), 88 + 20);
  EXPECT_EQ(areas.size(), 1u);

  EXPECT_EQ(toggleName(lang("en"), "Sound", true), "Sound, on");
  EXPECT_EQ(toggleName(lang("ru"), "Звук", false), "Звук, выключено");
}

}  // namespace widgets_test
}  // namespace numir::app
