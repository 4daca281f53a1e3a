/*
 * Keeps the colour theme in one atomic word and picks one of two fixed palettes from it. The mode
 * setter and the system-flag setter each replace their own bits and carry the other's over, so a
 * choice of mode does not forget the last system reading. Registry and high-contrast queries go
 * through a reader put together on each call from the platform's functions and an override; the
 * app theme is remembered between syncs, while the taskbar theme and high contrast are asked for
 * anew each time.
 */
#include "internal/windowsui/theme.h"

#include <atomic>
#include <mutex>

namespace numir::windowsui {

namespace {

// The theme state as one value: bits 0-1 the mode (0 system, 1 light, 2 dark), bit 2 the
// system's dark flag. Readers load it whole; writers store it whole.
constexpr uint32_t kModeSystem = 0, kModeLight = 1, kModeDark = 2, kSystemDarkBit = 4;
constexpr uint32_t kThemeStart = kModeSystem | kSystemDarkBit;  // unread system: dark
std::atomic<uint32_t> g_theme{kThemeStart};

std::mutex g_reader_mu;
SystemReader g_reader_override;

// Each function is replaced on its own, so an override of the registry alone keeps the platform's
// high-contrast query. The copy is returned, so callers run it with the mutex released.
SystemReader Reader() {
  std::lock_guard lock(g_reader_mu);
  SystemReader r = PlatformSystemReader();
  if (g_reader_override.personalize_dword) r.personalize_dword = g_reader_override.personalize_dword;
  if (g_reader_override.high_contrast_flags) r.high_contrast_flags = g_reader_override.high_contrast_flags;
  return r;
}

const Palette kLight = {
    0xF8F3F1, 0xFFFFFF, 0xF1E9E6, 0x1F1412, 0x604B45, 0x88726C, 0xFFFFFF, 0xBF3F3A, 0x99322E, 0xFAE9E7,
    0xE8DCD8, 0xDAC9C3, 0x547A1B, 0x005B9A, 0x604B45, 0xBF3F3A, 0x937D76, 0xD8504A, 0xDACCC7, false,
};
const Palette kDark = {
    0x110B0A, 0x1F1614, 0x17100E, 0xF4EBE9, 0xB6A09A, 0x967C75, 0x110B0A, 0xFF948F, 0xF0807A, 0x331D1B,
    0x372623, 0x533833, 0x8CC94F, 0x5CA8E0, 0xB6A09A, 0xFF948F, 0xA28B85, 0xFFA19C, 0x382824, true,
};

}  // namespace

const Palette& LightPalette() { return kLight; }
const Palette& DarkPalette() { return kDark; }

void SetThemeMode(std::string_view mode) {
  uint32_t m = mode == "light" ? kModeLight : mode == "dark" ? kModeDark : kModeSystem;
  uint32_t cur = g_theme.load();
  g_theme.store((cur & kSystemDarkBit) | m);
}

void setSystemDark(bool dark) {
  uint32_t cur = g_theme.load();
  g_theme.store((cur & 3u) | (dark ? kSystemDarkBit : 0));
}

void readSystemDark() {
  auto v = Reader().personalize_dword("AppsUseLightTheme");
  // An unreadable value is stored as light, unlike the dark start value.
  setSystemDark(v.has_value() && *v == 0);
}

void SyncSystemTheme() { readSystemDark(); }

ThemeMode CurrentThemeMode() {
  switch (g_theme.load() & 3u) {
    case kModeLight: return "light";
    case kModeDark: return "dark";
    default: return "system";
  }
}

const Palette* Pal() {
  // One load serves both the mode and the flag, so they belong to the same state.
  uint32_t s = g_theme.load();
  switch (s & 3u) {
    case kModeLight: return &kLight;
    case kModeDark: return &kDark;
    default: return (s & kSystemDarkBit) ? &kDark : &kLight;
  }
}

Colorref Blend(Colorref a, Colorref b, double t) {
  // NaN fails both comparisons and has to be caught here, before the conversion to int.
  if (std::isnan(t) || t <= 0) return a;
  if (t >= 1) return b;
  Colorref out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    // 0.5 makes the cut round to nearest: 0x10 to 0x20 at 0.3 is 20.8, plus 0.5 is 21.3, so 21.
    out |= Colorref(int(ca + (cb - ca) * t + 0.5) & 0xFF) << shift;
  }
  return out;
}

bool HighContrast() {
  auto flags = Reader().high_contrast_flags();
  return flags.has_value() && (*flags & 1u);
}

bool TaskbarDark() {
  auto v = Reader().personalize_dword("SystemUsesLightTheme");
  // Unreadable means dark here, the opposite of the app theme's default.
  return !v.has_value() || *v == 0;
}

void SetSystemReaderForTesting(SystemReader r) {
  std::lock_guard lock(g_reader_mu);
  g_reader_override = std::move(r);
}

void ResetThemeForTesting() { g_theme.store(kThemeStart); }

}  // namespace numir::windowsui
