/*
 * Connects the device layer and the resource caches to real Direct2D and DirectWrite, and draws
 * the window canvas with them. ComD2D makes the factories, the target and its one brush;
 * ComResources reads those same pointers to build geometries, layers, gradients and pictures. Both
 * sit behind process-wide objects made on first use and not deleted. The factories must exist
 * before stroke styles and the target, and the target before binding and drawing. Each
 * WindowCanvas drawing method first looks at d2d_: if it is false the call goes unchanged to the
 * GDI canvas, otherwise it draws into the target that T() picks.
 */
#include <windows.h>
#include <d2d1.h>
#include <dwrite.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <span>

#include "internal/windowsdll/windowsdll.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/d2d.h"
#include "internal/windowsui/d2dcanvas_windows.h"
#include "internal/windowsui/native.h"

namespace numir::windowsui {

namespace {

using D2D1CreateFactoryFn = HRESULT WINAPI(D2D1_FACTORY_TYPE, REFIID, const D2D1_FACTORY_OPTIONS*, void**);
using DWriteCreateFactoryFn = HRESULT WINAPI(DWRITE_FACTORY_TYPE, REFIID, IUnknown**);

// Atomic, so it can be set from a thread other than the one that starts the layer.
std::atomic<bool> g_d2d_disabled{false};

// Takes the pointer by reference and clears it, so a second call does nothing and later null
// checks see that the object is gone.
template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The pointers below are public because the resource class and the canvas use them directly,
// without taking references. Stroke styles and the target need a factory, and binding or drawing
// needs a target; the methods do not check for either, so the layer's order of calls has to
// guarantee it.
class ComD2D : public D2DApi {
 public:
  bool BindProcedures() override {
    if (g_d2d_disabled.load()) return false;
    static const windowsdll::LazyProc<D2D1CreateFactoryFn> d2d(windowsdll::Sys("d2d1.dll"), "D2D1CreateFactory");
    static const windowsdll::LazyProc<DWriteCreateFactoryFn> dw(windowsdll::Sys("dwrite.dll"), "DWriteCreateFactory");
    create_d2d_ = d2d.Get();
    create_dw_ = dw.Get();
    // Both entry points are required: with just one of them bound, start-up still fails.
    return create_d2d_ && create_dw_;
  }
  bool CreateD2DFactory() override {
    void* f = nullptr;
    // A single-threaded factory does no locking of its own, so calls on it and on the objects it
    // makes must not overlap between threads.
    HRESULT hr = create_d2d_(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), nullptr, &f);
    if (FAILED(hr) || !f) return false;
    factory = static_cast<ID2D1Factory*>(f);
    return true;
  }
  bool CreateDWriteFactory() override {
    IUnknown* f = nullptr;
    HRESULT hr = create_dw_(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory), &f);
    if (FAILED(hr) || !f) return false;
    // The object was requested by the IDWriteFactory interface id, so the pointer already is that
    // interface and the cast needs no QueryInterface.
    dwrite = static_cast<IDWriteFactory*>(static_cast<void*>(f));
    return true;
  }
  void ReleaseFactories() override {
    SafeRelease(dwrite);
    SafeRelease(factory);
  }
  Handle CreateStrokeStyle(const StrokeProps& p) override {
    // Dash lengths are multiples of the stroke width, as Direct2D expects: dash 2 and gap 1 at
    // width 2 run 4 units on and 2 off. The round dash caps reach past each dash, so the visible
    // gap is shorter than that.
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
    // Direct2D accepts a dash array only with the custom dash style, so a solid style has to pass
    // null and a count of 0.
    HRESULT hr = factory->CreateStrokeStyle(&props, p.dashed ? dashes : nullptr, p.dashed ? 2 : 0, &s);
    return FAILED(hr) ? nullptr : s;
  }
  void ReleaseStrokeStyle(Handle h) override {
    if (h) static_cast<ID2D1StrokeStyle*>(h)->Release();
  }
  bool CreateTarget() override {
    // A DC render target works with this BGRA format and either ignored or premultiplied alpha.
    // Alpha is ignored here, so the window's own surface is opaque.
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
    // The brush belongs to the target and has to be made again with each new one. Members are set
    // only when both exist, so a failure here leaves no half-made pair behind.
    if (FAILED(t->CreateSolidColorBrush(&white, nullptr, &b)) || !b) {
      t->Release();
      return false;
    }
    // This is state of the target, so it must be set on every new one; BeginPicture does the same
    // for pictures.
    t->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    target = t;
    brush = b;
    return true;
  }
  // Clears both pointers, so WindowTarget() answers null until a new target is made.
  void ReleaseTarget() override {
    SafeRelease(brush);
    SafeRelease(target);
  }
  // The arguments are edges, not a size. The top-left corner of the bound rectangle becomes the
  // target's origin, and the binding has to succeed before BeginDraw.
  bool BindDC(uintptr_t dc, int l, int t, int r, int b) override {
    RECT rc = {l, t, r, b};
    return SUCCEEDED(target->BindDC(reinterpret_cast<HDC>(dc), &rc));
  }
  void BeginDraw() override { target->BeginDraw(); }
  // The result is passed back as it is, because the layer compares it with kD2DErrRecreateTarget
  // to tell a lost target from other failures.
  int32_t EndDraw() override { return int32_t(target->EndDraw(nullptr, nullptr)); }
  Handle CreateCustomTextParams() override {
    IDWriteRenderingParams* p = nullptr;
    // The numbers are gamma, enhanced contrast and ClearType level. Level 0 with flat pixel
    // geometry means no colour fringes, in line with the greyscale mode set on the target.
    HRESULT hr = dwrite->CreateCustomRenderingParams(1.8f, 1.0f, 0.0f, DWRITE_PIXEL_GEOMETRY_FLAT,
                                                     DWRITE_RENDERING_MODE_NATURAL_SYMMETRIC, &p);
    return FAILED(hr) ? nullptr : p;
  }
  void SetTextParams(Handle params) override {
    target->SetTextRenderingParams(static_cast<IDWriteRenderingParams*>(params));
  }
  void SetTransform(const Canvas& c) override {
    // A canvas point (x, y) lands at (x * s - ox, (y - shift) * s - oy). With scale 1.5, shift 100
    // and no offsets, y = 120 becomes 180 - 150 = 30.
    float s = float(c.Scale());
    D2D1_MATRIX_3X2_F m = {s, 0, 0, s, float(-c.ox()), float(-c.shift() * c.Scale() - c.oy())};
    target->SetTransform(&m);
  }
  void Release(Handle h) override {
    // Any COM object can be released through IUnknown, so one method serves brushes, layers,
    // bitmaps and text parameters alike.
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

namespace {

// The kept resources through COM.
class ComResources : public D2dResources {
 public:
  // Null before start-up and after a loss until the next target is made, which is why the creators
  // below test their target.
  Handle WindowTarget() override { return Api().target; }
  // Returns a geometry whose one reference belongs to the caller, or null on failure. It comes
  // from the factory, not from a target, so it outlives a lost device.
  Handle PathGeometry(const Path& p) override {
    ID2D1PathGeometry* g = nullptr;
    if (!Api().factory || FAILED(Api().factory->CreatePathGeometry(&g)) || !g) return nullptr;
    ID2D1GeometrySink* sink = nullptr;
    if (FAILED(g->Open(&sink)) || !sink) {
      g->Release();
      return nullptr;
    }
    // The fill mode has to be set before the first BeginFigure.
    sink->SetFillMode(p.EvenOdd ? D2D1_FILL_MODE_ALTERNATE : D2D1_FILL_MODE_WINDING);
    bool open = false;
    p.Walk([&](uint8_t op, std::span<const float> a) {
      if (op == 'M') {
        // A new move ends the figure before it, since Direct2D cannot have two open at once. It
        // ends closed even without a 'Z': "M0,0 L9,0 L9,9" gets its edge back to the start, which
        // shows when the path is stroked.
        if (open) sink->EndFigure(D2D1_FIGURE_END_CLOSED);
        sink->BeginFigure({a[0], a[1]}, D2D1_FIGURE_BEGIN_FILLED);
        open = true;
      } else if (op == 'L') {
        sink->AddLine({a[0], a[1]});
      } else if (op == 'C') {
        D2D1_BEZIER_SEGMENT seg = {{a[0], a[1]}, {a[2], a[3]}, {a[4], a[5]}};
        sink->AddBezier(&seg);
      } else if (op == 'Z' && open) {
        sink->EndFigure(D2D1_FIGURE_END_CLOSED);
        open = false;
      }
    });
    if (open) sink->EndFigure(D2D1_FIGURE_END_CLOSED);
    // The sink's drawing calls return nothing; an error in any of them shows up in Close. The
    // geometry cannot be used before Close succeeds.
    bool ok = SUCCEEDED(sink->Close());
    sink->Release();
    if (!ok) {
      g->Release();
      return nullptr;
    }
    return g;
  }
  Handle LineGeometry(const std::vector<PointF>& pts) override { return OpenLine(pts); }
  Handle CreateLayer(Handle target) override {
    ID2D1Layer* l = nullptr;
    // No size is given, so Direct2D sizes the layer when it is pushed.
    if (!target || FAILED(static_cast<ID2D1RenderTarget*>(target)->CreateLayer(nullptr, &l))) return nullptr;
    return l;
  }
  // The meaning of g depends on the kind: centre and the two radii for a radial brush, start and
  // end point for a linear one. An empty stop list gives null.
  Handle GradientBrush(Handle target, bool radial, const std::array<float, 4>& g,
                       const std::vector<GradientStop>& stops) override {
    if (!target || stops.empty()) return nullptr;
    auto* rt = static_cast<ID2D1RenderTarget*>(target);
    std::vector<D2D1_GRADIENT_STOP> st;
    // Colours hold red in the low byte: 0x804000 gives red 0, green 64/255 and blue 128/255. Alpha
    // is separate for each stop and clamped.
    for (const auto& s : stops)
      st.push_back({float(s.Pos),
                    {float(s.Color & 0xFF) / 255.f, float((s.Color >> 8) & 0xFF) / 255.f,
                     float((s.Color >> 16) & 0xFF) / 255.f, float(ClampAlpha(s.A))}});
    ID2D1GradientStopCollection* coll = nullptr;
    if (FAILED(rt->CreateGradientStopCollection(st.data(), UINT32(st.size()), D2D1_GAMMA_2_2,
                                                D2D1_EXTEND_MODE_CLAMP, &coll)) ||
        !coll)
      return nullptr;
    Handle out = nullptr;
    if (radial) {
      D2D1_RADIAL_GRADIENT_BRUSH_PROPERTIES props = {{g[0], g[1]}, {0, 0}, g[2], g[3]};
      ID2D1RadialGradientBrush* b = nullptr;
      if (SUCCEEDED(rt->CreateRadialGradientBrush(&props, nullptr, coll, &b))) out = b;
    } else {
      D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES props = {{g[0], g[1]}, {g[2], g[3]}};
      ID2D1LinearGradientBrush* b = nullptr;
      if (SUCCEEDED(rt->CreateLinearGradientBrush(&props, nullptr, coll, &b))) out = b;
    }
    // The brush holds its own reference to the stops, so this one can go whether or not the brush
    // was made.
    coll->Release();
    return out;
  }
  // Returns an off-screen target that is already between BeginDraw and EndDraw, so drawing can
  // start at once and EndPicture must follow.
  Handle BeginPicture(Handle target, int pw, int ph, bool transparent) override {
    if (!target) return nullptr;
    // Size in units and size in pixels are equal, so one unit of the picture is one pixel and any
    // scaling is left to the transform.
    D2D1_SIZE_F size = {float(pw), float(ph)};
    D2D1_SIZE_U pixels = {UINT32(pw), UINT32(ph)};
    // An unknown format takes over the parent's. Premultiplied alpha is what a transparent picture
    // needs, because with the window target's ignored alpha it would be blended as opaque.
    D2D1_PIXEL_FORMAT format = {DXGI_FORMAT_UNKNOWN, D2D1_ALPHA_MODE_PREMULTIPLIED};
    ID2D1BitmapRenderTarget* rt = nullptr;
    if (FAILED(static_cast<ID2D1RenderTarget*>(target)->CreateCompatibleRenderTarget(
            &size, &pixels, transparent ? &format : nullptr, D2D1_COMPATIBLE_RENDER_TARGET_OPTIONS_NONE, &rt)) ||
        !rt)
      return nullptr;
    rt->SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    rt->BeginDraw();
    if (transparent) {
      D2D1_COLOR_F clear = {0, 0, 0, 0};
      rt->Clear(&clear);
    }
    // Handles are untyped, so the pointer goes out as the base type that T() casts back to.
    // EndPicture goes through the same base type before it casts down.
    return static_cast<ID2D1RenderTarget*>(rt);
  }
  Handle EndPicture(Handle target) override {
    auto* rt = static_cast<ID2D1BitmapRenderTarget*>(static_cast<ID2D1RenderTarget*>(target));
    rt->EndDraw(nullptr, nullptr);
    // GetBitmap adds a reference that passes to the caller. The picture target itself is not
    // released here.
    ID2D1Bitmap* bmp = nullptr;
    if (FAILED(rt->GetBitmap(&bmp)) || !bmp) return nullptr;
    return bmp;
  }
  void Release(Handle h) override {
    if (h) static_cast<IUnknown*>(h)->Release();
  }
  // Builds an open, hollow figure, so no closing edge is drawn and nothing can be filled. It is
  // static so that drawFresh can use it without a cache; the caller owns the result, and an empty
  // list gives null.
  static Handle OpenLine(const std::vector<PointF>& pts, bool bezier = false) {
    ID2D1PathGeometry* g = nullptr;
    if (pts.empty() || !Api().factory || FAILED(Api().factory->CreatePathGeometry(&g)) || !g) return nullptr;
    ID2D1GeometrySink* sink = nullptr;
    if (FAILED(g->Open(&sink)) || !sink) {
      g->Release();
      return nullptr;
    }
    sink->BeginFigure({float(pts[0].X), float(pts[0].Y)}, D2D1_FIGURE_BEGIN_HOLLOW);
    if (bezier) {
      // Each segment takes two control points and an end point and starts where the last one
      // ended. Seven points give segments at i = 1 and i = 4; with six, the loop stops after i = 1
      // and the last two points are left out.
      for (size_t i = 1; i + 2 < pts.size(); i += 3) {
        D2D1_BEZIER_SEGMENT seg = {{float(pts[i].X), float(pts[i].Y)},
                                   {float(pts[i + 1].X), float(pts[i + 1].Y)},
                                   {float(pts[i + 2].X), float(pts[i + 2].Y)}};
        sink->AddBezier(&seg);
      }
    } else {
      for (size_t i = 1; i < pts.size(); ++i) sink->AddLine({float(pts[i].X), float(pts[i].Y)});
    }
    sink->EndFigure(D2D1_FIGURE_END_OPEN);
    bool ok = SUCCEEDED(sink->Close());
    sink->Release();
    if (!ok) {
      g->Release();
      return nullptr;
    }
    return g;
  }
};

D2dCaches& Caches() {
  static ComResources* res = new ComResources;
  static D2dCaches* caches = new D2dCaches(*res);
  return *caches;
}

}  // namespace

D2DLayer& SharedD2D() {
  // The caches are attached before anyone can get the layer, so even the first lost target can
  // drop what they hold. Nothing is started here; d2dInit does that.
  static D2DLayer* layer = [] {
    auto* l = new D2DLayer(Api());
    l->caches = &Caches();
    return l;
  }();
  return *layer;
}

D2dCaches& SharedCaches() { return Caches(); }

// Works only before start-up: the flag is read once, when the layer binds its procedures, and a
// running layer goes on drawing.
void DisableDirect2D() { g_d2d_disabled.store(true); }

// Starts the layer itself, so text can be measured before any window has painted. The factory is
// lent without a reference, so callers must not release it.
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
// Recolours the target's one brush and returns it, so the result is good just for the draw call it
// is passed to; the next Brush() changes its colour. Needs an existing target, as the pointer is
// not checked.
ID2D1SolidColorBrush* Brush(Colorref c, double a = 1) {
  D2D1_COLOR_F col = Colour(c, a);
  Api().brush->SetColor(&col);
  return Api().brush;
}
ID2D1StrokeStyle* DefaultStroke() { return static_cast<ID2D1StrokeStyle*>(SharedD2D().defaultStroke()); }
// NaN fails the comparison with 0 and infinity fails isfinite, so neither reaches Direct2D.
bool Sized(double w, double h) { return w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h); }
// The far edges are added up in double and rounded to float once, not added from rounded parts.
D2D1_RECT_F RectOf(double x, double y, double w, double h) {
  return {float(x), float(y), float(x + w), float(y + h)};
}
}  // namespace

