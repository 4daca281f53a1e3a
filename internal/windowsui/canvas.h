// The drawing surface every area paints through, in logical pixels, COLORREF colours and
// alpha from 0 to 1. Implementations: Direct2D on Windows, the GDI fallback (GdiCanvas) and
// a display list for tests and goldens (RecordingCanvas).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/windowsui/paths.h"
#include "internal/windowsui/resources.h"
#include "internal/windowsui/shared.h"
#include "internal/windowsui/text.h"

namespace numir::windowsui {

class Canvas {
 public:
  virtual ~Canvas() = default;

  double Scale() const { return scale_; }
  // The repainted rectangle in the coordinates of the pass being painted; false offscreen,
  // during a GDI paint, or outside a partial repaint.
  std::pair<Rect, bool> Dirty() const;

  virtual void Fill(int x, int y, int w, int h, Colorref c) = 0;
  virtual void RoundRect(int x, int y, int w, int h, int r, Colorref fill, Colorref border, bool with_border) = 0;
  virtual void Ring(int x, int y, int w, int h, Colorref c, int width) = 0;
  virtual void FillA(double x, double y, double w, double h, Colorref c, double a) = 0;
  virtual void RRect(double x, double y, double w, double h, double r, Colorref c, double a) = 0;
  virtual void RRectStroke(double x, double y, double w, double h, double r, Colorref c, double a, double width) = 0;
  virtual void Circle(double cx, double cy, double r, Colorref c, double a) = 0;
  virtual void CircleStroke(double cx, double cy, double r, Colorref c, double a, double width, double dash,
                            double gap) = 0;
  virtual void Dot(double cx, double cy, double r, Colorref c) = 0;
  // An opaque chain of cubic segments: a start point, then three points per segment.
  virtual void Bezier(const std::vector<PointF>& pts, Colorref c, double width) = 0;
  // Open polylines with round caps and joins, dashed when dash > 0; fewer than two points draw
  // nothing. StrokeACaps is solid with round caps only at the chosen ends.
  virtual void Stroke(const std::vector<PointF>& pts, Colorref c, double width, double dash, double gap) = 0;
  virtual void StrokeA(const std::vector<PointF>& pts, Colorref c, double a, double width, double dash,
                       double gap) = 0;
  virtual void StrokeACaps(const std::vector<PointF>& pts, Colorref c, double a, double width, bool round_start,
                           bool round_end) = 0;
  // A kept polyline, its geometry built once.
  void StrokeLine(const Polyline* l, Colorref c, double a, double width, double dash, double gap);
  // A path placed at (x, y) and scaled by s; StrokePath only with Direct2D, width in logical px.
  void FillPath(const Path* p, double x, double y, double s, Colorref c, double a);
  void StrokePath(const Path* p, double x, double y, double s, Colorref c, double a, double width);

  // Clips, layers and translation. Clips are always owed a pop, and GDI clips to the rectangle
  // too; layers and translation are Direct2D's, a pop owed only when its push said true.
  void PushClip(double x, double y, double w, double h);
  void PushClipPx(double x, double y, double w, double h);
  void PopClip();
  bool PushCircle(double cx, double cy, double r);
  void PopCircle();
  bool PushAlpha(double alpha);
  void PopAlpha();
  bool PushFade(double x, double y, double w, double h, double x0, double x1);
  void PopFade();
  // Moves later drawing by (dx, dy); the answer moves it back.
  std::function<void()> Translate(double dx, double dy);
  int alphaDepth() const { return alpha_depth_; }

  // Keyed offscreen pictures, painted once and drawn as a bitmap after; without Direct2D the
  // paint function runs every time.
  using PaintFn = std::function<void(Canvas&)>;
  void Cached(const std::string& key, RectF r, const PaintFn& paint) { cached(key, r, 1, paint, false); }
  void CachedA(const std::string& key, RectF r, double alpha, const PaintFn& paint) {
    cached(key, r, alpha, paint, false);
  }
  void CachedLayer(const std::string& key, RectF r, const PaintFn& paint) { cached(key, r, 1, paint, true); }

