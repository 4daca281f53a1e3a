/*
 * Checks the sleep the run loop chooses and how it ends. The table covers loopDelay alone, while
 * the other tests run a whole Machine over a simulated world with a manual clock. Each NextWait
 * hands the test the delay the loop has just asked for, so the test thread and the loop move in
 * step. Time passes only when the test advances the clock, and a Poke then makes the waiter look
 * at it again.
 */
#include "internal/windowsfsm/loop.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/sim/sim.h"

namespace numir::windowsfsm {
namespace loop_test {

using base::testing::ErrIs;
using base::testing::IsOk;

TEST(LoopDelay, Table) {
  // Starts at an hour rather than zero, so that the overdue case can subtract a second and still
  // have an ordinary time.
  const base::MonoTime now{base::Hour.ns};
  struct Case {
    const char* name;
    bool off;
    base::Duration delay;
    bool pending;
    base::MonoTime deadline;
    base::Duration want;
  };
  const Case cases[] = {
      {"off, zero", true, {}, false, {}, base::Minute},
      {"off, two minutes", true, 2 * base::Minute, false, {}, base::Minute},
      {"off, ten seconds", true, 10 * base::Second, false, {}, 10 * base::Second},
      {"on, zero", false, {}, false, {}, {}},
      {"blocked asks a minute", false, base::Minute, false, {}, base::Minute},
      {"no upper bound outside STOPPED", false, 2 * base::Hour, false, {}, 2 * base::Hour},
      {"burst due sooner", false, base::Minute, true, now + base::Second, base::Second},
      {"burst due later", false, base::Second, true, now + base::Minute, base::Second},
      {"burst overdue", true, {}, true, now - base::Second, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(loopDelay(c.off, c.delay, c.pending, c.deadline, now), c.want) << c.name;
}

struct Running {
  sim::World w;
  sim::Life* l = nullptr;
  sim::ManualWaiter waiter{w.clock};
  base::CancelableContext ctx = base::WithCancel(base::Background());
  base::Status result;
  std::thread loop;

  void Start() {
    l = &w.Restart();
    loop = std::thread([this] { result = l->machine->Run(ctx.ctx, waiter); });
  }
  // Cancels before joining, or the loop would never return; the joinable check covers tests that
  // joined already or never started the thread.
  ~Running() {
    ctx.cancel();
    if (loop.joinable()) loop.join();
  }
};

TEST(RunLoop, DelaysSignalsAndErrors) {
  Running r;
  // The test's own PROTECTING step, behind the hook the machine is made with: what it fails with.
  std::mutex protecting_mu;
  base::Error protecting_fails = base::NewError("the control plane is slow");
  // Set before Start, because the machine takes its step hooks when it is constructed.
  r.w.hooks.steps[PROTECTING] = [&](const base::Context&) -> base::Result<base::Duration> {
    std::lock_guard lock(protecting_mu);
    return base::Fail(protecting_fails);
  };
  r.Start();
  Machine& m = *r.l->machine;
  // Off with nothing to do: a minute.
  EXPECT_EQ(r.waiter.NextWait(), base::Minute);
  // A ring ends the sleep but changes nothing the machine wants, so the next pass asks for the
  // same minute.
  m.WakeLoop();
  EXPECT_EQ(r.waiter.NextWait(), base::Minute);
  m.kickLoop();
  EXPECT_EQ(r.waiter.NextWait(), base::Minute);
  r.w.clock.Advance(base::Minute);
  m.bell().Poke();
  EXPECT_EQ(r.waiter.NextWait(), base::Minute);

  // A recorded event is a burst in the coalescer: the loop wakes at its deadline.
  m.Wake("parameters changed");
  m.WakeLoop();
  EXPECT_EQ(r.waiter.NextWait(), 750 * base::Millisecond);
  r.w.clock.Advance(750 * base::Millisecond);
  m.bell().Poke();
  EXPECT_EQ(r.waiter.NextWait(), base::Minute);

  // A step's ordinary error is logged and retried after a second.
  ASSERT_THAT(m.Connect("user"), IsOk());
  m.WakeLoop();
  base::Duration d = r.waiter.NextWait();
  // The burst the connect recorded may come due first.
  if (d == 750 * base::Millisecond) {
    // The pass at 750 ms runs the failing step again, so the next delay is a full second and not
    // the 250 ms left of the first.
    r.w.clock.Advance(d);
    m.bell().Poke();
    d = r.waiter.NextWait();
  }
  EXPECT_EQ(d, base::Second);
  EXPECT_EQ(m.state(), PROTECTING);

  // A fatal error ends the loop with it.
  {
    // The hook reads this error on the loop's thread, hence the lock.
    std::lock_guard lock(protecting_mu);
    protecting_fails = fatal(base::NewError("the connect ordering was violated: test"));
  }
  r.w.clock.Advance(base::Second);
  m.bell().Poke();
  // The join comes before result and log are read, since the loop's thread writes both.
  r.loop.join();
  EXPECT_THAT(r.result, ErrIs(ErrFatal));
  bool logged = false;
  for (const std::string& s : r.l->log) logged |= s == "advance: the control plane is slow";
  EXPECT_TRUE(logged);
}

TEST(RunLoop, CancellationEndsTheWaitAndTheLoopWithoutError) {
  Running r;
  r.Start();
  EXPECT_EQ(r.waiter.NextWait(), base::Minute);
  r.ctx.cancel();
  r.loop.join();
  EXPECT_THAT(r.result, IsOk());
  EXPECT_EQ(r.l->machine->state(), STOPPED);
}

TEST(RunLoop, AFailedStartupEndsRun) {
  Running r;
  r.w.boot.Doors.clear();
  r.l = &r.w.Restart();
  r.l->ctl.bootstrap_err = base::NewError("no door");
  // Run is called on the test's own thread: it has to return from Startup without ever reaching
  // the waiter.
  base::Status st = r.l->machine->Run(r.ctx.ctx, r.waiter);
  EXPECT_THAT(st, ErrIs(ErrFatal));
}

}  // namespace loop_test
}  // namespace numir::windowsfsm
