#include <windows.h>
#include <d2d1.h>
#include <dwrite.h>

#include <atomic>
#include <cmath>

#include "internal/windowsdll/windowsdll.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/d2d.h"
#include "internal/windowsui/d2dcanvas_windows.h"
#include "internal/windowsui/native.h"

namespace numir::windowsui {

namespace {

using D2D1CreateFactoryFn = HRESULT WINAPI(D2D1_FACTORY_TYPE, REFIID, const D2D1_FACTORY_OPTIONS*, void**);
using DWriteCreateFactoryFn = HRESULT WINAPI(DWRITE_FACTORY_TYPE, REFIID, IUnknown**);

std::atomic<bool> g_d2d_disabled{false};

template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

class ComD2D : public D2DApi {
 public:
  bool BindProcedures() override {
    if (g_d2d_disabled.load()) return false;
    static const windowsdll::LazyProc<D2D1CreateFactoryFn> d2d(windowsdll::Sys("d2d1.dll"), "D2D1CreateFactory");
    static const windowsdll::LazyProc<DWriteCreateFactoryFn> dw(windowsdll::Sys("dwrite.dll"), "DWriteCreateFactory");
    create_d2d_ = d2d.Get();
    create_dw_ = dw.Get();
    return create_d2d_ && create_dw_;
  }
  bool CreateD2DFactory() override {
    void* f = nullptr;
    HRESULT hr = create_d2d_(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), nullptr, &f);
    if (FAILED(hr) || !f) return false;
    factory = static_cast<ID2D1Factory*>(f);
    return true;
  }
  bool CreateDWriteFactory() override {
    IUnknown* f = nullptr;
    HRESULT hr = create_dw_(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory), &f);
    if (FAILED(hr) || !f) return false;
    dwrite = static_cast<IDWriteFactory*>(static_cast<void*>(f));
    return true;
  }
  void ReleaseFactories() override {
    SafeRelease(dwrite);
    SafeRelease(factory);
  }
  Handle CreateStrokeStyle(const StrokeProps& p) override {
    D2D1_STROKE_STYLE_PROPERTIES props = {};
    props.startCap = p.round_start ? D2D1_CAP_STYLE_ROUND : D2D1_CAP_STYLE_FLAT;
    props.endCap = p.round_end ? D2D1_CAP_STYLE_ROUND : D2D1_CAP_STYLE_FLAT;
    props.dashCap = D2D1_CAP_STYLE_ROUND;
    props.lineJoin = D2D1_LINE_JOIN_ROUND;
    props.miterLimit = 10;
    props.dashStyle = p.dashed ? D2D1_DASH_STYLE_CUSTOM : D2D1_DASH_STYLE_SOLID;
    props.dashOffset = 0;
    float dashes[2] = {p.dash, p.gap};
    ID2D1StrokeStyle* s = nullptr;
    HRESULT hr = factory->CreateStrokeStyle(&props, p.dashed ? dashes : nullptr, p.dashed ? 2 : 0, &s);
    return FAILED(hr) ? nullptr : s;
  }
  void ReleaseStrokeStyle(Handle h) override {
    if (h) static_cast<ID2D1StrokeStyle*>(h)->Release();
  }
  bool CreateTarget() override {
    D2D1_RENDER_TARGET_PROPERTIES props = {};
    props.type = D2D1_RENDER_TARGET_TYPE_DEFAULT;
    props.pixelFormat.format = DXGI_FORMAT_B8G8R8A8_UNORM;
    props.pixelFormat.alphaMode = D2D1_ALPHA_MODE_IGNORE;
    props.usage = D2D1_RENDER_TARGET_USAGE_GDI_COMPATIBLE;
    props.minLevel = D2D1_FEATURE_LEVEL_DEFAULT;
    ID2D1DCRenderTarget* t = nullptr;
    if (FAILED(factory->CreateDCRenderTarget(&props, &t)) || !t) return false;
    D2D1_COLOR_F white = {1, 1, 1, 1};
    ID2D1SolidColorBrush* b = nullptr;
    if (FAILED(t->CreateSolidColorBrush(&white, nullptr, &b)) || !b) {
      t->Release();
      return false;
    }
    t->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    target = t;
    brush = b;
    return true;
  }
  void ReleaseTarget() override {
    SafeRelease(brush);
    SafeRelease(target);
  }
  bool BindDC(uintptr_t dc, int l, int t, int r, int b) override {
    RECT rc = {l, t, r, b};
    return SUCCEEDED(target->BindDC(reinterpret_cast<HDC>(dc), &rc));
  }
  void BeginDraw() override { target->BeginDraw(); }
  int32_t EndDraw() override { return int32_t(target->EndDraw(nullptr, nullptr)); }
  Handle CreateCustomTextParams() override {
    IDWriteRenderingParams* p = nullptr;
    HRESULT hr = dwrite->CreateCustomRenderingParams(1.8f, 1.0f, 0.0f, DWRITE_PIXEL_GEOMETRY_FLAT,
                                                     DWRITE_RENDERING_MODE_NATURAL_SYMMETRIC, &p);
    return FAILED(hr) ? nullptr : p;
  }
  void SetTextParams(Handle params) override {
    target->SetTextRenderingParams(static_cast<IDWriteRenderingParams*>(params));
  }
  void SetTransform(const Canvas& c) override {
    float s = float(c.Scale());
    D2D1_MATRIX_3X2_F m = {s, 0, 0, s, float(-c.ox()), float(-c.shift() * c.Scale() - c.oy())};
    target->SetTransform(&m);
  }
  void Release(Handle h) override {
    if (h) static_cast<IUnknown*>(h)->Release();
  }

