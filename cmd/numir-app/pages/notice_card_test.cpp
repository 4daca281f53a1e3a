/*
 * Checks the notice card from its text measures up to the clickable areas it adds to the home
 * page. The first tests call the free layout functions with a made-up text measure, so every
 * expected size can be worked out by hand. The later ones use cardRig, whose constructor fills in
 * a home page and syncs one service notice into a noticeSlot; build() then lays the card out and
 * leaves the result in slot.card(). Clicks change the slot's state but not the areas already
 * built, so a test must build again before it looks at the new layout.
 */
#include <gtest/gtest.h>


#include "cmd/numir-app/pages/notice.h"
#include "cmd/numir-app/pages/widgets.h"
#include "cmd/numir-app/scene/map_testing.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace notice_card_test {

using windowsui::PointF;
using windowsui::Rect;

// 7 px per byte; whole lines of the style's line height.
noticeMeasure fixed() {
  noticeMeasure m;
  m.width = [](std::string_view s, const windowsui::TextStyle&) { return 7.0 * double(s.size()); };
  m.textH = [](int w, std::string_view s, const windowsui::TextStyle& st) {
    // At least one byte a line, so a width under 7 px cannot divide by zero below.
    size_t per = size_t(std::max(w / 7, 1));
    // Rounds up to whole lines: 60 bytes at 41 a line give 2. An empty text still counts as one
    // line. Bytes are counted, not characters, so the ellipsis and the long dash take 3 bytes, 21
    // px, each.
    int lines = std::max<int>(1, int((s.size() + per - 1) / per));
    return lines * int(st.Line);
  };
  return m;
}

noticeView note(bool closable, std::string title, std::string body = "", std::string link = "") {
  noticeView n;
  n.key = "k";
  n.closable = closable;
  n.title = std::move(title);
  n.body = std::move(body);
  n.link = std::move(link);
  return n;
}

TEST(NoticeCard, SizesAtTheTwoWidths) {
  auto m = fixed();
  struct Case {
    std::string name;
    noticeView n;
    int width;
    noticeLay want;  // body left out of the comparison
  } cases[] = {
      // tw 292: 41 bytes a line.
      {"closable, title only", note(true, "Title"), 400, {400, 60, 292, 20, 0, 0, {}}},
      {"not closable", note(false, "Title"), 400, {400, 60, 328, 20, 0, 0, {}}},
      {"body and link", note(true, "Title", "Body", "Help"), 440, {440, 92, 332, 20, 18, 28, {}}},
      {"two-line title", note(true, std::string(60, 't')), 400, {400, 68, 292, 40, 0, 0, {}}},
  };
  // The text width is the card width less 108 px when closable and less 72 px when not: 400 gives
  // 292 or 328. A lone one-line title is held at a height of 60, while two title lines give 40 +
  // 28 = 68.
  for (const auto& c : cases) {
    auto l = noticeLayout(m, c.n, c.width);
    EXPECT_EQ(std::tie(l.w, l.h, l.tw, l.titleH, l.bodyH, l.linkW),
              std::tie(c.want.w, c.want.h, c.want.tw, c.want.titleH, c.want.bodyH, c.want.linkW))
        << c.name << " h " << l.h;
  }
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + (i % 7 == 6 ? ", " : " ");
  // Three lines of 41 bytes hold 123. The first 18 words, two of them with commas, take 120 bytes
  // with the ellipsis; a nineteenth would make 127 and start a fourth line.
  auto l = noticeLayout(m, note(true, "T", words), 400);
  EXPECT_EQ(l.bodyH, 54) << "at most three lines";
  EXPECT_TRUE(l.body.ends_with("\u2026")) << l.body;
  EXPECT_FALSE(l.body.ends_with(",\u2026")) << l.body;
  auto lays = noticeCardLays(m, note(true, "T"), 1000, 100);
  ASSERT_EQ(lays.size(), 2u);
  EXPECT_EQ(lays[0].w, 400);
  EXPECT_EQ(lays[1].w, 440);
  // The first width is right - left - 32, kept between 340 and 400: here 500 - 100 - 32 = 368, in
  // the next check 268 raised to 340, and in the one above 868 lowered to 400.
  EXPECT_EQ(noticeCardLays(m, note(true, "T"), 500, 100)[0].w, 368);
  EXPECT_EQ(noticeCardLays(m, note(true, "T"), 400, 100)[0].w, 340);
}

