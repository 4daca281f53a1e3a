// The process's colour theme: the mode the program chose, the system's light or dark app
// theme, the two fixed palettes and colour mixing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/windowsui/shared.h"

namespace numir::windowsui {

using ThemeMode = std::string;

struct Palette {
  Colorref Surface, SurfaceRaised, SurfaceSunken;
  Colorref TextPrimary, TextSecondary, TextTertiary, TextOnAccent;
  Colorref Accent, AccentPressed, AccentSoft;
  Colorref Outline, OutlineStrong;
  Colorref StateProtected, StateWarning, StateNeutral, StateAsk;
  Colorref PathDirect, PathNumir, PathDead;
  bool Dark;
};

const Palette& LightPalette();
const Palette& DarkPalette();

void SetThemeMode(std::string_view mode);
void setSystemDark(bool dark);
void readSystemDark();
void SyncSystemTheme();
ThemeMode CurrentThemeMode();
const Palette* Pal();
Colorref Blend(Colorref a, Colorref b, double t);
bool HighContrast();
bool TaskbarDark();

// What the theme reads of the system; the process uses the real registry and settings.
struct SystemReader {
  // A REG_DWORD under the current user's Personalize key; empty when it cannot be read.
  std::function<std::optional<uint32_t>(std::string_view value)> personalize_dword;
  // The flags of the high-contrast query; empty when the query fails.
  std::function<std::optional<uint32_t>()> high_contrast_flags;
};
SystemReader PlatformSystemReader();
void SetSystemReaderForTesting(SystemReader r);  // empty functions restore the platform's
// Back to the start-up value {"system", dark}.
void ResetThemeForTesting();

}  // namespace numir::windowsui
