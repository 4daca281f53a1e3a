// Text measures in the reference renderer's face (tools/refrender/advances.txt), for the suites
// that write display lists for the gallery: a list laid out with them breaks its lines where
// its picture does, so a title that loses a line in the picture loses it on a screen too.
#pragma once

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/windowsui/text.h"

namespace numir::windowsui::testing {

class RendererFace {
 public:
  // path: the advances file; an unreadable one leaves every advance at 0.55 of the size.
  explicit RendererFace(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string head;
      ls >> head;
      if (head == "line") {
        ls >> line_;
        continue;
      }
      std::vector<int> w;
      for (int v; ls >> v;) w.push_back(v);
      if (w.size() == 5) adv_[char32_t(std::stoul(head, nullptr, 16))] = w;
    }
  }

  double Width(std::string_view text, const TextStyle& st) const {
    double sum = 0;
    for (char32_t c : runes(text)) sum += advance(c, st);
    return sum;
  }

  // Wrapped at spaces, and inside a word longer than the line, as the renderer wraps.
  int Height(int width, std::string_view text, const TextStyle& st) const {
    if (text.empty() || width <= 0) return 0;
    int lines = 0;
    std::u32string all = runes(text);
    size_t start = 0;
    for (;;) {
      size_t nl = all.find(U'\n', start);
      lines += paraLines(all.substr(start, nl == std::u32string::npos ? std::u32string::npos : nl - start), width, st);
      if (nl == std::u32string::npos) break;
      start = nl + 1;
    }
    double line = st.Line > 0 ? st.Line : st.Size * line_ / 1000.0;
    return int(std::ceil(lines * line - 1e-9));
  }

 private:
  static std::u32string runes(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
      base::DecodedRune r = base::DecodeRune(s.substr(i));
      out.push_back(r.rune);
      i += r.size > 0 ? r.size : 1;
    }
    return out;
  }
  double advance(char32_t c, const TextStyle& st) const {
    int weight = st.Weight != 0 ? st.Weight : st.Bold ? 700 : st.Medium ? 500 : 400;
    int col = weight <= 450 ? 0 : weight <= 550 ? 1 : weight <= 650 ? 2 : weight <= 750 ? 3 : 4;
    auto it = adv_.find(c);
    double per = it == adv_.end() ? 550 : it->second[size_t(col)];
    return per * st.Size / 1000.0 + st.Kerning;
  }
  int paraLines(const std::u32string& p, int width, const TextStyle& st) const {
    int n = 1;
    double x = 0;
    size_t i = 0;
    while (i < p.size()) {
      size_t sp = p.find(U' ', i);
      size_t end = sp == std::u32string::npos ? p.size() : sp;
      double w = 0;
      for (size_t k = i; k < end; ++k) w += advance(p[k], st);
      double gap = x > 0 ? advance(U' ', st) : 0;
      if (x > 0 && x + gap + w > width + 1e-9) {
        ++n;
        x = 0;
        gap = 0;
      }
      if (w > width) {
        // A word wider than the line breaks inside itself.
        for (size_t k = i; k < end; ++k) {
          double a = advance(p[k], st);
          if (x > 0 && x + a > width) {
            ++n;
            x = 0;
          }
          x += a;
        }
      } else {
        x += gap + w;
      }
      i = end + 1;
    }
    return n;
  }

  std::map<char32_t, std::vector<int>> adv_;
  int line_ = 1362;
};

}  // namespace numir::windowsui::testing