// A picture's canvas draws into its own off-screen target, and a canvas without one into the
// shared window target. Drawing code has to go through here to work for both.
ID2D1RenderTarget* WindowCanvas::T() const {
  return rt_ ? static_cast<ID2D1RenderTarget*>(rt_) : static_cast<ID2D1RenderTarget*>(Api().target);
}

// Both canvases are reset because the choice between them is made call by call through d2d_, and
// either may draw next.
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
  // The target keeps the transform it was last given, so a changed scroll offset has no effect
  // until it is sent again.
  Api().SetTransform(*this);
}

void WindowCanvas::Release() { gdi_.Release(); }

// Makes a geometry for one draw and drops it. If it cannot be made, the stroke is left out. Lines
// that are drawn repeatedly are better served by a kept geometry and d2dLineGeometry.
void WindowCanvas::drawFresh(const std::vector<PointF>& pts, bool bezier, Colorref c, double a, double width,
                             void* style) {
  auto* g = static_cast<ID2D1PathGeometry*>(ComResources::OpenLine(pts, bezier));
  if (!g) return;
  T()->DrawGeometry(g, Brush(c, a), float(width), static_cast<ID2D1StrokeStyle*>(style));
  g->Release();
}

void WindowCanvas::Stroke(const std::vector<PointF>& pts, Colorref c, double width, double dash, double gap) {
  if (!d2d_) return gdi_.Stroke(pts, c, width, dash, gap);
  if (pts.size() < 2) return;
  // The layer answers the plain round style when there is no dash, so solid and dashed strokes
  // share this path.
  drawFresh(pts, false, c, 1, width, SharedD2D().d2dStroke(width, dash, gap));
}

