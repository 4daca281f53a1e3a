/*
 * Turns tray values into the exact bytes, offsets, colours and drawing calls the window code
 * needs, without calling the system itself. A record is laid out by fixed byte offsets; texts
 * become UTF-16 first and are cut to their fields. The state icon is the program's mark with a
 * badge in the lower right corner, painted in inks chosen from the taskbar theme and high
 * contrast. Rendering that picture on black and on white lets the pixel function work out its
 * transparency.
 */
#include "internal/windowsui/tray.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/base/encoding.h"

namespace numir::windowsui {

namespace {
// Low byte first whatever the host's order: 976 is 0x3D0 and is written D0 03 00 00.
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = uint8_t(v >> (8 * i));
}
// Copies at most units code units, leaving the field's terminating zero.
void PutText(uint8_t* at, const std::u16string& s, size_t units) {
  size_t n = std::min(s.size(), units);
  for (size_t i = 0; i < n; ++i) {
    at[2 * i] = uint8_t(s[i]);
    at[2 * i + 1] = uint8_t(s[i] >> 8);
  }
}
}  // namespace

std::array<uint8_t, kTrayRecordSize> TrayRecord::Bytes() const {
  // The zero fill matters: it supplies the text terminators, the padding and the fields not
  // written below.
  std::array<uint8_t, kTrayRecordSize> b{};
  Put32(&b[0], uint32_t(kTrayRecordSize));
  Put64(&b[8], hwnd);
  Put32(&b[16], kTrayId);
  Put32(&b[20], flags);
  Put32(&b[24], callback);
  Put64(&b[32], icon);
  // The tip's 128 units fill bytes 40 to 295. At most 127 are copied, so the last two bytes stay
  // zero.
  PutText(&b[40], tip, kTipUnits);
  PutText(&b[304], info, kInfoUnits);
  PutText(&b[820], info_title, kInfoTitleUnits);
  Put32(&b[948], info_flags);
  Put64(&b[968], balloon_icon);
  return b;
}

std::u16string utf16(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  return base::UTF8ToUTF16(text);
}

