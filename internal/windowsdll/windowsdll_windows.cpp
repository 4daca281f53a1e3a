#include <windows.h>

#include "internal/base/os.h"
#include "internal/base/encoding.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::windowsdll {

DirectorySources PlatformSources() {
  DirectorySources s;
  s.system_directory = [](char16_t* buf, uint32_t size) -> uint32_t {
    return GetSystemDirectoryW(reinterpret_cast<wchar_t*>(buf), size);
  };
  s.getenv = [](std::string_view name) { return base::Getenv(name); };
  return s;
}

Loader PlatformLoader() {
  Loader l;
  // A full path; the library's own dependencies are searched from its directory.
  l.load = [](const std::string& path) -> void* {
    std::wstring w = base::UTF8ToWide(path);
    return reinterpret_cast<void*>(LoadLibraryExW(w.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  };
  l.proc = [](void* module, const char* name) -> void* {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
  };
  return l;
}

}  // namespace numir::windowsdll
