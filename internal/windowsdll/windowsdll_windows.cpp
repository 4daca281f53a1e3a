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
  return s;
}

Loader PlatformLoader() {
  Loader l;
  // The system directory alone, for the library and for its own dependencies; neither the
  // program's directory, the working directory nor PATH is searched.
  l.load = [](const std::string& path) -> void* {
    std::wstring w = base::UTF8ToWide(path);
    return reinterpret_cast<void*>(LoadLibraryExW(w.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  };
  l.last_error = []() -> int64_t { return static_cast<int64_t>(GetLastError()); };
  l.proc = [](void* module, const char* name) -> void* {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
  };
  return l;
}

}  // namespace numir::windowsdll
