// Text measures of a real window on the GDI path, before and after its first paint; the
// window is message-only, so that no display is needed.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/windowsui/native.h"

namespace numir::windowsui {
namespace {

struct GdiMeasureCase {
  int width;
  const char* text;
  TextStyle st;
};

const GdiMeasureCase kGdiMeasures[] = {
    {300, "Connected", {.Size = 13}},
    {300, "Protection is on", {.Size = 24, .Bold = true}},
    {300, "Маршрут через Германию", {.Size = 15, .Medium = true}},
    {300, "MWMW WMWM", {.Size = 24, .Bold = true}},
    {300, "Spaced out label", {.Size = 12, .Kerning = 1.5}},
    {300, "Tight title", {.Size = 40, .Bold = true, .Kerning = -0.8}},
    {300, "Bound\u00A0by\u00A0no-break\u00A0spaces", {.Size = 20, .Bold = true}},
    {110, "A longer body that has to wrap over several lines in a narrow column", {.Size = 13}},
};

std::vector<int> GdiMeasures(Window& w) {
  std::vector<int> out;
  for (const GdiMeasureCase& c : kGdiMeasures) out.push_back(w.TextHeight(c.width, c.text, c.st));
  return out;
}

// A page is laid out before the window's first paint. Without Direct2D the measures then went
// to the paint's back buffer, which does not exist yet: every height came out 0 and the page
// kept a layout without its body or its buttons.
TEST(GdiMeasure, HeightsBeforeTheFirstPaintMatchThoseAfterIt) {
  DisableDirect2D();
  for (double scale : {1.0, 1.5}) {
    SCOPED_TRACE(scale);
    auto win = NewMessageWindow("NumirGdiMeasure" + std::to_string(int(scale * 10)), 480, 320);
    ASSERT_TRUE(win.has_value()) << win.error().message();
    Window& w = **win;
    w.SetScale(scale);
    ASSERT_FALSE(w.platform().HasBuffer());
    std::vector<int> before = GdiMeasures(w);

    int64_t result = 0;
    w.HandleMessage(msg::kPaint, 0, 0, &result);
    ASSERT_TRUE(w.platform().HasBuffer()) << "the window was not painted";
    EXPECT_FALSE(LastRenderUsedD2D(w));
    std::vector<int> after = GdiMeasures(w);

    EXPECT_EQ(before, after);
    for (size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE(kGdiMeasures[i].text);
      // About one line of the size, whatever the scale: logical px, not device px.
      if (kGdiMeasures[i].width == 300) {
        EXPECT_GE(before[i], kGdiMeasures[i].st.Size);
        EXPECT_LE(before[i], 2 * kGdiMeasures[i].st.Size);
      }
    }
    // The narrow column wraps: several lines of the first case's size.
    EXPECT_GE(before.back(), 3 * before[0]);
    w.platform().Destroy();
  }
}

// Pages size a text's box by its width and then wrap the text to that box: a width below the
// drawn one (an estimate) breaks a title onto a second line the box has no room for.
TEST(GdiMeasure, ATextWrappedToItsOwnWidthStaysOnOneLine) {
  DisableDirect2D();
  for (double scale : {1.0, 1.25, 2.0}) {
    SCOPED_TRACE(scale);
    auto win = NewMessageWindow("NumirGdiWidth" + std::to_string(int(scale * 100)), 480, 320);
    ASSERT_TRUE(win.has_value()) << win.error().message();
    Window& w = **win;
    w.SetScale(scale);
    for (const GdiMeasureCase& c : kGdiMeasures) {
      if (c.width != 300) continue;
      SCOPED_TRACE(c.text);
      double width = w.TextWidth(c.text, c.st);
      EXPECT_GT(width, 0);
      EXPECT_EQ(w.TextHeight(int(std::ceil(width)), c.text, c.st), w.TextHeight(100000, c.text, c.st));
      // Not wider than needed either: two px less wraps, inside a word where it must.
      EXPECT_GT(w.TextHeight(int(width) - 2, c.text, c.st), w.TextHeight(100000, c.text, c.st));
    }
    w.platform().Destroy();
  }
}

}  // namespace
}  // namespace numir::windowsui
