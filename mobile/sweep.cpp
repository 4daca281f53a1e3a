#include <set>
#include <thread>

#include "internal/base/json_codec.h"
#include "internal/base/trim_space.h"
#include "internal/serverstatus/judge.h"
#include "internal/serverstatus/sweep.h"
#include "mobile/bookkeeping.h"
#include "mobile/core.h"
#include "mobile/door.h"
#include "mobile/internal.h"
#include "mobile/serversview.h"

namespace numir::mobile {

namespace {

constexpr base::Duration kSweepBudgetCap = 30 * base::Second;
constexpr base::Duration kConfigReadWait = 2 * base::Second;

struct checkRequest {
  base::json::Raw ctx;
  std::vector<std::string> ids;
  std::string reason;
  int64_t budgetMs = 0;
  static constexpr std::string_view kJsonName = "checkRequest";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("ctx", &checkRequest::ctx), Field("ids", &checkRequest::ids),
                      Field("reason", &checkRequest::reason), Field("budgetMs", &checkRequest::budgetMs)};
  }
};

bool knownReason(std::string_view r) {
  return r == "enter" || r == "network" || r == "user" || r == "ttl" || r == "confirm" || r == "return";
}

base::Duration budgetOf(int64_t ms) {
  if (ms <= 0 || ms > kSweepBudgetCap.Milliseconds()) return kSweepBudgetCap;
  return ms * base::Millisecond;
}

}  // namespace

std::string CheckServersJSONOf(Client* c, std::string_view request) {
  if (!c) return boundaryError(base::NewError("servers: no client"));
  return c->CheckServersJSON(request);
}

std::string Client::CheckServersJSON(std::string_view request) {
  checkRequest req;
  if (auto st = base::json::Unmarshal(request, req); !st)
    return boundaryError(base::Errorf("servers check request: %w", st.error()));
  if (!knownReason(req.reason))
    return boundaryError(base::NewError(
        base::Sprintf("servers check request: reason %q is not one of enter, network, user, ttl, confirm, return",
                      req.reason)));
  auto [sc, no_network] = parseServersCtx(req.ctx.bytes);
  const std::string& dir = core::Dir(*c_);
  auto st = serversStateOf(dir);
  uint64_t leaves = 0;
  {
    std::lock_guard g(st->mu);
    leaves = st->leaves;
  }
  base::Time now = clock_->Now();
  serversBoard b = board(now, no_network, sc);
  if (!no_network) st->observe(b.key, clock_->Monotonic(), sc);

  std::string refused;
  beginResult admitted =
      begin(*st, b.key, b.selID, budgetOf(req.budgetMs), req.reason != "return", leaves, sc);
  if (!admitted.run) {
    refused = "busy";
  } else {
    if (admitted.waited) {
      now = clock_->Now();
      b = board(now, no_network, sc);
    }
    refused = sweep(*st, *admitted.run, no_network, now, b, req.reason, req.ids, sc);
    finish(*st, admitted.run);
  }
  const base::Time end = clock_->Now();
  serversBoard after = board(end, no_network, sc);
  after.refused = refused;
  return encodeView(serversViewAt(end, after));
}

