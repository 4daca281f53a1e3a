#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "internal/base/format.h"
#include "internal/base/sync.h"
#include "mobile/core.h"
#include "mobile/internal.h"

namespace numir::mobile {

namespace {

constexpr base::Duration kPrefetchSpacing = 30 * base::Second;
constexpr base::Duration kPrefetchDefault = 90 * base::Second;
constexpr base::Duration kPrefetchMin = 10 * base::Second;
constexpr std::string_view kBusyWhy = "another Sync of this process is running";

struct prefetchAnswer {
  std::string mode, why, error;
  int64_t ms = 0;
  std::string reason;
  bool rateLimited = false;
  int64_t retryInMs = 0;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using P = prefetchAnswer;
    return std::tuple{Field("mode", &P::mode),
                      Field("why", &P::why, OmitEmpty),
                      Field("error", &P::error, OmitEmpty),
                      Field("ms", &P::ms, OmitEmpty),
                      Field("reason", &P::reason, OmitEmpty),
                      Field("rateLimited", &P::rateLimited, OmitEmpty),
                      Field("retryInMs", &P::retryInMs, OmitEmpty)};
  }
};

prefetchAnswer answerOf(std::string mode, std::string why) {
  prefetchAnswer a;
  a.mode = std::move(mode);
  a.why = std::move(why);
  return a;
}

// The slot: one prefetch at a time in the process.
std::atomic<bool> slot_taken{false};

struct currentPrefetch {
  base::CancelFunc cancel;
  std::shared_ptr<base::Event> ended;
};
std::mutex current_mu;
currentPrefetch current;

std::mutex ends_mu;
std::map<std::string, base::Time, std::less<>> ends;

int64_t positiveMs(base::Duration d) {
  if (d.ns <= 0) return 0;
  return std::max<int64_t>(1, d.Milliseconds());
}

struct needCheck {
  bool needed = false;
  std::string why;
};

needCheck prefetchNeed(clientflow::Client& c) {
  if (!core::LoadIdentity(c)) return {false, "not_registered"};
  auto waited = base::WithTimeout(base::Background(), 2 * base::Second);
  auto acc = core::OfflineWithin(c, waited.ctx);
  waited.cancel();
  if (acc) {
    return {false, base::Sprintf("held gen=%d rev=%d", acc->Verified.Doc.Generation, acc->Verified.Doc.Revision)};
  }
  if (base::Is(acc.error(), core::ErrSynchronising())) return {false, "busy: the configuration lock is held by a Sync"};
  return {true, "nothing_usable:" + firstLine(acc.error().message())};
}

}  // namespace

std::pair<base::Duration, bool> prefetchSpacedFor(std::string_view dir, base::Time now) {
  std::lock_guard g(ends_mu);
  auto it = ends.find(dir);
  if (it == ends.end() || now.Before(it->second)) return {{}, false};
  base::Duration left = it->second.Add(kPrefetchSpacing).Sub(now);
  if (left.ns <= 0) return {{}, false};
  return {left, true};
}

void notePrefetchEnded(std::string_view dir, base::Time now, bool without_config) {
  std::lock_guard g(ends_mu);
  if (without_config) {
    ends[std::string(dir)] = now;
  } else if (auto it = ends.find(dir); it != ends.end()) {
    ends.erase(it);
  }
}

ReasonFields reasonFields(const base::Error& err, base::Time now) {
  ReasonFields f;
  f.reason = core::ReasonIn(err);
  if (f.reason.empty()) return {};
  f.rate_limited = core::RateLimited(f.reason);
  if (f.rate_limited) {
    if (auto [until, ok] = core::BusyUntil(err); ok) f.retry_in_ms = positiveMs(until.Sub(now));
  }
  return f;
}

std::string PrefetchConfigWithinJSONOf(Client* c, int64_t budget_ms) {
  if (!c) return boundaryError(base::NewError("prefetch: no client"));
  return c->PrefetchConfigWithinJSON(budget_ms);
}

std::string Client::PrefetchConfigJSON() { return PrefetchConfigWithinJSON(0); }