void WindowCanvas::StrokeA(const std::vector<PointF>& pts, Colorref c, double a, double width, double dash,
                           double gap) {
  if (!d2d_) return gdi_.StrokeA(pts, c, a, width, dash, gap);
  if (pts.size() < 2) return;
  drawFresh(pts, false, c, a, width, SharedD2D().d2dStroke(width, dash, gap));
}

void WindowCanvas::StrokeACaps(const std::vector<PointF>& pts, Colorref c, double a, double width, bool rs,
                               bool re) {
  if (!d2d_) return gdi_.StrokeACaps(pts, c, a, width, rs, re);
  if (pts.size() < 2) return;
  drawFresh(pts, false, c, a, width, SharedD2D().d2dCapStroke(rs, re));
}

// Same mapping as ComD2D::SetTransform, but sent to T(), so it also works while a picture is being
// painted.
void WindowCanvas::d2dApplyTransform() {
  float s = float(scale_);
  D2D1_MATRIX_3X2_F m = {s, 0, 0, s, float(-ox_), float(-shift_ * scale_ - oy_)};
  T()->SetTransform(&m);
}

// Every push needs its pop before EndDraw, and layers and clips must close in reverse order of
// opening, or Direct2D fails the whole draw.
void WindowCanvas::d2dPushLayer(Handle layer, const LayerParams& p) {
  D2D1_LAYER_PARAMETERS lp = {};
  // Without bounds the rectangle spans the full range of float, so the layer itself cuts nothing
  // off.
  lp.contentBounds = p.bounded ? RectOf(p.bounds.X, p.bounds.Y, p.bounds.W, p.bounds.H)
                               : D2D1_RECT_F{-3.4028235e38f, -3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
  lp.geometricMask = static_cast<ID2D1Geometry*>(p.mask);
  lp.maskAntialiasMode = D2D1_ANTIALIAS_MODE_PER_PRIMITIVE;
  // The identity: the mask is in the same units as the drawing around it.
  lp.maskTransform = {1, 0, 0, 1, 0, 0};
  lp.opacity = float(p.opacity);
  lp.opacityBrush = static_cast<ID2D1Brush*>(p.opacity_brush);
  lp.layerOptions = D2D1_LAYER_OPTIONS_NONE;
  T()->PushLayer(&lp, static_cast<ID2D1Layer*>(layer));
}

void WindowCanvas::d2dPopLayer() { T()->PopLayer(); }

void WindowCanvas::d2dPushClip(RectF r, bool aliased) {
  // An aliased clip cuts at whole pixels; the other kind blends the pixels its edges cross.
  D2D1_RECT_F rc = RectOf(r.X, r.Y, r.W, r.H);
  T()->PushAxisAlignedClip(&rc, aliased ? D2D1_ANTIALIAS_MODE_ALIASED : D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
}

void WindowCanvas::d2dPopClip() { T()->PopAxisAlignedClip(); }

D2dResources::Handle WindowCanvas::d2dEllipse(double cx, double cy, double r) {
  ID2D1EllipseGeometry* g = nullptr;
  D2D1_ELLIPSE e = {{float(cx), float(cy)}, float(r), float(r)};
  if (!Api().factory || FAILED(Api().factory->CreateEllipseGeometry(&e, &g))) return nullptr;
  return g;
}

void WindowCanvas::d2dPathGeometry(Handle g, bool fill, double x, double y, double s, Colorref c, double a,
                                   double width) {
  // The path keeps its own units and the transform places it. With s = 2 and scale 1.5, k is 3, so
  // a stroke of width 1 comes out 3 pixels wide: width is in path units here, not canvas units.
  float k = float(s * scale_);
  D2D1_MATRIX_3X2_F m = {k, 0, 0, k, float(x * scale_ - ox_), float((y - shift_) * scale_ - oy_)};
  T()->SetTransform(&m);
  if (fill)
    T()->FillGeometry(static_cast<ID2D1Geometry*>(g), Brush(c, a), nullptr);
  else
    T()->DrawGeometry(static_cast<ID2D1Geometry*>(g), Brush(c, a), float(width), DefaultStroke());
  // Without this, everything drawn next would keep the path's scale and position.
  d2dApplyTransform();
}

void WindowCanvas::d2dLineGeometry(Handle g, Colorref c, double a, double width, double dash, double gap) {
  auto* style = static_cast<ID2D1StrokeStyle*>(SharedD2D().d2dStroke(width, dash, gap));
  T()->DrawGeometry(static_cast<ID2D1Geometry*>(g), Brush(c, a), float(width), style);
}

void WindowCanvas::d2dDrawBitmap(Handle bmp, RectF r, double opacity) {
  D2D1_RECT_F dst = RectOf(r.X, r.Y, r.W, r.H);
  // The null source rectangle means the whole bitmap, stretched to r with linear filtering.
  T()->DrawBitmap(static_cast<ID2D1Bitmap*>(bmp), &dst, float(opacity), D2D1_BITMAP_INTERPOLATION_MODE_LINEAR,
                  nullptr);
}

void WindowCanvas::d2dGradient(GradShape shape, RectF r, double rad, double width, Handle brush) {
  auto* b = static_cast<ID2D1Brush*>(brush);
  if (!Sized(r.W, r.H)) return;
  if (shape == GradShape::kRect) {
    D2D1_RECT_F rc = RectOf(r.X, r.Y, r.W, r.H);
    T()->FillRectangle(&rc, b);
  } else if (shape == GradShape::kRRect) {
    D2D1_ROUNDED_RECT rr = {RectOf(r.X, r.Y, r.W, r.H), float(rad), float(rad)};
    T()->FillRoundedRectangle(&rr, b);
  } else {
    // Direct2D centres a stroke on its outline, so the outline moves in by half the width and the
    // radius shrinks with it. For a 20 by 20 box with radius 6 and width 2, the outline is 18 by
    // 18 at offset 1 with radius 5, and the outer edge meets the box.
    double in = width / 2, rr_ = std::max(0.0, rad - width / 2);
    D2D1_ROUNDED_RECT rr = {RectOf(r.X + in, r.Y + in, r.W - width, r.H - width), float(rr_), float(rr_)};
    T()->DrawRoundedRectangle(&rr, b, float(width), DefaultStroke());
  }
}

std::unique_ptr<Canvas> WindowCanvas::d2dPictureCanvas() { return std::make_unique<WindowCanvas>(sink_); }

void WindowCanvas::Text(Rect r, std::string_view text, Colorref c, Align a, const TextStyle& st) {
  if (!d2d_) return gdi_.Text(r, text, c, a, st);
  TextA(r, text, c, 1, a, st);
}

void WindowCanvas::TextA(Rect r, std::string_view text, Colorref c, double alpha, Align a, const TextStyle& st) {
  if (!d2d_) return gdi_.TextA(r, text, c, alpha, a, st);
  // The layout stays with the text cache, so it is not released here. Null means it could not be
  // had, and no text is drawn.
  auto* layout = static_cast<IDWriteTextLayout*>(texts().d2dLayoutKept(text, st, a, scale_, r.W, r.H));
  if (!layout) return;
  // Text is cut at the layout box. Ideal text also turns off pixel snapping, so its baseline may
  // lie between pixels.
  auto options = D2D1_DRAW_TEXT_OPTIONS(D2D1_DRAW_TEXT_OPTIONS_CLIP |
                                        (st.ideal() ? D2D1_DRAW_TEXT_OPTIONS_NO_SNAP : D2D1_DRAW_TEXT_OPTIONS_NONE));
  T()->DrawTextLayout({float(r.X), float(r.Y)}, layout, Brush(c, alpha), options);
}

int WindowCanvas::gdiTextHeight(int width, std::string_view text, const TextStyle& st) {
  return gdi_.TextHeight(width, text, st);
}

void WindowCanvas::Fill(int x, int y, int w, int h, Colorref c) {
  if (!d2d_) return gdi_.Fill(x, y, w, h, c);
  if (w < 1 || h < 1) return;
  D2D1_RECT_F r = RectOf(x, y, w, h);
  T()->FillRectangle(&r, Brush(c));
}

void WindowCanvas::RoundRect(int x, int y, int w, int h, int r, Colorref fill, Colorref border, bool wb) {
  if (!d2d_) return gdi_.RoundRect(x, y, w, h, r, fill, border, wb);
  if (w < 1 || h < 1) return;
  D2D1_ROUNDED_RECT rr = {RectOf(x, y, w, h), float(r), float(r)};
  T()->FillRoundedRectangle(&rr, Brush(fill));
  // Fill and border use the same brush, so the border colour may be set only after the fill call.
  // This border is centred on the edge, half a unit outside the box, unlike RRectStroke, which
  // stays inside.
  if (wb) T()->DrawRoundedRectangle(&rr, Brush(border), 1, DefaultStroke());
}

void WindowCanvas::Ring(int x, int y, int w, int h, Colorref c, int width) {
  if (!d2d_) return gdi_.Ring(x, y, w, h, c, width);
  if (w < 1 || h < 1) return;
  // Halving in double keeps odd sizes exact: a width of 5 at x = 0 gives centre 2.5 and radius
  // 2.5, where integer division would give 2.
  D2D1_ELLIPSE e = {{float(x + w / 2.0), float(y + h / 2.0)}, float(w / 2.0), float(h / 2.0)};
  T()->DrawEllipse(&e, Brush(c), float(width), DefaultStroke());
}

void WindowCanvas::FillA(double x, double y, double w, double h, Colorref c, double a) {
  if (!d2d_) return gdi_.FillA(x, y, w, h, c, a);
  if (!Sized(w, h)) return;
  D2D1_RECT_F r = RectOf(x, y, w, h);
  T()->FillRectangle(&r, Brush(c, a));
}

void WindowCanvas::RRect(double x, double y, double w, double h, double r, Colorref c, double a) {
  if (!d2d_) return gdi_.RRect(x, y, w, h, r, c, a);
  if (!Sized(w, h)) return;
  D2D1_ROUNDED_RECT rr = {RectOf(x, y, w, h), float(r), float(r)};
  T()->FillRoundedRectangle(&rr, Brush(c, a));
}

void WindowCanvas::RRectStroke(double x, double y, double w, double h, double r, Colorref c, double a,
                               double width) {
  if (!d2d_) return gdi_.RRectStroke(x, y, w, h, r, c, a, width);
  if (!Sized(w, h)) return;
  // Insets the outline by half the width so the stroke stays within the box; max keeps the radius
  // at 0 when the stroke is thicker than the corner allows, as with r = 1 and width 4.
  double in = width / 2, rad = std::max(0.0, r - width / 2);
  D2D1_ROUNDED_RECT rr = {RectOf(x + in, y + in, w - width, h - width), float(rad), float(rad)};
  T()->DrawRoundedRectangle(&rr, Brush(c, a), float(width), DefaultStroke());
}

void WindowCanvas::Circle(double cx, double cy, double r, Colorref c, double a) {
  if (!d2d_) return gdi_.Circle(cx, cy, r, c, a);
  // Written as a negation so that a NaN radius is turned away along with zero and negative ones.
  if (!(r > 0)) return;
  D2D1_ELLIPSE e = {{float(cx), float(cy)}, float(r), float(r)};
  T()->FillEllipse(&e, Brush(c, a));
}

void WindowCanvas::CircleStroke(double cx, double cy, double r, Colorref c, double a, double width, double dash,
                                double gap) {
  if (!d2d_) return gdi_.CircleStroke(cx, cy, r, c, a, width, dash, gap);
  if (!(r > 0)) return;
  D2D1_ELLIPSE e = {{float(cx), float(cy)}, float(r), float(r)};
  auto* style = static_cast<ID2D1StrokeStyle*>(SharedD2D().d2dStroke(width, dash, gap));
  T()->DrawEllipse(&e, Brush(c, a), float(width), style);
}

void WindowCanvas::Dot(double cx, double cy, double r, Colorref c) {
  if (!d2d_) return gdi_.Dot(cx, cy, r, c);
  if (!(r > 0)) return;
  D2D1_ELLIPSE e = {{float(cx), float(cy)}, float(r), float(r)};
  T()->FillEllipse(&e, Brush(c));
}

void WindowCanvas::Bezier(const std::vector<PointF>& pts, Colorref c, double width) {
  if (!d2d_) return gdi_.Bezier(pts, c, width);
  // A chain of n curves needs 3n + 1 points: 4, 7, 10 and so on. Six points leave (6 - 1) % 3 = 2,
  // so nothing is drawn instead of a shortened curve.
  if (pts.size() < 4 || (pts.size() - 1) % 3 != 0) return;
  drawFresh(pts, true, c, 1, width, DefaultStroke());
}

}  // namespace numir::windowsui
