/*
 * Picks the one notice the home page shows, fades it in and out, and finds a place for it beside
 * the map's content. noticeSync takes a new view, sends a follow request when the status asks for
 * one, and lets noticeFor choose by priority; the result becomes cur_. noticeCard then measures
 * cur_, tries card and row sizes against the keep-out boxes, and stores the rectangle in the slot,
 * where noticeShown, noticeFading and noticeFrame rely on it. Its areas call back into the slot to
 * unfold, fold, dismiss or act, which asks for a new layout where one is needed.
 */
#include "cmd/numir-app/pages/notice.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "cmd/numir-app/motion/calm.h"
#include "cmd/numir-app/pages/widgets.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/base/ascii.h"
#include "internal/winart/winart.h"

namespace numir::app {

namespace {
double noticeSecondsSince(base::MonoTime now, base::MonoTime then) { return (now - then).Seconds(); }
}  // namespace

// noticeSync compares these texts to see whether the notice changed, so a field has to be in here
// for a change in it alone to count. The NUL after each part keeps the borders: title "ab" with an
// empty short title differs from "a" with "b". A notice never gives the empty string, which stands
// for none.
std::string sig(const noticeOpt& n) {
  if (!n) return "";
  std::string out;
  for (const std::string* s : {&n->key, &n->title, &n->shortTitle, &n->body, &n->link}) {
    out += *s;
    out.push_back('\0');
  }
  out += n->closable ? "true" : "false";
  return out;
}

std::string keyOf(const noticeOpt& n) { return n ? n->key : std::string(); }

// Tells the user that the connection is not in the country they chose. It stays quiet for the
// automatic choice, for a report about another place, and when the countries in the status do not
// add up. The key says which case it is: local:place-gone when the chosen place left the list,
// local:place for a fallback or an unavailable place.
noticeOpt placeNoticeFor(const lang& l, const windowsipc::Status& st) {
  if (!st.servers) return std::nullopt;
  const auto& sv = *st.servers;
  if (sv.selected.empty() || sv.selected == "auto" || !sv.place) return std::nullopt;
  const auto& pl = *sv.place;
  if (!pl.placeId.empty() && pl.placeId != sv.selected) return std::nullopt;
  bool ru = l.ru();
  bool listed = std::any_of(sv.locations.begin(), sv.locations.end(),
                            [&](const windowsipc::ServerLocation& loc) { return loc.id == sv.selected; });
  if (!listed) {
    std::string gone = goneCountry(st);
    if (gone.empty() || !selectedCountry(st).empty()) return std::nullopt;
    noticeView n;
    n.key = "local:place-gone:" + gone;
    n.tone = "info";
    n.title = l.f("b_place_gone_title", {winart::Name(gone, ru)});
    n.body = l.t("b_place_gone_auto");
    n.closable = true;
    return n;
  }
  if (pl.state != "fallback" && pl.state != "unavailable") return std::nullopt;
  std::string sel = selectedCountry(st);
  std::string live = sv.live ? base::LowerASCII(sv.live->country) : std::string();
  // The live country must be the one the report speaks of and differ from the chosen one. With de
  // chosen and nl live, a report naming fr is ignored.
  if (sel.empty() || live.empty() || base::LowerASCII(pl.liveCountry) != live || sel == live) return std::nullopt;
  bool fb = pl.state == "fallback";
  std::vector<Arg> args{winart::Name(sel, ru), winart::NameVia(live, ru)};
  noticeView n;
  // Both countries are in the key, so a dismissed local:place:de:nl does not hide a later
  // local:place:de:fr.
  n.key = "local:place:" + sel + ":" + live;
  n.tone = "info";
  n.title = l.f(fb ? "b_place_fallback" : "b_place_unavailable", args);
  n.shortTitle = l.f(fb ? "b_place_fallback_short" : "b_place_unavailable_short", args);
  n.tiny = l.f("b_place_row_tiny", {winart::Name(sel, ru)});
  n.action = "auto";
  n.link = l.t("b_use_auto");
  n.closable = true;
  return n;
}

// The order is the priority: a wrong clock, a warning or critical notice from the service, the
// place notice, an info notice from the service, an available update. Dismissed keys are passed
// over, but not for the clock or for a service notice that is not marked dismissible.
noticeOpt noticeFor(const lang& l, const std::set<std::string, std::less<>>& dismissed, const updSnap& upd, bool off,
                    const windowsipc::Status& st) {
  if (st.clock && st.clock->bad) {
    noticeView n;
    n.key = "local:clock";
    n.tone = "clock";
    n.title = l.t("win_clock_title");
    n.body = l.t("win_clock_body");
    n.link = l.t("win_clock_action");
    n.action = "clock";
    return n;
  }
  noticeOpt card;
  for (const auto& c : st.notices) {
    if (c.dismissible && dismissed.contains(c.key)) continue;
    noticeView n;
    n.title = l.nb(base::TrimASCIISpace(l.ru() ? c.titleRu : c.titleEn));
    n.body = l.nb(base::TrimASCIISpace(l.ru() ? c.bodyRu : c.bodyEn));
    n.key = c.key;
    n.closable = c.dismissible;
    n.tone = (c.severity == "warning" || c.severity == "critical") ? c.severity : "info";
    if (c.action == "help") {
      n.action = "help";
      n.link = l.t("win_notice_help");
    } else if (c.action == "update") {
      n.action = "update";
      n.link = l.t("win_update_action");
    } else if (c.action == "servers") {
      n.action = "servers";
      n.link = l.t("win_notice_servers");
    }
    // The first notice not dismissed decides, even when it has no text: then card stays empty and
    // later ones are not looked at.
    if (!n.title.empty() || !n.body.empty()) card = std::move(n);
    break;
  }
  if (card && card->tone != "info") return card;
  if (auto place = placeNoticeFor(l, st); place && !dismissed.contains(place->key)) return place;
  if (card) return card;
  if (upd.phase == "available" && !upd.version.empty()) {
    // The build number ties the dismissal to one update: closing update:57 leaves update:58 free
    // to show.
    std::string key = "update:" + std::to_string(upd.build);
    if (dismissed.contains(key)) return std::nullopt;
    noticeView n;
    n.key = key;
    n.tone = "update";
    n.title = l.t("win_update_title");
    n.body = l.f(off ? "win_update_card_body_off" : "win_update_card_body", {upd.version});
    n.action = "install";
    n.link = l.t("win_update_action");
    n.closable = true;
    return n;
  }
  return std::nullopt;
}

std::string sceneKey(bKind kind, const windowsipc::Status& st) {
  return std::to_string(kind) + sceneCountry(kind, st);
}

noticeSlot::noticeSlot(base::Clock& clock, noticePorts ports) : clock_(clock), p_(std::move(ports)) {
  alive_ = std::make_shared<int>(0);
}

noticeSlot::~noticeSlot() { stop(); }

// The follow thread uses p_ through this, so it has to be joined before the members go. The token
// is replaced before the join: a callback posted in the meantime still carries the old one.
void noticeSlot::stop() {
  // What the cancelled follow posted is dropped.
  alive_ = std::make_shared<int>(0);
  if (task_ctx_.cancel) task_ctx_.cancel();
  if (task_.joinable()) task_.join();
}

void noticeSlot::readDismissed() {
  if (dismissed_known_) return;
  dismissed_known_ = true;
  if (p_.loadDismissed) dismissed_ = p_.loadDismissed();
}

std::vector<std::string> noticeSlot::dismissedList() {
  readDismissed();
  return dismissed_;
}

// No notice while the service cannot be reached, or for kinds other than the four named, whatever
// the status holds.
noticeOpt noticeSlot::wantNotice(const view& v, bKind kind) {
  if (!v.reachable) return std::nullopt;
  if (kind != kKindOff && kind != kKindConnected && kind != kKindConnecting && kind != kKindHeld) return std::nullopt;
  updSnap upd = p_.updater ? p_.updater() : updSnap{};
  readDismissed();
  std::set<std::string, std::less<>> set(dismissed_.begin(), dismissed_.end());
  return noticeFor(lang(v.l), set, upd, kind == kKindOff, v.st);
}

// Sends one server-select when placeFollowID finds a place to follow. followed_from_ holds the
// selection it was sent for, so later statuses with the same selection send nothing more; a failed
// exchange clears it again.
void noticeSlot::followPlace(const view& v) {
  if (!v.reachable || !v.st.servers) return;
  auto [id, ok] = placeFollowID(v.st);
  if (!ok) return;
  const std::string& selected = v.st.servers->selected;
  if (followed_from_ == selected) return;
  followed_from_ = selected;
  if (!p_.call) return;
  // One follow at a time: an older one is cancelled first.
  if (task_ctx_.cancel) task_ctx_.cancel();
  // Assigning to a std::thread that is still joinable ends the program, so the old one is joined
  // first; the wait lasts until its p_.call returns.
  if (task_.joinable()) task_.join();
  task_ctx_ = base::WithCancel(base::Background());
  windowsipc::Request req;
  req.op = windowsipc::Op("server-select");
  req.reason = std::string(kFollowReason);
  req.server = id;
  std::weak_ptr<int> alive = alive_;
  task_ = std::thread([this, ctx = task_ctx_.ctx, req, selected, alive] {
    windowsipc::Response resp = p_.call(ctx, req);
    if (ctx.IsDone()) return;
    // A refusal is an answer; an exchange that failed (no answer at all) leaves the choice
    // to be followed again on a later status.
    bool failed = resp.v == 0;
    if (failed && p_.post) {
      // followed_from_ is not changed from the thread; the change is posted instead. It is cleared
      // only if it still names this selection, so a newer follow keeps its mark.
      p_.post([this, alive, selected] {
        if (alive.expired()) return;
        if (followed_from_ == selected) followed_from_.clear();
      });
    }
    if (p_.postStatus) p_.postStatus();
  });
}

// Moves the shown notice towards the wanted one. When A is shown and B wanted, the first call
// starts the fade-out and returns, calls within kNoticeOut leave A in place, and the first one
// after it drops A and brings in B. If A is wanted again meanwhile, it still fades out and then
// comes back in.
void noticeSlot::noticeSync(const view& v, bKind kind) {
  followPlace(v);
  noticeOpt want = wantNotice(v, kind);
  if (!unfolded_.empty() && (!want || want->key != unfolded_ || sceneKey(kind, v.st) != unfold_scene_))
    unfolded_.clear();
  base::MonoTime now = clock_.Monotonic();
  if (out_at_) {
    if (now - *out_at_ < kNoticeOut) return;
    cur_.reset();
    out_at_.reset();
  }
  if (sig(cur_) == sig(want)) return;
  // New text under the same key is swapped in at once; in_at_ stays, so the card does not fade in
  // again.
  if (cur_ && want && cur_->key == want->key) {
    cur_ = std::move(want);
    return;
  }
  if (cur_) {
    if (noticeShown() && !(p_.reduceMotion && p_.reduceMotion())) {
      out_at_ = now;
      return;
    }
    cur_.reset();
  }
  cur_ = std::move(want);
  in_at_ = now;
}

// rect_ is set by noticeCard and emptied at the start of each build, so a notice that was chosen
// but not laid out does not count as shown.
bool noticeSlot::noticeShown() const { return cur_ && rect_.W > 0 && p_.homeShown && p_.homeShown(); }

// With reduced motion the card is opaque even while out_at_ is set. The inner clamp holds the
// share of time within 0 to 1, the outer one the eased value; halfway through a fade-out the
// result is 1 - easeOut(0.5).
double noticeSlot::noticeAlpha() {
  if (p_.reduceMotion && p_.reduceMotion()) return 1;
  base::MonoTime now = clock_.Monotonic();
  auto clamp = [](double x) { return std::clamp(x, 0.0, 1.0); };
  if (out_at_) return 1 - clamp(easeOut(clamp(noticeSecondsSince(now, *out_at_) / kNoticeOut.Seconds())));
  return clamp(easeOut(clamp(noticeSecondsSince(now, in_at_) / kNoticeIn.Seconds())));
}

bool noticeSlot::noticeFading() {
  if (p_.reduceMotion && p_.reduceMotion()) return false;
  if (!cur_ || rect_.W <= 0 || !(p_.homeShown && p_.homeShown())) return false;
  if (out_at_) return true;
  base::Duration since = clock_.Monotonic() - in_at_;
  return since >= base::Duration(0) && since < kNoticeFading;
}

// Adds the fading card to the rectangles that move. Once a fade-out has run its time, it asks for
// a layout instead, and then for the focus if dismissNotice left focus_main_ set.
std::vector<windowsui::Rect> noticeSlot::noticeFrame(std::vector<windowsui::Rect> rects, bool moving) {
  if (!moving) rects.clear();
  if (out_at_ && clock_.Monotonic() - *out_at_ >= kNoticeOut) {
    if (p_.refreshLayout) p_.refreshLayout();
    if (focus_main_) {
      focus_main_ = false;
      if (p_.focusMain) p_.focusMain();
    }
    return rects;
  }
  if (noticeFading()) rects.push_back(rect_);
  return rects;
}

// The key is recorded first, so wantNotice no longer picks the notice when the layout asked for at
// the end is made. A card on screen fades out and is removed later by noticeSync; otherwise it is
// dropped here.
void noticeSlot::dismissNotice(const std::string& key) {
  unfolded_.clear();
  readDismissed();
  // Erasing before appending keeps a key once and moves it to the end as the newest. The list is
  // then cut from the front, so beyond kDismissedMax the oldest dismissals are forgotten.
  std::erase(dismissed_, key);
  dismissed_.push_back(key);
  if (dismissed_.size() > kDismissedMax)
    dismissed_.erase(dismissed_.begin(), dismissed_.end() - ptrdiff_t(kDismissedMax));
  if (p_.saveDismissed) p_.saveDismissed(dismissed_);
  if (!noticeShown() || (p_.reduceMotion && p_.reduceMotion())) {
    cur_.reset();
    out_at_.reset();
  } else {
    out_at_ = clock_.Monotonic();
    focus_main_ = true;
  }
  if (p_.refreshLayout) p_.refreshLayout();
  if (p_.focusMain) p_.focusMain();
}

// The scene's key is kept so that noticeSync can fold the notice when the scene changes. The
// layout comes before the focus, since it builds the unfolded card's areas.
void noticeSlot::unfoldNotice(const std::string& key) {
  unfolded_ = key;
  unfold_scene_ = p_.sceneKeyNow ? p_.sceneKeyNow() : std::string();
  if (p_.refreshLayout) p_.refreshLayout();
  if (p_.focusCardAction) p_.focusCardAction();
}

bool noticeSlot::foldNotice() {
  if (unfolded_.empty()) return false;
  unfolded_.clear();
  if (p_.refreshLayout) p_.refreshLayout();
  if (p_.focusCardTitle) p_.focusCardTitle();
  return true;
}

// Takes the action words set by noticeFor and placeNoticeFor; one without a branch here does
// nothing. "update" from the service opens a tab, while the local "install" starts the update
// itself.
void noticeSlot::noticeAct(std::string_view action) {
  if (action == "auto") {
    if (p_.autoClick) p_.autoClick();
  } else if (action == "help") {
    if (p_.goTab) p_.goTab(1);
  } else if (action == "clock") {
    if (p_.openURL) p_.openURL("ms-settings:dateandtime");
  } else if (action == "update") {
    if (p_.goTab) p_.goTab(2);
  } else if (action == "install") {
    if (p_.startUpdate) p_.startUpdate();
    if (p_.refreshLayout) p_.refreshLayout();
  } else if (action == "servers") {
    if (p_.focusDoor) p_.focusDoor("");
  }
}

}  // namespace numir::app

