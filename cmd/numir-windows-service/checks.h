// Route checks in the service. While the user's tunnel holds the machine's traffic, a check of
// another place's doors must leave outside it: the firewall permits the doors a check dials for
// the length of the check (this program alone, as the node's), and the protector binds the
// checks' sockets, and the control plane's, to the uplink the route layer names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/numir-windows-service/firewall.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/routecheck/routecheck.h"
#include "internal/windowsroute/plan.h"
#include "internal/windowswfp/intent.h"
#include "mobile/mobile.h"

namespace numir::service {

// The endpoints a check of the rung dials: the tunnel's peers over UDP, the outer carrier's
// endpoint and the ntls doors over TCP, each once. A name that is no IP literal, the carrier
// placeholder and a profile that does not read give none.
std::vector<windowswfp::Endpoint> checkEndpoints(const routecheck::Rung& r);

// Where the registered checks reach the firewall. The service closes it before its firewall
// goes; a closed gate holds nothing.
class checkGate {
 public:
  using LogFunc = std::function<void(const std::string&)>;
  checkGate(serviceFirewall* fw, LogFunc log) : fw_(fw), log_(std::move(log)) {}

  base::Result<int64_t> hold(const std::vector<windowswfp::Endpoint>& eps);
  void release(int64_t id);
  void close();

 private:
  std::mutex mu_;
  serviceFirewall* fw_;
  LogFunc log_;
};

// Files, over each route-check method registered, one that holds the rung's endpoints through
// the gate for the length of its check; a hold the firewall refuses is a refusal to protect the
// check's sockets ("unsupported", "protect-refused"), never a verdict on the door. A second call
// points the methods at the new gate.
void RegisterCheckPermits(std::shared_ptr<checkGate> gate);

struct protectorHooks {
  std::function<uint64_t()> tunnel;  // the tunnel adapter's LUID; 0 when there is none
  std::function<base::Result<windowsroute::Hop>(const base::IPAddr& dest, uint64_t avoid_luid)> bestHop;
  std::function<base::Status(int64_t fd, uint32_t index)> bind;  // base::BindNativeToInterface
};

// The protector of the checks and the control-plane dialler. With the adapter up, a socket is
// bound to the best hop that is not the tunnel; without one there is nothing to keep out of.
class checkProtector final : public mobile::ControlProtector {
 public:
  explicit checkProtector(protectorHooks h) : h_(std::move(h)) {}
  std::string ProtectControl(int64_t fd) override;
  bool TunnelActive() override;

 private:
  protectorHooks h_;
};

// The service's route checks wired: the registered methods over a gate to the firewall and the
// protector in the portable client. The answer undoes both when it goes (the service keeps it
// with its flows); keep is held as long, for what the hooks point into.
std::shared_ptr<void> wireRouteChecks(serviceFirewall* fw, mobile::Client* client, protectorHooks hooks,
                                      checkGate::LogFunc log, std::vector<std::shared_ptr<void>> keep = {});

}  // namespace numir::service
