// numir-app: the desktop application.
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include "cmd/numir-app/core/windows_entry.h"
#endif

int main(int argc, char** argv) {
  // Handled before the platform split, so the version prints on every system, but only as the
  // first argument.
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", NUMIR_VERSION);
    return 0;
  }
#ifdef _WIN32
  return numir::app::RunWindows(argc, argv);
#else
  std::fprintf(stderr, "numir-app %s: the desktop application runs on Windows\n", NUMIR_VERSION);
  // Non-zero, so a script can tell this from success.
  return 2;
#endif
}
