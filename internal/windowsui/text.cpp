/*
 * Turns styled text into engine layouts and answers width, height, line and ink questions from
 * them. A style picks a face, the face and size give a format, and format, text and box give a
 * layout. Formats, ellipsis signs, family lookups and some layouts are cached in Texts, which also
 * holds a scratch buffer for converted text; none of this is locked here, so one instance must not
 * be used from two threads at once. The free functions at the end go to SharedTexts().
 */
#include "internal/windowsui/text.h"

#include <cmath>

#include "internal/base/encoding.h"

namespace numir::windowsui {

namespace {
constexpr double kLineBox = 1.330078125, kBaseline = 1.0791015625;
}  // namespace

GdiFont gdiFont(const TextStyle& st, double scale) {
  GdiFont f;
  // A negative value asks GDI for character height, not cell height. Adding 0.5 rounds: size 14 at
  // scale 1.25 gives 17.5, then 18, so -18.
  f.height = -SatInt(st.Size * scale + 0.5);
  f.weight = st.Weight != 0 ? st.Weight : st.Bold ? 700 : st.Medium ? 600 : 400;
  if (st.Mono) f.face = "Consolas";
  else if (st.Weight != 0) f.face = (st.Weight >= 550 && st.Weight <= 649) ? "Segoe UI Semibold" : "Segoe UI";
  else f.face = (st.Medium && !st.Bold) ? "Segoe UI Semibold" : "Segoe UI";
  return f;
}

Texts::~Texts() {
  for (auto& [k, l] : kept_) e_.ReleaseLayout(l);
  dropFormats();
}

// Signs are keyed by format handle, so they must go with the formats: a later format could reuse
// the same handle value and be given a stale sign.
void Texts::dropFormats() {
  for (auto& [f, s] : signs_)
    if (s) e_.ReleaseFormat(s);
  for (auto& [k, f] : formats_) e_.ReleaseFormat(f);
  signs_.clear();
  formats_.clear();
}

bool Texts::available() { return e_.Start(); }

bool Texts::d2dHasFamily(const std::string& name) {
  if (auto it = families_.find(name); it != families_.end()) return it->second;
  std::optional<bool> found = e_.FindFamily(name);
  bool yes = found.value_or(false);
  // A lookup that failed is remembered as absent too, so the engine is not asked again.
  families_[name] = yes;
  return yes;
}

std::string Texts::IconFont() {
  if (!available()) return "";
  for (const char* f : {"Segoe Fluent Icons", "Segoe MDL2 Assets"})
    if (d2dHasFamily(f)) return f;
  return "";
}

FontFace Texts::d2dFace(const TextStyle& st) {
  FontFace f{"Segoe UI", 400};
  if (st.Face == 1 && d2dHasFamily("Segoe UI Variable Text")) f.family = "Segoe UI Variable Text";
  if (st.Face == 2 && d2dHasFamily("Segoe UI Variable Display")) f.family = "Segoe UI Variable Display";
  if (st.Face == 3) f.family = IconFont();
  // An explicit weight wins over Bold and Medium. Only plain Segoe UI turns 450 to 649 into 600;
  // other families keep the number, so 500 stays 500 for Segoe UI Variable Text.
  if (st.Weight == 0) f.weight = st.Bold ? 700 : st.Medium ? 600 : 400;
  else if (f.family == "Segoe UI" && st.Weight >= 450 && st.Weight <= 649) f.weight = 600;
  else f.weight = st.Weight;
  if (st.Mono && !f.family.empty())
    f.family = st.ideal() && d2dHasFamily("Cascadia Mono") ? "Cascadia Mono" : "Consolas";
  return f;
}

Texts::Handle Texts::d2dFormat(const TextStyle& st) {
  // Eighths of a DIP: no visible step, and the sizes the pages use (whole and half DIPs) stay exact.
  double size = std::round(st.Size * 8) / 8;
  FontKey key{size, st.Bold, st.Medium, st.Mono, st.Weight, st.Face};
  if (auto it = formats_.find(key); it != formats_.end()) return it->second;
  FontFace f = d2dFace(st);
  // An empty family comes from face 3 without an icon font, and no text is laid out then.
  if (f.family.empty()) return nullptr;
  Handle h = e_.CreateFormat(f.family, f.weight, size);
  if (!h) return nullptr;
  // h is not in the map yet, so emptying the full cache does not release it.
  if (formats_.size() >= kKeptFormats) dropFormats();
  formats_[key] = h;
  return h;
}

Texts::Handle Texts::d2dEllipsisSign(Handle format) {
  if (auto it = signs_.find(format); it != signs_.end()) return it->second;
  Handle s = e_.CreateEllipsisSign(format);
  signs_[format] = s;  // a failure is not retried
  return s;
}

std::optional<std::u16string_view> Texts::scratchText(std::string_view text) {
  size_t n = 0;
  bool fits = true;
  for (size_t i = 0; i < text.size();) {
    auto [r, size] = base::DecodeRune(text.substr(i));
    i += size;
    // Room for a surrogate pair and the terminator, 2 + 1 units, must be left before each rune. A
    // zero character also stops the loop and is then refused below.
    if (r == 0 || n + 3 > kTextBuffer) {
      fits = false;
      break;
    }
    n += base::EncodeUTF16(r, buffer_ + n);
  }
  last_in_buffer_ = fits;
  if (fits) {
    buffer_[n] = 0;
    return std::u16string_view(buffer_, n);
  }
  // d2dLayoutLong: the text in its own allocation.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // long_ and buffer_ are overwritten by later calls, so a returned view is good only until the
  // next one.
  long_ = base::UTF8ToUTF16(text);
  return std::u16string_view(long_);
}

Texts::Handle Texts::d2dLayout(std::string_view text, const TextStyle& st, Align a, double scale, double w, double h) {
  Handle format = d2dFormat(st);
  if (!format) return nullptr;
  // Written as a negation so that NaN also falls back to 1.
  if (!(scale > 0)) scale = 1;
  auto units = scratchText(text);
  if (!units) return nullptr;
  Handle l = e_.CreateLayout(*units, format, w, h, !st.ideal(), scale);
  if (!l) return nullptr;
  using TA = TextEngine::TextAlign;
  using PA = TextEngine::ParaAlign;
  switch (a) {
    case kAlignWrapCentre:
      e_.Shape(l, TA::kCentre, PA::kNear, true);
      break;
    case kAlignLeft:
    case kAlignCentre:
    case kAlignRight:
      e_.Shape(l, a == kAlignLeft ? TA::kLeading : a == kAlignCentre ? TA::kCentre : TA::kTrailing, PA::kCentre,
               false);
      if (Handle sign = d2dEllipsisSign(format)) e_.SetTrimming(l, sign);
      break;
    default:
      e_.Shape(l, TA::kLeading, PA::kNear, true);
  }
  if (st.Line > 0) e_.SetLineSpacing(l, st.Line, 0.5 * (st.Line - kLineBox * st.Size) + kBaseline * st.Size);
  if (st.Kerning != 0) e_.SetCharacterSpacing(l, st.Kerning, uint32_t(units->size()));
  return l;
}

// The cache owns these handles, so callers must not release them, unlike those from d2dLayout. A
// full cache is emptied as a whole, so use a handle before asking for the next one.
Texts::Handle Texts::d2dLayoutKept(std::string_view text, const TextStyle& st, Align a, double scale, double w,
                                   double h) {
  TextKey key{std::string(text), st.Size, st.Bold, st.Medium, st.Mono, st.Kerning, st.Weight, st.Face, st.Line,
              scale,             w,       h,       a};
  if (auto it = kept_.find(key); it != kept_.end()) return it->second;
  Handle l = d2dLayout(text, st, a, scale, w, h);
  if (!l) return nullptr;
  if (kept_.size() > kKeptLayouts - 1) {
    for (auto& [k, old] : kept_) e_.ReleaseLayout(old);
    kept_.clear();
  }
  kept_.emplace(std::move(key), l);
  return l;
}

double Texts::MeasureWidth(std::string_view text, const TextStyle& st, double scale) {
  // Without the engine the width is an estimate: 10 characters at size 14 give 77.
  if (!available()) return double(base::RuneCount(text)) * st.Size * 0.55;
  Handle l = d2dLayoutKept(text, st, kAlignWrap, scale, 1000000, 10000);
  LayoutMetrics m;
  if (!l || !e_.Metrics(l, &m)) return 0;
  return m.width_trailing;
}

std::vector<RectF> Texts::LineBoxes(std::string_view text, const TextStyle& st, double scale, Align a, Rect box) {
  std::vector<RectF> out;
  if (!available()) return out;
  Handle l = d2dLayout(text, st, a, scale, box.W, box.H);
  if (!l) return out;
  std::vector<LineMetric> lines;
  if (e_.Lines(l, &lines)) {
    uint32_t pos = 0;
    for (const LineMetric& line : lines) {
      uint32_t visible = line.length > line.trailing_whitespace ? line.length - line.trailing_whitespace : 0;
      std::vector<RectF> rects;
      // A line of nothing but whitespace adds no box, so an index in the result need not equal the
      // line number.
      if (visible > 0 && e_.HitTestRange(l, pos, visible, box.X, box.Y, &rects) && !rects.empty()) {
        if (rects.size() > 8) rects.resize(8);
        double x0 = rects[0].X, y0 = rects[0].Y, x1 = rects[0].X + rects[0].W, y1 = rects[0].Y + rects[0].H;
        for (const RectF& r : rects) {
          x0 = std::min(x0, r.X);
          y0 = std::min(y0, r.Y);
          x1 = std::max(x1, r.X + r.W);
          y1 = std::max(y1, r.Y + r.H);
        }
        out.push_back({x0, y0, x1 - x0, y1 - y0});
      }
      // Steps over trailing whitespace too: a line of 6 units with 1 trailing tests 5, and the
      // next line starts at 6.
      pos += line.length;
    }
  }
  e_.ReleaseLayout(l);
  return out;
}

std::pair<RectF, bool> Texts::InkBox(std::string_view text, const TextStyle& st, double scale, Align a, Rect box) {
  if (!available()) return {RectF{}, false};
  Handle l = d2dLayout(text, st, a, scale, box.W, box.H);
  if (!l) return {RectF{}, false};
  Overhang o;
  bool ok = e_.Overhangs(l, &o);
  e_.ReleaseLayout(l);
  if (!ok) return {RectF{}, false};
  // Positive overhangs widen the box: X 10, W 100, left 2 and right 3 give X 8, W 105.
  return {RectF{box.X - o.left, box.Y - o.top, box.W + o.left + o.right, box.H + o.top + o.bottom}, true};
}

std::optional<int> Texts::d2dTextHeight(std::string_view text, const TextStyle& st, double scale, int width) {
  if (!available()) return std::nullopt;
  Handle l = d2dLayoutKept(text, st, kAlignWrap, scale, width, 1000000);
  LayoutMetrics m;
  if (!l || !e_.Metrics(l, &m)) return std::nullopt;
  return SatInt(std::ceil(m.height));
}

double MeasureWidth(std::string_view text, const TextStyle& st, double scale) {
  return SharedTexts().MeasureWidth(text, st, scale);
}
std::vector<RectF> LineBoxes(std::string_view text, const TextStyle& st, double scale, Align a, Rect box) {
  return SharedTexts().LineBoxes(text, st, scale, a, box);
}
std::pair<RectF, bool> InkBox(std::string_view text, const TextStyle& st, double scale, Align a, Rect box) {
  return SharedTexts().InkBox(text, st, scale, a, box);
}
std::string IconFont() { return SharedTexts().IconFont(); }

}  // namespace numir::windowsui
