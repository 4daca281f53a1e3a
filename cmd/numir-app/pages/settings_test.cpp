/*
 * Checks the settings page on its own, without the app or a shell. A fake app supplies the ports
 * and a fixed text measure makes the layout predictable. A test builds the page into a list of
 * areas, clicks or paints some of them, then looks at the fake's values or builds again to see the
 * change. Building again matters because an area keeps the name it was built with. The ports point
 * back into the fake, so it is declared before the page and must outlive it.
 */
#include <gtest/gtest.h>

#include "cmd/numir-app/pages/pages_testing.h"
#include "cmd/numir-app/pages/widgets.h"
#include "internal/windowsui/canvas.h"

namespace numir::app {
namespace settings_test {

using pages_testing::fixedMeasure;

// Holds the values the page reads, switches that make a write or a copy fail, and records of what
// the page asked for. The ports capture this object's address, so it must not be moved or copied
// once ports() has been called.
struct fakeApp {
  std::string theme = "dark", lmode = "ru";
  bool sound_off = false, run_ok = true, copy_ok = true;
  std::vector<bool> run_writes;
  std::vector<std::string> copied;
  int relayouts = 0;
  settingsPorts ports() {
    settingsPorts p;
    p.themeMode = [this] { return theme; };
    p.langMode = [this] { return lmode; };
    p.setTheme = [this](std::string_view m) { theme = m; };
    p.setLang = [this](std::string_view m) { lmode = m; };
    p.soundOff = [this] { return sound_off; };
    p.toggleSound = [this] { sound_off = !sound_off; };
    p.setAutostart = [this](bool on) -> base::Status {
      // The attempt is recorded before the outcome is decided, so a failed write is counted too.
      run_writes.push_back(on);
      if (!run_ok) return base::Fail(base::NewError("app: write the Run value: system error 5"));
      return base::Ok();
    };
    p.copyText = [this](std::string_view s) {
      copied.emplace_back(s);
      return copy_ok;
    };
    p.refreshLayout = [this] { ++relayouts; };
    // Stands in for the real card with a fixed height of 200 and returns its bottom edge, so a
    // card placed at y 144 ends at 344.
    p.versionCard = [](std::vector<AreaPtr>& areas, int x, int y, int w, const pageGeo&, const view&) {
      auto a = std::make_shared<windowsui::Area>();
      a->rect = {x, y, w, 200};
      a->Name = "version";
      areas.push_back(a);
      return y + 200;
    };
    return p;
  }
};

std::string T(std::string_view key) { return lang("en").t(key); }

view en() {
  view v;
  v.l = "en";
  v.reachable = true;
  return v;
}

// Accepts the bare label or the label followed by a comma and a value. Requiring the comma keeps a
// label from matching a longer one that merely begins the same way.
AreaPtr named(const std::vector<AreaPtr>& areas, std::string_view name) {
  for (const auto& a : areas)
    if (a->Name == name || a->Name.starts_with(std::string(name) + ",")) return a;
  return nullptr;
}

// Two windows of equal width show how height alone changes the layout. At 640 the rows add up to
// 64 + 64 + 72 + 72 = 272, which from 276 ends the list at 548. At 500 they shrink to 188 in
// total, from 244 to 432. The card's right edge is 904 in both.
TEST(SettingsPage, MainPageGeometry) {
  struct Case {
    int w, h;
    int header_y, list_top, list_bottom;
    std::vector<int> rows;
    Rect card;
    int height;
  } cases[] = {
      {960, 640, 250, 276, 548, {64, 64, 72, 72}, {608, 144, 296, 200}, 548},
      {960, 500, 220, 244, 432, {42, 42, 52, 52}, {520, 120, 384, 200}, 432},
  };
  for (const auto& c : cases) {
    fakeApp app;
    pageKit kit(fixedMeasure());
    settingsPage page(kit, app.ports(), false);
    auto [areas, height] = page.buildSettings(c.w, c.h, en());
    // title, header, list background, four rows, the version card
    ASSERT_EQ(areas.size(), 8u) << c.h;
    EXPECT_EQ(areas[1]->rect.Y, c.header_y) << c.h;
    EXPECT_EQ(areas[2]->rect.Y, c.list_top) << c.h;
    EXPECT_EQ(areas[2]->rect.Y + areas[2]->rect.H, c.list_bottom) << c.h;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(areas[3 + i]->rect.H, c.rows[i]) << c.h << " row " << i;
    EXPECT_EQ(areas[7]->rect, c.card) << c.h;
    // The page is as tall as the lower of the two columns: here the list at 548 against the card
    // at 344, then 432 against 320.
    EXPECT_EQ(height, std::max(c.height, c.card.Y + c.card.H)) << c.h;
  }
}

// The switch follows the result of the write, not the click: after a failure both page.autostart()
// and the row's name still say off.
TEST(SettingsPage, AFailedRunKeyWriteLeavesTheSwitch) {
  for (bool ok : {true, false}) {
    fakeApp app;
    app.run_ok = ok;
    pageKit kit(fixedMeasure());
    settingsPage page(kit, app.ports(), false);
    auto [areas, h] = page.buildSettings(960, 640, en());
    auto row = named(areas, T("b_autostart"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Name, toggleName(lang("en"), lang("en").t("b_autostart"), false));
    row->Click();
    EXPECT_EQ(app.run_writes, std::vector<bool>{true});
    EXPECT_EQ(page.autostart(), ok);
    EXPECT_EQ(app.relayouts, 1) << "relayouts either way";
    auto [again, h2] = page.buildSettings(960, 640, en());
    EXPECT_EQ(named(again, T("b_autostart"))->Name,
              toggleName(lang("en"), lang("en").t("b_autostart"), ok));
  }
}

TEST(SettingsPage, SubPagesAndTheirRows) {
  fakeApp app;
  pageKit kit(fixedMeasure());
  settingsPage page(kit, app.ports(), false);
  auto [main, h] = page.buildSettings(1920, 1080, en());
  named(main, T("lang_title"))->Click();
  EXPECT_EQ(page.subPage(), "lang");
  auto [lang_page, lh] = page.buildSettings(1920, 1080, en());
  // back link, title, list background, three rows
  ASSERT_EQ(lang_page.size(), 6u);
  // The sub-page column is 1200 wide and centred in 1920, so it starts at (1920 - 1200) / 2 = 360.
  EXPECT_EQ(lang_page[2]->rect.X, 360);
  EXPECT_EQ(lang_page[2]->rect.W, 1200);
  EXPECT_EQ(lang_page[3]->Name, T("lang_system"));
  EXPECT_EQ(lang_page[4]->Name, "Русский");
  EXPECT_EQ(lang_page[5]->Name, "English");
  view ru = en();
  ru.l = "ru";
  // Languages are listed under their own names, so these two rows read the same whichever language
  // the view is in.
  auto [ru_page, rh] = page.buildSettings(1920, 1080, ru);
  EXPECT_EQ(ru_page[4]->Name, "Русский");
  EXPECT_EQ(ru_page[5]->Name, "English");
  ru_page[5]->Click();
  EXPECT_EQ(app.lmode, "en");
  // This back link comes from an earlier build and still works, since its action changes the page
  // object and not that one list of areas.
  lang_page[0]->Click();
  EXPECT_EQ(page.subPage(), "");
}

TEST(SettingsPage, AdvancedRowsShowTheSoundAndCopyTheID) {
  fakeApp app;
  pageKit kit(fixedMeasure());
  settingsPage page(kit, app.ports(), false);
  page.setSubPage("advanced");
  view v = en();
  auto [none, h0] = page.buildSettings(960, 640, v);
  auto idrow = named(none, T("b_device_number"));
  ASSERT_TRUE(idrow);
  EXPECT_FALSE(idrow->Click) << "no client id: inert";

  v.st.clientId = "c-1234";
  auto [areas, h] = page.buildSettings(960, 640, v);
  auto sound = named(areas, T("b_sound"));
  ASSERT_TRUE(sound);
  // The port reports sound off while the row shows sound on, so the value is inverted: sound_off
  // false gives a switch that is on.
  EXPECT_EQ(sound->Name, toggleName(lang("en"), T("b_sound"), true));
  // The row paints the value it was built with, after the builder is gone.
  windowsui::RecordingCanvas c;
  sound->Paint(c, false, false);
  EXPECT_NE(c.Text().find("Circle"), std::string::npos);
  sound->Click();
  EXPECT_TRUE(app.sound_off);
  auto [after, h2] = page.buildSettings(960, 640, v);
  EXPECT_EQ(named(after, T("b_sound"))->Name, toggleName(lang("en"), T("b_sound"), false));

  named(after, T("b_device_number"))->Click();
  EXPECT_EQ(app.copied, std::vector<std::string>{"c-1234"});
  EXPECT_TRUE(page.copiedDevice());
  auto [copied, h3] = page.buildSettings(960, 640, v);
  windowsui::RecordingCanvas cc;
  named(copied, T("b_device_number"))->Paint(cc, false, false);
  EXPECT_NE(cc.Text().find(lang("en").t("settings_device_copied")), std::string::npos) << cc.Text();
}

}  // namespace settings_test
}  // namespace numir::app
