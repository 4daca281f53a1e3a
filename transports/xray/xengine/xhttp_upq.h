// packet-up's uplink between the writer and the uploads. What is written waits here, a write
// whole at a time, until an upload takes it. Writers never wait: a write that finds the queue
// full is dropped whole and counted, as the network would lose a datagram (each write from
// above is one framed datagram, so what is kept stays framed). An upload is taken at once
// while none is out; while some are, what comes gathers until the pace's floor has passed
// since the last one, and no more go out than the window holds, in bytes and in number.
#pragma once

#include <condition_variable>
#include <deque>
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
// The least the queue holds before the uploads take it; more is dropped, so that the inner
// flow sees loss rather than a queue that grows its round trip. Past that, the queue holds
// what the path delivers while it waits for the next upload, up to one upload's most.
inline constexpr size_t kDefaultUploadQueueBytes = 256 * 1024;
// Bytes of uploads out at once and not yet answered: the window starts at the first, follows
// the path (twice what it delivers in its shortest round trip) and stays between the floor and
// the ceiling. A fixed window either starves a long fat path or queues a slow one's round trip
// far past what the inner flow needs.
inline constexpr size_t kInitialUploadWindowBytes = 1024 * 1024;
inline constexpr size_t kDefaultUploadWindowBytes = 8 * 1024 * 1024;
inline constexpr size_t kDefaultUploadWindowFloorBytes = 64 * 1024;

struct UploadLimits {
  Range max_each_post{1, 1};  // drawn for each upload
  Range interval_ms;          // the floor between uploads while some are out
  size_t queue_bytes = kDefaultUploadQueueBytes;  // the queue's floor
  size_t window_bytes = kDefaultUploadWindowBytes;  // the ceiling of the byte window
  size_t window_posts = kServerReorderLimit;
  size_t window_floor_bytes = kDefaultUploadWindowFloorBytes;
};

// The limits the settings give, the engine's defaults for those left zero.
UploadLimits UplinkLimits(const XhttpSettings& s);

class UploadQueue {
 public:
  struct Upload {
    int64_t seq = 0;
    std::string data;
  };

  UploadQueue(const UploadLimits& l, base::Clock& clock)
      : l_(l), clock_(clock), bound_(l.queue_bytes), window_(std::min(kInitialUploadWindowBytes, l.window_bytes)) {}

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
  // Upload seq was answered: its room is free again, and its round trip and what the path
  // delivered meanwhile size the window.
  void Answered(int64_t seq, size_t bytes);
  // The first failure is kept; writes fail with it and Take gives nothing.
  void Fail(base::Error e);
  void Stop();

  base::Error failure() const;
  uint64_t dropped() const;
  size_t in_flight() const;
  // The byte window as the path has sized it so far.
  size_t window() const;
  // The queue's bound as the path has sized it so far.
  size_t queue_bound() const;

 private:
  // An upload out: when it went, and what had been answered by then.
  struct Sent {
    int64_t seq;
    base::MonoTime at;
    uint64_t delivered;
  };

  bool RoomLocked() const;
  Upload TakeLocked();
  void DoneLocked(size_t bytes);

  const UploadLimits l_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  size_t posts_out_ = 0, bytes_out_ = 0;
  int64_t seq_ = 0;
  base::MonoTime last_{};
  uint64_t dropped_ = 0;
  size_t bound_;
  size_t window_;
  std::deque<Sent> sent_;
  uint64_t delivered_ = 0;  // bytes of every answered upload
  base::Duration min_rtt_{};
  base::Duration srtt_{};  // smoothed, as TCP keeps it
  base::MonoTime min_rtt_at_{};
  double max_rate_ = 0;  // bytes per second
  base::MonoTime max_rate_at_{};
  bool stopped_ = false;
  base::Error err_;
};

}  // namespace numir::xengine::detail
