// Regular expressions in RE2 syntax, matched leftmost-first in time linear in the input
// (no backtracking, so no input can make a match slow or exhaust the stack). `\b` and
// `\d` are ASCII, `(?i)` folds case, `\p{L}` is any Unicode letter; the input is UTF-8.
// Patterns that the program fixes are compiled once at start with MustCompile, which
// stops the program when one does not compile.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace re2 {
class RE2;
}

namespace numir::base {

class Regex {
 public:
  // "regexp: Compile(<quoted pattern>): <reason>" when the pattern is not valid.
  static Result<Regex> Compile(std::string_view pattern);
  // For patterns written into the program: a failure is a fault of the program, reported
  // on the standard error stream before the process aborts.
  static Regex MustCompile(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }

  // Byte offsets of one match.
  struct Span {
    size_t begin = 0;
    size_t end = 0;
    friend bool operator==(const Span&, const Span&) = default;
  };

  // Whether the pattern matches anywhere in text.
  bool Matches(std::string_view text) const;
  // Whether the pattern matches the whole of text.
  bool FullMatch(std::string_view text) const;
  // The leftmost match starting at or after from; the text before from still counts as
  // context for `\b` and the like.
  std::optional<Span> Find(std::string_view text, size_t from = 0) const;
  // Every non-overlapping match from left to right; an empty match right after another
  // match is not reported, and the search moves on by one character after an empty match.
  std::vector<Span> FindAll(std::string_view text) const;
  // text with every match of FindAll replaced by what fn returns for it.
  std::string ReplaceAllFunc(std::string_view text,
                             const std::function<std::string(std::string_view)>& fn) const;

 private:
  Regex(std::string pattern, std::shared_ptr<const re2::RE2> re)
      : pattern_(std::move(pattern)), re_(std::move(re)) {}
  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace numir::base
