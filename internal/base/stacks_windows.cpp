#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>

#include "internal/base/stacks.h"

namespace numir::base {

namespace {
template <class F>
void ForEachThread(F&& f) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 te{};
  te.dwSize = sizeof(te);
  DWORD self = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == self) f(te);
    te.dwSize = sizeof(te);
  }
  CloseHandle(snap);
}
}  // namespace

int LiveThreadCount() {
  int n = 0;
  ForEachThread([&](const THREADENTRY32&) { ++n; });
  return n < 1 ? 1 : n;
}

std::string ThreadList() {
  std::string out;
  ForEachThread([&](const THREADENTRY32& te) {
    char line[96];
    std::snprintf(line, sizeof(line), "thread %lu prio=%ld\n", static_cast<unsigned long>(te.th32ThreadID),
                  static_cast<long>(te.tpBasePri));
    out += line;
  });
  return out;
}

std::string CallerBacktrace() {
  void* frames[64];
  USHORT n = CaptureStackBackTrace(0, 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    char line[40];
    std::snprintf(line, sizeof(line), "%p\n", frames[i]);
    out += line;
  }
  return out;
}

uint64_t CurrentThreadID() { return GetCurrentThreadId(); }

}  // namespace numir::base
