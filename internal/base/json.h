// JSON text: a document tree that keeps number literals and source spans, a reader with
// the checks our documents need, and a writer whose output matches the reference
// encoder byte for byte.
//
// Reading
//   Parse(text, options) accepts exactly RFC 8259 JSON (no comments, no trailing commas,
//   no byte order mark). Strings decode to UTF-8: invalid UTF-8 bytes and unpaired
//   surrogate escapes become U+FFFD, as the reference decoder does. Numbers are kept as
//   their literal text; Int64/Uint64/Float64 convert on demand. Every value records the
//   byte span it came from, so a member can be re-read byte for byte (see Raw in
//   json_codec.h). Nesting beyond ParseOptions::max_depth (1000 by default, a tenth of
//   the reference's limit, so that a 1 MiB thread stack is enough) is refused, so no
//   input can exhaust the stack.
//
// Error texts (plain, like the reference decoder's syntax errors):
//   "unexpected end of JSON input" ("unexpected EOF" in first-value mode); input cut
//   inside a literal, number or escape is read as if a space followed, so it names that
//   space: "invalid character ' ' in string escape code"
//   "invalid character 'x' looking for beginning of value" (and the other "invalid
//   character ..." forms: "after object key", "after object key:value pair",
//   "after array element", "in string literal", "in string escape code",
//   "in \u hexadecimal character escape", "in numeric literal",
//   "after decimal point in numeric literal", "in exponent of numeric literal",
//   "in literal true (expecting 'r')", "looking for beginning of object key string",
//   "after top-level value")
//   "exceeded max depth"
//   "EOF" (first-value mode only, when the input holds nothing but white space)
//
// Writing
//   AppendString escapes like the canonical form: \" \\ \b \f \n \r \t, other control
//   bytes as \u00xx, "<" ">" "&" as \u003c \u003e \u0026 (unless HTML escaping is off),
//   U+2028 and U+2029 as \u2028 \u2029, and each invalid UTF-8 byte as \ufffd.
//   AppendFloat writes the shortest round-tripping form, switching to exponent form
//   below 1e-6 and from 1e21 up (exponent without a leading zero: 1e-7, 1e+21).
//   Indent re-lays compact JSON the way the reference MarshalIndent does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace numir::base::json {

// Refused documents and conversions wrap one of these.
inline const Error ErrSyntax = NewError("json: syntax error");
inline const Error ErrType = NewError("json: type mismatch");
inline const Error ErrUnknownField = NewError("json: unknown field");
inline const Error ErrUnsupportedValue = NewError("json: unsupported value");

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// The JSON name of a kind as the decoder's messages use it: "null", "bool", "number",
// "string", "array", "object".
std::string_view KindName(Kind k);

struct Member;

class Value {
 public:
  Value();  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value Null();
  static Value Bool(bool b);
  // A number from its literal text; the caller vouches that it is a valid JSON number.
  static Value Number(std::string literal);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  static Value String(std::string s);
  static Value Array();
  static Value Array(std::vector<Value> items);
  static Value Object();
  static Value Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool boolean() const { return bool_; }
  // The decoded text of a string, or the literal of a number.
  const std::string& text() const { return text_; }

  // Exact conversions of a number literal. A fraction, an exponent or a value outside the
  // type's range is refused (wrapping ErrType), as is a value that is not a number.
  Result<int64_t> Int64() const;
  Result<uint64_t> Uint64() const;
  // Nearest double or float, rounded once from the literal; a magnitude too large for the
  // type is refused, one too small reads 0.
  Result<double> Float64() const;
  Result<float> Float32() const;

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const;
  std::vector<Member>& members();

  // The last member whose key equals key byte for byte; nullptr when there is none or
  // this is not an object.
  const Value* Find(std::string_view key) const;

  // Appending builders (array items, object members; duplicates are kept).
  Value& Append(Value v);
  Value& Add(std::string key, Value v);

  // Byte offsets of this value in the text it was parsed from; both 0 for built values.
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  // The source bytes of this value; the caller passes the text it parsed.
  std::string_view SourceIn(std::string_view source) const {
    return source.substr(begin_, end_ - begin_);
  }

  // Structural equality: kinds, texts, items and members in order (spans ignored).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete.
inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::Null() { return Value(); }

enum class Duplicates : uint8_t {
  kKeep,      // every member is kept, in document order
  kLastWins,  // a repeated key keeps its first position and takes the last value
};

struct ParseOptions {
  // false: anything but white space after the value is a syntax error.
  // true: only the first value is read; ParseResult::end says where it stopped.
  bool allow_trailing = false;
  // Deepest nesting of arrays and objects accepted (the top-level container is depth 1).
  int max_depth = 1000;
  Duplicates duplicates = Duplicates::kKeep;
};

struct Parsed {
  Value value;
  // Offset just past the value (trailing white space not included).
  size_t end = 0;
};

Result<Parsed> ParseDocument(std::string_view text, const ParseOptions& options = {});
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// The first number, in document order, too large in magnitude for a double; nullptr when
// there is none. The reference decoder refuses such a number wherever it reads numbers
// as floats, even when a later duplicate member replaces it.
const Value* FirstOutOfRangeNumber(const Value& v);

// Whether text holds anything but JSON white space from offset on.
bool HasTrailingData(std::string_view text, size_t offset);

// Whether text is exactly one JSON value with optional white space around it.
bool Valid(std::string_view text);

// --- Writing -------------------------------------------------------------------------

struct WriteOptions {
  // "<" ">" "&" as \u003c \u003e \u0026.
  bool escape_html = true;
  // 0x08 and 0x0C as \b and \f; false writes them as \u0008 and \u000c, as forms
  // fixed by the older reference encoder do.
  bool short_bf = true;
};

void AppendString(std::string& out, std::string_view s, const WriteOptions& options = {});
std::string Quote(std::string_view s, const WriteOptions& options = {});

// Fails (ErrUnsupportedValue, "json: unsupported value: NaN") for NaN and infinities.
Status AppendFloat(std::string& out, double v);
Status AppendFloat32(std::string& out, float v);

// Compact form of a tree: members in stored order, numbers as their literal text.
void AppendValue(std::string& out, const Value& v, const WriteOptions& options = {});
std::string Write(const Value& v, const WriteOptions& options = {});

// The reference decoder's generic view of a tree, written compactly: every object
// becomes a map (keys in ascending byte order, the last of repeated keys winning) and
// every number a 64-bit float (written as AppendFloat does). A number too large for a
// float is refused with "json: cannot unmarshal number <literal> into Go value of type
// float64".
Result<std::string> WriteGeneric(const Value& v, const WriteOptions& options = {});

// Appends src (valid JSON) with insignificant white space removed; with escape_html,
// "<" ">" "&" U+2028 U+2029 inside strings are escaped. Other bytes are kept as they are.
// Fails with the syntax error when src is not one valid JSON value.
Status AppendCompact(std::string& out, std::string_view src, const WriteOptions& options = {});

// Re-lays valid compact or spaced JSON with one element per line: each line after the
// first starts with prefix followed by indent once per level; empty arrays and objects
// stay "[]" and "{}"; ": " after keys. No final newline is added.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

}  // namespace numir::base::json
