// libFuzzer target for the acceptance document's strict reader: whatever a door signs, the
// decoding ends with a document or a refusal, and a document's suite is judged without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/carryaccept/carryaccept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace numir;
  auto d = carryaccept::decodeStrict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  (void)carryaccept::WindowValid(*d, base::Time::FromUnixMilli(1767225600000));
  (void)carryaccept::ValidateSpec(d->Spec);
  (void)carryaccept::Required(d->Spec);
  return 0;
}
