/*
 * Builds the settings page, the help page and the version card as flat vectors of windowsui areas,
 * each with a rectangle, a paint closure and, where it can be pressed, a click handler. Most
 * widget methods append their areas and return the bottom y, which the page builders use to place
 * the next block or to work out the content height. A page build begins with startPage, which
 * empties the recorded text boxes; titleBody then refills them through noteLines, and keepOutBoxes
 * combines them with the finished areas, so it belongs after the build. Measuring is done while
 * building, and the paint closures hold copies of what they draw, because the areas outlive the
 * builder. Clicks go out through optional ports, and those that change what a page shows mostly
 * ask for a new layout afterwards.
 */
#include "cmd/numir-app/pages/widgets.h"

#include "cmd/numir-app/draw/home_geometry.h"
#include "cmd/numir-app/pages/help.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace numir::app {

namespace {
constexpr int kPagesRoleLink = 2;

TextStyle pagesStyle(double size, int weight, int face, double line) {
  TextStyle s;
  s.Size = size;
  s.Weight = weight;
  s.Face = face;
  s.Line = line;
  return s;
}

// Rounds each edge outward on its own, so the integer box covers the whole float box: X 10.2 with
// W 5.5 spans 10 to 16 and gives W 6. Rounding X and W separately could cut off the right edge.
Rect pagesOutward(const RectF& r) {
  int l = int(std::floor(r.X)), t = int(std::floor(r.Y));
  int rr = int(std::ceil(r.X + r.W)), b = int(std::ceil(r.Y + r.H));
  return {l, t, rr - l, b - t};
}

// Adds the margin on both sides, hence twice to the width and height.
RectF pagesGrown(const Rect& r, double by) { return {r.X - by, r.Y - by, r.W + 2 * by, r.H + 2 * by}; }
}  // namespace

TextStyle pageTitleStyle() {
  auto s = pagesStyle(32, 600, 2, 40);
  s.Kerning = -0.5;
  return s;
}
TextStyle pageBodyStyle() { return pagesStyle(15, 400, 1, 22); }
TextStyle rowTitleStyle() { return pagesStyle(15, 500, 0, 0); }
TextStyle rowSubStyle() { return pagesStyle(13, 400, 1, 18); }
TextStyle rowMonoStyle() {
  auto s = pagesStyle(13, 0, 0, 0);
  s.Mono = true;
  return s;
}
TextStyle linkStyle() { return pagesStyle(13.5, 600, 0, 0); }
TextStyle backLinkStyle() { return pagesStyle(13.5, 400, 1, 18); }
TextStyle infoTitleStyle(bool compact) { return pagesStyle(compact ? 15 : 16, 600, 0, 0); }
TextStyle infoBodyStyle() { return pagesStyle(13, 400, 1, 19); }
TextStyle ghostStyle() { return pagesStyle(15, 600, 0, 0); }
TextStyle sectionStyle() { return pagesStyle(12.5, 600, 0, 0); }

// Both pages place their columns from this. The side margin is 56, and width beyond 1312 is split
// evenly between the two sides, so W 1440 gives X 120. With H 800 the text column is then 640 and
// the gap 32, which puts cardX at 792 and leaves cardW 528, ending 120 short of the right edge.
// Only the height decides sm.
pageGeo pageGeoFor(int W, int H) {
  pageGeo g;
  g.sm = H < 560;
  int l = std::max((W - 1312) / 2, 0);
  g.X = 56 + l;
  g.top = g.sm ? 64 : 88;
  g.colW = W >= 1440 ? 640 : (g.sm ? 440 : 520);
  g.gap = g.sm ? 24 : 32;
  g.cardX = g.X + g.colW + g.gap;
  g.cardW = W - g.X - g.cardX;
  return g;
}

std::string toggleName(const lang& l, std::string_view title, bool on) {
  return std::string(title) + ", " + l.t(on ? "uia_on" : "uia_off");
}

