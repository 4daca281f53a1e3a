// Registration of the proxy-engine carrier's families, once per process, after the self check.
#pragma once

#include "internal/base/error.h"

namespace numir::winx {

// Registers "vision" and "xhttp" in the program's registry when the self check passes;
// returns the self check's verdict. Later calls do nothing and return the first verdict.
base::Status Register();

}  // namespace numir::winx
