// The machine as the installer meets it: the payload in its own image and the real file
// system and host behind the engine's seams.
#pragma once

#include <memory>
#include <vector>

#include "cmd/numir-setup/payload.h"
#include "cmd/numir-setup/seam.h"

namespace numir::setup {

// The items the image carries (empty when the build carried none).
std::vector<PayloadItem> EmbeddedPayload();

std::unique_ptr<Fs> SystemFs();
std::unique_ptr<Host> SystemHost();

}  // namespace numir::setup
