#include "cmd/numir-windows-service/args.h"

#include "internal/base/encoding.h"

#include <windows.h>
// windows.h first
#include <shellapi.h>

namespace numir::service {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // Without the wide line the code page's words are all there is.
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(base::WideToUTF8(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace numir::service
