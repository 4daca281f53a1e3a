#include "cmd/numir-windows-service/control.h"

#include "internal/base/os.h"

namespace numir::service {

std::unique_ptr<realControl> newControl(std::string state_dir, LogFunc log) {
  auto rc = std::make_unique<realControl>();
  rc->stateDir = state_dir;
  rc->log = log;
  rc->c = std::make_unique<clientflow::Client>();
  rc->c->Dir = state_dir;
  rc->c->Timeout = 20 * base::Second;
  // The core's own lines carry "numir: "; the service log adds "core: " in front.
  rc->c->Log = [log](const std::string& line) {
    if (log) log("core: numir: " + line);
  };
  rc->lkgPath = base::Join(state_dir, "policy-lkg.txt");
  return rc;
}

base::Status realControl::Reset() {
  std::lock_guard lock(mu_);
  (void)base::Remove(lkgPath);  // a stale policy is only a cache
  return c->Reset();
}

}  // namespace numir::service
