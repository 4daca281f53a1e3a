// Records to and from JSON from one field declaration.
//
// A record lists its members once:
//
//   struct Endpoint {
//     std::string family, addr;
//     int64_t port = 0;
//     std::string proto;
//     static constexpr std::string_view kJsonName = "Endpoint";  // optional, for messages
//     static auto JsonFields() {
//       using json::Field;
//       return std::tuple{Field("family", &Endpoint::family), Field("addr", &Endpoint::addr),
//                         Field("port", &Endpoint::port),
//                         Field("proto", &Endpoint::proto, json::OmitEmpty)};
//     }
//   };
//
// and Marshal/Unmarshal derive both directions from it.
//
// Writing (compact, byte-exact with the reference encoder): members in declared order;
// strings escaped as in json.h; integers in decimal; floats as AppendFloat; byte vectors
// (std::vector<uint8_t>) as padded standard base64; Raw as its bytes compacted; maps
// sorted by key bytes (integer keys as decimal names, sorted as text).
//
// Presence rules, because C++ containers have no nil:
//   std::vector<T>, std::map<K,T>, bytes             always written: [] {} "" when empty
//   std::optional<...> of any of those              null when absent, else as above
//   std::optional<T> of anything else               null when absent (a pointer field)
//   records and Time held by value                  always written (OmitEmpty never drops them)
// OmitEmpty drops false, 0, "", an absent optional, and an empty list, map, byte string
// or Raw (also inside an optional). OmitZero drops a value equal to its zero value: for a
// record every field zero, for types with a Codec Zero() hook whatever it says.
//
// Reading: every member of the object is visited in order; its key selects the field
// whose name equals it exactly, else the first field whose name matches it without
// regard to ASCII letter case (K and s also match U+212A and U+017F, as the reference
// decoder does). A repeated member overwrites the earlier one, so the last one wins.
// null leaves a plain field unchanged and resets an optional, list or map. Unknown
// members are skipped, or refused in strict mode at every depth except inside Raw and
// Value. Messages:
//   json: cannot unmarshal <what> into Go struct field <Record>.<path> of type <type>
//   json: cannot unmarshal <what> into Go value of type <type>          (outside records)
//   json: unknown field "<key>"
// <what> is the JSON kind ("string", "number", "bool", "array", "object"), or
// "number <literal>" when a number does not fit an integer or float field; <path> is
// the member names from the top record joined by "."; <Record> is the innermost
// record's kJsonName ("struct" when it has none); <type> is the C++ field's Go-style
// name: bool, int8..int64, uint8..uint64, float32, float64, string, []uint8, []T,
// map[string]T, json.RawMessage, or a record's kJsonName.
// A byte field reads padded standard base64 (bad input gives the base64 decoder's own
// text) or, like the reference, a list of numbers 0..255.
//
// Other types plug in by specialising Codec<T> (see the primary template below).
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace numir::base::json {

// Field options.
inline constexpr unsigned OmitEmpty = 1;
inline constexpr unsigned OmitZero = 2;

template <class T, class M>
struct FieldDesc {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}

// The exact bytes of one JSON value (the reference RawMessage). Empty means absent: it is
// written as null. Read from a document it holds the value's source bytes unchanged,
// "null" included.
struct Raw {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

struct Encoder {
  std::string out;
  WriteOptions options;
};

class Decoder {
 public:
  Decoder(std::string_view source, bool strict) : source_(source), strict_(strict) {}

  std::string_view source() const { return source_; }
  bool strict() const { return strict_; }

  // A type mismatch naming the current field: v is what was found, type the target's name.
  Error TypeError(const Value& v, std::string_view type) const;
  // The same with the "number <literal>" form, for a number that does not fit.
  Error NumberError(const Value& v, std::string_view type) const;
  Error UnknownField(std::string_view key) const;

  // Field context, kept by the record codec.
  void Push(std::string_view field) { path_.push_back(field); }
  void Pop() { path_.pop_back(); }
  std::string_view EnterRecord(std::string_view name) {
    std::string_view prev = record_;
    record_ = name;
    return prev;
  }
  void LeaveRecord(std::string_view prev) { record_ = prev; }

 private:
  Error Mismatch(std::string what, std::string_view type) const;
  std::string_view source_;
  bool strict_;
  std::vector<std::string_view> path_;
  std::string_view record_;
};

// Primary template: specialise for a type T with
//   static Status Encode(Encoder&, const T&);
//   static Status Decode(Decoder&, const Value&, T&);
//   static std::string TypeName();
// and optionally static bool Empty(const T&) (for OmitEmpty) and static bool Zero(const T&)
// (for OmitZero).
template <class T, class Enable = void>
struct Codec;

template <class T>
concept JsonRecord = requires { T::JsonFields(); };

template <class T>
concept Encodable = requires(Encoder& e, const T& v) {
  { Codec<T>::Encode(e, v) } -> std::same_as<Status>;
};

namespace detail {

template <class T>
concept HasEmpty = requires(const T& v) {
  { Codec<T>::Empty(v) } -> std::convertible_to<bool>;
};
template <class T>
concept HasZero = requires(const T& v) {
  { Codec<T>::Zero(v) } -> std::convertible_to<bool>;
};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasEmpty<T>) {
    return Codec<T>::Empty(v);
  } else {
    return false;
  }
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (HasZero<T>) {
    return Codec<T>::Zero(v);
  } else if constexpr (std::equality_comparable<T> && std::default_initializable<T>) {
    return v == T{};
  } else {
    return false;
  }
}

// Case-insensitive key match of the reference decoder, for ASCII field names.
bool FoldEqual(std::string_view name, std::string_view key);

template <class T>
std::string RecordName() {
  if constexpr (requires { T::kJsonName; }) {
    return std::string(T::kJsonName);
  } else {
    return "struct";
  }
}

}  // namespace detail

