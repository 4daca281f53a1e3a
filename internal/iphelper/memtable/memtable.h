// An IP Helper table in memory, for tests of the error paths a real kernel will not show on
// demand: a call failing with a chosen code, a row that already exists, an address that
// stays tentative, a row that vanished before its deletion.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/net.h"
#include "internal/iphelper/iphelper.h"

namespace numir::iphelper::memtable {

struct Interface {
  uint64_t luid = 0;
  uint32_t index = 0;
  std::u16string alias;
  bool v4 = true;
  bool v6 = true;
  uint32_t mtu4 = 1500;
  uint32_t mtu6 = 1500;
  uint32_t metric4 = 0;
  uint32_t metric6 = 0;
};

class Table : public Api {
 public:
  void AddInterface(const Interface& i);
  // A row somebody else installed, appended in table order.
  void Seed(const MibIpForwardRow2& row);
  // The nth call of proc from now on (1 = the next) answers code and changes nothing.
  void FailNth(const std::string& proc, int nth, uint32_t code);
  // Every call of proc answers code.
  void FailAll(const std::string& proc, uint32_t code);
  void StayTentative(const base::IPAddr& a);

  // "Proc arg" lines, one per mutating or reading call that names a row.
  std::vector<std::string> Calls() const;
  std::vector<MibIpForwardRow2> Routes() const;
  std::vector<MibUnicastIpAddressRow> Addresses() const;
  uint32_t Mtu(uint64_t luid, uint16_t family) const;
  int Registrations() const;

  // Delivers one notification to every registration of that kind, as the system would.
  void FireInterface(uint64_t luid, uint32_t type);
  void FireRoute(uint64_t luid, uint32_t type);
  void FireAddress(uint64_t luid, uint32_t type);
  // A notification without a row (the system's initial one), to every registration.
  void FireWithoutRow(uint32_t type);

  void InitializeIpForwardEntry(MibIpForwardRow2* row) override;
  uint32_t CreateIpForwardEntry2(const MibIpForwardRow2* row) override;
  uint32_t SetIpForwardEntry2(const MibIpForwardRow2* row) override;
  uint32_t DeleteIpForwardEntry2(const MibIpForwardRow2* row) override;
  uint32_t GetIpForwardEntry2(MibIpForwardRow2* row) override;
  uint32_t GetIpForwardTable2(uint16_t family, std::vector<MibIpForwardRow2>* table) override;
  uint32_t GetBestRoute2(const uint64_t* luid, uint32_t index, const SockaddrInet* source,
                         const SockaddrInet* dest, uint32_t options, MibIpForwardRow2* best,
                         SockaddrInet* best_source) override;
  void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row) override;
  uint32_t CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) override;
  uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) override;
  uint32_t GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row) override;
  uint32_t ConvertInterfaceAliasToLuid(const char16_t* alias, uint64_t* luid) override;
  uint32_t ConvertInterfaceLuidToIndex(const uint64_t* luid, uint32_t* index) override;
  void InitializeIpInterfaceEntry(MibIpInterfaceRow* row) override;
  uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row) override;
  uint32_t SetIpInterfaceEntry(MibIpInterfaceRow* row) override;
  uint32_t NotifyIpInterfaceChange(uint16_t family, InterfaceChangeCallback cb, void* context, bool initial,
                                   Handle* handle) override;
  uint32_t NotifyRouteChange2(uint16_t family, RouteChangeCallback cb, void* context, bool initial,
                              Handle* handle) override;
  uint32_t NotifyUnicastIpAddressChange(uint16_t family, AddressChangeCallback cb, void* context, bool initial,
                                        Handle* handle) override;
  uint32_t CancelMibChangeNotify2(Handle handle) override;

 private:
  struct Registration {
    int kind = 0;  // 0 interface, 1 route, 2 address
    void* cb = nullptr;
    void* context = nullptr;
  };
  // Counts the call; the code of a fault due now, else 0.
  uint32_t Enter(const std::string& proc, const std::string& arg);
  const Interface* Find(uint64_t luid) const;
  int FindRoute(const MibIpForwardRow2& row) const;
  int FindAddress(const MibUnicastIpAddressRow& row) const;
  uint32_t Register(int kind, void* cb, void* context, Handle* handle);
  void Fire(int kind, uint64_t luid, uint32_t type, bool row = true);

  mutable std::mutex mu_;
  std::vector<Interface> interfaces_;
  std::vector<MibIpForwardRow2> routes_;
  std::vector<MibUnicastIpAddressRow> addresses_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::map<int, uint32_t>> faults_;
  std::map<std::string, uint32_t> always_;
  std::set<std::string> tentative_;
  std::vector<std::string> log_;
  std::map<uintptr_t, Registration> regs_;
  uintptr_t next_handle_ = 1;
  // Held while callbacks run, so a cancellation waits for one in flight.
  std::mutex fire_mu_;
};

}  // namespace numir::iphelper::memtable
