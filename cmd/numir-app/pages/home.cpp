/*
 * Builds the home page as a list of areas with paint and click closures: scene, title, body, power
 * button, chip, notice, cards and map doors. buildHome lays out the text column first, tries map
 * levels against it, then makes the real layout at the chosen level. The map, notice and update
 * parts are reached through hooks in home_, which are tested before use because they may be unset;
 * wireProgram sets up the page's and the map's hooks. Closures keep the values of the view they
 * were built from, except where they take a new snapshot to stay current between layouts.
 */
#include "cmd/numir-app/draw/home_geometry.h"
#include "cmd/numir-app/update/updater.h"

#include <algorithm>
#include <cmath>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/map/phase3.h"
#include "cmd/numir-app/pages/home_scene.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/winart/winart.h"

namespace numir::app {

// Must run before a page is built: cardRow only appends to these lists, so entries of the previous
// page would otherwise stay.
void homePage::startPage() {
  main_btn_ = nullptr;
  live_rects_.clear();
  card_areas_.clear();
}

// ---- the row and its cards ----

std::vector<windowsui::AreaPtr> homePage::cardRow(bKind kind, int x, int y, int w, const view& v) {
  // While the user is picking a route, the connected and held kinds fall through to the route
  // choices, as do the kinds with no row of their own.
  std::vector<cardSpec> cards;
  if (kind == kKindNoService) {
    cards = {contactCard(v), helpCard(v)};
  } else if (kind == kKindUpdate) {
    cards = updateCardRow(home_.updateCards ? home_.updateCards(v) : std::vector<cardSpec>{},
                          v.st.desiredOn, turnOffCard(v), contactCard(v));
  } else if (kind == kKindConnected && !app_.routePick()) {
    cards = {routeCard(v), onlineCard(v), speedCard(v)};
  } else if (kind == kKindHeld && !app_.routePick()) {
    cards = {routeCard(v), turnOffCard(v), contactCard(v)};
  } else {
    cards = routeChoices(kind, w, v);
  }
  std::vector<windowsui::AreaPtr> out;
  std::vector<Rect> rects = cardRects(cards, kind, x, y, w);
  std::optional<Rect> notice = home_.noticeOverlay ? home_.noticeOverlay() : std::nullopt;
  for (size_t i = 0; i < cards.size(); ++i) {
    Rect full = rects[i], shown = full;
    int fade = 0;
    // The notice lies over the row. A card of which rectLeft leaves nothing is dropped, so it can
    // be neither seen nor clicked.
    if (notice && notice->Intersects(full)) {
      auto part = rectLeft(full, *notice);
      if (!part) continue;
      if (*part != full) {
        // A card that is partly covered is cut again, against the notice grown by kNoticeMargin,
        // so that a gap stays between them. This second cut may leave nothing either.
        Rect grown = notice->Inset(-kNoticeMargin);
        part = rectLeft(full, grown);
        if (!part) continue;
        shown = *part;
        // The fade takes at most half of what is visible: 40 px left give a fade of 20, while 64
        // px or more give the full 32.
        fade = std::min(32, shown.W / 2);
      }
    }
    auto a = std::make_shared<windowsui::Area>();
    a->rect = shown;
    a->Name = cards[i].name;
    // The card is copied into the closure, as the list it comes from ends with this call. Its
    // content is painted for the full rectangle and clipped to the shown part, so a covered card
    // is cut off and not squeezed.
    a->Paint = [card = cards[i], full, shown, fade](Canvas& c, bool hot, bool) {
      bool cut = shown != full, faded = false;
      if (cut) {
        c.PushClip(shown.X, shown.Y, shown.W, shown.H);
        // PushFade may decline, so its answer is kept and PopFade runs only after a push that took
        // effect. The fade is popped before the clip, in the reverse of the order they were
        // pushed.
        if (fade > 0) faded = c.PushFade(shown.X, shown.Y, shown.W, shown.H, shown.X + shown.W - fade, shown.X + shown.W);
      }
      glassCard(c, full, kCardRadius, card.sel, hot && card.click);
      if (card.paint) card.paint(c, full, hot);
      if (card.dim) c.RRect(full.X, full.Y, full.W, full.H, kCardRadius, tok().surface, 0.28);
      if (faded) c.PopFade();
      if (cut) c.PopClip();
    };
    if (cards[i].click) {
      a->Click = cards[i].click;
      a->FocusRadius = kCardRadius;
      card_areas_.push_back(a);
    }
    // Records the visible part only, since nothing under the notice needs repainting for this
    // card.
    if (cards[i].live) live_rects_.push_back(shown);
    out.push_back(std::move(a));
  }
  return out;
}

cardSpec homePage::routeCard(const view& v) {
  numir::app::lang l(v.l);
  bool ru = l.ru();
  // Asked for the connected kind even on the held page, which shows this card too.
  std::string via = home_.sceneCountry ? home_.sceneCountry(kKindConnected, v) : std::string();
  std::string chosen = home_.selectedCountry ? home_.selectedCountry(v) : std::string();
  // True only when both countries are known and are not the same. With "de" chosen and the route
  // going through "nl", the title is Germany and the line under it names the Netherlands;
  // otherwise the card shows one label and one value.
  bool differ = !via.empty() && !chosen.empty() && via != chosen;
  cardSpec c;
  c.name = l.t("b_route");
  const bool live = v.st.servers && v.st.servers->live;
  if (chosen.empty() && live) {
    c.name = l.f("a11y_route_auto", {winart::Name(v.st.servers->live->country, ru)});
  } else if (differ) {
    c.name = l.t("b_route") + ": " + winart::Name(chosen, ru) + ", " + l.f("b_route_via", {winart::NameVia(via, ru)});
  }
  std::string title = differ ? winart::Name(chosen, ru) : std::string();
  std::string line = differ ? l.f("b_route_via", {winart::NameVia(via, ru)}) : std::string();
  std::string key = l.t("b_route"), value = chosen.empty() ? l.t("b_auto") : winart::Name(chosen, ru);
  // The flag follows the choice, and falls back to the country in use when the route is automatic.
  // With neither known, no flag is drawn.
  std::string shown = !chosen.empty() ? chosen : via;
  c.paint = [differ, title, line, key, value, shown](Canvas& cv, Rect r, bool) {
    const tokens& t = tok();
    if (differ) {
      cv.Text({r.X + 16, r.Y + 17, r.W - 88, 20}, title, t.tp, windowsui::kAlignLeft, cardTitleStyle());
      cv.Text({r.X + 16, r.Y + 38, r.W - 88, 16}, line, t.ttCard, windowsui::kAlignLeft, cardLabelStyle());
    } else {
      kv(cv, r, key, value);
    }
    chevronR(cv, t.chev, r.X + r.W - 21, r.Y + 36);
    if (!shown.empty()) flag(cv, shown, r.X + r.W - 51, r.Y + 36, 28);
  };
  // The flag has to be set before the layout is refreshed, because cardRow reads it to replace
  // this row with the route choices.
  c.click = [this] {
    app_.setRoutePick(true);
    app_.refreshLayout();
  };
  return c;
}

cardSpec homePage::onlineCard(const view& v) {
  numir::app::lang l(v.l);
  cardSpec c;
  c.name = l.t("b_online");
  c.live = true;
  c.paint = [this, key = c.name](Canvas& cv, Rect r, bool) {
    // The snapshot and the time are taken at each paint, so the clock advances without a new
    // layout.
    view now = app_.link().snap();
    numir::app::lang ln(now.l);
    int64_t start = now.st.sessionStartUnixMs;
    // A start of zero or less means there is no session to time: a dash is shown, and the amount
    // transferred is left out.
    std::string value = start <= 0 ? "—" : clock(app_.now().Sub(base::Time::FromUnixMilli(start)));
    kv(cv, r, key, value);
    if (start > 0) {
      cv.Text({r.X + r.W / 2, r.Y, r.W / 2 - 16, r.H}, ln.f("b_transferred", {bytes(ln, app_.meter().total())}),
              tok().ttCard, windowsui::kAlignRight, cardLabelStyle());
    }
  };
  return c;
}

cardSpec homePage::speedCard(const view& v) {
  numir::app::lang l(v.l);
  cardSpec c;
  c.name = l.t("b_speed");
  c.live = true;
  c.paint = [this](Canvas& cv, Rect r, bool) {
    const tokens& t = tok();
    numir::app::lang ln(app_.link().snap().l);
    cv.Text({r.X + 16, r.Y + 14, r.W - 32, 16}, ln.t("b_speed"), t.ttCard, windowsui::kAlignLeft, cardLabelStyle());
    const sessionMeter& m = app_.meter();
    // Without samples, or while the meter is quiet, the card shows a text in place of a number.
    if (m.quiet || m.n == 0) {
      windowsui::TextStyle idle;
      idle.Size = 18, idle.Weight = 600;
      // The idle text stays whole: the flat line gives way to it in a narrow card (the
      // compact window's third card, Russian's longer text).
      std::string text = ln.t("b_speed_idle");
      int tw = windowsui::SatInt(app_.textWidth(text, idle)) + 4;
      // The line gets what the text leaves, up to 132 px. With a text of tw = 100, a card of 300
      // px has room for all 132, one of 220 px for 72, and one of 180 px for 32, which is under
      // the 40 px needed to draw it.
      int line_w = std::min(132, r.W - 48 - tw);
      cv.Text({r.X + 16, r.Y + 32, std::max(r.W - 172, r.W - 48 - std::max(line_w, 0)), 26}, text, t.tp,
              windowsui::kAlignLeft, idle);
      if (line_w >= 40) sparkline(cv, m.hist.data(), 0, r.X + r.W - 16 - line_w, r.Y + 22, line_w, 28);
      return;
    }
    auto [number, unit] = speed(ln, m.rate);
    // The number's width is measured because the unit is set right after it, 5 px past the
    // number's end.
    int nw = windowsui::SatInt(app_.textWidth(number, cardValueStyle()));
    cv.Text({r.X + 16, r.Y + 32, nw + 4, 26}, number, t.tp, windowsui::kAlignLeft, cardValueStyle());
    windowsui::TextStyle us;
    us.Size = 14, us.Weight = 500;
    cv.Text({r.X + nw + 21, r.Y + 35, 60, 24}, unit, t.ts, windowsui::kAlignLeft, us);
    // The samples sit at the end of the array, so with n = 5 the line starts five entries before
    // its end. The clamp keeps that start inside the array whatever n says.
    int n = std::clamp(m.n, 0, static_cast<int>(m.hist.size()));
    sparkline(cv, m.hist.data() + m.hist.size() - n, n, r.X + r.W - 148, r.Y + 22, 132, 28);
  };
  return c;
}

cardSpec homePage::turnOffCard(const view& v) {
  numir::app::lang l(v.l);
  cardSpec c;
  c.name = l.t("b_turn_off");
  c.paint = actionCard("power", c.name, l.t("b_turn_off_cap"));
  c.click = [this] { app_.verb(windowsipc::kOpDisconnect, "пользователь отключил NUMIR при сбое"); };
  return c;
}

cardSpec homePage::contactCard(const view& v) {
  numir::app::lang l(v.l);
  cardSpec c;
  c.name = l.t("b_contact");
  c.paint = actionCard("mail", c.name, l.t("b_contact_cap"));
  c.click = [this] { app_.openURL(std::string("mailto:") + std::string(kSupportEmail)); };
  return c;
}

cardSpec homePage::helpCard(const view& v) {
  numir::app::lang l(v.l);
  cardSpec c;
  c.name = l.t("tab_help");
  c.paint = actionCard("globe", c.name, l.t("b_help_cap"));
  c.click = [this] { app_.goTab(kScreenHelp); };
  return c;
}

std::vector<cardSpec> homePage::routeChoices(bKind kind, int, const view& v) {
  numir::app::lang l(v.l);
  bool ru = l.ru();
  std::string chosen = home_.selectedCountry ? home_.selectedCountry(v) : std::string();
  std::string caption;
  if (kind == kKindConnecting && chosen.empty()) {
    caption = l.t("b_auto_choosing");
  } else if (kind == kKindConnected && chosen.empty()) {
    // A live place can come without a country; the caption then says only that there is a
    // connection.
    bool live = v.st.servers && v.st.servers->live && !v.st.servers->live->country.empty();
    caption = live ? l.f("b_auto_now", {winart::Name(v.st.servers->live->country, ru)}) : l.t("b_map_connected");
  } else {
    caption = l.t("b_auto_caption");
  }
  std::vector<cardSpec> out;
  cardSpec a;
  a.name = l.t("b_auto");
  a.sel = chosen.empty();
  // The hook is looked up at the click and not when the card is built.
  a.click = [this] {
    if (home_.autoClick) home_.autoClick();
  };
  a.paint = [title = a.name, caption, on = a.sel](Canvas& c, Rect r, bool) {
    const tokens& t = tok();
    tile(c, "route", t.accent, r.X + 16, r.Y + 18, 36);
    c.Text({r.X + 64, r.Y + 17, r.W - 104, 20}, title, t.tp, windowsui::kAlignLeft, cardTitleStyle());
    c.Text({r.X + 64, r.Y + 38, r.W - 78, 16}, caption, t.ttCard, windowsui::kAlignLeft, cardLabelStyle());
    cardMark(c, r, on);
  };
  out.push_back(std::move(a));
  // With no place available there is nothing to choose, so the automatic card stands alone.
  if (!(home_.anyAvailable && home_.anyAvailable(v))) return out;
  cardSpec b;
  b.span = 2;
  if (!chosen.empty()) {
    std::string name = winart::Name(chosen, ru);
    b.name = l.f("a11y_door_selected", {name});
    b.sel = true;
    // The country is already selected, so the click moves the focus to its door on the map and
    // does not select it again.
    b.click = [this, chosen] {
      if (home_.focusDoor) home_.focusDoor(chosen);
    };
    std::string under = kind == kKindConnecting ? l.t("b_connecting") : l.t("b_chosen");
    b.paint = [chosen, name, under](Canvas& c, Rect r, bool) {
      const tokens& t = tok();
      flag(c, chosen, r.X + 34, r.Y + 36, 36);
      c.Text({r.X + 64, r.Y + 17, r.W - 104, 20}, name, t.tp, windowsui::kAlignLeft, cardTitleStyle());
      c.Text({r.X + 64, r.Y + 38, r.W - 78, 16}, under, t.ttCard, windowsui::kAlignLeft, cardLabelStyle());
      cardMark(c, r, true);
    };
  } else {
    b.name = l.t("b_map_tile");
    b.click = [this] {
      if (home_.focusDoor) home_.focusDoor("");
    };
    b.paint = [title = b.name, caption = l.t("b_map_tile_cap")](Canvas& c, Rect r, bool) {
      const tokens& t = tok();
      tile(c, "globe", t.accent, r.X + 16, r.Y + 18, 36);
      c.Text({r.X + 64, r.Y + 17, r.W - 80, 20}, title, t.tp, windowsui::kAlignLeft, cardTitleStyle());
      c.Text({r.X + 64, r.Y + 38, r.W - 80, 16}, caption, t.ttCard, windowsui::kAlignLeft, cardLabelStyle());
    };
  }
  out.push_back(std::move(b));
  return out;
}

// ---- the home page ----

namespace {

windowsui::TextStyle homeTitleStyle(bKind kind) {
  windowsui::TextStyle st;
  // buildHome makes the same test for small_title, which sets the title's offset and the body's
  // width. The two must name the same kinds.
  bool small = kind == kKindHeld || kind == kKindUpdate;
  st.Size = small ? 32 : 40, st.Weight = 600, st.Face = 2, st.Kerning = small ? -0.5 : -0.8, st.Line = small ? 40 : 48;
  return st;
}
windowsui::TextStyle homeBodyStyle() {
  windowsui::TextStyle st;
  st.Size = 15, st.Weight = 400, st.Face = 1, st.Line = 22;
  return st;
}
windowsui::TextStyle chipStyle() {
  windowsui::TextStyle st;
  st.Size = 13, st.Weight = 500;
  return st;
}

windowsui::AreaPtr newArea(Rect r, std::string name) {
  auto a = std::make_shared<windowsui::Area>();
  a->rect = r;
  a->Name = std::move(name);
  return a;
}

}  // namespace

// Measured on the monotonic clock from the start of the phase, so changes to the wall clock do not
// shift the stage.
int homePage::connectingStage() { return numir::app::connectStage(clock_.Monotonic() - app_.phaseAt()); }

// Makes a new scene at each call, because buildHome uses it for the page itself and also for each
// trial of a map level. Chip position and scale come in as arguments and are not read from the
// page's state.
scenePtr homePage::sceneFor(bKind kind, int W, int H, int X, int chipY, double S, double MX, double MY, double chip_w,
                       const view& v) {
  numir::app::lang l(v.l);
  auto s = std::make_shared<sceneSpec>();
  std::vector<std::string> countries = home_.countries ? home_.countries(v) : std::vector<std::string>{};
  s->kind = kind;
  s->W = W, s->H = H, s->S = S, s->MX = MX, s->MY = MY;
  auto pointOf = [](const std::string& iso) -> std::optional<winart::LatLon> {
    auto [k, p] = winart::PointOf(iso);
    // A country without a point on the map gets no door and has no say in the fallback view.
    if (k == 0) return std::nullopt;
    return p;
  };
  if (home_.viewFor) {
    s->view = home_.viewFor(countries);
  } else {
    std::vector<winart::LatLon> pts;
    for (const auto& c : countries) {
      if (auto p = pointOf(c)) pts.push_back(*p);
    }
    s->view = winart::Fit(pts);
  }
  // The point (lon0, lat0) lands on (MX, MY). Latitude is subtracted the other way round because y
  // grows downwards, and longitude is shrunk by kCos48 because a degree of it is shorter than a
  // degree of latitude away from the equator.
  auto screen = [&](winart::LatLon p) {
    return windowsui::PointF{(p.lon - s->view.lon0) * s->view.k * winart::kCos48 * S + MX,
                             (s->view.lat0 - p.lat) * s->view.k * S + MY};
  };
  // The right end of the chip at half of its 32 px height. buildHome sets this again if it has to
  // move the chip.
  s->o = {X + chip_w, chipY + 16.0};
  s->tip = {173.4 * S + MX, 188.8 * S + MY};
  s->noReply = l.t("b_no_response");
  s->ru = l.ru();
  // Asked only while there is no answer yet. If the hook is unset at that moment, the answer is
  // kept as false, so the hooks have to be in place before the first scene.
  if (!lite_) lite_ = home_.softwareRendering && home_.softwareRendering();
  s->lite = *lite_;
  // Runs before the doors are placed, so a view changed by the hook moves them too. The scale and
  // offset used for the doors are this method's arguments and do not follow changes in the scene.
  if (home_.sceneInputs) home_.sceneInputs(*s);
  for (const auto& c : countries) {
    if (auto p = pointOf(c)) s->doors.push_back({c, winart::Name(c, s->ru), screen(*p)});
  }
  if (kind == kKindNoService) return s;
  std::string main = home_.sceneCountry ? home_.sceneCountry(kind, v) : std::string();
  if (!main.empty()) {
    if (auto p = pointOf(main)) s->main = sceneDoor{main, winart::Name(main, s->ru), screen(*p)};
  }
  // The route needs an end even when no country can be shown: when connected to a place without a
  // known point, or when there is no list at all, a neutral door at the tip stands for it.
  if (!s->main && (kind == kKindConnected || countries.empty())) {
    sceneDoor d;
    d.name = l.t(kind == kKindConnected ? "b_map_connected" : "b_auto");
    d.p = s->tip;
    d.neutral = true;
    s->main = d;
  }
  return s;
}

pageOut homePage::buildHome(int W, int H, bKind kind, const view& v) {
  numir::app::lang l(v.l);
  keep_rects_.clear();
  homeGeo g = homeGeoFor(W, H, kind == kKindHeld);
  if (kind == kKindUpdate) g.textW = 480;
  pageOut out;
  // The chip.
  std::string chip_text = l.t("b_this_pc");
  // The text's width plus 47 px for what surrounds it: a text of 60 px makes a chip of 107.
  double F = 11 + app_.textWidth(chip_text, chipStyle()) + 15 + 8 + 13;
  // The scene.
  scenePtr scene = sceneFor(kind, W, H, g.X, g.chipY, g.S, g.MX, g.MY, F, v);
  out.scene = scene;
  auto scene_area = newArea({0, 0, W, H}, "scene");
  scene_area->Role = 1;
  scene_area->Paint = [this, s = scene](Canvas& c, bool, bool) {
    if (!home_.paintScene) return;
    // A frame's clip first, else what the window repaints.
    if (!s->clip) {
      if (auto [dirty, ok] = c.Dirty(); ok) s->clip = dirty;
    }
    home_.paintScene(c, *s);
    // Cleared so that the next paint takes its own clip; a kept one would confine it to an old
    // rectangle.
    s->clip.reset();
  };
  // The texts by kind.
  homeView hv = homeViewFor(v.reachable, l, clock_.Monotonic() - app_.phaseAt(), v.st);
  std::string title = l.t(hv.titleKey), body = l.nb(hv.body), button = l.t(hv.buttonKey);
  int glass = kGlassAction;
  switch (kind) {
    case kKindConnected: glass = kGlassConnected; break;
    case kKindConnecting: {
      glass = kGlassConnecting;
      static constexpr const char* kStageBody[] = {"b_go_body", "home_building_long_body", "b_go_body_long"};
      // An unchecked connection has its own text at any stage. The clamp keeps the index inside
      // the three texts should the stage ever go beyond 2.
      body = l.t(hv.notTested ? "b_nottested_body" : kStageBody[std::clamp(connectingStage(), 0, 2)]);
      break;
    }
    case kKindHeld: {
      bool unproven = hv.titleKey == "b_unproven_title";
      title = l.t(unproven ? "b_unproven_title" : "b_held_title");
      // Unproven comes first; of the rest, the protected state decides between the two held texts.
      body = l.t(unproven ? "b_unproven_body" : v.st.protected_ ? "b_held_body" : "home_stalled_failed_body");
      button = l.t("b_reconnect");
      break;
    }
    case kKindNoService: button = l.t("svc_retry"); break;
    case kKindUpdate: {
      title = l.t("substate_update_title");
      body = l.t("b_upd_body");
      std::string version = home_.manifestVersion ? home_.manifestVersion() : std::string();
      // homeButton makes the same test on the version, so the label always agrees with what the
      // click does.
      button = version.empty() ? l.t("b_download_site") : l.f("b_update_to", {version});
      break;
    }
    default: break;
  }
  // The title.
  bool small_title = kind == kKindHeld || kind == kKindUpdate;
  int K = g.top + (!g.sm && small_title ? 8 : 0);
  // The held title leaves 38 px at its left for the warning icon, and the width it may wrap in
  // shrinks by as much.
  int title_x = kind == kKindHeld ? g.X + 38 : g.X;
  windowsui::TextStyle ts = homeTitleStyle(kind);
  int M = app_.balanced(kind == kKindHeld ? g.textW - 38 : g.textW, title, ts);
  // The height is taken at the same width and in the same style as the paint uses. If they
  // differed, the title could wrap into more lines than the body leaves room for.
  int N = app_.textH(M, title, ts);
  auto title_area = newArea({g.X, K, g.textW, N}, title);
  title_area->Paint = [kind, title, title_x, K, M, N, X = g.X, ts](Canvas& c, bool, bool) {
    const tokens& t = tok();
    if (kind == kKindHeld) iconW(c, "warn", t.warn, X + 13 - 14, K + 20 - 14, 28, 1, 0.5);
    c.Text({title_x, K, M, N + descenderRoom(ts)}, title, t.tp, windowsui::kAlignWrap, ts);
  };
  // The body.
  int P = small_title ? 372 : 300;
  windowsui::TextStyle bs = homeBodyStyle();
  int Q = app_.textH(P, body, bs);
  int body_y = K + N + 12;
  auto body_area = newArea({g.X, body_y, g.bodyW, Q}, body);
  body_area->Paint = [body, X = g.X, body_y, P, Q, bs](Canvas& c, bool, bool) {
    c.Text({X, body_y, P, Q}, body, tok().ts, windowsui::kAlignWrap, bs);
  };
  // The power button.
  int y = std::max(g.top + (g.sm ? 110 : 136), K + N + Q + (g.sm ? 26 : 44));
  auto btn = newArea({g.X, y, 300, 56}, button);
  main_btn_ = btn;
  btn->FocusRadius = 18;
  btn->Click = [this, kind] { homeButton(kind); };
  btn->Paint = [this, glass, button, r = btn->rect](Canvas& c, bool hot, bool pressed) {
    // Read at paint, so a button that was drawn before the request went out stops reacting to the
    // mouse. homeButton drops the click itself.
    bool busy = app_.link().snap().busy;
    glassButton(c, r, glass, button, hot && !busy, pressed && !busy);
  };
  // Exactly four areas at this point: the chip's placement below takes a fifth as the sign that
  // the reconnect link is there.
  std::vector<windowsui::AreaPtr> areas = {scene_area, title_area, body_area, btn};
  // The reconnect link beside it while the internet could not be checked.
  if (hv.notTested) {
    std::string text = l.t("b_reconnect");
    windowsui::TextStyle link;
    link.Size = 14, link.Weight = 600;
    int w = windowsui::SatInt(app_.textWidth(text, link));
    auto a = newArea({g.X + 320, y + 19, w + 4, 18}, text);
    a->Role = 2;
    a->FocusRadius = 4;
    a->Paint = [text, x = g.X + 320, y, w, link](Canvas& c, bool, bool) {
      c.Text({x, y + 19, w + 4, 18}, text, tok().accent, windowsui::kAlignLeft, link);
    };
    a->Click = [this] {
      if (home_.userStartedConnect) home_.userStartedConnect();
      app_.verb(windowsipc::kOpConnect, "пользователь нажал «Переподключить» (интернет не проверен)");
    };
    areas.push_back(a);
  }
  // The chip. Its line is fixed, but long texts push the button down onto it in the compact
  // window, and just above the compact height the card row comes up over it: then it goes
  // between the button and the row, or beside the button (and its link) when there is no
  // room between them. The route's arc starts from it.
  int chip_x = g.X;
  // The chip's top may lie between these two lines, each keeping 10 px clear. With y = 300 and the
  // row at 410 they are 366 and 368, so a chip at 380 moves up to 368. With the row at 400 the
  // lower limit is 358, which leaves no room, and the chip goes beside the button.
  int below = y + 56 + 10, above_row = g.rowY - 10 - 32;
  if (g.chipY < below || g.chipY > above_row) {
    if (below <= above_row) {
      g.chipY = std::clamp(g.chipY, below, above_row);
    } else {
      chip_x = (areas.size() > 4 ? areas.back()->rect.X + areas.back()->rect.W : g.X + 300) + 16;
      // Centres the 32 px chip on the 56 px button.
      g.chipY = y + 12;
    }
  }
  // The scene was built for the chip's first place. Its paint closure shares this object, so the
  // new start of the route reaches it.
  scene->o = {chip_x + F, g.chipY + 16.0};
  Rect chip{chip_x, g.chipY, windowsui::SatInt(F) + 2, 32};
  // Has to be set, along with the keep rectangles below, before the first layDoors1 call: the hook
  // in wireProgram reads both to keep the doors off the column.
  chip_rect_ = chip;
  auto chip_area = newArea(chip, "");
  bool active = kind == kKindConnected || kind == kKindConnecting;
  chip_area->Paint = [this, chip_text, active, x = chip_x, cy = g.chipY, F](Canvas& c, bool, bool) {
    if (home_.deviceChip) home_.deviceChip(c, chip_text, active, x, cy, F);
  };
  areas.push_back(chip_area);
  // The boxes the map keeps clear.
  if (home_.noteLines) {
    home_.noteLines(title, ts, {title_x, K, M, N});
    home_.noteLines(body, bs, {g.X, body_y, P, Q});
  }
  keep_rects_.push_back(btn->rect);
  homeCols notice_cols{{title_x, K, M, N}, {g.X, body_y, P, Q}, btn->rect, chip};
  // A copy of the column without notice, cards and doors, from which each trial builds its own
  // page.
  std::vector<windowsui::AreaPtr> column = areas;
  // The map level, for the kinds that have a choice.
  bool europe = false, group = false, sw = false;
  int step = 0;
  std::shared_ptr<mapDoors> layer;
  // Depends on the order of the kinds: those up to kKindHeld get a choice of map level.
  if (kind <= kKindHeld && home_.mapViewFor) {
    size_t cards_at = card_areas_.size(), live_at = live_rects_.size();
    auto region_test = [&] {
      return regionView(countriesOf(v.st), nullptr, doorArea(W, g), scene->o.Y, g).first;
    };
    // Lays out a whole page at one level and tells whether it fits; the areas are thrown away. A
    // missing layer counts as fitting, since nothing can collide. A layer with a poor spread is
    // turned down before the notice and cards are built.
    auto trial = [&](bKind k, bool eu, int st, bool grp, bool swi) -> std::pair<std::shared_ptr<mapDoors>, bool> {
      scenePtr ts_scene = sceneFor(k, W, H, chip_x, g.chipY, g.S, g.MX, g.MY, F, v);
      std::shared_ptr<mapDoors> l1 =
          home_.layDoors1 ? home_.layDoors1(k, W, H, *ts_scene, eu, st, grp, swi, v, g) : nullptr;
      if (!l1) return {nullptr, true};
      if (home_.spreadOK && !home_.spreadOK(*l1)) return {l1, false};
      std::vector<windowsui::AreaPtr> built = column;
      if (home_.noticeCard) {
        auto n = home_.noticeCard(W, H, k, *ts_scene, notice_cols, g.X + std::max(P, 300), g, v);
        built.insert(built.end(), n.begin(), n.end());
      }
      auto cards = cardRow(k, g.X, g.rowY, g.rowW, v);
      built.insert(built.end(), cards.begin(), cards.end());
      bool ok = true;
      if (home_.layDoors3) ok = home_.layDoors3(*l1, k, W, H, *ts_scene, built).second;
      // cardRow has added this trial's cards to the page's lists. Cutting them back to their
      // earlier sizes keeps cards that are not shown out of them; the earlier returns come before
      // cardRow and need no such step.
      card_areas_.resize(cards_at);
      live_rects_.resize(live_at);
      return {l1, ok};
    };
    // The trials lay the doors out at levels this page may not show: the real layout below
    // starts from the previous page's memo, as if they had not run.
    doorMemo kept = app_.doors().memo3().doors;
    levelDecision d = home_.mapViewFor(W, H, region_test, trial, v);
    app_.doors().memo3().doors = std::move(kept);
    // Three outcomes: the world without a switch when the Europe level is not offered, the grouped
    // world with a switch when both levels are possible and the user is on "world", and otherwise
    // Europe at the decided step, with a switch only if both are possible.
    if (!d.europe) {
      europe = false, step = 0, group = false, sw = false;
    } else if (d.both && app_.mapLevel() == "world") {
      europe = false, step = 0, group = true, sw = true;
    } else {
      europe = true, step = d.step, group = false, sw = d.both;
    }
  }
  if (home_.layDoors1) layer = home_.layDoors1(kind, W, H, *scene, europe, step, group, sw, v, g);
  // The selection hand-over of the grid.
  std::string sel = home_.selectedCountry ? home_.selectedCountry(v) : std::string();
  // The last selection is updated at every change, but a hand-over starts only from an earlier
  // selection, on a grid, and with motion not reduced. The first page therefore shows its
  // selection at once.
  if (sel != sel_last_) {
    if (!sel_last_.empty() && !app_.reduce() && scene->grid) {
      sel_old_ = sel_last_;
      sel_at_ = clock_.Monotonic();
    }
    sel_last_ = sel;
  }
  // Any layout within 250 ms of the change passes on the same start time, so a rebuild in between
  // continues the hand-over and does not restart it.
  if (scene->grid && sel_at_ && clock_.Monotonic() - *sel_at_ < 250 * base::Millisecond) {
    scene->selOld = sel_old_;
    scene->selAt = sel_at_;
  }
  // The notice, the cards and the doors.
  if (home_.noticeCard) {
    auto n = home_.noticeCard(W, H, kind, *scene, notice_cols, g.X + std::max(P, 300), g, v);
    areas.insert(areas.end(), n.begin(), n.end());
  }
  auto cards = cardRow(kind, g.X, g.rowY, g.rowW, v);
  areas.insert(areas.end(), cards.begin(), cards.end());
  if (layer && home_.layDoors3) {
    auto doors = home_.layDoors3(*layer, kind, W, H, *scene, areas).first;
    areas.insert(areas.end(), doors.begin(), doors.end());
  }
  out.areas = std::move(areas);
  out.height = H;
  return out;
}

void homePage::homeButton(bKind kind) {
  // A new snapshot, because a request may have started since the button was drawn. The kind stays
  // the one the button was built for, so the click does what its label said.
  view v = app_.link().snap();
  if (v.busy) return;
  switch (kind) {
    case kKindConnected:
    case kKindConnecting: app_.verb(windowsipc::kOpDisconnect, "пользователь нажал кнопку"); break;
    case kKindHeld:
      if (home_.userStartedConnect) home_.userStartedConnect();
      app_.verb(windowsipc::kOpConnect, "пользователь нажал «Переподключить»");
      break;
    case kKindNoService: app_.verb(windowsipc::kOpStatus, "повтор: служба не ответила"); break;
    case kKindUpdate:
      if (home_.manifestVersion && !home_.manifestVersion().empty()) {
        if (home_.startUpdate) home_.startUpdate();
        // Shows the update's new state at once, without waiting for another event to cause a
        // layout.
        app_.refreshLayout();
      } else {
        app_.openURL(kDownloadURL);
      }
      break;
    case kKindOff: {
      if (home_.userStartedConnect) home_.userStartedConnect();
      // Taken again after the hook has run, so the action follows the state at the click and not
      // the one the page was built from.
      view now = app_.link().snap();
      app_.onPower(homeViewFor(now.reachable, numir::app::lang(now.l), base::Duration(0), now.st).action);
      break;
    }
    default: break;
  }
}

// Joins the pages, the map and the scene to the app. The closures hold app, memo and clock by
// reference, so all three must outlive the app's use of them.
void wireProgram(App& app, mapMemo& memo, base::Clock& clock) {
  pageParts p;
  p.home = [&app](int w, int h, bKind kind, const view& v) { return app.home().buildHome(w, h, kind, v); };
  p.groupBead = [&app] {
    scenePtr s = app.homeScene();
    // There may be no scene yet, or a scene without a door layer; both count as not grouped.
    return s && s->layer && s->layer->lv.group;
  };
  p.mapFocused = [&app] { return app.doors().mapFocused(); };
  p.switchLevel = [&app](bool world) { app.doors().switchLevel(world); };
  p.focusSwitch = [&app](int segment) { app.doors().focusSwitch(segment); };
  p.focusedBeadISO = [&app] { return app.doors().focusedBeadISO(); };
  p.refocusBead = [&app](const std::string& iso) { app.doors().refocusBead(iso); };
  app.setPages(std::move(p));
  homeParts h;
  // A layer whose view had to take in the whole world says so in its world flag.
  mapHomeParts(
      h, memo, clock, [](const doorsPtr& layer) { return layer && layer->world; }, [&app] { return app.scale(); });
  // Gathers the arguments into one doorIn. The column to keep clear is read from the home page at
  // each call, so it is that of the page being built.
  h.layDoors1 = [&app](bKind kind, int W, int H, sceneSpec& s, bool europe, int step, bool group, bool sw,
                       const view& v, const homeGeo& g) {
    doorIn in;
    in.kind = kind;
    in.W = W, in.H = H;
    in.europe = europe, in.step = step, in.group = group, in.sw = sw;
    in.v = v;
    in.g = g;
    in.scale = app.scale();
    in.keep = doorColumn(app.home().keepRects(), app.home().chipRect());
    in.measure = [&app](std::string_view t, const windowsui::TextStyle& st) { return app.textWidth(t, st); };
    return layDoors1(app.doors().memo(), in, s, app.splash().splashOn());
  };
  h.spreadOK = [](const mapDoors& d) { return d.spreadOK; };
  h.layDoors3 = [&app, &memo, &clock](const mapDoors&, bKind kind, int W, int H, sceneSpec& s,
                                      const std::vector<windowsui::AreaPtr>& built) {
    return layDoors3(app, app.doors().memo3(), clock, kind, W, H, s, built);
  };
  h.selectPlace = [&app](const std::string& id) { selectPlace(app, id); };
  h.focusDoor = [&app](const std::string& iso) { app.doors().focusDoor(iso); };
  // Takes the hooks before they are moved into the app: after setHome, h no longer holds them, and
  // anything set on it would have no effect.
  wireScene(app, h);
  app.setHome(std::move(h));
  wirePages(app, clock);
}

}  // namespace numir::app