// Stacks the rows without gaps from y and returns the card's bottom. Row heights are taken as
// given, so a caller that needs the card to end at a certain y has to make them add up to it.
int pageKit::list(std::vector<AreaPtr>& areas, int x, int y, int w, const std::vector<rowSpec>& rows) {
  int total = 0;
  for (const auto& r : rows) total += r.h;
  // The glass goes in ahead of the rows, which are drawn over it. It has no click handler, so
  // keepOutBoxes skips it and counts only the clickable rows.
  auto bg = std::make_shared<windowsui::Area>();
  bg->rect = {x, y, w, total};
  bg->Paint = [r = bg->rect](Canvas& c, bool, bool) { glassCard(c, r, 18, false, false); };
  areas.push_back(bg);
  Rect card{x, y, w, total};
  int ry = y;
  for (size_t i = 0; i < rows.size(); ++i) {
    const rowSpec& row = rows[i];
    auto a = std::make_shared<windowsui::Area>();
    a->rect = {x, ry, w, row.h};
    a->Name = row.name.empty() ? row.title : row.name;
    // A row without a click handler stays plain: it gets no focus radius here and no hover wash
    // below.
    if (row.click) {
      a->Click = row.click;
      a->FocusRadius = 12;
    }
    bool first = i == 0, last = i + 1 == rows.size();
    // Text is measured here once, so the paint closure carries finished widths and needs no access
    // to the kit.
    double link_w = row.linkText.empty() ? 0 : width(row.linkText, linkStyle());
    double end_w = row.end.empty() ? 0 : std::trunc(width(row.end, rowSubStyle()));
    // The row is captured by value, handlers included, because the vector passed to list is
    // usually a local of the page builder.
    a->Paint = [row, rr = a->rect, card, first, last, link_w, end_w](Canvas& c, bool hot, bool) {
      const tokens& t = tok();
      if (hot && row.click) {
        // The wash is the whole card's shape clipped to this row, so the first and last rows
        // follow the card's rounded corners while the rows between get square edges. A single row
        // is both first and last and is rounded at both ends.
        c.PushClip(rr.X, rr.Y, rr.W, rr.H);
        c.RRect(card.X, card.Y, card.W, card.H, (first || last) ? 18 : 0, t.ink, 0.035);
        c.PopClip();
      }
      // The divider starts at 58, where the titles of rows with an icon begin, and runs to the
      // card's right edge. The first row has none, as it would lie on the card's top edge.
      if (!first) c.FillA(rr.X + 58, rr.Y, card.X + card.W - (rr.X + 58), 1, t.ink, t.hairA);
      int tx = rr.X + 14;
      if (!row.icon.empty()) {
        Colorref col = row.tone ? row.tone(t) : t.accent;
        tile(c, row.icon, col, rr.X + 14, rr.Y + (rr.H - 32) / 2, 32);
        tx = rr.X + 58;
      }
      int right = rr.X + rr.W - 14;
      double mid = rr.Y + rr.H / 2.0;
      // Width kept free at the right for the chevron, tick or switch. Each branch overwrites the
      // value instead of adding to it, so a row is laid out for one of the three.
      int reserve = 0;
      if (row.chevron) {
        chevronR(c, t.chev, right - 6, mid);
        reserve = 18;
      }
      if (row.tick) {
        tick(c, right - 9, mid);
        reserve = 24;
      }
      if (row.toggle) {
        toggle(c, *row.toggle, right - 40, rr.Y + (rr.H - 22) / 2);
        reserve = 48;
      }
      int title_reserve = reserve;
      // The value sits left of the reserved mark. With right at 562, a chevron (18) and a value 60
      // wide, its box starts at 480 and the title has to give up 60 + 18 + 10 = 88, so it stops at
      // 474, six short of the value.
      if (!row.end.empty()) {
        int ew = int(end_w);
        c.Text({right - reserve - ew - 4, rr.Y, ew + 6, rr.H}, row.end, t.rowSub, windowsui::kAlignLeft,
               rowSubStyle());
        title_reserve = ew + reserve + 10;
      }
      if (!row.linkText.empty()) {
        c.Text({int(right - link_w), rr.Y, int(link_w + 4), rr.H}, row.linkText, t.accent, windowsui::kAlignLeft,
               linkStyle());
        // This replaces the reserve worked out so far, so a link belongs in a row that has no end
        // text, tick, chevron or switch.
        title_reserve = int(link_w + 10);
      }
      int tw = right - title_reserve - tx;
      if (row.sub.empty()) {
        c.Text({tx, rr.Y, tw, rr.H}, row.title, t.tp, windowsui::kAlignLeft, rowTitleStyle());
      } else {
        // 39 is the height of the two-line block: a title of 20, a gap of 1 and a subtitle of 18.
        // In a row 72 high it starts 16 down.
        int top = rr.Y + (rr.H - 39) / 2;
        c.Text({tx, top, tw, 20}, row.title, t.tp, windowsui::kAlignLeft, rowTitleStyle());
        c.Text({tx, top + 21, tw, 18}, row.sub, t.rowSub, windowsui::kAlignLeft,
               row.mono ? rowMonoStyle() : rowSubStyle());
      }
    };
    areas.push_back(a);
    ry += row.h;
  }
  return y + total;
}

// Lays out title, wrapped body and content from the top down, then returns the card's bottom. pad
// enters the height four times: above the title, between title and body, between body and content,
// and under the content. buildHelp relies on that count when it shares out spare height. For
// example, with compact false, pad 0, y 0 and a body 38 high, the content starts at 86.
int pageKit::infoCardEx(std::vector<AreaPtr>& areas, int x, int y, int w, bool compact, std::string_view title,
                        int minH, std::string_view body, int pad,
                        const std::function<int(std::vector<AreaPtr>&, int x, int y, int w)>& content) {
  int p = compact ? 16 : 20;
  int iw = w - 2 * p;
  int bh = textH(iw, body, infoBodyStyle());
  int a = pad + (compact ? 14 : 20);
  int b = pad + (compact ? 3 : 6);
  int body_top = y + a + 22 + b;
  int content_top = body_top + bh + pad;
  std::vector<AreaPtr> inner;
  // The content goes into its own vector, because the card's height depends on where the content
  // ends and the card has to come before it in areas. The callback returns its bottom y.
  int bottom = content ? content(inner, x + p, content_top, iw) : content_top;
  int need = bottom + pad + p - y;
  int height = std::max(minH, need);
  // A card stretched by minH keeps its content at the bottom: the first pass is thrown away and
  // the content is built again, lower by the spare height. With a need of 168 and a minH of 200 it
  // moves down 32. The callback can therefore run twice in one call and should do nothing but
  // append areas and return its bottom.
  if (minH > need && content) {
    inner.clear();
    content(inner, x + p, content_top + (minH - need), iw);
  }
  auto card = std::make_shared<windowsui::Area>();
  card->rect = {x, y, w, height};
  card->Says = std::string(title) + ". " + std::string(body);
  card->Paint = [r = card->rect, title = std::string(title), body = std::string(body), compact, a, body_top, p, iw,
                 bh](Canvas& c, bool, bool) {
    const tokens& t = tok();
    glassCard(c, r, 18, false, false);
    c.Text({r.X + p, r.Y + a, iw, 22}, title, t.tp, windowsui::kAlignLeft, infoTitleStyle(compact));
    c.Text({r.X + p, body_top, iw, bh}, body, t.ttCard, windowsui::kAlignWrap, infoBodyStyle());
  };
  areas.push_back(card);
  for (auto& i : inner) areas.push_back(std::move(i));
  return y + height;
}