  // Gradients; an empty list of stops draws nothing.
  void RRectLinear(double x, double y, double w, double h, double r, double x0, double y0, double x1, double y1,
                   const std::vector<GradientStop>& stops);
  void RRectStrokeLinear(double x, double y, double w, double h, double r, double width, double x0, double y0,
                         double x1, double y1, const std::vector<GradientStop>& stops);
  void Radial(double x, double y, double w, double h, double cx, double cy, double r,
              const std::vector<GradientStop>& stops) {
    RadialEllipse(x, y, w, h, cx, cy, r, r, stops);
  }
  void RadialEllipse(double x, double y, double w, double h, double cx, double cy, double rx, double ry,
                     const std::vector<GradientStop>& stops);
  // The product's mark, designed on a 108-unit grid and drawn box.W / 108 px per unit.
  void Mark(Rect box, Colorref left, Colorref right);

  // Text inside the rectangle, clipped to it.
  virtual void Text(Rect r, std::string_view text, Colorref c, Align a, const TextStyle& st) = 0;
  // The same at an alpha; without Direct2D the colour is blended over Surface.
  virtual void TextA(Rect r, std::string_view text, Colorref c, double alpha, Align a, const TextStyle& st) = 0;
  // Height of the text wrapped to the width: DirectWrite's when it can answer, else GDI's.
  int TextHeight(int width, std::string_view text, const TextStyle& st);
  // The text caches the canvas lays out with (the process's unless given).
  void SetTexts(Texts* t) { texts_ = t; }
  Texts& texts() const { return texts_ ? *texts_ : SharedTexts(); }

  // Set up by the painting pipeline.
  // Back to the zero state of a new paint at the given scale.
  virtual void Reset(double scale);
  // Direct2D began on the device rectangle with this corner.
  virtual void BeginD2D(double ox, double oy);
  virtual void EndD2D() { d2d_ = false; }
  bool d2d() const { return d2d_; }
  void SetDirty(Rect dirty, bool partial) {
    dirty_ = dirty;
    partial_ = partial;
  }
  // The vertical scroll offset of the pass: Direct2D moves its transform, GDI the viewport.
  virtual void SetScroll(int scroll_y);
  double shift() const { return shift_; }
  double ox() const { return ox_; }
  double oy() const { return oy_; }
  void SetOffscreen(bool offscreen) { offscreen_ = offscreen; }
  // The resources Direct2D drawing keeps; null draws as without Direct2D where they are needed.
  void SetCaches(D2dCaches* c) { caches_ = c; }
  D2dCaches* caches() const { return caches_; }
  // The bitmap target of a cached picture this canvas paints; null on the window's target.
  D2dResources::Handle pictureTarget() const { return rt_; }
  // Frees the GDI objects made during the paint.
  virtual void Release() {}

 protected:
  double scale_ = 1;
  bool d2d_ = false;
  double shift_ = 0;
  double ox_ = 0, oy_ = 0;
  Rect dirty_;
  bool partial_ = false;
  bool offscreen_ = false;
  Texts* texts_ = nullptr;
  D2dCaches* caches_ = nullptr;
  D2dResources::Handle rt_ = nullptr;
  int alpha_depth_ = 0;

