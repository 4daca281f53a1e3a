#include "internal/base/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "internal/base/socket.h"

namespace numir::base::pipe_detail {

// One direction: the bytes a writer offers and how far the reader got.
struct Lane {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t taken = 0;
  bool busy = false;  // a writer owns the lane
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  Lane lane[2];  // lane[i]: written by end i, read by end 1 - i
  bool closed[2] = {false, false};
  std::chrono::steady_clock::time_point rdl[2], wdl[2];
};

}  // namespace numir::base::pipe_detail

namespace numir::base {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for pred or the deadline (none = forever); false when the deadline came first.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const Clock::time_point& dl,
               Pred pred) {
  while (!pred()) {
    if (dl == Clock::time_point{}) {
      cv.wait(lk);
    } else if (cv.wait_until(lk, dl) == std::cv_status::timeout && !pred()) {
      return false;
    }
  }
  return true;
}

bool Expired(const Clock::time_point& dl) { return dl != Clock::time_point{} && Clock::now() >= dl; }

}  // namespace

std::pair<PipeEnd, PipeEnd> Pipe() {
  auto s = std::make_shared<pipe_detail::Shared>();
  return {PipeEnd(s, 0), PipeEnd(s, 1)};
}

PipeEnd::~PipeEnd() {
  if (s_) (void)Close();
}

Result<size_t> PipeEnd::Read(std::span<uint8_t> buf) {
  if (!s_) return Fail(ErrClosedPipe);
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  const int peer = 1 - side_;
  auto& lane = s.lane[peer];
  // Deadlines are read on every wake-up so that a later SetReadDeadline applies.
  for (;;) {
    if (s.closed[side_]) return Fail(ErrClosedPipe);
    if (lane.busy && lane.taken < lane.size) break;
    if (s.closed[peer]) return size_t(0);
    if (Expired(s.rdl[side_])) return Fail(ErrDeadline);
    auto dl = s.rdl[side_];
    WaitUntil(lk, s.cv, dl, [&] {
      return s.closed[side_] || s.closed[peer] || (lane.busy && lane.taken < lane.size) || s.rdl[side_] != dl;
    });
  }
  if (buf.empty()) return size_t(0);
  size_t n = std::min(buf.size(), lane.size - lane.taken);
  std::memcpy(buf.data(), lane.data + lane.taken, n);
  lane.taken += n;
  s.cv.notify_all();
  return n;
}

Status PipeEnd::Write(std::span<const uint8_t> data) {
  if (!s_) return Fail(ErrClosedPipe);
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  const int peer = 1 - side_;
  auto& lane = s.lane[side_];
  for (;;) {
    if (s.closed[side_] || s.closed[peer]) return Fail(ErrClosedPipe);
    if (!lane.busy) break;
    if (Expired(s.wdl[side_])) return Fail(ErrDeadline);
    auto dl = s.wdl[side_];
    WaitUntil(lk, s.cv, dl, [&] { return s.closed[side_] || s.closed[peer] || !lane.busy || s.wdl[side_] != dl; });
  }
  if (data.empty()) return Ok();
  lane.busy = true;
  lane.data = data.data();
  lane.size = data.size();
  lane.taken = 0;
  s.cv.notify_all();
  Status result = Ok();
  for (;;) {
    if (lane.taken == lane.size) break;
    if (s.closed[side_] || s.closed[peer]) {
      result = Fail(ErrClosedPipe);
      break;
    }
    if (Expired(s.wdl[side_])) {
      result = Fail(ErrDeadline);
      break;
    }
    auto dl = s.wdl[side_];
    WaitUntil(lk, s.cv, dl, [&] {
      return lane.taken == lane.size || s.closed[side_] || s.closed[peer] || s.wdl[side_] != dl;
    });
  }
  lane.busy = false;
  lane.data = nullptr;
  lane.size = lane.taken = 0;
  s.cv.notify_all();
  return result;
}

void PipeEnd::SetDeadline(TimePoint t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void PipeEnd::SetReadDeadline(TimePoint t) {
  if (!s_) return;
  std::lock_guard g(s_->mu);
  s_->rdl[side_] = t;
  s_->cv.notify_all();
}

void PipeEnd::SetWriteDeadline(TimePoint t) {
  if (!s_) return;
  std::lock_guard g(s_->mu);
  s_->wdl[side_] = t;
  s_->cv.notify_all();
}

Status PipeEnd::Close() {
  if (!s_) return Ok();
  std::lock_guard g(s_->mu);
  s_->closed[side_] = true;
  s_->cv.notify_all();
  return Ok();
}

}  // namespace numir::base
