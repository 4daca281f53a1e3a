// Text: font choice, formats and kept layouts over a TextEngine (DirectWrite on Windows, a
// recording engine in tests), measuring, line and ink boxes, and the GDI font choice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/windowsui/shared.h"

namespace numir::windowsui {

struct TextStyle {
  double Size = 0;
  bool Bold = false;
  bool Medium = false;
  bool Mono = false;
  double Kerning = 0;
  int Weight = 0;
  int Face = 0;  // 0 UI, 1 variable text, 2 variable display, 3 icon font
  double Line = 0;

  // Laid out and drawn without GDI-compatible metrics and without pixel snapping.
  bool ideal() const { return Weight != 0 || Face != 0 || Line != 0; }
  bool operator==(const TextStyle&) const = default;
};

// The GDI DrawText format flags; DirectWrite reads the same values.
using Align = uint32_t;
inline constexpr Align kAlignWrap = 16, kAlignWrapCentre = 17, kAlignLeft = 36, kAlignCentre = 37,
                       kAlignRight = 38;

struct LayoutMetrics {
  double width = 0, width_trailing = 0, height = 0;
  uint32_t lines = 0;
};
struct LineMetric {
  uint32_t length = 0, trailing_whitespace = 0;  // the line break counts as trailing whitespace
};
struct Overhang {
  double left = 0, top = 0, right = 0, bottom = 0;  // positive outward
};

// The DirectWrite calls behind the text operations.
class TextEngine {
 public:
  using Handle = void*;
  enum class TextAlign { kLeading, kTrailing, kCentre };
  enum class ParaAlign { kNear, kCentre };
  virtual ~TextEngine() = default;
  // Starts the device layer; false when it is unavailable.
  virtual bool Start() = 0;
  // Whether the system collection holds the family; nullopt when it cannot be asked.
  virtual std::optional<bool> FindFamily(const std::string& name) = 0;
  virtual Handle CreateFormat(const std::string& family, int weight, double size) = 0;  // null on failure
  virtual Handle CreateEllipsisSign(Handle format) = 0;                                 // null on failure
  // gdi: CreateGdiCompatibleTextLayout at pixels per DIP = scale with natural metrics.
  virtual Handle CreateLayout(std::u16string_view text, Handle format, double w, double h, bool gdi,
                              double scale) = 0;
  virtual void Shape(Handle layout, TextAlign t, ParaAlign p, bool wrap) = 0;
  virtual void SetTrimming(Handle layout, Handle sign) = 0;
  virtual void SetLineSpacing(Handle layout, double line, double baseline) = 0;
  // Character spacing over the whole text; false without the interface that sets it.
  virtual bool SetCharacterSpacing(Handle layout, double trailing, uint32_t length) = 0;
  virtual bool Metrics(Handle layout, LayoutMetrics* m) = 0;
  virtual bool Lines(Handle layout, std::vector<LineMetric>* lines) = 0;
  // Up to eight rectangles of the range, placed at the origin.
  virtual bool HitTestRange(Handle layout, uint32_t pos, uint32_t len, double ox, double oy,
                            std::vector<RectF>* rects) = 0;
  virtual bool Overhangs(Handle layout, Overhang* o) = 0;
  virtual void ReleaseLayout(Handle layout) = 0;
  // A format or an ellipsis sign the caches drop; a layout made from it keeps its own copy.
  virtual void ReleaseFormat(Handle) {}
};

// The family and weight DirectWrite gets for a style; an empty family draws nothing.
struct FontFace {
  std::string family;
  int weight = 400;
};

// The GDI font of a style.
struct GdiFont {
  int height = 0;  // negative: character height in device px
  int weight = 400;
  std::string face;
  bool operator==(const GdiFont&) const = default;
};
GdiFont gdiFont(const TextStyle& st, double scale);

inline constexpr size_t kTextBuffer = 512;
inline constexpr size_t kKeptLayouts = 256;
// Formats are keyed by the size in eighths of a DIP, so an animated size (a pill's spring) makes
// a few dozen at most; past this many they are all dropped and made again as needed.
inline constexpr size_t kKeptFormats = 64;

// The caches of the window thread: family answers, formats, ellipsis signs, kept layouts and
// the text buffer.
class Texts {
 public:
  using Handle = TextEngine::Handle;
  explicit Texts(TextEngine& engine) : e_(engine) {}
  ~Texts();
  Texts(const Texts&) = delete;
  Texts& operator=(const Texts&) = delete;

  bool available();
  bool d2dHasFamily(const std::string& name);
  std::string IconFont();
  FontFace d2dFace(const TextStyle& st);
  Handle d2dFormat(const TextStyle& st);
  // A fresh layout (the caller releases it), or null.
  Handle d2dLayout(std::string_view text, const TextStyle& st, Align a, double scale, double w, double h);
  // A layout kept in the bounded cache, or null.
  Handle d2dLayoutKept(std::string_view text, const TextStyle& st, Align a, double scale, double w, double h);

  double MeasureWidth(std::string_view text, const TextStyle& st, double scale);
  std::vector<RectF> LineBoxes(std::string_view text, const TextStyle& st, double scale, Align a, Rect box);
  std::pair<RectF, bool> InkBox(std::string_view text, const TextStyle& st, double scale, Align a, Rect box);
  // The wrapped height through DirectWrite; nullopt when the GDI measure has to answer.
  std::optional<int> d2dTextHeight(std::string_view text, const TextStyle& st, double scale, int width);

  size_t keptLayouts() const { return kept_.size(); }
  size_t keptFormats() const { return formats_.size(); }
  // Whether the last conversion fitted the static buffer.
  bool lastInBuffer() const { return last_in_buffer_; }

 private:
  // The text as UTF-16: in the static buffer when it fits, else in its own allocation;
  // nullopt when a NUL character makes it unusable.
  std::optional<std::u16string_view> scratchText(std::string_view text);
  Handle d2dEllipsisSign(Handle format);
  void dropFormats();

  using FontKey = std::tuple<double, bool, bool, bool, int, int>;
  using TextKey = std::tuple<std::string, double, bool, bool, bool, double, int, int, double, double, double, double,
                             Align>;
  TextEngine& e_;
  std::map<std::string, bool> families_;
  std::map<FontKey, Handle> formats_;
  std::map<Handle, Handle> signs_;
  std::map<TextKey, Handle> kept_;
  char16_t buffer_[kTextBuffer] = {};
  std::u16string long_;
  bool last_in_buffer_ = false;
};

// The process's text caches (window thread only): DirectWrite on Windows; on this machine an
// engine that never starts.
Texts& SharedTexts();

// The operations at the process's caches.
double MeasureWidth(std::string_view text, const TextStyle& st, double scale);
std::vector<RectF> LineBoxes(std::string_view text, const TextStyle& st, double scale, Align a, Rect box);
std::pair<RectF, bool> InkBox(std::string_view text, const TextStyle& st, double scale, Align a, Rect box);
std::string IconFont();

}  // namespace numir::windowsui
