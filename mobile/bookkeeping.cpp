#include "mobile/bookkeeping.h"

#include <optional>

#include "internal/base/os.h"

namespace numir::mobile {

namespace {

void logIf(const bookInputs& in, std::string_view line) {
  if (in.log) in.log(line);
}

// The book as the file holds it, pruned; none when the file exists but cannot be read now.
// Saving an empty book over it would wipe every verdict and restart the hourly allowance
// on a transient failure, so nothing is then written.
std::optional<serverstatus::Book> loadPruned(const bookInputs& in, int64_t now, std::string_view what) {
  auto loaded = serverstatus::Load(base::Join(in.dir, serverstatus::kBookFile));
  if (!loaded) {
    logIf(in, std::string(what) + loaded.error().message());
    return std::nullopt;
  }
  loaded->Prune(now);
  return std::move(*loaded);
}

void save(const bookInputs& in, serverstatus::Book& book, int64_t now, std::string_view what) {
  auto st = serverstatus::Save(base::Join(in.dir, serverstatus::kBookFile), &book, now);
  if (!st) logIf(in, std::string(what) + st.error().message());
}

}  // namespace

bool spendsCheck(const doorResult& r) {
  for (const auto& res : r.results) {
    if (res.Outcome == "ok" || res.Outcome == "no-data" || res.Outcome == "no-answer") return true;
  }
  return false;
}

void recordSpends(const bookInputs& in, const serversBoard& b, const std::map<std::string, doorResult>& results) {
  std::lock_guard book_lock(in.state->book);
  const int64_t now = in.wall().UnixMilli();
  auto loaded = loadPruned(in, now, "check spends not saved: ");
  if (!loaded) return;
  serverstatus::Book& book = *loaded;
  bool any = false;
  for (const auto& [door, r] : results) {
    if (!spendsCheck(r)) continue;
    book.Spend(r.at, b.cell);
    any = true;
  }
  if (any) save(in, book, now, "check spends not saved: ");
}

void recordDoor(serverstatus::Door& rec, std::string_view verdict, const std::string& confirm_key, int64_t now,
                const doorResult& r) {
  rec.RecordPlanned(checkResults(r.results), r.families, r.at, confirm_key);
  if (verdict.empty()) {
    rec.Defer(now, confirm_key);
  } else if (rec.ConfirmAt != 0) {
    rec.ConfirmAt = now + serverstatus::ConfirmJitter(confirm_key).Milliseconds();
  }
}

void recordSweep(const bookInputs& in, const serversBoard& b, std::string_view reason,
                 const std::map<std::string, doorResult>& results, bool known_good, bool cut, base::Time t0) {
  std::lock_guard book_lock(in.state->book);
  const int64_t now = in.wall().UnixMilli();
  // An unreadable book is left as it is: the durable record is not made, a memory record is.
  auto loaded = loadPruned(in, now, "check results not saved: ");
  serverstatus::Book book = loaded ? std::move(*loaded) : serverstatus::Book{};

  // The map is ordered by door id already.
  std::map<std::string, std::string> verdicts;
  for (const auto& [door, r] : results) {
    verdicts[door] = serverstatus::DoorVerdict(checkResults(r.results), r.families);
    if (spendsCheck(r)) book.Spend(r.at, b.cell);
  }

  pathplan::NetView view;
  if (b.haveView && in.plan) view = in.plan->View(b.planKey, b.epoch, base::Time::FromUnixMilli(now));
  bool any_ok = false, any_fail = false;
  for (const auto& [door, v] : verdicts) {
    any_ok = any_ok || v == "ok";
    any_fail = any_fail || v == "no-data" || v == "no-answer";
  }
  const bool hold_back = !b.sc.validated && !known_good && !any_ok && any_fail;

  // One hold of the directory lock: the memory record may be dropped by an observation.
  serversDirState& st = *in.state;
  bool changed = false;
  {
    std::lock_guard g(st.mu);
    serverstatus::Context* rec = nullptr;
    if (st.key != b.key) {
      changed = true;
    } else if (b.durable) {
      if (loaded) rec = book.Ctx(b.key, now, true);
    } else {
      if (st.memKey != b.key || !st.mem) {
        st.mem.emplace();
        st.mem->Since = st.mem->Seen = now;
        st.memKey = b.key;
      }
      rec = &*st.mem;
    }
    if (rec) {
      for (const auto& [door, r] : results) {
        const std::string confirm_key = b.key + "|" + door;
        serverstatus::Door* d = rec->Door(door, true);
        if (b.haveView) d->FoldCarry(carryOn(door, b.epoch, view));
        const std::string& verdict = verdicts[door];
        if (!hold_back || verdict == "ok") {
          recordDoor(*d, verdict, confirm_key, now, r);
        } else {
          d->Defer(now, confirm_key);
        }
      }
      const int64_t t0ms = t0.UnixMilli();
      if (!cut && reason != "confirm") {
        if (reason == "user" || rec->LastSweep == 0 || rec->LastSweep <= t0ms - kSweepMarkSpacingMs)
          rec->LastSweep = t0ms;
      }
      if (reason == "user" && !cut) rec->LastUser = t0ms;
      rec->Touch(now);
    }
  }
  if (changed) {
    logIf(in, "the network changed during the sweep: not recorded");
    if (loaded) save(in, book, now, "check spends not saved: ");
    return;
  }
  if (hold_back) logIf(in, "every door checked failed on an unvalidated network: not recorded");
  if (loaded) save(in, book, now, "check results not saved: ");
}

}  // namespace numir::mobile
