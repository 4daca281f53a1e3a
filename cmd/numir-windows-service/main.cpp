// numir-windows-service: the service program and its own administration tool.
#include <string>
#include <vector>

#include "cmd/numir-windows-service/args.h"
#include "cmd/numir-windows-service/carriers.h"
#include "cmd/numir-windows-service/commands.h"

int main(int argc, char** argv) {
  // Before anything can raise a carrier. A failed self check of the proxy engine is no fault
  // of the service: its two families are simply not offered.
  (void)numir::service::RegisterCarriers();
  std::vector<std::string> args = numir::service::commandLineArgs(argc, argv);
  numir::service::Env env = numir::service::SystemEnv();
  return numir::service::Main(args, env);
}
