// Batches from one reading thread through N workers to an emitter that sees them in the
// order they were submitted. Whole batches move between stages; no thread is woken per
// packet. The worker that completes the next batch in order emits it (and any that follow
// it and are already done), so there is no separate writer thread to wake.
#pragma once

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
    work_cv_.notify_all();
    free_cv_.notify_all();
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
    std::unique_lock g(mu_);
    if (!free_cv_.wait(g, st, [&] { return !free_.empty(); })) return nullptr;
    B* b = free_.back();
    free_.pop_back();
    return b;
  }
  // Hands back an acquired batch that carries nothing.
  void Release(B* b) {
    {
      std::lock_guard g(mu_);
      free_.push_back(b);
    }
    free_cv_.notify_one();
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
      free_cv_.notify_one();
      return;
    }
    {
      std::lock_guard g(mu_);
      uint64_t seq = next_seq_++;
      ring_[seq % ring_.size()] = Slot{b, false};
      in_flight_++;
    }
    work_cv_.notify_one();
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

  void Work(size_t w) {
    std::unique_lock g(mu_);
    for (;;) {
      work_cv_.wait(g, [&] { return stopping_ || next_work_ < next_seq_; });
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
        free_cv_.notify_one();
      }
      emitting_ = false;
    }
  }

  const size_t workers_;
  std::function<void(B&, size_t)> process_;
  std::function<void(B&)> emit_;
  std::vector<std::unique_ptr<B>> all_;

  mutable std::mutex mu_;  // everything below
  std::condition_variable_any free_cv_;
  std::condition_variable work_cv_;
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