  // The Direct2D calls behind the operations above, on the canvas's target.
  using Handle = D2dResources::Handle;
  bool withCaches() const { return d2d_ && caches_; }
  Handle target() const { return rt_ ? rt_ : caches_ ? caches_->res().WindowTarget() : nullptr; }
  struct LayerParams {
    RectF bounds;             // none: infinite
    bool bounded = false;
    Handle mask = nullptr;    // a geometry
    Handle opacity_brush = nullptr;
    double opacity = 1;
  };
  virtual void d2dPushLayer(Handle /*layer*/, const LayerParams&) {}
  virtual void d2dPopLayer() {}
  virtual void d2dPushClip(RectF, bool /*aliased*/) {}
  virtual void d2dPopClip() {}
  virtual void d2dApplyTransform() {}
  virtual Handle d2dEllipse(double /*cx*/, double /*cy*/, double /*r*/) { return nullptr; }
  virtual void d2dRelease(Handle h) {
    if (caches_ && h) caches_->res().Release(h);
  }
  // The path geometry placed at (x, y) and scaled by s, filled or stroked (width in path units).
  virtual void d2dPathGeometry(Handle /*geom*/, bool /*fill*/, double /*x*/, double /*y*/, double /*s*/,
                               Colorref, double /*a*/, double /*width*/) {}
  virtual void d2dLineGeometry(Handle /*geom*/, Colorref, double /*a*/, double /*width*/, double /*dash*/,
                               double /*gap*/) {}
  virtual void d2dDrawBitmap(Handle /*bmp*/, RectF, double /*opacity*/) {}
  enum class GradShape { kRRect, kRRectStroke, kRect };
  virtual void d2dGradient(GradShape, RectF, double /*r*/, double /*width*/, Handle /*brush*/) {}
  // A canvas on a cached picture's bitmap target.
  virtual std::unique_ptr<Canvas> d2dPictureCanvas() { return nullptr; }
  // The GDI path fill.
  virtual void gdiFillPath(const Path&, double /*x*/, double /*y*/, double /*s*/, Colorref, double /*a*/) {}
  // The GDI clip to a logical rectangle, within the clip already pushed, and its pop.
  virtual void gdiPushClip(RectF) {}
  virtual void gdiPopClip() {}

  // DrawTextW's calculated height of the wrapped text, in logical px.
  virtual int gdiTextHeight(int, std::string_view, const TextStyle&) { return 0; }

 private:
  void cached(const std::string& key, RectF r, double opacity, const PaintFn& paint, bool transparent);
  void gradient(GradShape shape, RectF box, double r, double width, bool radial, const std::array<float, 4>& g,
                const std::vector<GradientStop>& stops);
};

// The device-pixel calls of the GDI fallback; gdi32 on Windows, or recorded. Handles are
// opaque; 0 is no object.
class GdiSink {
 public:
  virtual ~GdiSink() = default;
  virtual uintptr_t CreateSolidBrush(Colorref c) = 0;
  virtual uintptr_t CreatePen(int width, Colorref c) = 0;
  // A geometric pen with round caps and joins.
  virtual uintptr_t CreateGeometricPen(int width, Colorref c) = 0;
  virtual uintptr_t HollowBrush() = 0;  // a stock object: never deleted
  virtual uintptr_t Select(uintptr_t obj) = 0;  // returns the one it replaced
  virtual void DeleteObject(uintptr_t obj) = 0;
  virtual void FillRect(int l, int t, int r, int b, uintptr_t brush) = 0;
  virtual void RoundRect(int l, int t, int r, int b, int ew, int eh) = 0;
  virtual void Ellipse(int l, int t, int r, int b) = 0;
  virtual void PolyBezier(const std::vector<std::pair<int, int>>& pts) = 0;
  virtual void SetViewportOrg(int x, int y) = 0;
  virtual void Polyline(const std::vector<std::pair<int, int>>& pts) = 0;
  // A geometric pen with round caps and joins, solid or with the user dash style.
  virtual uintptr_t CreateDashedPen(int width, Colorref c, int dash, int gap) = 0;
  // BeginPath ... EndPath, FillPath: ops 'M', 'L', 'C' (three points) and 'Z'.
  virtual void FillPathPoly(bool even_odd, const std::vector<std::pair<char, std::vector<std::pair<int, int>>>>& cmds) = 0;
  virtual uintptr_t MakeFont(const GdiFont& f) = 0;
  // Transparent background and the text colour.
  virtual void SetTextColour(Colorref c) = 0;
  virtual void SetTextCharacterExtra(int extra) = 0;
  // DrawTextW with length -1 on (l, t, r, b); answers the height it reports.
  virtual int DrawTextUnits(const std::u16string& text, Rect* ltrb, uint32_t flags) = 0;
  // Clips to (l, t, r, b) in the units drawing uses (SelectClipRgn none, then
  // IntersectClipRect); nullopt clips nothing.
  virtual void SetClip(const std::optional<Rect>& ltrb) = 0;
};

// GDI has no alpha: what a translucent colour becomes there. Fills below about half opacity
// are skipped, since an opaque fill would erase what lies beneath; the rest, and strokes that
// show at all, are blended over the palette's Surface.
inline constexpr double kGdiFillMinAlpha = 0.5;
bool GdiFillShows(double a);
// A stroke at no opacity draws nothing, rather than a line of the surface colour.
bool GdiStrokeShows(double a);

// Every operation through GDI: translucent fills skipped or blended over the palette's Surface
// (GdiFillShows), outlines without interior fill, rectangle clips, integer edges, the objects
// it makes owned until Release.
class GdiCanvas : public Canvas {
 public:
  explicit GdiCanvas(GdiSink& sink) : sink_(sink) {}
  ~GdiCanvas() override { Release(); }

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
  size_t Owned() const { return res_.size(); }
  // The width of the text on one line as Text draws it, logical px.
  double LineWidth(std::string_view text, const TextStyle& st);

