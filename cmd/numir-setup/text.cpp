#include "cmd/numir-setup/text.h"

namespace numir::setup {

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t hit = s.find(from, at);
    if (hit == std::string::npos) break;
    out.append(s, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

// Length of the UTF-8 sequence that starts with b; a stray byte counts as one.
size_t SeqLen(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::string typeset(std::string_view text) {
  std::string s(text);
  ReplaceAll(s, " \u2014", "\u00A0\u2014");
  ReplaceAll(s, " \u2013", "\u00A0\u2013");
  ReplaceAll(s, "sign-in", "sign\u2011in");
  ReplaceAll(s, "Нет интернета?", "Нет\u00A0интернета?");
  ReplaceAll(s, "No internet?", "No\u00A0internet?");
  return s;
}

std::string nobreak(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SeqLen(static_cast<unsigned char>(text[i]));
    if (i + n > text.size()) n = text.size() - i;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        n = k;
        break;
      }
    }
    if (i > 0) out += "\u2060";
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace numir::setup
