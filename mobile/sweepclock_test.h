// A sweep clock for tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mobile/servers.h"

namespace numir::mobile::testutil {

// A sweep clock the test moves; due timers fire on the test's thread.
class manualSweepClock : public sweepClocker {
 public:
  // Its monotonic reading starts at the nanoseconds of start.
  explicit manualSweepClock(base::Time start) : now_{start.UnixNano()} {}
  sweepTimer AfterFunc(base::Duration d, std::function<void()> fn) override {
    std::lock_guard g(mu_);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    timers_.push_back({now_ + d, std::move(fn), stopped});
    return sweepTimer{[stopped] { return !stopped->exchange(true); }};
  }
  base::MonoTime Monotonic() override {
    std::lock_guard g(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard g(mu_);
      now_ = now_ + d;
      for (auto& t : timers_) {
        if (t.at <= now_ && !t.stopped->exchange(true)) due.push_back(t.fn);
      }
    }
    for (auto& fn : due) fn();
  }
  // Waits (in real time, bounded) until n timers are armed and not stopped.
  void awaitArmed(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (armed() < n && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_GE(armed(), n);
  }
  size_t armed() {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (auto& t : timers_) n += !t.stopped->load();
    return n;
  }

 private:
  struct timer {
    base::MonoTime at;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> stopped;
  };
  std::mutex mu_;
  base::MonoTime now_;
  std::vector<timer> timers_;
};


// Installs a manual sweep clock for the life of the object.
struct SweepClockScope {
  std::shared_ptr<manualSweepClock> clock;
  explicit SweepClockScope(base::Time start) : clock(std::make_shared<manualSweepClock>(start)) { setSweepClock(clock); }
  ~SweepClockScope() { setSweepClock(nullptr); }
};

}  // namespace numir::mobile::testutil
