// packet-up's uplink between the writer and the uploads. What is written waits here, a write
// whole at a time, until an upload takes it. Writers never wait: a write that finds the queue
// full is dropped whole and counted, as the network would lose a datagram (each write from
// above is one framed datagram, so what is kept stays framed). An upload is taken at once
// while none is out; while some are, what comes gathers until the pace's floor has passed
// since the last one, and no more go out than the window holds, in bytes and in number.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "transports/xray/xengine/xengine.h"

namespace numir::xengine::detail {

// Uploads the public server holds out of order by default; a client with more out at once
// may see its session refused.
inline constexpr size_t kServerReorderLimit = 30;
// Bytes held before the uploads take them; more is dropped, so that the inner flow sees loss
// rather than a queue that grows its round trip.
inline constexpr size_t kDefaultUploadQueueBytes = 256 * 1024;
// Bytes of uploads out at once and not yet answered.
inline constexpr size_t kDefaultUploadWindowBytes = 1024 * 1024;

struct UploadLimits {
  Range max_each_post{1, 1};  // drawn for each upload
  Range interval_ms;          // the floor between uploads while some are out
  size_t queue_bytes = kDefaultUploadQueueBytes;
  size_t window_bytes = kDefaultUploadWindowBytes;
  size_t window_posts = kServerReorderLimit;
};

// The limits the settings give, the engine's defaults for those left zero.
UploadLimits UplinkLimits(const XhttpSettings& s);

class UploadQueue {
 public:
  struct Upload {
    int64_t seq = 0;
    std::string data;
  };

  UploadQueue(const UploadLimits& l, base::Clock& clock) : l_(l), clock_(clock) {}

  // Queues the write whole, or drops it when the queue already holds bytes and this one
  // would pass its bound; an error once the uplink failed or stopped.
  base::Status Push(std::span<const uint8_t> d);
  // The next upload, once there is something to take and the window and the pace allow;
  // nothing once the queue stops or fails.
  std::optional<Upload> Take();
  // What Take would give now without waiting for the pace or for room.
  std::optional<Upload> TryTake();
  // An upload of that many bytes was answered (or given up): its room is free again.
  void Done(size_t bytes);
  // The first failure is kept; writes fail with it and Take gives nothing.
  void Fail(base::Error e);
  void Stop();

  base::Error failure() const;
  uint64_t dropped() const;
  size_t in_flight() const;

 private:
  bool RoomLocked() const;
  Upload TakeLocked();

  const UploadLimits l_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  size_t posts_out_ = 0, bytes_out_ = 0;
  int64_t seq_ = 0;
  base::MonoTime last_{};
  uint64_t dropped_ = 0;
  bool stopped_ = false;
  base::Error err_;
};

}  // namespace numir::xengine::detail
