/*
 * Stands in for the platform on other systems: asking for the function table fails, and a code's
 * message is its bare number.
 */
#include "internal/base/format.h"
#include "internal/windowswfp/engine.h"

namespace numir::windowswfp {

base::Result<const abi::FwpApi*> PlatformApi() {
  return base::Fail(
      base::NewError("windowswfp: the Windows Filtering Platform exists only on Windows"));
}

// No system message table here.
std::string platformMessage(uint32_t code) { return base::Sprintf("error %d", code); }

}  // namespace numir::windowswfp