 protected:
  int gdiTextHeight(int width, std::string_view text, const TextStyle& st) override;
  void gdiFillPath(const Path& p, double x, double y, double s, Colorref c, double a) override;
  void gdiPushClip(RectF r) override;
  void gdiPopClip() override;

 private:
  int px(double v) const;   // int(v * scale + 0.5), saturated
  int rnd(double v) const;  // nearest, halves away from zero, saturated
  uintptr_t own(uintptr_t h);
  uintptr_t pen(double w, Colorref c);
  uintptr_t font(const TextStyle& st);
  GdiSink& sink_;
  std::vector<uintptr_t> res_;
  std::vector<Rect> clips_;  // (l, t, r, b), each within the one before
};

// A display list of the calls and their arguments, one line each.
class RecordingCanvas : public Canvas {
 public:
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
  void BeginD2D(double ox, double oy) override;
  void EndD2D() override;
  void SetScroll(int scroll_y) override;
  void Release() override;

  const std::vector<std::string>& Calls() const { return calls_; }
  std::string Text() const;
  void Clear() { calls_.clear(); }
  // Direct2D mode with the given caches, as the window's paint begins it.
  void BeginD2DWith(D2dCaches* caches, double ox, double oy) {
    SetCaches(caches);
    BeginD2D(ox, oy);
  }
  bool ellipses_ok = true;  // the factory makes circle masks
  // Writes a "TextStyle" line before each text whose style is not the plain one (weight, face,
  // mono, kerning, line), for the reference renderer; the goldens keep their lines without it.
  bool text_styles = false;

 protected:
  void d2dPushLayer(Handle layer, const LayerParams& p) override;
  void d2dPopLayer() override;
  void d2dPushClip(RectF r, bool aliased) override;
  void d2dPopClip() override;
  void d2dApplyTransform() override;
  Handle d2dEllipse(double cx, double cy, double r) override;
  void d2dRelease(Handle h) override;
  void d2dPathGeometry(Handle g, bool fill, double x, double y, double s, Colorref c, double a,
                       double width) override;
  void d2dLineGeometry(Handle g, Colorref c, double a, double width, double dash, double gap) override;
  void d2dDrawBitmap(Handle bmp, RectF r, double opacity) override;
  void d2dGradient(GradShape shape, RectF r, double rad, double width, Handle brush) override;
  std::unique_ptr<Canvas> d2dPictureCanvas() override;
  void gdiFillPath(const Path& p, double x, double y, double s, Colorref c, double a) override;

 private:
  // A picture's canvas writes into its root's list, indented.
  void add(std::string line) {
    if (root_) return root_->add(prefix_ + line);
    calls_.push_back(std::move(line));
  }
  std::vector<std::string> calls_;
  RecordingCanvas* root_ = nullptr;
  std::string prefix_;
};

// Formats a number for display lists: shortest form that reads back the same.
std::string Num(double v);
std::string Hex(Colorref c);

}  // namespace numir::windowsui
