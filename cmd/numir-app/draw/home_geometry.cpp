// The home page's geometry for a window size and the card row's painters.
#include "cmd/numir-app/draw/home_geometry.h"

#include <algorithm>
#include <cmath>

#include "internal/winart/winart.h"

namespace numir::app {

homeGeo homeGeoFor(int W, int H, bool held) {
  homeGeo g;
  g.sm = H < 560;
  if (g.sm) {
    g.S = 0.8, g.MX = 392, g.MY = 4, g.X = 56, g.top = 64, g.chipY = 262;
  } else {
    g.S = 1.0, g.MX = 412, g.MY = 40, g.X = 56, g.top = 104, g.chipY = 384;
  }
  int grow = std::max(std::min(H, 800) - 640, 0);
  int d = std::max(std::min(W, 1440) - 960, 0);
  int m = std::max((H - 800) / 2, 0);
  int l = std::max((W - 1312) / 2, 0);
  g.X += l;
  g.top += grow * 3 / 10 + m;
  g.chipY += grow * 6 / 10 + m;
  g.MY += grow / 2 + m;
  g.MX += 0.5 * d + l;
  g.rowY = (g.sm ? H - 140 : H - 164) - m;
  g.rowW = W - 2 * g.X;
  g.textW = held ? 520 : 440;
  g.bodyW = 300;
  return g;
}

windowsui::TextStyle cardLabelStyle() {
  windowsui::TextStyle st;
  st.Size = 12.5, st.Weight = 400, st.Face = 1, st.Line = 16;
  return st;
}
windowsui::TextStyle cardValueStyle() {
  windowsui::TextStyle st;
  st.Size = 20, st.Weight = 700, st.Face = 2, st.Kerning = -0.2, st.Line = 26;
  return st;
}
int descenderRoom(const windowsui::TextStyle& st) {
  if (!(st.Line > 0) || !(st.Size > 0)) return 0;
  return std::max(0, int(std::ceil(0.5 * (1.37 * st.Size - st.Line))));
}

windowsui::TextStyle cardTitleStyle() {
  windowsui::TextStyle st;
  st.Size = 15, st.Weight = 600, st.Line = 20;
  return st;
}

std::optional<Rect> rectLeft(Rect r, Rect o) {
  int64_t rl = r.X, rr = int64_t(r.X) + r.W, rt = r.Y, rb = int64_t(r.Y) + r.H;
  int64_t ol = o.X, orr = int64_t(o.X) + o.W, ot = o.Y, ob = int64_t(o.Y) + o.H;
  if (!(ot <= rt && rb <= ob)) return std::nullopt;
  if (rl >= ol) {
    if (rr <= orr) return std::nullopt;
    return Rect{int(orr), r.Y, int(rr - orr), r.H};
  }
  if (rr <= orr) return Rect{r.X, r.Y, int(ol - rl), r.H};
  return std::nullopt;
}

std::vector<Rect> cardRects(const std::vector<cardSpec>& cards, bKind kind, int x, int y, int w) {
  std::vector<Rect> out;
  if (cards.empty()) return out;
  int units = 0;
  for (const auto& c : cards) units += std::max(1, c.span);
  int cols = units >= 3 || kind == kKindNoService ? units : units == 2 && cards.size() == 2 ? 2 : 3;
  int unit = (w - (cols - 1) * kCardGap) / cols;
  int u = 0;
  for (const auto& c : cards) {
    int span = std::max(1, c.span);
    out.push_back({x + u * (unit + kCardGap), y, span * unit + (span - 1) * kCardGap, kCardH});
    u += span;
  }
  return out;
}

void kv(Canvas& c, Rect r, std::string_view key, std::string_view value) {
  const tokens& t = tok();
  c.Text({r.X + 16, r.Y + 14, r.W - 32, 16}, key, t.ttCard, windowsui::kAlignLeft, cardLabelStyle());
  c.Text({r.X + 16, r.Y + 32, r.W - 32, 26}, value, t.tp, windowsui::kAlignLeft, cardValueStyle());
}

std::function<void(Canvas&, Rect, bool)> actionCard(std::string icon, std::string title, std::string caption) {
  return [icon = std::move(icon), title = std::move(title), caption = std::move(caption)](Canvas& c, Rect r, bool) {
    const tokens& t = tok();
    tile(c, icon, t.accent, r.X + 16, r.Y + 18, 36);
    c.Text({r.X + 64, r.Y + 17, r.W - 72, 20}, title, t.tp, windowsui::kAlignLeft, cardTitleStyle());
    c.Text({r.X + 64, r.Y + 38, r.W - 72, 16}, caption, t.ttCard, windowsui::kAlignLeft, cardLabelStyle());
  };
}

void sparkline(Canvas& c, const double* values, int n, double x, double y, double w, double h) {
  Colorref ink = tok().pathNumir;
  if (n < 2) {
    c.StrokeA({{x, y + h - 4}, {x + w, y + h - 4}}, ink, 0.5, 1.6, 0, 0);
    return;
  }
  double peak = 262144;
  for (int i = 0; i < n; ++i) {
    if (values[i] > peak) peak = values[i];  // NaN never wins
  }
  std::vector<windowsui::PointF> pts;
  pts.reserve(n);
  for (int i = 0; i < n; ++i) {
    double v = values[i] > 0 ? values[i] : 0;  // a NaN or negative rate lies on the floor
    pts.push_back({x + i * w / (n - 1), y + h - 2 - (h - 8) * v / peak});
  }
  c.StrokeA(pts, ink, 0.9, 1.6, 0, 0);
}

}  // namespace numir::app
