// The notification-area icon's record, popup menus, the time zone offset and the drawn
// tray-state icons: the parts that are plain computation, shared by both builds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/windowsui/canvas.h"
#include "internal/windowsui/shared.h"

namespace numir::windowsui {

// NOTIFYICONDATAW in its full current size, little-endian, 64-bit handles.
inline constexpr size_t kTrayRecordSize = 976;
inline constexpr uint32_t kTrayId = 1;
inline constexpr uint32_t kNifMessage = 0x1, kNifIcon = 0x2, kNifTip = 0x4, kNifInfo = 0x10;
inline constexpr uint32_t kNimAdd = 0, kNimModify = 1, kNimDelete = 2;
inline constexpr uint32_t kNiifUser = 0x4, kNiifNoSound = 0x10, kNiifLargeIcon = 0x20;
inline constexpr size_t kTipUnits = 127, kInfoTitleUnits = 63, kInfoUnits = 255;

struct TrayRecord {
  uintptr_t hwnd = 0;
  uint32_t flags = 0;
  uint32_t callback = 0;
  uintptr_t icon = 0;
  std::u16string tip, info, info_title;  // cut to their limits by Bytes
  uint32_t info_flags = 0;
  uintptr_t balloon_icon = 0;
  std::array<uint8_t, kTrayRecordSize> Bytes() const;
};

// The text as UTF-16 code units; empty when it holds a NUL.
std::u16string utf16(std::string_view text);
// The first n code units.
std::u16string cutUnits(const std::u16string& s, size_t n);

struct MenuItem {
  int ID = 0;
  std::string Text;
  bool Separator = false, Disabled = false, Default = false;
};

// GetTimeZoneInformation's answer to minutes east of UTC, and whether it is known.
std::pair<int, bool> zoneOffsetFrom(uint32_t result, int32_t bias, int32_t standard_bias, int32_t daylight_bias);

// Tray-state icons.
enum TrayState { kTrayOff = 0, kTrayRing = 1, kTrayDot = 2, kTrayWarning = 3 };
struct TrayInks {
  Colorref mark = 0, accent = 0, warning = 0;
  bool operator==(const TrayInks&) const = default;
};
TrayInks trayInks(bool taskbar_dark, bool high_contrast, Colorref window_text);
// The small-icon metric, at least 16.
int traySizeFrom(int metric);
// The polygon (last point repeating the first) moved inwards by d towards its centroid.
std::vector<PointF> shrink(const std::vector<PointF>& pts, double d);
// Draws the state icon of l x l device px on a canvas at scale 1, cleared to bg.
void trayStatePaint(Canvas& c, int l, bool taskbar_dark, bool high_contrast, Colorref window_text, int state,
                    Colorref bg);
// Straight BGRA from the same picture rendered on black and on white.
std::vector<uint8_t> straightFromTwo(const std::vector<uint8_t>& black, const std::vector<uint8_t>& white);
// The GDI fallback's badge: its colour and whether there is one.
std::pair<Colorref, bool> gdiBadge(int state, const TrayInks& inks);

}  // namespace numir::windowsui
