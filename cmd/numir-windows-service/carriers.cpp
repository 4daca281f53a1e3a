#include "cmd/numir-windows-service/carriers.h"

#include "internal/pathprobe/pathprobe.h"
#include "transports/xray/winx/winx.h"

namespace numir::service {

base::Status RegisterCarriers() {
  pathprobe::Register();
  return winx::Register();
}

}  // namespace numir::service
