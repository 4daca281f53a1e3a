/*
 * Implements the run loop's doorbell, its real-time wait and the arithmetic that shortens a sleep
 * for a pending burst.
 */
#include "internal/windowsfsm/loop.h"

#include <chrono>

namespace numir::windowsfsm {

void Doorbell::Kick() {
  {
    std::lock_guard lk(mu_);
    kick_ = true;
  }
  cv_.notify_all();
}

void Doorbell::Wake() {
  {
    std::lock_guard lk(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

// Passing through the mutex matters although nothing changes: a waiter that has just found its
// condition false is asleep before the notify goes out, so it cannot miss it.
void Doorbell::Poke() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

bool Doorbell::Take() {
  std::lock_guard lk(mu_);
  bool any = kick_ || wake_;
  kick_ = wake_ = false;
  return any;
}

void SystemWaiter::Wait(const base::Context& ctx, base::Duration d, Doorbell& bell) {
  auto until = base::ContextClock::now() + std::chrono::nanoseconds(d.ns);
  bell.WaitUntil(ctx, until, [&] { return base::ContextClock::now() >= until; });
}

base::Duration loopDelay(bool stopped_and_off, base::Duration delay, bool burst_pending,
                         base::MonoTime burst_deadline, base::MonoTime now) {
  if (stopped_and_off && (delay <= base::Duration{} || delay > base::Minute)) delay = base::Minute;
  if (delay <= base::Duration{}) return base::Duration{};
  if (burst_pending) {
    if (!(now < burst_deadline)) return base::Duration{};
    // A burst due in 1 s cuts a one-minute delay to 1 s; a later one changes nothing.
    if (burst_deadline - now < delay) delay = burst_deadline - now;
  }
  return delay;
}

}  // namespace numir::windowsfsm
