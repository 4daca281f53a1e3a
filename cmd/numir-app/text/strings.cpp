/*
 * Looks up the app's texts, fills in their arguments and makes chosen spaces and hyphens
 * non-breaking. A request goes from the key to the row, through sprintfArgs when there are
 * arguments, then through the typographic pass, whose results are kept in a cache keyed by
 * language code and text. The table and the compiled patterns are built once on first use, and the
 * cache sits behind a mutex. Failures show up in the text itself: a missing key returns the key,
 * and a bad placeholder leaves a marker.
 */
#include "cmd/numir-app/text/strings.h"

#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/regex.h"

namespace numir::app {

namespace {

constexpr std::string_view kNbsp = "\xC2\xA0";
// UTF-8 for U+2011, the hyphen at which a line may not break. kNbsp above is U+00A0, two bytes
// long, which the space count in nbNow relies on.
constexpr std::string_view kNbHyphen = "\xE2\x80\x91";

// The two short-word patterns take the character before the word and the one ordinary space after
// it, so the callback has just the last byte to replace. The Russian one adds some longer
// prepositions and the English one sees Latin letters alone. The hyphen pattern wants at most
// three letters before and a lowercase one after: "e-mail" matches, "Wi-Fi" does not.
struct Patterns {
  base::Regex ru_short = base::Regex::MustCompile(
      "(^|[\\s(«—–\\x{00a0}])([А-Яа-яЁё]{1,2}|[Бб]ез|[Дд]ля|[Пп]ри|[Пп]ро|[Пп]од|[Нн]ад|[Оо]бо|\\d{1,2}) ");
  base::Regex en_short = base::Regex::MustCompile("(^|[\\s(“—–\\x{00a0}])([A-Za-z]{1,2}|\\d{1,2}) ");
  base::Regex hyphen =
      base::Regex::MustCompile("(^|[\\s(«“—\\x{00a0}])([A-Za-zА-Яа-яЁё]{1,3})-([a-zа-яё])");
};

// Built before the window exists, like the table.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx; skipping them leaves one count per character, so a
  // Cyrillic letter counts once though it takes two bytes.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// from must not be empty: the position would stop advancing and the loop would never end.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// mu guards entries, which is null until the first result is stored and again after a clear.
struct NbCache {
  std::mutex mu;
  std::unique_ptr<std::map<std::pair<std::string, std::string>, std::string>> entries;
};

NbCache& nbCache() {
  static NbCache c;
  return c;
}

std::string argType(const Arg& a) { return std::holds_alternative<std::string>(a) ? "string" : "int"; }
std::string argText(const Arg& a) {
  if (const auto* s = std::get_if<std::string>(&a)) return *s;
  return std::to_string(std::get<int64_t>(a));
}

}  // namespace

// The map is allocated once and never freed, so references into it stay valid through program
// exit. emplace keeps the first row of a repeated key, so a base row would win over a tray row.
const std::map<std::string, S, std::less<>>& strTable() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, S, std::less<>>();
    for (const auto& [k, v] : baseRows()) m->emplace(std::string(k), v);
    // The tray's keys never meet the base ones; added without a check.
    for (const auto& [k, v] : trayRows()) m->emplace(std::string(k), v);
    return m;
  }();
  return *table;
}

