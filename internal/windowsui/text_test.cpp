/*
 * Checks the text caches and the GDI text path against recordings, so each expected number can be
 * worked out by hand. A test builds a FakeEngine, hands it to a Texts, and compares the results
 * with the engine's call list, its made layouts and its release counts. Texts holds a reference to
 * the engine, so the engine is declared first and outlives it. The last two tests put a GdiCanvas
 * over a recording sink and read the device-pixel draw calls from it.
 */
#include "internal/windowsui/text.h"

#include <cmath>

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"

namespace text_test {
using namespace numir::windowsui;

// DirectWrite as a recording: every character advances Size / 2, lines break at '\n' only,
// and a line is Line high when the spacing was set, else 1.330078125 x Size.
class FakeEngine : public TextEngine {
 public:
  // Holds what one layout was told, for the tests to read back. A line of 0 means no spacing was
  // set.
  struct Layout {
    std::u16string text;
    double size = 0, w = 0, h = 0, line = 0, kerning = 0;
    bool gdi = false, trimmed = false, wrap = true;
  };
  bool started = true;
  std::set<std::string> families = {"Segoe UI", "Consolas"};
  std::vector<std::string> calls;
  // Owns the layouts until the engine is destroyed. ReleaseLayout only counts, so a test may still
  // read a layout that a cache has released.
  std::vector<std::unique_ptr<Layout>> made;
  int released = 0;
  std::map<Handle, double> format_size;
  // Each format is a small allocation whose address is the handle. Released ones stay allocated,
  // so an address never comes back for a different size.
  std::vector<std::unique_ptr<int>> formats;

