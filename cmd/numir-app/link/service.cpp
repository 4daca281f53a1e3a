#include "cmd/numir-app/link/service.h"

#include <algorithm>

#include "internal/base/json_codec.h"

namespace numir::app {

bool reachMemo::read(bool ok, base::MonoTime now) {
  if (ok) {
    seen = true;
    failSince.reset();
    return true;
  }
  if (!seen) return false;
  if (!failSince) failSince = now;
  return now - *failSince < kReachGrace;
}

namespace {

// The service's own refusals carry its whole status; one refused before its handler ran
// carries only the minimal one, which says nothing about the machine.
bool carriesStatus(const windowsipc::Status& st) {
  if (st.v == 0) return false;
  static const std::string minimal = base::json::Marshal(windowsipc::MinimalStatus()).value_or("");
  auto text = base::json::Marshal(st);
  return text && *text != minimal;
}

}  // namespace

windowsipc::Response ServiceLink::call(const base::Context& ctx, const windowsipc::Request& req) {
  // The exchange runs before the lock is taken.
  auto resp = transport_(ctx, req);
  base::MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  reachable_ = reach_.read(resp.has_value(), now);
  if (!resp) return {};
  if (resp->ok || carriesStatus(resp->status)) status_ = resp->status;
  return *resp;
}

void ServiceLink::markBusy() {
  base::MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  busy_until_ = now + kBusyWindow;
}

view ServiceLink::snap() {
  base::MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  view v;
  v.st = status_;
  v.reachable = reachable_;
  v.busy = busy_until_ && now < *busy_until_;
  v.l = lang_;
  return v;
}

bool ServiceLink::busyRecently() {
  base::MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  return busy_until_ && now - *busy_until_ < kUnderWayAfterBusy;
}

bool ServiceLink::failing() {
  std::lock_guard lock(mu_);
  return reach_.failing();
}

void ServiceLink::setLang(std::string l) {
  std::lock_guard lock(mu_);
  lang_ = std::move(l);
}

base::Duration sessionSecondEdge(int64_t start_unix_ms, base::Time now) {
  if (start_unix_ms <= 0) return base::Second;
  base::Duration d = now.Sub(base::Time::FromUnixMilli(start_unix_ms));
  if (d < base::Duration(0)) return base::Second;
  return 1030 * base::Millisecond - d % base::Second;
}

namespace {

std::pair<base::Duration, base::Duration> shownPlan(const planInput& in) {
  if (in.screen == 0 && in.kind == kKindConnected) {
    return {sessionSecondEdge(in.sessionStartUnixMs, in.now), kPollFast};
  }
  if (in.underWay) return {base::Second, kPollFast};
  return {base::Duration(0), kPollIdle};
}

}  // namespace

std::pair<base::Duration, base::Duration> tickPlan(const planInput& in) {
  if (!in.shown) return {base::Duration(0), kPollHidden};
  auto plan = shownPlan(in);
  // The service acts on a command within a few hundred milliseconds of its answer; a 1 s
  // poll would leave the old phase on screen for most of a second.
  if (in.busy) plan.second = std::min(plan.second, kPollBusy);
  return plan;
}

bool underWay(bool busy_recently, const view& v, bKind kind, std::string_view updater_phase) {
  if (busy_recently || !v.reachable) return true;
  if (kind == kKindConnecting || kind == kKindHeld || kind == kKindNoService) return true;
  if (v.st.phase == "connecting" || v.st.phase == "recovering") return true;
  return updater_phase == "checking" || updater_phase == "downloading" || updater_phase == "verifying";
}

bool WakeQueue::TryPush() {
  {
    std::lock_guard lock(mu_);
    if (full_) return false;
    full_ = true;
  }
  cv_.notify_all();
  return true;
}

bool WakeQueue::TryPop() {
  std::lock_guard lock(mu_);
  return std::exchange(full_, false);
}

Poller::Poller(ServiceLink& link, std::atomic<int64_t>& poll_every, base::MonoTime started, PollerHooks hooks,
               std::optional<base::Duration> recheck)
    : link_(link), poll_every_(poll_every), started_(started), hooks_(std::move(hooks)), recheck_(recheck) {}

void Poller::Start() {
  if (thread_.joinable()) return;
  // The timer starts with the task, not when the task first runs.
  base::MonoTime first = link_.clock().Monotonic() + every();
  thread_ = std::jthread([this, first](std::stop_token st) { run(st, first); });
}

void Poller::Wake() { wake_.TryPush(); }

void Poller::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  ctx_.cancel();  // a call under way ends now
  {
    // Taken so that a waiter that has just checked for the stop cannot miss this notice.
    std::lock_guard lock(wake_.mu_);
  }
  wake_.cv_.notify_all();
  thread_.join();
}

base::Duration Poller::every() const {
  int64_t ns = poll_every_.load();
  return ns <= 0 ? kPollIdle : base::Duration(ns);
}

bool Poller::wait(std::stop_token stop, base::MonoTime deadline) {
  base::Clock& clock = link_.clock();
  if (hooks_.onWait) hooks_.onWait(deadline);
  std::unique_lock lock(wake_.mu_);
  for (;;) {
    if (stop.stop_requested()) return false;
    if (wake_.full_) {
      wake_.full_ = false;
      return true;
    }
    base::MonoTime now = clock.Monotonic();
    if (now >= deadline) return false;
    base::Duration left = deadline - now;
    if (recheck_) left = std::min(left, *recheck_);
    // Not the stop-token overload: its stop callback and the waiter can block each other when
    // Stop comes while the wait ends; Stop notifies under the lock instead.
    wake_.cv_.wait_for(lock, left.Chrono(), [&] { return wake_.full_ || stop.stop_requested(); });
  }
}

void Poller::run(std::stop_token stop, base::MonoTime deadline) {
  base::Clock& clock = link_.clock();
  std::optional<windowsipc::Status> last_posted;
  bool last_reachable = false;
  std::optional<base::MonoTime> last_post_at;
  while (!stop.stop_requested()) {
    wait(stop, deadline);
    if (stop.stop_requested()) break;
    base::MonoTime poll_at = clock.Monotonic();
    // The period counts from the start of each poll.
    deadline = poll_at + every();
    windowsipc::Request req;
    req.op = std::string(windowsipc::kOpStatus);
    req.reason = std::string(kPollReason);
    link_.call(ctx_.ctx, req);
    if (stop.stop_requested()) break;
    if (link_.failing()) deadline = clock.Monotonic() + kPollRetry;
    base::MonoTime now = clock.Monotonic();
    if (now - started_ > kFirstUpdateCheck && hooks_.updateDue && hooks_.updateDue(clock.Now()) &&
        hooks_.startUpdateCheck) {
      hooks_.startUpdateCheck();
    }
    view v = link_.snap();
    bool changed = !last_posted || v.reachable != last_reachable || !(v.st == *last_posted) ||
                   (hooks_.updDirty && hooks_.updDirty());
    if (changed || !last_post_at || now - *last_post_at >= kPostAtLeastEvery) {
      last_posted = v.st;
      last_reachable = v.reachable;
      last_post_at = now;
      if (hooks_.postStatus) hooks_.postStatus();
    }
  }
}

}  // namespace numir::app
