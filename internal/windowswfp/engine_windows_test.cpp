#include <iostream>

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowswfp/engine.h"

namespace numir::windowswfp {
namespace engine_windows_test {

using base::testing::IsOk;

// The real fwpuclnt is bound by full path with every function the engine calls. Where no
// filtering engine runs (Wine has none), opening fails with the platform's own code, the error
// names the call and carries the system's text, and no session is handed out.
TEST(EngineBinding, RealLibraryBindsAndTheOpenFailureIsNamed) {
  auto api = PlatformApi();
  ASSERT_THAT(api, IsOk());
  auto e = WinEngine::Open(*api, false, false, "");
  if (e) {
    // A real machine: every layer key we write must name one of its layers. The survey is
    // printed so that one run shows each key beside the platform's own name for it.
    auto layers = (*e)->Layers();
    ASSERT_THAT(layers, IsOk());
    std::string text = LayersText(*layers);
    std::cout << text;
    for (uint8_t i = 0; i < 8; ++i) {
      Layer l{i};
      EXPECT_NE(text.find(l.Info().Key.String()), std::string::npos) << l.String();
    }
    EXPECT_THAT((*e)->Close(), IsOk());
    return;
  }
  const base::Error& err = e.error();
  ASSERT_TRUE(IsWfpError(err, 1764, "FwpmEngineOpen0")) << err.message();
  EXPECT_EQ(err.message(), "windowswfp: FwpmEngineOpen0 failed: " + platformMessage(1764) +
                               " (0x000006e4)");
  EXPECT_NE(platformMessage(1764), "error 1764") << "the system's text was not found";
}

}  // namespace engine_windows_test
}  // namespace numir::windowswfp
