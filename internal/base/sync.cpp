#include "internal/base/sync.h"

#include <cstdio>
#include <cstdlib>

namespace numir::base {

// ---- Event ----

// Notifications are sent with the mutex held throughout this file: a waiter commonly
// destroys the object as soon as its wait returns, which it cannot do before the lock is
// released.
void Event::Set() {
  std::lock_guard<std::mutex> g(mu_);
  if (set_) return;
  set_ = true;
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> g(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return set_; });
}

Status Event::Wait(const Context& ctx) const {
  std::unique_lock<std::mutex> lk(mu_);
  if (WaitCondition(ctx, lk, cv_, [&] { return set_; })) return Ok();
  return Fail(ctx.Err());
}

bool Event::WaitFor(Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_until(lk, DeadlineAfter(timeout), [&] { return set_; });
}

// ---- WaitGroup ----

void WaitGroup::Add(int64_t delta) {
  std::lock_guard<std::mutex> g(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fprintf(stderr, "sync: negative WaitGroup counter\n");
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

Status WaitGroup::Wait(const Context& ctx) const {
  std::unique_lock<std::mutex> lk(mu_);
  if (WaitCondition(ctx, lk, cv_, [&] { return count_ == 0; })) return Ok();
  return Fail(ctx.Err());
}

bool WaitGroup::WaitFor(Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_until(lk, DeadlineAfter(timeout), [&] { return count_ == 0; });
}

// ---- TaskGroup ----

TaskGroup::TaskGroup(const Context& parent) : ctx_(WithCancel(parent)) {}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::Go(std::function<void(const Context&)> fn) {
  auto done = std::make_shared<Event>();
  std::lock_guard<std::mutex> g(mu_);
  ReapLocked();
  Context ctx = ctx_.ctx;
  tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), ctx, done]() mutable {
                          fn(ctx);
                          fn = nullptr;  // captured state goes before the task counts as done
                          done->Set();
                        })});
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->IsSet()) {
      it->thread.join();  // returns promptly: the task has finished its work
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Cancel(Error cause) { ctx_.cancel(std::move(cause)); }

TaskGroup& ProcessTasks() {
  // Never destroyed: its tasks may still run while the process exits.
  static TaskGroup* g = new TaskGroup();
  return *g;
}

void TaskGroup::Wait() {
  // Joined outside the lock, so running tasks may still start more; loop until none are left.
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    for (auto& t : batch) t.thread.join();
  }
}

}  // namespace numir::base
