#include <cstdio>

#include "cmd/numir-windows-service/commands.h"
#include "cmd/numir-windows-service/dir.h"
#include "cmd/numir-windows-service/service.h"
#include "cmd/numir-windows-service/platform.h"

namespace numir::service {

namespace {
void writeAll(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}
}  // namespace

base::Status imageIsSafe(std::string_view path) { return imageIsSafeOnSystem(path); }

Env SystemEnv() {
  Env env;
  env.out = [](std::string_view l) {
    std::string line(l);
    line.push_back('\n');
    writeAll(stdout, line);
  };
  env.err = [](std::string_view t) { writeAll(stderr, t); };
  env.pieces = SystemPieces();
  env.data_dir = dataDir();
  env.overrides = {.honour = true, .getenv = {}};
  env.onInterrupt = installInterrupt;
  env.imageSafe = imageIsSafe;
  return env;
}

}  // namespace numir::service