  bool Start() override { return started; }
  std::optional<bool> FindFamily(const std::string& name) override {
    calls.push_back("FindFamily " + name);
    return families.count(name) > 0;
  }
  Handle CreateFormat(const std::string& family, int weight, double size) override {
    calls.push_back("CreateFormat " + family + " " + std::to_string(weight) + " " + Num(size));
    formats.push_back(std::make_unique<int>(0));
    format_size[formats.back().get()] = size;
    return formats.back().get();
  }
  Handle CreateEllipsisSign(Handle) override {
    calls.push_back("CreateEllipsisTrimmingSign");
    // The sign only has to be non-null, since this engine never reads through it.
    return &started;
  }
  Handle CreateLayout(std::u16string_view text, Handle format, double w, double h, bool gdi, double) override {
    auto l = std::make_unique<Layout>();
    l->text = std::u16string(text);
    l->size = format_size[format];
    l->w = w;
    l->h = h;
    l->gdi = gdi;
    made.push_back(std::move(l));
    return made.back().get();
  }
  void Shape(Handle l, TextAlign, ParaAlign, bool wrap) override { L(l)->wrap = wrap; }
  void SetTrimming(Handle l, Handle) override { L(l)->trimmed = true; }
  void SetLineSpacing(Handle l, double line, double baseline) override {
    L(l)->line = line;
    calls.push_back("SetLineSpacing " + Num(line) + " " + Num(baseline));
  }
  bool SetCharacterSpacing(Handle l, double trailing, uint32_t) override {
    L(l)->kerning = trailing;
    return true;
  }
  // Each piece keeps its line break, so the piece lengths add up to the text length and positions
  // can be counted across lines. "ab\ncd" gives lengths 3 and 2, and an empty text still gives one
  // empty line.
  std::vector<std::u16string> split(const Layout& l) {
    std::vector<std::u16string> out{u""};
    for (char16_t c : l.text) {
      out.back().push_back(c);
      if (c == u'\n') out.push_back(u"");
    }
    return out;
  }
  double lineH(const Layout& l) { return l.line > 0 ? l.line : 1.330078125 * l.size; }
  // Fills width_trailing and leaves width alone. It takes the maximum with the value already in m,
  // so m has to arrive zeroed.
  bool Metrics(Handle h, LayoutMetrics* m) override {
    Layout& l = *L(h);
    auto lines = split(l);
    m->lines = uint32_t(lines.size());
    for (auto& s : lines) {
      // The bool subtracts as 1, which keeps a closing line break out of the width: "ab\n" counts
      // 2 characters.
      size_t n = s.size() - (!s.empty() && s.back() == u'\n');
      m->width_trailing = std::max(m->width_trailing, n * (l.size / 2 + l.kerning));
    }
    m->height = lines.size() * lineH(l);
    return true;
  }
  // "ab\n" gives length 3 with 1 trailing, while "   \n" gives 4 and 4, which is how a line with
  // nothing visible can be told apart.
  bool Lines(Handle h, std::vector<LineMetric>* out) override {
    for (auto& s : split(*L(h))) {
      uint32_t trailing = 0;
      for (size_t i = s.size(); i > 0 && (s[i - 1] == u' ' || s[i - 1] == u'\n'); --i) ++trailing;
      out->push_back({uint32_t(s.size()), trailing});
    }
    return true;
  }
  // Walks to the line holding pos and answers one rectangle, so the range has to lie within a
  // single line. In "ab\ncd" position 3 is past the first piece of 3 units, so it lands at the
  // left edge, one line height down. Kerning is not added.
  bool HitTestRange(Handle h, uint32_t pos, uint32_t len, double ox, double oy, std::vector<RectF>* rects) override {
    Layout& l = *L(h);
    uint32_t start = 0, line = 0;
    for (auto& s : split(l)) {
      if (pos < start + s.size()) break;
      start += uint32_t(s.size());
      ++line;
    }
    double adv = l.size / 2;
    rects->push_back({ox + (pos - start) * adv, oy + line * lineH(l), len * adv, lineH(l)});
    return true;
  }
  // The four values differ, so a test notices sides that are mixed up.
  bool Overhangs(Handle, Overhang* o) override {
    *o = {1, 2, 3, 4};
    return true;
  }
  void ReleaseLayout(Handle) override { ++released; }
  int formats_released = 0;
  void ReleaseFormat(Handle) override { ++formats_released; }
  static Layout* L(Handle h) { return static_cast<Layout*>(h); }
};

// The two font choices can differ for one style: weight 500 in Segoe UI becomes 600 for
// DirectWrite and stays 500 for GDI. gdiFont gets only the style and scale, so its answer cannot
// depend on the installed set. Consolas is expected even where the set lacks it, while a missing
// icon font gives an empty family.
TEST(TextTest, FamilyAndWeight) {
  struct Case {
    const char* name;
    TextStyle st;
    std::set<std::string> installed;
    std::string family;
    int weight;
    GdiFont gdi;  // at scale 1
  };
  auto style = [](double size, int weight, bool mono, double line, int face) {
    TextStyle s;
    s.Size = size;
    s.Weight = weight;
    s.Mono = mono;
    s.Line = line;
    s.Face = face;
    return s;
  };
  TextStyle medium;
  medium.Size = 12;
  medium.Medium = true;
  TextStyle bold_medium = medium;
  bold_medium.Bold = true;
  const std::set<std::string> all = {"Segoe UI", "Consolas", "Cascadia Mono", "Segoe UI Variable Text",
                                     "Segoe UI Variable Display", "Segoe Fluent Icons"};
  const Case cases[] = {
      {"weight 500", style(12, 500, false, 0, 0), all, "Segoe UI", 600, {-12, 500, "Segoe UI"}},
      {"weight 600", style(12, 600, false, 0, 0), all, "Segoe UI", 600, {-12, 600, "Segoe UI Semibold"}},
      {"weight 650", style(12, 650, false, 0, 0), all, "Segoe UI", 650, {-12, 650, "Segoe UI"}},
      {"medium", medium, all, "Segoe UI", 600, {-12, 600, "Segoe UI Semibold"}},
      {"bold wins over medium", bold_medium, all, "Segoe UI", 700, {-12, 700, "Segoe UI"}},
      {"mono alone", style(12, 0, true, 0, 0), all, "Consolas", 400, {-12, 400, "Consolas"}},
      {"mono with line 18", style(12, 0, true, 18, 0), all, "Cascadia Mono", 400, {-12, 400, "Consolas"}},
      {"mono with line 18, no Cascadia", style(12, 0, true, 18, 0), {"Segoe UI"}, "Consolas", 400,
       {-12, 400, "Consolas"}},
      {"variable text", style(12, 500, false, 0, 1), all, "Segoe UI Variable Text", 500, {-12, 500, "Segoe UI"}},
      {"variable display missing", style(12, 500, false, 0, 2), {"Segoe UI"}, "Segoe UI", 600,
       {-12, 500, "Segoe UI"}},
      {"icon font", style(10, 0, false, 0, 3), all, "Segoe Fluent Icons", 400, {-10, 400, "Segoe UI"}},
      {"no icon font", style(10, 0, false, 0, 3), {"Segoe UI"}, "", 400, {-10, 400, "Segoe UI"}},
  };
  for (const auto& c : cases) {
    FakeEngine e;
    e.families = c.installed;
    Texts t(e);
    FontFace f = t.d2dFace(c.st);
    EXPECT_EQ(f.family, c.family) << c.name;
    if (!c.family.empty()) {
      EXPECT_EQ(f.weight, c.weight) << c.name;
    }
    EXPECT_EQ(gdiFont(c.st, 1), c.gdi) << c.name;
    // An empty family must give width 0, not the estimate used when the device layer is off, which
    // would be 16.5 for three characters at size 10.
    if (c.family.empty()) {
      EXPECT_EQ(t.d2dFormat(c.st), nullptr) << c.name;
      EXPECT_EQ(t.MeasureWidth("abc", c.st, 1), 0) << c.name;
    }
  }
}

// Face 1 wants a family the default set lacks, so this covers remembering a negative answer. The
// three requests make two keys: the kerning change keeps the first one and size 13 adds the
// second.
TEST(TextTest, FamilyAnswersAndFormatsAreCached) {
  FakeEngine e;
  Texts t(e);
  TextStyle st;
  st.Size = 12;
  st.Face = 1;
  ASSERT_NE(t.d2dFormat(st), nullptr);
  st.Kerning = 2;  // not part of the font key
  st.Line = 0;
  ASSERT_NE(t.d2dFormat(st), nullptr);
  TextStyle other = st;
  other.Size = 13;
  ASSERT_NE(t.d2dFormat(other), nullptr);
  int finds = 0, creates = 0;
  for (const auto& c : e.calls) {
    finds += c.starts_with("FindFamily");
    creates += c.starts_with("CreateFormat");
  }
  EXPECT_EQ(finds, 1);  // the absent family is asked once
  EXPECT_EQ(creates, 2);
}

// A second of a spring on a label's size at 60 Hz makes a handful of formats, not one a frame,
// and however many sizes come the cache stays bounded and gives back what it drops.
TEST(TextTest, AnimatedSizesKeepTheFormatsBounded) {
  FakeEngine e;
  Texts t(e);
  TextStyle st;
  // The size stays between 10.5 and 13.5, which is 84 to 108 in eighths, so at most 25 formats can
  // arise.
  for (int frame = 0; frame < 60; ++frame) {
    st.Size = 12 + 1.5 * std::sin(frame / 60.0 * 6.283) * std::exp(-frame / 30.0);
    ASSERT_NE(t.d2dLayoutKept("Germany", st, kAlignLeft, 1.25, 200, 30), nullptr);
  }
  EXPECT_LE(t.keptFormats(), 25u);
  // 17.5 is exactly 140 eighths, so the rounding for the key leaves it unchanged.
  st.Size = 17.5;  // a page's own sizes are made as asked
  e.calls.clear();
  ASSERT_NE(t.d2dFormat(st), nullptr);
  EXPECT_EQ(e.calls, std::vector<std::string>{"CreateFormat Segoe UI 400 17.5"});

  // Steps of 0.37 are wider than an eighth, so the 1000 sizes have 1000 keys. With at most 64
  // kept, at least 936 formats are released, which clears the 900 asked for below.
  for (int i = 0; i < 1000; ++i) {
    st.Size = 8 + i * 0.37;
    ASSERT_NE(t.d2dFormat(st), nullptr);
    ASSERT_LE(t.keptFormats(), kKeptFormats);
  }
  EXPECT_GE(e.formats_released, 900);
}

// The 512-unit buffer holds texts of up to 510 units. A four-byte character becomes a surrogate
// pair, and each byte of a malformed sequence becomes its own U+FFFD, so an encoded lone surrogate
// gives three. A NUL gives no layout and also counts as not in the buffer.
TEST(TextTest, TextBufferAndConversion) {
  FakeEngine e;
  Texts t(e);
  TextStyle st;
  st.Size = 10;
  struct Case {
    const char* name;
    std::string text;
    std::u16string want;  // empty with layout false
    bool in_buffer, layout;
  };
  const Case cases[] = {
      {"short", "ab", u"ab", true, true},
      {"510 units fit", std::string(510, 'x'), std::u16string(510, u'x'), true, true},
      {"511 units do not", std::string(511, 'x'), std::u16string(511, u'x'), false, true},
      {"600 characters", std::string(600, 'y'), std::u16string(600, u'y'), false, true},
      {"astral", "a\xF0\x9F\x98\x80", u"a\U0001F600", true, true},
      {"invalid bytes", "a\xFF\xC3", u"a\uFFFD\uFFFD", true, true},
      {"lone surrogate", "\xED\xA0\x80z", u"\uFFFD\uFFFD\uFFFDz", true, true},
      {"NUL", std::string("a\0b", 3), u"", false, false},
  };
  for (const auto& c : cases) {
    auto l = t.d2dLayout(c.text, st, kAlignWrap, 1, 100, 100);
    EXPECT_EQ(t.lastInBuffer(), c.in_buffer) << c.name;
    ASSERT_EQ(l != nullptr, c.layout) << c.name;
    if (l) {
      EXPECT_EQ(FakeEngine::L(l)->text, c.want) << c.name;
    }
  }
  // A long text measures like the same text made of short pieces.
  EXPECT_EQ(t.MeasureWidth(std::string(600, 'y'), st, 1), 600 * 5);
}

// Filling the cache to exactly 256 drops nothing; the next new key releases all 256 and leaves
// itself as the only entry. A kept handle therefore must not be held across later calls that may
// add a layout.
TEST(TextTest, KeptLayoutsEmptyAtTheBound) {
  FakeEngine e;
  Texts t(e);
  TextStyle st;
  st.Size = 10;
  for (int i = 0; i < 256; ++i) ASSERT_NE(t.d2dLayoutKept("t" + std::to_string(i), st, kAlignWrap, 1, 50, 20), nullptr);
  EXPECT_EQ(t.keptLayouts(), 256u);
  EXPECT_EQ(e.released, 0);
  // A kept one is found again without a new layout.
  size_t made = e.made.size();
  t.d2dLayoutKept("t7", st, kAlignWrap, 1, 50, 20);
  EXPECT_EQ(e.made.size(), made);
  auto l = t.d2dLayoutKept("t256", st, kAlignWrap, 1, 50, 20);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(e.released, 256);
  EXPECT_EQ(t.keptLayouts(), 1u);
  EXPECT_EQ(FakeEngine::L(l)->text, u"t256");
}

// The values 36, 37 and 38 carry the single-line bit 32, and those texts are trimmed and not
// wrapped. 16 and 17 carry the word-break bit, and 0 carries neither but still wraps.
TEST(TextTest, ShapingByAlign) {
  FakeEngine e;
  Texts t(e);
  TextStyle st;
  st.Size = 10;
  st.Kerning = 1.5;
  for (Align a : {kAlignLeft, kAlignCentre, kAlignRight}) {
    auto l = FakeEngine::L(t.d2dLayout("label", st, a, 1, 40, 20));
    EXPECT_TRUE(l->trimmed) << a;
    EXPECT_FALSE(l->wrap) << a;
    EXPECT_EQ(l->kerning, 1.5);
  }
  for (Align a : {kAlignWrap, kAlignWrapCentre, Align(0)}) {
    auto l = FakeEngine::L(t.d2dLayout("label", st, a, 1, 40, 20));
    EXPECT_FALSE(l->trimmed) << a;
    EXPECT_TRUE(l->wrap) << a;
  }
  int signs = 0;
  for (const auto& c : e.calls) signs += c == "CreateEllipsisTrimmingSign";
  EXPECT_EQ(signs, 1);  // once per format
  // Plain styles use GDI-compatible layouts, ideal ones do not.
  EXPECT_TRUE(FakeEngine::L(t.d2dLayout("x", st, kAlignWrap, 1, 40, 20))->gdi);
  // A line height makes the style ideal, which is what turns the GDI-compatible layout off.
  st.Line = 20;
  EXPECT_FALSE(FakeEngine::L(t.d2dLayout("x", st, kAlignWrap, 1, 40, 20))->gdi);
  // The baseline puts half of the extra height above the natural line and then adds the ascent:
  // 0.5 x (20 - 13.30078125) + 10.791015625 = 14.140625.
  EXPECT_EQ(e.calls.back(), "SetLineSpacing 20 " + Num(0.5 * (20 - 1.330078125 * 10) + 1.0791015625 * 10));
}

TEST(TextTest, Measures) {
  FakeEngine e;
  Texts t(e);
  TextStyle st;
  st.Size = 10;
  EXPECT_EQ(t.MeasureWidth("ab ", st, 1), 15);  // the trailing space counts

  // Without the device layer: code points x Size x 0.55.
  FakeEngine off;
  off.started = false;
  Texts none(off);
  // The text is six bytes but five code points, and 5 x 10 x 0.55 = 27.5; counting bytes would
  // give 33.
  EXPECT_DOUBLE_EQ(none.MeasureWidth("h\xC3\xA9llo", st, 1), 27.5);
  EXPECT_TRUE(none.LineBoxes("ab", st, 1, kAlignWrap, {0, 0, 100, 100}).empty());
  EXPECT_FALSE(none.InkBox("ab", st, 1, kAlignWrap, {0, 0, 100, 100}).second);
  EXPECT_EQ(none.IconFont(), "");
}

TEST(TextTest, LineAndInkBoxes) {
  FakeEngine e;
  Texts t(e);
  TextStyle st;
  st.Size = 10;
  st.Line = 20;
  // Two characters of 5 make each box 10 wide, because the line break is left out of the range.
  // The second box starts one line height lower, at 30 + 20 = 50.
  auto boxes = t.LineBoxes("ab\ncd", st, 1, kAlignWrap, {10, 30, 200, 100});
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], (RectF{10, 30, 10, 20}));
  EXPECT_EQ(boxes[1], (RectF{10, 50, 10, 20}));
  // The line of spaces gets no box, so three lines give two.
  EXPECT_EQ(t.LineBoxes("ab\n   \ncd", st, 1, kAlignWrap, {0, 0, 200, 100}).size(), 2u);
  EXPECT_TRUE(t.LineBoxes("   ", st, 1, kAlignWrap, {0, 0, 200, 100}).empty());
  auto [ink, ok] = t.InkBox("ab", st, 1, kAlignWrap, {10, 20, 30, 40});
  EXPECT_TRUE(ok);
  // The box grows outward by the overhangs 1, 2, 3 and 4: left 10 - 1, top 20 - 2, width 30 + 1 +
  // 3, height 40 + 2 + 4.
  EXPECT_EQ(ink, (RectF{9, 18, 34, 46}));
  EXPECT_EQ(t.keptLayouts(), 0u);  // fresh layouts, released after use
  EXPECT_EQ(e.released, 4);
}

