#include "transports/xray/xengine/xhttp_upq.h"

#include <algorithm>

#include "transports/xray/xengine/xhttp.h"

namespace numir::xengine::detail {

using base::Error;

using base::Ok;
using base::Status;

UploadLimits UplinkLimits(const XhttpSettings& s) {
  UploadLimits l;
  l.max_each_post = OrDefault(s.sc_max_each_post_bytes, kDefaultMaxEachPost);
  l.interval_ms = OrDefault(s.sc_min_posts_interval_ms, kDefaultMinPostsInterval);
  return l;
}

Status UploadQueue::Push(std::span<const uint8_t> d) {
  std::unique_lock lk(mu_);
  if (err_) return base::Fail(err_);
  if (stopped_) return base::Fail(Error("xengine: xhttp: closed"));
  if (d.empty()) return Ok();
  if (!pending_.empty() && pending_.size() + d.size() > bound_) {
    dropped_++;
    return Ok();
  }
  // Only the first bytes can let the upload waiting in Take go: a wake-up per write woke it
  // for nothing while it waited out the pace or the window. Woken once the lock is free, or
  // it waits for the lock at once.
  const bool was_empty = pending_.empty();
  pending_.append(reinterpret_cast<const char*>(d.data()), d.size());
  lk.unlock();
  if (was_empty) cv_.notify_all();
  return Ok();
}

bool UploadQueue::RoomLocked() const {
  return !pending_.empty() && posts_out_ < l_.window_posts && bytes_out_ < window_;
}

UploadQueue::Upload UploadQueue::TakeLocked() {
  size_t n = std::min<size_t>(pending_.size(), size_t(std::max<int64_t>(1, Draw(l_.max_each_post))));
  Upload u{seq_++, {}};
  if (n == pending_.size()) {
    // The common case, all of it: handed on, not copied, and the queue keeps its room (grown
    // again a write at a time it cost more than the copy).
    u.data.swap(pending_);
    pending_.reserve(u.data.capacity());
  } else {
    u.data = pending_.substr(0, n);
    pending_.erase(0, n);
  }
  posts_out_++;
  bytes_out_ += n;
  last_ = clock_.Monotonic();
  sent_.push_back({u.seq, last_, delivered_});
  // Uploads given up without an answer leave their entries; the oldest go first.
  while (sent_.size() > 2 * l_.window_posts + 2) sent_.pop_front();
  return u;
}

std::optional<UploadQueue::Upload> UploadQueue::TryTake() {
  std::lock_guard lk(mu_);
  if (stopped_ || err_ || !RoomLocked()) return std::nullopt;
  if (posts_out_ > 0 && seq_ > 0) {
    base::Duration left = std::max<int64_t>(0, l_.interval_ms.from) * base::Millisecond - (clock_.Monotonic() - last_);
    if (left > base::Duration()) return std::nullopt;
  }
  return TakeLocked();
}

std::optional<UploadQueue::Upload> UploadQueue::Take() {
  std::unique_lock lk(mu_);
  bool paced = false;
  while (true) {
    if (stopped_ || err_) return std::nullopt;
    if (!RoomLocked()) {
      cv_.wait(lk);
      continue;
    }
    if (posts_out_ > 0 && seq_ > 0 && !paced) {
      // Once, for this upload: the floor counts on the engine's clock, and the wait ends at
      // once when the uploads out are all answered.
      paced = true;
      int64_t ms = std::max<int64_t>(0, Draw(l_.interval_ms));
      base::Duration left = ms * base::Millisecond - (clock_.Monotonic() - last_);
      if (left > base::Duration()) {
        cv_.wait_for(lk, left.Chrono(), [&] { return stopped_ || bool(err_) || posts_out_ == 0; });
        continue;
      }
    }
    return TakeLocked();
  }
}

void UploadQueue::Done(size_t bytes) {
  std::lock_guard lk(mu_);
  DoneLocked(bytes);
}

void UploadQueue::DoneLocked(size_t bytes) {
  if (posts_out_ > 0) posts_out_--;
  bytes_out_ -= std::min(bytes_out_, bytes);
  cv_.notify_all();
}

void UploadQueue::Answered(int64_t seq, size_t bytes) {
  // The shortest round trip of the last ten seconds, the best delivery rate of the last one.
  constexpr base::Duration kRttSpan = 10 * base::Second, kRateSpan = base::Second;
  std::lock_guard lk(mu_);
  DoneLocked(bytes);
  delivered_ += bytes;
  auto it = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.seq == seq; });
  if (it == sent_.end()) return;
  const Sent s = *it;
  sent_.erase(it);
  const base::MonoTime now = clock_.Monotonic();
  const base::Duration rtt = now - s.at;
  if (rtt <= base::Duration()) return;  // no time to measure by
  if (min_rtt_ <= base::Duration() || rtt <= min_rtt_ || now - min_rtt_at_ > kRttSpan) {
    min_rtt_ = rtt;
    min_rtt_at_ = now;
  }
  const double rate = double(delivered_ - s.delivered) * 1e9 / double(rtt.ns);
  if (rate >= max_rate_ || now - max_rate_at_ > kRateSpan) {
    max_rate_ = rate;
    max_rate_at_ = now;
  }
  const double bdp = max_rate_ * double(min_rtt_.ns) / 1e9;
  const size_t floor = std::min(l_.window_floor_bytes, l_.window_bytes);
  window_ = std::clamp(size_t(std::min(2 * bdp, double(l_.window_bytes))), floor, l_.window_bytes);
  // The queue holds what the path delivers while it waits for the next upload: twice an
  // upload's round trip while one is out (its own bytes lengthen it, so not the shortest; the
  // slack lets the uploads grow towards what the path carries), or the pace's floor once that
  // is shorter, which bounds the wait on a long path. A fixed bound let a fast path carry only
  // that much a round trip and dropped the rest, a tenth of the inner flow's segments.
  srtt_ = srtt_ <= base::Duration() ? rtt : srtt_ + (rtt - srtt_) / 8;
  base::Duration wait = 2 * srtt_;
  const base::Duration pace = std::max<int64_t>(0, l_.interval_ms.from) * base::Millisecond;
  if (pace > base::Duration() && pace < wait) wait = pace;
  const size_t most = std::max(l_.queue_bytes, size_t(std::max<int64_t>(1, l_.max_each_post.to)));
  bound_ = std::clamp(size_t(std::min(max_rate_ * double(wait.ns) / 1e9, double(most))), l_.queue_bytes, most);
}

size_t UploadQueue::queue_bound() const {
  std::lock_guard lk(mu_);
  return bound_;
}

size_t UploadQueue::window() const {
  std::lock_guard lk(mu_);
  return window_;
}

void UploadQueue::Fail(Error e) {
  std::lock_guard lk(mu_);
  if (!err_) err_ = std::move(e);
  cv_.notify_all();
}

void UploadQueue::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

Error UploadQueue::failure() const {
  std::lock_guard lk(mu_);
  return err_;
}

uint64_t UploadQueue::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

size_t UploadQueue::in_flight() const {
  std::lock_guard lk(mu_);
  return posts_out_;
}

}  // namespace numir::xengine::detail
