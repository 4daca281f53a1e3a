// Waiting for work that does not honour contexts: the wait ends with the context, the work
// runs on to its end on a task of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/sync.h"

namespace numir::base {

// Runs fn on a task of group and waits for its value or the end of ctx, whichever comes
// first: nullopt when ctx ended first (also when it had ended before, and then fn never runs). fn need not honour contexts; a value that arrives
// after the wait gave up is handed to discard on the task (where a late connection nobody
// waits for is closed).
template <class T>
std::optional<T> AwaitOrAbandon(const Context& ctx, TaskGroup& group, std::function<T()> fn,
                                std::function<void(T&)> discard) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool abandoned = false;
  };
  // A context already over starts nothing: a fast piece of work would otherwise win the race
  // against the wait's first look and run past a deadline that had passed.
  if (ctx.IsDone()) return std::nullopt;
  auto slot = std::make_shared<Slot>();
  group.Go([slot, fn = std::move(fn), discard = std::move(discard)](const Context&) {
    T v = fn();
    std::unique_lock lk(slot->mu);
    if (slot->abandoned) {
      lk.unlock();
      if (discard) discard(v);
      return;
    }
    slot->value.emplace(std::move(v));
    slot->cv.notify_all();
  });
  auto stop = AfterFunc(ctx, [slot] {
    std::lock_guard lk(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->value.has_value() || ctx.IsDone(); });
  (void)stop.Stop();  // whether it had fired changes nothing now
  if (slot->value) return std::move(slot->value);
  slot->abandoned = true;
  return std::nullopt;
}

}  // namespace numir::base
