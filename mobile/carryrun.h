// The full-carry acceptance run on Windows: one run per process under a signed acceptance,
// through a seam over the host's committed path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/net.h"
#include "internal/base/socket.h"
#include "internal/fullcarry/fullcarry.h"
#include "internal/fullcarry/run.h"
#include "mobile/mobile.h"

namespace numir::mobile {

// The host's view of its committed path.
class WindowsFullCarryPlatform {
 public:
  virtual ~WindowsFullCarryPlatform() = default;
  struct PathAnswer {
    fullcarry::Doc doc;
    fullcarry::Rung rung;
    bool found = false;
  };
  virtual PathAnswer Path() = 0;
  // Empty when the system resolver answered, else a short reason.
  virtual std::string ResolveSystem(std::string_view name) = 0;
  // Empty when a connection to address may leave as an ordinary application's would.
  virtual std::string RouteOrdinary(bool ipv6, std::string_view address) = 0;
  virtual std::string StateJSON() = 0;
  virtual std::pair<base::IPAddr, bool> TunnelAddr(bool ipv6) = 0;
};

// The portable form of the platform's operations.
class FullCarrySeam {
 public:
  virtual ~FullCarrySeam() = default;
  virtual std::string BindSocket(int64_t handle, bool ipv6) = 0;
  virtual std::string ResolveSystem(std::string_view name) = 0;
  virtual std::string RouteOrdinary(int64_t handle, bool ipv6, std::string_view address) = 0;
  virtual std::string StateJSON() = 0;
};

class winPlatformSeam : public FullCarrySeam {
 public:
  explicit winPlatformSeam(std::shared_ptr<WindowsFullCarryPlatform> p) : p_(std::move(p)) {}
  // On Windows a socket reaches the tunnel through its local address.
  std::string BindSocket(int64_t, bool) override { return "bound by address"; }
  std::string ResolveSystem(std::string_view name) override { return p_->ResolveSystem(name); }
  std::string RouteOrdinary(int64_t, bool ipv6, std::string_view address) override {
    return p_->RouteOrdinary(ipv6, address);
  }
  std::string StateJSON() override { return p_->StateJSON(); }

 private:
  std::shared_ptr<WindowsFullCarryPlatform> p_;
};

struct WindowsFullCarryRun {
  fullcarry::Result Result;
  std::string Acceptance;
  bool Ran = false;
  std::string Error;
  std::string JSON() const;
};

// The platform's state text; a text that does not parse reads as all zero.
struct fullCarryState {
  int64_t Epoch = 0;
  bool TunnelIPv6 = false;
  bool VPNOwnsIPv6Default = false;
  std::vector<std::string> RungAddrs;
  std::vector<std::string> Resolvers;
};
fullCarryState parseFullCarryState(std::string_view text);

inline constexpr base::Duration kAskTimeout = 3 * base::Second;

class mobileSeam : public fullcarry::Seam {
 public:
  std::shared_ptr<FullCarrySeam> p;
  fullcarry::Doc doc;
  fullcarry::Rung rung;
  std::function<std::pair<fullcarry::Doc, fullcarry::Rung>()> now;
  std::function<std::pair<std::string, std::vector<std::string>>()> dns;
  std::function<std::pair<base::IPAddr, bool>(bool ipv6)> local;

  base::Result<base::Conn> DialTunnel(const base::Context& ctx, std::string_view network,
                                      std::string_view address) override;
  base::Result<base::Conn> DialUnbound(const base::Context& ctx, std::string_view network,
                                       std::string_view address) override;
  base::Status ResolveSystem(const base::Context& ctx, std::string_view name) override;
  base::Result<std::vector<base::IPAddr>> ResolveTunnel(const base::Context& ctx, std::string_view name) override;
  fullcarry::State State() override;

  // One question to one resolver through the tunnel; the addresses of the asked type.
  base::Result<std::vector<base::IPAddr>> ask(const base::Context& ctx, const base::AddrPort& resolver,
                                              std::string_view name, uint16_t type);

 private:
  base::Result<base::UDPSocket> dialTunnelUDP(const base::AddrPort& to);
  base::Status bindOptions(base::SocketOptions& opts, std::string_view network, const base::AddrPort* to);
};

// A resolver entry as an address and port (53 when none is given); none when it is neither.
std::optional<base::AddrPort> resolverAddr(std::string_view entry);
// The query identifier: 16 random bits with the lowest set, so never 0.
uint16_t askID();
// True when msg is an answer to exactly the question of query that reports an error.
bool answersWithError(std::span<const uint8_t> msg, std::span<const uint8_t> query);

// The run, for any portable client (absent: the acceptance is unavailable).
WindowsFullCarryRun windowsFullCarry(Client* c, const base::Context& ctx,
                                     std::shared_ptr<WindowsFullCarryPlatform> platform, std::string_view attempt_id,
                                     base::Clock& clock);

}  // namespace numir::mobile
