#include "internal/awgdevice/index_table.h"

#include <mutex>
#include <span>

#include "internal/base/crypto.h"

namespace numir::awgdevice {

uint32_t IndexTable::New(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock g(mu_);
  for (;;) {
    uint32_t idx;
    base::RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&idx), 4));
    if (idx == 0 || slots_.count(idx)) continue;
    slots_[idx] = Slot{peer, keypair};
    return idx;
  }
}

void IndexTable::Set(uint32_t index, const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock g(mu_);
  slots_[index] = Slot{peer, keypair};
}

void IndexTable::Drop(uint32_t index) {
  if (index == 0) return;
  std::unique_lock g(mu_);
  slots_.erase(index);
}

bool IndexTable::Lookup(uint32_t index, Entry& out) const {
  std::shared_lock g(mu_);
  auto it = slots_.find(index);
  if (it == slots_.end()) return false;
  out.peer = it->second.peer.lock();
  out.keypair = it->second.keypair;
  return true;
}

}  // namespace numir::awgdevice
