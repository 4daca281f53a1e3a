// A wizard on the toolkit's recording window with a manual clock and fixed text measures,
// for the page suites.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cmd/numir-setup/support.h"
#include "cmd/numir-setup/wizard.h"
#include "internal/base/encoding.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace numir::setup::testing {

// One-line widths as the toolkit gives them without DirectWrite; heights by wrapping words
// greedily at those widths, ⌈1.34 × size⌉ a line.
inline double EstimateWidth(std::string_view text, const TextStyle& st) {
  // Counted in runes, not bytes, so a Cyrillic letter is as wide as a Latin one: ten letters at
  // size 20 measure 110.
  return double(base::RuneCount(text)) * st.Size * 0.55;
}
inline int EstimateHeight(int width, std::string_view text, const TextStyle& st) {
  int lines = 0;
  // The bound is inclusive so that empty text still counts as one line and a trailing line break
  // adds an empty one.
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    double x = 0;
    int n = 1;
    for (size_t at = 0; at <= para.size();) {
      size_t sp = para.find(' ', at);
      std::string_view word = para.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at);
      double w = EstimateWidth(word, st);
      double gap = x > 0 ? EstimateWidth(" ", st) : 0;
      // The x > 0 test keeps a word wider than the whole width on its line instead of wrapping
      // before it. At size 10 and width 60, "aaaa bbbb cc" reaches 49.5 after two words; the third
      // would make 66, so it starts line two.
      if (x > 0 && x + gap + w > width) {
        ++n;
        x = w;
      } else {
        x += gap + w;
      }
      if (sp == std::string_view::npos) break;
      at = sp + 1;
    }
    lines += n;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Rounding up happens per line, before multiplying: three lines at size 14 give 3 × 19 = 57, not
  // ⌈56.28⌉.
  return lines * int(std::ceil(st.Size * 1.34));
}

// The hooks set up here capture this, so a rig must stay where it was constructed. wz is declared
// last and so destroyed first, while the window it points to still exists.
struct WizardRig {
  std::shared_ptr<windowsui::RecordingState> s = std::make_shared<windowsui::RecordingState>();
  std::unique_ptr<windowsui::Window> w;
  base::ManualClock clock;
  std::vector<std::string> actions;  // the hooks that ran
  std::vector<std::string> urls;
  std::unique_ptr<wizard> wz;

  // canvas: the one the window paints through (a RecordingCanvas when null).
  explicit WizardRig(int height = 452, wizardHooks hooks = {}, std::unique_ptr<windowsui::Canvas> canvas = nullptr) {
    w = std::make_unique<windowsui::Window>(std::make_unique<windowsui::RecordingPlatform>(s, std::move(canvas)),
                                            "NumirSetupWindow");
    s->window = w.get();
    w->SetSize(680, height);
    auto note = [this](std::string n) { return [this, n] { actions.push_back(n); }; };
    // Only empty hooks are filled in. A test that passes its own callback replaces the recording,
    // and that press then leaves nothing in actions.
    if (!hooks.onPrimary) hooks.onPrimary = note("primary");
    if (!hooks.onSecondary) hooks.onSecondary = note("secondary");
    if (!hooks.onThird) hooks.onThird = note("third");
    if (!hooks.onLink) hooks.onLink = note("link");
    if (!hooks.togglePurge) hooks.togglePurge = note("purge");
    if (!hooks.openURL) hooks.openURL = [this](std::string_view u) { urls.emplace_back(u); };
    if (!hooks.measureText) hooks.measureText = EstimateHeight;
    if (!hooks.measureWidth) hooks.measureWidth = EstimateWidth;
    wz = std::make_unique<wizard>(w.get(), clock, std::move(hooks));
    wz->h = height;
  }
  void Show(const Page& p) {
    {
      // The lock ends with this block, so layout runs without this thread holding mu.
      std::lock_guard<std::mutex> lock(wz->mu);
      wz->page = p;
    }
    wz->layout();
  }
  // The first area of that name in the current layout, or null when the page has none.
  AreaPtr Named(const std::string& name) const {
    for (const auto& a : wz->laid) {
      if (a->Name == name) return a;
    }
    return nullptr;
  }
  // Null when none of the laid areas holds the focus.
  AreaPtr Focused() const {
    for (const auto& a : wz->laid) {
      if (w->IsFocused(a)) return a;
    }
    return nullptr;
  }
};

}  // namespace numir::setup::testing
