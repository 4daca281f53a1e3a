// What the program needs of its operating system beyond the service's pieces.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace numir::windowswfp::abi {
struct FwpApi;
}

namespace numir::service {

// Calls cancel on Ctrl+C (SIGINT and SIGTERM here) until the returned function is called.
std::function<void()> installInterrupt(std::function<void()> cancel);

// Refuses a program file that an account other than the system or an administrator could
// replace: through the file itself or through any folder above it.
base::Status imageIsSafeOnSystem(std::string_view path);

// The filtering platform's procedures: fwpuclnt on Windows; here an in-process model, one per
// process, so that the guard runs the same code and owns no object outside the process.
base::Result<const windowswfp::abi::FwpApi*> filteringPlatform();

// The operating system's version as major.minor.build (here the kernel's release); empty
// when it cannot be read.
std::string osBuildString();

// The computer's host name.
base::Result<std::string> hostName();

}  // namespace numir::service
