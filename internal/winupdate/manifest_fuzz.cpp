// libFuzzer target for the update manifest (latest.json): whatever the server sends, the
// reader ends with a manifest that passes its own checks or with an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/winupdate/winupdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = numir::winupdate::ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m && !m->check()) std::abort();
  return 0;
}
