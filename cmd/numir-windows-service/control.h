// The control port's hold on the control-plane client: the client over the core state
// directory and the last-known-good split policy beside it. The reset sub-command uses it to
// forget the device's identity.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cmd/numir-windows-service/service.h"
#include "internal/clientflow/client.h"

namespace numir::service {

struct realControl {
  std::string stateDir;
  LogFunc log;
  std::unique_ptr<clientflow::Client> c;
  std::string lkgPath;

  // Deletes the last-known-good policy (a failure is ignored), then discards the identity and
  // everything bound to it.
  base::Status Reset();

 private:
  std::mutex mu_;  // guards the two files' removal
};

// Touches no file: the client is made over the directory, not in it.
std::unique_ptr<realControl> newControl(std::string state_dir, LogFunc log);

}  // namespace numir::service
