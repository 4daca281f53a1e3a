// Validity of a signed document at a given time: fresh until it expires, then usable for
// a survival extension that grows with its lifetime, then dead.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/json_codec.h"
#include "internal/base/time.h"

namespace numir::deadline {

// How far ahead of this device's clock an issue time may lie.
inline constexpr base::Duration kClockSkew = 90 * base::Second;
inline constexpr base::Duration kMinExtension = base::Hour;
inline constexpr base::Duration kMaxExtension = 24 * base::Hour;
inline constexpr int64_t kExtensionFactor = 48;

class State {
 public:
  State() = default;
  explicit State(std::string word) : word_(std::move(word)) {}
  const std::string& String() const { return word_; }
  bool Usable() const;
  bool operator==(const State&) const = default;

 private:
  std::string word_;
};

inline const State NotYetValid{"not-yet-valid"};
inline const State Fresh{"fresh"};
inline const State RefreshDue{"refresh-due"};
inline const State Dead{"dead"};

struct Window {
  base::Time IssuedAt;
  base::Time ExpiresAt;

  base::Duration Lifetime() const;
  base::Time RefreshAfter() const { return ExpiresAt; }
  base::Duration Extension() const;
  base::Time SurvivalUntil() const;

  State At(base::Time now) const;
  std::string Describe(base::Time now) const;
};

}  // namespace numir::deadline

// A validity state is written as its word.
template <>
struct numir::base::json::Codec<numir::deadline::State> {
  static Status Encode(Encoder& e, const numir::deadline::State& v) {
    return Codec<std::string>::Encode(e, v.String());
  }
  static Status Decode(Decoder& d, const Value& v, numir::deadline::State& out) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Fail(d.TypeError(v, TypeName()));
    out = numir::deadline::State(v.text());
    return Ok();
  }
  static std::string TypeName() { return "deadline.State"; }
  static bool Empty(const numir::deadline::State& v) { return v.String().empty(); }
};
