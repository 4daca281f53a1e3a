// Shared by the device's source files.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/awgdevice/index_table.h"
#include "internal/awgdevice/noise.h"
#include "internal/awgdevice/obfuscation.h"
#include "internal/awgdevice/peer.h"
#include "internal/awgdevice/pipeline.h"

namespace numir::awgdevice {

// Room in front of a packet for the padding and the transport header.
inline constexpr size_t kHeadroom = kTransportHeaderSize + size_t(kMaxPadding);
inline constexpr size_t kMaxPacket = 65535;
inline constexpr size_t kSlot = kHeadroom + kMaxPacket + 16 + size_t(kMaxPadding) + 16;
inline constexpr size_t kBatch = 64;
// Packets a peer keeps while it waits for a session.
inline constexpr size_t kMaxStaged = 1024;

// Packet slots allocated once and left untouched until used, so idle devices stay small.
struct Slots {
  Slots() : storage(new uint8_t[kSlot * kBatch]) {}
  std::span<uint8_t> operator[](size_t i) const { return {storage.get() + i * kSlot, kSlot}; }
  std::unique_ptr<uint8_t[]> storage;
};

// The peers and keypairs a batch's packets name, held once per run of packets rather than
// once per packet: the counts of shared pointers are cache lines every core touches.
struct Holds {
  std::array<std::shared_ptr<Peer>, kBatch> peer;
  std::array<std::shared_ptr<Keypair>, kBatch> kp;
  size_t n = 0;
  void Add(std::shared_ptr<Peer> p, std::shared_ptr<Keypair> k) {
    peer[n] = std::move(p);
    kp[n] = std::move(k);
    n++;
  }
  void Clear() {
    for (size_t i = 0; i < n; i++) {
      peer[i].reset();
      kp[i].reset();
    }
    n = 0;
  }
};

// A batch read from the TUN device, sealed by a worker, sent in order.
struct SendBatch {
  Slots slots;
  size_t n = 0;
  std::array<size_t, kBatch> sizes{};
  std::array<Peer*, kBatch> peer{};      // none: not sent; held in holds
  std::array<Keypair*, kBatch> kp{};     // with its nonce, set by the reader
  std::array<uint64_t, kBatch> nonce{};
  std::array<std::span<uint8_t>, kBatch> out;  // the sealed datagram
  Holds holds;
  std::shared_ptr<const Obfuscation> obf;
  int mtu = 0;
};

// A batch of datagrams: handshakes handled by the reader, transport messages opened by a
// worker, their effects applied and the packets written in order.
struct RecvBatch {
  RecvBatch() {
    for (size_t i = 0; i < kBatch; i++) msgs[i].buf = slots[i];
  }
  Slots slots;
  size_t n = 0;
  std::array<Datagram, kBatch> msgs;
  std::array<Peer*, kBatch> peer{};  // transport messages only; held in holds
  std::array<Keypair*, kBatch> kp{};
  Holds holds;
  uint32_t last_index = 0;  // the receiver index of the last hold
  std::array<std::span<uint8_t>, kBatch> body;     // the transport message without padding
  std::array<size_t, kBatch> plain{};
  std::array<size_t, kBatch> wire{};               // the transport message's length
  std::array<uint64_t, kBatch> counter{};
  std::array<bool, kBatch> tcp_ok{};  // a TCP segment with a right checksum, where the TUN joins them
  enum State : uint8_t { kNone, kAuthentic, kDeliver };
  std::array<State, kBatch> state{};
};

// The inner packet's source or destination address and its length from the IP header.
inline bool InnerAddr(const uint8_t* p, size_t n, bool dst, const uint8_t** addr, int* bits, size_t* total) {
  if (n < 1) return false;
  int v = p[0] >> 4;
  if (v == 4 && n >= 20) {
    *addr = p + (dst ? 16 : 12);
    *bits = 32;
    *total = size_t(p[2]) << 8 | p[3];
    return true;
  }
  if (v == 6 && n >= 40) {
    *addr = p + (dst ? 24 : 8);
    *bits = 128;
    *total = (size_t(p[4]) << 8 | p[5]) + 40;
    return true;
  }
  return false;
}

}  // namespace numir::awgdevice
