// Test support: thread exits made slow on Windows. winpthreads loses a detached thread's
// function when the thread before it is still in its exit as the next one starts; run on one
// core (taskset -c N, which keeps the Wine server there too) a thread otherwise mostly ends
// before its maker goes on. Include it in one source of a test program.
#pragma once

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#endif

namespace numir::base::testing {

#ifdef _WIN32
namespace {
std::atomic<bool> slowThreadExits{false};
// Runs before winpthreads' own exit callback, so a thread that has returned from its
// function stays in its exit a long while.
void NTAPI slowExit(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH && slowThreadExits.load()) Sleep(2);
}
__attribute__((section(".CRT$XLE"), used)) PIMAGE_TLS_CALLBACK slowExitCallback = slowExit;
}  // namespace
#endif

// While it lives, threads end slowly (on Windows; nothing elsewhere).
struct slowThreadEnds {
#ifdef _WIN32
  slowThreadEnds() { slowThreadExits = true; }
  ~slowThreadEnds() { slowThreadExits = false; }
#endif
};

}  // namespace numir::base::testing
