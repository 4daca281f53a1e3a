// The texts fixed when the program is built. Only this file sees the build's values, so
// changing one recompiles nothing else.
#include "internal/clientflow/client.h"

#ifndef NUMIR_BOOTSTRAP_B64
#define NUMIR_BOOTSTRAP_B64 ""
#endif

namespace numir::clientflow {

std::string_view BootstrapB64() {
  static constexpr std::string_view kValue = NUMIR_BOOTSTRAP_B64;
  return kValue;
}

}  // namespace numir::clientflow
