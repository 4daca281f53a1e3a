// What the run loop sleeps on: a doorbell that the machine's workers (kick) and the service
// (wake) ring, and a waiter that ends the sleep at the delay, at a ring or at cancellation.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/time.h"

namespace numir::windowsfsm {

class Doorbell {
 public:
  // Each ring leaves one pending signal; rings before the loop sleeps are not lost.
  void Kick();
  void Wake();
  // Wakes a waiter so that it looks at its clock again, leaving no signal.
  void Poke();
  // Takes the pending signals; true when there was one.
  bool Take();

  // Waits until a signal is pending, done() holds, or ctx ends; until is a real-time bound.
  template <class Done>
  void WaitUntil(const base::Context& ctx, base::ContextClock::time_point until, Done done) {
    std::unique_lock lk(mu_);
    (void)base::WaitConditionUntil(ctx, lk, cv_, until, [&] { return kick_ || wake_ || done(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool kick_ = false;
  bool wake_ = false;
};

class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void Wait(const base::Context& ctx, base::Duration d, Doorbell& bell) = 0;
};

// Waits in real time.
class SystemWaiter : public Waiter {
 public:
  void Wait(const base::Context& ctx, base::Duration d, Doorbell& bell) override;
};

// The delay Run sleeps after a step: at least a minute while the machine is off, and no
// later than a pending network burst's deadline. Zero means at once.
base::Duration loopDelay(bool stopped_and_off, base::Duration delay, bool burst_pending,
                         base::MonoTime burst_deadline, base::MonoTime now);

}  // namespace numir::windowsfsm
