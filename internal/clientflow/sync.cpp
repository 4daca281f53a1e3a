// One configuration sync: the locks, the loading, the door-set refresh, the fleet
// document and its trial resolution, the ranking of the issuer doors and the authority
// order; the walk itself is in issuerwalk.cpp.
#include <algorithm>
#include <map>

#include "internal/base/format.h"
#include "internal/clientflow/authority.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/fetch.h"
#include "internal/clientflow/issuerwalk.h"
#include "internal/clientflow/trial.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/walk.h"
#include "internal/docmirror/docmirror.h"
#include "internal/fleet/selection.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

// Runs f when the scope ends, unless released.
struct onReturn {
  std::function<void()> f;
  ~onReturn() {
    if (f) f();
  }
};

}  // namespace

std::string doorNames(const std::vector<door::Door>& doors) {
  std::string out;
  for (const door::Door& d : doors) {
    if (!out.empty()) out += ", ";
    out += d.ID;
  }
  return out;
}

fleetFetch Client::fetchFleetDocumentCtx(const base::Context& ctx, const door::State& ds, const Identity& id,
                                         const signing::TrustStore* fleet_trust, base::Time at,
                                         const lineage::Floor& floor) {
  fleetFetch out;
  auto doors = syncAccess().doorsFor(&ds, "fleet");
  if (!doors) {
    out.err = doors.error();
    return out;
  }
  auto [w, ordered] = syncAccess().newWalkCtx(ctx, "fleet document", *doors);
  onReturn done{[&w] { w->done(); }};
  int undelivered = 0, delivered_bad = 0;
  Error last;
  const lineage::Verifier check = fleet_trust != nullptr ? lineageAuthority(fleet_trust, at) : lineage::Verifier();
  for (const door::Door& d : ordered) {
    std::optional<attempt> a = w->next(d);
    if (!a) break;
    auto client = doorClient(a->Ctx, a->Connect, a->Request, a->TraceID, d);
    if (!client) {
      last = client.error();
      continue;
    }
    fleet::FleetDocument doc;
    const base::MonoTime t0 = clock();
    if (auto st = getJSON(**client, d.URL() + "/v1/fleet/document", into(&doc)); !st) {
      w->note(clock() - t0, st.error(), d);
      if (doorDidNotDeliver(st.error())) {
        undelivered++;
      } else {
        delivered_bad++;
      }
      last = Errorf("door %s: %w", d.ID, st.error());
      continue;
    }
    w->note(clock() - t0, Error(), d);
    auto v = fleet::Verify(&doc, fleet_trust, at, id.ClientID, floor, check);
    if (v) {
      out.verified = std::move(*v);
      out.door = d;
      return out;
    }
    last = Errorf("door %s served a fleet document this device refuses: %w", d.ID, v.error());
    delivered_bad++;
  }
  if (!last) last = Error("no door answered");
  if (delivered_bad == 0 && undelivered >= 1 && syncAccess().mirror()) {
    base::CancelableContext mc = base::WithTimeout(ctx, timeout());
    auto doc = syncAccess().fetchFleetDocFromMirror(mc.ctx);
    mc.cancel();
    if (!doc) {
      if (!base::Is(doc.error(), docmirror::ErrNoMirror)) {
        logf("fleet document: the mirror could not serve it either: %v", doc.error());
        last = Errorf("%w; and the mirror: %w", last, doc.error());
      }
      out.err = last;
      return out;
    }
    auto v = fleet::Verify(&*doc, fleet_trust, at, id.ClientID, floor, check);
    if (!v) {
      logf("fleet document: the mirror served one this device refuses: %v", v.error());
      out.err = Errorf("%w; and the mirror served a fleet document this device refuses: %w", last, v.error());
      return out;
    }
    logf("fleet document revision %d fetched from the MIRROR (signer %s) — no door could serve it",
         v->Document->Revision, v->SignerID);
    out.verified = std::move(*v);
    out.door.ID = "mirror";
    return out;
  }
  out.err = last;
  return out;
}

