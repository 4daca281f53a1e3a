// The app's side of the control pipe: one call primitive that records the answer and the
// service's reachability, the view every page takes, the tick and poll plan, and the poller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "cmd/numir-app/status/model.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/windowsipc/proto.h"

namespace numir::app {

inline constexpr base::Duration kReachGrace = 5 * base::Second;
inline constexpr base::Duration kBusyWindow = 1200 * base::Millisecond;
inline constexpr base::Duration kUnderWayAfterBusy = 10 * base::Second;
inline constexpr base::Duration kPollHidden = 4 * base::Second;
inline constexpr base::Duration kPollFast = 1 * base::Second;
inline constexpr base::Duration kPollIdle = 2 * base::Second;
// The answer to a command carries the phase from before the service acted on it.
inline constexpr base::Duration kPollBusy = 200 * base::Millisecond;
inline constexpr base::Duration kPollRetry = 400 * base::Millisecond;
inline constexpr base::Duration kFirstUpdateCheck = 20 * base::Second;
inline constexpr base::Duration kPostAtLeastEvery = 60 * base::Second;
inline constexpr std::string_view kPollReason = "app";

// Intervals are measured on the monotonic clock, so a wall-clock jump moves none of them.
struct reachMemo {
  bool seen = false;
  std::optional<base::MonoTime> failSince;
  bool read(bool ok, base::MonoTime now);
  bool failing() const { return seen && failSince.has_value(); }
};

struct view {
  windowsipc::Status st;
  bool reachable = false;
  bool busy = false;
  std::string l;
};

// The exchange itself: CallReq in the program, a recording double in tests.
using Transport =
    std::function<base::Result<windowsipc::Response>(const base::Context&, const windowsipc::Request&)>;

// The status group of the app record, guarded by one mutex that no pipe I/O happens under.
class ServiceLink {
 public:
  ServiceLink(base::Clock& clock, Transport transport, std::string lang)
      : clock_(clock), transport_(std::move(transport)), lang_(std::move(lang)) {}

  // Blocking, from any thread. A refusal (ok false) leaves the status as it was: it carries
  // only a minimal status, not the service's state. Reachability follows the exchange.
  windowsipc::Response call(const base::Context& ctx, const windowsipc::Request& req);
  // A user command's busy window starts now.
  void markBusy();
  view snap();
  // Less than 10 s since the busy window ended (the window itself included).
  bool busyRecently();
  // The service answered before and fails now.
  bool failing();
  void setLang(std::string l);
  base::Clock& clock() { return clock_; }

 private:
  base::Clock& clock_;
  Transport transport_;
  std::mutex mu_;
  windowsipc::Status status_;
  bool reachable_ = false;
  reachMemo reach_;
  std::optional<base::MonoTime> busy_until_;
  std::string lang_;
};

// 30 ms past the next whole second of the session, or 1 s without a usable start.
base::Duration sessionSecondEdge(int64_t start_unix_ms, base::Time now);

struct planInput {
  bool shown = false;  // the window exists, is visible and not minimised
  int screen = 0;
  bKind kind = kKindOff;
  bool underWay = false;
  int64_t sessionStartUnixMs = 0;
  base::Time now;
  bool busy = false;  // a user command's busy window runs
};
// (tick, poll); a zero tick means no UI tick.
std::pair<base::Duration, base::Duration> tickPlan(const planInput& in);

bool underWay(bool busy_recently, const view& v, bKind kind, std::string_view updater_phase);

// A queue of empty messages with room for one: a wake while one is pending adds nothing.
class WakeQueue {
 public:
  bool TryPush();
  bool TryPop();

 private:
  friend class Poller;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool full_ = false;
};

struct PollerHooks {
  // Hands the status to the window thread (a posted closure in the program).
  std::function<void()> postStatus;
  std::function<bool(base::Time now)> updateDue;
  std::function<void()> startUpdateCheck;
  std::function<bool()> updDirty;
  // Told the deadline each time the poller starts to wait (tests drive a manual clock by it).
  std::function<void(base::MonoTime deadline)> onWait;
};

// The background status poll. Owned by the app: stopping cancels a call under way and joins
// the task, so nothing touches the app after it is gone.
class Poller {
 public:
  // recheck bounds each wait so that a manual clock moved by a test is seen.
  Poller(ServiceLink& link, std::atomic<int64_t>& poll_every, base::MonoTime started, PollerHooks hooks,
         std::optional<base::Duration> recheck = std::nullopt);
  ~Poller() { Stop(); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void Start();
  void Wake();
  void Stop();
  bool Running() const { return thread_.joinable(); }
  WakeQueue& queue() { return wake_; }

 private:
  void run(std::stop_token stop, base::MonoTime first_deadline);
  base::Duration every() const;
  // True when a wake message ended the wait.
  bool wait(std::stop_token stop, base::MonoTime deadline);

  ServiceLink& link_;
  std::atomic<int64_t>& poll_every_;
  base::MonoTime started_;
  PollerHooks hooks_;
  std::optional<base::Duration> recheck_;
  WakeQueue wake_;
  base::CancelableContext ctx_ = base::WithCancel(base::Background());
  std::jthread thread_;
};

}  // namespace numir::app