std::u16string cutUnits(const std::u16string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

std::pair<int, bool> zoneOffsetFrom(uint32_t result, int32_t bias, int32_t standard_bias, int32_t daylight_bias) {
  int64_t sum;
  switch (result) {
    case 0: sum = bias; break;
    case 1: sum = int64_t(bias) + standard_bias; break;
    case 2: sum = int64_t(bias) + daylight_bias; break;
    default: return {0, false};
  }
  // The bias counts minutes west, hence the sign change. The 64-bit sum keeps INT32_MIN from
  // overflowing when negated; it clamps to INT32_MAX.
  return {int(std::clamp<int64_t>(-sum, INT32_MIN, INT32_MAX)), true};
}

TrayInks trayInks(bool taskbar_dark, bool high_contrast, Colorref window_text) {
  if (high_contrast) return {window_text, window_text, window_text};
  if (taskbar_dark) return {0xD2BDB7, 0xFF948F, 0x5CA8E0};
  return {0x604B45, 0xBF3F3A, 0x005B9A};
}

int traySizeFrom(int metric) { return std::max(16, metric); }

std::vector<PointF> shrink(const std::vector<PointF>& pts, double d) {
  if (pts.size() < 2) return pts;
  double cx = 0, cy = 0;
  // The closing point repeats the first and would weigh twice in the centroid.
  size_t n = pts.size() - 1;
  for (size_t i = 0; i < n; ++i) cx += pts[i].X, cy += pts[i].Y;
  cx /= double(n);
  cy /= double(n);
  std::vector<PointF> out;
  out.reserve(pts.size());
  for (const auto& p : pts) {
    double r = std::hypot(p.X - cx, p.Y - cy);
    if (!(r > 0)) {
      out.push_back(p);
      continue;
    }
    // For a corner 4 away and d = 1, k is 0.75 and it ends 3 away. A d above r makes k negative
    // and carries the point past the centroid.
    double k = 1 - d / r;
    out.push_back({cx + (p.X - cx) * k, cy + (p.Y - cy) * k});
  }
  return out;
}

void trayStatePaint(Canvas& c, int l, bool taskbar_dark, bool high_contrast, Colorref window_text, int state,
                    Colorref bg) {
  c.Fill(0, 0, l, l, bg);
  double m = l / 80.0;
  // The bracket is the rounding error of 36 * m. At l = 16 that is 7 - 7.2 = -0.2, and -3.6 - 0.2
  // + 0.5 = -3.3 is cut to -3.
  int bx = int(std::trunc(-18 * m + (std::trunc(36 * m + 0.5) - 36 * m) + 0.5));
  int by = int(std::trunc(-12 * m + (std::trunc(68 * m + 0.5) - 68 * m) + 0.5));
  int bw = int(std::trunc(108 * m + 0.5));
  TrayInks inks = trayInks(taskbar_dark, high_contrast, window_text);
  Colorref first = inks.mark, second = inks.accent;
  if (state == kTrayOff && !high_contrast) first = second = taskbar_dark ? 0xA28B85 : 0x937D76;
  c.Mark({bx, by, bw, bw}, first, second);
  // The badge is v wide and touches the right and bottom edges: at l = 16, A is 3.5 and B is 12.5.
  double v = l < 24 ? 7 : l < 32 ? 9 : 12;
  double A = v / 2, B = l - A;
  switch (state) {
    case kTrayRing:
      // The wider background disc goes first and clears a gap between mark and badge; painted
      // later it would cover the badge.
      c.Dot(B, B, A + 1, bg);
      c.Dot(B, B, A - 0.5, inks.accent);
      c.Dot(B, B, A - 0.5 - (l < 24 ? 1.2 : 2), bg);
      break;
    case kTrayDot:
      c.Dot(B, B, A + 1, bg);
      c.Dot(B, B, A - 0.5, inks.accent);
      break;
    case kTrayWarning: {
      double C = l - v - 0.5, D = l - 0.5, E = B - 0.5;
      std::vector<PointF> tri = {{C, D}, {D, D}, {E, C}, {C, D}};
      c.Stroke(tri, bg, 2.5 + A, 0, 0);
      c.Stroke(shrink(tri, 0.18 * v), inks.warning, 0.42 * v, 0, 0);
      if (l >= 24) {
        c.Stroke({{E, l - 0.66 * v}, {E, l - 0.36 * v}}, bg, l / 24.0, 0, 0);
        c.Dot(E, l - 0.2 * v, l / 40.0, bg);
      }
      break;
    }
    default:
      break;
  }
}

std::vector<uint8_t> straightFromTwo(const std::vector<uint8_t>& black, const std::vector<uint8_t>& white) {
  size_t n = std::min(black.size(), white.size()) / 4 * 4;
  std::vector<uint8_t> out(n, 0);
  for (size_t i = 0; i < n; i += 4) {
    int sum = 0;
    // The more a pixel covers, the less its two renderings differ: 0 on black and 128 on white
    // gives 127 per channel. A negative difference counts as 0.
    for (int k = 0; k < 3; ++k) sum += 255 - std::max(0, int(white[i + k]) - int(black[i + k]));
    int a = std::min(255, sum / 3);
    // A transparent pixel keeps its zeros, and the division below is spared a zero.
    if (a == 0) continue;
    // The quotient can pass 255, as 128 * 255 / 127 = 257 does, and would wrap in a byte without
    // the limit.
    for (int k = 0; k < 3; ++k) out[i + k] = uint8_t(std::min(255, int(black[i + k]) * 255 / a));
    out[i + 3] = uint8_t(a);
  }
  return out;
}

std::pair<Colorref, bool> gdiBadge(int state, const TrayInks& inks) {
  // The off state ends up with the accent too, so the colour means something only when the flag is
  // true.
  Colorref c = state == kTrayRing ? inks.mark : state == kTrayWarning ? inks.warning : inks.accent;
  return {c, state != kTrayOff};
}

}  // namespace numir::windowsui