std::vector<door::Door> Client::issuerDoorsRanked(const door::State& ds, fleet::ClientState& fs,
                                                  const fleet::FleetDocument* doc, const Identity& id, base::Time at,
                                                  bool placing) {
  auto listed = syncAccess().doorsFor(&ds, "issuer");
  if (!listed) return {};
  std::vector<door::Door> doors = std::move(*listed);
  if (doc == nullptr) return doors;
  fleet::SelectRequest req;
  req.ClientID = id.ClientID;
  req.Policy = !fs.Policy.PolicyID.empty() ? fs.Policy : doc->Assignment.Policy;
  req.Transport = "awg";
  req.NewSession = fs.CurrentNodeID.empty();
  req.Now = at;
  fleet::SelectResult sel = fleet::Select(doc, req);
  if (!sel.Primary && fs.CurrentNodeID.empty()) {
    req.NewSession = false;
    sel = fleet::Select(doc, req);
  }
  std::map<std::string, int> rank;
  int next = 0;
  if (sel.Primary) rank[sel.Primary->NodeID] = next++;
  for (const fleet::Node& b : sel.Backups) {
    if (rank.emplace(b.NodeID, next).second) next++;
  }
  if (rank.empty()) {
    if (placing) {
      for (const fleet::Ineligible& n : sel.Ineligible) logf("fleet excluded node %s: %s", n.NodeID, n.Reason);
    }
    return doors;
  }
  if (placing && sel.Primary) {
    bool changed = false;
    if (fs.Policy.PolicyID.empty() && !req.Policy.PolicyID.empty()) {
      fs.Policy = req.Policy;
      changed = true;
    }
    if (fs.CurrentNodeID != sel.Primary->NodeID) {
      fs.CurrentNodeID = sel.Primary->NodeID;
      changed = true;
    }
    if (changed) {
      fleet::Store store{dir()};
      if (auto st = store.Save(fs); !st) logf("could not persist the fleet placement: %v", st.error());
    }
    logf("fleet placed this device on %s under policy %s revision %d (%d backup(s))", sel.Primary->NodeID,
         fs.Policy.PolicyID, fs.Policy.PolicyRevision, sel.Backups.size());
  }
  auto rank_of = [&rank](const door::Door& d) {
    auto it = rank.find(d.NodeID);
    return it == rank.end() ? 1000 : it->second;
  };
  std::stable_sort(doors.begin(), doors.end(),
                   [&](const door::Door& a, const door::Door& b) { return rank_of(a) < rank_of(b); });
  if (placing) logf("the fleet ranks the control surfaces: %s", doorNames(doors));
  return doors;
}

