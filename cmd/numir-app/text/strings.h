// The app's text table (English and Russian) and the typographic pass that keeps short
// words, dashes and the last word of a line from being left alone by line breaking.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace numir::app {

struct S {
  std::string EN;
  std::string RU;
};

// A formatting argument: a text for %s, an integer for %d.
using Arg = std::variant<std::string, int64_t>;

// Filled once before any other thread exists; read without a lock afterwards.
const std::map<std::string, S, std::less<>>& strTable();
// The two sets of rows the table is made of.
const std::vector<std::pair<std::string_view, S>>& baseRows();
const std::vector<std::pair<std::string_view, S>>& trayRows();

// "%s", "%d", "%%" and "%[n]s" / "%[n]d". A placeholder without its argument writes
// "%!s(MISSING)" (or d), an argument of the wrong kind "%!s(int=5)" / "%!d(string=x)", and
// arguments left over "%!(EXTRA string=x, int=5)"; a stray verb is written as "%!c(...)".
std::string sprintfArgs(std::string_view format, const std::vector<Arg>& args);

// The last ordinary space of the line made non-breaking, unless the tail after it is
// already bound and longer than six code points.
std::string bindLast(std::string_view line);

// Operations of the effective language: only the exact "ru" selects Russian.
class lang {
 public:
  explicit lang(std::string code) : code_(std::move(code)) {}
  bool ru() const { return code_ == "ru"; }
  const std::string& code() const { return code_; }

  // The bare lookup: the key itself when the table lacks it.
  std::string raw(std::string_view key) const;
  std::string t(std::string_view key) const;
  std::string f(std::string_view key, const std::vector<Arg>& args) const;
  std::string trf(std::string_view key, const std::vector<Arg>& args) const;
  std::string nb(std::string_view text) const;
  std::string nbNow(std::string_view text) const;
  std::string plural(int64_t n, std::string_view ru_one, std::string_view ru_few, std::string_view ru_many,
                     std::string_view en_one, std::string_view en_other) const;

 private:
  std::string code_;
};

// The pass's cache: dropped whole when it reaches this many entries.
inline constexpr size_t kNbCacheMax = 4096;
size_t nbCacheSizeForTesting();
void nbCacheClearForTesting();

}  // namespace numir::app
