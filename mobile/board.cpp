#include "mobile/board.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/clientflow/servers.h"
#include "internal/serverstatus/judge.h"
#include "internal/serverstatus/sweep.h"
#include "mobile/internal.h"

namespace numir::mobile {

namespace {

bool holdFailure(std::string_view why) {
  return why == "payload_stall" || why == "inner_silent" || why.starts_with("died_after_commit:");
}

// Seconds from now to a time in Unix ms, rounded up; 0 when it is not ahead.
int64_t secondsUntil(int64_t at_ms, base::Time now) {
  const int64_t d = at_ms - now.UnixMilli();
  if (d <= 0) return 0;
  return (d + 999) / 1000;
}

}  // namespace

serversSeam coreServersSeam(clientflow::Client& c) {
  serversSeam s;
  s.catalogue = [&c](base::Time now) { return c.ServerCatalogue(now); };
  s.localMissing = [&c](base::Time now) { return clientflow::LocalListMissing(c.dir(), now); };
  s.constraint = [&c](base::Time now) { return clientflow::ServerConstraintIn(c.dir(), now); };
  s.placeLeads = [&c](const serverdir::Constraint& k) { return c.PlaceLeads(k); };
  s.issued = [&c] { return clientflow::IssuedRungsIn(c.dir()); };
  s.peerWindow = [&c](std::string_view node, base::Time at) { return c.PeerWindowFor(node, at); };
  s.fetch = [&c](const base::Context& ctx, base::Time now) -> base::Status {
    auto r = c.FetchServers(ctx, now);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  s.salt = [&c] { return c.RecoverySaltHeld(); };
  s.offline = [&c](const base::Context& ctx) { return c.Offline(ctx); };
  s.profiles = [&c](const clientflow::Accepted& acc, std::string_view door) { return c.DoorProfiles(&acc, door); };
  s.check = [](const base::Context& ctx, const routecheck::Rung& r, const routecheck::Env& env) {
    return routecheck::Check(ctx, r, env);
  };
  s.concurrent = serverstatus::ConcurrentFor;
  s.quiet = serverstatus::QuietFor;
  s.sleep = [](const base::Context& ctx, base::Duration d) { (void)base::WaitFor(ctx, d); };
  return s;
}

std::string rungDoor(std::string_view rung_key) {
  if (rung_key.starts_with("/")) return std::string(rung_key.substr(1));
  return std::string(rung_key.substr(0, rung_key.find('/')));
}

std::string rungFamily(const clientflow::IssuedRung& r) { return r.Carrier.empty() ? "awg" : r.Carrier; }

std::vector<serverstatus::CheckResult> checkResults(const std::vector<routecheck::Result>& results) {
  std::vector<serverstatus::CheckResult> out;
  out.reserve(results.size());
  for (const auto& r : results)
    out.push_back({r.Door, r.Key, r.Family, r.Outcome, r.Stage, r.Ms, r.Up, r.Down, r.Why});
  return out;
}

routecheck::Admission canVerdictRung(const routecheck::Rung& r, const routecheck::Env& env) {
  routecheck::Admission a = routecheck::CanCheck(r, env);
  if (!a.admitted) return a;
  // The route checker admits its own relay family without looking at doors.
  if (r.Family == "ntls" && !env.LightOnly) {
    if (env.TunnelUp && env.LiveDoor.empty()) return {false, "live-door-unknown"};
    if (r.Door == env.LiveDoor) return {false, "live-door"};
    if (std::find(env.Reserved.begin(), env.Reserved.end(), r.Door) != env.Reserved.end())
      return {false, "selected-door"};
    // Unprotected, its door probe would leave through the user's tunnel, and a door-only
    // answer counts for nothing outside light-only.
    if (env.TunnelUp && !env.Protect) return {false, "unprotected"};
  }
  return {true, ""};
}

std::vector<std::string> reservedDoors(const serversSeam& seam, base::Time now) {
  if (!seam.constraint) return {};
  serverdir::Constraint k = seam.constraint(now);
  if (!k.Manual || k.Err) return {};
  return k.Location.Nodes;
}

int64_t carryOn(std::string_view door, std::string_view epoch, const pathplan::NetView& view) {
  if (epoch.empty() || view.LKG.empty() || view.LKGEpoch != epoch || rungDoor(view.LKG) != door) return 0;
  return view.LKGAt;
}

std::pair<bool, int64_t> noDataOn(std::string_view door, const std::vector<clientflow::IssuedRung>& rungs,
                                  std::string_view epoch, const pathplan::NetView& view, base::Time now) {
  if (epoch.empty() || rungs.empty()) return {false, 0};
  const bool lkg_here = !view.LKG.empty() && rungDoor(view.LKG) == door;
  int64_t latest = 0;
  for (const auto& r : rungs) {
    auto it = view.Holds.find(std::string(door) + "/" + r.Key);
    if (it == view.Holds.end()) return {false, 0};
    const pathplan::HoldView& h = it->second;
    if (h.Epoch != epoch || now.UnixMilli() >= h.Until || !holdFailure(h.Why)) return {false, 0};
    if (lkg_here && h.LastFail < view.LKGAt) return {false, 0};
    latest = std::max(latest, h.LastFail);
  }
  return {true, latest};
}

std::string serversBoard::doorOf(const serverdir::Location& loc) const {
  for (const auto& node : loc.Nodes) {
    auto it = issued.find(node);
    if (it != issued.end() && !it->second.empty()) return node;
  }
  return "";
}

bool serversBoard::checkable(std::string_view door, const std::vector<clientflow::IssuedRung>& rungs) const {
  for (const auto& r : rungs) {
    routecheck::Rung rung{std::string(door), r.Key, rungFamily(r), ""};
    if (canVerdictRung(rung, env).admitted) return true;
  }
  return false;
}

serverstatus::Facts serversBoard::facts(std::string_view door, bool issued_flag) const {
  serverstatus::Facts f;
  f.Issued = issued_flag;
  f.Now = now;
  f.LowData = sc.lowData;
  f.Ceiling = ceiling;
  f.Moving = sc.phase == "moving";
  if (empty) {
    f.Network = "none";
    return f;
  }
  f.Network = network;
  f.Live = sc.phase == "connected" && !sc.liveNode.empty() && sc.liveNode == door;
  static const std::vector<clientflow::IssuedRung> none;
  auto it = issued.find(std::string(door));
  const auto& rungs = it == issued.end() ? none : it->second;
  if (haveView && !door.empty()) {
    f.CarryAt = carryOn(door, epoch, view);
    std::tie(f.NoDataHeld, f.NoDataAt) = noDataOn(door, rungs, epoch, view, now);
  }
  if (auto s = settle.find(std::string(door)); s != settle.end()) f.SettleUntil = s->second;
  if (!door.empty()) {
    if (ctx) {
      if (auto d = ctx->Doors.find(std::string(door)); d != ctx->Doors.end()) f.Door = &d->second;
    }
    if (prev) {
      if (auto d = prev->Doors.find(std::string(door)); d != prev->Doors.end()) f.Earlier = &d->second;
    }
  }
  f.EarlierWithin = prevWithin;
  f.Checkable = checkable(door, rungs);
  return f;
}

rowFacts serversBoard::row(const serverdir::Location& loc) const {
  const std::string door = doorOf(loc);
  const serverstatus::StatusView v = serverstatus::View(facts(door, loc.Available));
  rowFacts out;
  out.status = v.Word;
  out.stale = v.Stale;
  out.earlier = v.Earlier;
  out.inFlight = !door.empty() && loc.Available && inFlight.contains(door);
  if (v.At != 0) out.ageSec = std::max<int64_t>(1, (now.UnixMilli() - v.At) / 1000);
  return out;
}

serversChecks serversBoard::checks() const {
  serversChecks c;
  c.running = running;
  c.refused = refused;
  if (empty) {
    c.network = "none";
    return c;
  }
  c.network = network;
  int64_t due = 0, confirm = 0;
  for (const auto& [door, rungs] : issued) {
    const serverstatus::Facts f = facts(door, true);
    if (int64_t t = serverstatus::NextDue(f); t > 0 && (due == 0 || t < due)) due = t;
    if (int64_t t = serverstatus::NextConfirm(f); t > 0 && (confirm == 0 || t < confirm)) confirm = t;
  }
  if (due > 0) c.nextDueSec = secondsUntil(due, now);
  if (confirm > 0) c.confirmDueSec = secondsUntil(confirm, now);
  return c;
}

void serversBoard::overlay(const std::map<std::string, doorResult>& prov, bool guarded) {
  const int64_t now_ms = now.UnixMilli();
  if (!ctx) {
    if (durable) {
      ctx = *book.Ctx(key, now_ms, true);
    } else {
      ctx.emplace();
      ctx->Since = ctx->Seen = now_ms;
    }
  }
  for (const auto& [door, res] : prov) {
    const auto results = checkResults(res.results);
    if (guarded && serverstatus::DoorVerdict(results, res.families) != "ok") continue;
    if (auto d = ctx->Doors.find(door); d != ctx->Doors.end() && d->second.Seen >= res.at) continue;
    serverstatus::Door* rec = ctx->Door(door, true);
    if (haveView) {
      if (int64_t carry = carryOn(door, epoch, view); carry > rec->FailAt) rec->FoldCarry(carry);
    }
    rec->RecordPlanned(results, res.families, res.at, key + "|" + door);
  }
}

serversBoard buildBoard(const boardInputs& in, base::Time now, bool empty, const serversCtx& sc) {
  serversBoard b;
  b.now = now;
  b.sc = sc;
  b.empty = empty;
  const serversSeam& seam = *in.seam;
  if (seam.issued) b.issued = seam.issued();

  const pathv2::NetworkKey nk = sc.facts.Key({});
  if (nk.Transport == "none") {
    b.network = "none";
  } else {
    b.network = sc.validated ? "ok" : "unvalidated";
  }
  b.cell = nk.Transport == "cellular";

  const std::string salt = seam.salt ? seam.salt() : "";
  const std::string& att = sc.attachment();
  b.planKey = planNetKey(salt, att, sc.facts);
  b.epoch = epochToken(salt, att);
  b.key = b.epoch.empty() ? b.planKey : b.planKey + ";e=" + b.epoch;
  b.durable = !att.empty();

  std::map<std::string, doorResult> prov;
  bool have_prov = false, guarded = false, restart = false;
  {
    std::lock_guard g(in.state->mu);
    const auto& run = in.state->sweep;
    b.running = bool(run);
    if (!empty && run && run->key == b.key && !superseded(*run) && run->phase == sc.phase && run->live == sc.liveNode) {
      b.inFlight.insert(run->queued.begin(), run->queued.end());
      b.inFlight.insert(run->running.begin(), run->running.end());
      if (!run->prov.empty()) {
        prov = run->prov;
        have_prov = true;
      }
      guarded = run->guarded;
    }
    if (!empty && !b.durable && in.state->memKey == b.key) b.ctx = cloneCtx(in.state->mem);
    if (!empty && b.durable) restart = in.state->restartRead(b.key);
  }

  auto loaded = serverstatus::Load(base::Join(in.dir, serverstatus::kBookFile));
  if (loaded) b.book = std::move(*loaded);
  // A book that exists but cannot be read is unknown, not empty: its verdicts are not shown and
  // its hourly allowance counts as spent until it reads again.
  const bool book_unknown = !loaded;
  b.book.Prune(now.UnixMilli());

  if (!empty && b.durable) {
    if (serverstatus::Context* c = b.book.Ctx(b.key, now.UnixMilli(), false)) b.ctx = *c;
  }
  if (restart) {
    const std::string identity = sc.facts.Identity();
    if (identity != "none") {
      b.prevWithin = identity == "weak" ? kWeakEarlier : base::Duration{};
      const std::string net = statusNet(b.key);
      const std::string& key = b.key;
      if (serverstatus::Context* p = b.book.Earlier(
              now.UnixMilli(), b.prevWithin, [&](std::string_view k) { return k != key && statusNet(k) == net; }))
        b.prev = *p;
    }
  }
  b.ceiling = book_unknown ||
              b.book.SpentLastHour(now.UnixMilli(), b.cell) >= (b.cell ? kCeilingCell : kCeilingOther);

  if (!empty && !b.epoch.empty() && b.network != "none" && in.plan) {
    b.view = in.plan->View(b.planKey, b.epoch, now);
    b.haveView = true;
  }
  if (have_prov) b.overlay(prov, guarded);

  b.selID = serverdir::Store{in.dir, nullptr, ""}.Selection().ID;

  b.env.LiveDoor = sc.phase == "connected" ? sc.liveNode : "";
  b.env.TunnelUp = sc.phase != "off";
  b.env.LightOnly = sc.process == "extension";
  b.env.Reserved = reservedDoors(seam, now);

  if (empty) return b;
  if (seam.peerWindow) {
    for (const auto& [door, rungs] : b.issued) {
      const base::Duration w = seam.peerWindow(door, now);
      if (w > base::Duration{}) b.settle[door] = now.Add(w).UnixMilli();
    }
  }
  return b;
}

}  // namespace numir::mobile
