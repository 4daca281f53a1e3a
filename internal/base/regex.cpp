#include "internal/base/regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::base {

Result<Regex> Regex::Compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_longest_match(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return Fail(Errorf("regexp: Compile(%q): %s", pattern, re->error()));
  }
  return Regex(std::string(pattern), std::move(re));
}

Regex Regex::MustCompile(std::string_view pattern) {
  auto r = Compile(pattern);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*r);
}

bool Regex::Matches(std::string_view text) const { return Find(text).has_value(); }

bool Regex::FullMatch(std::string_view text) const {
  re2::StringPiece sp(text.data(), text.size());
  return re_->Match(sp, 0, sp.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

std::optional<Regex::Span> Regex::Find(std::string_view text, size_t from) const {
  if (from > text.size()) return std::nullopt;
  re2::StringPiece sp(text.data(), text.size());
  re2::StringPiece m;
  if (!re_->Match(sp, from, sp.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  size_t begin = static_cast<size_t>(m.data() - text.data());
  return Span{begin, begin + m.size()};
}

std::vector<Regex::Span> Regex::FindAll(std::string_view text) const {
  std::vector<Span> out;
  size_t pos = 0;
  size_t last_end = 0;
  while (pos <= text.size()) {
    auto m = Find(text, pos);
    if (!m) break;
    // An empty match right after the previous match would replace twice.
    if (m->end > last_end || m->begin == 0) out.push_back(*m);
    last_end = m->end;
    size_t width = pos < text.size() ? DecodeRune(text.substr(pos)).size : 0;
    if (pos + width > m->end) {
      pos += width;
    } else if (pos + 1 > m->end) {
      pos++;
    } else {
      pos = m->end;
    }
  }
  return out;
}

std::string Regex::ReplaceAllFunc(std::string_view text,
                                  const std::function<std::string(std::string_view)>& fn) const {
  std::string out;
  size_t last = 0;
  for (const Span& s : FindAll(text)) {
    out.append(text.substr(last, s.begin - last));
    out += fn(text.substr(s.begin, s.end - s.begin));
    last = s.end;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace numir::base