std::string Client::PrefetchConfigWithinJSON(int64_t budget_ms) {
  base::Duration budget = kPrefetchDefault;
  if (budget_ms > 0) budget = std::clamp(base::Duration(budget_ms * base::Millisecond.ns), kPrefetchMin, kPrefetchDefault);

  bool expected = false;
  if (!slot_taken.compare_exchange_strong(expected, true)) {
    prefetchLog(base::Sprintf("PREFETCH busy: %s", kBusyWhy));
    return boundaryJSON(answerOf("busy", std::string(kBusyWhy)));
  }
  auto scope = base::WithTimeout(base::Background(), budget);
  auto ended = std::make_shared<base::Event>();
  {
    std::lock_guard g(current_mu);
    current = currentPrefetch{scope.cancel, ended};
  }
  struct releaser {
    base::CancelableContext& scope;
    std::shared_ptr<base::Event> ended;
    ~releaser() {
      scope.cancel();
      {
        std::lock_guard g(current_mu);
        if (current.ended == ended) current = currentPrefetch{};
      }
      ended->Set();
      slot_taken.store(false);
    }
  } release{scope, ended};

  const std::string& dir = core::Dir(*c_);
  needCheck need = prefetchNeed(*c_);
  if (!need.needed) {
    std::string mode = need.why == "not_registered" ? "not_registered" : need.why.starts_with("busy") ? "busy" : "held";
    prefetchLog(base::Sprintf("PREFETCH %s (%s): nothing asked", mode, need.why));
    return boundaryJSON(answerOf(mode, need.why));
  }
  const base::Time now = clock_->Now();
  if (auto [left, spaced] = prefetchSpacedFor(dir, now); spaced) {
    prefetchAnswer a = answerOf("spaced", "");
    a.why = base::Sprintf("the last prefetch ended without a configuration %ds ago",
                          (kPrefetchSpacing.ns - left.ns) / base::Second.ns);
    a.retryInMs = positiveMs(left);
    prefetchLog(base::Sprintf("PREFETCH spaced: %s; nothing asked", a.why));
    return boundaryJSON(a);
  }
  if (core::BusyNote busy = core::IssuerBusyAt(*c_, now); busy.held) {
    base::Duration left = busy.until.Sub(now);
    prefetchAnswer a = answerOf("failed", need.why);
    a.reason = busy.reason;
    a.rateLimited = core::RateLimited(busy.reason);
    a.retryInMs = positiveMs(left);
    a.error = base::Sprintf("the issuer answered %q; this device asks it again in %s", busy.reason, durationText(left));
    prefetchLog(base::Sprintf("PREFETCH failed %s inside the issuer-busy window: nothing asked", busy.reason));
    return boundaryJSON(a);
  }
  if (scope.ctx.IsDone()) {
    prefetchLog(base::Sprintf("PREFETCH cancelled before the Sync began (%s): nothing asked", need.why));
    return boundaryJSON(answerOf("cancelled", need.why));
  }
  prefetchLog(base::Sprintf("PREFETCH begin (%s) budget_ms=%d", need.why, budget.Milliseconds()));
  const base::MonoTime began = clock_->Monotonic();
  auto acc = core::Sync(*c_, scope.ctx);
  prefetchAnswer a = answerOf("", need.why);
  a.ms = (clock_->Monotonic() - began).Milliseconds();
  if (base::Is(scope.ctx.Err(), base::ErrCanceled)) {
    a.mode = "cancelled";
  } else if (!acc) {
    a.mode = "failed";
    a.error = firstLine(acc.error().message());
    ReasonFields f = reasonFields(acc.error(), clock_->Now());
    a.reason = f.reason;
    a.rateLimited = f.rate_limited;
    a.retryInMs = f.retry_in_ms;
  } else if (!acc->Verified.Digest.empty() && (acc->Fresh || !acc->Door.empty())) {
    noteSyncReached(dir, &*acc, clock_->Now());
    clearSyncOwed(dir);
    a.mode = "synced";
    a.why = base::Sprintf("door=%s gen=%d rev=%d", acc->Door, acc->Verified.Doc.Generation, acc->Verified.Doc.Revision);
  } else {
    a.mode = "unreached";
  }
  notePrefetchEnded(dir, clock_->Now(), a.mode == "unreached" || (a.mode == "failed" && !a.rateLimited));
  prefetchLog(base::Sprintf("PREFETCH end %s ms=%d %s%s", a.mode, a.ms, a.why,
                            a.error.empty() ? std::string() : " error=" + a.error));
  return boundaryJSON(a);
}

std::string Client::CancelPrefetchJSON(int64_t wait_ms) {
  currentPrefetch cur;
  {
    std::lock_guard g(current_mu);
    cur = current;
  }
  if (!cur.ended) return "{\"cancelled\":false,\"ended\":true}";
  cur.cancel();
  bool ended = cur.ended->WaitFor(base::Duration(wait_ms * base::Millisecond.ns));
  return std::string("{\"cancelled\":true,\"ended\":") + (ended ? "true" : "false") + "}";
}

}  // namespace numir::mobile
