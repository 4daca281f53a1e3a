/*
 * Answers the text operations through DirectWrite. Each handle given out is a bare COM pointer
 * passed as void*, and the methods cast it back to an interface it implements. It carries one
 * reference, which is given back through ReleaseLayout or ReleaseFormat. Start has to succeed
 * before formats and layouts are made, since they come from the shared factory. A failed creation
 * or query turns into null, false or nullopt.
 */
#include <windows.h>
#include <dwrite.h>
#include <dwrite_1.h>

#include "internal/windowsui/d2d.h"
#include "internal/windowsui/d2dcanvas_windows.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/text.h"

namespace numir::windowsui {

namespace {

std::wstring Wide(const std::string& s) {
  std::wstring out;
  // Going through unsigned char stops sign extension: a byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (char c : s) out.push_back(wchar_t(static_cast<unsigned char>(c)));  // family names are ASCII
  return out;
}

IDWriteTextLayout* L(TextEngine::Handle h) { return static_cast<IDWriteTextLayout*>(h); }

class DWriteEngine : public TextEngine {
 public:
  // Both the Direct2D layer and the DirectWrite factory are needed, and d2dInit has to run before
  // available is asked.
  bool Start() override {
    D2DLayer& d = SharedD2D();
    d.d2dInit();
    return d.available() && SharedDWrite();
  }
  // A failed lookup gives nullopt rather than false, so the caller can tell "not installed" from
  // "could not ask".
  std::optional<bool> FindFamily(const std::string& name) override {
    IDWriteFactory* f = SharedDWrite();
    if (!f) return std::nullopt;
    IDWriteFontCollection* fc = nullptr;
    if (FAILED(f->GetSystemFontCollection(&fc, FALSE)) || !fc) return std::nullopt;
    UINT32 index = 0;
    BOOL exists = FALSE;
    std::wstring w = Wide(name);
    HRESULT hr = fc->FindFamilyName(w.c_str(), &index, &exists);
    // The collection is released before the result is tested, so both outcomes give the reference
    // back.
    fc->Release();
    if (FAILED(hr)) return std::nullopt;
    return exists != FALSE;
  }
  Handle CreateFormat(const std::string& family, int weight, double size) override {
    IDWriteFactory* f = SharedDWrite();
    if (!f) return nullptr;
    IDWriteTextFormat* fmt = nullptr;
    std::wstring w = Wide(family);
    HRESULT hr = f->CreateTextFormat(w.c_str(), nullptr, DWRITE_FONT_WEIGHT(weight), DWRITE_FONT_STYLE_NORMAL,
                                     DWRITE_FONT_STRETCH_NORMAL, float(size), L"en-us", &fmt);
    return FAILED(hr) ? nullptr : fmt;
  }
  // Needs a format from CreateFormat, which gives one only when the factory exists.
  Handle CreateEllipsisSign(Handle format) override {
    IDWriteInlineObject* sign = nullptr;
    HRESULT hr = SharedDWrite()->CreateEllipsisTrimmingSign(static_cast<IDWriteTextFormat*>(format), &sign);
    return FAILED(hr) ? nullptr : sign;
  }
  Handle CreateLayout(std::u16string_view text, Handle format, double w, double h, bool gdi, double scale) override {
    IDWriteFactory* f = SharedDWrite();
    auto* fmt = static_cast<IDWriteTextFormat*>(format);
    // Both types are 16-bit UTF-16 units on Windows. The length is passed along, so the text needs
    // no terminator.
    auto* units = reinterpret_cast<const WCHAR*>(text.data());
    IDWriteTextLayout* l = nullptr;
    HRESULT hr = gdi ? f->CreateGdiCompatibleTextLayout(units, UINT32(text.size()), fmt, float(w), float(h),
                                                          float(scale), nullptr, TRUE, &l)
                     : f->CreateTextLayout(units, UINT32(text.size()), fmt, float(w), float(h), &l);
    return FAILED(hr) ? nullptr : l;
  }
  void Shape(Handle h, TextAlign t, ParaAlign p, bool wrap) override {
    L(h)->SetTextAlignment(t == TextAlign::kLeading    ? DWRITE_TEXT_ALIGNMENT_LEADING
                           : t == TextAlign::kTrailing ? DWRITE_TEXT_ALIGNMENT_TRAILING
                                                       : DWRITE_TEXT_ALIGNMENT_CENTER);
    L(h)->SetParagraphAlignment(p == ParaAlign::kNear ? DWRITE_PARAGRAPH_ALIGNMENT_NEAR
                                                      : DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    L(h)->SetWordWrapping(wrap ? DWRITE_WORD_WRAPPING_WRAP : DWRITE_WORD_WRAPPING_NO_WRAP);
  }
  void SetTrimming(Handle h, Handle sign) override {
    DWRITE_TRIMMING t = {DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
    L(h)->SetTrimming(&t, static_cast<IDWriteInlineObject*>(sign));
  }
  // Uniform spacing gives each line the same height whatever fonts it holds.
  void SetLineSpacing(Handle h, double line, double baseline) override {
    L(h)->SetLineSpacing(DWRITE_LINE_SPACING_METHOD_UNIFORM, float(line), float(baseline));
  }
  // Character spacing lives on a later interface, so the layout is queried for it. The query adds
  // a reference, which is released once the spacing is set.
  bool SetCharacterSpacing(Handle h, double trailing, uint32_t length) override {
    IDWriteTextLayout1* l1 = nullptr;
    if (FAILED(L(h)->QueryInterface(__uuidof(IDWriteTextLayout1), reinterpret_cast<void**>(&l1))) || !l1) return false;
    l1->SetCharacterSpacing(0, float(trailing), 0, DWRITE_TEXT_RANGE{0, length});
    l1->Release();
    return true;
  }
  bool Metrics(Handle h, LayoutMetrics* m) override {
    DWRITE_TEXT_METRICS tm = {};
    if (FAILED(L(h)->GetMetrics(&tm))) return false;
    m->width = tm.width;
    m->width_trailing = tm.widthIncludingTrailingWhitespace;
    m->height = tm.height;
    m->lines = tm.lineCount;
    return true;
  }
  bool Lines(Handle h, std::vector<LineMetric>* out) override {
    UINT32 n = 0;
    // The first call passes no array and only fetches the count. It reports an insufficient buffer
    // as an error, so its result is not tested; the second call fills the array.
    L(h)->GetLineMetrics(nullptr, 0, &n);
    if (n == 0) return false;
    std::vector<DWRITE_LINE_METRICS> lm(n);
    if (FAILED(L(h)->GetLineMetrics(lm.data(), n, &n))) return false;
    for (UINT32 i = 0; i < n; ++i) out->push_back({lm[i].length, lm[i].trailingWhitespaceLength});
    return true;
  }
  bool HitTestRange(Handle h, uint32_t pos, uint32_t len, double ox, double oy, std::vector<RectF>* rects) override {
    DWRITE_HIT_TEST_METRICS hm[8] = {};
    UINT32 n = 0;
    // A range that needs more than eight rectangles makes this call fail, and the answer is then
    // false.
    if (FAILED(L(h)->HitTestTextRange(pos, len, float(ox), float(oy), hm, 8, &n))) return false;
    for (UINT32 i = 0; i < n && i < 8; ++i) rects->push_back({hm[i].left, hm[i].top, hm[i].width, hm[i].height});
    return true;
  }
  bool Overhangs(Handle h, Overhang* o) override {
    DWRITE_OVERHANG_METRICS om = {};
    if (FAILED(L(h)->GetOverhangMetrics(&om))) return false;
    *o = {om.left, om.top, om.right, om.bottom};
    return true;
  }
  void ReleaseLayout(Handle h) override {
    if (h) L(h)->Release();
  }
  // Takes both formats and ellipsis signs. Each interface derives singly from IUnknown, so the
  // cast from void* is valid for either.
  void ReleaseFormat(Handle h) override {
    if (h) static_cast<IUnknown*>(h)->Release();
  }
};

}  // namespace

Texts& SharedTexts() {
  // Both objects live until the process ends, so no destructor releases COM objects during
  // shutdown.
  static DWriteEngine* engine = new DWriteEngine;
  static Texts* texts = new Texts(*engine);
  return *texts;
}

}  // namespace numir::windowsui
