// The door cases under Wine: tools/testcp is started on the host by the suite's CTest
// fixture, and the port file it writes is read here.
#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/clientflow/door_live_test.h"
#include "internal/clientflow/doorrig_live_test.h"
#include "internal/clientflow/fleetrig_live_test.h"

namespace numir::clientflow {
// Anonymous, unlike other test files: door_live_test.h declares StartControlPlane there.
namespace {

std::unique_ptr<ControlPlane> StartControlPlane() {
  auto cp = std::make_unique<ControlPlane>();
  auto text = base::ReadFile(NUMIR_TESTCP_PORTS);
  if (!text || !cp->Load(*text)) cp->why = std::string("no port file at ") + NUMIR_TESTCP_PORTS;
  return cp;
}

}  // namespace
}  // namespace numir::clientflow