template <class T>
std::string TypeName() {
  return Codec<T>::TypeName();
}

template <class T>
Status EncodeTo(Encoder& e, const T& v) {
  return Codec<T>::Encode(e, v);
}

template <class T>
Status DecodeFrom(Decoder& d, const Value& v, T& out) {
  return Codec<T>::Decode(d, v, out);
}

// --- Scalars ---------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static Status Encode(Encoder& e, bool v) {
    e.out += v ? "true" : "false";
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, bool& out) {
    if (v.is_null()) return Ok();
    if (!v.is_bool()) return Fail(d.TypeError(v, "bool"));
    out = v.boolean();
    return Ok();
  }
  static std::string TypeName() { return "bool"; }
  static bool Empty(bool v) { return !v; }
  static bool Zero(bool v) { return !v; }
};

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
  static Status Encode(Encoder& e, T v) {
    e.out += std::to_string(v);
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, T& out) {
    if (v.is_null()) return Ok();
    if (!v.is_number()) return Fail(d.TypeError(v, TypeName()));
    if constexpr (std::is_signed_v<T>) {
      auto r = v.Int64();
      if (!r || *r < std::numeric_limits<T>::min() || *r > std::numeric_limits<T>::max()) {
        return Fail(d.NumberError(v, TypeName()));
      }
      out = static_cast<T>(*r);
    } else {
      auto r = v.Uint64();
      if (!r || *r > std::numeric_limits<T>::max()) return Fail(d.NumberError(v, TypeName()));
      out = static_cast<T>(*r);
    }
    return Ok();
  }
  static std::string TypeName() {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
  static bool Empty(T v) { return v == 0; }
  static bool Zero(T v) { return v == 0; }
};

template <std::floating_point T>
struct Codec<T> {
  static Status Encode(Encoder& e, T v) {
    if constexpr (sizeof(T) == sizeof(float)) {
      return AppendFloat32(e.out, v);
    } else {
      return AppendFloat(e.out, static_cast<double>(v));
    }
  }
  static Status Decode(Decoder& d, const Value& v, T& out) {
    if (v.is_null()) return Ok();
    if (!v.is_number()) return Fail(d.TypeError(v, TypeName()));
    // float32 reads the literal directly: narrowing a double would round twice.
    Result<T> r;
    if constexpr (sizeof(T) == sizeof(float)) {
      r = v.Float32();
    } else {
      r = v.Float64();
    }
    if (!r) return Fail(d.NumberError(v, TypeName()));
    out = *r;
    return Ok();
  }
  static std::string TypeName() { return sizeof(T) == sizeof(float) ? "float32" : "float64"; }
  static bool Empty(T v) { return v == 0; }
  static bool Zero(T v) { return v == 0 && !std::signbit(v); }
};

