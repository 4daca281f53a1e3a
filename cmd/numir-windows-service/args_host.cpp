#include "cmd/numir-windows-service/args.h"

namespace numir::service {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace numir::service