// Runs a build only for the y it returns and drops the areas it made. While it runs, noteLines
// records nothing, so a trial layout leaves no boxes behind for the map to avoid.
int pageKit::probeCard(const std::function<int(std::vector<AreaPtr>&)>& build) {
  // Clears the flag on each way out, an exception included. It sets false rather than the earlier
  // value, so probes must not be nested: the inner one would end the outer one's protection.
  struct reset {
    bool& b;
    ~reset() { b = false; }
  } r{probing_};
  probing_ = true;
  std::vector<AreaPtr> scratch;
  return build(scratch);
}

// Records one box per laid-out line, so the map can come closer beside a short last line than a
// box round the whole paragraph would allow.
void pageKit::noteLines(std::string_view text, const TextStyle& st, Rect box) {
  if (probing_) return;
  std::vector<RectF> lines;
  if (m_.lineBoxes) lines = m_.lineBoxes(text, st, box);
  // Without a line measure, or when it finds no lines, the whole text box stands in, so the text
  // is still kept clear.
  if (lines.empty()) {
    keep_rects_.push_back(box);
    return;
  }
  for (const auto& l : lines) keep_rects_.push_back(pagesOutward(l));
}

// Collects what the map must stay clear of: recorded text and clickable areas, each with a margin
// of 12, then some door labels and markers. doors may be null, in which case no area counts as
// door-owned and the last block is skipped.
std::vector<RectF> pageKit::keepOutBoxes(const std::vector<AreaPtr>& areas, const keepDoors* doors) const {
  std::vector<RectF> out;
  for (const auto& r : keep_rects_) out.push_back(pagesGrown(r, 12));
  // Door areas are recognised by an exactly equal rectangle, so the rectangles in keepDoors have
  // to be the very ones the areas were built with. Those in swA count only while cellH is
  // positive.
  auto doorOwned = [&](const Rect& r) {
    if (!doors) return false;
    if (r == doors->tip || r == doors->endA || r == doors->groupA) return true;
    for (const auto& b : doors->beads)
      if (r == b.area) return true;
    if (doors->cellH > 0)
      for (const auto& s : doors->swA)
        if (r == s) return true;
    return false;
  };
  for (const auto& a : areas) {
    if (!a || !a->Click || a->Pinned || a->Hidden) continue;
    if (a->rect == chip_rect_) continue;
    // Notices are matched by pointer, not by rectangle, so setNoticeAreas has to be given the same
    // shared areas that are in the page's vector.
    if (std::find(notice_areas_.begin(), notice_areas_.end(), a) != notice_areas_.end()) continue;
    if (doorOwned(a->rect)) continue;
    out.push_back(pagesGrown(a->rect, 12));
  }
  // Bead labels count only from step 2 on with europe set. They get a margin of 4.1 a side instead
  // of 12, and an edge bead's marker goes in as it is.
  if (doors && doors->europe && doors->step >= 2) {
    for (const auto& b : doors->beads) {
      if (b.label.W > 0 && !b.yield && !b.hidden && !b.end)
        out.push_back({b.label.X - 4.1, b.label.Y - 4.1, b.label.W + 8.2, b.label.H + 8.2});
      if (b.edge && !b.end && !b.hidden) out.push_back(b.marker);
    }
  }
  return out;
}

// The area reaches 4 beyond the drawn icon to the left and above. The returned y + 26 is where the
// sub-page title goes, and the builders use the same distance when they place titleBody at top +
// 26.
int pageKit::backLink(std::vector<AreaPtr>& areas, int x, int y, std::string_view label,
                      std::function<void()> click) {
  int w = int(std::trunc(width(label, backLinkStyle())));
  auto a = std::make_shared<windowsui::Area>();
  a->rect = {x - 4, y - 4, w + 32, 26};
  a->Name = std::string(label);
  a->FocusRadius = 6;
  a->Click = std::move(click);
  a->Paint = [x, y, w, label = std::string(label)](Canvas& c, bool hot, bool) {
    const tokens& t = tok();
    Colorref ink = hot ? t.tp : t.ts;
    iconW(c, "back", ink, x, y + 3, 12, 1, 0);
    c.Text({x + 20, y, w + 24, 18}, label, ink, windowsui::kAlignLeft, backLinkStyle());
  };
  areas.push_back(a);
  return y + 26;
}

