// JSON form of IP addresses, as the reference writes them through their text form: the
// canonical text, "" for the invalid (zero) address. Reading "" gives the zero address;
// anything else goes through ParseAddr and its error text.
#pragma once

#include <string>

#include "internal/base/json_codec.h"
#include "internal/base/net.h"

namespace numir::base::json {

template <>
struct Codec<IPAddr> {
  static Status Encode(Encoder& e, const IPAddr& v) {
    AppendString(e.out, v.IsValid() ? v.String() : std::string(), e.options);
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, IPAddr& out) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return Fail(d.TypeError(v, TypeName()));
    if (v.text().empty()) {
      out = IPAddr();
      return Ok();
    }
    NUMIR_TRY(out, ParseAddr(v.text()));
    return Ok();
  }
  static std::string TypeName() { return "netip.Addr"; }
  static bool Zero(const IPAddr& v) { return !v.IsValid(); }
};

}  // namespace numir::base::json
