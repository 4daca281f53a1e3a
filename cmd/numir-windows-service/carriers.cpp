#include "cmd/numir-windows-service/carriers.h"

#include "internal/pathprobe/pathprobe.h"
#include "internal/routecheck/routecheck.h"
#include "transports/xray/winx/winx.h"

namespace numir::service {

base::Status RegisterCarriers() {
  pathprobe::Register();
  // The route checks' methods; the service points them at its firewall when it is built.
  routecheck::Register();
  return winx::Register();
}

}  // namespace numir::service
