// The canvas of a window paint on Windows: Direct2D while the device layer has begun, GDI on
// the back buffer otherwise.
#pragma once

#include <d2d1.h>
#include <dwrite.h>

#include "internal/windowsui/canvas.h"

namespace numir::windowsui {

// The device layer's DirectWrite factory; null until the layer started.
IDWriteFactory* SharedDWrite();
// The kept Direct2D resources of the process's canvases.
D2dCaches& SharedCaches();

// Every public drawing call chooses its back end at the moment of the call, so one canvas can
// serve a Direct2D paint and a GDI paint in turn. The protected overrides are the primitives the
// base class builds on: the d2d ones draw with no check of d2d_, so they may run only during a
// Direct2D paint.
class WindowCanvas : public Canvas {
 public:
  // All window canvases share the process's one set of caches, so something kept by one can be
  // used by another. Nothing here starts Direct2D.
  explicit WindowCanvas(GdiSink& sink) : sink_(sink), gdi_(sink) { SetCaches(&SharedCaches()); }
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
  void Stroke(const std::vector<PointF>& pts, Colorref c, double width, double dash, double gap) override;
  void StrokeA(const std::vector<PointF>& pts, Colorref c, double a, double width, double dash,
               double gap) override;
  void StrokeACaps(const std::vector<PointF>& pts, Colorref c, double a, double width, bool round_start,
                   bool round_end) override;
  void Text(Rect r, std::string_view text, Colorref c, Align a, const TextStyle& st) override;
  void TextA(Rect r, std::string_view text, Colorref c, double alpha, Align a, const TextStyle& st) override;
  void Reset(double scale) override;
  void SetScroll(int scroll_y) override;
  void Release() override;

 protected:
  // Answered by the GDI canvas whether or not a Direct2D paint is running.
  int gdiTextHeight(int width, std::string_view text, const TextStyle& st) override;
  void d2dPushLayer(Handle layer, const LayerParams& p) override;
  void d2dPopLayer() override;
  void d2dPushClip(RectF r, bool aliased) override;
  void d2dPopClip() override;
  void d2dApplyTransform() override;
  Handle d2dEllipse(double cx, double cy, double r) override;
  void d2dPathGeometry(Handle g, bool fill, double x, double y, double s, Colorref c, double a,
                       double width) override;
  void d2dLineGeometry(Handle g, Colorref c, double a, double width, double dash, double gap) override;
  void d2dDrawBitmap(Handle bmp, RectF r, double opacity) override;
  void d2dGradient(GradShape shape, RectF r, double rad, double width, Handle brush) override;
  // The new canvas shares this one's sink but has its own GDI canvas, scale and scroll state.
  std::unique_ptr<Canvas> d2dPictureCanvas() override;
  void gdiFillPath(const Path& p, double x, double y, double s, Colorref c, double a) override {
    gdi_.FillPath(&p, x, y, s, c, a);
  }
  void gdiPushClip(RectF r) override { gdi_.PushClip(r.X, r.Y, r.W, r.H); }
  void gdiPopClip() override { gdi_.PopClip(); }

 private:
  ID2D1RenderTarget* T() const;
  // The style is a borrowed stroke style from the device layer, which stays its owner.
  void drawFresh(const std::vector<PointF>& pts, bool bezier, Colorref c, double a, double width, void* style);
  // Held by reference and handed on to picture canvases, so it must outlive this canvas and those.
  GdiSink& sink_;
  // Keeps its own scale and scroll offset. Reset updates it together with the base class, but a
  // scroll during a Direct2D paint does not reach it.
  GdiCanvas gdi_;
};

}  // namespace numir::windowsui
