/*
 * Draws the product's mark in memory and packs it as an .ico file, one image per size. markIcon
 * asks markPixels for each size; markPixels has Canvas::Mark draw into a fresh MarkRaster, which
 * only stores the shapes, and then reads the result from Pixels. Drawing must therefore come
 * before Pixels, which samples whatever is stored by then. No state outlives a call, so the bytes
 * depend only on the mark, the light palette and kIconSizes.
 */
#include "cmd/numir-setup/markicon.h"

#include <algorithm>
#include <cmath>

#include "internal/windowsui/canvas.h"
#include "internal/windowsui/theme.h"

namespace numir::setup {

namespace {

using windowsui::Colorref;
using windowsui::PointF;

// Records the mark's strokes and dot, and fills pixels from them by coverage of 4 x 4
// samples a pixel: a stroke covers what lies within half its width of the curve.
class MarkRaster : public windowsui::Canvas {
 public:
  void Dot(double cx, double cy, double r, Colorref c) override { shapes_.push_back({{{cx, cy}}, r, c}); }
  // Takes a start point and then triples of control, control, end; points left over after the last
  // full triple are ignored. pts must not be empty. Seven points give two pieces and a line of 1 +
  // 2 * 64 = 129 points.
  void Bezier(const std::vector<PointF>& pts, Colorref c, double width) override {
    Shape s{{}, width / 2, c};
    s.line.push_back(pts[0]);
    for (size_t i = 1; i + 2 < pts.size(); i += 3) {
      const PointF p0 = pts[i - 1], p1 = pts[i], p2 = pts[i + 1], p3 = pts[i + 2];
      // Starts at 1 because t = 0 is the end of the piece before, already in the line.
      for (int k = 1; k <= 64; ++k) {
        double t = k / 64.0, u = 1 - t;
        s.line.push_back({u * u * u * p0.X + 3 * u * u * t * p1.X + 3 * u * t * t * p2.X + t * t * t * p3.X,
                          u * u * u * p0.Y + 3 * u * u * t * p1.Y + 3 * u * t * t * p2.Y + t * t * t * p3.Y});
      }
    }
    shapes_.push_back(std::move(s));
  }

  std::vector<uint8_t> Pixels(int size) const {
    std::vector<uint8_t> out(size_t(size) * size * 4, 0);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // Premultiplied colour over a clear ground, shapes in the order drawn.
        double r = 0, g = 0, b = 0, a = 0;
        for (const auto& s : shapes_) {
          int in = 0;
          for (int sy = 0; sy < 4; ++sy) {
            // Samples sit at the centres of the sub-squares: 0.125, 0.375, 0.625 and 0.875 of the
            // pixel.
            for (int sx = 0; sx < 4; ++sx) in += s.Covers(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
          }
          double cov = in / 16.0;
          if (cov == 0) continue;
          // Colorref keeps red in its low byte. Each shape goes over what earlier ones left, so
          // the order of shapes_ shows in the result.
          r = cov * (s.colour & 0xFF) / 255.0 + (1 - cov) * r;
          g = cov * ((s.colour >> 8) & 0xFF) / 255.0 + (1 - cov) * g;
          b = cov * ((s.colour >> 16) & 0xFF) / 255.0 + (1 - cov) * b;
          a = cov + (1 - cov) * a;
        }
        uint8_t* p = &out[(size_t(y) * size + x) * 4];
        // Dividing by alpha turns premultiplied colour back to straight: a red shape covering 8 of
        // 16 samples has r = 0.5 and a = 0.5, stored as red 255, alpha 128. Untouched pixels skip
        // the 0 / 0 and stay zero.
        if (a > 0) {
          p[0] = uint8_t(std::lround(255 * b / a));
          p[1] = uint8_t(std::lround(255 * g / a));
          p[2] = uint8_t(std::lround(255 * r / a));
        }
        p[3] = uint8_t(std::lround(255 * a));
      }
    }
    return out;
  }

