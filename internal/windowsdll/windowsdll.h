// System libraries by full path in the system directory, never through the DLL search path,
// so a library of the same name beside the program or in the working directory is not used.
// Nothing is loaded until a procedure is first asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace numir::windowsdll {

// Joins with Windows path rules: one backslash between the parts, doubled separators and "."
// elements dropped, ".." taking back the element before it (never the volume).
std::string JoinPath(std::string_view dir, std::string_view name);

inline const base::Error ErrNoLibrary = base::NewError("windowsdll: a system library could not be loaded");
inline const base::Error ErrNoProcedure = base::NewError("windowsdll: a system procedure is missing");

// What the directory is resolved from; the process uses the real system, tests their own.
// The environment is never asked: whoever starts the program sets it.
struct DirectorySources {
  // Fills the buffer like GetSystemDirectoryW and returns its result.
  std::function<uint32_t(char16_t* buf, uint32_t size)> system_directory;
};
// Empty when the system does not say; libraries are then named bare and the loader is told to
// look in the system directory alone.
std::string ResolveSystemDirectory(const DirectorySources& src);

// The system directory, resolved once when the program starts.
const std::string& SystemDirectory();

namespace detail {
struct DllState;
}

// A library at its full path; loaded at the first Proc call, once.
class Dll {
 public:
  Dll() = default;
  const std::string& Path() const;
  // The procedure's address, or null when the library or the procedure is missing.
  void* Proc(const char* name) const;
  // The same, with an error naming the library or the procedure that is missing
  // (ErrNoLibrary, ErrNoProcedure).
  base::Result<void*> Find(const char* name) const;
  bool Loaded() const;

 private:
  friend Dll Sys(std::string_view file);
  explicit Dll(std::shared_ptr<detail::DllState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::DllState> s_;
};

// The library of that file name in the system directory. One state per name, so every Sys of
// the same name shares one load.
Dll Sys(std::string_view file);

// A procedure named against its library, looked up at its own first call.
template <class Fn>
class LazyProc {
 public:
  LazyProc(Dll dll, const char* name) : dll_(std::move(dll)), name_(name) {}
  // Null when it cannot be found.
  Fn* Get() const {
    if (!tried_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (!tried_.load(std::memory_order_relaxed)) {
        fn_ = reinterpret_cast<Fn*>(dll_.Proc(name_));
        tried_.store(true, std::memory_order_release);
      }
    }
    return fn_;
  }
  // The same, with an error naming what is missing.
  base::Result<Fn*> Find() const {
    if (Fn* fn = Get()) return fn;
    auto r = dll_.Find(name_);
    if (!r) return base::Fail(r.error());
    return reinterpret_cast<Fn*>(*r);
  }
  const char* Name() const { return name_; }
  const Dll& Library() const { return dll_; }

 private:
  Dll dll_;
  const char* name_;
  mutable std::mutex mu_;
  mutable std::atomic<bool> tried_{false};
  mutable Fn* fn_ = nullptr;
};

// The loader of the platform; tests replace it to watch what gets loaded.
struct Loader {
  // A full path, or a bare name when the directory is unknown; searched in the system
  // directory only.
  std::function<void*(const std::string& path)> load;
  std::function<void*(void* module, const char* name)> proc;
  // The system's error code of the last failed load on this thread; may be empty.
  std::function<int64_t()> last_error;
};
void SetLoaderForTesting(Loader loader);  // empty functions restore the platform's
Loader PlatformLoader();
DirectorySources PlatformSources();

}  // namespace numir::windowsdll
