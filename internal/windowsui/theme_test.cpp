/*
 * Checks the theme state, the palettes and colour mixing against tables, then the start-up list of
 * libraries and the automation switch. Tests that touch the theme state install a fake registry,
 * which replaces the process-wide system reader and resets the theme both when it is made and when
 * it goes, so one test's state does not reach the next. The start-up test swaps the library loader
 * in the same way, for one that records each load and refuses it.
 */
#include "internal/windowsui/theme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "internal/windowsdll/windowsdll.h"
#include "internal/windowsui/startup.h"

namespace theme_test {
using namespace numir::windowsui;

// A registry of our own for the Personalize key; a missing name is unreadable.
struct FakeRegistry {
  // High-contrast flags share this map under "hc", a name the theme does not look up in the
  // registry.
  std::map<std::string, uint32_t> values;
  FakeRegistry() {
    SystemReader r;
    // Both lambdas hold this object's address, so it must not move or be copied while its reader
    // is installed. The destructor takes the reader out before the map is destroyed.
    r.personalize_dword = [this](std::string_view name) -> std::optional<uint32_t> {
      auto it = values.find(std::string(name));
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    r.high_contrast_flags = [this]() -> std::optional<uint32_t> {
      auto it = values.find("hc");
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    SetSystemReaderForTesting(r);
    ResetThemeForTesting();
  }
  ~FakeRegistry() {
    SetSystemReaderForTesting({});
    ResetThemeForTesting();
  }
};

TEST(ThemeTest, SystemModeIsDarkBeforeAnyRegistryRead) {
  FakeRegistry reg;
  EXPECT_EQ(CurrentThemeMode(), "system");
  EXPECT_TRUE(Pal()->Dark);
  // Compares addresses: the pointer leads to the shared constant, not to a copy.
  EXPECT_EQ(Pal(), &DarkPalette());
}

TEST(ThemeTest, ModesAndTheSystemFlag) {
  FakeRegistry reg;
  reg.values["AppsUseLightTheme"] = 1;
  // Needed because the reset leaves the system flag dark; without it the "system" rows would
  // expect light and get dark.
  SyncSystemTheme();  // system light
  struct Case {
    const char* mode;
    const char* stored;
    bool dark;
  };
  // The mode is matched exactly: another case, a trailing space or an empty text all fall back to
  // "system".
  const Case cases[] = {
      {"dark", "dark", true},      {"light", "light", false}, {"system", "system", false},
      {"Dark", "system", false},   {"", "system", false},     {"DARK ", "system", false},
  };
  for (const auto& c : cases) {
    SetThemeMode(c.mode);
    EXPECT_EQ(CurrentThemeMode(), c.stored) << c.mode;
    EXPECT_EQ(Pal()->Dark, c.dark) << c.mode;
  }
  // Switching back from "dark" to "system" follows the last reading, not the start value.
  SetThemeMode("dark");
  // Written while "dark" is in force, so it shows only after the switch back; the flag is kept
  // beside the mode.
  setSystemDark(false);
  SetThemeMode("system");
  EXPECT_FALSE(Pal()->Dark);
}

TEST(ThemeTest, RegistryReadings) {
  struct Case {
    const char* name;
    std::map<std::string, uint32_t> values;
    bool system_dark, taskbar_dark, high_contrast;
  };
  const Case cases[] = {
      {"nothing readable: light apps, dark taskbar", {}, false, true, false},
      {"dark apps, light taskbar", {{"AppsUseLightTheme", 0}, {"SystemUsesLightTheme", 1}}, true, false, false},
      {"light apps, dark taskbar", {{"AppsUseLightTheme", 1}, {"SystemUsesLightTheme", 0}}, false, true, false},
      {"any non-zero value is light", {{"AppsUseLightTheme", 7}, {"SystemUsesLightTheme", 2}}, false, false, false},
      {"high contrast on", {{"hc", 1}}, false, true, true},
      {"other high-contrast flags", {{"hc", 0xFE}}, false, true, false},
  };
  for (const auto& c : cases) {
    // A new registry for each row puts the mode back to "system", so the palette shows the flag
    // just read. The first row therefore starts dark and proves that a failed read turns it light.
    FakeRegistry reg;
    reg.values = c.values;
    readSystemDark();
    EXPECT_EQ(Pal()->Dark, c.system_dark) << c.name;
    EXPECT_EQ(TaskbarDark(), c.taskbar_dark) << c.name;
    EXPECT_EQ(HighContrast(), c.high_contrast) << c.name;
  }
}

TEST(ThemeTest, PalettesAreByteExact) {
  const Palette& l = LightPalette();
  const Palette& d = DarkPalette();
  const uint32_t light[19] = {0xF8F3F1, 0xFFFFFF, 0xF1E9E6, 0x1F1412, 0x604B45, 0x88726C, 0xFFFFFF,
                              0xBF3F3A, 0x99322E, 0xFAE9E7, 0xE8DCD8, 0xDAC9C3, 0x547A1B, 0x005B9A,
                              0x604B45, 0xBF3F3A, 0x937D76, 0xD8504A, 0xDACCC7};
  const uint32_t dark[19] = {0x110B0A, 0x1F1614, 0x17100E, 0xF4EBE9, 0xB6A09A, 0x967C75, 0x110B0A,
                             0xFF948F, 0xF0807A, 0x331D1B, 0x372623, 0x533833, 0x8CC94F, 0x5CA8E0,
                             0xB6A09A, 0xFF948F, 0xA28B85, 0xFFA19C, 0x382824};
  // Lists the colours in the order the struct declares them. The palettes are filled by position,
  // so two swapped entries would show up here.
  auto fields = [](const Palette& p) {
    return std::vector<uint32_t>{p.Surface,        p.SurfaceRaised, p.SurfaceSunken,  p.TextPrimary,
                                 p.TextSecondary,  p.TextTertiary,  p.TextOnAccent,   p.Accent,
                                 p.AccentPressed,  p.AccentSoft,    p.Outline,        p.OutlineStrong,
                                 p.StateProtected, p.StateWarning,  p.StateNeutral,   p.StateAsk,
                                 p.PathDirect,     p.PathNumir,     p.PathDead};
  };
  EXPECT_EQ(fields(l), std::vector<uint32_t>(light, light + 19));
  EXPECT_EQ(fields(d), std::vector<uint32_t>(dark, dark + 19));
  EXPECT_FALSE(l.Dark);
  EXPECT_TRUE(d.Dark);
}

TEST(BlendTest, Table) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    Colorref a, b;
    double t;
    Colorref want;
  };
  // The high bytes 0xAB and 0xCD tell an input passed through whole from a mixed colour, whose
  // high byte is zero.
  const Case cases[] = {
      {0x000000, 0xFFFFFF, 0.5, 0x808080},
      {0x000000, 0xFFFFFF, 0.25, 0x404040},  // 63.75 + 0.5 truncates to 64
      {0x0000FF, 0x00FF00, 0.5, 0x008080},    // each channel on its own
      {0xAB123456, 0xCD654321, 0, 0xAB123456},  // t <= 0: a unchanged, high byte included
      {0xAB123456, 0xCD654321, -3, 0xAB123456},
      {0xAB123456, 0xCD654321, 1, 0xCD654321},  // t >= 1: b unchanged
      {0xAB123456, 0xCD654321, 7, 0xCD654321},
      {0x110B0A, 0xFFFFFF, nan, 0x110B0A},     // NaN: a
      {0x110B0A, 0xFFFFFF, -inf, 0x110B0A},
      {0x110B0A, 0xFFFFFF, inf, 0xFFFFFF},
      {0xFF000000, 0x00FFFFFF, 0.5, 0x808080},  // blended results have a zero high byte
  };
  for (const auto& c : cases) EXPECT_EQ(Blend(c.a, c.b, c.t), c.want) << std::hex << c.a << " " << c.b << " " << c.t;
}

struct LoaderWatch {
  std::vector<std::string> loads;
  LoaderWatch() {
    numir::windowsdll::Loader l;
    // A load during start-up is noted by path and answered with null, so nothing real gets loaded.
    l.load = [this](const std::string& p) -> void* {
      loads.push_back(p);
      return nullptr;
    };
    l.proc = [](void*, const char*) -> void* { return nullptr; };
    numir::windowsdll::SetLoaderForTesting(l);
  }
  ~LoaderWatch() { numir::windowsdll::SetLoaderForTesting({}); }
};

TEST(StartupTest, NamesEveryLibraryAndLoadsNone) {
  LoaderWatch w;
  Startup();
  // The second call shows that repeating the start-up loads nothing either.
  Startup();
  const auto& libs = SystemLibraries();
  ASSERT_EQ(libs.size(), 9u);
  for (const auto& l : libs) {
    // Each path must begin with the system directory, so a bare file name would fail here.
    EXPECT_TRUE(l.dll.Path().starts_with(numir::windowsdll::SystemDirectory())) << l.dll.Path();
    EXPECT_FALSE(l.procs.empty());
  }
  EXPECT_TRUE(w.loads.empty());
}

TEST(StartupTest, OnlyTheSingleCharacterOneTurnsAutomationOff) {
  // Unset and empty are separate inputs with the same answer. "11" and the two padded texts rule
  // out a prefix match and trimming.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},          {std::nullopt, false}, {"", false},  {"true", false},
      {"1 ", false},        {" 1", false},         {"0", false}, {"11", false},
  };
  // Quotes around the value make a stray space visible in a failure and tell "" from unset.
  for (const auto& [v, off] : cases) EXPECT_EQ(AutomationOffFor(v), off) << (v ? "\"" + *v + "\"" : "unset");
}

}  // namespace theme_test
