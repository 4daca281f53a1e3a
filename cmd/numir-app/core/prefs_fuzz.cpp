// libFuzzer target for the preferences file: any text decodes to preferences, and what they
// encode to decodes to the same preferences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/numir-app/core/prefs.h"

using namespace numir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  app::prefs p = app::decodePrefs(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string once = app::encodePrefs(p);
  if (app::encodePrefs(app::decodePrefs(once)) != once) std::abort();
  return 0;
}