TEST(TextTest, TextHeightThroughDirectWriteAndGdi) {
  FakeEngine e;
  Texts t(e);
  RecordingGdiSink sink;
  GdiCanvas c(sink);
  c.Reset(1);
  c.SetTexts(&t);
  TextStyle st;
  st.Size = 10;
  st.Line = 20;
  EXPECT_EQ(c.TextHeight(200, "first line\nsecond", st), 40);
  st.Line = 0;
  EXPECT_EQ(c.TextHeight(200, "one", st), 14);  // 13.3, rounded up

  FakeEngine off;
  off.started = false;
  Texts none(off);
  c.SetTexts(&none);
  c.Reset(1.5);
  // Two lines of 30 device px make 60, and dividing by the scale 1.5 gives 40. The width goes the
  // other way, 100 x 1.5 = 150.
  sink.line_px = 30;
  EXPECT_EQ(c.TextHeight(100, "a\nb", st), 40);  // 60 device px at 1.5
  EXPECT_EQ(sink.calls[sink.calls.size() - 2], "DrawText a\nb 0 0 150 0 9232");  // calc, wrap, break in words
  c.Release();
  EXPECT_EQ(sink.live, 0);
}

// At scale 2 the size 9 becomes height -18, and the rectangle becomes the edges 20, 10, 100 and
// 34, with right and bottom in place of width and height. Kerning 0.75 scales to 1.5 and is passed
// as 1. The spacing and the font are put back after the draw, so neither leaks into the next text.
TEST(TextTest, GdiText) {
  RecordingGdiSink sink;
  GdiCanvas c(sink);
  c.Reset(2);
  TextStyle st;
  st.Size = 9;
  st.Medium = true;
  st.Kerning = 0.75;
  c.Text({10, 5, 40, 12}, "label", 0x123456, kAlignLeft, st);
  std::vector<std::string> want = {"Select font#1 -18 600 Segoe UI Semibold", "SetTextColour 123456",
                                   "SetTextCharacterExtra 1", "DrawText label 20 10 100 34 36",
                                   "SetTextCharacterExtra 0", "Select default-font"};
  EXPECT_EQ(sink.calls, want);
  sink.calls.clear();
  st.Kerning = 0;
  c.Text({0, 0, 10, 10}, std::string("a\0b", 3), 0, kAlignWrap, st);  // NUL: empty text
  // Without kerning there are no spacing calls, so the draw comes third. 8208 is the word-break
  // flag 16 plus the edit-control flag 8192.
  EXPECT_EQ(sink.calls[2], "DrawText  0 0 20 20 8208");  // wrap breaks in overlong words
  c.Release();
  EXPECT_EQ(sink.live, 0);
}

}  // namespace text_test
