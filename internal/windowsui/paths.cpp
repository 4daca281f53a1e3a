/*
 * Turns path text into a list of commands with a flat list of floats, and that into closed figures
 * for building geometry. ParsePath is strict: one bad token makes the whole result null.
 * Everything downstream reads the operands through Walk, which pairs them with their commands by
 * count, so ops and pts must be filled in step.
 */
#include "internal/windowsui/paths.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace numir::windowsui {

uint64_t Path::NextSerial() {
  // One atomic counter serves paths and polylines alike, so a serial is unique across both and
  // from any thread.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

void Path::Walk(const std::function<void(uint8_t, std::span<const float>)>& fn) const {
  size_t at = 0;
  for (uint8_t op : ops) {
    size_t n = op == 'C' ? 6 : op == 'Z' ? 0 : 2;
    // Stops at the first command whose operands run out, so a path filled by hand can't make it
    // read past the end.
    if (at + n > pts.size()) return;
    fn(op, std::span<const float>(pts.data() + at, n));
    at += n;
  }
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal: sign, digits with at most one point, an optional exponent. Words such as
// "nan" and "inf" and hexadecimal forms are not numbers here.
bool ParseOperand(std::string_view s, float* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  if (i != s.size()) return false;
  // from_chars takes a leading minus but no plus, so the plus is cut off.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of single-precision range.
    size_t e = body.find_first_of("eE");
    // The sign of the exponent tells the two apart: 1e-400 becomes 0, while 1e400 is refused.
    bool tiny = e != std::string_view::npos && body.find('-', e) != std::string_view::npos;
    if (!tiny) return false;
    *out = 0;
    return true;
  }
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
  float f = float(v);
  // Catches values that fit a double but not a float, such as 1e39.
  if (!std::isfinite(f)) return false;
  *out = f;
  return true;
}

}  // namespace

std::shared_ptr<Path> ParsePath(std::string_view text) {
  auto p = std::make_shared<Path>();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (true) {
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    std::string_view tok = text.substr(start, i - start);
    char op = tok[0];
    size_t want = op == 'M' || op == 'L' ? 2 : op == 'C' ? 6 : op == 'Z' ? 0 : SIZE_MAX;
    if (want == SIZE_MAX) return nullptr;
    std::vector<std::string_view> operands;
    if (tok.size() > 1) {
      std::string_view rest = tok.substr(1);
      size_t from = 0;
      // Empty pieces are kept, so "10,20," yields three operands and fails the count below.
      while (true) {
        size_t comma = rest.find(',', from);
        operands.push_back(rest.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
    }
    if (operands.size() != want) return nullptr;
    p->ops.push_back(uint8_t(op));
    for (auto o : operands) {
      float f = 0;
      if (!ParseOperand(o, &f)) return nullptr;
      p->pts.push_back(f);
    }
  }
  // Blank text has no commands and is refused here, as is a path that doesn't start with a move.
  if (p->ops.empty() || p->ops[0] != 'M') return nullptr;
  return p;
}

// Figures are marked closed with or without a Z. After a Z, lines and curves are dropped until the
// next M starts a figure.
std::vector<Figure> pathFigures(const Path& p) {
  std::vector<Figure> out;
  bool open = false;
  p.Walk([&](uint8_t op, std::span<const float> a) {
    switch (op) {
      case 'M':
        out.push_back(Figure{{a[0], a[1]}, {}, true});
        open = true;
        break;
      case 'L':
        if (open) out.back().segs.push_back({{a[0], a[1]}});
        break;
      case 'C':
        if (open) out.back().segs.push_back({{a[0], a[1]}, {a[2], a[3]}, {a[4], a[5]}});
        break;
      case 'Z':
        open = false;
        break;
    }
  });
  return out;
}

std::shared_ptr<Polyline> NewPolyline(std::vector<PointF> pts) { return std::make_shared<Polyline>(std::move(pts)); }

}  // namespace numir::windowsui