template <>
struct Codec<std::string> {
  static Status Encode(Encoder& e, const std::string& v) {
    AppendString(e.out, v, e.options);
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, std::string& out) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Fail(d.TypeError(v, "string"));
    out = v.text();
    return Ok();
  }
  static std::string TypeName() { return "string"; }
  static bool Empty(const std::string& v) { return v.empty(); }
  static bool Zero(const std::string& v) { return v.empty(); }
};

// Byte strings: padded standard base64.
template <>
struct Codec<std::vector<uint8_t>> {
  static Status Encode(Encoder& e, const std::vector<uint8_t>& v) {
    e.out.push_back('"');
    e.out += Base64Std.Encode(std::span<const uint8_t>(v));
    e.out.push_back('"');
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, std::vector<uint8_t>& out) {
    if (v.is_null()) {
      out.clear();
      return Ok();
    }
    if (v.is_array()) {  // the reference decoder also takes a list of byte values
      std::vector<uint8_t> bytes;
      bytes.reserve(v.items().size());
      for (const Value& item : v.items()) {
        uint8_t b = 0;
        NUMIR_TRY_STATUS(Codec<uint8_t>::Decode(d, item, b));
        bytes.push_back(b);
      }
      out = std::move(bytes);
      return Ok();
    }
    if (!v.is_string()) return Fail(d.TypeError(v, "[]uint8"));
    NUMIR_TRY(out, Base64Std.Decode(v.text()));
    return Ok();
  }
  static std::string TypeName() { return "[]uint8"; }
  static bool Empty(const std::vector<uint8_t>& v) { return v.empty(); }
  static bool Zero(const std::vector<uint8_t>& v) { return v.empty(); }
};

template <>
struct Codec<Raw> {
  static Status Encode(Encoder& e, const Raw& v) {
    if (v.empty()) {
      e.out += "null";
      return Ok();
    }
    std::string tmp;
    auto st = AppendCompact(tmp, v.bytes, e.options);
    if (!st) {
      return Fail(Error("json: error calling MarshalJSON for type json.RawMessage: " +
                            st.error().message(),
                        {st.error()}));
    }
    e.out += tmp;
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, Raw& out) {
    out.bytes.assign(v.SourceIn(d.source()));
    return Ok();
  }
  static std::string TypeName() { return "json.RawMessage"; }
  static bool Empty(const Raw& v) { return v.empty(); }
  static bool Zero(const Raw& v) { return v.empty(); }
};

// A free-form value: read as the tree, written in stored member order.
template <>
struct Codec<Value> {
  static Status Encode(Encoder& e, const Value& v) {
    AppendValue(e.out, v, e.options);
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, Value& out) {
    // Kept as the tree, but refused like the reference's generic view (numbers as
    // doubles) so that both readers agree on which documents are good.
    if (const Value* bad = FirstOutOfRangeNumber(v)) return Fail(d.NumberError(*bad, "float64"));
    out = v;
    return Ok();
  }
  static std::string TypeName() { return "interface {}"; }
  static bool Empty(const Value& v) { return v.is_null(); }
  static bool Zero(const Value& v) { return v.is_null(); }
};

// --- Containers ------------------------------------------------------------------------

namespace detail {
template <class T>
struct IsSliceLike : std::false_type {};
template <class T, class A>
struct IsSliceLike<std::vector<T, A>> : std::true_type {};
template <class K, class V, class C, class A>
struct IsSliceLike<std::map<K, V, C, A>> : std::true_type {};
template <>
struct IsSliceLike<Raw> : std::true_type {};
}  // namespace detail

template <class T>
  requires(!std::same_as<T, uint8_t>)
