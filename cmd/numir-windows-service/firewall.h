// The service's two firewalls behind the machine's firewall port: the real one, a guard over
// a persistent engine session, and the laboratory one, which names a single destination in
// every filter and leaves the machine open.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/windowsfsm/ports.h"
#include "internal/windowswfp/engine.h"
#include "internal/windowswfp/guard.h"
#include "internal/windowswfp/intent.h"
#include "internal/windowswfp/rules.h"

namespace numir::service {

// The machine's port plus what the service itself needs: the end of the session and the
// removal of every filter of ours (uninstall, remove-protection).
class serviceFirewall : public windowsfsm::Firewall {
 public:
  virtual base::Status Close() = 0;
  virtual windowswfp::Removed RemoveEverything() = 0;
  // A route check dials doors of other places while the tunnel holds the machine's traffic:
  // their endpoints are permitted as the node's are (this program alone), beside the machine's
  // own, until ReleaseCheck of the id answered. An endpoint that is not one refuses the whole
  // hold; so does a firewall that cannot commit it.
  virtual base::Result<int64_t> HoldCheck(const std::vector<windowswfp::Endpoint>& eps) = 0;
  virtual windowswfp::Applied ReleaseCheck(int64_t id) = 0;
};

inline constexpr const char* kServiceSession = "NUMIR service";
inline constexpr const char* kLabSession = "NUMIR service (laboratory, one address)";

class realFirewall final : public serviceFirewall, public windowsfsm::LANPolicy {
 public:
  realFirewall(std::unique_ptr<windowswfp::WinEngine> eng, base::Clock* clock = nullptr)
      : eng(std::move(eng)), g(this->eng.get(), clock) {}

  // The node endpoints the machine gives are installed with the held checks' beside them.
  windowswfp::Applied Apply(const windowswfp::Intent& in) override;
  windowswfp::Applied Disarm() override;
  windowswfp::Applied Repair() override {
    std::lock_guard lock(mu);
    return g.Repair();
  }
  windowswfp::Applied SetNodeEndpoints(const std::vector<windowswfp::Endpoint>& e) override;
  windowswfp::Applied SetTunnel(uint64_t luid) override {
    std::lock_guard lock(mu);
    return g.SetTunnel(luid);
  }
  windowswfp::Status Status() override { return g.Status(); }
  windowswfp::Applied UpdatePolicy(const windowswfp::PolicyView& p) override {
    std::lock_guard lock(mu);
    return g.UpdatePolicy(p);
  }
  windowswfp::Applied SetAllowLAN(bool allow) override {
    std::lock_guard lock(mu);
    return g.SetAllowLAN(allow);
  }
  windowswfp::Applied SetNodeEndpointsAllowingLAN(const std::vector<windowswfp::Endpoint>& e, bool allow) override;
  base::Result<bool> Protected() override { return g.Protected(); }
  base::Status Close() override { return eng->Close(); }
  windowswfp::Removed RemoveEverything() override {
    std::lock_guard lock(mu);
    return g.RemoveAllNumirFilters();
  }
  base::Result<int64_t> HoldCheck(const std::vector<windowswfp::Endpoint>& eps) override;
  windowswfp::Applied ReleaseCheck(int64_t id) override;

 private:
  std::vector<windowswfp::Endpoint> withChecks(const std::vector<windowswfp::Endpoint>& machine) const;
  windowswfp::Applied commitChecks();

  std::unique_ptr<windowswfp::WinEngine> eng;  // declared first: the guard points into it
  windowswfp::Guard g;
  // Held across every change: the guard changes its intent by reading and writing it back, and
  // the checks' commits come from other threads than the machine's, so one would drop another's
  // change (a check's hold undoing the tunnel's permit) without it.
  std::mutex mu;
  std::vector<windowswfp::Endpoint> machineNodes;  // as the machine last had them committed
  std::map<int64_t, std::vector<windowswfp::Endpoint>> checks;
  int64_t nextCheck = 1;
};

class labFirewall final : public serviceFirewall {
 public:
  using LogFunc = std::function<void(const std::string&)>;
  labFirewall(std::unique_ptr<windowswfp::WinEngine> eng, LogFunc log, base::IPAddr dest,
              base::Clock* clock = nullptr)
      : eng(std::move(eng)), log(std::move(log)), dest(dest), clock(clock) {}

  windowswfp::Applied Apply(const windowswfp::Intent& in) override;
  windowswfp::Applied Disarm() override;
  windowswfp::Applied Repair() override;
  windowswfp::Applied SetNodeEndpoints(const std::vector<windowswfp::Endpoint>& e) override;
  windowswfp::Applied SetTunnel(uint64_t luid) override;
  windowswfp::Status Status() override;
  windowswfp::Applied UpdatePolicy(const windowswfp::PolicyView& p) override;
  // Nothing this firewall installs closes the machine.
  base::Result<bool> Protected() override { return false; }
  base::Status Close() override { return eng->Close(); }
  windowswfp::Removed RemoveEverything() override { return eng->RemoveAll(); }
  // This firewall leaves the machine open: a check needs no permit.
  base::Result<int64_t> HoldCheck(const std::vector<windowswfp::Endpoint>& eps) override;
  windowswfp::Applied ReleaseCheck(int64_t) override { return {}; }

 private:
  base::Result<windowswfp::Set> render(const windowswfp::Intent& in) const;
  windowswfp::Applied apply(const windowswfp::Intent& in);
  void say(const std::string& line) const {
    if (log) log(line);
  }

  std::mutex mu;
  std::unique_ptr<windowswfp::WinEngine> eng;
  LogFunc log;
  base::IPAddr dest;
  base::Clock* clock;
  windowswfp::Intent intent;
  windowswfp::Set set;
  windowswfp::ApplyResult last;
  bool armed = false;
};

// api: the platform's procedures (windowswfp::PlatformApi() in the service).
base::Result<std::unique_ptr<realFirewall>> openFirewall(const windowswfp::abi::FwpApi* api);
base::Result<std::unique_ptr<labFirewall>> openLabFirewall(const windowswfp::abi::FwpApi* api,
                                                           const base::IPAddr& dest,
                                                           labFirewall::LogFunc log);

}  // namespace numir::service
