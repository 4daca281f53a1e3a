// The pass plan: where a pass starts, which rung comes next, and the scout that asks every TCP
// first hop of the ladder at once before the first rung.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "internal/base/format.h"
#include "internal/windowsfsm/machine.h"

namespace numir::windowsfsm {

std::string doorKey(const RungHop& h, int64_t i) {
  return h.Door.empty() ? base::Sprintf("rung-%d", i) : h.Door;
}

void Machine::SetScout(Scout* s) {
  std::lock_guard lock(mu_);
  pass_.scout = s;
}

void Machine::notePassRungLocked(int64_t rung) {
  if (road_.lg_lead_awg != rung + 1) road_.lg_lead_awg = 0;
  road_.pass_tried.push_back(rung);
}

void Machine::scoutAbortLocked() {
  if (!pass_.pass_plan || !pass_.pass_plan->running) return;
  pass_.pass_plan->running = false;
  for (scoutTarget& t : pass_.pass_plan->targets)
    if (t.dial && !t.done) t.dial->Cancel();
}

void Machine::clearPassPlanLocked() {
  scoutAbortLocked();
  if (pass_.scout_permitted) {
    pass_.scout_permitted = false;
    std::vector<windowswfp::Endpoint> eps;
    if (road_.disc.Node.Addr.IsValid()) eps = rungEndpoints(road_.disc);
    windowswfp::Applied a = fw_->SetNodeEndpoints(eps);
    if (a.Err) say("scout: narrowing the node permit after the pass: " + clip(a.Err.message()));
  }
  pass_.pass_plan.reset();
  pass_.scouted_from.reset();
  stored_.silent_awg = 0;
}

}  // namespace numir::windowsfsm

