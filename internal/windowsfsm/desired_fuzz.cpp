// libFuzzer target for the desired-state file: whatever it holds, loading ends with an
// intent or an error, and resolving either never fails to name a protection.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/base/os.h"
#include "internal/windowsfsm/desired.h"

using namespace numir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = base::TempDir() + "/numir-desired-fuzz-" + std::to_string(::getpid()) + ".json";
  if (!base::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size), 0600)) std::abort();
  auto in = windowsfsm::IntentStore(path).Load();
  for (bool installed : {false, true}) {
    windowsfsm::Resolution r =
        in ? windowsfsm::Resolve(*in, base::Error(), installed) : windowsfsm::Resolve({}, in.error(), installed);
    if (!windowsfsm::ValidProtection(r.protection)) std::abort();
  }
  return 0;
}
