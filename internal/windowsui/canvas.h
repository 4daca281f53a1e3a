// The drawing surface every area paints through, in logical pixels, COLORREF colours and
// alpha from 0 to 1. Implementations: Direct2D on Windows, the GDI fallback (GdiCanvas) and
// a display list for tests and goldens (RecordingCanvas).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  // A straight stroke with flat ends.
  virtual void Line(double x0, double y0, double x1, double y1, Colorref c, double a, double width) = 0;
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

  // DrawTextW's calculated height of the wrapped text, in logical px.
  virtual int gdiTextHeight(int, std::string_view, const TextStyle&) { return 0; }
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
  virtual uintptr_t MakeFont(const GdiFont& f) = 0;
  // Transparent background and the text colour.
  virtual void SetTextColour(Colorref c) = 0;
  virtual void SetTextCharacterExtra(int extra) = 0;
  // DrawTextW with length -1 on (l, t, r, b); answers the height it reports.
  virtual int DrawTextUnits(const std::u16string& text, Rect* ltrb, uint32_t flags) = 0;
};

// Every operation through GDI: translucent colours blended over the palette's Surface,
// integer edges, the objects it makes owned until Release.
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
  void Line(double x0, double y0, double x1, double y1, Colorref c, double a, double width) override;
  void Text(Rect r, std::string_view text, Colorref c, Align a, const TextStyle& st) override;
  void TextA(Rect r, std::string_view text, Colorref c, double alpha, Align a, const TextStyle& st) override;
  void SetScroll(int scroll_y) override;
  void Release() override;
  size_t Owned() const { return res_.size(); }

 protected:
  int gdiTextHeight(int width, std::string_view text, const TextStyle& st) override;

 private:
  int px(double v) const;   // int(v * scale + 0.5), saturated
  int rnd(double v) const;  // nearest, halves away from zero, saturated
  uintptr_t own(uintptr_t h);
  uintptr_t pen(double w, Colorref c);
  uintptr_t font(const TextStyle& st);
  GdiSink& sink_;
  std::vector<uintptr_t> res_;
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
  void Line(double x0, double y0, double x1, double y1, Colorref c, double a, double width) override;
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

 private:
  void add(std::string line) { calls_.push_back(std::move(line)); }
  std::vector<std::string> calls_;
};

// Formats a number for display lists: shortest form that reads back the same.
std::string Num(double v);
std::string Hex(Colorref c);

}  // namespace numir::windowsui