struct Codec<std::vector<T>> {
  static Status Encode(Encoder& e, const std::vector<T>& v) {
    e.out.push_back('[');
    bool first = true;
    for (const T& item : v) {
      if (!first) e.out.push_back(',');
      first = false;
      NUMIR_TRY_STATUS(Codec<T>::Encode(e, item));
    }
    e.out.push_back(']');
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, std::vector<T>& out) {
    if (v.is_null()) {
      out.clear();
      return Ok();
    }
    if (!v.is_array()) return Fail(d.TypeError(v, TypeName()));
    std::vector<T> result;
    result.reserve(v.items().size());
    for (const Value& item : v.items()) {
      T elem{};
      NUMIR_TRY_STATUS(Codec<T>::Decode(d, item, elem));
      result.push_back(std::move(elem));
    }
    out = std::move(result);
    return Ok();
  }
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static bool Zero(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status Encode(Encoder& e, const std::map<std::string, T>& v) {
    e.out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v) {  // std::map orders keys by their bytes
      if (!first) e.out.push_back(',');
      first = false;
      AppendString(e.out, key, e.options);
      e.out.push_back(':');
      NUMIR_TRY_STATUS(Codec<T>::Encode(e, item));
    }
    e.out.push_back('}');
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, std::map<std::string, T>& out) {
    if (v.is_null()) {
      out.clear();
      return Ok();
    }
    if (!v.is_object()) return Fail(d.TypeError(v, TypeName()));
    for (const Member& m : v.members()) {
      T item{};
      NUMIR_TRY_STATUS(Codec<T>::Decode(d, m.value, item));
      out.insert_or_assign(m.key, std::move(item));
    }
    return Ok();
  }
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static bool Zero(const std::map<std::string, T>& v) { return v.empty(); }
};

// Integer keys are written as decimal member names, ordered by that text (so "10"
// precedes "9"), and read back with the reference's integer parsing (an optional sign
// for signed keys, leading zeros allowed).
template <std::integral K, class T>
  requires(!std::same_as<K, bool>)
struct Codec<std::map<K, T>> {
  static Status Encode(Encoder& e, const std::map<K, T>& v) {
    std::vector<std::pair<std::string, const T*>> items;
    items.reserve(v.size());
    for (const auto& [key, item] : v) items.emplace_back(std::to_string(key), &item);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    e.out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : items) {
      if (!first) e.out.push_back(',');
      first = false;
      AppendString(e.out, key, e.options);
      e.out.push_back(':');
      NUMIR_TRY_STATUS(Codec<T>::Encode(e, *item));
    }
    e.out.push_back('}');
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, std::map<K, T>& out) {
    if (v.is_null()) {
      out.clear();
      return Ok();
    }
    if (!v.is_object()) return Fail(d.TypeError(v, TypeName()));
    for (const Member& m : v.members()) {
      auto key = ParseKey(m.key);
      if (!key) return Fail(d.NumberError(Value::Number(m.key), Codec<K>::TypeName()));
      T item{};
      NUMIR_TRY_STATUS(Codec<T>::Decode(d, m.value, item));
      out.insert_or_assign(*key, std::move(item));
    }
    return Ok();
  }
  static std::string TypeName() {
    return "map[" + Codec<K>::TypeName() + "]" + Codec<T>::TypeName();
  }
  static bool Empty(const std::map<K, T>& v) { return v.empty(); }
  static bool Zero(const std::map<K, T>& v) { return v.empty(); }

 private:
  static std::optional<K> ParseKey(std::string_view s) {
    if constexpr (std::is_signed_v<K>) {
      if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
      }
    } else {
      if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
    }
    K k{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), k);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return k;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status Encode(Encoder& e, const std::optional<T>& v) {
    if (!v) {
      e.out += "null";
      return Ok();
    }
    return Codec<T>::Encode(e, *v);
  }
  static Status Decode(Decoder& d, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!out) out.emplace();
    return Codec<T>::Decode(d, v, *out);
  }
  static std::string TypeName() { return Codec<T>::TypeName(); }
  // An optional list, map or byte string stands for a slice that may be nil, so an empty
  // one counts as empty too; any other optional is a pointer, empty only when absent.
  static bool Empty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (detail::IsSliceLike<T>::value) {
      return detail::IsEmpty(*v);
    } else {
      return false;
    }
  }
  static bool Zero(const std::optional<T>& v) { return !v.has_value(); }
};

// --- Records ---------------------------------------------------------------------------

template <JsonRecord T>
struct Codec<T> {
  static Status Encode(Encoder& e, const T& v) {
    e.out.push_back('{');
    bool first = true;
    Status st;
    std::apply(
        [&](const auto&... f) {
          ((st = st ? EncodeField(e, v, f, first) : st), ...);
        },
        T::JsonFields());
    if (!st) return st;
    e.out.push_back('}');
    return Ok();
  }

