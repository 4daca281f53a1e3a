#include "internal/base/json.h"

#include "internal/base/encoding.h"
#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace numir::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not
// start one (that single byte then stands for U+FFFD).
size_t RuneLen(std::string_view s, size_t i) {
  const DecodedRune r = DecodeRune(s.substr(i));
  return r.rune == kRuneError && r.size == 1 ? 0 : r.size;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The offending byte as the reference scanner quotes it: the byte taken as a code point
// (so 0xE9 reads as 'é').
std::string QuoteChar(unsigned char c) { return QuoteRune(static_cast<char32_t>(c)); }

Error SyntaxError(std::string message) { return Error(std::move(message), {ErrSyntax}); }

int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// --- Value ---------------------------------------------------------------------------

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}
Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}
Value Value::Int(int64_t i) { return Number(std::to_string(i)); }
Value Value::Uint(uint64_t u) { return Number(std::to_string(u)); }
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}
Value Value::Array() { return Array(std::vector<Value>{}); }
Value Value::Object() { return Object(std::vector<Member>{}); }

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}
Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

const std::vector<Member>& Value::members() const { return members_; }
std::vector<Member>& Value::members() { return members_; }

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::Append(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

Value& Value::Add(std::string key, Value v) {
  members_.push_back(Member{std::move(key), std::move(v)});
  return members_.back().value;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.bool_ == b.bool_;
    case Kind::kNumber:
    case Kind::kString: return a.text_ == b.text_;
    case Kind::kArray: return a.items_ == b.items_;
    case Kind::kObject: return a.members_ == b.members_;
  }
  return false;
}

namespace {

// Whether a number literal is a plain integer (no fraction, no exponent).
bool IsIntegerLiteral(std::string_view s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

Error NumberError(const std::string& lit, std::string_view type) {
  return Error("json: cannot unmarshal number " + lit + " into Go value of type " +
                   std::string(type),
               {ErrType});
}

Error KindError(Kind k, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(KindName(k)) + " into Go value of type " +
                   std::string(type),
               {ErrType});
}

}  // namespace

Result<int64_t> Value::Int64() const {
  if (kind_ != Kind::kNumber) return Fail(KindError(kind_, "int64"));
  int64_t v = 0;
  if (!IsIntegerLiteral(text_)) return Fail(NumberError(text_, "int64"));
  const char* b = text_.data();
  const char* e = b + text_.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return Fail(NumberError(text_, "int64"));
  return v;
}

Result<uint64_t> Value::Uint64() const {
  if (kind_ != Kind::kNumber) return Fail(KindError(kind_, "uint64"));
  uint64_t v = 0;
  if (!IsIntegerLiteral(text_) || text_[0] == '-') return Fail(NumberError(text_, "uint64"));
  const char* b = text_.data();
  const char* e = b + text_.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return Fail(NumberError(text_, "uint64"));
  return v;
}

namespace {

// Nearest F to a number literal, rounded once. A magnitude too large for F is refused
// (as the reference does for a value more than half a unit past the largest finite
// one); one too small reads as zero.
template <class F>
Result<F> FloatFromLiteral(Kind kind, const std::string& text, std::string_view type) {
  if (kind != Kind::kNumber) return Fail(KindError(kind, type));
  F v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc::result_out_of_range && p == e) {
    // Out of range either way: decide by the decimal magnitude. Overflow is refused;
    // underflow reads as zero.
    std::string_view s = text;
    bool neg = !s.empty() && s[0] == '-';
    if (neg) s.remove_prefix(1);
    int64_t exp10 = 0;
    size_t epos = s.find_first_of("eE");
    std::string_view mant = s.substr(0, epos);
    if (epos != std::string_view::npos) {
      std::string_view es = s.substr(epos + 1);
      if (!es.empty() && es[0] == '+') es.remove_prefix(1);
      bool eneg = !es.empty() && es[0] == '-';
      if (eneg) es.remove_prefix(1);
      int64_t ev = 0;
      for (char c : es) {
        if (ev < 100000000) ev = ev * 10 + (c - '0');
      }
      exp10 = eneg ? -ev : ev;
    }
    // Position of the first significant digit relative to the decimal point.
    size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    int64_t mag;
    size_t nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      mag = static_cast<int64_t>(ip.size() - nz);
    } else {
      std::string_view fp = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
      size_t fnz = fp.find_first_not_of('0');
      mag = fnz == std::string_view::npos ? 0 : -static_cast<int64_t>(fnz);
    }
    if (mag + exp10 <= 0) return neg ? F(-0.0) : F(0.0);
    return Fail(NumberError(text, type));
  }
  if (ec != std::errc() || p != e) return Fail(NumberError(text, type));
  return v;
}

}  // namespace

