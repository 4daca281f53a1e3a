/*
 * Joins the page's shaping values into one string, so that two states can be compared for layout
 * by comparing their keys. A separate function turns the time in a phase into a coarse stage,
 * which callers can pass in so that the key changes at two moments instead of every second.
 */
#include "cmd/numir-app/status/layout_key.h"

namespace numir::app {

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string layoutKey(const layoutInput& in) {
  static const windowsipc::Status kNone;
  const windowsipc::Status& st = in.st ? *in.st : kNone;
  std::string k;
  auto put = [&](const std::string& v) {
    // The first value is a number and so never empty; later empty values keep their separator, as
    // in "connected||false".
    if (!k.empty()) k += '|';
    k += v;
  };
  put(std::to_string(in.screen));
  put(std::to_string(in.tab));
  put(in.langMode);
  put(in.themeMode);
  put(flag(in.reachable));
  put(st.phase);
  put(in.articleID);
  put(flag(in.copiedDevice));
  put("u:" + in.updPhase);
  put(in.manifestVersion);
  put(std::to_string(in.lastCheckMinutes));
  put(std::to_string(in.width) + "x" + std::to_string(in.height));
  put("k" + std::to_string(in.kind));
  put(flag(in.routePick));
  put(std::to_string(in.subPage));
  put(flag(in.reportSavedOrSent));
  put(flag(in.autostart));
  put(std::to_string(in.connectStage));
  put(flag(st.protected_));
  put(std::string("rs") + flag(in.reportSent));
  if (st.servers) {
    const auto& s = *st.servers;
    std::string part = s.selected + "|" + std::to_string(s.locations.size());
    for (const auto& l : s.locations) part += "," + l.country + flag(l.available);
    if (s.live) part += "|" + s.live->country;
    if (s.trying) part += "|" + s.trying->country;
    put(part);
  }
  // Just the presence of a session counts, so moving from one non-zero start time to another
  // leaves this part unchanged.
  put(flag(st.sessionStartUnixMs != 0));
  put("n:" + in.noticeSig);
  return k;
}

int connectStage(base::Duration in_phase) {
  if (in_phase >= 60 * base::Second) return 2;
  if (in_phase <= 8 * base::Second) return 0;
  return 1;
}

}  // namespace numir::app
