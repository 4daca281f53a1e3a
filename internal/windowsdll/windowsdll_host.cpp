#include "internal/base/os.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::windowsdll {

// This machine has no system directory of Windows libraries: the call fails as it would when
// the directory does not fit, and nothing can be loaded.
DirectorySources PlatformSources() {
  DirectorySources s;
  s.system_directory = [](char16_t*, uint32_t) -> uint32_t { return 0; };
  return s;
}

Loader PlatformLoader() {
  Loader l;
  l.load = [](const std::string&) -> void* { return nullptr; };
  l.proc = [](void*, const char*) -> void* { return nullptr; };
  return l;
}

}  // namespace numir::windowsdll
