// The receiver indices the device hands out: each names a pending handshake or a keypair.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>


namespace numir::awgdevice {

class Peer;
struct Keypair;

class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;  // empty when the peer is gone
    std::shared_ptr<Keypair> keypair;  // none while the index names a handshake
  };
  // A fresh random non-zero index naming peer (and keypair, when given).
  uint32_t New(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair);
  // Makes index name keypair (the handshake's index once the session is derived).
  void Set(uint32_t index, const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair);
  void Drop(uint32_t index);
  // False when the index is unknown.
  bool Lookup(uint32_t index, Entry& out) const;

 private:
  struct Slot {
    std::weak_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, Slot> slots_;
};

}  // namespace numir::awgdevice