namespace numir::app {

namespace {
windowsui::TextStyle noticeStyle(double size, int weight, int face, double line) {
  windowsui::TextStyle s;
  s.Size = size;
  s.Weight = weight;
  s.Face = face;
  s.Line = line;
  return s;
}

// The words are views into s, so s has to outlive them. Just ASCII whitespace splits: words joined
// by a no-break space stay together as one.
std::vector<std::string_view> noticeWords(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && sp(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !sp(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// The first n words, their trailing punctuation and dashes dropped, with an ellipsis.
std::string noticeCutWords(const std::vector<std::string_view>& w, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out.append(w[i]);
  }
  // Tails can stack, so the loop runs until none matches: "now —" loses the dash, then the space,
  // and ends as "now…".
  for (bool again = true; again && !out.empty();) {
    again = false;
    for (std::string_view tail : {" ", ",", ".", ";", ":", "\u2014", "\u2013", "-"}) {
      if (out.ends_with(tail)) {
        out.resize(out.size() - tail.size());
        again = true;
        break;
      }
    }
  }
  return out + "\u2026";
}

bool noticeOneCodePoint(std::string_view w) {
  size_t n = 0;
  for (unsigned char c : w)
    if ((c & 0xC0) != 0x80) ++n;
  return n == 1;
}

// The largest n in 1..hi for which fits(n) holds, when fits falls as n grows; 0 for none.
size_t noticeLargestFitting(size_t hi, const std::function<bool(size_t)>& fits) {
  // mid is rounded up, so it is at least 1 and lo = mid makes progress. With hi 5 and a limit of 3
  // it tests 3, then 4, and returns 3.
  size_t lo = 0;
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Whether b comes closer to r than g px. Exactly g apart is still clear: with g 16 and r ending at
// x 100, a box beside it at 116 does not touch, one at 115 does. An empty box touches nothing, so
// a door that was not set needs no check of its own.
bool noticeTouches(windowsui::Rect r, windowsui::Rect b, int g) {
  if (b.W <= 0 || b.H <= 0) return false;
  return r.X - g < b.X + b.W && b.X < r.X + r.W + g && r.Y - g < b.Y + b.H && b.Y < r.Y + r.H + g;
}

bool noticeTouchesAny(windowsui::Rect r, const std::vector<windowsui::Rect>& boxes, int g) {
  return std::any_of(boxes.begin(), boxes.end(), [&](const windowsui::Rect& b) { return noticeTouches(r, b, g); });
}
}  // namespace

windowsui::TextStyle noticeTitleStyle() { return noticeStyle(14, 600, 1, 20); }
windowsui::TextStyle noticeBodyStyle() { return noticeStyle(13, 400, 1, 18); }
windowsui::TextStyle noticeLinkStyle() { return noticeStyle(13.5, 600, 0, 0); }

// Three body lines of 18 give a limit of 3 * 18 + 1 = 55. Text of a single word, or one that is
// too tall even when cut to its first word, comes back whole, so the result can exceed the limit.
std::string clampLines(const noticeMeasure& m, int width, std::string_view text, const windowsui::TextStyle& st,
                       int lines) {
  if (!m.textH) return std::string(text);
  int limit = lines * int(st.Line) + 1;
  if (m.textH(width, text, st) <= limit) return std::string(text);
  auto w = noticeWords(text);
  if (w.size() < 2) return std::string(text);
  size_t n = noticeLargestFitting(w.size() - 1, [&](size_t k) { return m.textH(width, noticeCutWords(w, k), st) <= limit; });
  return n ? noticeCutWords(w, n) : std::string(text);
}

// Text starts 58 px in; 72 leaves 14 on the right, 108 keeps it clear of the close button. A 20 px
// title, a 36 px body and a link give 20 + 36 + 16 + 24 + 14 = 110; a 20 px title alone gives 48
// and is raised to 60.
noticeLay noticeLayout(const noticeMeasure& m, const noticeView& n, int width) {
  noticeLay l;
  l.w = width;
  l.tw = width - (n.closable ? 108 : 72);
  auto th = [&](std::string_view s, const windowsui::TextStyle& st) { return m.textH ? m.textH(l.tw, s, st) : 0; };
  l.titleH = th(n.title, noticeTitleStyle());
  l.body = clampLines(m, l.tw, n.body, noticeBodyStyle(), 3);
  l.bodyH = l.body.empty() ? 0 : th(l.body, noticeBodyStyle());
  int inner = l.body.empty() ? l.titleH + 14 : l.titleH + l.bodyH + 16;
  if (!n.link.empty()) {
    l.linkW = int((m.width ? m.width(n.link, noticeLinkStyle()) : 0) + 0.5);
    inner += 24;
  }
  l.h = std::max(inner + 14, 60);
  return l;
}

std::string rowHead(std::string_view text) {
  size_t pos = text.find("\u2014");
  if (pos == std::string_view::npos || pos == 0) return "";
  std::string head(text.substr(0, pos));
  for (bool again = true; again;) {
    again = false;
    if (head.ends_with(' ')) {
      head.pop_back();
      again = true;
    } else if (head.ends_with("\u00A0")) {
      head.resize(head.size() - 2);
      again = true;
    }
  }
  return head;
}

// Starts from the largest word count that fits and steps down past bad endings: if "Now in a…"
// fits, it becomes "Now in…". When no cut fits, or there is one word, the full text comes back,
// wider than room.
std::string fitWords(const noticeMeasure& m, std::string_view text, double room, const windowsui::TextStyle& st) {
  auto width = [&](std::string_view s) { return m.width ? m.width(s, st) : 0.0; };
  if (width(text) <= room) return std::string(text);
  auto w = noticeWords(text);
  if (w.size() < 2) return std::string(text);
  auto fits = [&](size_t k) { return width(noticeCutWords(w, k)) <= room; };
  for (size_t n = noticeLargestFitting(w.size() - 1, fits); n >= 1; --n) {
    // A line never ends on a lone one-letter word, unless it is the only word.
    if (n >= 2 && noticeOneCodePoint(w[n - 1])) continue;
    if (fits(n)) return noticeCutWords(w, n);
  }
  return std::string(text);
}

// Tries the whole text, its head before the dash, then tiny, and last a cut of the head. Without a
// dash tiny is not tried and the text itself is cut.
std::string fitRow(const noticeMeasure& m, std::string_view text, std::string_view tiny, double room,
                   const windowsui::TextStyle& st) {
  auto width = [&](std::string_view s) { return m.width ? m.width(s, st) : 0.0; };
  if (width(text) <= room) return std::string(text);
  std::string head = rowHead(text);
  if (head.empty()) return fitWords(m, text, room, st);
  if (width(head) <= room) return head;
  if (!tiny.empty() && width(tiny) <= room) return std::string(tiny);
  return fitWords(m, head, room, st);
}

// Returns two layouts, which noticeCard indexes: the first fills the space beside the column, kept
// within 340 to 400, the second is 440. With right 904 and left 500 the first is 904 - 500 - 32 =
// 372.
std::vector<noticeLay> noticeCardLays(const noticeMeasure& m, const noticeView& n, int right, int left) {
  int w1 = std::max(std::min(right - left - 32, 400), 340);
  return {noticeLayout(m, n, w1), noticeLayout(m, n, 440)};
}

// The first width has room for the whole title unless rowW is less; the others shrink by 40, down
// to 320. A 301 px title with an 80 px link and a close button needs 301 + 162 + 48 + 2 = 513,
// then 473, 433, 393, 353. noticeCard takes the same 70, 82, 48 and 14 off again for ps.room, so
// both have to change together.
std::vector<int> noticeRowWidths(const noticeMeasure& m, const noticeView& n, const noticeLay& first, int rowW) {
  double tw = m.width ? m.width(n.rowTitle(), noticeTitleStyle()) : 0;
  int natural = int(std::ceil(tw)) + (n.link.empty() ? 70 : first.linkW + 82) + (n.closable ? 48 : 14) + 2;
  std::vector<int> out{std::min(natural, rowW)};
  for (int w = out[0] - 40; w >= 320; w -= 40) out.push_back(w);
  return out;
}

// noticeTouches works on boxes, so an arc becomes 6 px boxes every 8 px along its length, and the
// door a 120 px square around it.
std::pair<std::vector<windowsui::Rect>, windowsui::Rect> noticeArcKeeps(
    const std::vector<std::vector<windowsui::PointF>>& arcs, std::optional<windowsui::PointF> door) {
  std::vector<windowsui::Rect> boxes;
  auto drop = [&](double x, double y) { boxes.push_back({int(std::trunc(x)) - 3, int(std::trunc(y)) - 3, 6, 6}); };
  for (const auto& arc : arcs) {
    if (arc.empty()) continue;
    drop(arc[0].X, arc[0].Y);
    double since = 0;  // length walked since the last box
    for (size_t i = 1; i < arc.size(); ++i) {
      double dx = arc[i].X - arc[i - 1].X, dy = arc[i].Y - arc[i - 1].Y;
      double len = std::hypot(dx, dy);
      // The spacing carries over from piece to piece: a first piece of 20 px has boxes at 8 and 16
      // and leaves 4, so the next gets its first after 4. A piece of no length adds none and
      // leaves since as it was.
      double at = 8 - since;
      while (at <= len && len > 0) {
        drop(arc[i - 1].X + dx * at / len, arc[i - 1].Y + dy * at / len);
        at += 8;
      }
      since = len - (at - 8);
    }
  }
  windowsui::Rect box;
  if (door) box = {int(std::trunc(door->X)) - 60, int(std::trunc(door->Y)) - 60, 120, 120};
  return {boxes, box};
}

// Keep-out boxes rule a place out at once. Labels can give way: if their normal boxes are too near
// but the flipped ones are not, the place counts, and flip tells the caller to draw them that way.
std::pair<noticeSpot, bool> noticeFits(windowsui::Rect r, const std::vector<noticeKeep>& keeps,
                                       const std::vector<windowsui::Rect>& labels,
                                       const std::vector<windowsui::Rect>& flipped) {
  noticeSpot s{r, false, false};
  for (const auto& k : keeps)
    if (noticeTouchesAny(r, k.boxes, k.gap)) return {s, false};
  if (!noticeTouchesAny(r, labels, 16)) return {s, true};
  if (flipped.empty() || noticeTouchesAny(r, flipped, 16)) return {s, false};
  s.flip = true;
  return {s, true};
}

// Prefers a card to a row and an earlier size to a later one, with the right edge fixed. If none
// fits, the last row width is taken as it is, even over keep-out boxes, and flipped when it would
// touch the labels.
noticeSpot noticePlace(int right, const std::vector<noticeSize>& sizes, const std::vector<int>& rows, int top,
                       const std::vector<noticeKeep>& card_keeps, const std::vector<noticeKeep>& row_keeps,
                       const std::vector<windowsui::Rect>& labels, const std::vector<windowsui::Rect>& flipped) {
  for (const auto& sz : sizes) {
    auto [s, ok] = noticeFits({right - sz.w, top, sz.w, sz.h}, card_keeps, labels, flipped);
    if (ok) return s;
  }
  for (int w : rows) {
    auto [s, ok] = noticeFits({right - w, top, w, 48}, row_keeps, labels, flipped);
    if (ok) {
      s.compact = true;
      return s;
    }
  }
  int w = rows.empty() ? 0 : rows.back();
  windowsui::Rect r{right - w, top, w, 48};
  return {r, noticeTouchesAny(r, labels, 16), true};
}

}  // namespace numir::app

namespace numir::app {

// Finds room for the unfolded card. For a row at y 476 in a window 640 high, noticeCard passes
// slide 460, upper_bottom 548 and lower 588: above the row the card may end at 460 at the latest,
// over the tiles between 548 and 588.
noticeSpot noticeUnfoldPlace(int right, const std::vector<noticeSize>& cards, const std::vector<noticeSize>& overlays,
                             int top, int slide, int upper_bottom, int lower, const std::vector<noticeKeep>& card_keeps,
                             const std::vector<noticeKeep>& row_keeps, const std::vector<windowsui::Rect>& labels,
                             const std::vector<windowsui::Rect>& flipped, windowsui::Rect door) {
  // Above the card row, sliding down while some card size still ends above it.
  for (int y = top;; y += 4) {
    bool any = false;
    for (const auto& sz : cards) {
      if (y + sz.h > slide) continue;
      any = true;
      if (auto [s, ok] = noticeFits({right - sz.w, y, sz.w, sz.h}, card_keeps, labels, flipped); ok) return s;
    }
    if (!any) break;
  }
  // Over the tiles: the card lists, then the row's shorter lists a little lower still.
  std::vector<noticeSize> all = overlays;
  all.insert(all.end(), cards.begin(), cards.end());
  const std::pair<const std::vector<noticeKeep>*, int> passes[] = {{&card_keeps, lower}, {&row_keeps, lower + 8}};
  for (const auto& [keeps, bottom] : passes) {
    for (const auto& sz : all) {
      if (auto [s, ok] = noticeOver(right, sz, upper_bottom, bottom, *keeps, labels, flipped); ok) return s;
    }
  }
  // Nothing fitted: the first card stays at top, unless it would come near the door or a box the
  // row must avoid; then its bottom goes to upper_bottom.
  noticeSize first = cards.empty() ? noticeSize{} : cards.front();
  windowsui::Rect r{right - first.w, top, first.w, first.h};
  bool row_misses = !row_keeps.empty() && !noticeFits(r, row_keeps, {}, {}).second;
  if (noticeTouches(r, door, 12) || row_misses) r.Y = upper_bottom - first.h;
  return {r, noticeTouchesAny(r, labels, 16), false};
}

std::pair<noticeSpot, bool> noticeOver(int right, noticeSize sz, int upper_bottom, int lower_bottom,
                                       const std::vector<noticeKeep>& keeps, const std::vector<windowsui::Rect>& labels,
                                       const std::vector<windowsui::Rect>& flipped) {
  // The bottom edge moves from upper_bottom to lower_bottom in steps of 4; from 548 to 588 that is
  // 11 tries.
  for (int y = upper_bottom - sz.h; y + sz.h <= lower_bottom; y += 4) {
    if (auto [s, ok] = noticeFits({right - sz.w, y, sz.w, sz.h}, keeps, labels, flipped); ok) return {s, true};
  }
  return {noticeSpot{}, false};
}

// Both marks are cleared so that what the memo holds for the old flip is worked out again.
void relabel(sceneSpec& s, bool flip) {
  s.flip = flip;
  s.memo.get().clearDone = false;
  s.memo.get().keys.ok = false;
}

namespace {

struct noticeTone {
  std::string_view icon;
  Colorref colour;
};
noticeTone noticeToneOf(std::string_view tone, const tokens& t) {
  if (tone == "clock") return {"clock", t.warn};
  if (tone == "critical") return {"warnf", t.warn};
  if (tone == "warning") return {"warn", t.warn};
  if (tone == "update") return {"download", t.accent};
  return {"info", t.ts};
}

// Paints through the card's fade: nothing while invisible, a layer while it fades.
windowsui::AreaPtr noticeFaded(noticeSlot& slot, windowsui::AreaPtr a) {
  if (!a->Paint) return a;
  // The old Paint is copied into the closure before it is replaced. The slot is held by reference
  // and has to outlive the area.
  a->Paint = [&slot, plain = a->Paint](Canvas& c, bool hot, bool pressed) {
    double al = slot.noticeAlpha();
    if (!(al > 0)) return;
    if (al >= 1) return plain(c, hot, pressed);
    bool layer = c.PushAlpha(al);
    plain(c, hot, pressed);
    if (layer) c.PopAlpha();
  };
  return a;
}

// Holds copies of the texts and measures, because the area may still paint after noticeSync has
// replaced the notice it was made from.
struct noticePaintSpec {
  windowsui::Rect box;
  std::string tone, text, body;
  bool compact = false, overlay = false, unfolds = false;
  int pad = 14, tx = 0, room = 0, tw = 0, titleH = 0, bodyH = 0;
  double chevX = 0;
};

// Shadows come first, so the fill covers all but their edges. An overlay gets three, each wider
// and fainter than the last; otherwise the light theme gets one.
void noticePaintCard(Canvas& c, const noticePaintSpec& p) {
  const tokens& t = tok();
  double x = p.box.X, y = p.box.Y, w = p.box.W, h = p.box.H;
  constexpr Colorref kNoticeBlack = 0, kNoticeWhite = rgb(0xFFFFFF);
  if (p.overlay) {
    const std::pair<double, double> layers[] = {{2, 0.1}, {5, 0.06}, {8, 0.03}};
    for (auto [v, a] : layers) c.RRect(x - v / 2, y + v, w + v, h, 14 + v / 2, kNoticeBlack, a);
  } else if (&t == &lightTokens()) {
    c.RRect(x, y + 2, w, h, 14, t.ink, 0.05);
  }
  c.RRect(x, y, w, h, 14, t.group, 1);
  if (p.tone == "clock" || p.tone == "warning") {
    c.RRect(x, y, w, h, 14, t.warn, 0.06);
    c.RRectStroke(x, y, w, h, 14, t.warn, 0.45, 1);
  } else if (p.tone == "critical") {
    c.RRect(x, y, w, h, 14, t.warn, 0.12);
    c.RRectStroke(x, y, w, h, 14, t.warn, 0.85, 1.5);
  } else {
    c.RRectStroke(x, y, w, h, 14, t.ink, 0.04 + t.cardRimA, 1);
  }
  if (t.cardTopA > 0) c.FillA(x + 7, y, w - 14, 1, kNoticeWhite, t.cardTopA);
  noticeTone tone = noticeToneOf(p.tone, t);
  tile(c, tone.icon, tone.colour, x + p.pad, y + p.pad, 32);
  if (p.compact) {
    c.Text({p.tx, p.box.Y + 14, p.room, 20}, p.text, t.tp, windowsui::kAlignLeft, noticeTitleStyle());
    if (p.unfolds) iconC(c, "chevdown", t.ts, p.chevX + 8, y + 24, 12, 1);
    return;
  }
  c.Text({p.tx, p.box.Y + 14, p.tw, p.titleH}, p.text, t.tp, windowsui::kAlignWrap, noticeTitleStyle());
  if (!p.body.empty())
    c.Text({p.tx, p.box.Y + p.titleH + 16, p.tw, p.bodyH}, p.body, t.ts, windowsui::kAlignWrap, noticeBodyStyle());
}

}  // namespace

std::vector<windowsui::AreaPtr> noticeCard(noticeSlot& slot, pageKit& kit, const noticeCardIn& in) {
  noticeCardOut& out = slot.card();
  // Cleared before the early return below, so a notice that is not laid out leaves no buttons and
  // an empty rectangle, and noticeShown is false.
  out = noticeCardOut{};
  slot.setRect({});
  const noticeOpt& cur = slot.current();
  if (!cur || in.splash || in.kind > kKindHeld) return {};
  const noticeView& n = *cur;
  noticeMeasure m{kit.measure().textH, kit.measure().width};
  const homeGeo& g = in.g;
  int right = in.W - g.X;
  std::vector<noticeLay> lays = noticeCardLays(m, n, right, in.left);
  std::vector<noticeSize> cards{{lays[0].w, lays[0].h}, {lays[1].w, lays[1].h}};
  // sizes are what the folded notice may take. In the small layout with issues in more than one
  // country it is emptied, which leaves the row; cards keeps them for the unfolded state.
  std::vector<noticeSize> sizes = cards;
  if (g.sm) {
    auto cs = countriesOf(in.v.st);
    if (std::count_if(cs.begin(), cs.end(), [](const bCountry& c) { return c.issue; }) > 1) sizes.clear();
  }
  std::vector<int> rows = noticeRowWidths(m, n, lays[0], g.rowW);

  std::vector<noticeKeep> card_keeps{{in.column, 16}}, row_keeps{{in.column, 16}};
  std::vector<windowsui::Rect> labels, flipped;
  windowsui::Rect door;
  sceneSpec* sc = in.scene;
  if (sc && sc->main) {
    windowsui::PointF p = sc->main->p;
    door = {int(std::trunc(p.X)) - 18, int(std::trunc(p.Y)) - 18, 36, 36};
    auto [arc_boxes, around] = noticeArcKeeps(arcs(*sc), p);
    for (auto* k : {&card_keeps, &row_keeps}) {
      k->push_back({{door}, 12});
      k->push_back({arc_boxes, 12});
    }
    // Unless the kind is off, a card also keeps clear of the wider square around the door, while a
    // row may come nearer.
    if (in.kind != kKindOff) card_keeps.push_back({{around}, 12});
    // The label boxes are measured once for each flip; the flip that the chosen place needs is set
    // after the search.
    relabel(*sc, false);
    labels = labelBoxes(*sc);
    relabel(*sc, true);
    flipped = labelBoxes(*sc);
    relabel(*sc, false);
  }
  noticeSpot spot = noticePlace(right, sizes, rows, 68, card_keeps, row_keeps, labels, flipped);
  out.fold = spot.rect;

  std::vector<noticeLay> shown_lays = lays;
  if (spot.compact && !slot.unfolded().empty() && slot.unfolded() == n.key) {
    out.overlay = true;
    // The overlays line up with the tiles. With rowW 848 a tile is 272; a spans two and the gap,
    // 560, and b the last one, 272.
    int tileW = (g.rowW - 32) / 3;
    std::vector<noticeSize> overlays;
    if (int a = g.rowW - tileW - 16; a >= 340) {
      shown_lays.push_back(noticeLayout(m, n, a));
      overlays.push_back({shown_lays.back().w, shown_lays.back().h});
    }
    noticeLay b = noticeLayout(m, n, g.rowW - 2 * tileW - 32);
    if (b.body == n.body && b.linkW <= b.tw && b.tw >= 120) {
      shown_lays.push_back(b);
      overlays.push_back({b.w, b.h});
    }
    card_keeps.push_back({in.colPaint, 0});
    row_keeps.push_back({in.colPaint, 0});
    spot = noticeUnfoldPlace(right, cards, overlays, 68, g.rowY - 16, g.rowY + 72, in.H - 52, card_keeps, row_keeps,
                             labels, flipped, door);
  }
  out.rect = spot.rect;
  slot.setRect(spot.rect);
  if (sc) relabel(*sc, spot.flip);

  // The card's contents.
  const noticeLay* lay = &lays[0];
  // The layout is found by its width. Two of equal width are equal, since they come from the same
  // notice and measures.
  for (const auto& l : shown_lays)
    if (l.w == spot.rect.W) lay = &l;
  const windowsui::Rect box = spot.rect;
  noticePaintSpec ps;
  ps.box = box;
  ps.tone = n.tone;
  ps.compact = spot.compact;
  ps.overlay = out.overlay;
  ps.unfolds = n.unfolds();
  ps.pad = spot.compact ? 8 : 14;
  ps.tx = box.X + (spot.compact ? 50 : 58);
  ps.room = box.W - ((n.link.empty() ? 70 : lays[0].linkW + 82) + (n.closable ? 48 : 14));
  ps.text = spot.compact ? fitRow(m, n.rowTitle(), n.tiny, ps.room, noticeTitleStyle()) : n.title;
  ps.chevX = ps.tx + std::min(m.width ? m.width(ps.text, noticeTitleStyle()) : 0.0, double(ps.room)) + 4;
  ps.tw = lay->tw;
  ps.titleH = lay->titleH;
  ps.bodyH = lay->bodyH;
  ps.body = lay->body;

  lang l(in.v.l);
  std::vector<windowsui::AreaPtr> areas;
  auto card = std::make_shared<windowsui::Area>();
  card->rect = box;
  card->Paint = [ps](Canvas& c, bool, bool) { noticePaintCard(c, ps); };
  areas.push_back(noticeFaded(slot, card));
  std::string key = n.key;
  if (spot.compact && n.unfolds()) {
    auto a = std::make_shared<windowsui::Area>();
    a->rect = {ps.tx - 4, box.Y + 8, int(std::trunc(ps.chevX)) - ps.tx + 24, 32};
    // The name carries the body too, which the row does not paint. An empty body leaves ". " at
    // the end, and that is cut off.
    std::string name = n.title + ". " + n.body;
    if (name.ends_with(". ")) name.resize(name.size() - 2);
    a->Name = name;
    a->FocusRadius = 8;
    a->Click = [&slot, key] { slot.unfoldNotice(key); };
    a->Paint = [r = a->rect](Canvas& c, bool hot, bool pressed) {
      if (hot || pressed) c.RRect(r.X, r.Y, r.W, r.H, 8, tok().ink, pressed ? 0.09 : 0.05);
    };
    out.titleBtn = noticeFaded(slot, a);
    areas.push_back(a);
  }
  if (lays[0].linkW > 0) {
    // In a row this puts the link's right end 48 or 14 px before the edge: 50 + 32 make up the 82
    // taken off for ps.room.
    int lx = spot.compact ? ps.tx + ps.room + 32 : ps.tx;
    int ly = spot.compact ? box.Y + 15 : box.Y + lay->titleH + lay->bodyH + 22;
    auto a = kit.textLink(lx, ly, n.link, [&slot, action = n.action] { slot.noticeAct(action); }).first;
    a->rect = {a->rect.X - 3, a->rect.Y - 3, a->rect.W + 6, a->rect.H + 6};
    out.linkBtn = noticeFaded(slot, a);
    areas.push_back(a);
  }
  // While unfolded this button folds the card, even a closable one, so dismissing takes a second
  // press on the folded row.
  if (n.closable || out.overlay) {
    auto a = std::make_shared<windowsui::Area>();
    a->rect = {box.X + box.W - 40, box.Y + 8, 32, 32};
    a->FocusRadius = 8;
    if (out.overlay) {
      a->Name = l.t("win_notice_collapse");
      a->Click = [&slot] { (void)slot.foldNotice(); };  // the button is there only while unfolded
    } else {
      a->Name = l.f("a11y_close_card", {n.title});
      a->Click = [&slot, key] { slot.dismissNotice(key); };
    }
    a->Paint = [r = a->rect](Canvas& c, bool hot, bool pressed) {
      const tokens& t = tok();
      if (hot || pressed) c.RRect(r.X, r.Y, r.W, r.H, 8, t.ink, pressed ? 0.1 : 0.06);
      iconC(c, "dismiss", hot || pressed ? t.tp : t.ts, r.X + 16, r.Y + 16, 16, 1);
    };
    out.closeBtn = noticeFaded(slot, a);
    areas.push_back(a);
  }
  // Copied before the backdrop goes in, so out.areas holds the card's own areas alone.
  out.areas = areas;
  if (out.overlay) {
    auto backdrop = std::make_shared<windowsui::Area>();
    backdrop->rect = {0, 0, in.W, g.rowY + 200};
    backdrop->Down = [&slot, box](int x, int y) {
      if (x >= box.X && x < box.X + box.W && y >= box.Y && y < box.Y + box.H) return;
      (void)slot.foldNotice();  // folds the card shown
    };
    areas.insert(areas.begin(), backdrop);
  }
  return areas;
}

}  // namespace numir::app
