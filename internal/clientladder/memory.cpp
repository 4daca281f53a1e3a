#include "internal/clientladder/memory.h"

#include <algorithm>
#include <cmath>

#include "internal/base/crypto.h"

namespace numir::clientladder {

double Unit(std::string_view label, int64_t n) {
  base::Sha256Hasher h;
  static constexpr std::string_view kDomain = "numir.recovery.v1";
  const uint8_t zero = 0;
  const uint32_t low = uint32_t(uint64_t(n));
  const uint8_t count[4] = {uint8_t(low >> 24), uint8_t(low >> 16), uint8_t(low >> 8), uint8_t(low)};
  h.Write(base::ByteView(reinterpret_cast<const uint8_t*>(kDomain.data()), kDomain.size()));
  h.Write(base::ByteView(&zero, 1));
  h.Write(base::ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  h.Write(base::ByteView(&zero, 1));
  h.Write(base::ByteView(count, 4));
  base::Sha256Digest d = h.Sum();
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | d[i];
  return std::ldexp(double(v >> 11), -53);
}

int64_t AddJitter(int64_t base, double unit) { return base + int64_t(0.25 * double(base) * unit); }

int64_t Memory::CooldownMs(const std::string& key, int64_t n) const {
  int64_t base = 30000;
  for (int64_t i = 1; i < n && base < 300000; i++) base *= 2;
  base = std::min<int64_t>(base, 300000);
  return AddJitter(base, Unit(salt_ + "|" + key, n));
}

int64_t DelayMs(int64_t attempt, std::string_view label) {
  if (attempt < 2) return 0;
  int64_t base = 500;
  for (int64_t i = 2; i < attempt && base < 30000; i++) base *= 2;
  base = std::min<int64_t>(base, 30000);
  return AddJitter(base, Unit(label, attempt));
}

int64_t DormantMs(int64_t attempt, std::string_view label) {
  static constexpr int64_t kTable[] = {15000, 30000, 60000, 120000};
  int64_t pos = std::clamp<int64_t>(attempt - 3, 0, 3);
  return AddJitter(kTable[pos], Unit(std::string(label) + "|dormant", attempt));
}

int64_t Memory::Fail(const Candidate& c, int64_t now, std::string reason) {
  std::lock_guard g(mu_);
  const std::string key = c.Key();
  Record& r = records_[key];
  r.failures++;
  r.reason = std::move(reason);
  r.held_until = now + CooldownMs(key, r.failures);
  return r.held_until;
}

void Memory::Succeed(const Candidate& c) {
  std::lock_guard g(mu_);
  records_.erase(c.Key());
}

bool Memory::HeldLocked(const std::string& key, int64_t now, int64_t* until) const {
  auto it = records_.find(key);
  if (it == records_.end() || now >= it->second.held_until) return false;
  *until = it->second.held_until;
  return true;
}

std::pair<int64_t, bool> Memory::HeldUntil(const Candidate& c, int64_t now) {
  std::lock_guard g(mu_);
  int64_t until = 0;
  if (HeldLocked(c.Key(), now, &until)) return {until, true};
  return {0, false};
}

int64_t Memory::Consecutive(const Candidate& c) {
  std::lock_guard g(mu_);
  auto it = records_.find(c.Key());
  return it == records_.end() ? 0 : it->second.failures;
}

void Memory::Forget() {
  std::lock_guard g(mu_);
  records_.clear();
}

std::pair<int64_t, bool> Memory::Choose(const std::vector<Candidate>& cs, int64_t now) {
  std::lock_guard g(mu_);
  if (cs.empty()) return {-1, false};
  int64_t best = -1, best_until = 0;
  for (size_t i = 0; i < cs.size(); i++) {
    int64_t until = 0;
    if (!HeldLocked(cs[i].Key(), now, &until)) return {int64_t(i), false};
    if (best < 0 || until < best_until) {
      best = int64_t(i);
      best_until = until;
    }
  }
  return {best, true};
}

std::vector<int64_t> Memory::Order(const std::vector<Candidate>& cs, int64_t now) {
  std::lock_guard g(mu_);
  std::vector<int64_t> free;
  std::vector<std::pair<int64_t, int64_t>> held;  // (until, index)
  for (size_t i = 0; i < cs.size(); i++) {
    int64_t until = 0;
    if (HeldLocked(cs[i].Key(), now, &until)) {
      held.emplace_back(until, int64_t(i));
    } else {
      free.push_back(int64_t(i));
    }
  }
  std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& h : held) free.push_back(h.second);
  return free;
}

}  // namespace numir::clientladder
