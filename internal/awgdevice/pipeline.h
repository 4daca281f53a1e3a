// Batches from one reading thread through N workers to an emitter that sees them in the
// order they were submitted. Whole batches move between stages; no thread is woken per
// packet. The worker that completes the next batch in order emits it (and any that follow
// it and are already done), so there is no separate writer thread to wake.
//
// Threads wait on counters (atomic wait, a futex on Linux) rather than condition variables:
// glibc's pthread_cond_signal may block until the waiter it woke last has run, which put the
// reader and the workers in step with each other's wake-ups; and a counter is notified only
// when someone sleeps on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace numir::awgdevice {

template <class B>
class OrderedPool {
 public:
  // process(batch, worker) runs on worker 1..workers; emit(batch) runs one at a time, in
  // submission order. With workers 0 both run on the submitting thread (as worker 1).
  OrderedPool(size_t workers, size_t depth, std::function<std::unique_ptr<B>()> make,
              std::function<void(B&, size_t)> process, std::function<void(B&)> emit)
      : workers_(workers), process_(std::move(process)), emit_(std::move(emit)) {
    if (workers_ == 0) depth = 1;
    for (size_t i = 0; i < depth; i++) {
      all_.push_back(make());
      free_.push_back(all_.back().get());
    }
    ring_.assign(depth, Slot{});
  }
  ~OrderedPool() { Stop(); }

  void Start() {
    std::lock_guard g(mu_);
    if (!threads_.empty() || workers_ == 0) return;
    stopping_ = false;
    for (size_t w = 1; w <= workers_; w++) threads_.emplace_back([this, w] { Work(w); });
  }

  // Stops the workers; batches not yet emitted are dropped.
  void Stop() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    work_ev_.bump(true);
    free_ev_.bump(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard g(mu_);
    // Everything back to the free list, the order restarted.
    free_.clear();
    for (auto& b : all_) free_.push_back(b.get());
    for (auto& s : ring_) s = Slot{};
    next_seq_ = next_work_ = next_emit_ = 0;
    in_flight_ = 0;
    stopping_ = false;
  }

  // A batch to fill; waits while every batch is in flight. Null once st is stopped.
  B* Acquire(std::stop_token st) {
    if (B* b = TakeFree()) return b;
    // A stop wakes the wait; the callback is registered only on this slow path.
    std::stop_callback wake(st, [this] { free_ev_.bump(true); });
    for (;;) {
      uint32_t ev = free_ev_.load(std::memory_order_acquire);
      if (B* b = TakeFree()) return b;
      if (st.stop_requested()) return nullptr;
      free_ev_.wait(ev, std::memory_order_acquire);
    }
  }
  // Hands back an acquired batch that carries nothing.
  void Release(B* b) {
    {
      std::lock_guard g(mu_);
      free_.push_back(b);
    }
    free_ev_.bump(false);
  }

  void Submit(B* b) {
    if (workers_ == 0) {
      {
        std::lock_guard g(mu_);
        in_flight_++;
      }
      process_(*b, 1);
      emit_(*b);
      {
        std::lock_guard g(mu_);
        in_flight_--;
        free_.push_back(b);
      }
      free_ev_.bump(false);
      return;
    }
    {
      std::lock_guard g(mu_);
      uint64_t seq = next_seq_++;
      ring_[seq % ring_.size()] = Slot{b, false};
      in_flight_++;
    }
    work_ev_.bump(false);
  }

  // Batches submitted and not yet emitted.
  size_t InFlight() const {
    std::lock_guard g(mu_);
    return in_flight_;
  }
  size_t Workers() const { return workers_; }

 private:
  struct Slot {
    B* batch = nullptr;
    bool done = false;
  };

  // A counter that threads sleep on until it moves. Where the system has no futex
  // (mingw-w64), libstdc++'s atomic wait lost wake-ups and the device's tests hung under
  // Wine, so there the sleep is a condition variable's.
  class Counter {
   public:
    uint32_t load(std::memory_order o) const { return v_.load(o); }
    void bump(bool all) {
#if defined(__linux__)
      v_.fetch_add(1, std::memory_order_release);
      if (all)
        v_.notify_all();
      else
        v_.notify_one();
#else
      {
        std::lock_guard g(m_);
        v_.fetch_add(1, std::memory_order_release);
      }
      if (all)
        cv_.notify_all();
      else
        cv_.notify_one();
#endif
    }
    void wait(uint32_t old, std::memory_order o) {
#if defined(__linux__)
      v_.wait(old, o);
#else
      std::unique_lock g(m_);
      cv_.wait(g, [&] { return v_.load(o) != old; });
#endif
    }

   private:
    std::atomic<uint32_t> v_{0};
#if !defined(__linux__)
    std::mutex m_;
    std::condition_variable cv_;
#endif
  };

  B* TakeFree() {
    std::lock_guard g(mu_);
    if (free_.empty()) return nullptr;
    B* b = free_.back();
    free_.pop_back();
    return b;
  }

  void Work(size_t w) {
    std::unique_lock g(mu_);
    for (;;) {
      while (!stopping_ && next_work_ == next_seq_) {
        // The counter is read before the lock is let go: a submission after that moves it,
        // and the wait returns.
        uint32_t ev = work_ev_.load(std::memory_order_acquire);
        g.unlock();
        work_ev_.wait(ev, std::memory_order_acquire);
        g.lock();
      }
      if (stopping_) return;
      uint64_t seq = next_work_++;
      B* b = ring_[seq % ring_.size()].batch;
      g.unlock();
      process_(*b, w);
      g.lock();
      ring_[seq % ring_.size()].done = true;
      if (emitting_) continue;
      // Emit every batch that is done, in order.
      emitting_ = true;
      for (;;) {
        Slot& s = ring_[next_emit_ % ring_.size()];
        if (!s.batch || !s.done || stopping_) break;
        B* out = s.batch;
        s = Slot{};
        g.unlock();
        emit_(*out);
        g.lock();
        next_emit_++;
        in_flight_--;
        free_.push_back(out);
        // The reader is woken without the lock held, so it does not wake only to wait for it.
        g.unlock();
        free_ev_.bump(false);
        g.lock();
      }
      emitting_ = false;
    }
  }

  const size_t workers_;
  std::function<void(B&, size_t)> process_;
  std::function<void(B&)> emit_;
  std::vector<std::unique_ptr<B>> all_;

  // Moved after each change of free_ (free_ev_) or of the submitted batches (work_ev_).
  Counter free_ev_, work_ev_;
  mutable std::mutex mu_;  // everything below
  std::vector<B*> free_;
  // Indexed by sequence number; at most depth in flight. Batches [next_work_, next_seq_)
  // wait for a worker, so the queue needs no storage of its own (and allocates nothing).
  std::vector<Slot> ring_;
  uint64_t next_seq_ = 0, next_work_ = 0, next_emit_ = 0;
  size_t in_flight_ = 0;
  bool emitting_ = false, stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace numir::awgdevice
