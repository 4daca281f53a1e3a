// Network facts and the network key derived from them: a short identity of the network
// the device is on, stable across visits, without any readable Wi-Fi name, BSSID or link
// identifier, and keyed with a per-device salt so that keys differ between devices.
// Pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/crypto.h"
#include "internal/base/json_codec.h"

namespace numir::pathv2 {

// An identifier of the local link whose value is never shown: JSON writes "" whatever it
// holds, the display form is "<local-link>" (or empty). Reading JSON keeps the text.
class LocalLink {
 public:
  LocalLink() = default;
  explicit LocalLink(std::string v) : v_(std::move(v)) {}
  const std::string& Value() const { return v_; }
  bool empty() const { return v_.empty(); }
  std::string MarshalJSON() const { return "\"\""; }
  std::string String() const { return v_.empty() ? "" : "<local-link>"; }
  std::string GoString() const { return "\"" + String() + "\""; }
  bool operator==(const LocalLink&) const = default;

 private:
  std::string v_;
};

struct NetworkKey {
  std::string Transport;  // "wifi", "cellular", "wired", "none" or "other"
  std::string Operator;   // digits of the operator code; cellular only
  bool Roaming = false;   // cellular only
  std::string WifiHash;   // 12 lower-case hex characters, or empty; Wi-Fi only
  std::string IPEnv;      // "dual", "v4", "v6" or empty

  // The key text: the parts "ip=", "op=", "roam=1", "t=", "w=" present, in byte order,
  // joined by ";".
  std::string String() const;
  bool Known() const;
  // A Wi-Fi key without a hash or a cellular key without an operator.
  bool Coarse() const;
  // A readable class without any hash: "cellular:25001:home:dual", "wifi:v4".
  std::string Class() const;
  bool operator==(const NetworkKey&) const = default;
};

// The facts about one network. SSID and BSSID are held in clear: never log this record.
struct NetFacts {
  std::string Transport;
  std::string Operator;
  bool Roaming = false;
  std::string SSID;
  std::string BSSID;
  LocalLink Link;
  bool HasV4 = false;
  bool HasV6 = false;
  std::vector<std::string> DNS;
  std::string NetID;
  std::optional<bool> CLAT;
  std::optional<bool> Validated;
  std::optional<bool> Metered;
  std::optional<bool> Tethering;

  NetworkKey Key(base::ByteView salt) const;
  // "strong", "weak" or "none"; independent of any salt.
  std::string Identity() const;
  // The key text extended by the attachment's epoch (";e=" and a salted hash of NetID).
  std::string Scope(base::ByteView salt) const;

  static constexpr std::string_view kJsonName = "NetFacts";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("transport", &NetFacts::Transport),
                      Field("operator", &NetFacts::Operator, OmitEmpty),
                      Field("roaming", &NetFacts::Roaming, OmitEmpty),
                      Field("ssid", &NetFacts::SSID, OmitEmpty),
                      Field("bssid", &NetFacts::BSSID, OmitEmpty),
                      Field("link", &NetFacts::Link, OmitEmpty),
                      Field("hasV4", &NetFacts::HasV4, OmitEmpty),
                      Field("hasV6", &NetFacts::HasV6, OmitEmpty),
                      Field("dns", &NetFacts::DNS, OmitEmpty),
                      Field("netId", &NetFacts::NetID, OmitEmpty),
                      Field("clat", &NetFacts::CLAT, OmitEmpty),
                      Field("validated", &NetFacts::Validated, OmitEmpty),
                      Field("metered", &NetFacts::Metered, OmitEmpty),
                      Field("tethering", &NetFacts::Tethering, OmitEmpty)};
  }
};

}  // namespace numir::pathv2

namespace numir::base::json {
template <>
struct Codec<pathv2::LocalLink> {
  static Status Encode(Encoder& e, const pathv2::LocalLink& v) {
    e.out += v.MarshalJSON();
    return Ok();
  }
  static Status Decode(Decoder& d, const Value& v, pathv2::LocalLink& out) {
    std::string s = out.Value();
    NUMIR_TRY_STATUS(Codec<std::string>::Decode(d, v, s));
    out = pathv2::LocalLink(std::move(s));
    return Ok();
  }
  static std::string TypeName() { return "pathv2.LocalLink"; }
  static bool Empty(const pathv2::LocalLink& v) { return v.empty(); }
  static bool Zero(const pathv2::LocalLink& v) { return v.empty(); }
};
}  // namespace numir::base::json
