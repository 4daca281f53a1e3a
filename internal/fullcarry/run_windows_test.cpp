// The full-carry runs under Wine: tools/testcp is started on the host by the suite's CTest
// fixture (--carry), and the port file it writes is read here.
#include "internal/fullcarry/run_live_test.h"

namespace numir::fullcarry {
namespace run_live_test {

std::unique_ptr<ControlPlane> StartControlPlane() {
  auto c = std::make_unique<ControlPlane>();
  auto text = base::ReadFile(NUMIR_TESTCP_PORTS);
  if (!text || !c->Load(*text)) c->why = std::string("no port file at ") + NUMIR_TESTCP_PORTS;
  return c;
}

}  // namespace run_live_test
}  // namespace numir::fullcarry
