// The texts fixed when the program is built. Only this file sees the build's values, so
// changing one recompiles nothing else.
#include "internal/clientflow/client.h"
#include "internal/clientflow/credential.h"

#ifndef NUMIR_FLEET_CRED
#define NUMIR_FLEET_CRED ""
#endif

#ifndef NUMIR_BOOTSTRAP_B64
#define NUMIR_BOOTSTRAP_B64 ""
#endif

namespace numir::clientflow {

std::string_view BootstrapB64() {
  static constexpr std::string_view kValue = NUMIR_BOOTSTRAP_B64;
  return kValue;
}

std::string_view FleetCred() {
  static constexpr std::string_view kValue = NUMIR_FLEET_CRED;
  return kValue;
}

}  // namespace numir::clientflow