namespace numir::windowsfsm {

namespace {
constexpr size_t kScoutOpen = 8;
constexpr base::Duration kScoutDialTimeout = 2500 * base::Millisecond;
constexpr base::Duration kScoutSpacing = 50 * base::Millisecond;
constexpr base::Duration kScoutSettle = 300 * base::Millisecond;
const char* const kFamilyOrder = "the family order (XHTTP, vision, other TCP, AmneziaWG last)";
const char* const kUDPDarkReason = "UDP is dark on this network";

bool inHops(const passPlan& p, int64_t i) {
  return i >= 0 && i < static_cast<int64_t>(p.hops.size());
}
}  // namespace

base::Duration scoutBound(int64_t n) {
  base::Duration d = ((n + 7) / 8) * kScoutDialTimeout + n * kScoutSpacing +
                     500 * base::Millisecond;
  return d > 10 * base::Second ? 10 * base::Second : d;
}

int familyRank(const std::string& family) {
  if (family == "xhttp") return 0;
  if (family == "vision") return 1;
  return 2;
}

std::vector<int64_t> nodeRanks(const std::vector<RungHop>& hops) {
  std::map<std::string, int64_t> first;
  for (size_t i = 0; i < hops.size(); ++i) {
    std::string k = doorKey(hops[i], static_cast<int64_t>(i));
    if (!hops[i].Carrier && first.find(k) == first.end()) first[k] = static_cast<int64_t>(i);
  }
  std::vector<int64_t> out;
  for (size_t i = 0; i < hops.size(); ++i) {
    auto it = first.find(doorKey(hops[i], static_cast<int64_t>(i)));
    out.push_back(it == first.end() ? static_cast<int64_t>(hops.size()) : it->second);
  }
  return out;
}

void sortRanked(std::vector<rankedRung>& rs) {
  std::stable_sort(rs.begin(), rs.end(), [](const rankedRung& a, const rankedRung& b) {
    return std::tuple(a.part, a.tier, !a.carrier, a.own, a.fam, a.cls, a.node, a.pos) <
           std::tuple(b.part, b.tier, !b.carrier, b.own, b.fam, b.cls, b.node, b.pos);
  });
}

passPlan* Machine::loadPassLocked() {
  if (pass_.scout == nullptr) return nullptr;
  if (pass_.pass_plan) {
    if (static_cast<int64_t>(pass_.pass_plan->hops.size()) == road_.rungs && !pass_.pass_plan->hops.empty())
      return &*pass_.pass_plan;
    return nullptr;
  }
  base::Result<LadderHops> h = pass_.scout->Hops();
  if (!h) {
    say("scout: the ladder could not be described (" + clip(h.error().message()) +
        "); walking in order");
    pass_.pass_plan = passPlan{};
    return nullptr;
  }
  if (h->Rungs.empty() || static_cast<int64_t>(h->Rungs.size()) != road_.rungs) {
    say(base::Sprintf("scout: the ladder description has %d rungs, the ladder %d; walking in order",
                      h->Rungs.size(), road_.rungs));
    pass_.pass_plan = passPlan{};
    return nullptr;
  }
  passPlan p;
  p.hops = std::move(h->Rungs);
  p.epoch = watch_.net_epoch;
  p.lead = std::any_of(p.hops.begin(), p.hops.end(), [](const RungHop& r) { return r.Lead; });
  pass_.pass_plan = std::move(p);
  pass_.scout_cohort = h->Cohort;
  return &*pass_.pass_plan;
}

bool Machine::scoutBeginLocked(const Discovery& d) {
  if (pass_.scout == nullptr || !road_.pass_tried.empty() || pass_.pass_plan) return false;
  if (road_.installed || road_.have_plan || road_.have_adapt) return false;
  passPlan* p = loadPassLocked();
  if (p == nullptr) return false;
  if (inHops(*p, road_.rung)) {
    const RungHop& h = p->hops[static_cast<size_t>(road_.rung)];
    if (!h.Door.empty() && !d.NodeID.empty() && h.Door != d.NodeID) {
      say("scout: the ladder description names another door for this rung; walking in order");
      pass_.pass_plan = passPlan{};
      return false;
    }
  }
  if (!pass_.scout_cohort) return false;
  std::set<std::string> keys;
  std::vector<scoutTarget> targets;
  for (size_t i = 0; i < p->hops.size(); ++i) {
    const RungHop& h = p->hops[i];
    for (const windowswfp::Endpoint& ep : h.TCP) {
      if (ep.Proto != "tcp" || !ep.Addr.IsValid() || !keys.insert(ep.Key()).second) continue;
      scoutTarget t;
      t.door = doorKey(h, static_cast<int64_t>(i));
      t.lead = h.Lead && p->lead;
      t.ep = ep;
      targets.push_back(std::move(t));
    }
  }
  if (targets.empty()) return false;
  p->startDoor = inHops(*p, road_.rung) ? doorKey(p->hops[static_cast<size_t>(road_.rung)], road_.rung) : "";
  std::vector<windowswfp::Endpoint> eps;
  for (const scoutTarget& t : targets) eps.push_back(t.ep);
  // The start rung's own first hops go before the rest of its door's: their answer is what ends
  // the scout (rungReachLocked), and each dial ahead of them would hold that end back by a spacing.
  std::set<std::string> own;
  if (inHops(*p, road_.rung) && p->hops[static_cast<size_t>(road_.rung)].Carrier)
    for (const windowswfp::Endpoint& ep : p->hops[static_cast<size_t>(road_.rung)].TCP) own.insert(ep.Key());
  auto rank = [&](const scoutTarget& t) {
    return own.contains(t.ep.Key()) ? 0 : t.door == p->startDoor ? 1 : t.lead ? 2 : 3;
  };
  std::stable_sort(targets.begin(), targets.end(),
                   [&](const scoutTarget& a, const scoutTarget& b) { return rank(a) < rank(b); });
  windowswfp::Applied a = fw_->SetNodeEndpoints(eps);
  if (a.Err) {
    say("scout: the first hops could not be permitted (" + clip(a.Err.message()) +
        "); walking in order");
    return false;
  }
  p->targets = std::move(targets);
  base::MonoTime now = clock_->Monotonic();
  p->running = true;
  p->began = p->nextAt = now;
  p->epoch = watch_.net_epoch;
  say(base::Sprintf("scout: asking %d first hop(s) at once before the first rung",
                    p->targets.size()));
  scoutLaunchLocked(now);
  return true;
}

void Machine::scoutLaunchLocked(base::MonoTime now) {
  passPlan& p = *pass_.pass_plan;
  size_t open = 0;
  for (const scoutTarget& t : p.targets)
    if (t.dial && !t.done) ++open;
  while (p.next < p.targets.size() && open < kScoutOpen && now >= p.nextAt) {
    scoutTarget& t = p.targets[p.next];
    t.dial = pass_.scout->Dial(t.ep, kScoutDialTimeout);
    // The dials are the pass plan's, which goes before the bell does.
    if (auto* r = dynamic_cast<RingingDial*>(t.dial.get())) r->OnVerdict([bell = &bell_] { bell->Kick(); });
    ++p.next;
    p.nextAt = p.nextAt + kScoutSpacing;
    ++open;
  }
}

std::pair<base::Duration, bool> Machine::scoutTickLocked() {
  if (!pass_.pass_plan || !pass_.pass_plan->running) return {base::Duration{}, false};
  base::MonoTime now = clock_->Monotonic();
  scoutLaunchLocked(now);
  passPlan& p = *pass_.pass_plan;
  for (scoutTarget& t : p.targets) {
    if (!t.dial || t.done) continue;
    auto [v, decided] = t.dial->Verdict();
    if (!decided) continue;
    t.v = v;
    t.done = true;
    if (v != ReachAnswered) continue;
    if (p.firstAt == base::MonoTime{}) p.firstAt = now;
    if (t.lead && p.leadAt == base::MonoTime{}) p.leadAt = now;
  }
  if (p.lead && p.leadDone == base::MonoTime{} &&
      std::all_of(p.targets.begin(), p.targets.end(),
                  [](const scoutTarget& t) { return !t.lead || t.done; }))
    p.leadDone = now;
  std::optional<base::MonoTime> ref;
  if (p.lead) {
    if (p.leadAt != base::MonoTime{})
      ref = p.leadAt;
    else if (p.leadDone != base::MonoTime{} && p.firstAt != base::MonoTime{})
      ref = std::max(p.leadDone, p.firstAt);
  } else if (p.firstAt != base::MonoTime{}) {
    ref = p.firstAt;
  }
  bool all = std::all_of(p.targets.begin(), p.targets.end(),
                         [](const scoutTarget& t) { return t.done; });
  bool start_reached =
      !p.startDoor.empty() && inHops(p, road_.rung) && rungReachLocked(p, road_.rung) == kReached;
  bool settled = ref && now - *ref >= kScoutSettle;
  bool bound = now - p.began >= scoutBound(static_cast<int64_t>(p.targets.size()));
  if (!all && !start_reached && !settled && !bound && watch_.net_epoch == p.epoch)
    return {kScoutSpacing, true};
  scoutFinishLocked(now);
  return {base::Duration{}, false};
}

void Machine::scoutFinishLocked(base::MonoTime now) {
  passPlan& p = *pass_.pass_plan;
  p.running = false;
  int64_t answered = 0, refused = 0, dark = 0, unjudged = 0;
  for (scoutTarget& t : p.targets) {
    if (t.dial && !t.done) t.dial->Cancel();
    if (!t.done)
      ++unjudged;
    else if (t.v == ReachAnswered)
      ++answered;
    else if (t.v == ReachRefused)
      ++refused;
    else if (t.v == ReachDark)
      ++dark;
    else
      ++unjudged;
  }
  p.scouted = watch_.net_epoch == p.epoch;
  p.summary = base::Sprintf("first hops=%d answered=%d dark=%d refused=%d unjudged=%d in %s",
                            p.targets.size(), answered, dark, refused, unjudged,
                            (now - p.began).Round(base::Millisecond).String());
  if (!p.scouted) {
    say("scout: the network changed while it asked; its answers are not used (" + p.summary +
        ")");
    return;
  }
  say("scout: " + p.summary);
  if (storedScoutDarkLocked(answered, dark, refused, unjudged)) return;
  int64_t start = pickStartLocked();
  if (start != road_.rung) {
    say(base::Sprintf("scout: the pass starts at rung %d instead of %d", start, road_.rung));
    road_.rung = start;
  }
}

int Machine::doorReachLocked(const std::string& door) {
  if (!pass_.pass_plan) return kUndecided;
  const passPlan& p = *pass_.pass_plan;
  if ((!p.scouted && !p.running) || watch_.net_epoch != p.epoch) return kUndecided;
  bool any = false, all_dark = true;
  for (const scoutTarget& t : p.targets) {
    if (t.door != door) continue;
    any = true;
    if (t.done && t.v == ReachAnswered) return kReached;
    if (!t.done || t.v != ReachDark) all_dark = false;
  }
  return any && all_dark ? kDarkLevel : kUndecided;
}

int Machine::rungReachLocked(const passPlan& plan, int64_t i) {
  const RungHop& h = plan.hops[static_cast<size_t>(i)];
  if (!h.Carrier || h.TCP.empty() || !pass_.pass_plan || &plan != &*pass_.pass_plan)
    return doorReachLocked(doorKey(h, i));
  if ((!plan.scouted && !plan.running) || watch_.net_epoch != plan.epoch) return kUndecided;
  std::set<std::string> own;
  for (const windowswfp::Endpoint& ep : h.TCP) own.insert(ep.Key());
  bool any = false, all_dark = true;
  for (const scoutTarget& t : plan.targets) {
    if (own.count(t.ep.Key()) == 0) continue;
    any = true;
    if (t.done && t.v == ReachAnswered) return kReached;
    if (!t.done || t.v != ReachDark) all_dark = false;
  }
  return any && all_dark ? kDarkLevel : kUndecided;
}

bool Machine::ownDarkLocked(const passPlan& plan, int64_t i) {
  const RungHop& h = plan.hops[static_cast<size_t>(i)];
  return h.Carrier && !h.TCP.empty() && rungReachLocked(plan, i) == kDarkLevel &&
         doorReachLocked(doorKey(h, i)) != kDarkLevel;
}

bool Machine::placeDarkLocked(const passPlan& plan) {
  if (!plan.lead || !plan.scouted || plan.epoch != watch_.net_epoch) return false;
  bool dark = false;
  for (size_t i = 0; i < plan.hops.size(); ++i) {
    const RungHop& h = plan.hops[i];
    if (!h.Lead) continue;
    if (doorReachLocked(doorKey(h, static_cast<int64_t>(i))) == kDarkLevel)
      dark = true;
    else if (!h.TCP.empty())
      return false;
  }
  return dark;
}

std::pair<int, int> Machine::rankLocked(const passPlan& plan, int64_t i) {
  const RungHop& h = plan.hops[static_cast<size_t>(i)];
  int reach = doorReachLocked(doorKey(h, i));
  int part = 1;
  if (plan.lead && h.Lead) part = reach == kDarkLevel && placeDarkLocked(plan) ? 2 : 0;
  return {part, reach};
}

int Machine::famRankLocked(const RungHop& h) const {
  if (!h.Carrier) return 3;
  int f = familyRank(h.Family);
  if (stored_.xhttp_back && f == 0) return 1;
  if (stored_.xhttp_back && f == 1) return 0;
  return f;
}

std::vector<rankedRung> Machine::rankAllLocked(const passPlan& plan,
                                               const std::vector<int64_t>& candidates) {
  std::vector<int64_t> nodes = nodeRanks(plan.hops);
  std::vector<rankedRung> out;
  for (size_t p = 0; p < candidates.size(); ++p) {
    int64_t i = candidates[p];
    const RungHop& h = plan.hops[static_cast<size_t>(i)];
    rankedRung r;
    r.i = i;
    std::tie(r.part, r.cls) = rankLocked(plan, i);
    r.tier = r.cls == kDarkLevel ? 1 : 0;
    r.own = ownDarkLocked(plan, i) ? 1 : 0;
    r.fam = famRankLocked(h);
    r.node = nodes[static_cast<size_t>(i)];
    r.pos = static_cast<int64_t>(p);
    r.carrier = h.Carrier;
    out.push_back(r);
  }
  sortRanked(out);
  return out;
}

int64_t Machine::pickStartLocked() {
  int64_t r = road_.rung;
  if (!pass_.pass_plan || !pass_.pass_plan->scouted || !inHops(*pass_.pass_plan, r)) return r;
  const passPlan& p = *pass_.pass_plan;
  std::vector<int64_t> all;
  for (int64_t i = 0; i < road_.rungs && i < static_cast<int64_t>(p.hops.size()); ++i)
    all.push_back(i);
  rankedRung b = rankAllLocked(p, all).front();
  auto [part, reach] = rankLocked(p, r);
  bool own = ownDarkLocked(p, r);
  if (road_.last_good == r + 1 && watch_.last_good_path == watch_.path_epoch && reach != kDarkLevel && !own)
    return r;
  if (part != b.part || (reach == kDarkLevel) != (b.tier == 1) || own != (b.own == 1)) return b.i;
  return famRankLocked(p.hops[static_cast<size_t>(r)]) == b.fam ? r : b.i;
}

bool Machine::passStartLocked() {
  if (!road_.pass_tried.empty()) return false;
  passPlan* p = loadPassLocked();
  if (p == nullptr || !inHops(*p, road_.rung)) return false;
  int64_t r = road_.rung;
  base::Time now = clock_->Now();
  bool dark = udpDarkLocked(clock_->Monotonic());
  const RungHop& hr = p->hops[static_cast<size_t>(r)];
  if (road_.last_good == r + 1) {
    if (watch_.last_good_path == watch_.path_epoch) {
      if (!(dark && !hr.Carrier)) {
        if (!hr.Carrier) road_.lg_lead_awg = r + 1;
        return false;
      }
    } else {
      say("the network changed since the last session carried: the pass starts by the family "
          "order");
    }
  }
  std::vector<int64_t> cands{r};
  std::vector<clientladder::Candidate> cs;
  for (int64_t i = 0; i < road_.rungs; ++i) cs.push_back(rungCandidate(i));
  for (int64_t i : mem_.Order(cs, now.UnixMilli()))
    if (i != r && inHops(*p, i)) cands.push_back(i);
  std::vector<rankedRung> ranked = rankAllLocked(*p, cands);
  rankedRung b = ranked.front();
  std::string reason = kFamilyOrder;
  if (dark && !b.carrier) {
    for (const rankedRung& c : ranked) {
      if (c.part != b.part) break;
      if (c.carrier && b.cls >= c.cls) {
        b = c;
        reason = kUDPDarkReason;
        break;
      }
    }
  }
  if (b.i == r) return false;
  say(base::Sprintf("%s: the pass starts at rung %d instead of rung %d", reason, b.i, r));
  road_.rung = b.i;
  return true;
}

std::pair<int64_t, bool> Machine::pickNextLocked(const std::vector<int64_t>& candidates) {
  passPlan* p = loadPassLocked();
  if (p == nullptr || p->hops.empty() || candidates.empty()) return {0, false};
  for (int64_t i : candidates)
    if (!inHops(*p, i)) return {0, false};
  std::vector<rankedRung> ranked = rankAllLocked(*p, candidates);
  const rankedRung& b = ranked.front();
  bool dark = udpDarkLocked(clock_->Monotonic());
  if ((stored_.silent_awg >= 2 || dark) && !b.carrier) {
    for (const rankedRung& c : ranked) {
      if (c.part != b.part) break;
      if (!c.carrier || b.cls < c.cls) continue;
      if (dark)
        say(base::Sprintf("UDP is dark on this network: rung %d (a TCP carrier) is next", c.i));
      else
        say(base::Sprintf("family switch: %d AmneziaWG rung(s) in a row stayed silent; rung %d (a "
                          "TCP carrier) is next",
                          stored_.silent_awg, c.i));
      return {c.i, true};
    }
  }
  return {b.i, true};
}

}  // namespace numir::windowsfsm