// The linear search the halving one must agree with.
std::string clampLinear(const noticeMeasure& m, int w, std::string_view text, const windowsui::TextStyle& st) {
  // The extra pixel admits a height slightly over three lines; a fourth line is still far beyond
  // it.
  int limit = 3 * int(st.Line) + 1;
  if (m.textH(w, text, st) <= limit) return std::string(text);
  std::vector<std::string> words;
  // Splits at spaces and drops empty pieces, so runs of spaces and a trailing space add no words.
  for (size_t i = 0; i < text.size();) {
    size_t e = text.find(' ', i);
    if (e == std::string_view::npos) e = text.size();
    if (e > i) words.emplace_back(text.substr(i, e - i));
    i = e + 1;
  }
  // Starts one word short because the whole text has already failed, and takes the first fit,
  // which is the longest. A single word starts at 0, skips the loop and comes back uncut.
  for (size_t n = words.size() - 1; n >= 1; --n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += (k ? " " : "") + words[k];
    while (!s.empty() && (s.back() == ',' || s.back() == '.')) s.pop_back();
    s += "\u2026";
    if (m.textH(w, s, st) <= limit) return s;
  }
  return std::string(text);
}

TEST(NoticeCard, HugeTextsAreShortenedQuickly) {
  auto m = fixed();
  std::string mid;
  // Word lengths run from 1 to 9 and each fifth word has a comma, so the cut has to be right for
  // uneven words and for commas that are stripped before the ellipsis. The widths below hold 17,
  // 41 and 71 bytes a line.
  for (int i = 0; i < 300; ++i) mid += std::string(size_t(1 + i % 9), 'a') + (i % 5 == 4 ? ", " : " ");
  for (int w : {120, 292, 500})
    EXPECT_EQ(clampLines(m, w, mid, noticeBodyStyle(), 3), clampLinear(m, w, mid, noticeBodyStyle())) << w;

  struct Case {
    std::string name, text;
  } cases[] = {
      {"200,000 words", [] {
         std::string s;
         // Makes 600,000 bytes of two-letter words; the z's then fill the text up to exactly 1 <<
         // 20 bytes as one huge last word.
         for (int i = 0; i < 200000; ++i) s += "ab ";
         return s + std::string(1 << 20, 'z').substr(0, (1 << 20) - 600000);
       }()},
      {"one word of a megabyte", std::string(1 << 20, 'w')},
      {"control characters and NUL", [] {
         std::string s;
         // The explicit length and the separate one-character string keep the NUL in the text; a
         // plain literal would end at it. Each word is 5 bytes with its space.
         for (int i = 0; i < 100000; ++i) s += std::string("x\x01\x7F", 3) + std::string(1, '\0') + " ";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    // The same text serves as title, body and short title, so both the layout and the row fitting
    // below have to cope with it.
    auto n = note(true, c.text, c.text);
    n.shortTitle = c.text;
    auto l = noticeLayout(m, n, 400);
    std::string row = fitRow(m, n.rowTitle(), "", 300, noticeTitleStyle());
    if (c.name == "one word of a megabyte") {
      EXPECT_EQ(l.body, c.text) << "a single word cannot be cut";
    } else {
      EXPECT_LE(l.bodyH, 54) << c.name;
    }
    (void)row;
  }
}

TEST(NoticeCard, RowTitlesFallBackToTheHeadTheTinyTitleThenWords) {
  auto m = fixed();
  struct Case {
    std::string name, text, tiny;
    double room;
    std::string want;
  } cases[] = {
      {"fits whole", "Germany isn't answering", "", 200, "Germany isn't answering"},
      {"the part before the dash", "Germany isn't answering \u2014 via NL", "", 170, "Germany isn't answering"},
      {"a no-break space before the dash", "Germany\u00A0\u2014 via NL", "", 60, "Germany"},
      {"the tiny title", "Germany isn't answering \u2014 via NL", "DE down", 100, "DE down"},
      {"the head cut by words", "Germany isn't answering \u2014 via NL", "much too long a tiny", 100,
       "Germany\u2026"},
      {"no dash: words", "one two three four", "", 100, "one two\u2026"},
      {"never a lone one-letter word", "go a long way", "", 70, "go\u2026"},
      {"nothing fits", "abcdefghij klmnop", "", 20, "abcdefghij klmnop"},
      {"a text that begins with the dash", "\u2014 via NL and more", "", 70, "\u2014 via\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(fitRow(m, c.text, c.tiny, c.room, noticeTitleStyle()), c.want) << c.name;
}

TEST(NoticeCard, RowWidths) {
  noticeMeasure m = fixed();
  // A natural width of title + 70 (no link) + 48 (closable) + 2.
  m.width = [](std::string_view s, const windowsui::TextStyle&) { return s == "A" ? 379.2 : 179.5; };
  noticeLay first;
  // 379.2 + 70 + 48 + 2 = 499.2, rounded up to 500, then steps of 40 down to 340. The next check
  // shows that a natural width of 300 is still offered as the only one.
  EXPECT_EQ(noticeRowWidths(m, note(true, "A"), first, 1000), (std::vector<int>{500, 460, 420, 380, 340}));
  EXPECT_EQ(noticeRowWidths(m, note(true, "B"), first, 1000), (std::vector<int>{300}));
  // The room caps the first width, and the steps go down from the cap rather than from the natural
  // 500.
  EXPECT_EQ(noticeRowWidths(m, note(true, "A"), first, 430), (std::vector<int>{430, 390, 350}));
  first.linkW = 40;
  // The link adds 66 px, its own 40 included, and the missing close button saves 48, so the 300
  // above becomes 318.
  EXPECT_EQ(noticeRowWidths(m, note(false, "B", "", "L"), first, 1000), (std::vector<int>{318}));
}

TEST(NoticeCard, PlacementAroundTheColumnTheDoorAndTheLabels) {
  // Each spot hangs from the right edge, so x is 1000 less the width: 600 for the first card, 580
  // for the narrowest row.
  const int right = 1000, top = 68;
  std::vector<noticeSize> sizes{{400, 100}, {440, 90}};
  std::vector<int> rows{500, 460, 420};
  std::vector<noticeKeep> none;
  struct Case {
    std::string name;
    std::vector<noticeSize> sizes;
    std::vector<noticeKeep> card, row;
    std::vector<Rect> labels, flipped;
    noticeSpot want;
  } cases[] = {
      {"the first size", sizes, none, none, {}, {}, {{600, 68, 400, 100}, false, false}},
      {"a box pushes to the second size",
       sizes, {{{{560, 175, 30, 30}}, 12}}, none, {}, {}, {{560, 68, 440, 90}, false, false}},
      {"labels flip when the other side is clear", sizes, none, none, {{700, 100, 50, 16}}, {{300, 100, 50, 16}},
       {{600, 68, 400, 100}, true, false}},
      {"labels on both sides: the rows touch them too", sizes, none, none, {{700, 100, 50, 16}}, {{700, 100, 50, 16}},
       {{580, 68, 420, 48}, true, true}},
      {"a compact window with several countries: rows only", {}, none, none, {}, {}, {{500, 68, 500, 48}, false, true}},
      {"nothing fits: the narrowest row, labels flipped", sizes, {{{{0, 0, 2000, 200}}, 16}},
       {{{{0, 0, 2000, 200}}, 16}}, {{700, 60, 50, 16}}, {}, {{580, 68, 420, 48}, true, true}},
      {"an empty box counts for nothing", sizes, {{{{600, 68, 0, 50}}, 16}}, none, {}, {},
       {{600, 68, 400, 100}, false, false}},
  };
  // In the second case the box lies 7 px under the first card and 10 px to its left, both inside
  // the gap of 12. The second card is 10 px shorter, which leaves 17 px below it, so it fits
  // although it is wider.
  for (const auto& c : cases)
    EXPECT_EQ(noticePlace(right, c.sizes, rows, top, c.card, c.row, c.labels, c.flipped), c.want) << c.name;
  // The gap: a box 12 px away is clear of gap 12 but not of 13.
  EXPECT_TRUE(noticeFits({100, 100, 50, 50}, {{{{162, 100, 10, 10}}, 12}}, {}, {}).second);
  // A distance equal to the gap counts as clear: the rectangle ends at 150 and the box starts at
  // 162.
  EXPECT_FALSE(noticeFits({100, 100, 50, 50}, {{{{162, 100, 10, 10}}, 13}}, {}, {}).second);
}

TEST(NoticeCard, ArcBoxesEveryEightPixels) {
  // Boxes of 6 px are centred at 0, 8 and 16 px along the first arc; the bend at 5 px does not
  // restart the count, but a new arc does. Fractions are dropped, so the door's 300.9 - 60 becomes
  // 240.
  auto [boxes, door] = noticeArcKeeps({{{0, 0}, {5, 0}, {20, 0}}, {{100.7, 50.2}, {100.7, 58.2}}}, PointF{300.9, 200.1});
  EXPECT_EQ(boxes, (std::vector<Rect>{{-3, -3, 6, 6}, {5, -3, 6, 6}, {13, -3, 6, 6}, {97, 47, 6, 6}, {97, 55, 6, 6}}));
  EXPECT_EQ(door, (Rect{240, 140, 120, 120}));
  EXPECT_EQ(noticeArcKeeps({}, std::nullopt).second, Rect{});
}

// ---- the card as the home page gets it ----

// A slot holding one service notice, shown at once (no fades) on a home of 1440 x 900.
struct cardRig {
  // Must stay above slot, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  base::ManualClock clock;
  int relayouts = 0;
  bool reduce = true;
  // ports() runs while the rig is still being built. Its closures hold this and read reduce and
  // relayouts only when called, so the rig must stay at one address; the slot's deleted copy
  // constructor sees to that.
  noticeSlot slot{clock, ports()};
  pageKit kit{kitMeasure()};
  noticeCardIn in;

  // Static because it runs in a member initialiser and needs nothing from the rig. It gives the
  // page kit the same byte measure as the layout tests.
  static pageMeasure kitMeasure() {
    pageMeasure pm;
    noticeMeasure m = fixed();
    pm.textH = m.textH;
    pm.width = m.width;
    return pm;
  }
  noticePorts ports() {
    // The ports left empty do nothing, so dismissed keys are neither loaded nor saved and live
    // only in the slot.
    noticePorts p;
    p.homeShown = [] { return true; };
    p.reduceMotion = [this] { return reduce; };
    p.refreshLayout = [this] { ++relayouts; };
    return p;
  }
  explicit cardRig(windowsipc::NoticeCard c, int W = 1440, int H = 900) {
    in.W = W, in.H = H;
    in.kind = kKindConnected;
    // Has to come before the left edge and the column boxes, which are all offsets from this
    // geometry.
    in.g = homeGeoFor(W, H, false);
    in.left = in.g.X + 300;
    in.column = {{in.g.X, in.g.top, 300, 32}, {in.g.X, in.g.top + 40, 300, 40}, {in.g.X, in.g.top + 100, 300, 56},
                 {in.g.X, in.g.chipY, 120, 32}};
    in.colPaint = in.column;
    in.v.reachable = true;
    in.v.l = "en";
    in.v.st.notices = {std::move(c)};
    // Last, since the slot reads the view and the kind filled in above. With reduce still true the
    // notice is shown at once.
    sync();
  }
  void sync() { slot.noticeSync(in.v, in.kind); }
  std::vector<windowsui::AreaPtr> build() { return noticeCard(slot, kit, in); }
};

windowsipc::NoticeCard serviceCard(std::string severity, bool dismissible, std::string title, std::string body,
                                   std::string action = "help") {
  windowsipc::NoticeCard c;
  // The fixed key is what the tests look for in the dismissed list and in unfolded().
  c.key = "svc:1";
  c.severity = std::move(severity);
  c.dismissible = dismissible;
  c.titleEn = std::move(title);
  c.bodyEn = std::move(body);
  c.action = std::move(action);
  return c;
}

TEST(NoticeCardAreas, AFullCardItsLinkAndCloseButtonInOrder) {
  cardRig rig(serviceCard("warning", true, "Service notice", "Some words of body"));
  auto areas = rig.build();
  // right = 1440 - 120; w1 = 1320 - 420 - 32 capped at 400.
  ASSERT_EQ(areas.size(), 3u);
  const noticeCardOut& out = rig.slot.card();
  EXPECT_EQ(areas[0]->rect, (Rect{920, 68, 400, 92})) << "title 20 + body 18 + 16, link 24, 14";
  EXPECT_EQ(out.rect, areas[0]->rect);
  EXPECT_EQ(out.fold, areas[0]->rect);
  EXPECT_EQ(rig.slot.rect(), areas[0]->rect) << "the slot's visibility reads the card's box";
  EXPECT_FALSE(out.overlay);
  EXPECT_EQ(out.areas, areas);
  // The link under the body, grown by 3 px; the close button at the top right.
  EXPECT_EQ(areas[1], out.linkBtn);
  EXPECT_EQ(areas[1]->rect.X, 920 + 58 - 2 - 3);
  EXPECT_EQ(areas[1]->rect.Y, 68 + 20 + 18 + 22 - 2 - 3);
  EXPECT_EQ(areas[2], out.closeBtn);
  EXPECT_EQ(areas[2]->rect, (Rect{1280, 76, 32, 32}));
  EXPECT_EQ(areas[2]->Name, "Close: Service\u00A0notice");
  EXPECT_EQ(out.titleBtn, nullptr) << "a full card has no title button";
  areas[2]->Click();
  EXPECT_EQ(rig.slot.dismissedList(), std::vector<std::string>{"svc:1"});

  // Not closable: no close button, and a text 36 px wider.
  cardRig fixed_card(serviceCard("info", false, "Service notice", "", ""));
  auto plain = fixed_card.build();
  // An empty action gives no link and a card that cannot be closed has no button, so only the
  // card's own area is left.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]->rect.H, 60);
  // Nothing while the splash runs or above the held kind.
  fixed_card.in.splash = true;
  EXPECT_TRUE(fixed_card.build().empty());
  EXPECT_EQ(fixed_card.slot.rect(), Rect{}) << "the outputs are reset on every build";
  fixed_card.in.splash = false;
  fixed_card.in.kind = kKindNoService;
  EXPECT_TRUE(fixed_card.build().empty());
}

TEST(NoticeCardAreas, ACompactRowUnfoldsOverTheRowAndFoldsAgain) {
  // A column so wide that no card fits beside it: the row is all there is.
  cardRig rig(serviceCard("info", true, "A title that is long enough", "With a body to unfold"));
  // The box runs from the column's left edge to x 960, leaving 360 px up to the card's right edge
  // at 1320. The cards need 400 or 440; a row can be narrower.
  rig.in.column.push_back({rig.in.g.X, 40, 1320 - 360 - rig.in.g.X, 200});
  auto areas = rig.build();
  const noticeCardOut& out = rig.slot.card();
  ASSERT_GE(areas.size(), 2u);
  EXPECT_EQ(areas[0]->rect.H, 48);
  ASSERT_NE(out.titleBtn, nullptr);
  EXPECT_EQ(out.titleBtn->Name, lang("en").nb("A title that is long enough") + ". " + lang("en").nb("With a body to unfold"));
  EXPECT_EQ(out.titleBtn->rect.X, areas[0]->rect.X + 50 - 4);
  // A copy, because out refers to the slot's own card, which the next build overwrites.
  Rect folded = out.rect;

  out.titleBtn->Click();
  EXPECT_EQ(rig.slot.unfolded(), "svc:1");
  // The port only counts the request, so the new layout appears with the build below.
  EXPECT_EQ(rig.relayouts, 1);
  areas = rig.build();
  ASSERT_FALSE(areas.empty());
  EXPECT_TRUE(out.overlay);
  EXPECT_EQ(out.fold, folded) << "the folded box stays for the map";
  EXPECT_GT(out.rect.H, 48) << "the unfolded card is never a row";
  // A backdrop over the upper page stands first; the card's areas follow.
  EXPECT_EQ(areas[0]->rect, (Rect{0, 0, 1440, rig.in.g.rowY + 200}));
  EXPECT_EQ(areas[1]->rect, out.rect);
  ASSERT_NE(out.closeBtn, nullptr);
  EXPECT_EQ(out.closeBtn->Name, "Collapse");
  // A press on the card does nothing; beside it, the card folds.
  areas[0]->Down(out.rect.X + 5, out.rect.Y + 5);
  EXPECT_EQ(rig.slot.unfolded(), "svc:1");
  // 5 px left of the card is still on the backdrop, which takes the press and folds the card.
  areas[0]->Down(out.rect.X - 5, out.rect.Y + 5);
  EXPECT_EQ(rig.slot.unfolded(), "");
  areas = rig.build();
  EXPECT_FALSE(out.overlay);
  EXPECT_EQ(out.rect, folded);
}

TEST(NoticeCardAreas, TheDoorTheArcAndTheLabels) {
  // A connected door left of the card, its pill reaching under the card on the upper side.
  auto sceneAt = [](bKind kind, windowsui::PointF p) {
    auto s = std::make_shared<sceneSpec>();
    s->kind = kind;
    s->W = 1440, s->H = 900;
    // The start lies 300 px below the door and slightly to its left, so the arc climbs without
    // coming near the card.
    s->o = {p.X - 4, p.Y + 300};
    s->main = sceneDoor{"de", "Germany", p};
    s->chipW = [](std::string_view) { return 80.0; };
    return s;
  };
  cardRig rig(serviceCard("info", true, "Service notice", ""));
  // The 120 px box around this door ends at x 907, 13 px short of the card at 920, so the full
  // card keeps its place and only the pill is in the way.
  auto s = sceneAt(kKindConnected, {847, 160});
  // The card input holds a plain pointer, so s must outlive the build. The build writes the label
  // side back through it, which is what the flip check reads.
  rig.in.scene = s.get();
  rig.build();
  EXPECT_EQ(rig.slot.card().rect, (Rect{920, 68, 400, 72}));
  EXPECT_TRUE(s->flip) << "the pill moves under the door to clear the card";

  // Door 70 px left of the card: its 36 px box is clear, its 120 px box is not, and that
  // box is kept only outside the off state.
  struct Case {
    bKind kind;
    bool compact;
  } cases[] = {{kKindOff, false}, {kKindConnected, true}, {kKindHeld, true}};
  for (const auto& c : cases) {
    cardRig r(serviceCard("info", true, "Service notice", ""));
    // Here the 120 px box spans x 790 to 910 and y 120 to 240. That is 10 px from the card, too
    // near, so in the connected and held kinds the card gives way to a row.
    auto sc = sceneAt(c.kind, {920 - 70, 180});
    sc->main->left = true;
    r.in.kind = c.kind;
    r.in.scene = sc.get();
    r.build();
    // A height of 48 marks a row; the full card with this title and link is 72 high.
    EXPECT_EQ(r.slot.card().rect.H == 48, c.compact) << c.kind << " " << r.slot.card().rect.H;
  }
}

TEST(NoticeCardPaint, ToneFrameFadeAndRowText) {
  struct Case {
    std::string severity, frame;
  } cases[] = {
      {"critical", "RRectStroke"},
      {"warning", "RRectStroke"},
      {"info", "RRectStroke"},
  };
  for (const auto& c : cases) {
    cardRig rig(serviceCard(c.severity, true, "Service notice", "Body"));
    auto areas = rig.build();
    windowsui::RecordingCanvas canvas;
    areas[0]->Paint(canvas, false, false);
    std::string all = canvas.Text();
    if (c.severity == "critical") {
      EXPECT_NE(all.find("0.85"), std::string::npos) << all;
      EXPECT_NE(all.find("1.5"), std::string::npos) << all;
    } else if (c.severity == "warning") {
      EXPECT_NE(all.find("0.45"), std::string::npos) << all;
    }
    EXPECT_NE(all.find("Service notice"), std::string::npos) << all;
    EXPECT_NE(all.find("Body"), std::string::npos) << all;
  }
  // Fades: nothing at the start of the fade-in, a layer half way, plain at the end.
  cardRig rig(serviceCard("info", true, "Service notice", "Body"));
  // The first notice is already up without a fade. Only the new key synced after this starts one,
  // timed from the clock's present moment.
  rig.reduce = false;
  rig.in.v.st.notices[0].key = "svc:2";
  rig.sync();
  auto areas = rig.build();
  ASSERT_FALSE(areas.empty());
  // The areas are built once and painted at three times, so they must read the fade when painted.
  // A fresh canvas each time keeps the call counts apart.
  auto paint = [&] {
    map_testing::d2dCanvas d;
    for (const auto& a : areas) a->Paint(d.c, false, false);
    return d.c.Calls();
  };
  EXPECT_TRUE(paint().empty()) << "alpha 0 paints nothing";
  rig.clock.Advance(100 * base::Millisecond);
  auto mid = paint();
  ASSERT_FALSE(mid.empty());
  // Now 300 ms after the start, past the 200 ms fade-in; the paint before was at 100 ms, half way.
  rig.clock.Advance(200 * base::Millisecond);
  auto done = paint();
  auto layers = [](const std::vector<std::string>& calls) {
    return std::count_if(calls.begin(), calls.end(), [](const std::string& l) { return l.starts_with("PushLayer"); });
  };
  EXPECT_EQ(layers(mid), long(areas.size())) << "half way each area paints through an opacity layer";
  EXPECT_EQ(layers(done), 0);
  // Each area adds exactly two calls during the fade, the layer's push and its pop; the drawing
  // itself stays the same.
  EXPECT_EQ(mid.size(), done.size() + 2 * areas.size());
}

}  // namespace notice_card_test
}  // namespace numir::app
