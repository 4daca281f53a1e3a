// What the map's suites share: a status of countries, a text measure of known widths and a
// recording canvas in Direct2D mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/windowsipc/proto.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"

namespace numir::app::map_testing {

// One available location per country, named "<code>-1".
inline windowsipc::Status withCountries(const std::vector<std::string>& codes) {
  windowsipc::Status st;
  st.servers.emplace();
  for (const auto& c : codes) st.servers->locations.push_back({c + "-1", c, 1, true});
  return st;
}

// 7 px per code point: every width is known.
inline double fixedMeasure(std::string_view s, const windowsui::TextStyle&) {
  double n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return 7 * n;
}

// A canvas in Direct2D mode, so gradients and cached layers are recorded.
struct d2dCanvas {
  windowsui::RecordingResources res;
  windowsui::D2dCaches caches{res};
  windowsui::RecordingCanvas c;
  d2dCanvas() { begin(); }
  void begin() {
    c.Reset(1);
    caches.beginPaint();
    c.BeginD2DWith(&caches, 0, 0);
    c.Clear();
  }
  size_t count(std::string_view p) const {
    size_t n = 0;
    for (const auto& l : c.Calls()) n += l.starts_with(p);
    return n;
  }
  std::vector<std::string> starting(std::string_view p) const {
    std::vector<std::string> out;
    for (const auto& l : c.Calls()) {
      if (l.starts_with(p)) out.push_back(l);
    }
    return out;
  }
  std::string all() const {
    std::string s = c.Text();
    for (const auto& l : res.calls) s += l + "\n";
    return s;
  }
};

}  // namespace numir::app::map_testing
