// The single owner of the machine's fail-closed filtering state: the intent last applied, its
// compiled set and result, every change of the intent as one compile and one apply, and the
// status that compares the recorded set with what the engine really has.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/windowswfp/engine.h"
#include "internal/windowswfp/intent.h"
#include "internal/windowswfp/reconcile.h"
#include "internal/windowswfp/rules.h"

namespace numir::windowswfp {

struct Status {
  std::string State;
  bool Protecting = false;
  std::string Session;
  int64_t Rules = 0;
  int64_t Installed = 0;
  std::string Digest;
  bool Scoped = false;
  std::string PolicySource;
  std::string PolicyRevision;
  std::string PolicyMode;
  int64_t DirectPrefixes = 0;
  uint64_t TunnelLUID = 0;
  int64_t NodeEndpoints = 0;
  int64_t Bootstrap = 0;
  bool AllowLAN = false;
  std::string LastApply;
  std::string Drift;
};

// Whether the listed filters hold the machine closed: each of the four ALE layers carries our
// unconditional block-all filter with its exact text, weight, action, layer and sublayer. A
// recorded set proves nothing about what is installed.
bool InstalledProtects(const std::vector<Installed>& installed);

class Guard {
 public:
  // The clock times DisableProtection; the system clock when absent.
  explicit Guard(Engine* eng, base::Clock* clock = nullptr) : eng_(eng), clock_(clock) {}

  Applied Apply(const Intent& intent);
  Intent intent();
  windowswfp::Set set();
  Applied UpdatePolicy(const PolicyView& policy);
  Applied SetTunnel(uint64_t luid);
  Applied SetNodeEndpoints(const std::vector<Endpoint>& endpoints);
  Applied SetAllowLAN(bool allow);
  // Both in one transaction: no commit holds the one without the other.
  Applied SetNodeEndpointsAndLAN(const std::vector<Endpoint>& endpoints, bool allow);
  Applied Repair();
  Applied DisableProtection();
  Removed RemoveAllNumirFilters();
  base::Result<windowswfp::Diff> Drift();
  windowswfp::Status Status();
  // Whether the engine's filters protect the machine now, read afresh.
  base::Result<bool> Protected();

 private:
  Applied lockedApply(const Intent& intent, const windowswfp::Set& set);
  Applied reapply(const char* op, const std::function<void(Intent&)>& change);

  std::mutex mu_;
  Engine* eng_;
  base::Clock* clock_;
  Intent intent_;
  windowswfp::Set set_;
  std::string set_digest_;  // set_'s, taken when it is installed: a status read does not hash it again
  ApplyResult last_;
  bool armed_ = false;
};

}  // namespace numir::windowswfp
