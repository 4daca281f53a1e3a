// The home page's geometry for a window size, and the card row under the map with its cards
// and the route choices.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/status/model.h"
#include "internal/windowsui/text.h"

namespace numir::app {

struct homeGeo {
  bool sm = false;
  double S = 1, MX = 0, MY = 0;
  int X = 0, top = 0, chipY = 0, rowY = 0, rowW = 0, textW = 0, bodyW = 0;
  friend bool operator==(const homeGeo&, const homeGeo&) = default;
};
homeGeo homeGeoFor(int W, int H, bool held);

inline constexpr int kCardGap = 16, kCardH = 72, kCardRadius = 18, kNoticeMargin = 16;

struct cardSpec {
  std::string name;
  std::function<void()> click;
  std::function<void(Canvas&, Rect, bool hot)> paint;
  bool sel = false, dim = false, live = false;
  int span = 1;
};

windowsui::TextStyle cardLabelStyle();
windowsui::TextStyle cardValueStyle();
windowsui::TextStyle cardTitleStyle();

// How far descenders reach below the last line of a uniform line height, which the text's
// rectangle must hold (Direct2D clips text to it): the face's line box is centred in each line,
// so half its excess over the line hangs below. 1.37 em covers Segoe UI's box (1.33) and the
// reference renderer's face (1.362).
int descenderRoom(const windowsui::TextStyle& st);

// The part of the card beside an obstacle that covers its whole height; none when the card
// lies inside it, the obstacle would split it, or does not cover its height.
std::optional<Rect> rectLeft(Rect r, Rect o);
// The cards' rectangles in a row: units from the spans, columns as the row rules give them.
std::vector<Rect> cardRects(const std::vector<cardSpec>& cards, bKind kind, int x, int y, int w);

void kv(Canvas& c, Rect r, std::string_view key, std::string_view value);
std::function<void(Canvas&, Rect, bool)> actionCard(std::string icon, std::string title, std::string caption);
void sparkline(Canvas& c, const double* values, int n, double x, double y, double w, double h);

}  // namespace numir::app
