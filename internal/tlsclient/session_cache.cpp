#include <list>
#include <map>
#include <mutex>

#include "internal/tlsclient/client.h"

namespace numir::tlsclient {

namespace {
class LRUSessionCache : public SessionCache {
 public:
  explicit LRUSessionCache(size_t capacity) : cap_(capacity) {}
  std::optional<SessionState> Get(const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void Put(const std::string& key, std::optional<SessionState> s) override {
    std::lock_guard lk(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (!s || cap_ == 0) return;
    order_.emplace_front(key, std::move(*s));
    index_[key] = order_.begin();
    while (order_.size() > cap_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Entry = std::pair<std::string, SessionState>;
  std::mutex mu_;
  size_t cap_;
  std::list<Entry> order_;
  std::map<std::string, std::list<Entry>::iterator> index_;
};
}  // namespace

std::shared_ptr<SessionCache> NewLRUSessionCache(size_t capacity) {
  return std::make_shared<LRUSessionCache>(capacity);
}

}  // namespace numir::tlsclient