std::string Client::sweep(serversDirState& st, sweepRun& run, bool no_network, base::Time start, serversBoard& b,
                          std::string_view reason, const std::vector<std::string>& ids, const serversCtx& sc) {
  if (no_network || b.network == "none") return "no-network";
  if (sc.phase == "moving") return "moving";
  auto seam = serversSeamOf();
  if (base::Duration wait = st.settleWait(clock_->Monotonic(), sc); wait > base::Duration{}) {
    if (seam->sleep) seam->sleep(run.scope.ctx, wait);
    if (run.scope.ctx.IsDone()) return "moving";
    start = clock_->Now();
    b = board(start, false, sc);
  }
  // The chosen place's doors are kept from checks so as not to disturb the tunnel on them;
  // a return check runs while the tunnel is elsewhere and exists to check exactly those.
  if (reason == "return") b.env.Reserved.clear();
  auto cat = seam->catalogue ? seam->catalogue(start) : base::Result<std::optional<serverdir::Catalogue>>(std::nullopt);
  if (!cat || !*cat || !(*cat)->Usable(start)) return "";

  std::vector<serverstatus::DoorFacts> offered;
  std::map<std::string, std::string> locOf;
  std::set<std::string, std::less<>> wanted;
  const std::set<std::string> asked(ids.begin(), ids.end());
  bool known_good = false;
  for (const auto& loc : (*cat)->Locations) {
    if (!loc.Available) continue;
    const std::string door = b.doorOf(loc);
    if (door.empty()) continue;
    serverstatus::Facts f = b.facts(door, true);
    const serverstatus::StatusView v = serverstatus::View(f);
    if (v.Word == "connected" || (v.Word == "available" && !v.Stale)) known_good = true;
    const bool preferred = std::find(b.env.Reserved.begin(), b.env.Reserved.end(), door) != b.env.Reserved.end();
    offered.push_back({door, f, preferred});
    locOf.emplace(door, loc.ID);
    if (asked.contains(loc.ID)) wanted.insert(door);
  }
  if (!asked.empty() && wanted.empty()) return "";

  serverstatus::SweepInput in;
  in.Reason = std::string(reason);
  in.Now = start.UnixMilli();
  in.Ctx = b.ctx ? &*b.ctx : nullptr;
  in.Network = b.network;
  in.LowData = sc.lowData;
  in.Moving = false;
  in.Spent = b.book.SpentLastHour(start.UnixMilli(), b.cell);
  in.Allowance = b.cell ? serverstatus::kAllowanceCell : serverstatus::kAllowance;
  in.Doors = offered;
  in.Wanted = wanted;
  auto [planned, word] = serverstatus::PlanSweep(in);
  if (!word.empty()) return word;
  if (planned.empty()) return "";

  auto read = base::WithTimeout(run.scope.ctx, kConfigReadWait);
  auto acc = seam->offline ? seam->offline(read.ctx) : base::Result<clientflow::Accepted>(base::Fail(base::NewError("no configuration")));
  read.cancel();
  if (superseded(run)) return "moving";
  if (!acc) {
    if (base::Is(acc.error(), core::ErrSynchronising())) {
      serversLog("", "the configuration is being synchronised: busy");
      return "busy";
    }
    serversLog("", "no verified configuration to check with");
    return "";
  }

  auto mem = heldPlanMemory();
  std::vector<doorJob> jobs;
  for (const auto& door : planned) {
    if (!seam->profiles) break;
    auto profiles = seam->profiles(*acc, door);
    if (!profiles || profiles->empty()) continue;
    auto [job, ok] = doorJobFrom(*profiles, door, locOf[door], b, mem);
    if (!ok) continue;
    job.cap = doorTime(reason, job);
    jobs.push_back(std::move(job));
  }
  if (st.leftTabNow(run)) {
    serversLog("", "the tab was left before the sweep started a door: nothing checked");
    return "";
  }
  std::vector<std::string> doors;
  for (const auto& j : jobs) doors.push_back(j.door);
  st.queue(run, doors, !sc.validated && !known_good);

  // runSweep
  const int width = seam->concurrent ? seam->concurrent(b.cell, b.env.LightOnly) : 4;
  const int quiet = seam->quiet ? seam->quiet(b.env.LightOnly) : 1;
  sweepWidth w(width, static_cast<int64_t>(width) * quiet);
  std::mutex results_mu;
  std::map<std::string, doorResult> results;
  std::vector<std::thread> tasks;
  const std::string sel_dir = core::Dir(*c_);
  doorHooks h;
  h.check = seam->check;
  h.verdict = canVerdictRung;
  h.liveEnv = [&st, &run, sel_dir](routecheck::Env e) {
    return liveEnvWith(st, run, std::move(e), serverdir::Store{sel_dir, nullptr, ""}.Selection().ID);
  };
  h.log = [this](std::string_view subject, std::string_view text) { serversLog(subject, text); };
  std::shared_ptr<ControlProtector> prot;
  {
    std::lock_guard g(prot_mu_);
    prot = prot_;
  }
  h.dialers = [prot](routecheck::Env& e, const std::shared_ptr<std::atomic<bool>>& refused) {
    checkDialers(prot, e, refused);
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    const doorJob& job = jobs[i];
    auto drop_rest = [&](size_t from) {
      for (size_t k = from; k < jobs.size(); ++k) st.dropped(run, jobs[k].door);
    };
    const bool took = w.slots.acquire(run.scope.ctx);
    if (took && !fits(run, job.budgets.empty() ? base::Duration{} : job.budgets[0])) {
      w.slots.release();
      st.dropped(run, job.door);
      serversLog(job.loc, "not started: the sweep's time is short of its first rung");
      continue;
    }
    if (!took || !h.liveEnv(b.env).second) {
      if (took) w.slots.release();
      drop_rest(i);
      break;
    }
    if (!st.start(run, job.door)) {
      w.slots.release();
      drop_rest(i);
      serversLog("", "the tab was left: the doors not yet started are not checked");
      break;
    }
    auto slot = std::make_shared<doorSlot>(w);
    tasks.emplace_back([&, slot, job] {
      auto [rs, ok] = checkDoor(st, run, slot, job, b.env, h);
      if (ok && !rs.empty()) {
        doorResult r;
        r.results = std::move(rs);
        r.at = clock_->Now().UnixMilli();
        std::set<std::string> seen;
        for (const auto& rung : job.rungs) {
          if (seen.insert(rung.Family).second) r.families.push_back(rung.Family);
        }
        st.publish(run, job.door, r);
        std::lock_guard g(results_mu);
        results[job.door] = std::move(r);
      } else {
        st.dropped(run, job.door);
      }
      slot->release();
    });
  }
  for (auto& t : tasks) t.join();

  bookInputs bk{sel_dir, serversStateOf(sel_dir), [this] { return clock_->Now(); },
                [this](std::string_view line) { serversLog("", line); }, mem};
  if (superseded(run)) {
    st.settled(run);
    recordSpends(bk, b, results);
    serversLog("", "the tunnel, the network or the choice changed during the sweep: not recorded");
    return "moving";
  }
  bool cut = false;
  {
    std::lock_guard g(st.mu);
    cut = run.cut;
  }
  recordSweep(bk, b, reason, results, known_good, cut, start);
  st.settled(run);
  return "";
}

}  // namespace numir::mobile
