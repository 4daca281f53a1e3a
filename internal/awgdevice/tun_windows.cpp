// Windows TUN devices come from the Wintun adapter layer of the engine; the device itself
// creates none here.
#include "internal/awgdevice/tun.h"

namespace numir::awgdevice {

base::Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu, bool offload) {
  static const base::Error ErrNoTun = base::NewError("awgdevice: no TUN driver in this build; supply a Wintun device");
  return base::Fail(ErrNoTun);
}

}  // namespace numir::awgdevice
