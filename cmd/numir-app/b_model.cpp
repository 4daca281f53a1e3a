#include "cmd/numir-app/b_model.h"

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
  return elapsed > kLongBuild ? "home_building_long_body" : "home_building_body";
}

}  // namespace

homeView homeViewFor(bool reachable, const lang& l, base::Duration elapsed, const windowsipc::Status& st) {
  if (!reachable) return row(6, "svc_down_title", l, "svc_down_body", "svc_retry", 3);
  const std::string& phase = st.phase;
  if (phase == "error") return row(4, "home_stalled_title", l, "home_stalled_failed_body", "button_connect", 1);
  if (phase == "connecting") return row(1, "home_building_title", l, buildingBody(elapsed), "button_cancel", 2);
  if (phase == "recovering") {
    homeView v = row(3, "home_relaying_title", l, "home_relaying_body", "button_disconnect", 2);
    if (st.nextAttemptInSec > 0) {
      v.body += " ";
      v.body += l.trf("retry_in", {l.plural(st.nextAttemptInSec, "секунду", "секунды", "секунд", "second",
                                            "seconds")});
    }
    return v;
  }
  if (phase == "connected") {
    const std::string state = st.carry ? st.carry->state : std::string();
    bool proven = !st.carry || state == "proven";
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
  return row(0, "home_off_title", l, "home_off_body", "button_connect", 1);
}

bKind bKindFor(bool reachable, const windowsipc::Status& st) {
  if (!reachable) return kKindNoService;
  switch (homeViewFor(true, lang("en"), base::Duration(0), st).state) {
    case 1: return kKindConnecting;
    case 2: return kKindConnected;
    case 3:
    case 4: return kKindHeld;
    default: return kKindOff;
  }
}

bKind kindWithUpdate(bKind k, std::string_view updater_phase) {
  if (updater_phase == "must" && k >= 0 && k <= 3) return kKindUpdate;
  return k;
}

}  // namespace numir::app
