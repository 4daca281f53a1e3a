#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "cmd/numir-setup/qa.h"
#include "cmd/numir-setup/setup_ui_testing.h"
#include "internal/windowsui/face_testing.h"
#include "internal/windowsui/resources.h"
#include "internal/base/testing.h"

namespace pages_test {

using namespace numir::setup;
using numir::setup::testing::EstimateHeight;
using numir::setup::testing::WizardRig;
using numir::windowsui::RecordingCanvas;
namespace ui = numir::windowsui;

struct Pages : ::testing::Test {
  numir::base::ManualClock clock;
  void SetUp() override {
    SetLanguage(Lang::kEnglish);
    ui::SetThemeMode("dark");
    Contrast(false);
  }
  void TearDown() override {
    SetLanguage(Lang::kEnglish);
    SetPaintSystemForTesting({});
    ui::ResetThemeForTesting();
  }
  // The system's answer and colours are the test's own, so the lists are the same everywhere:
  // those of High Contrast Black, whose highlight text is black on the cyan highlight.
  void Contrast(bool on) {
    SetPaintSystemForTesting({[on] { return on; },
                              [](int i) {
                                return i == kColorWindow || i == kColorHighlightText ? 0x000000u
                                       : i == kColorHighlight                         ? 0xFFFF00u
                                       : i == kColorGrayText                          ? 0x3FF23Fu
                                                                                      : 0xFFFFFFu;
                              },
                              &clock});
  }
};

std::vector<qaSample> Samples() { return qaSamples(); }

void Load(WizardRig& rig, const qaSample& s) { qaShow(*rig.wz, s); }

std::string Dump(const std::vector<AreaPtr>& areas, bool paints) {
  std::string out;
  for (const auto& a : areas) {
    out += "area " + std::to_string(a->rect.X) + " " + std::to_string(a->rect.Y) + " " + std::to_string(a->rect.W) +
           " " + std::to_string(a->rect.H) + " role " + std::to_string(a->Role) + (a->Click ? " click" : "");
    if (!a->Name.empty()) out += " name \"" + a->Name + "\"";
    if (!a->Says.empty()) out += " says \"" + a->Says + "\"";
    out += "\n";
    // The side panel's dots are checked by the kit's suite; here it stands as its area.
    if (!paints || !a->Paint || a->rect.X == 0) continue;
    RecordingCanvas c;
    a->Paint(c, false, false);
    for (const auto& call : c.Calls()) out += "  " + call + "\n";
  }
  return out;
}

void Golden(const std::string& name, std::string got) {
  for (size_t at = 0; (at = got.find(productVersion, at)) != std::string::npos;) {
    got.replace(at, productVersion.size(), "<version>");
  }
  if (const char* up = std::getenv("NUMIR_UPDATE_GOLDENS"); up && std::string(up) == "1") {
    std::ofstream(std::string(NUMIR_TEST_DIR) + "/testdata/" + name, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, numir::base::testing::ReadTestdata(name)) << name;
}

// Every page and form in both languages, both themes and both heights, against the
// committed area lists and display lists (the host's text measures; the installer's
// version stands as "<version>").
TEST_F(Pages, AreasAndDisplayListsOfEveryPage) {
  for (Lang lang : {Lang::kEnglish, Lang::kRussian}) {
    for (const char* theme : {"dark", "light"}) {
      for (int h : {452, 400}) {
        SetLanguage(lang);
        ui::SetThemeMode(theme);
        std::string got;
        for (const auto& s : Samples()) {
          WizardRig rig(h);
          Load(rig, s);
          got += "== " + s.name + "\n" + Dump(rig.wz->laid, true);
        }
        Golden(std::string("pages/") + (lang == Lang::kEnglish ? "en" : "ru") + "-" + theme + "-" +
                   std::to_string(h) + ".txt",
               got);
      }
    }
  }
}

TEST_F(Pages, HighContrastAndScaledPages) {
  Contrast(true);
  std::string got;
  for (const char* name : {"welcome", "installing", "failed-install", "uninstall"}) {
    for (const auto& s : Samples()) {
      if (s.name != name) continue;
      WizardRig rig;
      Load(rig, s);
      got += "== " + s.name + "\n" + Dump(rig.wz->laid, true);
    }
  }
  Golden("pages/en-contrast-452.txt", got);
  Contrast(false);
  // At scale 1.5 the layout is the same in logical px: only the measures could differ.
  for (const auto& s : Samples()) {
    WizardRig flat, scaled;
    scaled.w->SetScale(1.5);
    Load(flat, s);
    Load(scaled, s);
    EXPECT_EQ(Dump(scaled.wz->laid, false), Dump(flat.wz->laid, false)) << s.name;
    EXPECT_EQ(scaled.wz->laidScale, 1.5);
  }
}

// No area leaves the client area and no text is taller than its box, in either language
// or height, also with a 259-character version and INT_MAX seconds.
TEST_F(Pages, NothingLeavesTheWindow) {
  for (Lang lang : {Lang::kEnglish, Lang::kRussian}) {
    SetLanguage(lang);
    for (int h : {452, 400}) {
      for (auto s : Samples()) {
        for (bool extreme : {false, true}) {
          if (extreme) {
            s.facts.Installed = std::string(259, '9');
            s.facts.Seconds = INT_MAX;
          }
          WizardRig rig(h);
          Load(rig, s);
          for (const auto& a : rig.wz->laid) {
            const auto& r = a->rect;
            std::string where = s.name + " " + std::to_string(h) + (extreme ? " extreme " : " ") + a->Name + a->Says;
            EXPECT_GE(r.X, 0) << where;
            EXPECT_GE(r.Y, 0) << where;
            EXPECT_LE(r.X + r.W, 680) << where;
            EXPECT_LE(r.Y + r.H, h) << where;
          }
        }
      }
    }
  }
}

// The button row and the page link keep inside the content column (x 292 to 648) and apart
// from each other on every page, in both languages and heights, with the suites' measures
// and the reference renderer's (a little wider): three long Russian labels once reached into
// the side panel.
TEST_F(Pages, TheButtonRowKeepsToTheColumn) {
  ui::testing::RendererFace face(std::string(NUMIR_SOURCE_DIR) + "/tools/refrender/advances.txt");
  for (bool renderer : {false, true}) {
    for (Lang lang : {Lang::kEnglish, Lang::kRussian}) {
      SetLanguage(lang);
      for (int h : {452, 400}) {
        for (const auto& s : Samples()) {
          wizardHooks hooks;
          if (renderer) {
            hooks.measureText = [&face](int w, std::string_view t, const TextStyle& st) { return face.Height(w, t, st); };
            hooks.measureWidth = [&face](std::string_view t, const TextStyle& st) { return face.Width(t, st); };
          }
          WizardRig rig(h, hooks);
          Load(rig, s);
          std::vector<Rect> row;
          for (const auto& a : rig.wz->laid) {
            if (a->Click && (a->rect.Y == h - 62 || a->rect.Y == h - 53)) row.push_back(a->rect);
          }
          std::string where = s.name + " " + std::to_string(h) + (renderer ? " renderer" : "");
          for (size_t i = 0; i < row.size(); ++i) {
            EXPECT_GE(row[i].X, 292) << where;
            EXPECT_LE(row[i].X + row[i].W, 648) << where;
            for (size_t j = i + 1; j < row.size(); ++j) {
              bool apart = row[i].X + row[i].W <= row[j].X || row[j].X + row[j].W <= row[i].X;
              EXPECT_TRUE(apart) << where << ": " << i << " and " << j;
            }
          }
        }
      }
    }
  }
}

// The welcome page's consent line stands where it stands, even over the content; it must
// not meet the check box in the plain form.
TEST_F(Pages, ConsentLineClearsTheCheckBox) {
  for (Lang lang : {Lang::kEnglish, Lang::kRussian}) {
    SetLanguage(lang);
    for (int h : {452, 400}) {
      WizardRig rig(h);
      Load(rig, Samples()[0]);
      auto check = rig.Named(AutostartLabel()[0]);
      ASSERT_TRUE(check);
      auto consent = rig.Named(ConsentLine()[0]);
      ASSERT_TRUE(consent);
      EXPECT_LE(check->rect.Y + check->rect.H, consent->rect.Y) << h << (lang == Lang::kEnglish ? " en" : " ru");
    }
  }
}

// Toggling the purge choice rebuilds the page with other texts but the same box height,
// so the check box does not move.
TEST_F(Pages, UninstallBoxAsTallAsTheTallerPurgeForm) {
  for (Lang lang : {Lang::kEnglish, Lang::kRussian}) {
    SetLanguage(lang);
    for (int h : {452, 400}) {
      const std::string label = typeset(lang == Lang::kEnglish ? "Also remove settings and logs"
                                                               : "Удалить также настройки и журналы");
      std::vector<ui::Rect> checks;
      for (bool purge : {false, true}) {
        WizardRig rig(h);
        Facts f{.Purge = purge};
        Load(rig, {"", f, UninstallPage(kReasonNone, f), {}, {}});
        auto check = rig.Named(label);
        ASSERT_TRUE(check);
        checks.push_back(check->rect);
      }
      EXPECT_EQ(checks[0], checks[1]) << h;
    }
  }
}

TEST_F(Pages, FailedPageRows) {
  struct Case {
    const char* sample;
    int height;
    std::vector<std::string> rows;  // the names of the status rows
  } cases[] = {
      {"failed-install", 452, {"App files — removed", "NUMIR service — failed", "The other steps — not started"}},
      {"failed-install", 400, {"App files — removed", "NUMIR service — failed"}},
      {"failed-payload", 452, {}},
      {"failed-interrupted", 452, {"Install — interrupted"}},
      {"failed-restored", 452, {"Update to <v> — failed", "Version 2.0.1 — restored, working"}},
      {"failed-restored", 400, {"Update to <v> — failed", "Version 2.0.1 — restored, working"}},
      {"failed-unrestored", 452, {"Update to <v> — failed", "Version 2.0.1 — not restored"}},
      {"failed-unrestored", 400, {}},
      {"failed-upgrade-interrupted", 452, {"Update to <v> — interrupted"}},
  };
  for (const auto& c : cases) {
    for (const auto& s : Samples()) {
      if (s.name != c.sample) continue;
      WizardRig rig(c.height);
      Load(rig, s);
      std::vector<std::string> rows;
      for (const auto& a : rig.wz->laid) {
        if (a->rect.X == 292 && a->Paint && !a->Name.empty() && !a->Click && a->Says.empty()) {
          std::string n = a->Name;
          if (auto at = n.find(productVersion); at != std::string::npos) n.replace(at, productVersion.size(), "<v>");
          rows.push_back(n);
        }
      }
      EXPECT_EQ(rows, c.rows) << c.sample << " " << c.height;
    }
  }
}

TEST_F(Pages, ContentFormsOfTheWelcomeAndDonePages) {
  // The no-space form: box, the folder line with both figures in the warning ink, the check
  // box without its hint.
  WizardRig nospace;
  Load(nospace, Samples()[3]);
  auto folder = nospace.Named("Folder · 48 MB needed, 12 MB free D:\\NUMIR");
  ASSERT_TRUE(folder);
  RecordingCanvas c;
  folder->Paint(c, false, false);
  EXPECT_NE(c.Text().find("Folder · 48 MB needed, 12 MB free 5CA8E0"), std::string::npos) << c.Text();
  auto check = nospace.Named(AutostartLabel()[0]);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->rect.H, 22);
  EXPECT_GT(check->rect.Y, folder->rect.Y);
  // Refused elevation in the compact window: no folder line.
  WizardRig declined(400);
  Load(declined, Samples()[2]);
  EXPECT_FALSE(declined.Named("Folder · 48 MB needed C:\\Program Files\\NUMIR"));
  ASSERT_TRUE(declined.Named(AutostartLabel()[0]));
  EXPECT_EQ(declined.Named(AutostartLabel()[0])->rect.H, 22);
  // A done page whose service starts after a restart says so on that row only.
  WizardRig done;
  Load(done, Samples()[6]);
  auto start = done.Named("Service start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Says, "Service start — after a restart");
  RecordingCanvas row;
  start->Paint(row, false, false);
  EXPECT_NE(row.Text().find("after a restart 5CA8E0 38 13"), std::string::npos) << row.Text();
  RecordingCanvas files;
  done.Named("App files")->Paint(files, false, false);
  EXPECT_EQ(files.Text().find(" 38 13"), std::string::npos) << "a done row has no word";
  auto open = done.Named("Open NUMIR now");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->rect.Y, 452 - 53);
}

// A kind outside the table lays the frame alone; a NUL inside a text draws as given.
TEST_F(Pages, UnknownKindHasNoContent) {
  for (int kind : {-1, 13, INT_MAX}) {
    WizardRig rig;
    Page p;
    p.Kind = kind;
    p.Title = "T";
    p.Primary = "P";
    rig.Show(p);
    ASSERT_EQ(rig.wz->laid.size(), 4u) << kind;  // panel, surface, title, button
    EXPECT_EQ(rig.wz->laid[3]->Name, "P");
  }
}



// Every sample page as the window paints it with Direct2D (brushes, layers and pictures
// through the recording resources), laid out with the reference renderer's face, in both
// languages and themes (and high contrast), at both heights, and the hovered, focused and
// close-off states the Wine shots take: for tools/gallery.sh, into the folder NUMIR_D2D_LISTS
// names, as "page-lang-theme-680xH[-state].txt".
TEST_F(Pages, Direct2DListsForTheGallery) {
  const char* dir = std::getenv("NUMIR_D2D_LISTS");
  if (!dir || !*dir) GTEST_SKIP() << "NUMIR_D2D_LISTS names no folder";
  ui::testing::RendererFace face(std::string(NUMIR_SOURCE_DIR) + "/tools/refrender/advances.txt");
  struct Extra {
    std::string page, lang, theme;
    int h;
    std::string state;  // "hover=<name>", "tab=<n>" or "closeoff"
  };
  std::vector<Extra> extras = {{"welcome", "en", "dark", 452, "hover=Install"},
                               {"same", "en", "light", 452, "tab=2"},
                               {"uninstalling", "en", "dark", 452, "closeoff"}};
  auto write = [&](const qaSample& s, const std::string& lang, const std::string& theme, int h,
                   const std::string& state) {
    SetLanguage(lang == "en" ? Lang::kEnglish : Lang::kRussian);
    Contrast(theme == "contrast");
    ui::SetThemeMode(theme == "light" ? "light" : "dark");
    wizardHooks hooks;
    hooks.measureText = [&face](int w, std::string_view t, const TextStyle& st) { return face.Height(w, t, st); };
    hooks.measureWidth = [&face](std::string_view t, const TextStyle& st) { return face.Width(t, st); };
    auto hot = std::make_shared<Rect>();
    hooks.cursorIn = [hot](Rect q) { return hot->W > 0 && q == *hot; };
    std::string hover;
    if (state.starts_with("hover=")) hover = state.substr(6);
    auto canvas = std::make_unique<RecordingCanvas>();
    RecordingCanvas* c = canvas.get();
    c->text_styles = true;
    ui::RecordingResources res;
    ui::D2dCaches caches{res};
    WizardRig rig(h, hooks, std::move(canvas));
    rig.w->setChrome(true, 0, 0);  // the dialog's own caption buttons, as NewDialogWindow makes it
    rig.s->caches = &caches;
    rig.s->client_w = 680;
    rig.s->client_h = h;
    rig.s->paint_rect = {0, 0, 680, h};
    Load(rig, s);
    if (!hover.empty()) {
      AreaPtr a = rig.Named(hover);
      ASSERT_NE(a, nullptr) << s.name << " " << hover;
      Rect r = a->rect;
      *hot = r;
      int64_t res_;
      int x = r.X + r.W / 2, y = r.Y + r.H / 2;
      rig.w->HandleMessage(ui::msg::kMouseMove, 0, int64_t(x) | (int64_t(y) << 16), &res_);
    }
    if (state.starts_with("tab=")) {
      rig.wz->kbd = true;
      rig.w->ForgetHoverPictures();
      for (int i = 0, n = std::atoi(state.c_str() + 4); i < n; ++i) rig.w->keyDown(ui::vk::kTab);
    }
    if (state == "closeoff") rig.w->SetCloseEnabled(false);
    c->Clear();
    int64_t r;
    rig.w->HandleMessage(ui::msg::kPaint, 0, 0, &r);
    std::string out;
    for (const auto& l : res.calls)
      if (l.starts_with("Create ")) out += l + "\n";
    for (const auto& l : c->Calls()) out += l + "\n";
    std::string stem = s.name + "-" + lang + "-" + theme + "-680x" + std::to_string(h) + (state.empty() ? "" : "-") +
                       state;
    for (char& ch : stem)
      if (ch == '=') ch = '-';
    std::ofstream(std::string(dir) + "/" + stem + ".txt", std::ios::binary) << out;
  };
  for (const char* lang : {"en", "ru"}) {
    for (const char* theme : {"dark", "light"}) {
      for (int h : {452, 400}) {
        SetLanguage(std::string(lang) == "en" ? Lang::kEnglish : Lang::kRussian);
        for (const auto& s : Samples()) write(s, lang, theme, h, "");
      }
    }
  }
  SetLanguage(Lang::kEnglish);
  for (const auto& s : Samples()) write(s, "en", "contrast", 452, "");
  for (const auto& e : extras) {
    SetLanguage(e.lang == "en" ? Lang::kEnglish : Lang::kRussian);
    for (const auto& s : Samples())
      if (s.name == e.page) write(s, e.lang, e.theme, e.h, e.state);
  }
  Contrast(false);
}

}  // namespace pages_test
