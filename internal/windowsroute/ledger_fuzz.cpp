// libFuzzer target for the route ledger: whatever the file holds, loading it ends with a
// ledger or an error; a ledger that loads names a plan or is refused, and its own file form
// loads back to the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/base/os.h"
#include "internal/windowsroute/ledger.h"

using namespace numir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = base::TempDir() + "/numir-ledger-fuzz-" + std::to_string(::getpid()) + ".json";
  if (!base::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size), 0600)) std::abort();
  const windowsroute::Store store(path);
  auto l = store.Load();
  if (!l) return 0;
  (void)l->Plan();
  auto bytes = windowsroute::Encode(*l);
  if (!bytes) return 0;
  if (!base::WriteFile(path, *bytes, 0600)) std::abort();
  auto again = store.Load();
  if (!again) std::abort();
  auto bytes2 = windowsroute::Encode(*again);
  if (!bytes2 || *bytes2 != *bytes) std::abort();
  return 0;
}
