// IP Helper as the route and watch code calls it: the platform's row layouts mirrored, and
// the procedures behind one table. Windows binds the table to iphlpapi.dll in the system
// directory; Linux binds it to rtnetlink in a network namespace, so the callers' logic runs
// against a real kernel; tests also have an in-memory table with faults (memtable/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"

namespace numir::iphelper {

inline constexpr uint16_t kAfUnspec = 0;
inline constexpr uint16_t kAfInet = 2;
inline constexpr uint16_t kAfInet6 = 23;

// Windows error codes the callers tell apart.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;

// MIB_NOTIFICATION_TYPE.
inline constexpr uint32_t kMibParameterNotification = 0;
inline constexpr uint32_t kMibAddInstance = 1;
inline constexpr uint32_t kMibDeleteInstance = 2;

// NL_DAD_STATE.
inline constexpr uint32_t kDadInvalid = 0;
inline constexpr uint32_t kDadTentative = 1;
inline constexpr uint32_t kDadDuplicate = 2;
inline constexpr uint32_t kDadDeprecated = 3;
inline constexpr uint32_t kDadPreferred = 4;

inline constexpr uint32_t kProtoNetmgmt = 3;  // MIB_IPPROTO_NETMGMT
inline constexpr uint32_t kOriginManual = 1;  // IpPrefixOriginManual, IpSuffixOriginManual
inline constexpr uint32_t kInfinite = 0xffffffffu;

// SOCKADDR_INET: the IPv4 and IPv6 socket addresses over one another.
struct SockaddrInet {
  uint16_t si_family = 0;
  uint16_t port = 0;  // network order
  union {
    struct {
      uint8_t addr[4];
      uint8_t zero[8];
    } v4;
    struct {
      uint32_t flowinfo;
      uint8_t addr[16];
      uint32_t scope_id;
    } v6;
  } u{};
};
static_assert(sizeof(SockaddrInet) == 28);

struct IpAddressPrefix {
  SockaddrInet Prefix;
  uint8_t PrefixLength = 0;
};

struct MibIpForwardRow2 {
  uint64_t InterfaceLuid = 0;
  uint32_t InterfaceIndex = 0;
  IpAddressPrefix DestinationPrefix;
  SockaddrInet NextHop;
  uint8_t SitePrefixLength = 0;
  uint32_t ValidLifetime = 0;
  uint32_t PreferredLifetime = 0;
  uint32_t Metric = 0;
  uint32_t Protocol = 0;
  uint8_t Loopback = 0;
  uint8_t AutoconfigureAddress = 0;
  uint8_t Publish = 0;
  uint8_t Immortal = 0;
  uint32_t Age = 0;
  uint32_t Origin = 0;
};
static_assert(sizeof(MibIpForwardRow2) == 104);

struct MibUnicastIpAddressRow {
  SockaddrInet Address;
  uint64_t InterfaceLuid = 0;
  uint32_t InterfaceIndex = 0;
  uint32_t PrefixOrigin = 0;
  uint32_t SuffixOrigin = 0;
  uint32_t ValidLifetime = 0;
  uint32_t PreferredLifetime = 0;
  uint8_t OnLinkPrefixLength = 0;
  uint8_t SkipAsSource = 0;
  uint32_t DadState = 0;
  uint32_t ScopeId = 0;
  int64_t CreationTimeStamp = 0;
};
static_assert(sizeof(MibUnicastIpAddressRow) == 80);

struct MibIpInterfaceRow {
  uint16_t Family = 0;
  uint64_t InterfaceLuid = 0;
  uint32_t InterfaceIndex = 0;
  uint32_t MaxReassemblySize = 0;
  uint64_t InterfaceIdentifier = 0;
  uint32_t MinRouterAdvertisementInterval = 0;
  uint32_t MaxRouterAdvertisementInterval = 0;
  uint8_t AdvertisingEnabled = 0;
  uint8_t ForwardingEnabled = 0;
  uint8_t WeakHostSend = 0;
  uint8_t WeakHostReceive = 0;
  uint8_t UseAutomaticMetric = 0;
  uint8_t UseNeighborUnreachabilityDetection = 0;
  uint8_t ManagedAddressConfigurationSupported = 0;
  uint8_t OtherStatefulConfigurationSupported = 0;
  uint8_t AdvertiseDefaultRoute = 0;
  uint32_t RouterDiscoveryBehavior = 0;
  uint32_t DadTransmits = 0;
  uint32_t BaseReachableTime = 0;
  uint32_t RetransmitTime = 0;
  uint32_t PathMtuDiscoveryTimeout = 0;
  uint32_t LinkLocalAddressBehavior = 0;
  uint32_t LinkLocalAddressTimeout = 0;
  uint32_t ZoneIndices[16] = {};
  uint32_t SitePrefixLength = 0;
  uint32_t Metric = 0;
  uint32_t NlMtu = 0;
  uint8_t Connected = 0;
  uint8_t SupportsWakeUpPatterns = 0;
  uint8_t SupportsNeighborDiscovery = 0;
  uint8_t SupportsRouterDiscovery = 0;
  uint32_t ReachableTime = 0;
  uint8_t TransmitOffload = 0;
  uint8_t ReceiveOffload = 0;
  uint8_t DisableDefaultRoutes = 0;
};

using Handle = void*;
using InterfaceChangeCallback = void (*)(void* context, MibIpInterfaceRow* row, uint32_t type);
using RouteChangeCallback = void (*)(void* context, MibIpForwardRow2* row, uint32_t type);
using AddressChangeCallback = void (*)(void* context, MibUnicastIpAddressRow* row, uint32_t type);

// The procedures, with IP Helper's arguments and status codes (0 is success). A procedure
// the system lacks answers kErrorProcNotFound.
class Api {
 public:
  virtual ~Api() = default;
  virtual void InitializeIpForwardEntry(MibIpForwardRow2* row) = 0;
  virtual uint32_t CreateIpForwardEntry2(const MibIpForwardRow2* row) = 0;
  virtual uint32_t SetIpForwardEntry2(const MibIpForwardRow2* row) = 0;
  virtual uint32_t DeleteIpForwardEntry2(const MibIpForwardRow2* row) = 0;
  // Reads the row named by its interface, destination and next hop.
  virtual uint32_t GetIpForwardEntry2(MibIpForwardRow2* row) = 0;
  // The whole table of a family, copied out: the system's own table (FreeMibTable) is
  // released before this returns.
  virtual uint32_t GetIpForwardTable2(uint16_t family, std::vector<MibIpForwardRow2>* table) = 0;
  virtual uint32_t GetBestRoute2(const uint64_t* luid, uint32_t index, const SockaddrInet* source,
                                 const SockaddrInet* dest, uint32_t options, MibIpForwardRow2* best,
                                 SockaddrInet* best_source) = 0;
  virtual void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row) = 0;
  virtual uint32_t CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) = 0;
  virtual uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) = 0;
  virtual uint32_t GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row) = 0;
  virtual uint32_t ConvertInterfaceAliasToLuid(const char16_t* alias, uint64_t* luid) = 0;
  virtual uint32_t ConvertInterfaceLuidToIndex(const uint64_t* luid, uint32_t* index) = 0;
  virtual void InitializeIpInterfaceEntry(MibIpInterfaceRow* row) = 0;
  virtual uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row) = 0;
  virtual uint32_t SetIpInterfaceEntry(MibIpInterfaceRow* row) = 0;
  virtual uint32_t NotifyIpInterfaceChange(uint16_t family, InterfaceChangeCallback cb, void* context,
                                           bool initial, Handle* handle) = 0;
  virtual uint32_t NotifyRouteChange2(uint16_t family, RouteChangeCallback cb, void* context, bool initial,
                                      Handle* handle) = 0;
  virtual uint32_t NotifyUnicastIpAddressChange(uint16_t family, AddressChangeCallback cb, void* context,
                                                bool initial, Handle* handle) = 0;
  // Returns once no callback of the registration runs or will run.
  virtual uint32_t CancelMibChangeNotify2(Handle handle) = 0;
};

// The system's procedures: iphlpapi.dll on Windows, rtnetlink in the process's own network
// namespace on Linux.
Api& System();

// Linux only: the procedures inside the named network namespace ("ip netns" name).
base::Result<std::unique_ptr<Api>> OpenNamespace(std::string_view name);

// An error for a Windows status code: the system's message, carrying the code.
base::Error WinError(uint32_t code);

// The values InitializeIpForwardEntry, InitializeUnicastIpAddressEntry and
// InitializeIpInterfaceEntry give, for the bindings that have no system to ask.
void DefaultForwardRow(MibIpForwardRow2* row);
void DefaultAddressRow(MibUnicastIpAddressRow* row);
void DefaultInterfaceRow(MibIpInterfaceRow* row);

// Socket addresses and IP addresses.
SockaddrInet SockaddrOf(const base::IPAddr& a);
base::IPAddr AddrOf(const SockaddrInet& s);

}  // namespace numir::iphelper
