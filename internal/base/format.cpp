#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/unicode.h"

namespace numir::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += kHexDigits[r >> 4 & 15];
    out += kHexDigits[r & 15];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  int digits = 4;
  if (r < 0x10000) {
    out += "\\u";
  } else {
    out += "\\U";
    digits = 8;
  }
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHexDigits[r >> s & 15];
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.size == 1 && r.rune == kRuneError) {
      out += "\\x";
      out += kHexDigits[static_cast<uint8_t>(s[0]) >> 4];
      out += kHexDigits[static_cast<uint8_t>(s[0]) & 15];
      s.remove_prefix(1);
      continue;
    }
    AppendEscapedRune(out, r.rune, quote, ascii_only);
    s.remove_prefix(r.size);
  }
  out += quote;
  return out;
}

std::string QuoteRuneWith(char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }
std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    s.remove_prefix(r.size);
    if (r.size > 1) {
      if (r.rune == 0xFEFF) return false;
      continue;
    }
    if (r.rune == kRuneError) return false;
    if ((r.rune < ' ' && r.rune != '\t') || r.rune == '`' || r.rune == 0x7f) return false;
  }
  return true;
}

namespace fmt_internal {

namespace {

using Kind = Arg::Kind;

// Decimal digits of a float: value = 0.D * 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

// Digits from the scientific form "d.ddde+XX" that to_chars writes.
Digits ParseScientific(std::string_view sci) {
  Digits out;
  size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.d += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  out.dp = exp + 1;
  if (out.d == "0") {
    out.d.clear();
    out.dp = 0;
  }
  return out;
}

Digits ScientificDigits(double v, int bits, int prec /* -1: shortest */) {
  std::string buf(static_cast<size_t>(prec < 0 ? 0 : prec) + 32, '\0');
  std::to_chars_result r;
  if (prec < 0) {
    r = bits == 32 ? std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(v),
                                   std::chars_format::scientific)
                   : std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, prec);
  }
  return ParseScientific(std::string_view(buf.data(), static_cast<size_t>(r.ptr - buf.data())));
}

void TrimZeros(Digits& d) {
  while (!d.d.empty() && d.d.back() == '0') d.d.pop_back();
  if (d.d.empty()) d.dp = 0;
}

std::string FmtE(const Digits& d, int prec, char e) {
  std::string out;
  out += d.d.empty() ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) out += i < static_cast<int>(d.d.size()) ? d.d[i] : '0';
  }
  out += e;
  int exp = d.d.empty() ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

std::string FmtF(const Digits& d, int prec) {
  std::string out;
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) out += i < nd ? d.d[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.d[j] : '0';
    }
  }
  return out;
}

// strconv.FormatFloat for the formats e E f F g G, always with a leading sign.
std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string sign = std::signbit(v) ? "-" : "+";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return sign + "Inf";
  double a = std::fabs(v);
  bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      Digits d = ScientificDigits(a, bits, prec);
      if (shortest) prec = std::max(static_cast<int>(d.d.size()) - 1, 0);
      return sign + FmtE(d, prec, fmt);
    }
    case 'f':
    case 'F': {
      if (shortest) {
        Digits d = ScientificDigits(a, bits, -1);
        return sign + FmtF(d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
      }
      // Up to 309 integer digits, the point and the requested decimals.
      std::string buf(static_cast<size_t>(prec) + 320, '\0');
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
      buf.resize(static_cast<size_t>(r.ptr - buf.data()));
      return sign + buf;
    }
    default: {  // g, G
      char e = fmt == 'G' ? 'E' : 'e';
      Digits d;
      int eprec;
      if (shortest) {
        d = ScientificDigits(a, bits, -1);
        eprec = 6;
        prec = static_cast<int>(d.d.size());
      } else {
        if (prec == 0) prec = 1;
        d = ScientificDigits(a, bits, prec - 1);
        TrimZeros(d);
        eprec = prec;
        int nd = static_cast<int>(d.d.size());
        if (eprec > nd && nd >= d.dp) eprec = nd;
      }
      int nd = static_cast<int>(d.d.size());
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        return sign + FmtE(d, prec - 1, e);
      }
      if (prec > d.dp) prec = nd;
      return sign + FmtF(d, std::max(prec - d.dp, 0));
    }
  }
}

class Printer {
 public:
  Printer(std::span<Arg> args, std::vector<Error>* wrapped) : args_(args), wrapped_(wrapped) {}

  std::string Run(std::string_view format);

 private:
  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool plus_v = false, sharp_v = false;
    bool wid_present = false, prec_present = false;
    int wid = 0, prec = 0;
  };

  void PrintArg(const Arg& a, char32_t verb);
  void BadVerb(const Arg* a, char32_t verb);
  void WritePadding(int n);
  void Pad(std::string_view s);
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, bool upper);
  void FmtIntegerVerb(uint64_t u, bool is_signed, char32_t verb);
  void FmtUnicode(uint64_t u);
  void FmtFloat(double v, int bits, char fmt, int prec);
  void FmtFloatVerb(const Arg& a, char32_t verb);
  void FmtString(std::string_view s, char32_t verb, bool* ok);
  void FmtSbx(std::string_view s, bool upper);
  void FmtQ(std::string_view s);
  std::string_view Truncate(std::string_view s) const;

  int ArgNumber(int arg_num, std::string_view format, size_t& i, bool& after_index);

  std::span<Arg> args_;
  std::vector<Error>* wrapped_;
  std::string buf_;
  Flags f_;
  bool good_arg_num_ = true;
  bool reordered_ = false;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_ += s;
    return;
  }
  int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    WritePadding(width);
  }
}