// Returns the bottom of the last block laid out; with an empty body that is the title's bottom,
// and no body area is added.
int pageKit::titleBody(std::vector<AreaPtr>& areas, int x, int y, int w, bool compact, std::string_view title,
                       std::string_view body) {
  const TextStyle ts = pageTitleStyle();
  // The balanced width can be narrower than w. Height, recorded lines and painting all have to use
  // this same width, or the text would wrap differently from what was measured. The area itself
  // keeps the full w.
  int tw = balanced(w, title, ts);
  int th = textH(tw, title, ts);
  noteLines(title, ts, {x, y, tw, th});
  auto ta = std::make_shared<windowsui::Area>();
  ta->rect = {x, y, w, th};
  ta->Says = std::string(title);
  // The extra room for descenders is added to the paint box only, so it does not push the body
  // down.
  ta->Paint = [r = Rect{x, y, tw, th + descenderRoom(ts)}, title = std::string(title)](Canvas& c, bool, bool) {
    c.Text(r, title, tok().tp, windowsui::kAlignWrap, pageTitleStyle());
  };
  areas.push_back(ta);
  if (body.empty()) return y + th;
  const TextStyle bs = pageBodyStyle();
  int y2 = y + th + (compact ? 8 : 12);
  int bw = balanced(w, body, bs);
  int bh = textH(bw, body, bs);
  noteLines(body, bs, {x, y2, bw, bh});
  auto ba = std::make_shared<windowsui::Area>();
  ba->rect = {x, y2, w, bh};
  ba->Says = std::string(body);
  ba->Paint = [r = Rect{x, y2, bw, bh}, body = std::string(body)](Canvas& c, bool, bool) {
    c.Text(r, body, tok().ts, windowsui::kAlignWrap, pageBodyStyle());
  };
  areas.push_back(ba);
  return y2 + bh;
}

void pageKit::section(std::vector<AreaPtr>& areas, int x, int y, std::string_view title) {
  auto a = std::make_shared<windowsui::Area>();
  a->rect = {x, y, 400, 16};
  a->Says = std::string(title);
  a->Paint = [x, y, title = std::string(title)](Canvas& c, bool, bool) {
    c.Text({x + 2, y, 400, 16}, title, tok().ts, windowsui::kAlignLeft, sectionStyle());
  };
  areas.push_back(a);
}

void pageKit::ghostButton(std::vector<AreaPtr>& areas, int x, int y, int w, std::string_view label,
                          std::function<void()> click) {
  auto a = std::make_shared<windowsui::Area>();
  a->rect = {x, y, w, 44};
  a->Name = std::string(label);
  a->FocusRadius = 12;
  a->Click = std::move(click);
  a->Paint = [r = a->rect, label = std::string(label)](Canvas& c, bool hot, bool pressed) {
    const tokens& t = tok();
    // The press fill is tested first, so it wins while the pointer is also over the button. The
    // outline is drawn on top in each state.
    if (pressed)
      c.RRect(r.X, r.Y, r.W, r.H, 12, t.ink, 0.06);
    else if (hot)
      c.RRect(r.X, r.Y, r.W, r.H, 12, t.ink, 0.04);
    c.RRectStroke(r.X, r.Y, r.W, r.H, 12, t.outlineStrong, 1, 1);
    c.Text(r, label, t.accent, windowsui::kAlignCentre, ghostStyle());
  };
  areas.push_back(a);
}

// Returns the area unplaced, together with the text's rounded width, so the caller can set
// something beside it or build the link again elsewhere before adding it.
std::pair<AreaPtr, int> pageKit::textLink(int x, int y, std::string_view text, std::function<void()> click) {
  int u = int(std::lround(width(text, linkStyle())));
  auto a = std::make_shared<windowsui::Area>();
  // The measure box is the same one the paint closure draws into, so the ring lands on the painted
  // glyphs. The empty extra box is ignored, as this link has no line at rest.
  a->rect = ringRect(text, linkStyle(), {}, {x, y, u + 4, 18}, {x - 2, y - 2, u + 4, 22});
  a->Name = std::string(text);
  a->FocusRadius = 4;
  a->Role = kPagesRoleLink;
  a->Click = std::move(click);
  a->Paint = [x, y, u, text = std::string(text)](Canvas& c, bool hot, bool) {
    const tokens& t = tok();
    c.Text({x, y, u + 4, 18}, text, t.accent, windowsui::kAlignLeft, linkStyle());
    if (hot) c.FillA(x, y + 16, u, 1, t.accent, 0.7);
  };
  return {a, u};
}

AreaPtr pageKit::underlinedLink(int x, int y, std::string_view text, std::function<void()> click,
                                const TextStyle& st) {
  int o = int(std::lround(width(text, st)));
  auto a = std::make_shared<windowsui::Area>();
  // The permanent underline at y + 15 is passed as the extra box, so the ring surrounds it as well
  // as the glyphs.
  a->rect = ringRect(text, st, {double(x), double(y + 15), double(o), 1}, {x, y, o + 4, 18}, {x - 2, y + 2, o + 4, 16});
  a->Name = std::string(text);
  a->FocusRadius = 2;
  a->Role = kPagesRoleLink;
  a->Click = std::move(click);
  a->Paint = [x, y, o, st, text = std::string(text)](Canvas& c, bool hot, bool) {
    const tokens& t = tok();
    Colorref ink = hot ? t.tp : t.ttCard;
    c.Text({x, y, o + 4, 18}, text, ink, windowsui::kAlignLeft, st);
    c.FillA(x, y + 15, o, 1, ink, 0.8);
  };
  return a;
}

