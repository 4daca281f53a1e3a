// A fixed scene of areas for the painting suites and the screenshot program: cards, a focused
// button, a hot translucent fill, a pinned header, a hidden area and the caption painter.
#pragma once

#include <memory>
#include <vector>

#include "internal/windowsui/theme.h"
#include "internal/windowsui/window.h"

namespace numir::windowsui::testing {

// The content is 600 taller than the scene, so a scroll offset of 40 lies within range.
inline constexpr int kSceneW = 400, kSceneH = 300, kSceneContent = 900, kSceneScroll = 40;

// Both numbers index areas, so they depend on the order in which MakeScene lists them.
struct Scene {
  std::vector<AreaPtr> areas;
  int focus = 1;  // the button
  int hot = 2;    // the translucent fill
};

inline Scene MakeScene() {
  Scene s;
  auto card = std::make_shared<Area>();
  // Scrolled by 40, the card spans 32 to 192, so its top 24 units share the band of the 56 high
  // header.
  card->rect = {16, 72, 368, 160};
  // The rectangle is captured by value. Capturing the shared_ptr in the area's own painter would
  // form a cycle that keeps the area alive.
  card->Paint = [r = card->rect](Canvas& c, bool, bool) {
    // The palette is asked for at paint time, not stored with the scene.
    const Palette* p = Pal();
    c.RRect(r.X, r.Y, r.W, r.H, 12, p->SurfaceRaised, 1);
    c.RRectStroke(r.X, r.Y, r.W, r.H, 12, p->Outline, 1, 1);
    c.Mark({r.X + 20, r.Y + 20, 108, 108}, p->Accent, p->StateProtected);
    c.Fill(r.X + 150, r.Y + 40, 180, 10, p->TextSecondary);
    c.Fill(r.X + 150, r.Y + 70, 120, 10, p->TextTertiary);
  };
  auto button = std::make_shared<Area>();
  button->rect = {40, 260, 320, 48};
  button->Click = [] {};
  button->FocusRadius = 8;
  button->Paint = [r = button->rect](Canvas& c, bool hot, bool pressed) {
    const Palette* p = Pal();
    // Pressed changes the body and hot changes the circle, so the two states show independently.
    c.RRect(r.X, r.Y, r.W, r.H, 8, pressed ? p->AccentPressed : p->Accent, 1);
    c.Circle(r.X + 24, r.Y + 24, 8, p->TextOnAccent, hot ? 1 : 0.8);
  };
  auto glow = std::make_shared<Area>();
  // Scrolled by 40, this spans 290 to 350, which leaves only its top 10 units inside the scene's
  // height.
  glow->rect = {16, 330, 368, 60};
  glow->Click = [] {};
  glow->Paint = [r = glow->rect](Canvas& c, bool hot, bool) {
    const Palette* p = Pal();
    c.FillA(r.X, r.Y, r.W, r.H, p->AccentSoft, hot ? 0.9 : 0.5);
    c.CircleStroke(r.X + 30, r.Y + 30, 18, p->StateWarning, 1, 3, 0, 0);
    c.Ring(r.X + 70, r.Y + 12, 36, 36, p->StateNeutral, 2);
  };
  auto header = std::make_shared<Area>();
  header->rect = {0, 0, kSceneW, 56};
  header->Pinned = true;
  header->Paint = [r = header->rect](Canvas& c, bool, bool) {
    const Palette* p = Pal();
    c.Fill(r.X, r.Y, r.W, r.H, p->SurfaceSunken);
    c.Mark({12, 10, 36, 36}, p->Accent, p->StateProtected);
    c.Dot(64, 28, 6, p->StateProtected);
    c.RoundRect(84, 18, 120, 20, 6, p->SurfaceRaised, p->OutlineStrong, true);
  };
  auto hidden = std::make_shared<Area>();
  hidden->rect = {0, 100, 400, 100};
  hidden->Hidden = true;
  // If this ran, solid red would cover the card from 100 to 200.
  hidden->Paint = [](Canvas& c, bool, bool) { c.Fill(0, 100, 400, 100, 0x0000FF); };
  s.areas = {card, button, glow, header, hidden};
  return s;
}

inline void PaintSceneCaption(Canvas& c) {
  const Palette* p = Pal();
  // The squares start at x 360, 320 and 280.
  for (int i = 0; i < 3; ++i) c.Fill(kSceneW - 40 - i * 40, 20, 10, 10, p->TextPrimary);
}

// Installs the scene in the window: content, scroll offset, focus and hot area.
inline void InstallScene(Window& w) {
  Scene s = MakeScene();
  auto areas = s.areas;
  w.SetContent(areas, kSceneContent);
  w.ScrollTo(kSceneScroll);
  // Hot is passed as an area and focus as an index; both refer to the content set above.
  w.setInputState(areas[s.hot], nullptr, nullptr, s.focus);
  w.PaintCaption = PaintSceneCaption;
}

}  // namespace numir::windowsui::testing
