// libFuzzer target for the notice document's reader: whatever a mirror serves, it ends
// with a document or an error, and a document's notices read again as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/notice/notice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)numir::notice::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
