/*
 * Checks the home page from its plain geometry functions up to a running app. The first tests call
 * homeGeoFor, cardRects, rectLeft and sparkline with fixed numbers and compare exact rectangles or
 * recorded drawing calls. The Cards tests start an App over a recording shell and a scripted
 * service: Start hands over a status, the hooks in home_ answer from the fixture's members, and
 * clicks are judged by what reached sent_, focused_ or the shell. Those members are read at call
 * time, so a test can change them between two cardRow calls without a new Start.
 */
#include "cmd/numir-app/draw/home_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "internal/base/os.h"
#include "internal/winart/winart.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace home_test {

using shell_testing::plain;
using shell_testing::RecordingShell;
using shell_testing::Session;
using windowsipc::Request;
using windowsipc::Response;


// The cases show the row's rule: its width is the window's less 112, at most 1200, and it is
// centred. So 960 gives 848 at x 56, and 1920 gives 1200 at x 360, which is (1920 - 1200) / 2.
TEST(HomeGeo, SizesFromCompactToHuge) {
  struct Case {
    int w, h;
    homeGeo want;
  } cases[] = {
      {960, 640, {false, 1.0, 412, 40, 56, 104, 384, 476, 848, 440, 300}},
      {1920, 1080, {false, 1.0, 956, 260, 360, 292, 620, 776, 1200, 440, 300}},
      {880, 464, {true, 0.8, 392, 4, 56, 64, 262, 324, 768, 440, 300}},
      {961, 700, {false, 1.0, 412.5, 70, 56, 122, 420, 536, 849, 440, 300}},
      {7680, 4320, {false, 1.0, 3836, 1880, 3240, 1912, 2240, 2396, 1200, 440, 300}},
  };
  for (const auto& c : cases) EXPECT_EQ(homeGeoFor(c.w, c.h, false), c.want) << c.w << "x" << c.h;
  EXPECT_EQ(homeGeoFor(960, 640, true).textW, 520);
}

