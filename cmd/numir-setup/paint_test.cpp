/*
 * Checks the painting kit by drawing on a RecordingCanvas, which keeps each call as a line of
 * text, and comparing those lines with the expected ones. The Kit fixture puts its own contrast
 * flag, system colours and manual clock behind the kit's system hooks, starts in the dark theme
 * and restores both afterwards. Tests then switch theme or contrast and paint again. Colours in
 * the expected text are in COLORREF order, so blue comes first. Widths, clamps and dot counts are
 * worked out by hand from the kit's constants.
 */
#include "cmd/numir-setup/paint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cmd/numir-setup/text.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace paint_test {

using namespace numir::setup;
using numir::base::ManualClock;
using numir::base::Millisecond;
using numir::windowsui::RecordingCanvas;

// A system whose high-contrast answer and colours the test sets, on a manual clock.
struct Kit : ::testing::Test {
  ManualClock clock;
  bool contrast = false;
  // Counts how often the kit really asks, which shows whether the cache was used.
  int asked = 0;
  // The roles use distinct colours, apart from the highlight text, which equals the window, so a
  // mixed-up index shows in the result. An index missing here makes at() throw.
  std::map<int, Colorref> colours = {{kColorWindow, 0x000000},     {kColorWindowText, 0xFFFFFF},
                                     {kColorHighlight, 0x00FFFF},  {kColorHighlightText, 0x000000},
                                     {kColorGrayText, 0x00FF00},   {kColorHotLight, 0xFFFF00}};
  void SetUp() override {
    numir::windowsui::SetThemeMode("dark");
    // Installing the hooks also clears the cached answer, so one test's contrast setting does not
    // reach the next.
    SetPaintSystemForTesting({[this] {
                                ++asked;
                                return contrast;
                              },
                              [this](int i) { return colours.at(i); }, &clock});
  }
  void TearDown() override {
    // The hooks capture this fixture and point to its clock, so they have to be removed before it
    // is destroyed.
    SetPaintSystemForTesting({});
    numir::windowsui::ResetThemeForTesting();
  }
  void HighContrastOn() {
    contrast = true;
    // 600 ms is past the 500 ms for which an answer is kept; without the step, highContrast()
    // could still return the old one.
    clock.Advance(600 * Millisecond);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(highContrast());
  }
  // The recorded calls that start with the prefix.
  static std::vector<std::string> With(const RecordingCanvas& c, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& call : c.Calls()) {
      // Matches at position 0 only. A trailing space in the prefix narrows it to one call name:
      // "Circle " leaves out CircleStroke.
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
  }
};

// Goes through the palette by member pointers, so one row covers a role in both themes. The
// record's 0x0A0B11, for example, must come out as 0x110B0A. The end checks that pp() follows a
// change of theme mode without any reset.
TEST_F(Kit, PalettesSwapEveryColourToColorref) {
  struct Case {
    const char* name;
    Colorref Palette::*field;
    Colorref dark, light;
  } cases[] = {
      {"Surface", &Palette::Surface, 0x110B0A, 0xF8F3F1},
      {"SurfaceRaised", &Palette::SurfaceRaised, 0x281D1A, 0xFFFFFF},
      {"SurfaceSunken", &Palette::SurfaceSunken, 0x17100E, 0xF1E9E6},
      {"TextPrimary", &Palette::TextPrimary, 0xF4EBE9, 0x1F1412},
      {"TextSecondary", &Palette::TextSecondary, 0xB6A09A, 0x604B45},
      {"TextTertiary", &Palette::TextTertiary, 0xA0867F, 0x7C6660},
      {"TextOnAccent", &Palette::TextOnAccent, 0x110B0A, 0xFFFFFF},
      {"Accent", &Palette::Accent, 0xFF948F, 0xBF3F3A},
      {"AccentPressed", &Palette::AccentPressed, 0xFF948F, 0xBF3F3A},
      {"AccentSoft", &Palette::AccentSoft, 0x281D1A, 0xFFFFFF},
      {"Outline", &Palette::Outline, 0x372623, 0xE8DCD8},
      {"OutlineStrong", &Palette::OutlineStrong, 0x533833, 0xDAC9C3},
      {"StateProtected", &Palette::StateProtected, 0x8CC94F, 0x547A1B},
      {"StateWarning", &Palette::StateWarning, 0x5CA8E0, 0x00528A},
      {"StateNeutral", &Palette::StateNeutral, 0xB6A09A, 0x604B45},
      {"StateAsk", &Palette::StateAsk, 0xFF948F, 0xBF3F3A},
      {"PathDirect", &Palette::PathDirect, 0xA28B85, 0x937D76},
      {"PathNumir", &Palette::PathNumir, 0xFFA19C, 0xD8504A},
      {"PathDead", &Palette::PathDead, 0x86716B, 0x98847D},
  };
  Palette dark = palFrom(darkTheme()), light = palFrom(lightTheme());
  EXPECT_TRUE(dark.Dark);
  EXPECT_FALSE(light.Dark);
  for (const auto& c : cases) {
    EXPECT_EQ(dark.*c.field, c.dark) << c.name;
    EXPECT_EQ(light.*c.field, c.light) << c.name;
  }
  EXPECT_EQ(pp().Surface, 0x110B0Au);
  numir::windowsui::SetThemeMode("light");
  EXPECT_EQ(pp().Surface, 0xF8F3F1u);
}