std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  size_t i = 0;
  while (i < s.size()) {
    if (--n < 0) return s.substr(0, i);
    i += DecodeRune(s.substr(i)).size;
  }
  return s;
}

void Printer::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  const char* digits = upper ? "0123456789ABCDEFX" : "0123456789abcdefx";
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      bool old = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }
  std::string rev;  // digits, least significant first
  do {
    rev += digits[u % base];
    u /= base;
  } while (u != 0);
  while (static_cast<int>(rev.size()) < prec) rev += '0';
  if (f_.sharp) {
    if (base == 2) {
      rev += 'b';
      rev += '0';
    } else if (base == 8) {
      if (rev.back() != '0') rev += '0';
    } else if (base == 16) {
      rev += digits[16];
      rev += '0';
    }
  }
  if (verb == 'O') {
    rev += 'o';
    rev += '0';
  }
  if (negative) {
    rev += '-';
  } else if (f_.plus) {
    rev += '+';
  } else if (f_.space) {
    rev += ' ';
  }
  std::string s(rev.rbegin(), rev.rend());
  bool old = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old;
}

void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  uint64_t v = u;
  do {
    hex.insert(hex.begin(), "0123456789ABCDEF"[v & 15]);
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(hex.size()) < prec) hex.insert(hex.begin(), '0');
  std::string s = "U+" + hex;
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  bool old = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old;
}

void Printer::FmtIntegerVerb(uint64_t u, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        bool old = f_.sharp;
        f_.sharp = true;
        FmtInteger(u, 16, false, 'v', false);
        f_.sharp = old;
      } else {
        FmtInteger(u, 10, is_signed, verb, false);
      }
      return;
    case 'd': FmtInteger(u, 10, is_signed, verb, false); return;
    case 'b': FmtInteger(u, 2, is_signed, verb, false); return;
    case 'o':
    case 'O': FmtInteger(u, 8, is_signed, verb, false); return;
    case 'x': FmtInteger(u, 16, is_signed, verb, false); return;
    case 'X': FmtInteger(u, 16, is_signed, verb, true); return;
    case 'c': {
      char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
      std::string s;
      AppendRune(s, r);
      Pad(s);
      return;
    }
    case 'q': {
      char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
      Pad(QuoteRuneWith(r, f_.plus));
      return;
    }
    case 'U': FmtUnicode(u); return;
    default: break;
  }
}

void Printer::FmtFloat(double v, int bits, char fmt, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(v, fmt, prec, bits);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    bool old = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old;
    return;
  }
  if (f_.plus || num[0] != '+') {
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_ += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEFX" : "0123456789abcdefx";
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    uint8_t c = static_cast<uint8_t>(s[i]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 15];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
    return;
  }
  Pad(QuoteWith(s, '"', f_.plus));
}

// Formats text for the string verbs; *ok is false for a verb strings do not take.
void Printer::FmtString(std::string_view s, char32_t verb, bool* ok) {
  *ok = true;
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        Pad(Truncate(s));
      }
      return;
    case 's': Pad(Truncate(s)); return;
    case 'x': FmtSbx(s, false); return;
    case 'X': FmtSbx(s, true); return;
    case 'q': FmtQ(s); return;
    default: *ok = false;
  }
}

void Printer::BadVerb(const Arg* a, char32_t verb) {
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += '(';
  if (a && a->kind != Kind::kNil) {
    buf_ += a->type;
    buf_ += '=';
    PrintArg(*a, 'v');
  } else {
    buf_ += "<nil>";
  }
  buf_ += ')';
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  bool ok = true;
  switch (a.kind) {
    case Kind::kNil:
      if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(&a, verb);
      }
      return;
    case Kind::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(a.b ? "true" : "false");
      } else {
        BadVerb(&a, verb);
      }
      return;
    case Kind::kInt:
    case Kind::kUint: {
      static constexpr std::string_view kIntVerbs = "vdboOxXcqU";
      if (verb > 0x7f || kIntVerbs.find(static_cast<char>(verb)) == std::string_view::npos) {
        BadVerb(&a, verb);
        return;
      }
      bool is_signed = a.kind == Kind::kInt;
      FmtIntegerVerb(is_signed ? static_cast<uint64_t>(a.i) : a.u, is_signed, verb);
      return;
    }
    case Kind::kFloat:
      switch (verb) {
        case 'v': FmtFloat(a.f, a.float_bits, 'g', -1); return;
        case 'g':
        case 'G': FmtFloat(a.f, a.float_bits, static_cast<char>(verb), -1); return;
        case 'f':
        case 'F':
        case 'e':
        case 'E': FmtFloat(a.f, a.float_bits, static_cast<char>(verb), 6); return;
        default: BadVerb(&a, verb); return;
      }
    case Kind::kString:
      FmtString(a.s, verb, &ok);
      if (!ok) BadVerb(&a, verb);
      return;
    case Kind::kStringer:
      FmtString(a.owned, verb, &ok);
      if (!ok) BadVerb(&a, verb);
      return;
    case Kind::kError:
      FmtString(a.err->message(), verb, &ok);
      if (!ok) BadVerb(&a, verb);
      return;
    case Kind::kBytes:
      if (verb == 'v' || verb == 'd') {
        buf_ += '[';
        for (size_t i = 0; i < a.s.size(); ++i) {
          if (i > 0) buf_ += ' ';
          FmtInteger(static_cast<uint8_t>(a.s[i]), 10, false, verb, false);
        }
        buf_ += ']';
        return;
      }
      if (verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        FmtString(a.s, verb, &ok);
        return;
      }
      BadVerb(&a, verb);
      return;
    case Kind::kList:
      buf_ += '[';
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (i > 0) buf_ += ' ';
        PrintArg(a.items[i], verb);
      }
      buf_ += ']';
      return;
  }
}