Result<double> Value::Float64() const { return FloatFromLiteral<double>(kind_, text_, "float64"); }
Result<float> Value::Float32() const { return FloatFromLiteral<float>(kind_, text_, "float32"); }

const Value* FirstOutOfRangeNumber(const Value& v) {
  switch (v.kind()) {
    case Kind::kNumber: return v.Float64() ? nullptr : &v;
    case Kind::kArray:
      for (const Value& item : v.items()) {
        if (const Value* bad = FirstOutOfRangeNumber(item)) return bad;
      }
      return nullptr;
    case Kind::kObject:
      for (const Member& m : v.members()) {
        if (const Value* bad = FirstOutOfRangeNumber(m.value)) return bad;
      }
      return nullptr;
    default: return nullptr;
  }
}

// --- Reader --------------------------------------------------------------------------

class Parser {
 public:
  Parser(std::string_view src, const ParseOptions& opt) : s_(src), opt_(opt) {}

  Result<Parsed> Run() {
    SkipSpace();
    if (pos_ >= s_.size() && opt_.allow_trailing) return Fail(SyntaxError("EOF"));
    Parsed out;
    NUMIR_TRY_STATUS(ParseValue(out.value, 0));
    out.end = pos_;
    if (opt_.allow_trailing) return out;
    SkipSpace();
    if (pos_ < s_.size()) return Fail(Invalid("after top-level value"));
    return out;
  }

