/*
 * Builds the help page with buildHelp over a fake app and checks the areas it returns: where they
 * lie, what they are called and what their clicks do. A test sets the fake's flags before the
 * build and reads its counters after clicking. Tests that depend on the width of real labels
 * measure with faceMeasure; those that pin the page's exact rectangles use fixedMeasure.
 */
#include <gtest/gtest.h>

#include "cmd/numir-app/pages/help.h"
#include "cmd/numir-app/pages/pages_testing.h"
#include "cmd/numir-app/pages/widgets.h"
#include "internal/windowsui/face_testing.h"

namespace numir::app {
namespace help_test {

using pages_testing::fixedMeasure;

std::string T(std::string_view k) { return lang("en").t(k); }

struct fakeApp {
  bool article = false, busy = false, sent = false;
  std::string id;
  std::vector<std::string> opened, articles;
  int sends = 0, saves = 0, backs = 0;
  // The ports capture this, so the fake must stay in place for as long as the page's areas may be
  // clicked. The flags are read at each call, not copied here.
  helpPorts ports() {
    helpPorts p;
    p.articleOpen = [this] { return article; };
    p.articleID = [this] { return id; };
    p.openArticle = [this](std::string i) { articles.push_back(i); };
    p.back = [this] { ++backs; };
    p.openURL = [this](std::string_view u) { opened.emplace_back(u); };
    p.email = "support@numir.app";
    p.reportBusy = [this] { return busy; };
    p.reportSent = [this] { return sent; };
    p.sendReport = [this] { ++sends; };
    p.saveReport = [this] { ++saves; };
    return p;
  }
};

// The reference renderer's face, for the widths of real labels.
pageMeasure faceMeasure() {
  // Made once and never freed; being static, it needs no capture in the lambdas below.
  static auto* face =
      new windowsui::testing::RendererFace(std::string(NUMIR_SOURCE_DIR) + "/tools/refrender/advances.txt");
  pageMeasure m;
  m.width = [](std::string_view s, const TextStyle& st) { return face->Width(s, st); };
  m.textH = [](int w, std::string_view s, const TextStyle& st) { return face->Height(w, s, st); };
  // Gives back the width it was offered, so no text is narrowed to even out its lines.
  m.balanced = [](int w, std::string_view, const TextStyle&) { return w; };
  return m;
}

view en() {
  view v;
  v.l = "en";
  return v;
}

// The first area of that name, or null, which the tests also use to show that an area is absent.
AreaPtr named(const std::vector<AreaPtr>& areas, std::string_view name) {
  for (const auto& a : areas)
    if (a->Name == name) return a;
  return nullptr;
}

// At the smallest size the report card's two links sit side by side; a language whose links
// are too long for that puts the second under the first (the Russian ones ran out of the card
// and the window), and both stay in the card.
TEST(HelpPage, TheReportLinksStayInTheirCard) {
  // The two languages cover both arrangements: links side by side and links stacked.
  for (const char* code : {"en", "ru"}) {
    fakeApp app;
    pageKit kit(faceMeasure());
    view v;
    v.l = code;
    auto [areas, height] = buildHelp(kit, app.ports(), 880, 464, v);
    lang l(code);
    AreaPtr report, send = named(areas, l.t("b_report_send")), save = named(areas, l.t("b_report_file"));
    for (const auto& a : areas)
      if (a->Says.starts_with(l.t("b_report") + ". ")) report = a;
    ASSERT_TRUE(report && send && save) << code;
    for (const auto& link : {send, save}) {
      const Rect &in = link->rect, &card = report->rect;
      EXPECT_GE(in.X, card.X) << code << " " << link->Name;
      EXPECT_LE(in.X + in.W, card.X + card.W) << code << " " << link->Name;
      EXPECT_LE(in.Y + in.H, card.Y + card.H) << code << " " << link->Name;
      // The card must end at 440 or above, which leaves 24 px under it.
      EXPECT_LE(card.Y + card.H, 464 - 24) << code << ": the card keeps inside the window";
    }
    // An equal Y means side by side, which is expected for English and must not happen for
    // Russian.
    EXPECT_EQ(send->rect.Y == save->rect.Y, std::string(code) == "en") << code;
  }
}

TEST(HelpPage, QuestionRowsFillTheSpanAndTheCardsReachItsEnd) {
  fakeApp app;
  pageKit kit(fixedMeasure());
  auto [areas, height] = buildHelp(kit, app.ports(), 960, 640, en());
  // title, section, list background, four rows
  ASSERT_GE(areas.size(), 7u);
  // The list ends at 170 + 378 = 548, the same number as the page height checked below.
  EXPECT_EQ(areas[2]->rect, (Rect{56, 170, 520, 378}));
  std::vector<int> rows;
  for (size_t i = 3; i < 7; ++i) rows.push_back(areas[i]->rect.H);
  // 378 does not divide by four: each row gets 94 and the last takes the 2 px left over, so the
  // rows end flush with the list.
  EXPECT_EQ(rows, (std::vector<int>{94, 94, 94, 96}));
  // The rows start at index 3, so index 5 is the third question and opens a3.
  areas[5]->Click();
  EXPECT_EQ(app.articles, std::vector<std::string>{"a3"});
  EXPECT_EQ(height, 548);
  // The support card starts at 170 in the card column; the report card ends at 548 or below.
  AreaPtr support, report;
  for (const auto& a : areas) {
    if (a->Says.starts_with(T("b_support") + ". ")) support = a;
    if (a->Says.starts_with(T("b_report") + ". ")) report = a;
  }
  ASSERT_TRUE(support && report);
  // The list ends at 56 + 520 = 576, so the card column starts 32 px to its right.
  EXPECT_EQ(support->rect.X, 608);
  EXPECT_EQ(support->rect.Y, 170);
  EXPECT_GE(report->rect.Y + report->rect.H, 548);
  EXPECT_TRUE(kit.keepRects().size() == 1u) << "the measured cards leave no boxes";

  named(areas, T("b_contact"))->Click();
  EXPECT_EQ(app.opened, std::vector<std::string>{"mailto:support@numir.app"});
  named(areas, T("b_report_send"))->Click();
  named(areas, T("b_report_file"))->Click();
  EXPECT_EQ(app.sends, 1);
  EXPECT_EQ(app.saves, 1);
}

TEST(HelpPage, CompactReportLinksAndTheirStates) {
  fakeApp app;
  // Both flags are set at once to show that they act separately: sent changes the link's label,
  // busy disables both links.
  app.sent = true;
  app.busy = true;
  pageKit kit(faceMeasure());
  auto [areas, height] = buildHelp(kit, app.ports(), 960, 500, en());
  auto contact = named(areas, T("b_contact"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->rect.H, 32);
  auto sent = named(areas, T("b_report_sent"));
  auto save = named(areas, T("b_report_file"));
  ASSERT_TRUE(sent && save);
  EXPECT_EQ(sent->Role, 2) << "compact: two links side by side";
  EXPECT_EQ(save->rect.Y, sent->rect.Y);
  EXPECT_TRUE(sent->Disabled && save->Disabled) << "a report under way disables its actions";
}

TEST(HelpPage, ArticlesWithAndWithoutTheirDeed) {
  struct Case {
    std::string id;
    size_t paragraphs;
    bool deed;
  } cases[] = {{"a1", 5, true}, {"a4", 4, false}, {"zz", 0, false}};
  // "zz" names no article: the page must still give the way back and the cards, only without
  // paragraphs or deed.
  for (const auto& c : cases) {
    fakeApp app;
    app.article = true;
    app.id = c.id;
    pageKit kit(fixedMeasure());
    auto [areas, height] = buildHelp(kit, app.ports(), 960, 640, en());
    // The way back is the first area, whether or not the article exists.
    areas[0]->Click();
    EXPECT_EQ(app.backs, 1) << c.id;
    size_t paras = 0;
    int last = 0;
    for (const auto& a : areas)
      // Below the title block (at top + 26), nameless and silent.
      if (a->Name.empty() && a->Says.empty() && !a->Click && a->rect.X == 56 && a->rect.Y > 88 + 26) {
        ++paras;
        // Ends as the bottom of the last paragraph, from which the deed's place is worked out: 20
        // px below it.
        last = a->rect.Y + a->rect.H;
      }
    EXPECT_EQ(paras, c.paragraphs) << c.id;
    auto deed = named(areas, T("help_contact_action"));
    EXPECT_EQ(deed != nullptr, c.deed) << c.id;
    if (deed) {
      EXPECT_EQ(deed->rect, (Rect{56, last + 20, 300, 48}));
      deed->Click();
      EXPECT_EQ(app.opened, std::vector<std::string>{"mailto:support@numir.app"});
    }
    EXPECT_TRUE(named(areas, T("b_contact"))) << c.id << ": the cards stay";
  }
  // Five paragraphs counted from 1, so the last key ends in p5 and not p4.
  EXPECT_EQ(articleByID("a2")->paragraphKeys().back(), "help_a2_p5");
  EXPECT_EQ(articleByID("a3")->titleKey(), "help_a3_title");
}

}  // namespace help_test
}  // namespace numir::app
