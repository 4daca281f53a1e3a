#include <windows.h>

#include "internal/diagjournal/clock.h"

namespace numir::diagjournal {

namespace {
using TickFn = uint64_t (*)();

// Looked up by name once, at first use, so that a kernel32 without it still runs.
TickFn BoundTickCount() {
  static const TickFn fn = [] {
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    if (k32 == nullptr) return TickFn(nullptr);
    return reinterpret_cast<TickFn>(
        reinterpret_cast<void*>(GetProcAddress(k32, "GetTickCount64")));
  }();
  return fn;
}
}  // namespace

MonoReading BootMonotonic() { return ReadTicks(BoundTickCount()); }

}  // namespace numir::diagjournal