// Dark is told by the luminance of the window colour, red being its low byte.
TEST_F(Kit, HighContrastPaletteFromSystemColours) {
  HighContrastOn();
  Palette p = pp();
  EXPECT_EQ(p.Surface, 0x000000u);
  EXPECT_EQ(p.AccentSoft, 0x000000u);
  EXPECT_EQ(p.TextPrimary, 0xFFFFFFu);
  EXPECT_EQ(p.StateWarning, 0xFFFFFFu);
  EXPECT_EQ(p.PathDirect, 0xFFFFFFu);
  EXPECT_EQ(p.Accent, 0x00FFFFu);
  EXPECT_EQ(p.PathNumir, 0x00FFFFu);
  EXPECT_EQ(p.TextOnAccent, 0x000000u);
  EXPECT_EQ(p.PathDead, 0x00FF00u);
  EXPECT_EQ(linkInk(), 0xFFFF00u);
  EXPECT_EQ(dim(), 0x00FF00u);
  struct Case {
    Colorref window;
    bool dark;
  } cases[] = {{0x000000, true}, {0xFFFFFF, false}, {0x0000FF, true},  // pure red: 0.21
               {0xFF0000, true},                                        // pure blue: 0.07
               {0x00FF00, false},                                       // pure green: 0.72
               {0x00B0FF, false}};                                      // red 255, green 176: 0.71
  for (const auto& c : cases) {
    // The contrast answer is still cached at this point, but the colours are not, so each new
    // window colour takes effect without moving the clock.
    colours[kColorWindow] = c.window;
    EXPECT_EQ(pp().Dark, c.dark) << std::hex << c.window;
  }
}

TEST_F(Kit, HighContrastAsksAtMostEveryHalfSecond) {
  // The reset time is 0, so this first call asks only because the manual clock already reads more
  // than 500 ms.
  EXPECT_FALSE(highContrast());
  EXPECT_EQ(asked, 1);
  contrast = true;
  clock.Advance(500 * Millisecond);
  EXPECT_FALSE(highContrast()) << "500 ms is not more than 500 ms";
  EXPECT_EQ(asked, 1);
  clock.Advance(Millisecond);
  EXPECT_TRUE(highContrast());
  EXPECT_EQ(asked, 2);
  // The clock stands still here, so twenty further calls must all come from the cache.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(highContrast());
  EXPECT_EQ(asked, 2);
}

// Size 100 turns the width shares into whole numbers: four capitals give 4 × 0.66 × 100 = 264. The
// Cyrillic and accented cases also check the decoding, since a two-byte letter counted twice would
// come out too wide.
TEST_F(Kit, TextWidthEstimate) {
  struct Case {
    const char* text;
    int size;
    bool bold;
    int want;
  } cases[] = {
      {"", 13, false, 0},
      {" ", 100, false, 28},
      {"!,.:il«»…", 100, false, 288},  // nine narrow ones
      {"AZЖÉ", 100, false, 264},
      {"09", 100, false, 110},
      {"aжq", 100, false, 162},
      {"ab", 10, false, 11},      // 10.8 rounds up
      {"ab", 10, true, 12},       // 11.34
      {"done", 13, false, 29},    // 28.08
      {"не удалось", 13, false, 67},  // 66.82
  };
  for (const auto& c : cases) EXPECT_EQ(textW(c.text, c.size, c.bold), c.want) << c.text;
}

