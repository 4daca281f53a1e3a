#include "internal/pathv2/netfacts.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/trim_space.h"

namespace numir::pathv2 {
namespace {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string NormTransport(std::string_view t) {
  std::string s = LowerASCII(base::TrimSpace(t));
  if (s.empty() || s == "none") return "none";
  if (s == "wifi" || s == "wlan" || s == "wi-fi") return "wifi";
  if (s == "cellular" || s == "cell" || s == "mobile" || s == "wwan") return "cellular";
  if (s == "wired" || s == "ethernet" || s == "eth") return "wired";
  return "other";
}

std::string OnlyDigits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// HMAC-SHA256 under the salt over the parts joined by zero bytes, cut to 12 lower-case
// hex characters.
std::string Hash12(base::ByteView salt, std::initializer_list<std::string_view> parts) {
  base::HmacSha256Hasher h(salt);
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) h.Write(std::string_view("\0", 1));
    first = false;
    h.Write(p);
  }
  auto sum = h.Sum();
  return base::HexEncode(base::ByteView(sum.data(), 6));
}

std::string WifiHash(base::ByteView salt, std::string_view ssid, std::string_view bssid) {
  if (ssid.empty() && bssid.empty()) return "";
  return Hash12(salt, {"wifi", base::TrimSpace(ssid), LowerASCII(base::TrimSpace(bssid))});
}

std::string LinkHash(base::ByteView salt, std::string_view link) {
  std::string_view l = base::TrimSpace(link);
  if (l.empty()) return "";
  return Hash12(salt, {"wifi-link", l});
}

std::string IPEnvOf(bool v4, bool v6) {
  if (v4 && v6) return "dual";
  if (v4) return "v4";
  if (v6) return "v6";
  return "";
}

}  // namespace

NetworkKey NetFacts::Key(base::ByteView salt) const {
  NetworkKey k;
  k.Transport = NormTransport(Transport);
  k.IPEnv = IPEnvOf(HasV4, HasV6);
  if (k.Transport == "wifi") {
    k.WifiHash = WifiHash(salt, SSID, BSSID);
    if (k.WifiHash.empty()) k.WifiHash = LinkHash(salt, Link.Value());
  } else if (k.Transport == "cellular") {
    k.Operator = OnlyDigits(Operator);
    k.Roaming = Roaming;
  }
  return k;
}

std::string NetFacts::Identity() const {
  std::string t = NormTransport(Transport);
  if (t == "wifi") {
    if (!SSID.empty() || !BSSID.empty()) return "strong";
    if (!base::TrimSpace(Link.Value()).empty()) return "weak";
    return "none";
  }
  if (t == "cellular") return OnlyDigits(Operator).empty() ? "none" : "strong";
  return "none";
}

std::string NetFacts::Scope(base::ByteView salt) const {
  std::string s = Key(salt).String();
  if (!NetID.empty()) s += ";e=" + Hash12(salt, {"epoch", NetID});
  return s;
}

std::string NetworkKey::String() const {
  std::vector<std::string> parts{"t=" + Transport};
  if (!Operator.empty()) parts.push_back("op=" + Operator);
  if (Roaming) parts.push_back("roam=1");
  if (!WifiHash.empty()) parts.push_back("w=" + WifiHash);
  if (!IPEnv.empty()) parts.push_back("ip=" + IPEnv);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.push_back(';');
    out += parts[i];
  }
  return out;
}

bool NetworkKey::Known() const {
  return Transport == "wifi" || Transport == "wired" || Transport == "cellular";
}

bool NetworkKey::Coarse() const {
  return (Transport == "wifi" && WifiHash.empty()) || (Transport == "cellular" && Operator.empty());
}

std::string NetworkKey::Class() const {
  std::string c = Transport;
  if (!Operator.empty()) c += ":" + Operator + (Roaming ? ":roaming" : ":home");
  if (!IPEnv.empty()) c += ":" + IPEnv;
  return c;
}

}  // namespace numir::pathv2