 private:
  // A stream reader reports a cut-off value as "unexpected EOF". A whole document is
  // judged as if a space followed its end, as the reference scanner does: where a space
  // is not allowed (inside a literal, a number, an escape) that space is the invalid
  // character named; elsewhere the text is "unexpected end of JSON input".
  Error Eof(std::string_view space_context = {}) const {
    if (opt_.allow_trailing) return SyntaxError("unexpected EOF");
    if (!space_context.empty()) {
      return SyntaxError("invalid character ' ' " + std::string(space_context));
    }
    return SyntaxError("unexpected end of JSON input");
  }
  Error Invalid(std::string_view context) const {
    return SyntaxError("invalid character " + QuoteChar(static_cast<unsigned char>(s_[pos_])) +
                       " " + std::string(context));
  }
  // Either the end of input or an invalid byte at pos_.
  Error At(std::string_view context) const {
    return pos_ >= s_.size() ? Eof(context) : Invalid(context);
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  Status ParseValue(Value& v, int depth) {
    if (pos_ >= s_.size()) return Fail(Eof());
    v.begin_ = pos_;
    const char c = s_[pos_];
    Status st;
    switch (c) {
      case '{':
        st = ParseObject(v, depth + 1);
        break;
      case '[':
        st = ParseArray(v, depth + 1);
        break;
      case '"':
        v.kind_ = Kind::kString;
        st = ParseString(v.text_);
        break;
      case 't':
        v.kind_ = Kind::kBool;
        v.bool_ = true;
        st = Literal("true");
        break;
      case 'f':
        v.kind_ = Kind::kBool;
        st = Literal("false");
        break;
      case 'n':
        st = Literal("null");
        break;
      default:
        if (c == '-' || IsDigit(static_cast<unsigned char>(c))) {
          v.kind_ = Kind::kNumber;
          st = ParseNumber(v.text_);
        } else {
          return Fail(Invalid("looking for beginning of value"));
        }
    }
    if (!st) return st;
    v.end_ = pos_;
    return Ok();
  }

  Status Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size() || s_[pos_] != word[i]) {
        return Fail(At("in literal " + std::string(word) + " (expecting " +
                       QuoteChar(static_cast<unsigned char>(word[i])) + ")"));
      }
    }
    return Ok();
  }

  bool MoreDigits() const {
    return pos_ < s_.size() && IsDigit(static_cast<unsigned char>(s_[pos_]));
  }

  Status ParseNumber(std::string& out) {
    const size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (!MoreDigits()) return Fail(At("in numeric literal"));
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (MoreDigits()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!MoreDigits()) return Fail(At("after decimal point in numeric literal"));
      while (MoreDigits()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!MoreDigits()) return Fail(At("in exponent of numeric literal"));
      while (MoreDigits()) ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return Ok();
  }

  // Reads four hex digits after "\u" (pos_ at the first digit).
  Result<uint32_t> Hex4() {
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      const int h = pos_ < s_.size() ? HexVal(static_cast<unsigned char>(s_[pos_])) : -1;
      if (h < 0) return Fail(At("in \\u hexadecimal character escape"));
      r = r * 16 + static_cast<uint32_t>(h);
    }
    return r;
  }

  Status ParseString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      // Copy the run of plain bytes in one go.
      size_t run = pos_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= s_.size()) return Fail(Eof());
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      if (c < 0x20) return Fail(Invalid("in string literal"));
      if (c >= 0x80) {
        size_t n = RuneLen(s_, pos_);
        if (n == 0) {
          out.append(kReplacement);
          ++pos_;
        } else {
          out.append(s_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= s_.size()) return Fail(Eof("in string escape code"));
      const char e = s_[pos_];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ++pos_;
          NUMIR_TRY(uint32_t r, Hex4());
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs only with an immediately following low one;
            // otherwise it reads as U+FFFD and the next escape stands alone.
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              NUMIR_TRY(uint32_t r2, Hex4());
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                continue;
              }
              pos_ = save;
            }
            out.append(kReplacement);
          } else if (r >= 0xDC00 && r < 0xE000) {
            out.append(kReplacement);
          } else {
            AppendRune(out, r);
          }
          continue;  // pos_ already past the digits
        }
        default:
          return Fail(Invalid("in string escape code"));
      }
      ++pos_;
    }
  }

  Status ParseArray(Value& v, int depth) {
    if (depth > opt_.max_depth) return Fail(SyntaxError("exceeded max depth"));
    v.kind_ = Kind::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      SkipSpace();
      Value& item = v.items_.emplace_back();
      NUMIR_TRY_STATUS(ParseValue(item, depth));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(Eof());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Ok();
      }
      return Fail(Invalid("after array element"));
    }
  }

  Status ParseObject(Value& v, int depth) {
    if (depth > opt_.max_depth) return Fail(SyntaxError("exceeded max depth"));
    v.kind_ = Kind::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Ok();
    }
    std::unordered_map<std::string, size_t> index;
    const bool last_wins = opt_.duplicates == Duplicates::kLastWins;
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(Eof());
      if (s_[pos_] != '"') return Fail(Invalid("looking for beginning of object key string"));
      Member m;
      NUMIR_TRY_STATUS(ParseString(m.key));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(Eof());
      if (s_[pos_] != ':') return Fail(Invalid("after object key"));
      ++pos_;
      SkipSpace();
      NUMIR_TRY_STATUS(ParseValue(m.value, depth));
      if (last_wins) {
        auto [it, fresh] = index.try_emplace(m.key, v.members_.size());
        if (fresh) {
          v.members_.push_back(std::move(m));
        } else {
          v.members_[it->second].value = std::move(m.value);
        }
      } else {
        v.members_.push_back(std::move(m));
      }
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(Eof());
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Ok();
      }
      return Fail(Invalid("after object key:value pair"));
    }
  }

  std::string_view s_;
  const ParseOptions& opt_;
  size_t pos_ = 0;
};

Result<Parsed> ParseDocument(std::string_view text, const ParseOptions& options) {
  Parser p(text, options);
  return p.Run();
}

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  NUMIR_TRY(Parsed p, ParseDocument(text, options));
  return std::move(p.value);
}

bool HasTrailingData(std::string_view text, size_t offset) {
  for (size_t i = offset; i < text.size(); ++i) {
    if (!IsSpace(static_cast<unsigned char>(text[i]))) return true;
  }
  return false;
}

bool Valid(std::string_view text) { return ParseDocument(text).has_value(); }

// --- Writer --------------------------------------------------------------------------

