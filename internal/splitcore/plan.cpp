#include "internal/splitcore/plan.h"

#include <unordered_set>

#include "internal/base/format.h"
#include "internal/splitcore/overlay.h"
#include "internal/splitcore/sets.h"

namespace numir::splitcore {

namespace {

Policy BothDefaults() { return Policy{DefaultV4(), DefaultV6()}; }

// Judges one collapsed prefix. Collapsing may have merged two permitted halves (say a
// foreign-allow block and the registry block beside it) into a parent that no single
// list entry covers; such a merged prefix is judged by its halves instead, so permitted
// candidates are never refused for having been merged. A merged prefix none of whose
// parts is permitted stays unregistered as it is.
void Judge(const Prefix& p, const std::unordered_set<std::string>& candidates, const Limits& limits,
           Policy& permitted, Policy& unregistered) {
  if (limits.Permitted(p)) {
    permitted.push_back(p);
    return;
  }
  std::optional<std::pair<Prefix, Prefix>> halves = p.Halves();
  if (candidates.contains(p.key()) || !halves) {
    unregistered.push_back(p);
    return;
  }
  Policy ok, bad;
  Judge(halves->first, candidates, limits, ok, bad);
  Judge(halves->second, candidates, limits, ok, bad);
  if (ok.empty()) {
    unregistered.push_back(p);
    return;
  }
  permitted.insert(permitted.end(), ok.begin(), ok.end());
  unregistered.insert(unregistered.end(), bad.begin(), bad.end());
}

}  // namespace

base::Result<Plan> BuildPlan(const PlanInput& in, const Limits& limits) {
  Policy reserved;
  for (const std::string& text : in.Reserved) {
    std::optional<Prefix> p = ParsePrefix(text);
    if (!p) return base::Fail(base::Errorf("reserved CIDR %q does not parse", text));
    reserved.push_back(*p);
  }
  std::vector<Address> alive;
  for (const std::string& text : in.Alive) {
    std::optional<Address> a = ParseAddr(text);
    if (!a) return base::Fail(base::Errorf("alive target %q does not parse", text));
    alive.push_back(*a);
  }

  OverlayCheck overlay;
  if (!in.Overlay.empty()) overlay = parseOverlayWhy(in.Overlay, limits);

  Policy infra;
  if (!in.Infra.empty()) infra = Parse(in.Infra).prefixes;
  Policy candidates = infra;
  if (!in.Base.empty() && !overlay.passed) {
    Policy base = Parse(in.Base).prefixes;
    candidates.insert(candidates.end(), base.begin(), base.end());
  }
  if (overlay.passed) candidates.insert(candidates.end(), overlay.prefixes.begin(), overlay.prefixes.end());

  std::unordered_set<std::string> keys;
  for (const Prefix& p : candidates) keys.insert(p.key());
  auto [rest, refused] = Protecting(WithPins(Collapsed(candidates), in.Pins), alive);
  Policy permitted, unregistered;
  for (const Prefix& p : rest) Judge(p, keys, limits, permitted, unregistered);
  Policy direct = Minus(permitted, reserved);

  Plan plan;
  plan.Refused = std::move(refused);
  plan.Unregistered = std::move(unregistered);
  plan.OverlayUsed = overlay.passed;

  if (in.Lockdown) {
    plan.Mode = "full-tunnel-lockdown";
    plan.Add = BothDefaults();
    return plan;
  }
  if (!in.V6Direct) direct = V4(direct);
  if (direct.empty()) {
    plan.Mode = "full-tunnel";
    plan.Add = BothDefaults();
    return plan;
  }
  if (in.ExcludeRoutes) {
    plan.Mode = "exclude-routes";
    plan.Direct = direct;
    plan.Exclude = std::move(direct);
    plan.Add = BothDefaults();
    return plan;
  }

  const int budget = in.RouteBudget == 0 ? kDefaultRouteBudget : in.RouteBudget;
  // The floor is taken as read, but a prefix holding an alive target stays refused here
  // too: it must never come back as direct through the fall-back tier.
  Policy floor;
  if (!infra.empty()) {
    floor = Minus(limits.Registered(Protecting(infra, alive).first).first, reserved);
    if (!in.V6Direct) floor = V4(floor);
  }
  struct Tier {
    const char* mode;
    const Policy* set;
  };
  for (const Tier& tier : {Tier{"complement", &direct}, Tier{"complement-infra", &floor}}) {
    if (tier.set->empty()) continue;
    std::optional<Policy> v4 = Complement(*tier.set, false, budget);
    if (!v4) continue;
    std::optional<Policy> v6 = in.V6Direct ? Complement(*tier.set, true, budget) : Policy{DefaultV6()};
    if (!v6) continue;
    plan.Mode = tier.mode;
    plan.Direct = *tier.set;
    plan.Add = std::move(*v4);
    plan.Add.insert(plan.Add.end(), v6->begin(), v6->end());
    return plan;
  }
  plan.Mode = "full-tunnel";
  plan.Add = BothDefaults();
  return plan;
}

base::Result<Plan> BuildPlan(const PlanInput& in) { return BuildPlan(in, loadLimits()); }

}  // namespace numir::splitcore
