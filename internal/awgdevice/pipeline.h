// Batches through N threads that each fill one (read it), process it (seal or open) and hand
// it to an emitter that sees the batches in the order they were filled. The threads take turns
// at filling, so the reads and what must follow read order stay serial; a batch is then
// processed on the core that read it, and the thread that completes the next batch in order
// emits it (and any that follow it and are already done), usually its own. A packet's bytes
// so cross cores once less than with a reading thread handing batches to workers: the copies
// of data another core wrote were what made four cores cost more per packet than one.
//
// Threads wait on counters (atomic wait, a futex on Linux) rather than condition variables:
// glibc's pthread_cond_signal may block until the waiter it woke last has run, which put the
// threads in step with each other's wake-ups; and a counter is notified only when someone
// sleeps on it.
#pragma once

#include <algorithm>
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

// What a fill left in its batch: work, nothing (the batch goes back), or the end of the
// source (closed or failed), which ends every thread of the pool.
enum class BatchFill : uint8_t { kWork, kNothing, kEnd };

template <class B>
class OrderedPool {
 public:
  using Fill = BatchFill;
  // fill(batch, stop) runs on one thread at a time, in turns. process(batch, worker) runs on the
  // thread that filled it, worker 1..max(1, workers); emit(batch) runs one at a time, in fill
  // order. With workers 0 one thread does all three.
  OrderedPool(size_t workers, size_t depth, std::function<std::unique_ptr<B>()> make,
              std::function<Fill(B&, std::stop_token)> fill, std::function<void(B&, size_t)> process,
              std::function<void(B&)> emit)
      : workers_(workers), fill_(std::move(fill)), process_(std::move(process)), emit_(std::move(emit)) {
    if (workers_ == 0) depth = 1;
    for (size_t i = 0; i < depth; i++) all_.push_back(make());
    free_.resize(std::max<size_t>(1, workers_));
    for (auto& f : free_) f.reserve(depth);
    Refill();
    ring_.assign(depth, Slot{});
  }
  ~OrderedPool() { Stop(); }

  void Start() {
    std::lock_guard g(mu_);
    if (!threads_.empty()) return;
    stopping_ = false;
    ended_ = false;
    for (size_t w = 1; w <= std::max<size_t>(1, workers_); w++)
      threads_.emplace_back([this, w](std::stop_token st) { Run(w, st); });
  }

  // Asks the threads to stop; a fill blocked in its source returns once the caller closes it.
  void RequestStop() {
    std::lock_guard g(mu_);
    stopping_ = true;
    for (auto& t : threads_) t.request_stop();
  }

  // Stops and joins the threads; batches not yet emitted are dropped.
  void Stop() {
    RequestStop();
    for (auto& t : threads_) t.join();
    std::lock_guard g(mu_);
    threads_.clear();
    // Everything back to the free list, the order restarted.
    Refill();
    for (auto& s : ring_) s = Slot{};
    next_seq_ = next_emit_ = 0;
    in_flight_ = 0;
    stopping_ = false;
  }

  // Batches filled and not yet emitted.
  size_t InFlight() const {
    std::lock_guard g(mu_);
    return in_flight_;
  }
  size_t Workers() const { return workers_; }

 private:
  struct Slot {
    size_t batch = kNone;  // index into all_
    bool done = false;
  };
  static constexpr size_t kNone = SIZE_MAX;

  // Batch i belongs to thread i % threads: a thread fills its own batches where it can, so
  // their slots stay in its core's cache from one round to the next.
  size_t Home(size_t i) const { return i % free_.size(); }
  void Refill() {
    for (auto& f : free_) f.clear();
    for (size_t i = all_.size(); i-- > 0;) free_[Home(i)].push_back(i);
  }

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

  // Thread w's own batch, else anyone's.
  size_t TakeFree(size_t w) {
    std::lock_guard g(mu_);
    for (size_t k = 0; k < free_.size(); k++) {
      auto& f = free_[(w - 1 + k) % free_.size()];
      if (f.empty()) continue;
      size_t i = f.back();
      f.pop_back();
      return i;
    }
    return kNone;
  }

  // A batch to fill; waits while every batch is in flight. kNone once st is stopped.
  size_t Acquire(size_t w, const std::stop_token& st) {
    if (size_t b = TakeFree(w); b != kNone) return b;
    // A stop wakes the wait; the callback is registered only on this slow path.
    std::stop_callback wake(st, [this] { free_ev_.bump(true); });
    for (;;) {
      uint32_t ev = free_ev_.load(std::memory_order_acquire);
      if (size_t b = TakeFree(w); b != kNone) return b;
      if (st.stop_requested()) return kNone;
      free_ev_.wait(ev, std::memory_order_acquire);
    }
  }

  void Run(size_t w, std::stop_token st) {
    for (;;) {
      size_t i = kNone;
      uint64_t seq = 0;
      {
        std::lock_guard turn(turn_mu_);
        if (ended_ || st.stop_requested()) return;
        i = Acquire(w, st);
        if (i == kNone) return;
        Fill f = fill_(*all_[i], st);
        if (f != Fill::kWork) {
          {
            std::lock_guard g(mu_);
            free_[Home(i)].push_back(i);
          }
          if (f == Fill::kEnd) {
            ended_ = true;
            return;
          }
          continue;
        }
        std::lock_guard g(mu_);
        seq = next_seq_++;
        ring_[seq % ring_.size()] = Slot{i, false};
        in_flight_++;
      }
      process_(*all_[i], w);
      Finish(seq);
    }
  }

  // Marks a batch done and emits every batch that is done, in order, unless another thread
  // is emitting (it will see this one).
  void Finish(uint64_t seq) {
    std::unique_lock g(mu_);
    ring_[seq % ring_.size()].done = true;
    if (emitting_) return;
    emitting_ = true;
    for (;;) {
      Slot& s = ring_[next_emit_ % ring_.size()];
      if (s.batch == kNone || !s.done || stopping_) break;
      size_t out = s.batch;
      s = Slot{};
      g.unlock();
      emit_(*all_[out]);
      g.lock();
      next_emit_++;
      in_flight_--;
      free_[Home(out)].push_back(out);
      // A thread waiting for a batch is woken without the lock held, so it does not wake
      // only to wait for it.
      g.unlock();
      free_ev_.bump(false);
      g.lock();
    }
    emitting_ = false;
  }

  const size_t workers_;
  std::function<Fill(B&, std::stop_token)> fill_;
  std::function<void(B&, size_t)> process_;
  std::function<void(B&)> emit_;
  std::vector<std::unique_ptr<B>> all_;

  std::mutex turn_mu_;  // held while filling: one thread reads at a time
  bool ended_ = false;  // guarded by turn_mu_ (and reset by Start)
  // Moved after each change of free_.
  Counter free_ev_;
  mutable std::mutex mu_;  // everything below
  std::vector<std::vector<size_t>> free_;  // per thread, indices into all_
  // Indexed by sequence number; at most depth in flight, so the queue needs no storage of
  // its own (and allocates nothing).
  std::vector<Slot> ring_;
  uint64_t next_seq_ = 0, next_emit_ = 0;
  size_t in_flight_ = 0;
  bool emitting_ = false, stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace numir::awgdevice
