/*
 * Turns a service status into what the notification area shows, without keeping state of its own.
 * trayModel picks the mode, icon and texts first, and the tip, the menu and the balloons are all
 * derived from that record. decideNotices also takes the memory left by the previous status and
 * returns the next one, which the caller must store and pass back. Country names come from a
 * two-letter code, and in Russian balloons they are declined by ruAcc.
 */
#include "cmd/numir-app/tray/tray_model.h"

#include <cstdio>

#include "cmd/numir-app/status/model.h"
#include "cmd/numir-app/text/quantities.h"
#include "internal/winart/winart.h"

namespace numir::app {

namespace {

// Tests the length alone: "deu" is refused, while "xx" passes and is shown as XX.
bool twoLetters(std::string_view code) { return code.size() == 2; }

// The code points of a UTF-8 word.
std::vector<std::string> wordCodePoints(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: "а" starts with 0xD0, whose top three bits are 110, so it
    // takes two bytes. A byte that cannot lead counts as one, so the loop moves forward on
    // malformed text too.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text yields the bytes that are left.
    if (i + n > s.size()) n = s.size() - i;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

trayModelRec trayModel(bool reachable, const lang& l, base::Time now, const windowsipc::Status& st) {
  trayModelRec m;
  auto set = [&](int icon, trayMode mode, std::string_view title, std::string_view sub) {
    m.icon = icon;
    m.mode = mode;
    m.title = l.raw(title);
    m.sub = sub.empty() ? std::string() : l.raw(sub);
  };
  // With no service the status is not read at all.
  if (!reachable) {
    set(windowsui::kTrayWarning, trayMode::noService, "tray2_noservice", "");
    return m;
  }
  homeView hv = homeViewFor(true, l, base::Duration(0), st);
  switch (hv.state) {
    case 1:
      if (hv.notTested) {
        set(windowsui::kTrayRing, trayMode::going, "tray2_nottested", "tray2_nottested_sub");
        m.notTested = true;
      } else {
        set(windowsui::kTrayRing, trayMode::going, "tray2_going", "tray2_going_sub");
      }
      return m;
    case 2: {
      set(windowsui::kTrayDot, trayMode::on, "tray2_on", "");
      // A connected status may lack a live server or a usable code; place then stays empty.
      if (st.servers && st.servers->live && twoLetters(st.servers->live->country)) {
        m.place = winart::Name(st.servers->live->country, l.ru());
      }
      m.sub = m.place;
      // Zero means no session start is known, so no clock is shown. A start 3725 seconds ago gives
      // 01:02:05.
      if (st.sessionStartUnixMs > 0) {
        std::string c = clock(now.Sub(base::Time::FromUnixMilli(st.sessionStartUnixMs)));
        m.sub = m.place.empty() ? c : m.place + " · " + c;
      }
      return m;
    }
    case 3:
    case 4:
      // Both states share the held mode and its menu; the title key only picks the wording.
      if (hv.titleKey == "b_unproven_title") {
        set(windowsui::kTrayWarning, trayMode::held, "tray2_unproven", "tray2_unproven_sub");
      } else {
        set(windowsui::kTrayWarning, trayMode::held, "tray2_held", "tray2_held_sub");
      }
      return m;
    default:
      break;
  }
  // The service is idle here, but a wish to be on is shown as connecting rather than off.
  if (st.desiredOn) {
    set(windowsui::kTrayRing, trayMode::going, "tray2_going", "tray2_going_sub");
  } else {
    set(windowsui::kTrayOff, trayMode::off, "tray2_off", "tray2_off_sub");
  }
  return m;
}

// The place goes before sub because sub may carry the running clock. When on without a place, sub
// can be the clock alone, so the tip is just the title.
std::string trayTip(bool, const lang&, const trayModelRec& m) {
  if (!m.place.empty()) return m.title + "\n" + m.place;
  if (m.mode != trayMode::on && !m.sub.empty()) return m.title + "\n" + m.sub;
  return m.title;
}

// Falls back to Auto when nothing is selected, the id is not in the list, or its country is not a
// two-letter code.
std::string routeName(const lang& l, const windowsipc::Status& st) {
  if (st.servers && !st.servers->selected.empty()) {
    for (const auto& loc : st.servers->locations) {
      if (loc.id == st.servers->selected && twoLetters(loc.country)) return winart::Name(loc.country, l.ru());
    }
  }
  return l.raw("tray2_route_auto");
}

std::vector<windowsui::MenuItem> trayMenuItems(const lang& l, const trayModelRec& m, const windowsipc::Status& st) {
  std::vector<windowsui::MenuItem> items;
  auto item = [&](int id, std::string text) {
    windowsui::MenuItem it;
    it.ID = id;
    it.Text = std::move(text);
    items.push_back(std::move(it));
  };
  auto separator = [&] {
    windowsui::MenuItem it;
    it.Separator = true;
    items.push_back(it);
  };
  // The heading lines use id 0, the same value popupMenu gives for no choice, and are disabled.
  item(0, m.title);
  items.back().Disabled = true;
  items.back().Default = true;
  if (!m.sub.empty()) {
    item(0, m.sub);
    items.back().Disabled = true;
  }
  separator();
  switch (m.mode) {
    case trayMode::off: item(kMenuConnect, l.raw("tray2_act_on")); break;
    case trayMode::going:
      if (m.notTested) {
        item(kMenuDisconnect, l.raw("tray2_act_off"));
        item(kMenuReconnect, l.raw("tray2_act_reconnect"));
      } else {
        // Cancel, Disconnect and Turn NUMIR off are three labels for the same command id.
        item(kMenuDisconnect, l.raw("tray2_act_cancel"));
      }
      break;
    case trayMode::on: item(kMenuDisconnect, l.raw("tray2_act_off")); break;
    case trayMode::held:
      item(kMenuReconnect, l.raw("tray2_act_reconnect"));
      item(kMenuDisconnect, l.raw("tray2_act_turn_off"));
      break;
    case trayMode::noService: break;
  }
  if (m.mode != trayMode::noService) item(kMenuRoute, l.raw("tray2_route") + "\t" + routeName(l, st));
  item(kMenuOpen, l.raw("tray2_open"));
  separator();
  std::string quit = l.raw("tray2_quit");
  // A tab parts the label from the note that quitting the app leaves NUMIR on.
  if (st.desiredOn && m.mode != trayMode::noService) quit += "\t" + l.raw("tray2_quit_stays");
  item(kMenuQuit, quit);
  return items;
}

std::vector<windowsui::MenuItem> trayMenuFor(bool reachable, const lang& l, base::Time now,
                                             const windowsipc::Status& st) {
  return trayMenuItems(l, trayModel(reachable, l, now, st), st);
}

std::pair<std::vector<balloon>, noticeMemo> decideNotices(bool reachable, bool visible, const lang& l,
                                                          base::Time now, const noticeMemo& memo,
                                                          const windowsipc::Status& st) {
  std::vector<balloon> out;
  // The memory goes back untouched, so a service outage neither raises nor forgets anything.
  if (!reachable) return {out, memo};
  bool unproved = false;
  if (st.carry && st.carry->state != "proven") {
    const auto& c = *st.carry;
    // A proof from this session still counts while a new check is pending or could not run. With a
    // start of 1000 and a last proof at 5000, "proving" is not unproved, but "unproven" is.
    bool earlier = st.sessionStartUnixMs > 0 && c.lastProvenUnixMs >= st.sessionStartUnixMs &&
                   (c.state.empty() || c.state == "proving" || c.state == "not_tested");
    unproved = !earlier;
  }
  noticeMemo next;
  next.seen = true;
  next.phase = st.phase;
  next.pathAt = memo.pathAt;
  next.unproved = unproved;
  trayModelRec m = trayModel(reachable, l, now, st);
  const bool on = m.mode == trayMode::on;
  std::string live_country;
  if (on && st.servers && st.servers->live && twoLetters(st.servers->live->country)) {
    live_country = st.servers->live->country;
    next.live = live_country + "/" + std::to_string(st.servers->live->n);
  }
  bool held = m.mode == trayMode::held;
  bool unproven_held = held && st.phase == "connected" && st.carry && st.carry->state == "unproven";
  next.troubled = held;
  // Trouble keeps its start time and shown flag through a spell of connecting; on or off clears
  // both. Coming back to held from connecting restarts the 10 seconds, unless the balloon was
  // already shown.
  if (held || (m.mode == trayMode::going && memo.heldSince)) {
    next.heldSince = memo.heldSince;
    next.heldShown = memo.heldShown;
    if (held && !memo.troubled && !memo.heldShown) next.heldSince = now;
  }
  // The first status only fills the memory, so starting the app on a live connection raises no
  // balloon.
  if (memo.seen) {
    // A connection that was up but unproved does not count as on, so its later proof is announced.
    bool was_on = !memo.live.empty() || (memo.phase == "connected" && !memo.unproved);
    // This balloon ignores window visibility, unlike the two below.
    if (held && !next.heldShown && next.heldSince && now.Sub(*next.heldSince) >= 10 * base::Second) {
      out.push_back(unproven_held ? balloon{l.raw("n_unproven_title"), l.raw("n_unproven_body")}
                                  : balloon{l.raw("n_held_title"), l.raw("n_held_body")});
      next.heldShown = true;
    } else if (on && (!was_on || memo.heldShown) && !visible) {
      std::string title = l.raw("n_on_title_any");
      if (!live_country.empty()) {
        std::string name = winart::Name(live_country, l.ru());
        title = l.trf("n_on_title", {l.ru() ? ruAcc(name) : name});
      }
      base::Time t = now;
      char hm[8];
      std::snprintf(hm, sizeof hm, "%02d:%02d", t.Hour(), t.Minute());
      out.push_back({title, l.trf("n_on_body", {std::string(hm)})});
    } else if (on && !memo.live.empty() && !next.live.empty() && memo.live != next.live && !visible &&
               (!memo.pathAt || now.Sub(*memo.pathAt) >= 10 * base::Minute)) {
      out.push_back({l.raw("n_path_title"), l.raw("n_path_body")});
      // Set only when the balloon goes out. A change held back by the window or the 10 minutes
      // still updates live, so it is not announced later.
      next.pathAt = now;
    }
  }
  // The server is remembered through a recovery, so that a return elsewhere is a path change.
  if (memo.seen && !on && !memo.live.empty() && st.phase == "recovering") next.live = memo.live;
  return {out, next};
}

namespace {

// Only a consonant before a final "а" declines it; Никарагуа and Самоа stay.
bool consonant(std::string_view cp) {
  static constexpr std::string_view kConsonants[] = {"б", "в", "г", "д", "ж", "з", "й",
                                                     "к", "л", "м", "н", "п", "р", "с",
                                                     "т", "ф", "х", "ц", "ч", "ш", "щ"};
  for (auto c : kConsonants)
    if (cp == c) return true;
  return false;
}

}  // namespace

// Rewrites the ending of each word by its last two code points and joins words with single spaces.
// "Южная Корея" becomes "Южную Корею". Endings are matched in lower case only, so "США" stays as
// it is.
std::string ruAcc(std::string_view name) {
  std::string out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < name.size()) {
    while (i < name.size() && space(name[i])) ++i;
    size_t start = i;
    while (i < name.size() && !space(name[i])) ++i;
    if (i == start) break;
    std::vector<std::string> cps = wordCodePoints(name.substr(start, i - start));
    size_t n = cps.size();
    // Shorter words are left alone, which also keeps the n - 2 index valid.
    if (n >= 3) {
      const std::string &a = cps[n - 2], &b = cps[n - 1];
      if (a == "а" && b == "я") {
        cps[n - 2] = "у", cps[n - 1] = "ю";
      } else if (a == "и" && b == "я") {
        cps[n - 1] = "ю";
      } else if (a == "е" && b == "я") {
        cps[n - 1] = "ю";
      } else if (b == "а" && consonant(a)) {
        cps[n - 1] = "у";
      }
    }
    if (!out.empty()) out += ' ';
    for (const auto& cp : cps) out += cp;
  }
  return out;
}

}  // namespace numir::app
