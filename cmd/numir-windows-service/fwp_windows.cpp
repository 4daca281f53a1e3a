// The filtering platform of the shipped program, in an object of its own: the lab's program
// links its own definition first, and the linker then never takes this one.
#include "cmd/numir-windows-service/platform.h"
#include "internal/windowswfp/engine.h"

namespace numir::service {

base::Result<const windowswfp::abi::FwpApi*> filteringPlatform() { return windowswfp::PlatformApi(); }

}  // namespace numir::service