  ID2D1Factory* factory = nullptr;
  IDWriteFactory* dwrite = nullptr;
  ID2D1DCRenderTarget* target = nullptr;
  ID2D1SolidColorBrush* brush = nullptr;

 private:
  D2D1CreateFactoryFn* create_d2d_ = nullptr;
  DWriteCreateFactoryFn* create_dw_ = nullptr;
};

ComD2D& Api() {
  static ComD2D* api = new ComD2D;  // lives for the process; released objects only at exit
  return *api;
}

}  // namespace

D2DLayer& SharedD2D() {
  static D2DLayer* layer = new D2DLayer(Api());
  return *layer;
}

void DisableDirect2D() { g_d2d_disabled.store(true); }

IDWriteFactory* SharedDWrite() {
  D2DLayer& d = SharedD2D();
  d.d2dInit();
  return d.available() ? Api().dwrite : nullptr;
}

// The Direct2D branches of the window canvas.

namespace {
D2D1_COLOR_F Colour(Colorref c, double a) {
  return {float(c & 0xFF) / 255.f, float((c >> 8) & 0xFF) / 255.f, float((c >> 16) & 0xFF) / 255.f,
          float(ClampAlpha(a))};
}
ID2D1SolidColorBrush* Brush(Colorref c, double a = 1) {
  D2D1_COLOR_F col = Colour(c, a);
  Api().brush->SetColor(&col);
  return Api().brush;
}
ID2D1RenderTarget* Target() { return Api().target; }
ID2D1StrokeStyle* DefaultStroke() { return static_cast<ID2D1StrokeStyle*>(SharedD2D().defaultStroke()); }
bool Sized(double w, double h) { return w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h); }
D2D1_RECT_F RectOf(double x, double y, double w, double h) {
  return {float(x), float(y), float(x + w), float(y + h)};
}
}  // namespace

void WindowCanvas::Reset(double scale) {
  Canvas::Reset(scale);
  gdi_.Reset(scale);
}

void WindowCanvas::SetScroll(int scroll_y) {
  if (!d2d_) {
    gdi_.SetScroll(scroll_y);
    return;
  }
  Canvas::SetScroll(scroll_y);
  Api().SetTransform(*this);
}

void WindowCanvas::Release() { gdi_.Release(); }

void WindowCanvas::Line(double x0, double y0, double x1, double y1, Colorref c, double a, double width) {
  if (!d2d_) return gdi_.Line(x0, y0, x1, y1, c, a, width);
  auto* flat = static_cast<ID2D1StrokeStyle*>(SharedD2D().d2dCapStroke(false, false));
  Target()->DrawLine({float(x0), float(y0)}, {float(x1), float(y1)}, Brush(c, a), float(width), flat);
}

void WindowCanvas::Text(Rect r, std::string_view text, Colorref c, Align a, const TextStyle& st) {
  if (!d2d_) return gdi_.Text(r, text, c, a, st);
  TextA(r, text, c, 1, a, st);
}

void WindowCanvas::TextA(Rect r, std::string_view text, Colorref c, double alpha, Align a, const TextStyle& st) {
  if (!d2d_) return gdi_.TextA(r, text, c, alpha, a, st);
  auto* layout = static_cast<IDWriteTextLayout*>(texts().d2dLayoutKept(text, st, a, scale_, r.W, r.H));
  if (!layout) return;
  auto options = D2D1_DRAW_TEXT_OPTIONS(D2D1_DRAW_TEXT_OPTIONS_CLIP |
                                        (st.ideal() ? D2D1_DRAW_TEXT_OPTIONS_NO_SNAP : D2D1_DRAW_TEXT_OPTIONS_NONE));
  Target()->DrawTextLayout({float(r.X), float(r.Y)}, layout, Brush(c, alpha), options);
}

int WindowCanvas::gdiTextHeight(int width, std::string_view text, const TextStyle& st) {
  return gdi_.TextHeight(width, text, st);
}

void WindowCanvas::Fill(int x, int y, int w, int h, Colorref c) {
  if (!d2d_) return gdi_.Fill(x, y, w, h, c);
  if (w < 1 || h < 1) return;
  D2D1_RECT_F r = RectOf(x, y, w, h);
  Target()->FillRectangle(&r, Brush(c));
}

