/*
 * Turns each change of the intent into a compile and an engine apply, and keeps a record of what
 * was last installed. Changes edit a copy of the intent, compile it without the lock, and meet in
 * lockedApply, which applies and records under mu_. The record moves after the engine has
 * succeeded, so a failed change leaves the previous one standing. Readers copy the record under
 * the lock and list the engine after releasing it, so a slow listing does not hold up a change.
 */
#include "internal/windowswfp/guard.h"

#include "internal/base/format.h"
#include "internal/windowswfp/compile.h"

namespace numir::windowswfp {

using base::Errorf;

namespace {

base::Error noPlatformError() {
  return base::NewError("windowswfp: the Windows Filtering Platform exists only on Windows");
}

}  // namespace

// Rebuilds the block-all rule of each ALE layer and looks for a filter with its key, provider and
// shape. One layer without a match decides the answer, so an empty list gives false.
bool InstalledProtects(const std::vector<Installed>& installed) {
  for (Layer l : aleLayers) {
    Rule r;
    // The key is derived from this id, so it and the fields below have to agree with the block-all
    // rules the compiler emits; otherwise installed filters would count as absent.
    r.ID = "block-all/" + l.String();
    r.Reason = "block-all";
    r.Layer = l;
    r.Action = kBlock;
    r.Weight = kWeightBlockAll;
    GUID key = r.FilterKey();
    bool found = false;
    for (const Installed& f : installed) {
      if (f.Key != key || f.Provider != ProviderKey()) continue;
      // The key alone is not enough: a filter can carry the right key and still have another
      // action.
      if (sameShape(f, filterShape(r, true)) || sameShape(f, filterShape(r, false))) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Expects a set compiled from this very intent, since both are recorded as a pair. The caller must
// not hold mu_, which is not recursive.
Applied Guard::lockedApply(const Intent& intent, const windowswfp::Set& set) {
  std::lock_guard lock(mu_);
  if (eng_ == nullptr) return Applied{{}, noPlatformError()};
  Applied a = eng_->Apply(set);
  if (a.Err) return a;
  intent_ = intent;
  set_ = set;
  set_digest_ = a.Result.Digest.empty() ? set.Digest() : a.Result.Digest;
  last_ = a.Result;
  armed_ = intent.State != kStateDisabled;
  return a;
}

// An intent that does not compile is turned away here, before the engine is touched.
Applied Guard::Apply(const Intent& intent) {
  auto set = Compile(intent);
  if (!set) return Applied{{}, set.error()};
  return lockedApply(intent, *set);
}

Intent Guard::intent() {
  std::lock_guard lock(mu_);
  return intent_;
}

windowswfp::Set Guard::set() {
  std::lock_guard lock(mu_);
  return set_;
}

// An empty state marks a guard that has applied nothing yet. After DisableProtection the state is
// "disabled", so changes are accepted again. intent() releases mu_ before Apply takes it.
Applied Guard::reapply(const char* op, const std::function<void(Intent&)>& change) {
  Intent copy = intent();
  if (copy.State.empty()) {
    return Applied{{}, Errorf("windowswfp: %s before anything was applied", op)};
  }
  change(copy);
  return Apply(copy);
}

// The state follows from the LUID alone and replaces the recorded one, "disabled" included: 0
// gives protecting, 0x1000 gives connected.
Applied Guard::SetTunnel(uint64_t luid) {
  return reapply("SetTunnel", [&](Intent& i) {
    i.TunnelLUID = luid;
    i.State = luid != 0 ? kStateConnected : kStateProtecting;
  });
}

Applied Guard::SetNodeEndpoints(const std::vector<Endpoint>& endpoints) {
  return reapply("SetNodeEndpoints", [&](Intent& i) { i.NodeEndpoints = endpoints; });
}

Applied Guard::SetAllowLAN(bool allow) {
  return reapply("SetAllowLAN", [&](Intent& i) { i.AllowLAN = allow; });
}

Applied Guard::SetNodeEndpointsAndLAN(const std::vector<Endpoint>& endpoints, bool allow) {
  return reapply("SetNodeEndpointsAndLAN", [&](Intent& i) {
    i.NodeEndpoints = endpoints;
    i.AllowLAN = allow;
  });
}

Applied Guard::Repair() {
  return reapply("Repair", [](Intent&) {});
}

// Does not use reapply, because the state it compiles under differs from the one it records.
Applied Guard::UpdatePolicy(const PolicyView& policy) {
  Intent copy = intent();
  if (copy.State.empty()) {
    return Applied{{}, base::NewError("windowswfp: UpdatePolicy before anything was applied")};
  }
  copy.Policy = policy;
  if (copy.State == kStateConnected || copy.State == kStateProtecting) {
    copy.State = kStateUpdatingPolicy;
  }
  auto set = Compile(copy);
  if (!set) {
    return Applied{
        {}, Errorf("windowswfp: the new policy does not compile, so the installed one stands: %w",
                   set.error())};
  }
  copy.State = copy.TunnelLUID != 0 ? kStateConnected : kStateProtecting;
  // Status reads the state from the set, not from the intent, so both have to carry the settled
  // one.
  set->Meta.State = copy.State;
  return lockedApply(copy, *set);
}

Applied Guard::DisableProtection() {
  std::lock_guard lock(mu_);
  if (eng_ == nullptr) return Applied{{}, noPlatformError()};
  base::Clock& clock = clock_ != nullptr ? *clock_ : base::SystemClock();
  base::MonoTime start = clock.Monotonic();
  Removed r = eng_->RemoveAll();
  Applied a;
  a.Result.Elapsed = clock.Monotonic() - start;
  a.Result.Removed = r.Count;
  a.Result.Committed = !r.Err;
  a.Result.Session = eng_->SessionKind();
  a.Err = r.Err;
  // On failure the caller still gets the count and the elapsed time, while the recorded intent and
  // set stay.
  if (r.Err) return a;
  // Endpoints, policy and LAN choice are cleared too, so a later change starts from a blank
  // intent.
  intent_ = Intent{};
  intent_.State = kStateDisabled;
  set_ = windowswfp::Set{};
  set_.Meta.State = kStateDisabled;
  set_digest_ = set_.Digest();
  last_ = a.Result;
  armed_ = false;
  return a;
}

// Leaves the record alone: Drift then shows the rules as missing, and Repair can put them back.
Removed Guard::RemoveAllNumirFilters() {
  std::lock_guard lock(mu_);
  if (eng_ == nullptr) return Removed{0, noPlatformError()};
  return eng_->RemoveAll();
}

base::Result<windowswfp::Diff> Guard::Drift() {
  windowswfp::Set set;
  Engine* eng;
  {
    std::lock_guard lock(mu_);
    set = set_;
    eng = eng_;
  }
  if (eng == nullptr) return base::Fail(noPlatformError());
  NUMIR_TRY(std::vector<Installed> list, eng->List());
  return Reconcile(list, set);
}

base::Result<bool> Guard::Protected() {
  Engine* eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  if (eng == nullptr) return base::Fail(noPlatformError());
  NUMIR_TRY(std::vector<Installed> list, eng->List());
  return InstalledProtects(list);
}

windowswfp::Status Guard::Status() {
  windowswfp::Set set;
  std::string digest;
  ApplyResult last;
  Engine* eng;
  {
    std::lock_guard lock(mu_);
    set = set_;
    digest = set_digest_;
    last = last_;
    eng = eng_;
  }
  windowswfp::Status s;
  s.State = set.Meta.State.empty() ? kStateDisabled : set.Meta.State;
  s.Rules = static_cast<int64_t>(set.Rules.size());
  // The recorded digest is empty until something has been applied; the set is hashed here in that
  // case.
  s.Digest = shortDigest(digest.empty() ? set.Digest() : digest);
  s.Scoped = set.Meta.Scoped;
  s.PolicySource = set.Meta.PolicySource;
  s.PolicyRevision = set.Meta.PolicyRevision;
  s.PolicyMode = set.Meta.PolicyMode;
  s.DirectPrefixes = set.Meta.DirectPrefixes;
  s.TunnelLUID = set.Meta.TunnelLUID;
  s.NodeEndpoints = set.Meta.NodeEndpoints;
  s.Bootstrap = set.Meta.BootstrapCount;
  s.AllowLAN = set.Meta.AllowLAN;
  if (last.Committed) s.LastApply = last.String();
  if (eng == nullptr) {
    s.Session = "none";
    return s;
  }
  s.Session = eng->SessionKind();
  auto list = eng->List();
  // Returning here leaves Protecting false and Installed 0, so a listing that fails is not taken
  // for protection.
  if (!list) {
    s.Drift = "unreadable: " + list.error().message();
    return s;
  }
  s.Installed = static_cast<int64_t>(list->size());
  // Protection is what the filters hold, not what was last recorded.
  s.Protecting = set.Protects() && InstalledProtects(*list);
  windowswfp::Diff d = Reconcile(*list, set);
  // An empty Drift means that nothing has to be added or removed.
  if (!d.Add.empty() || !d.Remove.empty()) s.Drift = d.String();
  return s;
}

}  // namespace numir::windowswfp