// Walks the format once, copying plain bytes and replacing one placeholder at a time. It never
// fails: whatever does not fit is written into the result as a marker, and the rest of the text
// still follows.
std::string sprintfArgs(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  // Index of the next argument. An explicit %[n] moves it, and plain placeholders go on from
  // there, so "%[1]s then %s" uses the first and then the second argument.
  size_t arg_num = 0;
  bool reordered = false;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    bool bad_index = false;
    if (format[i] == '[') {
      reordered = true;
      size_t close = format.find(']', i);
      size_t n = 0;
      bool digits = close != std::string_view::npos && close > i + 1;
      if (digits) {
        for (size_t j = i + 1; j < close; ++j) {
          // The limit on n stops a long run of digits before it could overflow; such an index is
          // far beyond the arguments anyway.
          if (format[j] < '0' || format[j] > '9' || n > 1000000) {
            digits = false;
            break;
          }
          n = n * 10 + static_cast<size_t>(format[j] - '0');
        }
      }
      if (!digits || n < 1 || n > args.size()) {
        bad_index = true;
        // Skips past the bracket so that the verb can still be read and named in the marker.
        // Without a closing bracket the rest of the format is given up and ends as NOVERB.
        i = close == std::string_view::npos ? format.size() : close + 1;
      } else {
        arg_num = n - 1;
        i = close + 1;
      }
      if (i >= format.size()) {
        out += "%!(NOVERB)";
        break;
      }
    }
    // One verb, which may be a multi-byte character.
    size_t vlen = 1;
    unsigned char lead = static_cast<unsigned char>(format[i]);
    if (lead >= 0xC0) {
      while (i + vlen < format.size() && (static_cast<unsigned char>(format[i + vlen]) & 0xC0) == 0x80) ++vlen;
    }
    std::string verb(format.substr(i, vlen));
    i += vlen;
    // Tested after the verb is read, since the marker names it: "%[3]s" with one argument gives
    // "%!s(BADINDEX)". No argument is used up.
    if (bad_index) {
      out += "%!" + verb + "(BADINDEX)";
      continue;
    }
    if (arg_num >= args.size()) {
      out += "%!" + verb + "(MISSING)";
      continue;
    }
    // The argument is consumed even when its type does not suit the verb, so later placeholders
    // keep their own arguments.
    const Arg& a = args[arg_num++];
    if (verb == "s" && std::holds_alternative<std::string>(a)) {
      out += std::get<std::string>(a);
    } else if (verb == "d" && std::holds_alternative<int64_t>(a)) {
      out += std::to_string(std::get<int64_t>(a));
    } else {
      out += "%!" + verb + "(" + argType(a) + "=" + argText(a) + ")";
    }
  }
  // Once an explicit index was seen, leftovers are not reported, because a translation may reorder
  // or leave out arguments on purpose.
  if (!reordered && arg_num < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out += ", ";
      out += argType(args[k]) + "=" + argText(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string bindLast(std::string_view line) {
  size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return std::string(line);
  std::string_view tail = line.substr(sp + 1);
  // Joining a long bound tail would make one long unbreakable run. "на дом" with a no-break space
  // inside has 6 code points and is still joined; "на дома" has 7 and is left.
  if (tail.find(kNbsp) != std::string_view::npos && codePoints(tail) > 6) return std::string(line);
  std::string out(line.substr(0, sp));
  out += kNbsp;
  out += tail;
  return out;
}

std::string lang::raw(std::string_view key) const {
  const auto& table = strTable();
  auto it = table.find(key);
  if (it == table.end()) return std::string(key);
  return ru() ? it->second.RU : it->second.EN;
}

std::string lang::t(std::string_view key) const { return nb(raw(key)); }

// Arguments go in before the pass, so numbers and short words that come from them are bound too.
std::string lang::f(std::string_view key, const std::vector<Arg>& args) const { return nb(trf(key, args)); }

std::string lang::trf(std::string_view key, const std::vector<Arg>& args) const {
  return sprintfArgs(raw(key), args);
}

// Works in a fixed order: short words, em dashes, hyphens, then the last word of each line. The
// last step must come at the end because bindLast looks at the no-break spaces the earlier ones
// put in.
std::string lang::nbNow(std::string_view text) const {
  const Patterns& p = patterns();
  const base::Regex& short_word = ru() ? p.ru_short : p.en_short;
  std::string s(text);
  // A word right after a replaced one lost its leading space to that match; the no-break
  // space left in front of it lets the next run catch it.
  for (int run = 0; run < 3; ++run) {
    s = short_word.ReplaceAllFunc(s, [](std::string_view m) {
      // The match ends with the ordinary space, one byte, so dropping the last byte keeps the
      // leading character and the word whole.
      std::string r(m.substr(0, m.size() - 1));
      r += kNbsp;
      return r;
    });
  }
  s = replaceAll(s, " —", std::string(kNbsp) + "—");
  s = p.hyphen.ReplaceAllFunc(s, [](std::string_view m) {
    // The match ends in the hyphen and one letter, so the last hyphen found is the one to replace;
    // the letter may be several bytes long.
    size_t dash = m.rfind('-');
    std::string r(m.substr(0, dash));
    r += kNbHyphen;
    r += m.substr(dash + 1);
    return r;
  });
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t nl = s.find('\n', pos);
    std::string_view line = std::string_view(s).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Counts ordinary and no-break spaces together, so spaces already replaced still count as
    // gaps. A line of two words has one gap and is not sent to bindLast.
    size_t spaces = 0;
    for (char c : line) spaces += c == ' ';
    for (size_t q = line.find(kNbsp); q != std::string_view::npos; q = line.find(kNbsp, q + 2)) ++spaces;
    out += spaces > 1 ? bindLast(line) : std::string(line);
    if (nl == std::string::npos) break;
    out.push_back('\n');
    pos = nl + 1;
  }
  return out;
}

std::string lang::nb(std::string_view text) const {
  NbCache& c = nbCache();
  std::pair<std::string, std::string> key{code_, std::string(text)};
  {
    std::lock_guard lock(c.mu);
    if (c.entries) {
      auto it = c.entries->find(key);
      if (it != c.entries->end()) return it->second;
    }
  }
  // Computed without the lock, so a slow pass does not hold up other threads. Two threads may both
  // work out the same text; they get the same result, and the second store simply replaces the
  // first.
  std::string result = nbNow(text);
  std::lock_guard lock(c.mu);
  // At the limit the whole map is replaced, with no order of use to keep; the new entry is then
  // the first in the fresh one.
  if (!c.entries || c.entries->size() >= kNbCacheMax) {
    c.entries = std::make_unique<std::map<std::pair<std::string, std::string>, std::string>>();
  }
  c.entries->insert_or_assign(std::move(key), result);
  return result;
}

std::string lang::plural(int64_t n, std::string_view ru_one, std::string_view ru_few, std::string_view ru_many,
                         std::string_view en_one, std::string_view en_other) const {
  std::string_view word;
  if (ru()) {
    // The remainders keep the sign of n, so negative numbers match neither of the first two forms:
    // -1 and -22 take ru_many.
    int64_t m10 = n % 10, m100 = n % 100;
    // The last two digits override the last one: 21 takes ru_one but 11 does not, and 22 takes
    // ru_few but 12 to 14 do not.
    if (m10 == 1 && m100 != 11) {
      word = ru_one;
    } else if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) {
      word = ru_few;
    } else {
      word = ru_many;
    }
  } else {
    word = n == 1 ? en_one : en_other;
  }
  return std::to_string(n) + " " + std::string(word);
}

size_t nbCacheSizeForTesting() {
  NbCache& c = nbCache();
  std::lock_guard lock(c.mu);
  return c.entries ? c.entries->size() : 0;
}

void nbCacheClearForTesting() {
  NbCache& c = nbCache();
  std::lock_guard lock(c.mu);
  c.entries.reset();
}

}  // namespace numir::app
