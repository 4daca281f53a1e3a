#include <map>
#include <memory>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/durable/durable.h"
#include "internal/pathplan/memory.h"
#include "mobile/core.h"
#include "mobile/internal.h"

namespace numir::mobile {

namespace {

std::mutex plan_cache_mu;
std::map<std::string, std::shared_ptr<pathplan::Memory>, std::less<>> plan_cache;
std::mutex plan_save_mu;

}  // namespace

std::shared_ptr<pathplan::Memory> Client::planMemoryFor() {
  const std::string& dir = core::Dir(*c_);
  // Held throughout, so that concurrent first uses of one directory read the file once.
  std::lock_guard g(plan_cache_mu);
  if (auto it = plan_cache.find(dir); it != plan_cache.end()) return it->second;
  auto mem = std::make_shared<pathplan::Memory>(core::RecoverySalt(*c_));
  if (auto text = base::ReadFile(base::Join(dir, kPlanFile))) mem->Unmarshal(*text);
  mem->Prune(clock_->Now());
  plan_cache.emplace(dir, mem);
  return mem;
}

std::shared_ptr<pathplan::Memory> Client::heldPlanMemory() {
  const std::string& dir = core::Dir(*c_);
  {
    std::lock_guard g(plan_cache_mu);
    if (auto it = plan_cache.find(dir); it != plan_cache.end()) return it->second;
  }
  auto mem = std::make_shared<pathplan::Memory>();
  if (auto text = base::ReadFile(base::Join(dir, kPlanFile))) mem->Unmarshal(*text);
  return mem;
}

// The file is replaced durably (a torn file would make the loader drop the whole
// memory), and a save that fails leaves the memory marked changed, so the next save
// writes it again.
void Client::persistPlan(pathplan::Memory& mem) {
  std::lock_guard g(plan_save_mu);
  if (!mem.Dirty()) return;
  auto st = durable::WriteFile(base::Join(core::Dir(*c_), kPlanFile), mem.Marshal(), 0600);
  if (!st) {
    mem.MarkDirty();
    core::Log(*c_, "pathplan: memory not saved: " + st.error().message());
  }
}

std::string epochToken(std::string_view salt, std::string_view identity) {
  if (identity.empty()) return "";
  std::string msg = "numir.pathplan.epoch";
  msg.push_back('\0');
  msg += identity;
  auto mac = base::HmacSha256(base::AsBytes(salt), base::AsBytes(msg));
  return base::HexEncode(std::span<const uint8_t>(mac.data(), mac.size())).substr(0, 12);
}

std::string planNetKey(std::string_view salt, std::string_view identity, const pathv2::NetFacts& facts) {
  pathv2::NetworkKey key = facts.Key(base::AsBytes(salt));
  std::string text = key.String();
  const bool coarse = (key.Transport == "wifi" && key.WifiHash.empty()) ||
                      (key.Transport == "cellular" && key.Operator.empty());
  if (coarse) {
    if (std::string token = epochToken(salt, identity); !token.empty()) return text + ";att=" + token;
  }
  return text;
}

}  // namespace numir::mobile