// Fits the focus ring to the ink: the glyph box is joined with extra, rounded outward, then
// widened by 2 at each side and by 1 above and below. Ink at 100.3, 50.4 sized 40.5 by 11 rounds
// to 100, 50, 41, 12 and gives a ring of 98, 49, 45, 14. With no ink measure or no ink, such as
// for blank text, the caller's fallback is used.
Rect pageKit::ringRect(std::string_view text, const TextStyle& st, RectF extra, Rect measure, Rect fallback) const {
  if (!m_.inkBox) return fallback;
  auto [ink, ok] = m_.inkBox(text, st, measure);
  if (!ok || ink.W <= 0 || ink.H <= 0) return fallback;
  // An extra box without width means none. Joining it anyway would stretch the ring to the origin.
  if (extra.W > 0) {
    double l = std::min(ink.X, extra.X), t = std::min(ink.Y, extra.Y);
    double r = std::max(ink.X + ink.W, extra.X + extra.W), b = std::max(ink.Y + ink.H, extra.Y + extra.H);
    ink = {l, t, r - l, b - t};
  }
  Rect o = pagesOutward(ink);
  return {o.X - 2, o.Y - 1, o.W + 4, o.H + 2};
}

}  // namespace numir::app


namespace numir::app {

void settingsPage::toggleAutostart() {
  bool want = !autostart_;
  // The switch moves only if the port is set and its status converts to true. The relayout happens
  // either way, so the page shows the state that actually holds.
  if (p_.setAutostart && p_.setAutostart(want)) autostart_ = want;
  relayout();
}

// Builds the main list when sub_page_ is empty, otherwise a sub-page with a back link. The click
// handlers hold this, so the page object must outlive the areas it returns.
std::pair<std::vector<AreaPtr>, int> settingsPage::buildSettings(int W, int H, const view& v) {
  kit_.startPage();
  lang l(v.l);
  pageGeo g = pageGeoFor(W, H);
  int r = homeGeoFor(W, H, false).rowY;
  std::vector<AreaPtr> areas;
  std::string theme = p_.themeMode ? p_.themeMode() : "system";
  std::string lmode = p_.langMode ? p_.langMode() : "system";
  // Makes a handler that switches to the named sub-page; an empty name leads back to the main
  // list.
  auto sub = [this](std::string page) {
    return [this, page] {
      sub_page_ = page;
      relayout();
    };
  };
  if (sub_page_.empty()) {
    kit_.titleBody(areas, g.X, g.top, g.colW, g.sm, l.t("tab_settings"), "");
    // a is the height of a one-line row, b of a row with a subtitle, and s the space between the
    // section header and the list. The list is placed so that its bottom falls at r + 72: with r
    // 500, a 64 and b 72 it runs from 300 to 572, and the header, 16 high, sits at 274.
    int a = g.sm ? 42 : 64, b = g.sm ? 52 : 72, s = g.sm ? 8 : 10;
    kit_.section(areas, g.X, r - 2 * a - 2 * b - s + 56, l.t("b_app"));
    std::string theme_name = theme == "system" ? l.t("theme_system")
                             : theme == "light" ? l.t("theme_light")
                             : theme == "dark"  ? l.t("theme_dark")
                                                : "";
    std::string lang_name = lmode == "ru" ? "Русский" : lmode == "en" ? "English" : lmode == "system" ? l.t("lang_system") : "";
    std::vector<rowSpec> rows(4);
    rows[0].h = a, rows[0].icon = "palette", rows[0].title = l.t("theme_title"), rows[0].end = theme_name;
    rows[0].chevron = true, rows[0].click = sub("theme");
    rows[1].h = a, rows[1].icon = "lang", rows[1].title = l.t("lang_title"), rows[1].end = lang_name;
    rows[1].chevron = true, rows[1].click = sub("lang");
    rows[2].h = b, rows[2].icon = "home", rows[2].title = l.t("b_autostart"), rows[2].sub = l.t("b_autostart_cap");
    rows[2].toggle = autostart_, rows[2].name = toggleName(l, rows[2].title, autostart_);
    rows[2].click = [this] { toggleAutostart(); };
    rows[3].h = b, rows[3].icon = "tune", rows[3].title = l.t("b_advanced"), rows[3].sub = l.t("b_advanced_cap");
    rows[3].chevron = true, rows[3].click = sub("advanced");
    int list_end = kit_.list(areas, g.X, r - 2 * a - 2 * b + 72, g.colW, rows);
    int card_end = p_.versionCard ? p_.versionCard(areas, g.cardX, g.top + 56, g.cardW, g, v) : 0;
    return {std::move(areas), std::max({list_end, card_end, r + 72})};
  }
  kit_.backLink(areas, g.X, g.top, l.t("tab_settings"), sub(""));
  int w = W - 2 * g.X;
  std::vector<rowSpec> rows;
  std::string title;
  auto choice = [&](std::string t, bool ticked, std::function<void()> click) {
    rowSpec row;
    row.h = g.sm ? 42 : 58;
    row.title = std::move(t);
    row.tick = ticked;
    row.click = std::move(click);
    rows.push_back(std::move(row));
  };
  if (sub_page_ == "theme") {
    title = l.t("theme_title");
    // The tick is copied into the row, so after a choice it moves only when the page is built
    // again. These handlers do not ask for that themselves, unlike the other rows' handlers.
    for (std::string val : {"system", "light", "dark"})
      choice(l.t("theme_" + val), theme == val, [this, val] {
        if (p_.setTheme) p_.setTheme(val);
      });
  } else if (sub_page_ == "lang") {
    title = l.t("lang_title");
    for (auto [val, name] : {std::pair<std::string, std::string>{"system", l.t("lang_system")}, {"ru", "Русский"},
                             {"en", "English"}})
      choice(name, lmode == val, [this, val] {
        if (p_.setLang) p_.setLang(val);
      });
  } else {
    // Any sub-page name other than theme and lang ends up here, including one passed to
    // setSubPage.
    title = l.t("b_advanced");
    int h = g.sm ? 52 : 66;
    // Without a soundOff port the sound reads as on.
    bool on = !(p_.soundOff && p_.soundOff());
    rowSpec sound;
    sound.h = h, sound.icon = "speaker", sound.title = l.t("b_sound"), sound.sub = l.t("b_sound_cap");
    sound.toggle = on, sound.name = toggleName(l, sound.title, on);
    sound.click = [this] {
      if (p_.toggleSound) p_.toggleSound();
      relayout();
    };
    rowSpec id;
    id.h = h, id.icon = "idcard", id.title = l.t("b_device_number");
    if (v.st.clientId.empty()) {
      id.sub = l.t("settings_device_unknown");
    } else {
      id.sub = v.st.clientId;
      id.mono = true;
      id.linkText = l.t(copied_device_ ? "settings_device_copied" : "settings_device_copy");
      id.click = [this, cid = v.st.clientId] {
        // The result of the copy picks the link's text at the next build, so a failed copy offers
        // the copy link again.
        copied_device_ = p_.copyText && p_.copyText(cid);
        relayout();
      };
    }
    rowSpec credit;
    credit.h = h, credit.icon = "globe", credit.title = l.t("b_map_credit"), credit.sub = l.t("b_map_credit_cap");
    rows = {sound, id, credit};
  }
  int tb = kit_.titleBody(areas, g.X, g.top + 26, w, g.sm, title, "");
  int end = kit_.list(areas, g.X, tb + 16, w, rows);
  return {std::move(areas), std::max(end, r + 72)};
}

}  // namespace numir::app

