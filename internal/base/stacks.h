// What a process can tell about its own threads without stopping them: how many there
// are, a one-line-per-thread list, and the calling thread's backtrace.
#pragma once

#include <cstdint>
#include <string>

namespace numir::base {

// The number of live threads of this process (at least 1).
int LiveThreadCount();
// One line per thread of this process: "thread <id> ..." with what the platform reports.
std::string ThreadList();
// The calling thread's return addresses, one per line, symbolised where the platform can.
std::string CallerBacktrace();
// The calling thread's id as ThreadList writes it.
uint64_t CurrentThreadID();

}  // namespace numir::base