base::Result<Accepted> Client::Sync(const base::Context& ctx) {
  const base::Duration set = settings().DoorWalkBudget;
  const base::Duration budget = set > base::Duration(0) ? set : kDoorWalkBudget;
  coldtrace::Span span = coldtrace::Root("sync", "configuration", budget + timeout());
  // Undone in reverse order as the sync returns: authority, state hold, configuration hold, span.
  onReturn end_span{[&span] { span.End(); }};
  span.Mark("lock-wait");
  NUMIR_TRY(configSync::configHeld config, cfgSync.holdConfig(ctx));
  span.Mark("lock-held");
  NUMIR_TRY(configSync::stateHeld state, cfgSync.holdState(ctx));

  NUMIR_TRY(Identity id, LoadIdentity());
  NUMIR_TRY(TrustStores stores, trustStores());
  const Adopted durable = loadAdopted();
  const base::Time T = now();

  door::Store door_store{dir()};
  NUMIR_TRY(door::State ds, door_store.Load());
  fleet::Store fleet_store{dir()};
  NUMIR_TRY(fleet::ClientState fs, fleet_store.Load());
  ds.ClientID = id.ClientID;
  fs.ClientID = id.ClientID;
  const signing::TrustStore* fleet_trust = stores.Fleet ? &*stores.Fleet : nullptr;

  doorsync::Status& doors_now = config.doorStatus();
  if (fleet_trust != nullptr) {
    span.Mark("doorsync-enter");
    doors_now = syncAccess().syncDoorsCtx(ctx, ds, door_store, id, fleet_trust, T);
    if (ctx.IsDone()) return Fail(ownerErr(ctx, "the door set refresh"));
    logf("doors: %s", doors_now.String());
    for (const std::string& n : doors_now.Notes) logf("doors: %s", n);
  }
  span.Mark("door-set-loaded", "source", doors_now.Source, "revision", doors_now.Revision);

  trialDepsResult deps = trialDeps(&fs, &fleet_store, id, fleet_trust, T);

  base::Result<fleettrial::Resolution> res = Fail(Error());
  if (fleet_trust != nullptr) {
    span.Mark("fleet-fetch-enter");
    fleetFetch ff = fetchFleetDocumentCtx(ctx, ds, id, fleet_trust, T, fs.Floor);
    if (ctx.IsDone()) return Fail(ownerErr(ctx, "the fleet document"));
    span.Mark("fleet-fetch-exit", "err", ff.err ? ff.err.message() : std::string());
    std::string node;
    if (ff.verified) node = !ff.door.NodeID.empty() ? ff.door.NodeID : ff.door.ID;
    res = fleettrial::Resolve(ff.verified ? &*ff.verified : nullptr, node, ff.err, deps.Deps);
    if (!res) {
      span.Mark("fleet-resolve", "err", res.error().message());
      return Fail(res.error());
    }
  } else {
    res = fleettrial::Resolve(nullptr, "", Error("this device holds no fleet trust bundle"), deps.Deps);
    if (!res) return Fail(res.error());
  }
  std::optional<fleet::FleetDocument> older;
  const fleet::FleetDocument* doc = res->Document();
  if (doc == nullptr) {
    older = fleet_store.LoadDocument();
    if (older) doc = &*older;
  }
  state.trial() = trialContext{*res, ""};
  // The resolution's notes reached the log through the trial dependencies' log hook as they
  // were made; logging them again here would print every one twice.

  std::vector<door::Door> doors = issuerDoorsRanked(ds, fs, doc, id, T, true);
  span.Mark("selection", "issuerDoors", doors.size());
  if (doors.empty()) return Fail(Error("this device knows no control surface it may ask for a configuration"));

  authorityState auth = syncAccess().loadAuthority();
  onReturn save_authority{[this, &auth] { syncAccess().saveAuthority(&auth); }};
  const bool overdue = auth.overdue(T);
  auto [since, failing] = syncAccess().LastWalkFailed();
  const std::string n1 = doorNames(doors);
  doors = auth.mintersFirst(doors);
  const std::string n2 = doorNames(doors);
  if (n2 != n1) {
    logf("this device asks them in the order %s, because it has proved which of them can mint a configuration", n2);
  }
  if (overdue && !auth.At.IsZero()) {
    logf("the last configuration minted for this device was %s ago through %s, past the %s bound; this walk will not "
         "stop at a door that only relays one",
         T.Sub(auth.At).Truncate(base::Second), auth.Door, kMintOverdue);
  } else if (overdue) {
    logf("no door has yet proved to this device that it can mint a configuration; this walk will not stop at a door "
         "that only relays one");
  } else if (failing) {
    logf("the last walk of this device's configuration carried nothing (its walks have been failing since %s); this "
         "walk does not stop at a door that only relays one while a door it has proved mints is still unasked",
         since.UTC().FormatRFC3339());
  }
  span.Mark("authority", "overdue", overdue, "walkFailed", failing, "ageSeconds",
            auth.At.IsZero() ? int64_t(0) : int64_t(T.Sub(auth.At) / base::Second), "order", n2);

  issuerWalkInput in;
  in.ctx = ctx;
  in.doors = std::move(doors);
  in.id = &id;
  in.store = &stores.Config;
  in.durable = durable;
  in.at = T;
  in.authority = &auth;
  in.overdue = overdue;
  in.failing = failing;
  in.span = &span;
  return walkIssuers(state, in);
}

}  // namespace numir::clientflow
