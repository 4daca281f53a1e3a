/*
 * Works out how to bring one provider's installed filters in line with a set, and decides in
 * memory what a set does with a packet. Reconcile only computes a Diff; nothing here talks to the
 * platform. filterShape says what is written for a rule and sameRule tests an installed filter
 * against the same choices without building the shape, so a change to one must be made in the
 * other and in sameShape. Classify walks the rules and asks condMatches about each condition;
 * neither keeps state between calls.
 */
#include "internal/windowswfp/reconcile.h"

#include <algorithm>
#include <unordered_map>

#include "internal/base/format.h"

namespace numir::windowswfp {

using base::Sprintf;

std::string Installed::String() const {
  return Sprintf("%s id=%d %s persistent=%v boot=%v", Key.String(), FilterID, Name, Persistent,
                 BootTime);
}

FilterShape filterShape(const Rule& r, bool persistent) {
  FilterShape s;
  s.Key = r.FilterKey();
  s.Name = r.DisplayName();
  s.Description = r.String();
  s.Layer = r.Layer.Info().Key;
  s.Weight = r.Weight;
  s.Action = r.Action;
  // Exactly one flag can be set: on a boot-time layer the persistent argument is dropped, so a
  // boot rule in a persistent set still gets Persistent=false.
  if (r.Layer.Info().BootTime) {
    s.SubLayer = BootSubLayerKey();
    s.BootTime = true;
  } else {
    s.SubLayer = SubLayerKey();
    s.Persistent = persistent;
  }
  return s;
}

// Name is left out, so a renamed filter still counts as current. Description stands in for the
// conditions, which Installed does not carry.
bool sameShape(const Installed& f, const FilterShape& want) {
  return f.Layer == want.Layer && f.SubLayer == want.SubLayer && f.Weight == want.Weight &&
         f.Action == want.Action && f.Persistent == want.Persistent &&
         f.BootTime == want.BootTime && f.Description == want.Description;
}

// sameShape against the rule's filter, with its text made only once the cheap fields agree and
// neither its key nor its name made at all: neither is compared.
static bool sameRule(const Installed& f, const Rule& r, bool persistent) {
  const bool boot = r.Layer.Info().BootTime;
  const GUID& sub = boot ? BootSubLayerKey() : SubLayerKey();
  // Persistent is expected only off the boot layers: in a persistent set a boot rule must show
  // false here, or its filter would be replaced on every run.
  return f.Layer == r.Layer.Info().Key && f.SubLayer == sub && f.Weight == r.Weight && f.Action == r.Action &&
         f.Persistent == (!boot && persistent) && f.BootTime == boot && f.Description == r.String();
}

std::string Diff::String() const {
  return Sprintf("add=%d remove=%d keep=%d (of which unrecognised=%d)", Add.size(), Remove.size(),
                 Keep.size(), Foreign.size());
}

Diff Reconcile(const std::vector<Installed>& installed, const Set& set) {
  // Each rule's key once: it is a hash of the rule's ID.
  std::vector<GUID> keys;
  keys.reserve(set.Rules.size());
  std::unordered_map<GUID, const Rule*, GUIDHash> wanted;
  for (const Rule& r : set.Rules) {
    keys.push_back(r.FilterKey());
    // emplace keeps the first rule under a key, so the set should come from finalise, which
    // refuses two rules with one key. The pointers refer into set.Rules and last only for this
    // call.
    wanted.emplace(keys.back(), &r);
  }

  Diff d;
  std::unordered_map<GUID, const Installed*, GUIDHash> have;
  std::vector<const Installed*> have_order;
  for (const Installed& f : installed) {
    if (f.Provider != ProviderKey()) continue;
    // The first own filter listed under a key is the candidate. Later ones are removed even when
    // they match the rule exactly.
    if (have.contains(f.Key)) {
      d.Remove.push_back(f);
      continue;
    }
    have.emplace(f.Key, &f);
    have_order.push_back(&f);
  }
  std::unordered_map<GUID, bool, GUIDHash> kept;
  for (const Installed* f : have_order) {
    auto it = wanted.find(f->Key);
    // A filter keyed by a wanted rule but carrying another text, weight, action, layer,
    // sublayer or flags is stale: left alone, it would enforce the old rule unnoticed.
    if (it != wanted.end() && sameRule(*f, *it->second, set.Meta.Persistent)) {
      d.Keep.push_back(f->Key);
      kept.emplace(f->Key, true);
    } else {
      d.Remove.push_back(*f);
    }
  }
  // Walking the set rather than the map keeps its order. A rule whose filter was stale appears in
  // Add while that filter is in Remove, so removal has to come first to free the key.
  for (size_t i = 0; i < set.Rules.size(); ++i) {
    if (!kept.contains(keys[i])) d.Add.push_back(set.Rules[i]);
  }
  std::stable_sort(d.Remove.begin(), d.Remove.end(),
                   [](const Installed& a, const Installed& b) { return a.FilterID < b.FilterID; });
  d.Foreign = d.Remove;
  // Each key's text is made once here instead of twice in every comparison of the sort.
  std::vector<std::pair<std::string, GUID>> keep;
  for (const GUID& g : d.Keep) keep.emplace_back(g.String(), g);
  std::sort(keep.begin(), keep.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  d.Keep.clear();
  for (const auto& [t, g] : keep) d.Keep.push_back(g);
  return d;
}

std::string ApplyResult::String() const {
  return Sprintf("added=%d removed=%d kept=%d in %s (session=%s committed=%v digest=%s)", Added,
                 Removed, Kept, Elapsed.Round(base::Millisecond).String(), Session, Committed,
                 shortDigest(Digest));
}

std::string Packet::String() const {
  return Sprintf("%s proto=%d %s:%d -> %s:%d iface=%#x loopback=%v", Dir.String(), Protocol,
                 Local.String(), LocalPort, Remote.String(), RemotePort, Interface, Loopback);
}

std::string Verdict::String() const {
  if (!Matched) return "no-opinion";
  return Sprintf("%s by %s at %s", Action.String(), RuleID, Layer.String());
}

bool condMatches(const Cond& c, const Packet& p) {
  // The platform compares address bytes; a zone is no part of them.
  auto inside = [&](const base::IPAddr& a) {
    return a.IsValid() && c.Prefix.Contains(a.WithZone(""));
  };
  if (c.Field == kRemoteAddress) return inside(p.Remote);
  if (c.Field == kLocalAddress) return inside(p.Local);
  if (c.Field == kProtocol) return c.Num == p.Protocol;
  if (c.Field == kRemotePort) return c.Num == p.RemotePort;
  if (c.Field == kLocalPort) return c.Num == p.LocalPort;
  if (c.Field == kLocalInterface) return c.Num == p.Interface;
  if (c.Field == kICMPType) return c.Num == p.ICMPType;
  if (c.Field == kFlags) {
    // Every bit of the mask must be set, as the platform tests it (its value is 32 bits).
    uint32_t have = p.Flags | (p.Loopback ? kFlagIsLoopback : 0u);
    uint32_t want = static_cast<uint32_t>(c.Num);
    return (have & want) == want;
  }
  if (c.Field == kAppID) return c.Blob == p.AppID;
  // An unknown field fails, and with it the whole rule in Classify.
  return false;
}

Verdict Classify(const Set& set, const Packet& p) {
  const Rule* best = nullptr;
  // The remote address alone picks the family; a packet without one is tried against the IPv4
  // layers.
  bool v6 = p.V6();
  for (const Rule& r : set.Rules) {
    const LayerInfo& info = r.Layer.Info();
    if (!(info.Dir == p.Dir) || info.V6 != v6) continue;
    // all_of is true for an empty list, so a rule without conditions matches every packet of its
    // direction and family.
    bool all = std::all_of(r.Conds.begin(), r.Conds.end(),
                           [&](const Cond& c) { return condMatches(c, p); });
    if (!all) continue;
    // On equal weight a block replaces the current best and a permit does not. Permit 5 then block
    // 5 gives the block, and so does the reverse order; of two equal blocks the later is reported,
    // of two equal permits the earlier.
    if (best == nullptr || r.Weight > best->Weight ||
        (r.Weight == best->Weight && r.Action == kBlock)) {
      best = &r;
    }
  }
  if (best == nullptr) return Verdict{};
  return Verdict{true, best->Action, best->ID, best->Layer};
}

}  // namespace numir::windowswfp
