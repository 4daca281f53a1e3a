// The outer carriers the service offers and its route checks' methods, registered by name at
// start-up.
#pragma once

#include "internal/base/error.h"

namespace numir::service {

// Registers every carrier family this build carries in the program's registry: "web" always,
// "vision" and "xhttp" when the proxy engine's self check passes (whose verdict is returned;
// a failure only leaves those two out), and every route-check method. Called once by main before anything raises a
// carrier; later calls do nothing and return the first verdict. Nothing registers by itself:
// a static library's registering initialiser is dropped by the linker when nothing else in
// its object is used.
base::Status RegisterCarriers();

}  // namespace numir::service