// Parses a non-negative decimal at format[i...]; false when there is none.
bool ParseNum(std::string_view format, size_t& i, int& out) {
  size_t start = i;
  int n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    if (n > 1000000) return false;  // absurd widths are refused like the reference
    n = n * 10 + (format[i] - '0');
    ++i;
  }
  out = n;
  return i > start;
}

int Printer::ArgNumber(int arg_num, std::string_view format, size_t& i, bool& after_index) {
  after_index = false;
  if (i >= format.size() || format[i] != '[') return arg_num;
  reordered_ = true;
  size_t close = format.find(']', i + 1);
  if (close == std::string_view::npos) {
    // No closing bracket: the '[' is consumed and the index is bad.
    ++i;
    good_arg_num_ = false;
    return arg_num;
  }
  size_t j = i + 1;
  int n = 0;
  bool ok = ParseNum(format, j, n) && j == close;
  i = close + 1;
  if (ok && n >= 1 && n - 1 < static_cast<int>(args_.size())) {
    after_index = true;
    return n - 1;
  }
  good_arg_num_ = false;
  return arg_num;
}

std::string Printer::Run(std::string_view format) {
  const size_t end = format.size();
  int arg_num = 0;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    f_ = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') f_.sharp = true;
      else if (c == '0') f_.zero = !f_.minus;
      else if (c == '+') f_.plus = true;
      else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') f_.space = true;
      else break;
    }
    bool after_index = false;
    arg_num = ArgNumber(arg_num, format, i, after_index);

    auto int_from_arg = [&](int& out) -> bool {
      bool ok = false;
      if (arg_num < static_cast<int>(args_.size())) {
        const Arg& a = args_[arg_num];
        if (a.kind == Kind::kInt && a.i >= -1000000 && a.i <= 1000000) {
          out = static_cast<int>(a.i);
          ok = true;
        } else if (a.kind == Kind::kUint && a.u <= 1000000) {
          out = static_cast<int>(a.u);
          ok = true;
        }
        ++arg_num;
      }
      return ok;
    };

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = int_from_arg(f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, f_.wid);
      if (after_index && f_.wid_present) good_arg_num_ = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      arg_num = ArgNumber(arg_num, format, i, after_index);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = int_from_arg(f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, f_.prec);
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }
    if (!after_index) arg_num = ArgNumber(arg_num, format, i, after_index);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }
    DecodedRune vr = DecodeRune(format.substr(i));
    char32_t verb = vr.rune;
    i += vr.size;

    if (verb == '%') {
      buf_ += '%';
      continue;
    }
    if (!good_arg_num_) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
      continue;
    }
    if (arg_num >= static_cast<int>(args_.size())) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
      continue;
    }
    Arg& a = args_[arg_num++];
    if (verb == 'w') {
      if (wrapped_ == nullptr || a.kind != Kind::kError) {
        BadVerb(&a, verb);
        continue;
      }
      wrapped_->push_back(*a.err);
      verb = 'v';
    }
    if (verb == 'v') {
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus_v = f_.plus;
      f_.plus = false;
    }
    PrintArg(a, verb);
  }

  if (!reordered_ && arg_num < static_cast<int>(args_.size())) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = static_cast<size_t>(arg_num); k < args_.size(); ++k) {
      if (k > static_cast<size_t>(arg_num)) buf_ += ", ";
      const Arg& a = args_[k];
      if (a.kind == Kind::kNil) {
        buf_ += "<nil>";
      } else {
        buf_ += a.type;
        buf_ += '=';
        PrintArg(a, 'v');
      }
    }
    buf_ += ')';
  }
  return std::move(buf_);
}

}  // namespace

std::string Format(std::string_view format, std::span<Arg> args, std::vector<Error>* wrapped) {
  return Printer(args, wrapped).Run(format);
}

}  // namespace fmt_internal

}  // namespace numir::base
