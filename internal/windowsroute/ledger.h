// The route ledger: routes.json names every address and route this service installed or is
// about to install, so that a later life can retract exactly those rows and no others.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/windowsroute/plan.h"

namespace numir::windowsroute {

inline constexpr int64_t kLedgerVersion = 1;

struct ledgerAddr {
  uint64_t LUID = 0;
  uint32_t Index = 0;
  std::string Prefix;
  std::string Reason;

  bool operator==(const ledgerAddr&) const = default;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("luid", &ledgerAddr::LUID), Field("ifIndex", &ledgerAddr::Index),
                      Field("prefix", &ledgerAddr::Prefix), Field("reason", &ledgerAddr::Reason)};
  }
};

struct ledgerRoute {
  uint64_t LUID = 0;
  uint32_t Index = 0;
  std::string Dest;
  std::string NextHop;  // empty: on-link, and the key is left out
  uint32_t Metric = 0;
  std::string Reason;
  // The metric the row had when it belonged to somebody else (absent for our own rows);
  // readers that predate it ignore the key.
  std::optional<uint32_t> AdoptedMetric;

  bool operator==(const ledgerRoute&) const = default;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("luid", &ledgerRoute::LUID),
                      Field("ifIndex", &ledgerRoute::Index),
                      Field("dest", &ledgerRoute::Dest),
                      Field("nextHop", &ledgerRoute::NextHop, base::json::OmitEmpty),
                      Field("metric", &ledgerRoute::Metric),
                      Field("reason", &ledgerRoute::Reason),
                      Field("adoptedMetric", &ledgerRoute::AdoptedMetric, base::json::OmitEmpty)};
  }
};

struct Ledger {
  int64_t Version = 0;
  std::string Digest;
  bool Scoped = false;
  std::vector<ledgerAddr> Addresses;
  std::vector<ledgerRoute> Routes;

  // Equal ledgers encode to the same bytes.
  bool operator==(const Ledger&) const = default;
  // The plan the ledger records. A row whose texts do not read is refused: a route
  // rebuilt with another key would never be deleted, and the ledger would then be cleared.
  base::Result<windowsroute::Plan> Plan() const;
  std::string String() const;
};

Ledger LedgerOf(const Plan& p);

struct Diff {
  std::vector<Address> AddAddresses;
  std::vector<Route> AddRoutes;
  std::vector<Route> RemoveRoutes;
  std::vector<Address> RemoveAddresses;
  // Keys of the routes the installed plan names: a row among AddRoutes that already
  // exists is ours when named here, somebody else's otherwise.
  std::set<std::string> NamedRoutes;

  bool Empty() const {
    return AddAddresses.empty() && AddRoutes.empty() && RemoveRoutes.empty() && RemoveAddresses.empty();
  }
};

// Wanted against installed, by key. A route whose metric changed is added again with the
// wanted metric and keeps the installed row's adoption.
Diff Reconcile(const Plan& wanted, const Plan& installed);

// Copies the adoptions of the installed plan, and those an installation just made, onto
// the wanted plan's rows of the same keys, so that the ledger saved after it keeps them.
void KeepAdopted(Plan& wanted, const Plan& installed, const std::vector<Route>& adopted = {});

class Store {
 public:
  explicit Store(std::string path) : Path(std::move(path)) {}
  base::Result<Ledger> Load() const;
  base::Status Save(Ledger l) const;
  base::Status Clear() const;

  std::string Path;
};

inline Store NewStore(std::string path) { return Store(std::move(path)); }

// The file form: two-space indent, a final newline.
base::Result<std::string> Encode(const Ledger& l);

}  // namespace numir::windowsroute