void WindowCanvas::RoundRect(int x, int y, int w, int h, int r, Colorref fill, Colorref border, bool wb) {
  if (!d2d_) return gdi_.RoundRect(x, y, w, h, r, fill, border, wb);
  if (w < 1 || h < 1) return;
  D2D1_ROUNDED_RECT rr = {RectOf(x, y, w, h), float(r), float(r)};
  Target()->FillRoundedRectangle(&rr, Brush(fill));
  if (wb) Target()->DrawRoundedRectangle(&rr, Brush(border), 1, DefaultStroke());
}

void WindowCanvas::Ring(int x, int y, int w, int h, Colorref c, int width) {
  if (!d2d_) return gdi_.Ring(x, y, w, h, c, width);
  if (w < 1 || h < 1) return;
  D2D1_ELLIPSE e = {{float(x + w / 2.0), float(y + h / 2.0)}, float(w / 2.0), float(h / 2.0)};
  Target()->DrawEllipse(&e, Brush(c), float(width), DefaultStroke());
}

void WindowCanvas::FillA(double x, double y, double w, double h, Colorref c, double a) {
  if (!d2d_) return gdi_.FillA(x, y, w, h, c, a);
  if (!Sized(w, h)) return;
  D2D1_RECT_F r = RectOf(x, y, w, h);
  Target()->FillRectangle(&r, Brush(c, a));
}

void WindowCanvas::RRect(double x, double y, double w, double h, double r, Colorref c, double a) {
  if (!d2d_) return gdi_.RRect(x, y, w, h, r, c, a);
  if (!Sized(w, h)) return;
  D2D1_ROUNDED_RECT rr = {RectOf(x, y, w, h), float(r), float(r)};
  Target()->FillRoundedRectangle(&rr, Brush(c, a));
}

void WindowCanvas::RRectStroke(double x, double y, double w, double h, double r, Colorref c, double a,
                               double width) {
  if (!d2d_) return gdi_.RRectStroke(x, y, w, h, r, c, a, width);
  if (!Sized(w, h)) return;
  double in = width / 2, rad = std::max(0.0, r - width / 2);
  D2D1_ROUNDED_RECT rr = {RectOf(x + in, y + in, w - width, h - width), float(rad), float(rad)};
  Target()->DrawRoundedRectangle(&rr, Brush(c, a), float(width), DefaultStroke());
}

void WindowCanvas::Circle(double cx, double cy, double r, Colorref c, double a) {
  if (!d2d_) return gdi_.Circle(cx, cy, r, c, a);
  if (!(r > 0)) return;
  D2D1_ELLIPSE e = {{float(cx), float(cy)}, float(r), float(r)};
  Target()->FillEllipse(&e, Brush(c, a));
}

void WindowCanvas::CircleStroke(double cx, double cy, double r, Colorref c, double a, double width, double dash,
                                double gap) {
  if (!d2d_) return gdi_.CircleStroke(cx, cy, r, c, a, width, dash, gap);
  if (!(r > 0)) return;
  D2D1_ELLIPSE e = {{float(cx), float(cy)}, float(r), float(r)};
  auto* style = static_cast<ID2D1StrokeStyle*>(SharedD2D().d2dStroke(width, dash, gap));
  Target()->DrawEllipse(&e, Brush(c, a), float(width), style);
}

void WindowCanvas::Dot(double cx, double cy, double r, Colorref c) {
  if (!d2d_) return gdi_.Dot(cx, cy, r, c);
  if (!(r > 0)) return;
  D2D1_ELLIPSE e = {{float(cx), float(cy)}, float(r), float(r)};
  Target()->FillEllipse(&e, Brush(c));
}

void WindowCanvas::Bezier(const std::vector<PointF>& pts, Colorref c, double width) {
  if (!d2d_) return gdi_.Bezier(pts, c, width);
  if (pts.size() < 4 || (pts.size() - 1) % 3 != 0) return;
  ID2D1PathGeometry* geom = nullptr;
  if (FAILED(Api().factory->CreatePathGeometry(&geom)) || !geom) return;
  ID2D1GeometrySink* sink = nullptr;
  if (SUCCEEDED(geom->Open(&sink)) && sink) {
    sink->BeginFigure({float(pts[0].X), float(pts[0].Y)}, D2D1_FIGURE_BEGIN_HOLLOW);
    for (size_t i = 1; i + 2 < pts.size(); i += 3) {
      D2D1_BEZIER_SEGMENT seg = {{float(pts[i].X), float(pts[i].Y)},
                                 {float(pts[i + 1].X), float(pts[i + 1].Y)},
                                 {float(pts[i + 2].X), float(pts[i + 2].Y)}};
      sink->AddBezier(&seg);
    }
    sink->EndFigure(D2D1_FIGURE_END_OPEN);
    bool closed = SUCCEEDED(sink->Close());
    sink->Release();
    if (closed) Target()->DrawGeometry(geom, Brush(c), float(width), DefaultStroke());
  }
  geom->Release();
}

}  // namespace numir::windowsui
