/*
 * Gathers notifications into one pending burst and releases it once they have paused for quiet_,
 * or once max_ has passed since the first. Observe adds to the burst, Deadline says when it falls
 * due, and Take hands it out and clears the state for the next. All shared state is guarded by
 * mu_. The generation counter survives both Take and Reset, so it keeps rising across bursts.
 */
#include "internal/windowsnet/coalescer.h"

#include <algorithm>

#include "internal/base/format.h"

namespace numir::windowsnet {

bool Burst::HasKind(const Kind& k) const { return std::find(Kinds.begin(), Kinds.end(), k) != Kinds.end(); }

// A burst of address notifications alone does not count.
bool Burst::Significant() const {
  return HasKind(kPower) || HasKind(kRoute) || HasKind(kManual) || HasKind(kInterface);
}

bool Burst::Invalidating() const { return HasKind(kInterface) || HasKind(kPower) || HasKind(kRoute); }

// Zero stands for an unnamed interface and never matches. An anonymous burst may have touched
// another interface, so one matching LUID is not enough.
bool Burst::OnlyOn(uint64_t luid) const {
  return luid != 0 && !Anonymous && LUIDs.size() == 1 && LUIDs[0] == luid;
}

std::string Burst::String() const {
  std::string kinds;
  for (size_t i = 0; i < Kinds.size(); ++i) {
    if (i) kinds += ",";
    kinds += Kinds[i];
  }
  std::string middle;
  if (InterfaceParamsOnly) middle += " (parameters only)";
  if (!LUIDs.empty()) {
    middle += base::Sprintf(" on %d interface(s)", static_cast<int64_t>(LUIDs.size()));
    if (Anonymous) middle += " and unnamed";
  }
  return base::Sprintf("gen=%d %d notifications [%s]%s over %s%s", Generation, Count, kinds, middle,
                       Span().Round(base::Millisecond).String(),
                       Forced ? " (forced: the network is still changing)" : "");
}

Coalescer::Coalescer(base::Duration quiet, base::Duration max, base::Clock& clock)
    : quiet_(quiet), max_(max), clock_(clock) {}

uint64_t Coalescer::Observe(const Event& e) {
  // The clock is read before the lock, as the system's callbacks stamp before they get it.
  base::MonoTime at = e.At.ns == 0 ? clock_.Monotonic() : e.At;
  std::lock_guard lock(mu_);
  ++gen_;
  ++count_;
  ++kinds_[e.Kind];
  // One event other than a parameter-only interface change rules out InterfaceParamsOnly for the
  // whole burst.
  if (!(e.Kind == kInterface && e.Param)) structural_ = true;
  if (e.LUID == 0) {
    anonymous_ = true;
  } else if (!luids_.contains(e.LUID)) {
    if (luids_.size() < kMaxLUIDs) {
      luids_.insert(e.LUID);
    } else {
      // A 17th distinct LUID is not stored; the flag records that the list is incomplete.
      anonymous_ = true;
    }
  }
  if (!pending_) {
    pending_ = true;
    first_ = at;
    last_ = at;
  }
  // Threads that stamped early may get the lock late: an older stamp must not pull the
  // quiet period back and hand out a burst in the middle of a change.
  last_ = std::max(last_, at);
  return gen_;
}

uint64_t Coalescer::Generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

bool Coalescer::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::pair<base::MonoTime, bool> Coalescer::Deadline() const {
  std::lock_guard lock(mu_);
  if (!pending_) return {base::MonoTime{}, false};
  // With 750 ms quiet and 3 s maximum, events at 0 and 2.5 s give min(3.25, 3) = 3 s.
  return {std::min(last_ + quiet_, first_ + max_), true};
}

std::pair<Burst, bool> Coalescer::Take(base::MonoTime now) {
  std::lock_guard lock(mu_);
  if (!pending_) return {Burst{}, false};
  bool quiet_runs = now < last_ + quiet_;
  bool max_runs = now < first_ + max_;
  if (quiet_runs && max_runs) return {Burst{}, false};
  Burst b;
  b.Generation = gen_;
  b.Count = count_;
  b.First = first_;
  b.Last = last_;
  // Both limits still running returned above, so a running quiet period here means the maximum
  // ended the burst.
  b.Forced = quiet_runs;
  // The map and the set iterate in order, which keeps both lists sorted.
  for (const auto& [k, n] : kinds_) b.Kinds.push_back(k);
  b.LUIDs.assign(luids_.begin(), luids_.end());
  b.Anonymous = anonymous_;
  b.InterfaceParamsOnly = count_ >= 1 && !structural_;
  ResetLocked();
  return {std::move(b), true};
}

void Coalescer::Reset() {
  std::lock_guard lock(mu_);
  ResetLocked();
}

// The caller must hold mu_, which is not recursive; Take therefore calls this and not Reset.
void Coalescer::ResetLocked() {
  pending_ = false;
  count_ = 0;
  first_ = {};
  last_ = {};
  kinds_.clear();
  luids_.clear();
  anonymous_ = false;
  structural_ = false;
}

}  // namespace numir::windowsnet