void AppendString(std::string& out, std::string_view s, const WriteOptions& options) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t upto) { out.append(s.substr(start, upto - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && options.escape_html)) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += options.short_bf ? "\\b" : "\\u0008"; break;
        case '\f': out += options.short_bf ? "\\f" : "\\u000c"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = RuneLen(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += "\\u202";
      out.push_back(kHex[static_cast<unsigned char>(s[i + 2]) & 0xF]);
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

std::string Quote(std::string_view s, const WriteOptions& options) {
  std::string out;
  AppendString(out, s, options);
  return out;
}

namespace {

Error Unsupported(double v) {
  std::string t = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Error("json: unsupported value: " + t, {ErrUnsupportedValue});
}

// Shortest round-tripping digits, laid out in plain decimal (the integer part padded
// with zeros rather than printed exactly, so 1.2345678901234567e19 reads
// 12345678901234567000) or in exponent form with at least one exponent digit.
template <class F>
Status AppendFloatBits(std::string& out, F v, F small) {
  if (std::isnan(v) || std::isinf(v)) return Fail(Unsupported(static_cast<double>(v)));
  const F a = std::fabs(v);
  const bool exp = a != 0 && (a < small || a >= static_cast<F>(1e21));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    const size_t n = t.size();
    // e-07 -> e-7, as the reference encoder writes it.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out.push_back(t[n - 1]);
    } else {
      out.append(t);
    }
    return Ok();
  }
  const size_t e = t.find('e');
  std::string_view mant = t.substr(0, e);
  int ex = 0;
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), ex);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  if (a == 0) {
    out.push_back('0');
    return Ok();
  }
  const int point = ex + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return Ok();
}

}  // namespace

Status AppendFloat(std::string& out, double v) { return AppendFloatBits<double>(out, v, 1e-6); }
Status AppendFloat32(std::string& out, float v) {
  return AppendFloatBits<float>(out, v, 1e-6f);
}

void AppendValue(std::string& out, const Value& v, const WriteOptions& options) {
  switch (v.kind()) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBool: out += v.boolean() ? "true" : "false"; return;
    case Kind::kNumber: out += v.text().empty() ? "0" : v.text(); return;
    case Kind::kString: AppendString(out, v.text(), options); return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, item, options);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, m.key, options);
        out.push_back(':');
        AppendValue(out, m.value, options);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Write(const Value& v, const WriteOptions& options) {
  std::string out;
  AppendValue(out, v, options);
  return out;
}

namespace {

Status AppendGeneric(std::string& out, const Value& v, const WriteOptions& options) {
  switch (v.kind()) {
    case Kind::kNumber: {
      NUMIR_TRY(double d, v.Float64());
      return AppendFloat(out, d);
    }
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        NUMIR_TRY_STATUS(AppendGeneric(out, item, options));
      }
      out.push_back(']');
      return Ok();
    }
    case Kind::kObject: {
      std::map<std::string_view, const Value*> sorted;
      for (const Member& m : v.members()) sorted[m.key] = &m.value;
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, key, options);
        out.push_back(':');
        NUMIR_TRY_STATUS(AppendGeneric(out, *item, options));
      }
      out.push_back('}');
      return Ok();
    }
    default:
      AppendValue(out, v, options);
      return Ok();
  }
}

}  // namespace

Result<std::string> WriteGeneric(const Value& v, const WriteOptions& options) {
  // The reference refuses a number it cannot hold even where a later duplicate member
  // replaces it, and names the first one in the document, so look before the members are
  // sorted and merged.
  if (const Value* bad = FirstOutOfRangeNumber(v)) return Fail(bad->Float64().error());
  std::string out;
  NUMIR_TRY_STATUS(AppendGeneric(out, v, options));
  return out;
}

Status AppendCompact(std::string& out, std::string_view src, const WriteOptions& options) {
  // Validate first so that nothing is appended for a bad value.
  ParseOptions po;
  NUMIR_TRY(Parsed parsed, ParseDocument(src, po));
  (void)parsed;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < src.size(); ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (options.escape_html && (c == '<' || c == '>' || c == '&')) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        continue;
      } else if (options.escape_html && c == 0xE2 && i + 2 < src.size() &&
                 static_cast<unsigned char>(src[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(src[i + 2]) & 0xFE) == 0xA8) {
        out += "\\u202";
        out.push_back(kHex[static_cast<unsigned char>(src[i + 2]) & 0xF]);
        i += 2;
        continue;
      }
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') in_string = true;
    out.push_back(static_cast<char>(c));
  }
  return Ok();
}

std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool need_indent = false;
  bool in_string = false;
  bool escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (char ch : src) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_string) {
      out.push_back(ch);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        newline();
        break;
      case ':':
        out.push_back(ch);
        out.push_back(' ');
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(ch);
        break;
      case '"':
        in_string = true;
        out.push_back(ch);
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

}  // namespace numir::base::json
