// JSON forms of Duration and Time, as the reference encoder writes them.
//
// Duration: its nanoseconds as an integer. OmitEmpty and OmitZero drop 0.
// Time: an RFC 3339 string with the fraction only when not zero (at most nine digits, no
// trailing zeros) and the offset it was read with ("Z" for zero). A year outside
// 0..9999 cannot be written: "json: error calling MarshalJSON for type time.Time:
// Time.MarshalJSON: year outside of range [0,9999]". Held by value a Time is always
// written, even under OmitEmpty (the zero instant as "0001-01-01T00:00:00Z"); OmitZero
// drops the zero instant; std::optional<Time> is null or omitted while absent.
// Reading takes a string's bytes as they stand in the document (escapes are not undone,
// so an escaped character is refused, as the reference does) through ParseRFC3339, whose
// error text is returned as it is; null leaves the field unchanged; another kind is a
// type mismatch naming time.Time.
#pragma once

#include <string>

#include "internal/base/duration.h"
#include "internal/base/json_codec.h"
#include "internal/base/time.h"

namespace numir::base::json {

template <>
struct Codec<Duration> {
  static Status Encode(Encoder& e, Duration v) {
    e.out += std::to_string(v.ns);
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, Duration& out) {
    if (v.is_null()) return Ok();
    if (!v.is_number()) return Fail(d.TypeError(v, TypeName()));
    auto r = v.Int64();
    if (!r) return Fail(d.NumberError(v, TypeName()));
    out = Duration(*r);
    return Ok();
  }
  static std::string TypeName() { return "time.Duration"; }
  static bool Empty(Duration v) { return v.ns == 0; }
  static bool Zero(Duration v) { return v.ns == 0; }
};

template <>
struct Codec<Time> {
  static Status Encode(Encoder& e, const Time& v) {
    const int64_t year = v.Year();
    if (year < 0 || year > 9999) {
      return Fail(Error(
          "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
          "of range [0,9999]",
          {ErrUnsupportedValue}));
    }
    e.out.push_back('"');
    e.out += v.FormatRFC3339Nano();
    e.out.push_back('"');
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, Time& out) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Fail(d.TypeError(v, TypeName()));
    // The reference reads the bytes between the quotes without undoing escapes, so an
    // escaped character (even "\u0030" for a digit) is refused; a tree built in memory has
    // no source bytes and is read by its text.
    std::string_view text = v.text();
    if (v.end() > v.begin() + 1 && v.end() <= d.source().size()) {
      const std::string_view src = v.SourceIn(d.source());
      if (src.size() >= 2 && src.front() == '"' && src.back() == '"') {
        text = src.substr(1, src.size() - 2);
      }
    }
    NUMIR_TRY(out, ParseRFC3339(text));
    return Ok();
  }
  static std::string TypeName() { return "time.Time"; }
  static bool Zero(const Time& v) { return v.IsZero(); }
};

}  // namespace numir::base::json
