#include "internal/clientflow/health.h"

#include <algorithm>

#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/clientladder/memory.h"

namespace numir::clientflow {

doorRecord& doorHealth::getLocked(std::string_view id, base::Time now) {
  if (auto it = rec_.find(id); it != rec_.end()) {
    it->second.touched = now;
    return it->second;
  }
  if (rec_.size() >= kDoorHealthRecords) {
    auto oldest = rec_.begin();
    for (auto it = rec_.begin(); it != rec_.end(); ++it) {
      if (it->second.touched.Before(oldest->second.touched)) oldest = it;
    }
    rec_.erase(oldest);
  }
  doorRecord& r = rec_[std::string(id)];
  r.touched = now;
  return r;
}

base::Duration doorHealth::holdLocked(std::string_view id, int64_t k) const {
  base::Duration base = kHoldBase;
  for (int64_t i = 1; i < k && base < kHoldMax; i++) base = base * 2;
  base = std::min(base, kHoldMax);
  const double u = clientladder::Unit(salt_ + "|" + std::string(id), k);
  return base + base::Duration(int64_t(0.25 * double(base.ns) * u));
}

base::Time doorHealth::fail(std::string_view id, base::Time now, std::string_view reason) {
  std::lock_guard<std::mutex> g(mu_);
  doorRecord& r = getLocked(id, now);
  r.consecutive++;
  r.lastFail = now;
  r.reason = std::string(reason);
  r.lastOK = base::Time();
  r.lastHandshake = base::Time();
  r.until = now.Add(holdLocked(id, r.consecutive));
  return r.until;
}

void doorHealth::succeed(std::string_view id, base::Time now) {
  std::lock_guard<std::mutex> g(mu_);
  doorRecord& r = getLocked(id, now);
  r.consecutive = 0;
  r.until = base::Time();
  r.reason.clear();
  r.lastOK = now;
  r.lastHandshake = now;
}

void doorHealth::handshook(std::string_view id, base::Time now) {
  std::lock_guard<std::mutex> g(mu_);
  doorRecord& r = getLocked(id, now);
  if (heldLocked(r, now)) return;
  r.lastHandshake = now;
}

bool doorHealth::held(std::string_view id, base::Time now) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = rec_.find(id);
  return it != rec_.end() && heldLocked(it->second, now);
}

bool doorHealth::live(std::string_view id, base::Time now) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = rec_.find(id);
  if (it == rec_.end() || heldLocked(it->second, now)) return false;
  const doorRecord& r = it->second;
  return !r.lastHandshake.IsZero() && now.Sub(r.lastHandshake) < kFreshOutcome;
}

std::vector<door::Door> doorHealth::order(const std::vector<door::Door>& doors, base::Time now) const {
  struct slot {
    const door::Door* d;
    int cls;
    base::Time until;
    size_t n;
  };
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> held_domains;
  std::vector<const doorRecord*> recs(doors.size(), nullptr);
  for (size_t i = 0; i < doors.size(); i++) {
    auto it = rec_.find(doors[i].ID);
    if (it == rec_.end()) continue;
    recs[i] = &it->second;
    if (heldLocked(it->second, now)) held_domains.push_back(failureDomain(doors[i]));
  }
  std::vector<slot> slots;
  slots.reserve(doors.size());
  for (size_t i = 0; i < doors.size(); i++) {
    slot s{&doors[i], 0, base::Time(), i};
    const doorRecord* r = recs[i];
    if (r != nullptr && heldLocked(*r, now)) {
      s.cls = 2;
      s.until = r->until;
    } else if (r != nullptr && !r->lastOK.IsZero() && now.Sub(r->lastOK) < kFreshOutcome) {
      s.cls = 0;
    } else if (std::find(held_domains.begin(), held_domains.end(), failureDomain(doors[i])) != held_domains.end()) {
      s.cls = 1;
    }
    slots.push_back(s);
  }
  std::stable_sort(slots.begin(), slots.end(), [](const slot& a, const slot& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.cls == 2 && a.until != b.until) return a.until < b.until;
    return a.n < b.n;
  });
  std::vector<door::Door> out;
  out.reserve(slots.size());
  for (const slot& s : slots) out.push_back(*s.d);
  return out;
}

int64_t doorHealth::forget() {
  std::lock_guard<std::mutex> g(mu_);
  const int64_t n = int64_t(rec_.size());
  rec_.clear();
  return n;
}

std::vector<std::string> doorHealth::heldIDs(base::Time now) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, r] : rec_) {
    if (heldLocked(r, now)) ids.push_back(id);  // the map keeps byte order
  }
  return ids;
}

bool doorHealth::record(std::string_view id, doorRecord* out) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = rec_.find(id);
  if (it == rec_.end()) return false;
  *out = it->second;
  return true;
}

size_t doorHealth::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return rec_.size();
}

std::string failureDomain(const door::Door& d) {
  if (auto ip = base::ParseAddr(d.Addr)) {
    const base::IPAddr a = ip->Is4In6() ? ip->Unmap() : *ip;
    if (auto p = a.Prefix(a.Is4() ? 24 : 48)) return p->String();
  }
  if (!d.NodeID.empty()) return "node:" + d.NodeID;
  return "addr:" + d.Addr;
}

void raceMemory::note(std::string_view id, base::Duration d) {
  if (d <= base::Duration(0)) return;
  std::lock_guard<std::mutex> g(mu_);
  rtt_ = rtt_ == base::Duration(0) ? d : base::Duration((d.ns + 2 * rtt_.ns) / 3);
  winner_ = std::string(id);
}

std::pair<base::Duration, std::string> raceMemory::read() const {
  std::lock_guard<std::mutex> g(mu_);
  return {rtt_, winner_};
}

void raceMemory::forget() {
  std::lock_guard<std::mutex> g(mu_);
  rtt_ = base::Duration(0);
  winner_.clear();
}

namespace {
std::mutex& tableMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<processMemory>, std::less<>>& table() {
  static auto* t = new std::map<std::string, std::shared_ptr<processMemory>, std::less<>>();
  return *t;
}
}  // namespace

std::shared_ptr<processMemory> memoryFor(std::string_view dir) {
  if (dir.empty()) return std::make_shared<processMemory>(std::string());
  const std::string key = base::Clean(dir);
  std::lock_guard<std::mutex> g(tableMu());
  auto& t = table();
  if (auto it = t.find(key); it != t.end()) return it->second;
  auto m = std::make_shared<processMemory>(std::string(dir));
  t.emplace(key, m);
  return m;
}

processMemory& doorMemory::held(std::string_view dir) {
  std::lock_guard<std::mutex> g(mu_);
  if (!mem_) mem_ = memoryFor(dir);
  return *mem_;
}

doorHealth& doorMemory::health(std::string_view dir) { return held(dir).door; }
raceMemory& doorMemory::race(std::string_view dir) { return held(dir).race; }

}  // namespace numir::clientflow