namespace numir::app {

TextStyle smallTextStyle() { return pagesStyle(12.5, 400, 1, 18); }

// Lays the card out top down: icon and title, an optional state line or update button, then the
// two links. The height follows the phase through hb. A phase not handled here shows no state,
// just like an unset updater.
int versionCard(pageKit& kit, const versionPorts& p, std::vector<AreaPtr>& areas, int y0, bool compact, int gap,
                const pageGeo& g, const view& v) {
  lang l(v.l);
  const int X = g.cardX, Wc = g.cardW;
  const int pad = g.sm ? 12 : 20, icon = g.sm ? 32 : 40, fx = X + pad;
  const int gy = y0 + gap + pad + icon + gap + (g.sm ? 7 : 14);
  auto [phase, manifest] = p.updater ? p.updater() : std::pair<std::string, std::string>{};
  std::string state, second;
  // Points to the colour's field rather than holding a colour, so the dot takes its colour from
  // the tokens in use when painting. It has to be set wherever state is, because the paint closure
  // reads through it whenever state is not empty.
  Colorref tokens::*dot = nullptr;
  if (phase == "none") {
    state = l.t("win_update_none"), dot = &tokens::ok;
    auto last = p.lastChecked ? p.lastChecked() : std::nullopt;
    if (last && !compact)
      second = l.f("b_checked", {whenChecked(l, *last, p.now ? p.now() : *last, p.zone ? p.zone : localZone())});
  } else if (phase == "failed") {
    state = l.t("b_update_failed"), dot = &tokens::warn;
  } else if (phase == "verifying") {
    state = l.t("win_update_verify"), dot = &tokens::accent;
  } else if (phase == "downloading") {
    state = l.t("win_update_progress"), dot = &tokens::accent;
  }
  // Holds copies of both ports, as the areas outlive this call. The layout is refreshed after the
  // start, so the card can pick up a changed phase.
  auto start = [start = p.startUpdate, relayout = p.refreshLayout] {
    if (start) start();
    if (relayout) relayout();
  };
  // The action waits in its own vector: the card has to precede it in areas, but the card's height
  // is known only once the action is.
  std::vector<AreaPtr> action;
  int hb = 0;
  if (phase == "available" || phase == "must") {
    auto b = std::make_shared<windowsui::Area>();
    b->rect = {fx, gy, Wc - 2 * pad, 40};
    b->Name = l.f("b_update_to", {manifest});
    b->FocusRadius = 12;
    b->Click = start;
    b->Paint = [r = b->rect, label = b->Name](Canvas& c, bool hot, bool pressed) {
      cta(c, r, label, 12, hot, pressed, ghostStyle());
    };
    action.push_back(b);
    hb = 40;
  } else if (!state.empty() && phase == "failed") {
    // The retry link sits under the state line: 21 down and 18 high, which makes the block 39.
    action.push_back(kit.textLink(fx + 13, gy + 21, l.t("svc_retry"), start).first);
    hb = 39;
  } else if (!state.empty()) {
    hb = second.empty() ? 19 : 37;
  }
  // The links follow the action or state block, or the icon row when there is no block. With g.sm
  // false, y0 100 and gap 16, gy is 206; a single state line of 19 puts the links at 253 and the
  // card's bottom at 307, while an empty state puts the links at 204.
  int ly = hb > 0 ? gy + hb + gap + 4 + (g.sm ? 0 : 8) : y0 + 2 * gap + (g.sm ? 48 : 72);
  int yb = ly + gap + 15 + (g.sm ? 0 : 5) + 18;

  auto card = std::make_shared<windowsui::Area>();
  card->rect = {X, y0, Wc, yb - y0};
  card->Paint = [=, title = "NUMIR " + p.version, publisher = l.t("b_publisher")](Canvas& c, bool, bool) {
    const tokens& t = tok();
    glassCard(c, {X, y0, Wc, yb - y0}, 18, false, false);
    appIcon(c, X + pad, y0 + gap + pad, icon);
    int cy = y0 + gap + pad + icon / 2, tx = X + pad + icon + 12;
    TextStyle ts = pagesStyle(16, 600, 0, 0);
    c.Text({tx, cy - 20, X + Wc - pad - tx, 21}, title, t.tp, windowsui::kAlignLeft, ts);
    c.Text({tx, cy + 1, X + Wc - pad - tx, 18}, publisher, t.ttCard, windowsui::kAlignLeft, smallTextStyle());
    if (!state.empty()) {
      c.Circle(X + pad + 3, gy + 10, 3, t.*dot, 1);
      c.Text({X + pad + 13, gy, Wc - 2 * pad - 13, 19}, state, t.tp, windowsui::kAlignLeft, pagesStyle(13.5, 600, 0, 0));
      if (!second.empty())
        c.Text({X + pad + 13, gy + 19, Wc - 2 * pad - 13, 18}, second, t.ttCard, windowsui::kAlignLeft,
               smallTextStyle());
    }
  };
  areas.push_back(card);
  for (auto& a : action) areas.push_back(std::move(a));

  std::string base = std::string(kSiteRoot) + (l.ru() ? "" : "en/");
  auto open = [openURL = p.openURL](std::string url) {
    return [openURL, url] {
      if (openURL) openURL(url);
    };
  };
  std::string privacy = l.t("b_privacy_link");
  areas.push_back(kit.underlinedLink(fx, ly, privacy, open(base + "privacy/"), smallTextStyle()));
  // Rounds the way underlinedLink does, so the separator starts exactly where the first link's
  // underline ends.
  int sx = fx + int(kit.width(privacy, smallTextStyle()) + 0.5);
  auto sep = std::make_shared<windowsui::Area>();
  sep->rect = {sx, ly, 21, 18};
  sep->Paint = [r = sep->rect](Canvas& c, bool, bool) {
    c.Text(r, "\u00B7", tok().ttCard, windowsui::kAlignCentre, smallTextStyle());
  };
  areas.push_back(sep);
  areas.push_back(kit.underlinedLink(sx + 21, ly, l.t("b_terms_link"), open(base + "terms/"), smallTextStyle()));
  return yb;
}

}  // namespace numir::app



