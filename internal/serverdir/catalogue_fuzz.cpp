// libFuzzer target for the server catalogue's strict reader: any bytes either parse into a
// catalogue that the validity check can judge, or are refused with an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/serverdir/serverdir.h"

using namespace numir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = serverdir::parseStrict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c) (void)serverdir::Valid(&*c);
  return 0;
}
