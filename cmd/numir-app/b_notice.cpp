#include "cmd/numir-app/b_notice.h"

#include <algorithm>
#include <cctype>

#include "cmd/numir-app/b_calm.h"
#include "internal/winart/winart.h"

namespace numir::app {

namespace {
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

double secondsSince(base::MonoTime now, base::MonoTime then) { return (now - then).Seconds(); }
}  // namespace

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
  std::string live = sv.live ? lowerASCII(sv.live->country) : std::string();
  if (sel.empty() || live.empty() || lowerASCII(pl.liveCountry) != live || sel == live) return std::nullopt;
  bool fb = pl.state == "fallback";
  std::vector<Arg> args{winart::Name(sel, ru), winart::NameVia(live, ru)};
  noticeView n;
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
    n.title = l.nb(trimSpace(l.ru() ? c.titleRu : c.titleEn));
    n.body = l.nb(trimSpace(l.ru() ? c.bodyRu : c.bodyEn));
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
    if (!n.title.empty() || !n.body.empty()) card = std::move(n);
    break;
  }
  if (card && card->tone != "info") return card;
  if (auto place = placeNoticeFor(l, st); place && !dismissed.contains(place->key)) return place;
  if (card) return card;
  if (upd.phase == "available" && !upd.version.empty()) {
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

void noticeSlot::stop() {
  alive_.reset();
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

noticeOpt noticeSlot::wantNotice(const view& v, bKind kind) {
  if (!v.reachable) return std::nullopt;
  if (kind != kKindOff && kind != kKindConnected && kind != kKindConnecting && kind != kKindHeld) return std::nullopt;
  updSnap upd = p_.updater ? p_.updater() : updSnap{};
  readDismissed();
  std::set<std::string, std::less<>> set(dismissed_.begin(), dismissed_.end());
  return noticeFor(lang(v.l), set, upd, kind == kKindOff, v.st);
}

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
      p_.post([this, alive, selected] {
        if (alive.expired()) return;
        if (followed_from_ == selected) followed_from_.clear();
      });
    }
    if (p_.postStatus) p_.postStatus();
  });
}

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

bool noticeSlot::noticeShown() const { return cur_ && rect_.W > 0 && p_.homeShown && p_.homeShown(); }

double noticeSlot::noticeAlpha() {
  if (p_.reduceMotion && p_.reduceMotion()) return 1;
  base::MonoTime now = clock_.Monotonic();
  auto clamp = [](double x) { return std::clamp(x, 0.0, 1.0); };
  if (out_at_) return 1 - clamp(easeOut(clamp(secondsSince(now, *out_at_) / kNoticeOut.Seconds())));
  return clamp(easeOut(clamp(secondsSince(now, in_at_) / kNoticeIn.Seconds())));
}

bool noticeSlot::noticeFading() {
  if (p_.reduceMotion && p_.reduceMotion()) return false;
  if (!cur_ || rect_.W <= 0 || !(p_.homeShown && p_.homeShown())) return false;
  if (out_at_) return true;
  base::Duration since = clock_.Monotonic() - in_at_;
  return since >= base::Duration(0) && since < kNoticeFading;
}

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

void noticeSlot::dismissNotice(const std::string& key) {
  unfolded_.clear();
  readDismissed();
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