// Columns are 16 px apart: three in 920 are (920 - 32) / 3 = 296 wide, two in 848 are (848 - 16) /
// 2 = 416. A lone card keeps a third, 272, instead of filling the row, and a span of 2 takes two
// columns and the gap between them, 272 * 2 + 16 = 560.
TEST(CardRow, ColumnsFromSpansAndKinds) {
  auto cards = [](std::vector<int> spans) {
    std::vector<cardSpec> out;
    for (int s : spans) {
      cardSpec c;
      c.span = s;
      out.push_back(c);
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<int> spans;
    bKind kind;
    int w;
    std::vector<Rect> want;
  } cases[] = {
      {"three", {1, 1, 1}, kKindConnected, 920, {{56, 476, 296, 72}, {368, 476, 296, 72}, {680, 476, 296, 72}}},
      {"service down", {1, 1}, kKindNoService, 848, {{56, 476, 416, 72}, {488, 476, 416, 72}}},
      {"one alone", {1}, kKindOff, 848, {{56, 476, 272, 72}}},
      {"auto and the map", {1, 2}, kKindOff, 848, {{56, 476, 272, 72}, {344, 476, 560, 72}}},
      {"a zero span counts as one", {0, 1}, kKindOff, 848, {{56, 476, 416, 72}, {488, 476, 416, 72}}},
      {"none", {}, kKindOff, 848, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cardRects(cards(c.spans), c.kind, 56, 476, c.w), c.want) << c.name;
}

// What is left must be one full-height piece at one side. The card runs from x 100 to 300, so an
// obstacle from 250 on leaves 150 px on the left. One that lies inside would leave two pieces, and
// one that starts at y 136 blocks just part of the height; both give nothing, as does full cover.
// No gap is taken off here.
TEST(CardRow, WhatIsLeftBesideAnObstacle) {
  Rect card{100, 100, 200, 72};
  struct Case {
    std::string name;
    Rect obstacle;
    std::optional<Rect> want;
  } cases[] = {
      {"covers the right part", {250, 50, 400, 200}, Rect{100, 100, 150, 72}},
      {"covers the left part", {0, 50, 150, 200}, Rect{150, 100, 150, 72}},
      {"covers it all", {50, 50, 400, 200}, std::nullopt},
      {"inside it", {150, 50, 50, 200}, std::nullopt},
      {"starts halfway down", {250, 136, 400, 200}, std::nullopt},
      {"exactly its height", {250, 100, 400, 72}, Rect{100, 100, 150, 72}},
  };
  for (const auto& c : cases) EXPECT_EQ(rectLeft(card, c.obstacle), c.want) << c.name;
}

TEST(Sparkline, FlatBelowTwoSamplesAndFloorsBadRates) {
  // The ink's hex value is part of the expected text, so the theme is fixed first and given back
  // at the end for the tests that follow.
  windowsui::SetThemeMode("dark");
  std::string ink = windowsui::Hex(darkTokens().pathNumir);
  double one[] = {1e6};
  windowsui::RecordingCanvas flat;
  sparkline(flat, one, 1, 10, 20, 132, 28);
  EXPECT_EQ(flat.Text(), "StrokeA 10,44 142,44 " + ink + " 0.5 1.6 0 0\n");
  // Below the floor of 262,144 the curve keeps to the lower part; NaN and negative lie on the
  // floor line.
  double low[] = {131072, 0, std::nan(""), -5, 262144};
  // In 28 px the floor line is y 26 and 262,144 reaches y 6, so half of it, 131,072, lands at 16.
  // Five samples over 100 px stand 25 apart.
  windowsui::RecordingCanvas c;
  sparkline(c, low, 5, 0, 0, 100, 28);
  EXPECT_EQ(c.Text(), "StrokeA 0,16 25,26 50,26 75,26 100,6 " + ink + " 0.9 1.6 0 0\n");
  windowsui::ResetThemeForTesting();
}

class Cards : public shell_testing::appSuite {
 protected:
  Cards() : appSuite("numir-cards-*") {}
  App& Start(windowsipc::Status st, std::string lang = "en") {
    status_ = st;
    app_ = std::make_unique<App>(shell_, clock_, [this](const base::Context&, const Request& req) {
      sent_.push_back(req.op + "/" + req.reason);
      Response r;
      r.v = 1;
      r.ok = true;
      r.status = status_;
      return base::Result<Response>(r);
    });
    // The hooks capture this, not values, so a change to chosen_, via_, available_ or notice_
    // takes effect at the next call.
    home_.selectedCountry = [this](const view&) { return chosen_; };
    home_.sceneCountry = [this](bKind, const view&) { return via_; };
    home_.anyAvailable = [this](const view&) { return available_; };
    home_.focusDoor = [this](const std::string& iso) { focused_.push_back(iso); };
    home_.noticeOverlay = [this] { return notice_; };
    app_->setHome(home_);
    shell_.russian = lang == "ru";
    (void)app_->start({"numir-app.exe", "--tray"});
    return *app_;
  }
  std::vector<std::string> Names(const std::vector<windowsui::AreaPtr>& areas) {
    std::vector<std::string> out;
    for (const auto& a : areas) out.push_back(plain(a->Name));
    return out;
  }

  homeParts home_;
  windowsipc::Status status_;
  std::vector<std::string> sent_, focused_;
  std::string chosen_, via_;
  bool available_ = true;
  std::optional<Rect> notice_;
};

windowsipc::Status withLive(std::string phase, std::string live_country) {
  windowsipc::Status st;
  st.phase = std::move(phase);
  st.servers.emplace();
  st.servers->live = windowsipc::ServerPlace{std::move(live_country), 1};
  return st;
}

TEST_F(Cards, RouteChoicesCaptionsAndTheSecondCard) {
  std::string de = winart::Name("de", false);
  struct Case {
    std::string name;
    windowsipc::Status st;
    bKind kind;
    std::string chosen;
    bool available;
    std::vector<std::string> names;
    std::string caption;
  } cases[] = {
      {"off, nothing chosen", withLive("disconnected", ""), kKindOff, "", true,
       {"Auto", "Country on the map"}, "best path for this network"},
      {"connecting, nothing chosen", withLive("connecting", ""), kKindConnecting, "", true,
       {"Auto", "Country on the map"}, "choosing a path…"},
      {"connecting, one chosen", withLive("connecting", ""), kKindConnecting, "de", true,
       {"Auto", de + ", selected"}, "best path for this network"},
      {"connected, live in a country", withLive("connected", "de"), kKindConnected, "", true,
       {"Auto", "Country on the map"}, "Now: " + de},
      {"connected, live without a country", withLive("connected", ""), kKindConnected, "", true,
       {"Auto", "Country on the map"}, "Connected"},
      {"nothing available", withLive("disconnected", ""), kKindOff, "", false, {"Auto"},
       "best path for this network"},
  };
  for (const auto& c : cases) {
    chosen_ = c.chosen;
    available_ = c.available;
    App& app = Start(c.st);
    view v = app.link().snap();
    auto cards = app.home().routeChoices(c.kind, 848, v);
    std::vector<std::string> names;
    for (const auto& card : cards) names.push_back(plain(card.name));
    EXPECT_EQ(names, c.names) << c.name;
    ASSERT_FALSE(cards.empty());
    EXPECT_EQ(cards[0].sel, c.chosen.empty()) << c.name;
    windowsui::RecordingCanvas canvas;
    cards[0].paint(canvas, {0, 0, 272, 72}, false);
    // The spaces around the caption make it match as a whole text in the canvas record, not as
    // part of a longer word.
    EXPECT_NE(plain(canvas.Text()).find(" " + c.caption + " "), std::string::npos) << c.name << "\n" << canvas.Text();
    if (cards.size() == 2) {
      EXPECT_EQ(cards[1].span, 2);
      EXPECT_EQ(cards[1].sel, !c.chosen.empty());
      cards[1].click();
      EXPECT_EQ(focused_.back(), c.chosen) << c.name;
    }
    // The app goes before the session's locks and windows are cleared, so the next case starts
    // without those of this one.
    app_.reset();
    session_.locks.clear();
    session_.windows.clear();
  }
}

TEST_F(Cards, KindsPickTheirCardsAndClicksDoWhatTheySay) {
  App& app = Start(withLive("connected", "de"));
  view v = app.link().snap();
  // Start may already have laid out the page, and cardRow adds to both lists, so the sizes before
  // the call mark where this row's entries begin.
  size_t live_before = app.home().liveRects().size(), cards_before = app.home().cardAreas().size();
  EXPECT_EQ(Names(app.home().cardRow(kKindConnected, 56, 476, 920, v)),
            (std::vector<std::string>{"Path: Auto. Now: " + winart::Name("de", false), "Connected", "Through NUMIR now"}));
  std::vector<Rect> live(app.home().liveRects().begin() + live_before, app.home().liveRects().end());
  EXPECT_EQ(live, (std::vector<Rect>{{368, 476, 296, 72}, {680, 476, 296, 72}}));
  EXPECT_EQ(app.home().cardAreas().size(), cards_before + 1);  // the route card
  auto held = app.home().cardRow(kKindHeld, 56, 476, 920, v);
  EXPECT_EQ(Names(held), (std::vector<std::string>{"Path: Auto. Now: " + winart::Name("de", false),
                                                   "Turn NUMIR off", "Contact us"}));
  auto down = app.home().cardRow(kKindNoService, 56, 476, 848, v);
  EXPECT_EQ(Names(down), (std::vector<std::string>{"Contact us", "Help"}));
  sent_.clear();
  held[1]->Click();
  EXPECT_EQ(sent_, std::vector<std::string>{"disconnect/пользователь отключил NUMIR при сбое"});
  held[2]->Click();
  EXPECT_EQ(shell_.urls, std::vector<std::string>{"mailto:support@numir.app"});
  down[1]->Click();
  EXPECT_EQ(app.screen(), kScreenHelp);
  app.goTab(kScreenHome);
  held[0]->Click();
  EXPECT_TRUE(app.routePick());
  // With the picker open, connected shows the route choices.
  EXPECT_EQ(Names(app.home().cardRow(kKindConnected, 56, 476, 920, v)), (std::vector<std::string>{"Auto", "Country on the map"}));
  // A chosen country the connection does not use.
  chosen_ = "fr";
  via_ = "de";
  cardSpec route = app.home().routeCard(v);
  EXPECT_EQ(plain(route.name), "Path: " + winart::Name("fr", false) + ", now via " + winart::NameVia("de", false));
}

// Connected in the chosen country: the card is named "Path" and its value names the country;
// it opens the route choices, whose "Auto" gives the choice back to the service.
TEST_F(Cards, AChosenCountryInUseShowsOnThePathCardAndAutoGivesItBack) {
  std::string nl = winart::Name("nl", false);
  windowsipc::Status st = withLive("connected", "nl");
  st.servers->selected = "loc_nl_1";
  // The lambda looks at app_ on the click, so it can be set before Start has made the app.
  home_.selectPlace = [this](const std::string& id) { selectPlace(*app_, id); };  // as the program wires it
  App& app = Start(st);
  view v = app.link().snap();
  chosen_ = via_ = "nl";
  auto row = app.home().cardRow(kKindConnected, 56, 476, 920, v);
  // The plain "Path" shows that the chosen and the used country agree; with no choice the name
  // would carry "Auto" and the live country, as in the test before.
  ASSERT_EQ(Names(row), (std::vector<std::string>{"Path", "Connected", "Through NUMIR now"}));
  windowsui::RecordingCanvas canvas;
  row[0]->Paint(canvas, false, false);
  EXPECT_NE(plain(canvas.Text()).find(" " + nl + " "), std::string::npos) << canvas.Text();
  row[0]->Click();
  auto choices = app.home().cardRow(kKindConnected, 56, 476, 920, v);
  ASSERT_EQ(Names(choices), (std::vector<std::string>{"Auto", nl + ", selected"}));
  sent_.clear();
  choices[0]->Click();
  EXPECT_FALSE(app.routePick());
  EXPECT_EQ(sent_, std::vector<std::string>{"server-select/выбор страны"});
}

// The page is laid out anew after the power button is pressed; the focus a keyboard user gave
// the button moves to the button that replaces it, and a pointer's press leaves no focus.
TEST_F(Cards, ARebuildKeepsTheFocusOnThePowerButton) {
  App& app = Start(withLive("disconnected", "de"));
  // The power button is found by its focus radius of 18 together with a click handler, and the
  // first such area counts; another one with that radius earlier in the list would be taken
  // instead.
  auto button = [&] {
    for (const auto& a : app.areas())
      if (a && a->FocusRadius == 18 && a->Click) return a;
    return windowsui::AreaPtr();
  };
  for (bool keyboard : {true, false}) {
    SCOPED_TRACE(keyboard ? "keyboard" : "pointer");
    status_ = withLive("disconnected", "de");
    app.rebuild();
    windowsui::AreaPtr before = button();
    ASSERT_TRUE(before);
    shell_.focused = keyboard ? before : nullptr;
    // status_ changes before the click, so a request sent by the click is already answered with
    // connecting.
    status_ = withLive("connecting", "de");
    before->Click();
    app.rebuild();
    windowsui::AreaPtr after = button();
    ASSERT_TRUE(after);
    // Without a new area the focus check below would prove nothing, since the old focus would
    // still be right.
    EXPECT_NE(after, before);
    EXPECT_EQ(shell_.focused, keyboard ? after : nullptr);
  }
}

// The row spans y 476 to 548, with cards at x 56, 368 and 680, each 296 wide. In the first case
// the middle card ends at 600 - 16 = 584, so 216 px remain. In the second the notice would split
// the first card in two, which drops it. In the third it starts at y 510, below the row's top, and
// touches all three cards, so none stays.
TEST_F(Cards, AnUnfoldedNoticeCutsFadesOrDropsCards) {
  App& app = Start(withLive("connected", "de"));
  view v = app.link().snap();
  struct Case {
    std::string name;
    Rect notice;
    std::vector<Rect> want;
  } cases[] = {
      // Over the right of the row, top to below the bottom: the middle card ends 16 px left of
      // it, the last one is covered.
      {"right part", {600, 400, 400, 200}, {{56, 476, 296, 72}, {368, 476, 216, 72}}},
      {"strictly inside the first card", {100, 400, 50, 200}, {{368, 476, 296, 72}, {680, 476, 296, 72}}},
      {"starts halfway down", {300, 510, 700, 200}, {}},
  };
  for (const auto& c : cases) {
    notice_ = c.notice;
    auto areas = app.home().cardRow(kKindConnected, 56, 476, 920, v);
    std::vector<Rect> got;
    for (const auto& a : areas) got.push_back(a->rect);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A cut card paints its full layout inside the shown part.
  notice_ = Rect{600, 400, 400, 200};
  auto areas = app.home().cardRow(kKindConnected, 56, 476, 920, v);
  windowsui::RecordingCanvas canvas;
  areas[1]->Paint(canvas, false, false);
  EXPECT_NE(canvas.Text().find("RRect 368 476 296 72 18"), std::string::npos) << canvas.Text();
  // A depth of 0 means that the alpha layers opened for the cut card were closed again, so nothing
  // painted after it is faded.
  EXPECT_EQ(canvas.alphaDepth(), 0);
}

}  // namespace home_test
}  // namespace numir::app
