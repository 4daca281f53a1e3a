// Control-plane dialling when the host runs its own VPN: sockets exempted by the host's
// protector, a direct vantage that stands the direct road down after repeated failures,
// and a process-wide record of which road carried each connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "mobile/mobile.h"
#include "mobile/tunnel.h"  // ErrProtectRefused

namespace numir::mobile {

inline constexpr int64_t kStandDownAfter = 3;
inline constexpr base::Duration kDirectProbeEvery = 60 * base::Second;
inline constexpr base::Duration kDirectShareCap = 7 * base::Second;
inline constexpr base::Duration kTunnelShareUnbounded = 12 * base::Second;
inline constexpr base::Duration kProtectedDialTimeout = 12 * base::Second;
inline constexpr base::Duration kControlDialBudget = 19 * base::Second;

// How the direct road fares on the current network; one per process. Times are the monotonic
// clock's.
class directVantage {
 public:
  bool tunnelFirst(base::MonoTime now);
  void note(bool success, base::MonoTime now);
  void forget();
  bool standingDown();
  int64_t state();

 private:
  std::mutex mu_;
  int64_t failures_ = 0;
  base::MonoTime stamp_;
};
directVantage& vantage();

// Shares of a context's remaining time, measured at now.
base::Duration tunnelShare(const base::Context& ctx, base::Deadline now);
struct directSplit {
  base::Duration direct;
  base::Duration tunnel;
};
directSplit splitShares(const base::Context& ctx, base::Deadline now);

// The process-wide path record.
std::string controlPathJSON();

// What the dial hooks need of the client that installed them.
struct controlDialer {
  std::shared_ptr<ControlProtector> prot;
  base::Clock* clock = nullptr;
  std::function<void(const std::string&)> log;  // may be empty
};

// The body of both dial hooks.
base::Result<base::Conn> protectedDial(const controlDialer& d, const base::Context& ctx, std::string_view network,
                                       std::string_view address);

// Waits for dial's result or the end of ctx, whichever comes first; a result that arrives
// after the wait gave up is closed by the dialling task.
base::Result<base::Conn> abandonOnDeadline(const base::Context& ctx, std::string_view address,
                                           std::function<base::Result<base::Conn>()> dial);

}  // namespace numir::mobile
