#include "internal/pathplan/memory.h"

#include <algorithm>
#include <optional>

#include "internal/pathplan/profile.h"

namespace numir::pathplan {
namespace {

struct MemFile {
  int64_t V = 0;
  // Absent and null both leave this empty; null records inside are dropped on load.
  std::optional<std::map<std::string, std::optional<NetMem>>> Nets;

  static constexpr std::string_view kJsonName = "memFile";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("v", &MemFile::V), Field("nets", &MemFile::Nets)};
  }
};


}  // namespace

std::shared_ptr<Memory> NewMemory(std::string salt) { return std::make_shared<Memory>(std::move(salt)); }

bool Memory::AttachmentScoped(std::string_view key) { return key.find(";att=") != std::string_view::npos; }

bool Memory::CoarseBase(std::string_view key) {
  if (AttachmentScoped(key)) return false;
  bool typed = false, identified = false;
  size_t start = 0;
  while (true) {
    size_t cut = key.find(';', start);
    std::string_view part = key.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (part == "t=wifi" || part == "t=cellular") typed = true;
    if (part.starts_with("w=") || part.starts_with("op=")) identified = true;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return typed && !identified;
}

int64_t Memory::VerdictTTL(std::string_view verdict_key) {
  if (verdict_key.starts_with("p:") && ProfileOf(verdict_key.substr(2), true).Rank == 10) {
    return kDeadTTLRank10Ms;
  }
  return kDeadTTLMs;
}

NetView Memory::View(std::string_view key, std::string_view epoch, base::Time now) const {
  const int64_t now_ms = now.UnixMilli();
  const int64_t limit = now_ms + kFutureSlackMs;
  NetView v;
  v.Key = std::string(key);
  v.Epoch = std::string(epoch);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = nets_.find(v.Key);
  if (it == nets_.end()) return v;
  const NetMem& n = it->second;
  for (const auto& [vk, vd] : n.Verdicts) {
    if (vd.At > limit) continue;
    if (vd.State == "dead") {
      if (now_ms - vd.At < VerdictTTL(vk)) {
        v.Dead[vk] = !epoch.empty() && vd.Epoch == epoch;
        v.DeadAt[vk] = vd.At;
      }
    } else if (vd.State == "alive") {
      if (now_ms - vd.At < kAliveTTLMs) v.Alive.insert(vk);
    }
  }
  for (const auto& [id, h] : n.Holds) {
    if (h.LastFail > limit) continue;
    v.Holds[id] = HoldView{h.Until, h.LastFail, h.N, h.Why, h.Epoch, h.Recent, h.RecheckUntil};
  }
  if (!n.LKG.empty() && n.LKGAt <= limit && now_ms - n.LKGAt < kLKGTTLMs) {
    v.LKG = n.LKG;
    v.LKGAt = n.LKGAt;
    v.LKGEpoch = n.LKGEpoch;
  }
  v.RestrictedRecent = n.Restricted > 0 && n.Restricted <= limit && !epoch.empty() &&
                       epoch == n.RestrictedEpoch && now_ms - n.Restricted < kRestrictedWindowMs;
  return v;
}

int Memory::Forgive(std::string_view key, const std::vector<std::string>& rung_ids, base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = nets_.find(std::string(key));
  if (it == nets_.end()) return 0;
  int deleted = 0;
  for (const std::string& id : rung_ids) deleted += static_cast<int>(it->second.Holds.erase(id));
  if (deleted > 0) {
    it->second.Seen = now.UnixMilli();
    dirty_ = true;
  }
  return deleted;
}

void Memory::Restricted(std::string_view key, std::string_view epoch, base::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now_ms = now.UnixMilli();
  NetMem& n = Net(std::string(key), now_ms);
  n.Restricted = now_ms;
  n.RestrictedEpoch = std::string(epoch);
  dirty_ = true;
}

NetMem& Memory::Net(const std::string& key, int64_t now_ms) {
  auto [it, created] = nets_.try_emplace(key);
  it->second.Seen = now_ms;
  if (created) {
    Evict(key);
    it = nets_.find(key);  // the kept key survives eviction
  }
  return it->second;
}

void Memory::Evict(const std::string& keep) {
  if (nets_.size() <= kNetworkCap) return;
  struct Entry {
    bool att;
    int64_t seen;
    const std::string* key;
  };
  std::vector<Entry> order;
  for (const auto& [k, n] : nets_) {
    if (k != keep) order.push_back({AttachmentScoped(k), n.Seen, &k});
  }
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.att != b.att) return a.att;
    if (a.seen != b.seen) return a.seen < b.seen;
    return *a.key < *b.key;
  });
  std::vector<std::string> doomed;
  size_t excess = nets_.size() - kNetworkCap;
  for (size_t i = 0; i < excess && i < order.size(); i++) doomed.push_back(*order[i].key);
  for (const std::string& k : doomed) {
    nets_.erase(k);
    dirty_ = true;
  }
}