// The row is 360 wide and starts at 300, so labels begin at 332 and side texts end at 660. In the
// recorded text, the last two numbers are the alignment flags and the font size. F4EBE9 is the
// primary ink, A0867F the quiet one and 5CA8E0 the warning colour.
TEST_F(Kit, StepLineSideTextWidthAndInks) {
  struct Case {
    const char* name;
    int state;
    std::string side;
    std::string want_label, want_side;
  } cases[] = {
      // textW("done") = 29: 6 × 29 / 5 + 12 = 46, so 96.
      {"short side", kStepDone, "done", "Text 332 10 224 30 App files F4EBE9 36 14",
       "Text 564 10 96 30 done A0867F 38 13"},
      {"no side", kWaiting, "", "Text 332 10 328 30 App files A0867F 36 14", ""},
      // textW of 20 "m" at 13 = 141: 6 × 141 / 5 + 12 = 181.
      {"long side", kStepFailed, "mmmmmmmmmmmmmmmmmmmm", "Text 332 10 139 30 App files F4EBE9 36 14",
       "Text 479 10 181 30 mmmmmmmmmmmmmmmmmmmm 5CA8E0 38 13"},
      {"removed", kRemoved, "removed", "Text 332 10 224 30 App files A0867F 36 14",
       "Text 564 10 96 30 removed A0867F 38 13"},
      {"not started", kNotStarted, "x", "Text 332 10 224 30 App files A0867F 36 14",
       "Text 564 10 96 30 x A0867F 38 13"},
  };
  for (const auto& c : cases) {
    RecordingCanvas rc;
    stepLine(rc, {300, 10, 360, 30}, "App files", c.state, c.side);
    auto texts = With(rc, "Text ");
    // The failed marker is itself a text, the exclamation mark, and is drawn before the label. It
    // is checked and removed here so that the indexes below fit every case.
    if (c.state == kStepFailed) {
      ASSERT_EQ(texts.size(), 3u) << c.name;
      EXPECT_EQ(texts[0], "Text 300 10 20 30 ! 5CA8E0 37 12") << c.name;
      texts.erase(texts.begin());
    }
    ASSERT_EQ(texts.size(), c.side.empty() ? 1u : 2u) << c.name;
    EXPECT_EQ(texts[0], c.want_label) << c.name;
    if (!c.side.empty()) {
      EXPECT_EQ(texts[1], c.want_side) << c.name;
    }
  }
}

// Light boxes are outlined, dark ones are not; high contrast outlines every box, enabled
// button and empty check box with 2 px and leaves a disabled button at 1 px.
TEST_F(Kit, OutlinesPerTheme) {
  RecordingCanvas dark;
  box(dark, {292, 100, 356, 60}, "", "text", false, 0);
  // The dash stands for a call with no outline. The ground is the first call of box(), so front()
  // finds it.
  EXPECT_EQ(dark.Calls().front(), "RoundRect 292 100 356 60 12 281D1A -");
  numir::windowsui::SetThemeMode("light");
  RecordingCanvas light;
  box(light, {292, 100, 356, 60}, "", "text", false, 0);
  EXPECT_EQ(light.Calls().front(), "RoundRect 292 100 356 60 12 FFFFFF E8DCD8");
  // The padding is 16 at the sides and 12 at the top: 292 + 16 = 308, 356 − 32 = 324 and 60 − 12 =
  // 48.
  EXPECT_EQ(With(light, "Text "), std::vector<std::string>{"Text 308 112 324 48 text 604B45 16 13"});
  RecordingCanvas headed;
  box(headed, {292, 100, 356, 80}, "Head", "text", false, 20);
  // The body starts at 100 + 20 + 14 = 134, and 80 − 34 = 46 is left for it.
  EXPECT_EQ(With(headed, "Text "), (std::vector<std::string>{"Text 308 112 324 20 Head 1F1412 16 14",
                                                           "Text 308 134 324 46 text 604B45 16 13"}));

  HighContrastOn();
  RecordingCanvas hc;
  box(hc, {292, 100, 356, 60}, "", "t", false, 0);
  paintButton(hc, {500, 390, 96, 40}, "Install", 0, false, false, false);
  paintCheck(hc, 293, 300, false);
  paintCheck(hc, 293, 330, true);
  paintButton(hc, {400, 390, 96, 40}, "Off", 1, false, false, true);
  // Five controls give four strokes, because the ticked box is drawn with a fill and no outline.
  // The disabled button has the grey text colour and width 1.
  EXPECT_EQ(With(hc, "RRectStroke"),
            (std::vector<std::string>{"RRectStroke 292 100 356 60 12 FFFFFF 1 2", "RRectStroke 500 390 96 40 12 FFFFFF 1 2",
                                      "RRectStroke 293 300 18 18 4 FFFFFF 1 2",
                                      "RRectStroke 400 390 96 40 12 00FF00 1 1"}));
}

TEST_F(Kit, PlateStaysDarkInEveryTheme) {
  for (const char* mode : {"dark", "light"}) {
    numir::windowsui::SetThemeMode(mode);
    RecordingCanvas rc;
    plate(rc, {173, 85, 46, 46}, false);
    // 46 × 0.22 = 10.12: radius 10.
    EXPECT_EQ(rc.Calls().front().substr(0, 32), "RoundRect 173 85 46 46 10 110B0A") << mode;
  }
}