  static Status Decode(Decoder& d, const Value& v, T& out) {
    if (v.is_null()) return Ok();
    const std::string name = detail::RecordName<T>();
    if (!v.is_object()) return Fail(d.TypeError(v, name));
    const auto fields = T::JsonFields();
    std::string_view prev = d.EnterRecord(name);
    Status st;
    for (const Member& m : v.members()) {
      bool found = false;
      // Exact name first, then the first field matching without regard to case.
      std::apply(
          [&](const auto&... f) {
            ((found = found || DecodeIf(d, m, out, f, /*fold=*/false, st)), ...);
          },
          fields);
      if (!found) {
        std::apply(
            [&](const auto&... f) {
              ((found = found || DecodeIf(d, m, out, f, /*fold=*/true, st)), ...);
            },
            fields);
      }
      if (!st) break;
      if (!found && d.strict()) {
        st = Fail(d.UnknownField(m.key));
        break;
      }
    }
    // Names are owned here; the context must not outlive them.
    d.LeaveRecord(prev);
    return st;
  }

  static std::string TypeName() { return detail::RecordName<T>(); }

  static bool Zero(const T& v) {
    if constexpr (requires { v.IsZero(); }) {
      return v.IsZero();
    } else {
      bool zero = true;
      std::apply([&](const auto&... f) { ((zero = zero && detail::IsZero(v.*(f.member))), ...); },
                 T::JsonFields());
      return zero;
    }
  }

 private:
  template <class F>
  static Status EncodeField(Encoder& e, const T& v, const F& f, bool& first) {
    const auto& member = v.*(f.member);
    if ((f.flags & OmitEmpty) && detail::IsEmpty(member)) return Ok();
    if ((f.flags & OmitZero) && detail::IsZero(member)) return Ok();
    if (!first) e.out.push_back(',');
    first = false;
    AppendString(e.out, f.name, e.options);
    e.out.push_back(':');
    using M = std::remove_cvref_t<decltype(member)>;
    return Codec<M>::Encode(e, member);
  }

  template <class F>
  static bool DecodeIf(Decoder& d, const Member& m, T& out, const F& f, bool fold, Status& st) {
    if (fold ? !detail::FoldEqual(f.name, m.key) : f.name != m.key) return false;
    d.Push(f.name);
    auto& member = out.*(f.member);
    using M = std::remove_cvref_t<decltype(member)>;
    st = Codec<M>::Decode(d, m.value, member);
    d.Pop();
    return true;
  }
};

// --- Entry points ----------------------------------------------------------------------

struct DecodeOptions {
  // Refuse members that no field declares (at every depth but inside Raw and Value).
  bool strict = false;
  // Read only the first value; DecodeDocument reports where it ended so the caller can
  // judge what follows. Otherwise anything but white space after the value is refused.
  bool allow_trailing = false;
  int max_depth = 1000;
};

struct EncodeOptions {
  bool escape_html = true;
};

// Decodes text into out (fields the document does not name keep their values). On
// success *end, when given, is the offset just past the value.
template <class T>
Status Unmarshal(std::string_view text, T& out, const DecodeOptions& options = {},
                 size_t* end = nullptr) {
  ParseOptions po;
  po.allow_trailing = options.allow_trailing;
  po.max_depth = options.max_depth;
  NUMIR_TRY(Parsed parsed, ParseDocument(text, po));
  if (end) *end = parsed.end;
  Decoder d(text, options.strict);
  return Codec<T>::Decode(d, parsed.value, out);
}

template <class T>
Result<T> Decode(std::string_view text, const DecodeOptions& options = {}) {
  T out{};
  NUMIR_TRY_STATUS(Unmarshal(text, out, options));
  return out;
}

// Decodes a parsed tree; source is the text it was parsed from (for Raw members).
template <class T>
Status DecodeValue(const Value& v, std::string_view source, T& out, bool strict = false) {
  Decoder d(source, strict);
  return Codec<T>::Decode(d, v, out);
}

template <class T>
Result<std::string> Marshal(const T& v, const EncodeOptions& options = {}) {
  Encoder e;
  e.options.escape_html = options.escape_html;
  NUMIR_TRY_STATUS(Codec<T>::Encode(e, v));
  return std::move(e.out);
}

// The compact form re-laid by Indent (prefix before every line but the first, indent
// once per level); final_newline appends "\n" as a stream encoder does.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent,
                                  bool final_newline = false, const EncodeOptions& options = {}) {
  NUMIR_TRY(std::string compact, Marshal(v, options));
  std::string out = Indent(compact, prefix, indent);
  if (final_newline) out.push_back('\n');
  return out;
}

}  // namespace numir::base::json
