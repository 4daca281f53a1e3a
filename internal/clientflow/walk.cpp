/*
 * Runs a walk over a list of doors within one time budget and keeps a small file on failed walks.
 * newWalkCtx races the doors, takes their order from the result and works out the time for each;
 * the caller then uses next before a door, note after it and done at the end. An empty answer from
 * next means that the door must not be asked. What note records as door health comes back in later
 * walks through heldIDs, which marks doors as dark.
 */
#include "internal/clientflow/walk.h"

#include <algorithm>

#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/os.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/health.h"
#include "internal/clientflow/race.h"

namespace numir::clientflow {

using base::Duration;

namespace {
// At stays at the first failure while Last moves forward with later ones.
struct walkFailedNote {
  base::Time At;
  base::Time Last;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("at", &walkFailedNote::At), Field("last", &walkFailedNote::Last)};
  }
};
}  // namespace

std::pair<std::unique_ptr<walk>, std::vector<door::Door>> doorAccess::newWalkCtx(const base::Context& ctx,
                                                                                 std::string_view what,
                                                                                 const std::vector<door::Door>& doors) {
  const Duration set = settings().DoorWalkBudget;
  // A setting of zero or less selects kDoorWalkBudget.
  const Duration budget = set > Duration(0) ? set : kDoorWalkBudget;
  auto w = std::make_unique<walk>();
  w->what = std::string(what);
  w->access = this;
  w->ctx = ctx;
  // Fixed before the race, so time spent racing comes out of the same budget.
  w->deadline = clock() + budget;
  auto [ordered, race] = raceDoorsCtx(ctx, what, doors, w->deadline);
  const Duration left = std::max(Duration(0), w->deadline - clock());
  const int64_t n = int64_t(ordered.size());
  // Fewer than two doors get the plain timeout, which also avoids dividing by zero on an empty
  // list. With 30 s left, three doors and a 20 s timeout, the share is 10 s.
  const Duration share = n < 2 ? timeout() : std::min(left / n, timeout());
  const Duration connect = dialTimeout();
  // A request gets at least twice the connect time: a 10 s share with a 6 s connect limit becomes
  // 12 s. Such requests can add up to more than the walk has, so next trims each to what is left.
  const Duration request = std::max(share, connect * 2);
  w->span = coldtrace::Root("walk", what, budget);
  w->span.Mark("budget", "doors", n, "perDoorRequest", request, "perDoorConnect", connect, "whole", budget,
               "afterRace", left, "raced", race.raced, "raceWinner",
               race.winner.empty() ? std::string("none") : race.winner, "raceMs", race.elapsed / base::Millisecond);
  for (std::string& id : health().heldIDs(now())) w->darkNow.insert(std::move(id));
  for (const std::string& id : race.dead) w->darkNow.insert(id);
  w->perDoor = attempt{connect, request, w->span.ID(), ctx};
  return {std::move(w), std::move(ordered)};
}

std::optional<attempt> walk::next(const door::Door& d) {
  // Closes the span of a door that was handed out but never passed to note.
  door.End();
  door = coldtrace::Span();
  if (ctx.IsDone()) {
    skipped++;
    span.Mark("cancelled", "unasked", skipped);
    return std::nullopt;
  }
  const Duration left = deadline - access->clock();
  if (left <= Duration(0)) {
    skipped++;
    span.Mark("out-of-budget", "unasked", skipped);
    return std::nullopt;
  }
  attempt a = perDoor;
  // A door known to be dark is still tried, but with a connect limit no longer than the race
  // grace, unless standingDown() holds.
  if (darkNow.count(d.ID) != 0 && !standingDown()) a.Connect = std::min(a.Connect, access->raceGrace());
  a.Request = std::min(a.Request, left);
  // Has to follow the cut of Request: with 4 s left, a 12 s request and a 6 s connect both become
  // 4 s.
  a.Connect = std::min(a.Connect, a.Request);
  tried++;
  door = coldtrace::Child(span.ID(), "door", d.ID, a.Request);
  door.Mark("selected", "n", tried, "addr", d.Addr, "port", d.Port, "connect", a.Connect, "request", a.Request,
            "walkLeft", left.Truncate(base::Millisecond));
  a.TraceID = door.ID();
  return a;
}

void walk::note(Duration elapsed, const base::Error& err, const door::Door& d) {
  door.End(err);
  door = coldtrace::Span();
  const Duration ms = elapsed.Truncate(base::Millisecond);
  if (ctx.IsDone()) {
    access->logf("%s: door %s abandoned after %s: the attempt that asked was cancelled (no door verdict recorded)",
                 what, d.ID, ms);
    return;
  }
  if (const certWindowError* cw = base::As<certWindowError>(err)) access->noteCertWindow(d.ID, cw);
  // Nothing newer is a proper answer from the door, though it arrives as an error.
  const bool not_modified = err && base::Is(err, errNotModified);
  // Only a failure to deliver counts against the door. Any other error shows that it was reached,
  // so it is recorded as a success even though the log calls the door unusable.
  if (err && !not_modified && doorDidNotDeliver(err)) {
    access->health().fail(d.ID, access->now(), "the walk could not reach it: " + err.message());
  } else {
    access->health().succeed(d.ID, access->now());
  }
  if (!err) {
    access->logf("%s: door %s answered in %s", what, d.ID, ms);
  } else if (not_modified) {
    access->logf("%s: door %s answered in %s: nothing newer", what, d.ID, ms);
  } else {
    access->logf("%s: door %s unusable after %s: %v", what, d.ID, ms, err);
  }
}

void walk::done() {
  door.End();
  door = coldtrace::Span();
  span.End();
}

doorAccess::WalkFailed doorAccess::loadWalkFailed() const {
  walkFailedNote n;
  // A missing or unreadable file and a zero time all count as no note.
  if (!readJSON(base::Join(dir(), kWalkFailedFile), n) || n.At.IsZero()) return {};
  // A note from a clock that ran ahead would otherwise stay current and never be rewritten.
  if (n.Last.Sub(now()) > kWalkFailedAhead) return {};
  return {n.At, n.Last, true};
}

void doorAccess::noteWalkFailed(base::Time at) {
  const WalkFailed old = loadWalkFailed();
  // Limits how often the file is rewritten when walks keep failing in quick succession.
  if (old.ok && at.Sub(old.last) < kWalkFailedRewrite) return;
  walkFailedNote n{(old.ok ? old.at : at).UTC(), at.UTC()};
  base::Status st = writeJSONPrivate(base::Join(dir(), kWalkFailedFile), n, {.indented = false, .makeDir = false});
  if (!st) logf("a failed walk could not be recorded: %v", st.error());
}

std::pair<base::Time, bool> doorAccess::LastWalkFailed() const {
  const WalkFailed n = loadWalkFailed();
  // Freshness is judged by the latest failure, but the time returned is that of the first.
  if (!n.ok || now().Sub(n.last) > kWalkFailedFresh) return {base::Time(), false};
  return {n.at, true};
}

void doorAccess::clearWalkFailed() {
  // A note that does not exist is already cleared, so only other errors are logged.
  if (auto r = base::Remove(base::Join(dir(), kWalkFailedFile)); !r && !base::Is(r.error(), base::ErrNotExist)) {
    logf("the failed-walk note could not be cleared: %v", r.error());
  }
}

}  // namespace numir::clientflow
