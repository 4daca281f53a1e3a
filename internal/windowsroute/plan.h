// The route plan: the addresses the tunnel adapter carries, the routes into the tunnel and
// the host routes (pins) that keep the service's own endpoints on the physical path. Pure
// data; building one touches nothing, and refuses every shape that would leak or blackhole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/net.h"
#include "internal/splitcore/plan.h"
#include "internal/splitcore/prefix.h"

namespace numir::windowsroute {

inline constexpr int64_t kDefaultMaxRoutes = 12288;

struct Hop {
  uint64_t LUID = 0;  // 0: no hop
  uint32_t Index = 0;
  base::IPAddr NextHop;  // none: on-link

  bool Valid() const { return LUID != 0; }
  std::string String() const;
};

struct Address {
  uint64_t LUID = 0;
  uint32_t Index = 0;
  base::IPPrefix Prefix;
  std::string Reason;

  std::string Key() const;
  std::string String() const;
};

struct Route {
  uint64_t LUID = 0;
  uint32_t Index = 0;
  base::IPPrefix Dest;
  base::IPAddr NextHop;  // none: on-link
  uint32_t Metric = 0;
  std::string Reason;
  // Set when the row belonged to somebody else and was overwritten: its metric before.
  // Retracting the row puts that metric back instead of deleting the row.
  std::optional<uint32_t> Adopted;

  std::string Key() const;
  std::string String() const;
};

struct PlanMeta {
  std::string Mode;
  uint64_t TunnelLUID = 0;
  int64_t Addresses = 0;
  int64_t Routes = 0;
  int64_t TunnelRows = 0;
  int64_t PinRows = 0;
  int64_t DirectPrefixes = 0;
  bool V4 = false;
  bool V6 = false;
  bool Scoped = false;
  bool CarriesAll = false;
  bool V6Withheld = false;
  std::string Digest;
  std::string Explanation;

  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("mode", &PlanMeta::Mode),
                      Field("tunnelLuid", &PlanMeta::TunnelLUID),
                      Field("addresses", &PlanMeta::Addresses),
                      Field("routes", &PlanMeta::Routes),
                      Field("tunnelRows", &PlanMeta::TunnelRows),
                      Field("pinRows", &PlanMeta::PinRows),
                      Field("directPrefixes", &PlanMeta::DirectPrefixes),
                      Field("v4", &PlanMeta::V4),
                      Field("v6", &PlanMeta::V6),
                      Field("scoped", &PlanMeta::Scoped),
                      Field("carriesAll", &PlanMeta::CarriesAll),
                      Field("v6Withheld", &PlanMeta::V6Withheld),
                      Field("digest", &PlanMeta::Digest),
                      Field("explanation", &PlanMeta::Explanation, base::json::OmitEmpty)};
  }
};

struct Plan {
  std::vector<Address> Addresses;
  std::vector<Route> Routes;
  PlanMeta Meta;

  std::string Digest() const;
  std::string String() const;
  bool Empty() const { return Addresses.empty() && Routes.empty(); }
  bool Protects() const { return !Meta.Scoped && Meta.CarriesAll; }
};

struct Input {
  uint64_t TunnelLUID = 0;
  uint32_t TunnelIndex = 0;
  std::vector<base::IPPrefix> Inner;
  splitcore::Plan Split;
  Hop V4Hop;
  Hop V6Hop;
  std::vector<base::IPAddr> Pins;
  int64_t MaxRoutes = 0;  // 0: kDefaultMaxRoutes
};

base::Result<Plan> Build(const Input& in);
base::Result<Plan> LabHostRoute(const base::IPAddr& dest, const base::IPPrefix& inner, uint64_t tunnel_luid,
                                uint32_t tunnel_index);

// Helpers shared by the ledger and the installation.
base::Result<base::IPPrefix> prefixOf(const splitcore::Prefix& p);
void sortRoutes(std::vector<Route>& routes);
void sortAddresses(std::vector<Address>& addrs);
std::string family(const base::IPAddr& a);  // "IPv4" for IPv4 or none, else "IPv6"
std::string familyName(bool v6);
// Whether the IPv4 prefixes together cover 0.0.0.0 to 255.255.255.255.
bool coversV4Space(const std::vector<base::IPPrefix>& prefixes);

}  // namespace numir::windowsroute
