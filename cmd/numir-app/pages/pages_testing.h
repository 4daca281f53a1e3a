// What the screen suites share: a text measure of known widths and line heights.
#pragma once

#include <string_view>

#include "cmd/numir-app/pages/widgets.h"

namespace numir::app::pages_testing {

// 7 px per byte, one line of the style's height, balanced lines as wide as they may be.
inline pageMeasure fixedMeasure() {
  pageMeasure m;
  m.width = [](std::string_view s, const TextStyle&) { return 7.0 * double(s.size()); };
  m.textH = [](int, std::string_view, const TextStyle& st) { return int(st.Line > 0 ? st.Line : 20); };
  m.balanced = [](int w, std::string_view, const TextStyle&) { return w; };
  return m;
}

}  // namespace numir::app::pages_testing
