/*
 * Carries the machine's intents to the filtering engine in two ways. The real firewall merges the
 * endpoints held by route checks into the machine's node list and hands the result to its guard;
 * it keeps the two parts separately, so a hold or a release can rebuild the list. The laboratory
 * firewall edits a copy of its last committed intent, renders it into a set for one destination
 * and installs that set. In both, the remembered state moves on only after the engine accepted the
 * change. The helpers commitChecks, withChecks and apply take no lock and rely on the caller
 * holding mu.
 */
#include "cmd/numir-windows-service/firewall.h"

#include "internal/base/format.h"
#include "internal/windowswfp/compile.h"
#include "internal/windowswfp/reconcile.h"

namespace numir::service {

using windowswfp::Applied;

base::Result<std::unique_ptr<realFirewall>> openFirewall(const windowswfp::abi::FwpApi* api) {
  NUMIR_TRY(std::unique_ptr<windowswfp::WinEngine> eng,
            windowswfp::WinEngine::Open(api, false, false, kServiceSession));
  return std::make_unique<realFirewall>(std::move(eng));
}

base::Result<std::unique_ptr<labFirewall>> openLabFirewall(const windowswfp::abi::FwpApi* api,
                                                           const base::IPAddr& dest,
                                                           labFirewall::LogFunc log) {
  // Refused before the engine is opened, so this path has no session to close.
  if (!dest.IsValid())
    return base::Fail(base::NewError(
        "the laboratory firewall needs one destination address; set NUMIR_LAB_DEST"));
  NUMIR_TRY(std::unique_ptr<windowswfp::WinEngine> eng,
            windowswfp::WinEngine::Open(api, false, false, kLabSession));
  // Must come before log is moved into the firewall below. The test is needed because calling an
  // empty std::function throws.
  if (log)
    log("LABORATORY FIREWALL: every filter this service installs will name " + dest.String() +
        " and nothing else. THIS MACHINE IS NOT PROTECTED.");
  return std::make_unique<labFirewall>(std::move(eng), std::move(log), dest);
}

std::vector<windowswfp::Endpoint> realFirewall::withChecks(
    const std::vector<windowswfp::Endpoint>& machine) const {
  // The machine's first: where a check names one of its endpoints, the machine's entry stays.
  std::vector<windowswfp::Endpoint> all = machine;
  // Checks follow in id order and duplicates are passed on: a machine list {A} with checks {B} and
  // {B, A} gives A, B, B, A.
  for (const auto& [id, eps] : checks) all.insert(all.end(), eps.begin(), eps.end());
  return all;
}

Applied realFirewall::Apply(const windowswfp::Intent& in) {
  std::lock_guard lock(mu);
  windowswfp::Intent with = in;
  // A disabled intent carries no permit.
  if (in.State != windowswfp::kStateDisabled) with.NodeEndpoints = withChecks(in.NodeEndpoints);
  Applied a = g.Apply(with);
  // The machine's own list is recorded, not the merged one; otherwise a released check's endpoint
  // would live on as a machine node. After an error the last committed list stays.
  if (!a.Err) machineNodes = in.NodeEndpoints;
  return a;
}

Applied realFirewall::Disarm() {
  std::lock_guard lock(mu);
  Applied a = g.DisableProtection();
  // Only the machine's list is forgotten. Held checks keep their ids, and the next enabled intent
  // brings their endpoints back.
  if (!a.Err) machineNodes.clear();
  return a;
}

Applied realFirewall::SetNodeEndpoints(const std::vector<windowswfp::Endpoint>& e) {
  std::lock_guard lock(mu);
  Applied a = g.SetNodeEndpoints(withChecks(e));
  if (!a.Err) machineNodes = e;
  return a;
}

Applied realFirewall::SetNodeEndpointsAllowingLAN(const std::vector<windowswfp::Endpoint>& e, bool allow) {
  std::lock_guard lock(mu);
  // One guard call carries both the endpoints and the LAN choice.
  Applied a = g.SetNodeEndpointsAndLAN(withChecks(e), allow);
  if (!a.Err) machineNodes = e;
  return a;
}

// Sends the whole list again from machineNodes and the current checks, so the same call serves to
// add a check and to drop one.
Applied realFirewall::commitChecks() {
  windowswfp::State state = g.intent().State;
  // Nothing is held closed: the next Apply brings the checks' endpoints along.
  if (state.empty() || state == windowswfp::kStateDisabled) return {};
  return g.SetNodeEndpoints(withChecks(machineNodes));
}

base::Result<int64_t> realFirewall::HoldCheck(const std::vector<windowswfp::Endpoint>& eps) {
  for (const windowswfp::Endpoint& e : eps) {
    if (base::Status st = e.Validate(); !st) return base::Fail(st.error());
    // The endpoints are installed through the node list, so another role is refused here, before
    // anything is recorded.
    if (e.Role != "node") {
      return base::Fail(base::Errorf("service: a checked door's endpoint %s carries role %q", e.Key(), e.Role));
    }
  }
  std::lock_guard lock(mu);
  const int64_t id = nextCheck++;
  // Entered before the commit because withChecks reads the map; a failed commit takes it out
  // again. The id is spent either way: if hold 1 fails, the next one gets 2.
  checks[id] = eps;
  Applied a = commitChecks();
  if (a.Err) {
    checks.erase(id);
    return base::Fail(base::Errorf("service: the checked doors could not be permitted: %w", a.Err));
  }
  return id;
}

Applied realFirewall::ReleaseCheck(int64_t id) {
  std::lock_guard lock(mu);
  // An unknown or already released id counts as success and leaves the engine alone.
  if (checks.erase(id) == 0) return {};
  return commitChecks();
}

base::Result<int64_t> labFirewall::HoldCheck(const std::vector<windowswfp::Endpoint>& eps) {
  for (const windowswfp::Endpoint& e : eps) {
    if (base::Status st = e.Validate(); !st) return base::Fail(st.error());
  }
  // Holds share the id 0, which is enough because ReleaseCheck here ignores it.
  return int64_t{0};
}

base::Result<windowswfp::Set> labFirewall::render(const windowswfp::Intent& in) const {
  windowswfp::Set s;
  // Disabled renders to a set with metadata and no rules.
  if (in.State == windowswfp::kStateDisabled) {
    s.Meta.State = windowswfp::kStateDisabled;
    s.Meta.Scoped = true;
    return s;
  }
  // The LUID picks the rule: 0x1f permits the destination on that interface, 0 blocks it.
  if (in.TunnelLUID != 0) {
    NUMIR_TRY(s, windowswfp::LabPermitInterface(dest, in.TunnelLUID));
  } else {
    NUMIR_TRY(s, windowswfp::LabBlockDestination(dest));
  }
  // Both branches above replace s whole, so the metadata has to be filled in after them. Prefixes,
  // nodes and doors are merely counted; no filter is rendered from them.
  s.Meta.Persistent = true;
  s.Meta.State = in.State;
  s.Meta.PolicySource = in.Policy.Source;
  s.Meta.PolicyRevision = in.Policy.Revision;
  s.Meta.DirectPrefixes = static_cast<int64_t>(in.Policy.Direct.size());
  s.Meta.NodeEndpoints = static_cast<int64_t>(in.NodeEndpoints.size());
  s.Meta.BootstrapCount = static_cast<int64_t>(in.Bootstrap.size());
  s.Meta.AllowLAN = in.AllowLAN;
  return s;
}

Applied labFirewall::apply(const windowswfp::Intent& in) {
  base::Result<windowswfp::Set> s = render(in);
  if (!s) return Applied{{}, s.error()};
  Applied a = eng->Apply(*s);
  // On an error the recorded intent and set stay as last committed, and later edits start from
  // those.
  if (a.Err) return a;
  intent = in;
  set = std::move(*s);
  last = a.Result;
  armed = in.State != windowswfp::kStateDisabled;
  return a;
}

Applied labFirewall::Apply(const windowswfp::Intent& in) {
  std::lock_guard lock(mu);
  // Validated before the log line, so a refused intent is not announced.
  if (base::Status st = in.Validate(); !st) return Applied{{}, st.error()};
  say(base::Sprintf("lab firewall: apply state=%s luid=%#x nodes=%d doors=%d policy=%s/%s",
                    in.State, in.TunnelLUID, in.NodeEndpoints.size(), in.Bootstrap.size(),
                    in.Policy.Source, in.Policy.Revision));
  return apply(in);
}

Applied labFirewall::Repair() {
  std::lock_guard lock(mu);
  // An empty state means nothing was committed yet. After Disarm the state is disabled, not empty,
  // so Repair then goes through.
  if (intent.State.empty())
    return Applied{{}, base::NewError("windowsfsm: Repair before anything was applied")};
  return apply(intent);
}

Applied labFirewall::UpdatePolicy(const windowswfp::PolicyView& p) {
  std::lock_guard lock(mu);
  windowswfp::Intent in = intent;
  in.Policy = p;
  return apply(in);
}

Applied labFirewall::SetNodeEndpoints(const std::vector<windowswfp::Endpoint>& eps) {
  std::lock_guard lock(mu);
  for (const windowswfp::Endpoint& e : eps)
    say(base::Sprintf(
        "lab firewall: node endpoint permitted (recorded, not rendered): %s/%s:%d %s %s", e.Proto,
        e.Addr.String(), e.Port, e.Role, e.Src));
  windowswfp::Intent in = intent;
  in.NodeEndpoints = eps;
  return apply(in);
}

Applied labFirewall::SetTunnel(uint64_t luid) {
  std::lock_guard lock(mu);
  say(base::Sprintf("lab firewall: tunnel LUID %#x \u2014 the permit for %s is now bound to that "
                    "interface",
                    luid, dest.String()));
  windowswfp::Intent in = intent;
  in.TunnelLUID = luid;
  // The state follows from the LUID: 0x1f gives connected, 0 goes back to protecting and with it
  // to the block.
  in.State = luid != 0 ? "connected" : "protecting";
  return apply(in);
}

Applied labFirewall::Disarm() {
  std::lock_guard lock(mu);
  base::Clock& c = clock != nullptr ? *clock : base::SystemClock();
  base::MonoTime start = c.Monotonic();
  // Removes the filters directly instead of applying a disabled intent, so the result is filled in
  // by hand. The field last is not touched: Status goes on showing the text of the last apply.
  windowswfp::Removed r = eng->RemoveAll();
  Applied a;
  a.Result.Elapsed = c.Monotonic() - start;
  a.Result.Removed = r.Count;
  a.Result.Committed = !r.Err;
  a.Result.Session = eng->SessionKind();
  a.Err = r.Err;
  if (r.Err) return a;
  intent = windowswfp::Intent{};
  intent.State = windowswfp::kStateDisabled;
  set = windowswfp::Set{};
  armed = false;
  return a;
}

windowswfp::Status labFirewall::Status() {
  windowswfp::Set s;
  windowswfp::ApplyResult l;
  windowswfp::Intent in;
  {
    // Copied under the lock so that the three belong together; the digest and the engine's listing
    // are then worked out without holding up changes.
    std::lock_guard lock(mu);
    s = set;
    l = last;
    in = intent;
  }
  windowswfp::Status st;
  // The state is empty before the first apply and after Disarm; both read as disabled.
  st.State = s.Meta.State.empty() ? windowswfp::kStateDisabled : s.Meta.State;
  st.Protecting = s.Protects();
  st.Session = eng->SessionKind();
  st.Rules = static_cast<int64_t>(s.Rules.size());
  st.Digest = s.Digest();
  st.Scoped = true;
  st.PolicySource = in.Policy.Source;
  st.PolicyRevision = in.Policy.Revision;
  st.PolicyMode = "laboratory/" + dest.String();
  st.DirectPrefixes = static_cast<int64_t>(in.Policy.Direct.size());
  st.NodeEndpoints = static_cast<int64_t>(in.NodeEndpoints.size());
  st.Bootstrap = static_cast<int64_t>(in.Bootstrap.size());
  st.TunnelLUID = in.TunnelLUID;
  st.AllowLAN = in.AllowLAN;
  if (l.Committed) st.LastApply = l.String();
  auto list = eng->List();
  if (!list) {
    st.Drift = "unreadable: " + list.error().message();
    return st;
  }
  st.Installed = static_cast<int64_t>(list->size());
  // Compares what the engine lists with the set last committed; Drift stays empty when there is
  // nothing to add or remove.
  windowswfp::Diff d = windowswfp::Reconcile(*list, s);
  if (!d.Add.empty() || !d.Remove.empty()) st.Drift = d.String();
  return st;
}

}  // namespace numir::service
