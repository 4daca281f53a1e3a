// The frame clock: a one-shot waitable timer per window that wakes the message loop at an
// instant and runs OnFrame, and the loop's combined wait on it and the input queue.
#pragma once

#include <cstdint>

#include "internal/windowsui/window.h"

namespace numir::windowsui {

// The system calls of the clock and the loop's wait.
class LoopSys {
 public:
  enum class Wake { kTimer, kInput, kFailed };
  virtual ~LoopSys() = default;
  // A synchronization timer without a period; 0 on failure.
  virtual uintptr_t CreateTimer(bool high_resolution) = 0;
  // due < 0: relative to now, in units of 100 ns. Arming an armed timer replaces its due time.
  virtual void ArmTimer(uintptr_t timer, int64_t due) = 0;
  virtual void CancelTimer(uintptr_t timer) = 0;
  virtual void CloseTimer(uintptr_t timer) = 0;
  // MsgWaitForMultipleObjectsEx on the timer and all input without a time limit. The timer,
  // the lower index, wins when both are ready.
  virtual Wake WaitTimerOrInput(uintptr_t timer) = 0;
  virtual void WaitMessage() = 0;
  // PeekMessageW with PM_REMOVE for every window of the thread.
  virtual bool PeekNext(Message* m) = 0;
  virtual void TranslateDispatch(const Message& m) = 0;
  // A zero-time wait on the timer, which resets it when signalled.
  virtual bool Signalled(uintptr_t timer) = 0;
};

// The window's timer, 0 when it has no clock.
uintptr_t frameClockOf(const Window* w);

}  // namespace numir::windowsui
