/*
 * Builds the JSON answers about server locations: the list with the user's choice, the result of a
 * refresh or a selection, the effect of leaving the screen, and where a live node stands. A view
 * is made in two steps: a board is built from the state of the client's directory and a context,
 * then assembleView joins it with the stored choice, the catalogue and the constraint. Callers
 * without a context of their own reuse the last one observed. Refresh and selection change what is
 * stored first and then build the view, so their answer already shows the outcome.
 */
#include "mobile/serversview.h"

#include <algorithm>

#include <atomic>

#include "internal/base/os.h"
#include "internal/base/trim_space.h"
#include "mobile/core.h"
#include "mobile/door.h"
#include "mobile/internal.h"

namespace numir::mobile {

const std::vector<std::string_view> retiredNodeIDs = {"vpn-ams-legacy-1", "vpn-waw-legacy-1"};

bool retiredNode(std::string_view node) {
  return std::find(retiredNodeIDs.begin(), retiredNodeIDs.end(), node) != retiredNodeIDs.end();
}

// Locations carry public ids and not node names, so each retired name is turned into its public id
// before comparing.
bool retiredLocationID(std::string_view id) {
  for (auto node : retiredNodeIDs) {
    if (serverdir::DoorID(serverdir::PublicIDKey, node) == id) return true;
  }
  return false;
}

namespace {

// Blank text counts as automatic just like auto, with surrounding spaces ignored. The comparison
// is case-sensitive, so Auto is taken as a location id.
bool autoID(std::string_view id) {
  const std::string_view t = base::TrimSpace(id);
  return t.empty() || t == "auto";
}

base::Error refusal(std::string_view reason, std::string_view message) {
  return core::NewCodeError(std::string(reason), std::string(message), base::Error());
}

}  // namespace

serversView assembleView(const std::string& dir, const serversSeam& seam, base::Time now, const serversBoard& b) {
  serversView v;
  const serverdir::Store store{dir, nullptr, ""};
  const serverdir::Selection sel = store.Selection();
  // Provisional: the constraint below replaces these values unless the choice is manual and cannot
  // be honoured. In that case the stored names stay, so the user still sees what was chosen.
  v.selection.id = autoID(sel.ID) ? "auto" : sel.ID;
  v.selection.country = sel.Country;
  v.selection.city = sel.City;
  v.selection.n = sel.N;
  if (store.RetiredChoice()) v.notice = "server-location-retired";

  auto cat = seam.catalogue ? seam.catalogue(now) : base::Result<std::optional<serverdir::Catalogue>>(std::nullopt);
  // A failed read and an empty answer are treated alike. The error text is not shown; localMissing
  // supplies the reason word instead.
  if (!cat || !*cat) {
    v.catalogue.missing = seam.localMissing ? seam.localMissing(now) : "";
  } else {
    const serverdir::Catalogue& c = **cat;
    v.catalogue.held = true;
    v.catalogue.fresh = c.Fresh(now);
    v.catalogue.revision = c.Revision;
    v.catalogue.expiresAt = c.ExpiresAt;
    // Rows depend on Usable and not on fresh, which is just reported. A held catalogue that is not
    // usable still shows its revision and expiry, with an empty list.
    if (c.Usable(now)) {
      for (const auto& loc : c.Locations) {
        if (retiredLocationID(loc.ID) || serverdir::RetiredSystemRow(loc)) continue;
        const rowFacts f = b.row(loc);
        // Positional initialisation: the values must follow the field order of serverRow. Several
        // neighbouring fields are bool, so a swapped pair would compile and silently show the
        // wrong flags.
        v.locations.push_back(serverRow{loc.ID, loc.Country, loc.City, loc.N, loc.Available, f.status, !loc.Available,
                                        f.stale, f.earlier, f.inFlight, f.ageSec});
      }
    }
  }
  // Stable, so rows with the same country and number keep their catalogue order and do not jump
  // between views.
  std::stable_sort(v.locations.begin(), v.locations.end(), [](const serverRow& a, const serverRow& z) {
    if (a.country != z.country) return a.country < z.country;
    return a.n < z.n;
  });

  const serverdir::Constraint k = seam.constraint ? seam.constraint(now) : serverdir::Constraint{};
  v.status.manual = k.Manual;
  // An automatic choice is ok even when the constraint carries an error; its reason is still
  // filled in below. A manual one is ok just without an error.
  v.status.ok = !k.Manual || !k.Err;
  if (k.Err) v.status.reason = serverdir::ReasonOf(k.Err);
  if (!k.Manual) {
    // The default viewSelection is the automatic one, so details left in the stored selection are
    // not shown when the constraint is not manual.
    v.selection = viewSelection{};
  } else if (!k.Err) {
    v.selection = viewSelection{k.Location.ID, k.Location.Country, k.Location.City, k.Location.N};
  }
  v.checks = b.checks();
  return v;
}

std::string encodeView(const serversView& v) { return boundaryJSON(v); }

std::string refreshReason(const base::Error& err) {
  return base::Is(err, core::ErrNotRegistered()) ? "not-registered" : "servers-refresh-failed";
}

serversBoard Client::board(base::Time now, bool empty, const serversCtx& sc) {
  const std::string& dir = core::Dir(*c_);
  auto seam = serversSeamOf();
  serversBoard b = buildBoard(boardInputs{dir, seam.get(), serversStateOf(dir), heldPlanMemory()}, now, empty, sc);
  // The rungs are judged with the dialers their checks will get: with a protector installed
  // the checks' sockets keep out of the tunnel.
  std::shared_ptr<ControlProtector> prot;
  {
    // The pointer is copied under the lock and used after it, so the dialer setup does not run
    // with prot_mu_ held, and the copy keeps the protector alive if another is installed
    // meanwhile.
    std::lock_guard g(prot_mu_);
    prot = prot_;
  }
  checkDialers(prot, b.env, std::make_shared<std::atomic<bool>>(false));
  return b;
}

serversView Client::serversViewAt(base::Time now, const serversBoard& b) {
  auto seam = serversSeamOf();
  return assembleView(core::Dir(*c_), *seam, now, b);
}

serversView Client::serversViewLast(base::Time now) {
  // Without a caller's context the last observed one is used, and nothing new is observed, so
  // building this view cannot supersede a sweep.
  auto [sc, empty] = serversStateOf(core::Dir(*c_))->lastCtx();
  return serversViewAt(now, board(now, empty, sc));
}

std::string Client::ServersViewJSON(std::string_view ctx_json) {
  const base::Time now = clock_->Now();
  auto [sc, empty] = parseServersCtx(ctx_json);
  serversBoard b = board(now, empty, sc);
  // After the board, so that it shows the state before this observation.
  if (!empty) serversStateOf(core::Dir(*c_))->observe(b.key, clock_->Monotonic(), sc);
  return encodeView(serversViewAt(now, b));
}

std::string Client::ServersJSON() { return ServersViewJSON(""); }

std::string ServersViewJSONOf(Client* c, std::string_view ctx_json) {
  if (!c) return boundaryError(base::NewError("servers: no client"));
  return c->ServersViewJSON(ctx_json);
}

std::string Client::ServersLeaveJSON() {
  auto st = serversStateOf(core::Dir(*c_));
  bool draining = false;
  size_t running = 0, dropped = 0;
  {
    std::lock_guard g(st->mu);
    // Counted even when no sweep is registered, so that a sweep requested before this moment and
    // begun after it can tell that its screen is gone.
    ++st->leaves;
    // Just a sweep begun for the tab is cut; another kind runs on, and the answer is then draining
    // false with running 0.
    if (st->sweep && st->sweep->tab) {
      draining = true;
      dropped = st->sweep->queued.size();
      st->sweep->queued.clear();
      // A run whose doors were all started already loses nothing, so it is not marked as cut.
      // Running checks are counted but not stopped.
      if (dropped > 0) st->sweep->cut = true;
      running = st->sweep->running.size();
    }
  }
  // Logged after the block above has released the state's mutex.
  if (draining)
    serversLog("", base::Sprintf("the tab was left: %d door check(s) finishing, %d not started", running, dropped));
  return base::Sprintf(R"({"draining":%s,"running":%d})", draining ? "true" : "false", running);
}

std::string ServersLeaveJSONOf(Client* c) {
  if (!c) return boundaryError(base::NewError("servers: no client"));
  return c->ServersLeaveJSON();
}

std::string Client::RefreshServersJSON() {
  const std::string& dir = core::Dir(*c_);
  auto seam = serversSeamOf();
  const base::Time now = clock_->Now();
  base::Error failed;
  // While the catalogue is paused no fetch is made and no error is reported; the answer is simply
  // the view of what is held.
  if (auto [why, paused] = cataloguePaused(dir, now); !paused) {
    base::Status st = seam->fetch ? seam->fetch(base::Background(), now) : base::Ok();
    if (!st) {
      // Having no issuer is not shown as a failure: further fetches are paused instead. The clock
      // is read again because the fetch may have taken a while since now.
      if (base::Is(st.error(), core::ErrNoIssuer())) {
        pauseCatalogue(dir, clock_->Now());
      } else {
        failed = st.error();
      }
    } else {
      (void)base::Remove(base::Join(dir, kNotServedFile));
    }
  }
  serversView v = serversViewLast(clock_->Now());
  // A failed refresh still returns the full view with the error attached, so the list already held
  // stays on display.
  if (failed) v.refreshErr = refreshError{refreshReason(failed), failed.message()};
  return encodeView(v);
}

std::string Client::SelectServerJSON(std::string_view id_text) {
  const std::string& dir = core::Dir(*c_);
  const base::Time now = clock_->Now();
  // Comes before the id is checked, so even a selection refused below has ended the running sweep.
  stopSweep(*serversStateOf(dir), kPersonChose);
  const serverdir::Store store{dir, nullptr, ""};
  const std::string id(base::TrimSpace(id_text));
  // Returning to automatic needs no catalogue, so it works when the list is missing or no longer
  // usable.
  if (autoID(id)) {
    serverdir::Selection sel;
    sel.ID = "auto";
    if (auto st = store.Select(sel, now); !st) return boundaryError(st.error());
    return encodeView(serversViewLast(now));
  }
  const base::Error gone = refusal("server-location-gone", "that location is not in the current list");
  // Tested before the catalogue is read, so a retired location is reported as gone even when there
  // is no list. An id the list does not contain gets the same refusal.
  if (retiredLocationID(id)) return boundaryError(gone);
  auto seam = serversSeamOf();
  auto cat = seam->catalogue ? seam->catalogue(now) : base::Result<std::optional<serverdir::Catalogue>>(std::nullopt);
  // The order of the tests matters: the catalogue is dereferenced just after the read has
  // succeeded and returned one.
  if (!cat || !*cat || !(*cat)->Usable(now))
    return boundaryError(
        refusal("server-catalogue-unavailable", "the list of locations is not available; refresh it first"));
  auto [loc, found] = (*cat)->ByID(id);
  if (!found) return boundaryError(gone);
  if (!loc.Available)
    return boundaryError(refusal("server-location-unavailable", "this device holds no route to that server"));
  serverdir::Selection sel;
  sel.ID = loc.ID;
  // The names are stored beside the id because assembleView falls back on them when the choice can
  // no longer be honoured.
  sel.Country = loc.Country;
  sel.City = loc.City;
  sel.N = loc.N;
  if (auto st = store.Select(sel, now); !st) return boundaryError(st.error());
  return encodeView(serversViewLast(now));
}

// Answers two separate questions: which location the node belongs to, from the catalogue, and how
// the node relates to the user's choice, from the constraint. Either part can be filled without
// the other.
std::string Client::LiveServerJSON(std::string_view node) {
  const base::Time now = clock_->Now();
  auto seam = serversSeamOf();
  liveView v;
  if (seam->catalogue && !retiredNode(node)) {
    // Usable is not asked here, unlike in the list, so a node in use can still be named from a
    // catalogue that no longer offers rows.
    if (auto cat = seam->catalogue(now); cat && *cat) {
      for (const auto& loc : (*cat)->Locations) {
        if (std::find(loc.Nodes.begin(), loc.Nodes.end(), node) == loc.Nodes.end()) continue;
        // The first location listing the node decides. If that one is retired the node stays
        // unknown and the search stops all the same.
        if (!retiredLocationID(loc.ID)) {
          v.known = true;
          v.id = loc.ID;
          v.country = loc.Country;
          v.city = loc.City;
          v.n = loc.N;
        }
        break;
      }
    }
  }
  const serverdir::Constraint k = seam->constraint ? seam->constraint(now) : serverdir::Constraint{};
  v.manual = k.Manual;
  if (k.Manual) {
    v.placeId = k.Location.ID;
    v.placeCountry = k.Location.Country;
    v.placeN = k.Location.N;
    const auto& nodes = k.Location.Nodes;
    // Being on a node of the chosen place counts as home even if the constraint has an error.
    // Otherwise it is fallback when there is no error and the place still leads, and unavailable
    // in the remaining cases. An empty node is not home.
    if (!node.empty() && std::find(nodes.begin(), nodes.end(), node) != nodes.end()) {
      v.placeState = "home";
    } else if (!k.Err && seam->placeLeads && seam->placeLeads(k)) {
      v.placeState = "fallback";
    } else {
      v.placeState = "unavailable";
    }
  }
  // A manual choice served from a fallback node does not count as honoured; an automatic one does,
  // whether or not the node is known.
  v.honoured = !k.Manual || v.placeState == "home";
  return boundaryJSON(v);
}

}  // namespace numir::mobile
