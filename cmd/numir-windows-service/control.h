// The control port: the machine's road to the control-plane side, over the portable client
// on the core state directory, with the last-known-good split policy beside it. This build
// has no discovery yet, so its bootstrap names no door and the firewall never closes a
// device that nothing could repair; reset and the handler's client answers are real.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "cmd/numir-windows-service/handler.h"
#include "cmd/numir-windows-service/service.h"
#include "internal/windowsfsm/ports.h"
#include "mobile/mobile.h"

namespace numir::service {

class realControl final : public windowsfsm::Control {
 public:
  realControl(std::string state_dir, LogFunc log);

  base::Status Applied() override;
  base::Result<bool> AttemptFailed(const std::string& reason) override;
  base::Result<windowsfsm::Bootstrap> Bootstrap() override;
  base::Result<windowsfsm::Discovery> Discover(int64_t rung) override;
  base::Status Settle(const windowsfsm::ProofInput& proof) override;

  // Deletes the last-known-good policy (a failure is ignored), then discards the identity and
  // everything bound to it.
  base::Status Reset();

  mobile::Client& client() { return *c_; }
  const std::string& stateDir() const { return state_dir_; }
  const std::string& lkgPath() const { return lkg_path_; }

 private:
  std::mutex mu_;  // serialises Bootstrap, Discover, Settle and Reset
  const std::string state_dir_;
  std::unique_ptr<mobile::Client> c_;
  const LogFunc log_;
  const std::string lkg_path_;
};

// Touches no file: the client is made over the directory, not in it.
std::unique_ptr<realControl> newControl(std::string state_dir, LogFunc log);

// The handler's view of the portable client. The server directory's answers are refusals
// until the client carries one.
std::unique_ptr<PortableClient> portableClientOf(realControl& ctl);

}  // namespace numir::service
