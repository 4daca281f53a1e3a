// libFuzzer target for the installer's payload manifest: whatever the manifest lines and the
// carried bytes hold, the table keeps only items whose bytes match their recorded size and
// digest, and the completeness check answers yes exactly when it names nothing missing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/numir-setup/payload.h"
#include "cmd/numir-setup/platform.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace numir::setup {
// The image's resources are the program's business; the reader is fed here.
std::vector<PayloadItem> EmbeddedPayload(const std::string&) { return {}; }
}  // namespace numir::setup

using namespace numir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The manifest, then after a NUL the bytes every item carries.
  size_t cut = in.find('\0');
  std::string_view manifest = in.substr(0, cut);
  std::string bytes(cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1));
  std::vector<setup::PayloadItem> items = setup::parseManifest(manifest);
  for (auto& it : items) it.bytes = bytes;
  setup::PayloadTable table = setup::payloadFrom(items);
  const std::string digest = base::HexEncode(std::span<const uint8_t>(base::Sha256(std::string_view(bytes))));
  for (const auto& [name, body] : table) {
    if (body != bytes) std::abort();
    bool vouched = false;
    for (const auto& it : items)
      vouched |= it.name == name && it.sha256 == digest && it.size == static_cast<int64_t>(bytes.size());
    if (!vouched) std::abort();
  }
  auto [whole, missing] = setup::PayloadComplete(table);
  if (whole != missing.empty()) std::abort();
  return 0;
}
