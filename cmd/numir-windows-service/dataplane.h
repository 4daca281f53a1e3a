// The service's data plane: the one tunnel (adapter, engine, outer carrier), its addresses and
// routes through the route ledger, the tunnel's resolvers, the TLS proof through the tunnel and
// the door reachability test.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-windows-service/carryprober.h"
#include "cmd/numir-windows-service/service.h"
#include "internal/base/sync.h"
#include "internal/iphelper/iphelper.h"
#include "internal/tlsclient/client.h"
#include "internal/windowsfsm/ports.h"
#include "internal/windowsroute/install.h"
#include "internal/windowsroute/ledger.h"

namespace numir::service {

// The platform's DNS_INTERFACE_SETTINGS, version 1, field for field (mingw-w64 10 has no
// declaration of it). Texts are NUL-terminated UTF-16.
struct dnsInterfaceSettings {
  uint32_t Version = 0;
  uint64_t Flags = 0;
  char16_t* Domain = nullptr;
  char16_t* NameServer = nullptr;
  char16_t* SearchList = nullptr;
  uint32_t RegistrationEnabled = 0;
  uint32_t RegisterAdapterName = 0;
  uint32_t EnableLLMNR = 0;
  uint32_t QueryAdapterName = 0;
  char16_t* ProfileNameServer = nullptr;
};
static_assert(sizeof(void*) != 8 || sizeof(dnsInterfaceSettings) == 64);

inline constexpr uint32_t kDnsInterfaceSettingsVersion1 = 1;
inline constexpr uint64_t kDnsSettingIPv6 = 0x1;
inline constexpr uint64_t kDnsSettingNameServer = 0x2;

using interfaceGUID = std::array<uint8_t, 16>;

// The procedures SetTunnelDNS reaches, bound at run time where the platform has them.
struct dnsProcs {
  // An error when the system offers no SetInterfaceDnsSettings.
  std::function<base::Status()> available;
  // ConvertInterfaceLuidToGuid; 0 or the system's error code.
  std::function<uint32_t(uint64_t luid, interfaceGUID* guid)> luidToGuid;
  // SetInterfaceDnsSettings; 0 or the system's error code.
  std::function<uint32_t(const interfaceGUID& guid, const dnsInterfaceSettings& settings)> setSettings;
  // DnsFlushResolverCache; false when the system offers none.
  std::function<bool()> flush;
};

// iphlpapi and dnsapi on Windows; here, a system without the procedures.
dnsProcs systemDNS();

// Raises a freshly made adapter as the system's own adapter is raised with its session: on
// Windows that is Wintun's doing and this does nothing; here a TUN device starts down, and a
// route on it cannot be added until it is up.
base::Status raiseAdapter(std::string_view name);

// The IPv4 and IPv6 resolver lists, each joined with ",".
std::pair<std::string, std::string> splitResolvers(const std::vector<base::IPAddr>& addrs);

// Addresses and routes of first, then those of second not already named (by key); the
// second plan's Meta.
windowsroute::Plan unionPlan(const windowsroute::Plan& first, const windowsroute::Plan& second);

// Whether an outer carrier of this kind reports a doom verdict.
bool carrierReportsVerdict(std::string_view kind);

// The part of the portable tunnel the data plane drives.
class tunnelHandle {
 public:
  virtual ~tunnelHandle() = default;
  virtual base::Status StartNamed(std::string_view name, int64_t mtu) = 0;
  virtual base::Status Stop() = 0;
  virtual base::Status ApplyJSON(std::string_view text) = 0;
  virtual std::string StatusJSON() = 0;
  virtual base::Status StartOuterJSON(std::string_view text) = 0;
  virtual void StopOuter() = 0;
  virtual std::string OuterDoomed() = 0;
  virtual std::string OuterLocalAddr() = 0;
};

// The portable tunnel for an adapter name, its lines given to log with "core: " in front;
// wire_trace turns on the engine's trace of its first packets (the site's trace setting).
std::unique_ptr<tunnelHandle> newPortableTunnel(std::string_view name, LogFunc log, bool wire_trace = false);

// What a data plane reaches; every empty field takes the system's.
struct dataPlaneHooks {
  std::function<std::unique_ptr<tunnelHandle>(std::string_view name, LogFunc log)> newTunnel;
  iphelper::Api* api = nullptr;
  base::Clock* clock = nullptr;
  std::function<void(base::Duration)> sleep;
  std::optional<dnsProcs> dns;
  // The roots the proof's certificate must chain to; null: the system's.
  std::shared_ptr<tlsclient::RootPool> roots;
  // Called as ApplyRoutes reaches each of its numbered steps (1 to 7) and once more (8) before
  // it returns from the last; tests end the process there.
  std::function<void(int step)> at_step;
};

class realDataPlane final : public windowsfsm::DataPlane,
                            public windowsfsm::HandshakeRing,
                            public windowsfsm::TunnelDNS,
                            public windowsfsm::DoorReach,
                            public AdapterLUID {
 public:
  realDataPlane(std::shared_ptr<windowsroute::Store> store, LogFunc log, dataPlaneHooks hooks = {});
  ~realDataPlane() override;

  base::Result<windowsfsm::Adapter> StartAdapter(const std::string& name, int64_t mtu) override;
  base::Status Carrier(const std::string& outer_json) override;
  base::Status Configure(const std::string& config_json) override;
  windowsfsm::Sample Sample(base::Time now) override;
  base::Status StopAdapter() override;
  base::Result<windowsroute::Hop> BestHop(const base::IPAddr& dest, uint64_t avoid_luid) override;
  base::Status ApplyRoutes(const windowsroute::Plan& plan) override;
  base::Status RemoveRoutes() override;
  base::Result<std::vector<windowsroute::Route>> InstalledRoutes(uint64_t luid) override;
  windowsfsm::ProbeResult Probe(const std::string& target, const std::vector<base::IPPrefix>& inner,
                                base::Duration timeout) override;
  base::Status SetTunnelDNS(const std::vector<base::IPAddr>& servers) override;
  bool ReachDoor(const base::Context& ctx, const std::vector<windowswfp::Endpoint>& eps) override;
  void OnHandshake(std::function<void()> ring) override;

  // The tunnel interface's LUID; 0 without an adapter (the carry prober reads it).
  uint64_t LUID() const;
  uint64_t adapterLUID() override { return LUID(); }

 private:
  void logLine(const std::string& line) const;
  void step(int n) const;
  // The engine has no handshake event: after each configuration a task reads its status every
  // few milliseconds until a newer handshake shows (then rings), for at most 3 s.
  void watchHandshake(std::shared_ptr<tunnelHandle> t);
  void stopWatch();

  mutable std::mutex mu_;  // guards tun_, name_, luid_, index_, verdict_up_, resolvers_; held across the route steps
  const LogFunc log_;
  std::shared_ptr<tunnelHandle> tun_;  // shared with a Sample under way
  std::string name_;
  uint64_t luid_ = 0;
  uint32_t index_ = 0;
  std::shared_ptr<windowsroute::Store> store_;
  bool verdict_up_ = false;
  std::vector<base::IPAddr> resolvers_;  // the last SetTunnelDNS's, which the probe asks

  dataPlaneHooks hooks_;
  dnsProcs dns_;
  windowsroute::IPHelper ip_;
  base::TaskGroup dials_;  // ReachDoor's dials; joined before the rest goes

  std::mutex ring_mu_;  // guards ring_; never held with mu_ taken after it
  std::function<void()> ring_;
  std::jthread watch_;  // started and joined under mu_; it takes ring_mu_ only
};

}  // namespace numir::service
