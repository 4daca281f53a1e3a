// The device's view of a TUN interface: batches of IP packets read and written at an offset
// inside caller buffers, so the data path can keep headroom for its own headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace numir::awgdevice {

inline const base::Error ErrTunClosed = base::NewError("awgdevice: tun device closed");

// Interface events a TUN device reports: the interface went up or down, or its MTU changed.
enum class TunEvent { kUp = 1, kDown = 2, kMtuUpdate = 4 };
using TunEvents = base::BoundedQueue<TunEvent>;

class Tun {
 public:
  virtual ~Tun() = default;
  // Reads up to bufs.size() packets, packet i into bufs[i] from offset on, its length into
  // sizes[i]. Blocks until at least one packet or an error (a closed device is an error).
  virtual base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    size_t offset) = 0;
  // Writes each bufs[i] from offset to its end as one packet; returns how many were written.
  // A device that joins packets may change their bytes on the way.
  virtual base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  // Whether Write joins runs of TCP segments into large ones, which it does only for segments
  // whose checksums are right. The device then checks them where it opens them, while their
  // bytes are in that core's cache, and writes through WriteChecked.
  virtual bool JoinsSegments() const { return false; }
  // Write, where checked[i] says that bufs[i] is a TCP segment whose checksum is right.
  virtual base::Result<size_t> WriteChecked(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                            std::span<const bool> checked) {
    return Write(bufs, offset);
  }
  virtual int Mtu() const = 0;
  virtual std::string Name() const = 0;
  virtual size_t BatchSize() const = 0;
  virtual base::Status Close() = 0;
  // The device lowers the interface MTU by the per-packet padding it adds, so that padded
  // datagrams still fit the path; devices that cannot change their MTU ignore it.
  virtual void SetMtu(int mtu) {}
  // The queue of interface events; none for a device that reports no events. Closing the
  // device closes the queue.
  virtual TunEvents* Events() { return nullptr; }
  // The descriptor or handle of the underlying file; -1 for a device without one.
  virtual intptr_t File() const { return -1; }
};

// Creates a Linux TUN interface (host build) or reports that none exists here. With offload
// the interface hands over large TCP segments and takes joined ones (IFF_VNET_HDR), where
// the kernel allows it.
base::Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu, bool offload = true);

}  // namespace numir::awgdevice
