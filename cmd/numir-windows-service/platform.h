// What the program needs of its operating system beyond the service's pieces.
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace numir::service {

// Calls cancel on Ctrl+C (SIGINT and SIGTERM here) until the returned function is called.
std::function<void()> installInterrupt(std::function<void()> cancel);

// Refuses a program file that an account other than the system or an administrator could
// replace: through the file itself or through any folder above it.
base::Status imageIsSafeOnSystem(std::string_view path);

}  // namespace numir::service
