/*
 * Checks the version card's layout, texts and clicks for each update phase, and then where its
 * links lead. versionCard fills a list of areas and returns the card's bottom edge; the tests
 * measure those areas, paint the card onto a recording canvas and click the areas directly.
 */
#include <gtest/gtest.h>

#include "cmd/numir-app/pages/widgets.h"
#include "internal/windowsui/canvas.h"

namespace numir::app {
namespace version_test {

// Text is 7 px a byte and a line is 20 px unless its style says otherwise, so the expected
// positions do not depend on installed fonts.
pageMeasure fixedMeasure() {
  pageMeasure m;
  m.width = [](std::string_view s, const TextStyle&) { return 7.0 * double(s.size()); };
  m.textH = [](int, std::string_view, const TextStyle& st) { return int(st.Line > 0 ? st.Line : 20); };
  return m;
}

TEST(VersionCard, PhasesLinesActionsAndLinks) {
  const pageGeo g = pageGeoFor(960, 640);  // card column at 608, 296 wide
  // Gives gy = 144 + 74 = 218, the base of the sums in the table.
  const int y0 = 144;
  // gy = y0 + 74; fx = 628.
  struct Case {
    std::string phase;
    bool checked, compact;
    size_t areas;      // card, action, privacy, separator, terms
    int links_y;
    std::string state;  // a text the card paints, "" for no state line
    bool second;
  } cases[] = {
      {"none", false, false, 4, 218 + 19 + 12, "win_update_none", false},
      {"none", true, false, 4, 218 + 37 + 12, "win_update_none", true},
      {"none", true, true, 4, 218 + 19 + 12, "win_update_none", false},
      {"failed", false, false, 5, 218 + 39 + 12, "b_update_failed", false},
      {"verifying", false, false, 4, 218 + 19 + 12, "win_update_verify", false},
      {"downloading", false, false, 4, 218 + 19 + 12, "win_update_progress", false},
      {"available", false, false, 5, 218 + 40 + 12, "", false},
      {"must", false, false, 5, 218 + 40 + 12, "", false},
      {"checking", false, false, 4, y0 + 72, "", false},
      {"launched", true, false, 4, y0 + 72, "", false},
  };
  // A second state line moves the links down by 18 px, from 218 + 19 + 12 to 218 + 37 + 12. It
  // needs a known check time, and the compact card leaves it out.
  for (const auto& c : cases) {
    pageKit kit(fixedMeasure());
    int starts = 0, relayouts = 0;
    versionPorts p;
    p.version = "2.0.8";
    p.updater = [&] { return std::pair<std::string, std::string>{c.phase, "2.1.0"}; };
    if (c.checked) p.lastChecked = [] { return std::optional<base::Time>(base::Time::FromUnix(1797269880)); };
    // One minute after the last check.
    p.now = [] { return base::Time::FromUnix(1797269880 + 60); };
    p.zone = [](base::Time t) { return t.UTC(); };
    p.startUpdate = [&] { ++starts; };
    p.refreshLayout = [&] { ++relayouts; };
    view v;
    v.l = "en";
    std::vector<AreaPtr> areas;
    int yb = versionCard(kit, p, areas, y0, c.compact, 0, g, v);
    ASSERT_EQ(areas.size(), c.areas) << c.phase;
    // Counted from the end, because the action area comes before the links in some phases and
    // shifts them by one.
    const auto& privacy = *areas[c.areas - 3];
    EXPECT_EQ(privacy.Name, lang("en").t("b_privacy_link")) << c.phase;
    EXPECT_EQ(areas[c.areas - 2]->rect.Y, c.links_y) << c.phase;
    EXPECT_EQ(yb, c.links_y + 38) << c.phase;
    EXPECT_EQ(areas[0]->rect, (Rect{608, y0, 296, yb - y0})) << c.phase;
    windowsui::RecordingCanvas cv;
    areas[0]->Paint(cv, false, false);
    if (!c.state.empty()) {
      EXPECT_NE(cv.Text().find(lang("en").t(c.state)), std::string::npos) << c.phase << cv.Text();
    }
    EXPECT_EQ(cv.Text().find("checked") != std::string::npos, c.second) << c.phase << cv.Text();
    // Five areas mean that the phase offers an action. The failed phase has one too, but its place
    // and name are not compared.
    if (c.areas == 5) {
      if (c.phase != "failed") {
        // The button is inset by 20 px on both sides of the card: 608 + 20 = 628 and 296 - 40 =
        // 256.
        EXPECT_EQ(areas[1]->rect, (Rect{628, 218, 256, 40})) << c.phase;
        EXPECT_EQ(areas[1]->Name, lang("en").f("b_update_to", {std::string("2.1.0")}));
      }
      areas[1]->Click();
      EXPECT_EQ(starts, 1);
      EXPECT_EQ(relayouts, 1);
    }
  }
}

TEST(VersionCard, LinksUnderTheLanguagesFolder) {
  for (std::string code : {"en", "ru", "de"}) {
    pageKit kit(fixedMeasure());
    std::vector<std::string> opened;
    versionPorts p;
    p.openURL = [&](std::string_view u) { opened.emplace_back(u); };
    view v;
    v.l = code;
    std::vector<AreaPtr> areas;
    // No updater is set, so there is no action: the card is 0, privacy 1, the separator 2 and
    // terms 3.
    versionCard(kit, p, areas, 100, false, 0, pageGeoFor(960, 640), v);
    ASSERT_EQ(areas.size(), 4u);
    areas[1]->Click();
    areas[3]->Click();
    // Russian pages lie at the root; German, like English, leads to the /en/ folder.
    std::string base = code == "ru" ? "https://numir.app/" : "https://numir.app/en/";
    EXPECT_EQ(opened, (std::vector<std::string>{base + "privacy/", base + "terms/"})) << code;
    // The separator after the privacy text, the terms 21 px on.
    int pw = int(7.0 * double(lang(code).t("b_privacy_link").size()) + 0.5);
    EXPECT_EQ(areas[2]->rect.X, 628 + pw);
  }
}

}  // namespace version_test
}  // namespace numir::app