namespace numir::app {

namespace {
AreaPtr pagesCtaButton(Rect r, std::string label, std::function<void()> click) {
  auto b = std::make_shared<windowsui::Area>();
  b->rect = r;
  b->Name = label;
  b->FocusRadius = 12;
  b->Click = std::move(click);
  b->Paint = [r, label](Canvas& c, bool hot, bool pressed) { cta(c, r, label, 12, hot, pressed, ghostStyle()); };
  return b;
}
}  // namespace

// Shows the open article or the list of questions in the text column, and in both cases the
// support and report cards beside it. The list and, where there is room, the report card end at r
// + 72, which is also the least content height returned.
std::pair<std::vector<AreaPtr>, int> buildHelp(pageKit& kit, const helpPorts& p, int W, int H, const view& v) {
  kit.startPage();
  lang l(v.l);
  pageGeo g = pageGeoFor(W, H);
  int r = homeGeoFor(W, H, false).rowY;
  int u = g.top + (g.sm ? 8 : 10);
  std::vector<AreaPtr> areas;
  auto mail = [openURL = p.openURL, to = "mailto:" + p.email] {
    if (openURL) openURL(to);
  };
  int main_end = 0;
  if (p.articleOpen && p.articleOpen()) {
    main_end = kit.backLink(areas, g.X, g.top, l.t("tab_help"), [back = p.back] {
      if (back) back();
    });
    const helpArticle* a = articleByID(p.articleID ? p.articleID() : "");
    // An unknown id still gives a page, with the back link and an empty title.
    if (!a) {
      main_end = kit.titleBody(areas, g.X, g.top + 26, g.colW, g.sm, "", "");
    } else {
      int y = kit.titleBody(areas, g.X, g.top + 26, g.colW, g.sm, l.t(a->titleKey()), "") + 14;
      // last starts at the title's bottom, so an article without paragraphs ends there and not
      // below the 14 of spacing.
      int last = y - 14;
      bool first = true;
      for (const auto& key : a->paragraphKeys()) {
        if (!first) y += 10;
        first = false;
        std::string text = l.t(key);
        int h = kit.textH(g.colW, text, pageBodyStyle());
        auto para = std::make_shared<windowsui::Area>();
        para->rect = {g.X, y, g.colW, h};
        para->Paint = [rr = para->rect, text](Canvas& c, bool, bool) {
          c.Text(rr, text, tok().ts, windowsui::kAlignWrap, pageBodyStyle());
        };
        areas.push_back(para);
        y += h;
        last = y;
      }
      main_end = last;
      if (a->deed == kDeedContact) {
        areas.push_back(pagesCtaButton({g.X, last + 20, 300, 48}, l.t(a->deedLabelKey()), mail));
        // 68 is the spacing of 20 plus the button's height of 48.
        main_end = last + 68;
      }
    }
  } else {
    kit.titleBody(areas, g.X, g.top, g.colW, g.sm, l.t("tab_help"), "");
    kit.section(areas, g.X, g.top + 56, l.t("b_faq"));
    const auto& qs = helpQuestions();
    int n = int(qs.size());
    // Integer division leaves a remainder, which the last row takes so that the list fills r - u
    // exactly: 401 over 6 questions gives five rows of 66 and a last one of 71. At least one
    // question is needed, since n is the divisor.
    int each = (r - u) / n;
    std::vector<rowSpec> rows;
    for (int i = 0; i < n; ++i) {
      const helpArticle* a = articleByID(qs[size_t(i)].id);
      rowSpec row;
      row.h = i + 1 == n ? r - u - (n - 1) * each : each;
      row.icon = qs[size_t(i)].icon;
      row.title = l.t(a ? a->titleKey() : "");
      row.chevron = true;
      row.click = [open = p.openArticle, id = qs[size_t(i)].id] {
        if (open) open(id);
      };
      rows.push_back(std::move(row));
    }
    main_end = kit.list(areas, g.X, u + 72, g.colW, rows);
  }

  const int gap = g.sm ? 12 : 16;
  std::string support_body = l.f("b_support_body", {p.email});
  std::string report_body = l.t("b_report_body");
  bool busy = p.reportBusy && p.reportBusy();
  // Both content callbacks capture locals by reference. That holds because infoCardEx and
  // probeCard run them before returning; the click handlers they create hold copies.
  auto contact = [&](std::vector<AreaPtr>& out, int x, int y, int w) {
    Rect b = g.sm ? Rect{x, y + 10, w, 32} : Rect{x, y + 14, w, 48};
    out.push_back(pagesCtaButton(b, l.t("b_contact"), mail));
    return b.Y + b.H;
  };
  auto actions = [&](std::vector<AreaPtr>& out, int x, int y, int w) {
    std::string send = l.t(p.reportSent && p.reportSent() ? "b_report_sent" : "b_report_send");
    std::string save = l.t(p.reportSaved && p.reportSaved() ? "b_report_saved" : "b_report_file");
    auto call = [](const std::function<void()>& f) {
      return [f] {
        if (f) f();
      };
    };
    // Marks where this call's areas begin, so the busy state below touches only the report actions
    // and nothing already in the vector.
    size_t from = out.size();
    int end;
    if (g.sm) {
      auto [a1, w1] = kit.textLink(x, y + 8, send, call(p.sendReport));
      out.push_back(a1);
      // Side by side where both fit the card, else the second under the first.
      auto [a2, w2] = kit.textLink(x + w1 + 24, y + 8, save, call(p.saveReport));
      end = y + 26;
      // The second link is first built beside the first, because its width is known only then.
      // Widths of 150 and 140 with the 24 between them need 314, so in a card 300 wide the link is
      // built again one line lower and the block ends at y + 52.
      if (w1 + 24 + w2 > w) {
        a2 = kit.textLink(x, y + 34, save, call(p.saveReport)).first;
        end = y + 52;
      }
      out.push_back(a2);
    } else {
      kit.ghostButton(out, x, y + 12, w, send, call(p.sendReport));
      out.push_back(kit.textLink(x, y + 66, save, call(p.saveReport)).first);
      end = y + 84;
    }
    // While a report is written its actions wait.
    for (size_t i = from; i < out.size(); ++i) out[i]->Disabled = busy;
    return end;
  };
  int pad = 0, push = 0;
  if (!g.sm) {
    // Probed at y 0 with no minimum and no padding, so the returned bottom is the card's natural
    // height.
    int ds = kit.probeCard([&](std::vector<AreaPtr>& out) {
      return kit.infoCardEx(out, g.cardX, 0, g.cardW, false, l.t("b_support"), 0, support_body, 0, contact);
    });
    int dr = kit.probeCard([&](std::vector<AreaPtr>& out) {
      return kit.infoCardEx(out, g.cardX, 0, g.cardW, false, l.t("b_report"), 0, report_body, 0, actions);
    });
    // Shares out the height left over beside the question list. Each card takes pad four times,
    // hence the eighth, up to 6. Of the rest, up to 12 - pad stays for the report card and push
    // moves that card down by the remainder. A spare of 100 gives pad 6, leaves 52, and push takes
    // 46 of it. With nothing to spare both stay 0.
    int d = (r - u) - ds - gap - dr;
    if (d > 0) {
      pad = std::min(d / 8, 6);
      int e = d - 8 * pad;
      push = e - std::max(std::min(12 - pad, e), 0);
    }
  }
  int sy = kit.infoCardEx(areas, g.cardX, u + 72, g.cardW, g.sm, l.t("b_support"), 0, support_body, pad, contact);
  int ry = sy + gap + push;
  // The minimum height stretches the report card down to r + 72, and infoCardEx then sets its
  // actions at the bottom, which uses up the share that push left over.
  int rend = kit.infoCardEx(areas, g.cardX, ry, g.cardW, g.sm, l.t("b_report"), r + 72 - ry, report_body, pad, actions);
  (void)rend;
  return {std::move(areas), std::max(main_end, r + 72)};
}

}  // namespace numir::app
