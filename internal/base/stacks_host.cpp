#include <dirent.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/stacks.h"

namespace numir::base {

namespace {
template <class F>
void ForEachTask(F&& f) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    f(std::string(e->d_name));
  }
  closedir(d);
}
}  // namespace

int LiveThreadCount() {
  int n = 0;
  ForEachTask([&](const std::string&) { ++n; });
  return n < 1 ? 1 : n;
}

std::string ThreadList() {
  std::string out;
  ForEachTask([&](const std::string& tid) {
    std::string base = "/proc/self/task/" + tid + "/";
    std::string comm, status_line, state;
    std::ifstream(base + "comm") >> comm;
    std::ifstream st(base + "status");
    while (std::getline(st, status_line)) {
      if (status_line.rfind("State:", 0) == 0) {
        std::istringstream ls(status_line.substr(6));
        ls >> state;
        break;
      }
    }
    std::string wchan;
    std::ifstream(base + "wchan") >> wchan;
    out += "thread " + tid + " " + comm + " state=" + state;
    if (!wchan.empty() && wchan != "0") out += " wchan=" + wchan;
    out += "\n";
  });
  return out;
}

std::string CallerBacktrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

uint64_t CurrentThreadID() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace numir::base
