// numir-windows-service: the service program. Sub-commands are added as the service's
// layers land; this build answers "version".
#include <cstdio>
#include <cstring>

#include "cmd/numir-windows-service/carriers.h"

int main(int argc, char** argv) {
  // Before anything can raise a carrier. A failed self check of the proxy engine is no fault
  // of the service: its two families are simply not offered.
  (void)numir::service::RegisterCarriers();
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", NUMIR_VERSION);
    return 0;
  }
  std::fprintf(stderr, "numir-windows-service: usage: numir-windows-service version\n");
  return 2;
}
