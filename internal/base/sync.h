// Blocking building blocks that honour a Context: a bounded queue, a one-shot event, a wait
// group, a group of owned threads and the process's group of work left to end on its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace numir::base {

inline const Error ErrQueueClosed = NewError("queue: closed");

// A FIFO queue holding at most capacity items (at least one). Safe for any number of
// senders and receivers. After Close, sends fail and receivers drain what is left, then see
// ErrQueueClosed.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while the queue is full. ErrQueueClosed once closed; ctx.Err() when ctx ends
  // first (the item is then not queued).
  Status Send(const Context& ctx, T v) {
    std::unique_lock<std::mutex> lk(mu_);
    WaitCondition(ctx, lk, not_full_, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return Fail(ErrQueueClosed);
    if (items_.size() >= capacity_) return Fail(ctx.Err());
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return Ok();
  }

  // Queues v unless the queue is full or closed; never blocks.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Blocks while the queue is empty and open. ErrQueueClosed once closed and drained;
  // ctx.Err() when ctx ends first.
  Result<T> Receive(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    WaitCondition(ctx, lk, not_empty_, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return Fail(closed_ ? ErrQueueClosed : ctx.Err());
    return PopLocked();
  }

  // As Receive, giving up after timeout: nullopt on timeout or when closed and drained.
  std::optional<T> ReceiveFor(Duration timeout) {
    auto until = DeadlineAfter(timeout);
    std::unique_lock<std::mutex> lk(mu_);
    not_empty_.wait_until(lk, until, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Refuses further sends and wakes every waiter. Items already queued stay receivable.
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // Notifications go out with the mutex held, so a waiter that returns may destroy the
  // queue at once without racing the notifier.
  T PopLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A one-shot signal: once set it stays set, and every wait returns.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  bool IsSet() const;
  void Wait() const;
  // Ok once set; ctx.Err() when ctx ends first.
  Status Wait(const Context& ctx) const;
  // True when set within the timeout.
  bool WaitFor(Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Counts outstanding work; Wait returns when the count is zero. Add may be called again
// after the count has returned to zero. A count below zero is a programming error and
// aborts the process.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta = 1);
  void Done() { Add(-1); }
  void Wait() const;
  // Ok when the count reached zero; ctx.Err() when ctx ends first.
  Status Wait(const Context& ctx) const;
  // True when the count reached zero within the timeout.
  bool WaitFor(Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

// Threads owned by one object: each task runs on its own thread with the group's context,
// which Cancel (or destruction) ends. Destruction cancels and joins every task, so nothing
// outlives the group. Never call Wait or destroy the group from one of its own tasks.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. Threads of tasks that have finished are joined here, so a
  // long-lived group does not accumulate them.
  void Go(std::function<void(const Context&)> fn);
  // Ends the group's context (cause defaults to ErrCanceled); tasks are expected to return.
  void Cancel(Error cause = Error());
  // Joins every task started so far.
  void Wait();
  const Context& context() const { return ctx_.ctx; }

 private:
  struct Task {
    std::shared_ptr<Event> done;
    std::jthread thread;
  };
  void ReapLocked();

  CancelableContext ctx_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

// The group of work left to end on its own once its caller has stopped waiting (a launch
// behind an elevation prompt, a resolver call): it lives as long as the process, is never
// cancelled, and each Go joins the tasks that have finished. It stands in for
// std::thread::detach, which winpthreads (mingw-w64 10 and its later sources) gets wrong: a
// thread detached after its function returned, but before its exit callbacks ran, has its
// record given back for reuse, and its own exit callback then clears that record under the
// next thread made, which starts without its function and ends at once. A join waits for
// the thread's whole exit, so a joined thread's record is never reused early.
TaskGroup& ProcessTasks();

}  // namespace numir::base
