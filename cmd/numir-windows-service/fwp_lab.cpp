// The lab's program only (numir-windows-service-lab.exe, never installed): the filtering
// platform is the in-process model, one per process, so that under Wine the service gets past
// the engine that Wine lacks and its pipe, machine and flows run as shipped.
#include "cmd/numir-windows-service/platform.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"

namespace numir::service {

base::Result<const windowswfp::abi::FwpApi*> filteringPlatform() {
  static windowswfp::fakefwp::Platform* platform = new windowswfp::fakefwp::Platform;  // for the process's life
  (void)platform;
  return windowswfp::fakefwp::Platform::Api();
}

}  // namespace numir::service
