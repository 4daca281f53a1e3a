// This system installs nothing: the engine runs here over the test model only.
#include "cmd/numir-setup/platform.h"

namespace numir::setup {

std::vector<PayloadItem> EmbeddedPayload() { return {}; }
std::unique_ptr<Fs> SystemFs() { return nullptr; }
std::unique_ptr<Host> SystemHost() { return nullptr; }

}  // namespace numir::setup
