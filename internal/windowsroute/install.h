// Installs and retracts route plans through IP Helper, reads rows back, finds the physical
// next hop towards a destination and sets the adapter's MTU. Stateless: the caller keeps
// the ledger around these calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/iphelper/iphelper.h"
#include "internal/windowsroute/ledger.h"
#include "internal/windowsroute/plan.h"

namespace numir::windowsroute {

struct Result {
  int64_t AddedAddresses = 0;
  int64_t AddedRoutes = 0;
  int64_t ReplacedRoutes = 0;
  int64_t RemovedRoutes = 0;
  int64_t RemovedAddresses = 0;
  base::Duration Elapsed;
  // Rows of somebody else that Apply overwrote, each with the metric it had before.
  std::vector<Route> Adopted;

  std::string String() const;
};

// Called with a row about to be overwritten that the ledger does not name, before it is
// overwritten; the caller records it (its error stops the installation untouched).
using AdoptFn = std::function<base::Status(const Route& adopted)>;

inline constexpr base::Duration kPreferredLimit = 8 * base::Second;

class IPHelper {
 public:
  // The system's procedures, clock and sleep.
  IPHelper();
  // sleep empty: the thread sleeps.
  IPHelper(iphelper::Api& api, base::Clock& clock, std::function<void(base::Duration)> sleep = {});

  // Marks the rows among AddRoutes that exist already and that the installed plan does not
  // name as adopted, with their present metric, so that the ledger saved before Apply can
  // name them as somebody else's. A row that appears after this is adopted inside Apply.
  base::Status AdoptExisting(Diff& d);
  std::pair<Result, base::Error> Apply(const Diff& d, const AdoptFn& adopt = {});
  std::pair<Result, base::Error> Remove(const Plan& p);
  base::Result<std::vector<Route>> Installed(uint64_t luid);
  // The rows of p that the tables hold now, by key, p's own rows and Meta kept; a row whose
  // interface is gone is not held.
  base::Result<Plan> Present(const Plan& p);
  base::Result<Hop> BestHopTo(const base::IPAddr& dest, uint64_t avoid);
  base::Result<uint64_t> LUIDByAlias(std::string_view alias);
  base::Result<uint32_t> IndexByLUID(uint64_t luid);
  // The summary is returned with the error too.
  std::pair<std::string, base::Error> SetInterfaceMTU(uint64_t luid, int64_t mtu);
  base::Result<bool> WaitPreferred(const Address& a, base::Duration limit);

  // Row operations.
  base::Status addAddress(const Address& a);
  base::Status delAddress(const Address& a);
  // Whether the row existed and was overwritten. A row that the named keys do not hold is
  // read first and handed to adopt with its metric.
  base::Result<bool> addRoute(Route& r, const std::set<std::string>& named, const AdoptFn& adopt);
  // Deletes the row, or gives an adopted one its metric back.
  base::Status delRoute(const Route& r);
  base::Result<Hop> bestDefaultExcluding(bool v6, uint64_t avoid);
  base::Result<std::vector<iphelper::MibIpForwardRow2>> forwardTable(uint16_t family);
  base::Result<bool> setInterfaceMTU(uint64_t luid, uint16_t family, uint32_t mtu);

  iphelper::MibIpForwardRow2 rowOf(const Route& r);
  iphelper::MibUnicastIpAddressRow addrRowOf(const Address& a);

 private:
  iphelper::Api& api_;
  base::Clock& clock_;
  std::function<void(base::Duration)> sleep_;
};

// A deletion that failed so found the row already gone: codes 2, 87 and 1168.
bool isGone(const base::Error& err);
// Reading an interface of a family it does not carry: codes 2 and 1168.
bool errInterfaceGone(const base::Error& err);
// None, 0.0.0.0 and :: all mean on-link.
base::IPAddr nextHopOf(const iphelper::MibIpForwardRow2& row);
// The IPv4 and IPv6 MTUs for the profile's MTU.
std::pair<uint32_t, uint32_t> AdapterMTUs(int64_t mtu);

}  // namespace numir::windowsroute