// The route's ends: the tunnel line of mode 1 reaches at least 4 %, the solid part of
// mode 7 runs from 96 % down to 6 %.
TEST_F(Kit, PanelRouteClamps) {
  panelGeom g = panelFor(452);
  // The last point of "StrokeA x,y ... x,y colour a w dash gap".
  auto end_of = [](const std::string& call) {
    std::vector<std::string> words;
    for (size_t at = 0; at != std::string::npos;) {
      size_t next = call.find(' ', at);
      words.push_back(call.substr(at, next == std::string::npos ? next : next - at));
      at = next == std::string::npos ? next : next + 1;
    }
    // Five words follow the points: colour, alpha, width, dash and gap. The sixth from the end is
    // therefore the last point.
    const std::string& last = words[words.size() - 6];
    size_t comma = last.find(',');
    return PointF{std::stod(last.substr(0, comma)), std::stod(last.substr(comma + 1))};
  };
  struct Case {
    int mode;
    // t is where the tunnel line should end. Mode 7 counts down, so progress 0 ends at 0.96 and
    // progress 1 at 0.06.
    double progress, t;
  } cases[] = {{1, 0, 0.04}, {1, -3, 0.04}, {1, 0.5, 0.5}, {1, 9, 1}, {6, 0, 0.04},
               {7, 0, 0.96}, {7, 1, 0.06}, {7, 0.5, 0.5}};
  for (const auto& c : cases) {
    RecordingCanvas rc;
    paintPanel(rc, 452, c.mode, c.progress);
    auto strokes = With(rc, "StrokeA");
    std::vector<std::string> tunnel;
    for (const auto& s : strokes) {
      // FFA19C is the dark theme's PathNumir. The dashed route has another colour, so just the
      // tunnel line is left; mode 2 would give three such strokes and is not among the cases.
      if (s.find(" FFA19C ") != std::string::npos) tunnel.push_back(s);
    }
    ASSERT_EQ(tunnel.size(), 1u) << c.mode << " " << c.progress;
    PointF got = end_of(tunnel[0]), want = g.at(c.t);
    EXPECT_NEAR(got.X, want.X, 1e-6) << c.mode << " " << c.progress;
    EXPECT_NEAR(got.Y, want.Y, 1e-6) << c.mode << " " << c.progress;
  }
}

TEST_F(Kit, PanelDotsAndCometTail) {
  const auto& dots = panelDots();
  ASSERT_EQ(dots.size(), 702u);
  int strong = 0;
  for (const auto& d : dots) {
    EXPECT_GE(d[0], -1.4f);
    EXPECT_LE(d[0], 261.2f);
    EXPECT_GE(d[1], 40.f);
    EXPECT_LE(d[1], 416.5f);
    EXPECT_GE(d[2], 0.014f);
    EXPECT_LE(d[2], 0.701f);
    // Counts the dots at or above the cut used under high contrast. The one ranked last among them
    // sits exactly on 0.3.
    strong += d[2] >= 0.3f;
  }
  EXPECT_EQ(strong, 628);
  for (int h : {452, 400}) {
    RecordingCanvas rc;
    // Mode 8 draws no route, comet or glow, which leaves the map with only the end circles around
    // it. Those have other radii, so the search for 1.42 counts dots alone.
    paintPanel(rc, h, 8, 0);
    int want = 0;
    for (const auto& d : dots) want += d[1] <= h - 2;
    int got = 0;
    for (const auto& call : With(rc, "Circle ")) got += call.find(" 1.42 ") != std::string::npos;
    EXPECT_EQ(got, want) << h;
    if (h == 400) {
      EXPECT_LT(want, 702) << "the two lowest rows go";
    }
  }
  panelGeom g = panelFor(452);
  struct Case {
    double t;
    // The number of tail circles. At 0.08 the first eleven steps fall before the start of the
    // curve, leaving 12; at 0 only the last step, right at the head, is left.
    size_t tail;
  } cases[] = {{0.5, 23}, {0.16, 23}, {0.08, 12}, {0, 1}};
  for (const auto& c : cases) {
    RecordingCanvas rc;
    comet(rc, g, c.t);
    // The two extra calls are the halo and the core of the head.
    EXPECT_EQ(rc.Calls().size(), c.tail + 2) << c.t;
  }
  HighContrastOn();
  RecordingCanvas hc;
  comet(hc, g, 0.5);
  // High contrast replaces the tail and head with a single dot.
  EXPECT_EQ(hc.Calls().size(), 1u);
}

}  // namespace paint_test
