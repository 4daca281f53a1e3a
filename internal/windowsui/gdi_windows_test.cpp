// The GDI fallback on a real device context: what a translucent or outline shape leaves of the
// area beneath, and clips under a scrolled viewport, read back from the pixels.
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/windowsui/canvas.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/theme.h"

namespace gdi_windows_test {
using namespace numir::windowsui;

constexpr int kW = 120, kH = 120;

struct Dib {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  uint32_t* bits = nullptr;
  Dib() {
    BITMAPINFO bi = {};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), kW, -kH, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* p = nullptr;
    bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<uint32_t*>(p);
    old = SelectObject(dc, bmp);
  }
  ~Dib() {
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
  }
  // As a COLORREF (0x00BBGGRR).
  Colorref At(int x, int y) {
    GdiFlush();
    uint32_t v = bits[y * kW + x];
    return Colorref(((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16));
  }
};

TEST(GdiWindowsTest, ShapesKeepTheAreaBeneathAndClipsClip) {
  SetThemeMode("light");
  Dib d;
  ASSERT_NE(d.bits, nullptr);
  auto sink = NewDcSink(reinterpret_cast<uintptr_t>(d.dc));
  GdiCanvas c(*sink);
  c.Reset(1);
  const Colorref surface = Pal()->Surface, button = 0x9A5B00, ring = 0x1F1412;
  c.Fill(0, 0, kW, kH, surface);
  c.RRect(10, 10, 80, 30, 8, button, 1);
  c.RRectLinear(10, 10, 80, 30, 8, 10, 10, 10, 40, {{0, 0xFFFFFF, 0.3}, {0.3, 0xFFFFFF, 0}, {1, 0xFFFFFF, 0}});
  c.RRect(10, 10, 80, 30, 8, 0xFFFFFF, 0.07);
  c.RRectStroke(7, 7, 86, 36, 11, ring, 1, 2);
  EXPECT_EQ(d.At(50, 25), button) << "the focus ring and the faint fills leave the button";
  EXPECT_EQ(d.At(50, 7), ring);
  // Content y 70 is device y 50 with the pass scrolled by 20.
  c.SetScroll(20);
  c.PushClip(0, 70, kW, 10);
  c.Fill(0, 20, kW, 100, 0x0000FF);
  c.PopClip();
  c.SetScroll(0);
  EXPECT_EQ(d.At(50, 55), Colorref(0x0000FF));
  EXPECT_EQ(d.At(50, 45), surface);
  EXPECT_EQ(d.At(50, 65), surface);
  EXPECT_EQ(d.At(50, 25), button);
  c.Fill(0, 100, 10, 10, 0x00FF00);
  EXPECT_EQ(d.At(5, 105), Colorref(0x00FF00)) << "the clip is gone after its pop";
  c.Release();
  ResetThemeForTesting();
}

}  // namespace gdi_windows_test
