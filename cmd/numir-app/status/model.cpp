/*
 * Turns a service status into what the home page shows: a state with its texts and button, a kind
 * derived from that state, and the country and place ids for the map. The state is decided in
 * homeViewFor alone; bKindFor maps it to a kind, so page and scene cannot disagree. The country
 * functions read the server list afresh on each call and keep no state. Codes are compared in
 * lower case or without regard to case, and an empty string means no country.
 */
#include "cmd/numir-app/status/model.h"

#include <algorithm>

#include "internal/base/ascii.h"

namespace numir::app {

namespace {

homeView row(int state, std::string_view title, const lang& l, std::string_view body_key,
             std::string_view button, int action) {
  homeView v;
  v.state = state;
  v.titleKey = title;
  v.body = l.raw(body_key);
  v.buttonKey = button;
  v.action = action;
  return v;
}

constexpr base::Duration kLongBuild = 8 * base::Second;

std::string_view buildingBody(base::Duration elapsed) {
  // Exactly 8 s still gives the short text, the same edge as stage 0 in connectStage.
  return elapsed > kLongBuild ? "home_building_long_body" : "home_building_body";
}

}  // namespace

homeView homeViewFor(bool reachable, const lang& l, base::Duration elapsed, const windowsipc::Status& st) {
  // Tested before the status is read, so an unreachable service gives this view whatever the
  // status holds.
  if (!reachable) return row(6, "svc_down_title", l, "svc_down_body", "svc_retry", 3);
  const std::string& phase = st.phase;
  if (phase == "error") return row(4, "home_stalled_title", l, "home_stalled_failed_body", "button_connect", 1);
  if (phase == "connecting") return row(1, "home_building_title", l, buildingBody(elapsed), "button_cancel", 2);
  if (phase == "recovering") {
    homeView v = row(3, "home_relaying_title", l, "home_relaying_body", "button_disconnect", 2);
    // Zero or less adds no countdown, so the text never says "retry in 0 seconds".
    if (st.nextAttemptInSec > 0) {
      v.body += " ";
      v.body += l.trf("retry_in", {l.plural(st.nextAttemptInSec, "секунду", "секунды", "секунд", "second",
                                            "seconds")});
    }
    return v;
  }
  if (phase == "connected") {
    const std::string state = st.carry ? st.carry->state : std::string();
    // A status without a carry record counts as proven. Past this line an unproven status
    // therefore has a record, which makes the st.carry access below valid.
    bool proven = !st.carry || state == "proven";
    // Keeps the page from falling back to "building" while a proven session is tested again. With
    // a session start of 1000 and a last proof at 1500, "proving" still shows as flowing; a proof
    // at 900 belongs to an earlier session and does not count. Any other state, such as a failed
    // one, is not covered and ends as stalled.
    if (!proven && st.sessionStartUnixMs > 0 && st.carry->lastProvenUnixMs >= st.sessionStartUnixMs &&
        (state.empty() || state == "proving" || state == "not_tested")) {
      proven = true;  // proven earlier in this session, being proven again
    }
    if (proven) return row(2, "home_flowing_title", l, "home_flowing_body", "button_disconnect", 2);
    if (state == "not_tested") {
      homeView v = row(1, "b_nottested_title", l, "b_nottested_body", "button_disconnect", 2);
      v.notTested = true;
      return v;
    }
    if (state.empty() || state == "proving") {
      return row(1, "home_building_title", l, buildingBody(elapsed), "button_disconnect", 2);
    }
    return row(4, "b_unproven_title", l, "b_unproven_body", "b_reconnect", 1);
  }
  // Any phase not named above counts as off.
  return row(0, "home_off_title", l, "home_off_body", "button_connect", 1);
}

bKind bKindFor(bool reachable, const windowsipc::Status& st) {
  if (!reachable) return kKindNoService;
  // The language and elapsed time affect the texts but not the state, so fixed values will do
  // here.
  switch (homeViewFor(true, lang("en"), base::Duration(0), st).state) {
    case 1: return kKindConnecting;
    case 2: return kKindConnected;
    case 3:
    case 4: return kKindHeld;
    default: return kKindOff;
  }
}

bKind kindWithUpdate(bKind k, std::string_view updater_phase) {
  // The range leaves out kind 10: with no service the page keeps saying so, even when an update is
  // a must.
  if (updater_phase == "must" && k >= 0 && k <= 3) return kKindUpdate;
  return k;
}

// ---- countries and places ----

bool placesListed(const windowsipc::ServersStatus& sv, std::string_view id) {
  for (const auto& l : sv.locations)
    if (l.id == id) return true;
  return false;
}

std::vector<bCountry> countriesOf(const windowsipc::Status& st) {
  std::vector<bCountry> out;
  if (!st.servers) return out;
  for (const auto& l : st.servers->locations) {
    if (l.country.size() != 2) continue;
    std::string iso = base::LowerASCII(l.country);
    auto it = std::find_if(out.begin(), out.end(), [&](const bCountry& c) { return c.iso == iso; });
    if (it == out.end()) {
      out.push_back({iso, l.id, l.available});
    } else if (!it->issue && l.available) {
      it->id = l.id;
      it->issue = true;
    }
  }
  return out;
}

std::vector<bCountry> doorsOf(const windowsipc::Status& st) {
  std::vector<bCountry> out;
  for (auto& c : countriesOf(st))
    if (c.issue) out.push_back(std::move(c));
  return out;
}

std::string goneCountry(const windowsipc::Status& st) {
  if (!st.servers) return "";
  const auto& sv = *st.servers;
  if (sv.selected.empty() || sv.selected == "auto" || !sv.place) return "";
  if (sv.place->placeCountry.size() != 2) return "";
  // A place record with another id describes a different choice, so its country must not be used
  // for this one. An empty id is accepted.
  if (!sv.place->placeId.empty() && sv.place->placeId != sv.selected) return "";
  if (placesListed(sv, sv.selected)) return "";
  return base::LowerASCII(sv.place->placeCountry);
}

std::string selectedCountry(const windowsipc::Status& st) {
  if (!st.servers) return "";
  const auto& sv = *st.servers;
  if (sv.selected.empty() || sv.selected == "auto") return "";
  for (const auto& l : sv.locations)
    if (l.id == sv.selected) return base::LowerASCII(l.country);
  // The selected id is no longer listed. Its last known country still counts as long as the list
  // has some location there, available or not.
  std::string gone = goneCountry(st);
  if (gone.empty()) return "";
  for (const auto& l : sv.locations)
    if (base::EqualFoldASCII(l.country, gone)) return gone;
  return "";
}

std::string placeIDOf(std::string_view iso, std::string_view id, bool, const windowsipc::Status& st) {
  if (!st.servers) return std::string(id);
  const auto& sv = *st.servers;
  // The live place is tried before the one being attempted. Places carry a country and a number
  // but no id, so the id is looked up: for "de" with live {DE, 2}, the listed DE location with n =
  // 2 gives its id. Without a match the passed id stands.
  for (const auto* p : {&sv.live, &sv.trying}) {
    if (!*p || !base::EqualFoldASCII((*p)->country, iso)) continue;
    for (const auto& l : sv.locations)
      if (base::EqualFoldASCII(l.country, (*p)->country) && l.n == (*p)->n) return l.id;
  }
  return std::string(id);
}

std::pair<std::string, bool> placeFollowID(const windowsipc::Status& st) {
  std::string gone = goneCountry(st);
  if (gone.empty()) return {"", false};
  // The replacement must be in the same country and available; if that country has no available
  // location, nothing is followed and the pair is {"", false}.
  for (const auto& c : doorsOf(st))
    if (c.iso == gone) return {placeIDOf(c.iso, c.id, c.issue, st), true};
  return {"", false};
}

std::string clickPlaceID(std::string_view iso, std::string_view fallback, const windowsipc::Status& st) {
  for (const auto& c : doorsOf(st))
    if (c.iso == iso) return placeIDOf(c.iso, c.id, c.issue, st);
  return std::string(fallback);
}

std::string sceneCountry(bKind kind, const windowsipc::Status& st) {
  const windowsipc::ServersStatus* sv = st.servers ? &*st.servers : nullptr;
  auto code = [](const std::optional<windowsipc::ServerPlace>& p) {
    return p && p->country.size() == 2 ? base::LowerASCII(p->country) : std::string();
  };
  if (kind == kKindConnected && sv) {
    // An empty or malformed code falls through to the selected country and the later fallbacks.
    if (auto c = code(sv->live); !c.empty()) return c;
  }
  if (kind == kKindConnecting && sv) {
    if (auto c = code(sv->trying); !c.empty()) return c;
  }
  // Returns even when empty: a held scene names the place being tried or none, and never falls
  // back to the selected or live one.
  if (kind == kKindHeld) return sv ? code(sv->trying) : std::string();
  if (auto c = selectedCountry(st); !c.empty()) return c;
  if (sv) {
    if (auto c = code(sv->live); !c.empty()) return c;
  }
  // The last resort is the first listed country, even if none of its locations is available.
  auto cs = countriesOf(st);
  return cs.empty() ? std::string() : cs.front().iso;
}

winart::View viewFor(const std::vector<bCountry>& cs) {
  std::vector<winart::LatLon> pts;
  for (const auto& c : cs) {
    auto [k, p] = winart::PointOf(c.iso);
    // A country without a map point is left out, so its point cannot distort the fitted view.
    if (k != 0) pts.push_back(p);
  }
  return winart::Fit(pts);
}

}  // namespace numir::app
