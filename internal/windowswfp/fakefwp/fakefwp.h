// An in-memory filtering platform behind the same fwpuclnt table the engine calls: every
// record is deep-copied as it is received, transactions, session lifetimes, persistence across
// a simulated reboot, enumeration pages and memory accounting behave as documented, and a
// classifier arbitrates the installed filters by sublayer and weight.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/windowswfp/guid.h"
#include "internal/windowswfp/reconcile.h"
#include "internal/windowswfp/wfp_abi.h"

namespace numir::windowswfp::fakefwp {

struct FakeCond {
  GUID Field;
  uint32_t Match = 0;
  uint32_t Type = 0;
  uint64_t Num = 0;                 // integers, and a v4 address
  uint32_t Mask = 0;                // v4 mask, or v6 prefix length
  std::array<uint8_t, 16> Addr{};   // v6 address
  std::vector<uint8_t> Blob;
};

struct FakeFilter {
  uint64_t ID = 0;
  GUID Key;
  std::string Name;
  std::string Description;
  uint32_t Flags = 0;
  std::optional<GUID> Provider;
  GUID Layer;
  GUID SubLayer;
  uint32_t WeightType = 0;
  uint64_t Weight = 0;
  // Listed as the effective weight only, as the platform does for weights it assigned.
  bool EffectiveOnly = false;
  std::vector<FakeCond> Conds;
  uint32_t Action = 0;
  uint64_t Owner = 0;  // the dynamic session that added it; 0 when it outlives sessions
};

struct FakeSubLayer {
  GUID Key;
  std::string Name;
  std::string Description;
  uint16_t Flags = 0;
  std::optional<GUID> Provider;
  uint16_t Weight = 0;
  uint64_t Owner = 0;
  // Order of creation: of two sublayers of one weight the older is arbitrated first here (the
  // platform leaves that order open).
  uint64_t Seq = 0;
};

struct FakeProvider {
  GUID Key;
  std::string Name;
  std::string Description;
  uint32_t Flags = 0;
  std::string Service;
  uint64_t Owner = 0;
};

struct FakeVerdict {
  bool Permitted = true;
  bool Matched = false;
  std::string By;  // the deciding filter's name
};

// Result code the stand-in gives a persistent object that names a non-persistent one.
inline constexpr uint32_t kLifetimeMismatch = 0x80320016;

// One platform per test; while it lives, Api() dispatches to it.
class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  static const abi::FwpApi* Api();

  // Fails the nth call (from 1) of the named function, or of any function when the name is
  // empty, with the code.
  void FailCall(std::string name, int nth, uint32_t code);
  // Kills the current process just before its nth call from now (from 1): its sessions end,
  // its transaction is aborted, and every later call on their handles fails.
  void KillAtCall(int nth);
  void KillProcess(int pid);
  // Sessions opened from now on belong to this process.
  void SetProcess(int pid);
  // The machine restarts: sessions end, only persistent objects and boot-time filters stay,
  // and only boot-time filters are enforced until StartBFE.
  void Reboot();
  void StartBFE();
  // Every call moves the clock on by the step, so that durations measured around calls show
  // which calls they cover.
  void SetClock(base::ManualClock* clock, base::Duration step);
  // Called after each committed transaction with the committed filters and sublayers, outside
  // the platform's lock and one call at a time; empty: nothing is called.
  using CommitHook = std::function<void(const std::vector<FakeFilter>&, const std::vector<FakeSubLayer>&)>;
  void OnCommit(CommitHook hook);
  // Calls made so far, by function name, in order.
  std::vector<std::string> CallLog() const;
  void ClearCallLog();

  void AddForeignProvider(const GUID& key, const std::string& name, bool persistent);
  void AddForeignSubLayer(const GUID& key, const std::string& name, uint16_t weight,
                          std::optional<GUID> provider, uint16_t flags = 1);
  uint64_t AddForeignFilter(FakeFilter f);
  // As another administrator would; false when nothing was there.
  bool DeleteFilterByKey(const GUID& key);
  void SetSubLayerForTesting(const FakeSubLayer& s);

  std::vector<FakeFilter> Filters() const;  // committed state
  std::vector<FakeSubLayer> SubLayers() const;
  std::vector<FakeProvider> Providers() const;
  std::optional<FakeSubLayer> SubLayer(const GUID& key) const;
  // Blocks of memory handed out and not given back with FwpmFreeMemory0, and the frees of
  // pointers the platform never handed out.
  size_t Outstanding() const;
  size_t BadFrees() const;
  size_t OpenEnumHandles() const;
  bool TransactionOpen() const;
  int OpenSessions() const;

  // Arbitrates the committed filters for a packet on its ALE layer, or on the transport
  // layer of its direction and family.
  FakeVerdict Classify(const Packet& p, bool transport = false) const;

  // Entry points of the table.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace numir::windowswfp::fakefwp