void Memory::DropFuture(NetMem& n, int64_t now_ms) {
  const int64_t limit = now_ms + kFutureSlackMs;
  for (auto it = n.Verdicts.begin(); it != n.Verdicts.end();) {
    if (it->second.At > limit) {
      it = n.Verdicts.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
  for (auto it = n.Holds.begin(); it != n.Holds.end();) {
    if (it->second.LastFail > limit) {
      it = n.Holds.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
  if (n.LKGAt > limit) {
    n.LKG.clear();
    n.LKGAt = 0;
    n.LKGEpoch.clear();
    dirty_ = true;
  }
  if (n.Restricted > limit) {
    n.Restricted = 0;
    n.RestrictedEpoch.clear();
    dirty_ = true;
  }
  if (n.Seen > limit) {
    n.Seen = now_ms;
    dirty_ = true;
  }
}

void Memory::Prune(base::Time now) {
  const int64_t now_ms = now.UnixMilli();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = nets_.begin(); it != nets_.end();) {
    NetMem& n = it->second;
    DropFuture(n, now_ms);
    if ((AttachmentScoped(it->first) || CoarseBase(it->first)) && now_ms - n.Seen > kHorizonMs) {
      it = nets_.erase(it);
      dirty_ = true;
      continue;
    }
    for (auto h = n.Holds.begin(); h != n.Holds.end();) {
      if (now_ms - h->second.Until > kHorizonMs) {
        h = n.Holds.erase(h);
        dirty_ = true;
      } else {
        ++h;
      }
    }
    for (auto v = n.Verdicts.begin(); v != n.Verdicts.end();) {
      int64_t ttl = v->second.State == "alive" ? kAliveTTLMs : kPruneOtherTTLMs;
      if (now_ms - v->second.At > ttl) {
        v = n.Verdicts.erase(v);
        dirty_ = true;
      } else {
        ++v;
      }
    }
    ++it;
  }
}

bool Memory::Dirty() {
  std::lock_guard<std::mutex> lock(mu_);
  bool d = dirty_;
  dirty_ = false;
  return d;
}

void Memory::MarkDirty() {
  std::lock_guard<std::mutex> lock(mu_);
  dirty_ = true;
}

std::string Memory::Marshal() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "{\"v\":1,\"nets\":";
  base::json::Encoder e;
  // These records hold only texts and integers: encoding cannot fail.
  (void)base::json::EncodeTo(e, nets_);
  out += e.out;
  out.push_back('}');
  return out;
}

namespace {

// Stamps no clock writes (before the epoch, past year 9999) cannot be aged: the arithmetic
// on them overflows, and a dead verdict stamped at the minimum would never expire. What
// carries one is dropped; a network seen at such a time goes whole.
bool saneStamps(NetMem& n) {
  if (!base::SaneStampMilli(n.Seen)) return false;
  std::erase_if(n.Verdicts, [](const auto& kv) { return !base::SaneStampMilli(kv.second.At); });
  for (auto& [id, h] : n.Holds) std::erase_if(h.Recent, [](int64_t at) { return !base::SaneStampMilli(at); });
  std::erase_if(n.Holds, [](const auto& kv) {
    const Hold& h = kv.second;
    return !base::SaneStampMilli(h.Until) || !base::SaneStampMilli(h.LastFail) || !base::SaneStampMilli(h.RecheckUntil);
  });
  if (!base::SaneStampMilli(n.LKGAt)) {
    n.LKG.clear();
    n.LKGAt = 0;
    n.LKGEpoch.clear();
  }
  if (!base::SaneStampMilli(n.Restricted)) {
    n.Restricted = 0;
    n.RestrictedEpoch.clear();
  }
  return true;
}

}  // namespace

void Memory::Unmarshal(std::string_view data) {
  MemFile f;
  if (!base::json::Unmarshal(data, f)) return;
  if (f.V != 1 || !f.Nets) return;
  std::map<std::string, NetMem> nets;
  for (auto& [k, n] : *f.Nets) {
    if (n && saneStamps(*n)) nets.emplace(k, std::move(*n));
  }
  std::lock_guard<std::mutex> lock(mu_);
  nets_ = std::move(nets);
  Evict("");
}

std::map<std::string, NetMem> Memory::NetsForTesting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nets_;
}

}  // namespace numir::pathplan