  // Nothing else is drawn by the mark.
  void Fill(int, int, int, int, Colorref) override {}
  void RoundRect(int, int, int, int, int, Colorref, Colorref, bool) override {}
  void Ring(int, int, int, int, Colorref, int) override {}
  void FillA(double, double, double, double, Colorref, double) override {}
  void RRect(double, double, double, double, double, Colorref, double) override {}
  void RRectStroke(double, double, double, double, double, Colorref, double, double) override {}
  void Circle(double, double, double, Colorref, double) override {}
  void CircleStroke(double, double, double, Colorref, double, double, double, double) override {}
  void Stroke(const std::vector<PointF>&, Colorref, double, double, double) override {}
  void StrokeA(const std::vector<PointF>&, Colorref, double, double, double, double) override {}
  void StrokeACaps(const std::vector<PointF>&, Colorref, double, double, bool, bool) override {}
  void Text(windowsui::Rect, std::string_view, Colorref, windowsui::Align, const windowsui::TextStyle&) override {}
  void TextA(windowsui::Rect, std::string_view, Colorref, double, windowsui::Align,
             const windowsui::TextStyle&) override {}

 private:
  struct Shape {
    std::vector<PointF> line;  // one point: a dot
    double reach;
    Colorref colour;
    bool Covers(double x, double y) const {
      if (line.size() == 1) return std::hypot(x - line[0].X, y - line[0].Y) <= reach;
      for (size_t i = 1; i < line.size(); ++i) {
        const PointF a = line[i - 1], b = line[i];
        double dx = b.X - a.X, dy = b.Y - a.Y, len = dx * dx + dy * dy;
        // len is the squared length. Clamping t to the segment gives strokes round ends and
        // joints; coinciding points have len 0 and are measured as a single point.
        double t = len > 0 ? std::clamp(((x - a.X) * dx + (y - a.Y) * dy) / len, 0.0, 1.0) : 0;
        if (std::hypot(x - (a.X + t * dx), y - (a.Y + t * dy)) <= reach) return true;
      }
      return false;
    }
  };
  std::vector<Shape> shapes_;
};

// Low byte first, as .ico fields are stored, whatever the host's byte order.
void Put16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, uint16_t(v & 0xFFFF));
  Put16(s, uint16_t(v >> 16));
}

}  // namespace

std::vector<uint8_t> markPixels(int size) {
  MarkRaster c;
  const auto& pal = windowsui::LightPalette();
  c.Mark({0, 0, size, size}, pal.TextSecondary, pal.Accent);
  return c.Pixels(size);
}

std::string markIcon() {
  std::vector<std::string> images;
  for (int size : kIconSizes) {
    std::vector<uint8_t> px = markPixels(size);
    std::string img;
    // The mask has one bit a pixel, its rows padded to 4 bytes: 20 pixels take 4 bytes, 40 take 8.
    const uint32_t mask_row = uint32_t((size + 31) / 32 * 4);
    Put32(img, 40);
    Put32(img, uint32_t(size));
    Put32(img, uint32_t(size * 2));  // the colour rows and the mask's
    Put16(img, 1);
    Put16(img, 32);
    Put32(img, 0);
    Put32(img, uint32_t(size * size * 4) + mask_row * uint32_t(size));
    for (int i = 0; i < 4; ++i) Put32(img, 0);
    // Bitmap rows are stored bottom first, while markPixels gives the top row first.
    for (int y = size - 1; y >= 0; --y) img.append(reinterpret_cast<const char*>(&px[size_t(y) * size * 4]), size_t(size) * 4);
    img.append(size_t(mask_row) * size, '\0');  // the alpha decides
    images.push_back(std::move(img));
  }
  std::string out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, uint16_t(images.size()));
  // Image data starts after the 6-byte header and the 16-byte entries: with eight sizes, at 6 + 16
  // * 8 = 134.
  uint32_t offset = 6 + 16 * uint32_t(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    int size = kIconSizes[i];
    // The field is one byte, so 256 does not fit and is written as 0.
    out += char(size >= 256 ? 0 : size);
    out += char(size >= 256 ? 0 : size);
    out += '\0';
    out += '\0';
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, uint32_t(images[i].size()));
    Put32(out, offset);
    offset += uint32_t(images[i].size());
  }
  for (const auto& img : images) out += img;
  return out;
}

}  // namespace numir::setup
