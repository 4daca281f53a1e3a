#include "internal/fleetcred/fleetcred.h"

#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/trim_space.h"

namespace numir::fleetcred {

namespace {

void AppendField(base::Bytes& out, std::string_view field) {
  uint64_t n = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

base::Result<base::Bytes> ParseKey(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail(ErrNoKey);
  if (text.size() == 2 * kKeySize && IsHex(text)) {
    auto key = base::HexDecode(text);
    if (!key) return base::Fail(base::Errorf("fleetcred: bad hex key: %w", key.error()));
    return key;
  }
  for (const base::Base64Encoding& enc : {base::Base64Std, base::Base64RawStd, base::Base64URL, base::Base64RawURL}) {
    auto key = enc.Decode(text);
    if (key && key->size() == kKeySize) return key;
    if (key) base::SecureZero(*key);
  }
  return base::Fail(base::Errorf("fleetcred: a key must be %d bytes as hex or base64", kKeySize));
}

int64_t WindowOf(base::Time t) { return t.Unix() / kWindowSeconds; }

std::array<uint8_t, 16> Mac(base::ByteView key, std::string_view method, std::string_view path, int64_t window) {
  base::Bytes msg;
  AppendField(msg, "numir.fleet.cred/1");
  AppendField(msg, method);
  AppendField(msg, path);
  AppendField(msg, std::to_string(window));
  base::Sha256Digest full = base::HmacSha256(key, msg);
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

base::Result<std::string> Mint(base::ByteView key, std::string_view method, std::string_view path, base::Time t) {
  if (key.size() != kKeySize) return base::Fail(ErrNoKey);
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto mac = Mac(key, upper, path, WindowOf(t));
  return "Bearer " + base::Base64RawURL.Encode(std::span<const uint8_t>(mac));
}

}  // namespace numir::fleetcred
