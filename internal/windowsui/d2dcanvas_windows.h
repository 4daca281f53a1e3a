// The canvas of a window paint on Windows: Direct2D while the device layer has begun, GDI on
// the back buffer otherwise.
#pragma once

#include <dwrite.h>

#include "internal/windowsui/canvas.h"

namespace numir::windowsui {

// The device layer's DirectWrite factory; null until the layer started.
IDWriteFactory* SharedDWrite();

class WindowCanvas : public Canvas {
 public:
  explicit WindowCanvas(GdiSink& sink) : gdi_(sink) {}
  void Fill(int x, int y, int w, int h, Colorref c) override;
  void RoundRect(int x, int y, int w, int h, int r, Colorref fill, Colorref border, bool with_border) override;
  void Ring(int x, int y, int w, int h, Colorref c, int width) override;
  void FillA(double x, double y, double w, double h, Colorref c, double a) override;
  void RRect(double x, double y, double w, double h, double r, Colorref c, double a) override;
  void RRectStroke(double x, double y, double w, double h, double r, Colorref c, double a, double width) override;
  void Circle(double cx, double cy, double r, Colorref c, double a) override;
  void CircleStroke(double cx, double cy, double r, Colorref c, double a, double width, double dash,
                    double gap) override;
  void Dot(double cx, double cy, double r, Colorref c) override;
  void Bezier(const std::vector<PointF>& pts, Colorref c, double width) override;
  void Line(double x0, double y0, double x1, double y1, Colorref c, double a, double width) override;
  void Text(Rect r, std::string_view text, Colorref c, Align a, const TextStyle& st) override;
  void TextA(Rect r, std::string_view text, Colorref c, double alpha, Align a, const TextStyle& st) override;
  void Reset(double scale) override;
  void SetScroll(int scroll_y) override;
  void Release() override;

 protected:
  int gdiTextHeight(int width, std::string_view text, const TextStyle& st) override;

 private:
  GdiCanvas gdi_;
};

}  // namespace numir::windowsui
