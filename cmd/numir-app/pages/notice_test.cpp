#include "cmd/numir-app/pages/notice.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace numir::app {
namespace notice_test {

using windowsipc::NoticeCard;
using windowsipc::Status;

NoticeCard card(std::string key, std::string severity, bool dismissible, std::string title = "Title",
                std::string action = "") {
  NoticeCard c;
  c.key = std::move(key);
  c.severity = std::move(severity);
  c.dismissible = dismissible;
  c.titleEn = std::move(title);
  c.titleRu = "Заголовок";
  c.bodyEn = "  body\n";
  c.action = std::move(action);
  return c;
}

// No text in English: a blank title and body.
NoticeCard blank(std::string key, std::string severity) {
  NoticeCard c = card(std::move(key), std::move(severity), true, " \t");
  c.bodyEn = "\n";
  return c;
}

windowsipc::ServerLocation loc(std::string id, std::string country, int64_t n) {
  windowsipc::ServerLocation l;
  l.id = std::move(id);
  l.country = std::move(country);
  l.n = n;
  l.available = true;
  return l;
}

// Germany chosen, the tunnel running through the Netherlands.
Status placeProblem(std::string state = "fallback", std::string live = "NL") {
  Status st;
  windowsipc::ServersStatus sv;
  sv.locations = {loc("de-1", "de", 1), loc("nl-1", "nl", 1)};
  sv.selected = "de-1";
  windowsipc::ServerPlace lp;
  lp.country = live;
  lp.n = 1;
  sv.live = lp;
  windowsipc::PlaceState ps;
  ps.state = std::move(state);
  ps.placeId = "de-1";
  ps.liveCountry = live;
  sv.place = ps;
  st.servers = sv;
  return st;
}

TEST(NoticeChoice, OrderOfTheKinds) {
  lang en("en");
  updSnap upd{"available", "2.1.0", 20100};
  struct Case {
    std::string name;
    std::vector<NoticeCard> cards;
    bool clock_bad, place;
    std::set<std::string, std::less<>> dismissed;
    updSnap upd;
    std::string want_key;  // "" for none
  } cases[] = {
      {"the clock before all", {card("w", "warning", true)}, true, true, {}, upd, "local:clock"},
      {"a dismissed card is skipped", {card("a", "info", true), card("b", "info", true)}, false, false, {"a"}, upd, "b"},
      {"a card that cannot be closed is never skipped", {card("a", "info", false), card("b", "info", true)}, false,
       false, {"a"}, upd, "a"},
      {"an empty card ends the walk", {blank("a", "info"), card("b", "warning", true)}, false, false, {},
       upd, "update:20100"},
      {"an empty card leaves the place notice", {blank("a", "warning")}, false, true, {}, upd,
       "local:place:de:nl"},
      {"a warning before the place", {card("w", "warning", true)}, false, true, {}, upd, "w"},
      {"a critical card before the place", {card("c", "critical", false)}, false, true, {}, upd, "c"},
      {"the place before an info card", {card("i", "info", true)}, false, true, {}, upd, "local:place:de:nl"},
      {"a dismissed place gives the info card", {card("i", "info", true)}, false, true, {"local:place:de:nl"}, upd,
       "i"},
      {"an info card before the update", {card("i", "other", true)}, false, false, {}, upd, "i"},
      {"the update alone", {}, false, false, {}, upd, "update:20100"},
      {"a dismissed update", {}, false, false, {"update:20100"}, upd, ""},
      {"an update without a version", {}, false, false, {}, {"available", "", 5}, ""},
      {"nothing", {}, false, false, {}, {"none", "2.1.0", 1}, ""},
  };
  for (const auto& c : cases) {
    Status st = c.place ? placeProblem() : Status{};
    st.notices = c.cards;
    if (c.clock_bad) st.clock = windowsipc::ClockState{true, 600};
    auto n = noticeFor(en, c.dismissed, c.upd, false, st);
    EXPECT_EQ(keyOf(n), c.want_key) << c.name;
    if (c.want_key == "local:clock") {
      EXPECT_FALSE(n->closable);
      EXPECT_EQ(n->action, "clock");
      EXPECT_EQ(n->title, en.t("win_clock_title"));
    }
  }
}

TEST(NoticeChoice, FieldsOfEachKind) {
  lang en("en"), ru("ru");
  Status st;
  st.notices = {card("k", "warning", true, " Title ", "servers")};
  auto n = noticeFor(en, {}, {}, false, st);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, "Title");
  EXPECT_EQ(n->body, "body");
  EXPECT_EQ(n->tone, "warning");
  EXPECT_EQ(n->action, "servers");
  EXPECT_EQ(n->link, en.t("win_notice_servers"));
  EXPECT_TRUE(n->closable);
  EXPECT_EQ(noticeFor(ru, {}, {}, false, st)->title, "Заголовок");
  using namespace std::string_literals;
  EXPECT_EQ(sig(n), "k\0Title\0\0body\0"s + n->link + "\0true"s);
  EXPECT_EQ(sig(std::nullopt), "");

  auto upd = noticeFor(en, {}, {"available", "2.1.0", 7}, true, Status{});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->body, en.f("win_update_card_body_off", {std::string("2.1.0")}));
  EXPECT_EQ(upd->action, "install");

  auto place = placeNoticeFor(en, placeProblem("unavailable"));
  ASSERT_TRUE(place);
  EXPECT_EQ(place->key, "local:place:de:nl");
  EXPECT_EQ(place->action, "auto");
  EXPECT_EQ(place->link, en.t("b_use_auto"));
  EXPECT_FALSE(place->shortTitle.empty());
  EXPECT_TRUE(place->unfolds());
  EXPECT_FALSE(placeNoticeFor(en, placeProblem("fallback", "de"))) << "the live country is the chosen one";
  EXPECT_FALSE(placeNoticeFor(en, placeProblem("other")));

  Status gone = placeProblem("");
  gone.servers->locations = {loc("nl-1", "nl", 1)};
  gone.servers->place->placeCountry = "de";
  auto g = placeNoticeFor(en, gone);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->key, "local:place-gone:de");
  EXPECT_TRUE(g->action.empty());
}

// A window thread of its own: posted closures wait until the test runs them.
struct fakeApp {
  base::ManualClock clock;
  bool reduce = false, shown = true;
  int refreshes = 0, focus = 0;
  std::vector<std::string> saved;
  std::vector<std::string> stored;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  std::vector<windowsipc::Request> calls;
  int status_posts = 0;
  // What the pipe answers: v 0 is a failed exchange.
  windowsipc::Response answer;

  noticePorts ports() {
    noticePorts p;
    p.loadDismissed = [this] { return stored; };
    p.saveDismissed = [this](const std::vector<std::string>& l) { saved = l; };
    p.reduceMotion = [this] { return reduce; };
    p.homeShown = [this] { return shown; };
    p.refreshLayout = [this] { ++refreshes; };
    p.focusMain = [this] { ++focus; };
    p.call = [this](const base::Context&, const windowsipc::Request& r) {
      std::lock_guard l(mu);
      calls.push_back(r);
      return answer;
    };
    p.post = [this](std::function<void()> fn) {
      std::lock_guard l(mu);
      posted.push_back(std::move(fn));
      cv.notify_all();
      return true;
    };
    p.postStatus = [this] {
      std::lock_guard l(mu);
      ++status_posts;
      cv.notify_all();
    };
    return p;
  }
  // Waits for the follow task's status post, then runs what it posted before it.
  // False when the task did not post in time.
  bool drain(int posts) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return status_posts >= posts; })) return false;
    auto q = std::move(posted);
    posted.clear();
    l.unlock();
    for (auto& f : q) f();
    return true;
  }
};

view viewOf(Status st) {
  view v;
  v.st = std::move(st);
  v.reachable = true;
  v.l = "en";
  return v;
}

TEST(NoticeSlot, FadesRunOnTheMonotonicClock) {
  fakeApp app;
  noticeSlot slot(app.clock, app.ports());
  slot.setRect({600, 100, 300, 80});
  Status a;
  a.notices = {card("a", "info", true)};
  slot.noticeSync(viewOf(a), kKindOff);
  ASSERT_EQ(keyOf(slot.current()), "a");
  EXPECT_DOUBLE_EQ(slot.noticeAlpha(), 0);
  // The user sets the clock back an hour while the card fades in.
  app.clock.SetWall(app.clock.Now().Add(-base::Hour));
  app.clock.Advance(100 * base::Millisecond);
  EXPECT_GT(slot.noticeAlpha(), 0.5);
  EXPECT_LT(slot.noticeAlpha(), 1);
  app.clock.Advance(100 * base::Millisecond);
  EXPECT_DOUBLE_EQ(slot.noticeAlpha(), 1);
  EXPECT_TRUE(slot.noticeFading()) << "frames go on for 0.25 s";
  EXPECT_EQ(slot.noticeFrame({{0, 0, 5, 5}}, true).size(), 2u);
  app.clock.Advance(50 * base::Millisecond);
  EXPECT_FALSE(slot.noticeFading());

  // Another key: the shown card fades out first, then the next comes.
  Status b;
  b.notices = {card("b", "info", true)};
  slot.noticeSync(viewOf(b), kKindOff);
  EXPECT_TRUE(slot.fadingOut());
  app.clock.SetWall(app.clock.Now().Add(base::Hour));
  app.clock.Advance(100 * base::Millisecond);
  slot.noticeSync(viewOf(b), kKindOff);
  EXPECT_EQ(keyOf(slot.current()), "a") << "still fading out";
  EXPECT_TRUE(slot.noticeFrame({}, false) == std::vector<windowsui::Rect>{slot.rect()});
  app.clock.SetWall(app.clock.Now().Add(-2 * base::Hour));
  app.clock.Advance(50 * base::Millisecond);
  EXPECT_TRUE(slot.noticeFrame({{0, 0, 5, 5}}, false).empty()) << "a scene at rest drops its rectangles";
  EXPECT_EQ(app.refreshes, 1);
  slot.noticeSync(viewOf(b), kKindOff);
  EXPECT_EQ(keyOf(slot.current()), "b");
  EXPECT_FALSE(slot.fadingOut());
}

TEST(NoticeSlot, ChangesWithoutAFade) {
  fakeApp app;
  noticeSlot slot(app.clock, app.ports());
  slot.setRect({600, 100, 300, 80});
  Status a;
  a.notices = {card("a", "info", true)};
  slot.noticeSync(viewOf(a), kKindOff);
  app.clock.Advance(base::Second);
  // The same key with new texts replaces the record in place.
  a.notices[0].titleEn = "New";
  slot.noticeSync(viewOf(a), kKindOff);
  EXPECT_EQ(slot.current()->title, "New");
  EXPECT_FALSE(slot.fadingOut());
  EXPECT_DOUBLE_EQ(slot.noticeAlpha(), 1);
  // Another screen: a new key comes at once.
  app.shown = false;
  Status b;
  b.notices = {card("b", "info", true)};
  slot.noticeSync(viewOf(b), kKindOff);
  EXPECT_EQ(keyOf(slot.current()), "b");
  // Reduced motion: at once, and always opaque.
  app.shown = true;
  app.reduce = true;
  slot.noticeSync(viewOf(a), kKindOff);
  EXPECT_EQ(keyOf(slot.current()), "a");
  EXPECT_DOUBLE_EQ(slot.noticeAlpha(), 1);
  EXPECT_FALSE(slot.noticeFading());
  // Unreachable, or an update that must be installed: no notice.
  view down = viewOf(a);
  down.reachable = false;
  slot.noticeSync(down, kKindOff);
  EXPECT_FALSE(slot.current());
  slot.noticeSync(viewOf(a), kKindUpdate);
  EXPECT_FALSE(slot.current());
}

TEST(NoticeSlot, DismissalsKeepTheLastFifty) {
  fakeApp app;
  for (int i = 0; i < 50; ++i) app.stored.push_back("k" + std::to_string(i));
  noticeSlot slot(app.clock, app.ports());
  slot.setRect({600, 100, 300, 80});
  Status st;
  st.notices = {card("new", "info", true)};
  slot.noticeSync(viewOf(st), kKindOff);
  app.clock.Advance(base::Second);
  slot.dismissNotice("new");
  ASSERT_EQ(app.saved.size(), 50u);
  EXPECT_EQ(app.saved.front(), "k1");
  EXPECT_EQ(app.saved.back(), "new");
  EXPECT_TRUE(slot.fadingOut()) << "a shown card fades out";
  EXPECT_EQ(app.focus, 1);
  slot.dismissNotice("k5");
  EXPECT_EQ(app.saved.size(), 50u);
  EXPECT_EQ(app.saved.back(), "k5");
  EXPECT_EQ(app.saved[size_t(0)], "k1");
  EXPECT_EQ(std::count(app.saved.begin(), app.saved.end(), "k5"), 1);
  // After the fade the dismissed card is not chosen again; focus goes to the main button.
  app.clock.Advance(200 * base::Millisecond);
  slot.noticeFrame({}, true);
  EXPECT_EQ(app.focus, 3);
  slot.noticeSync(viewOf(st), kKindOff);
  EXPECT_FALSE(slot.current());
}

TEST(NoticeSlot, UnfoldedUntilFoldedOrTheNoticeOrSceneChanges) {
  fakeApp app;
  noticePorts ports = app.ports();
  std::string scene = "0de";
  int action_focus = 0, title_focus = 0;
  ports.sceneKeyNow = [&] { return scene; };
  ports.focusCardAction = [&] { ++action_focus; };
  ports.focusCardTitle = [&] { ++title_focus; };
  noticeSlot slot(app.clock, ports);
  EXPECT_FALSE(slot.foldNotice()) << "nothing unfolded";
  Status st = placeProblem();
  slot.noticeSync(viewOf(st), kKindOff);
  ASSERT_EQ(keyOf(slot.current()), "local:place:de:nl");
  slot.unfoldNotice("local:place:de:nl");
  EXPECT_EQ(action_focus, 1);
  EXPECT_EQ(sceneKey(kKindOff, st), "0de");
  slot.noticeSync(viewOf(st), kKindOff);
  EXPECT_EQ(slot.unfolded(), "local:place:de:nl") << "the same notice and scene";
  EXPECT_TRUE(slot.foldNotice());
  EXPECT_EQ(title_focus, 1);
  EXPECT_EQ(app.refreshes, 2);
  EXPECT_FALSE(slot.foldNotice());

  slot.unfoldNotice("local:place:de:nl");
  slot.noticeSync(viewOf(st), kKindConnected);
  EXPECT_EQ(slot.unfolded(), "") << "another scene folds the card";
  slot.unfoldNotice("local:place:de:nl");
  slot.noticeSync(viewOf(Status{}), kKindOff);
  EXPECT_EQ(slot.unfolded(), "") << "another notice folds the card";
  slot.unfoldNotice("local:place:de:nl");
  slot.dismissNotice("local:place:de:nl");
  EXPECT_EQ(slot.unfolded(), "") << "a dismissal folds the card";
}

// Germany's location de-1 has gone; de-2 of the same country is listed.
Status followed() {
  Status st;
  windowsipc::ServersStatus sv;
  sv.locations = {loc("de-2", "de", 2), loc("nl-1", "nl", 1)};
  sv.selected = "de-1";
  windowsipc::PlaceState ps;
  ps.placeId = "de-1";
  ps.placeCountry = "de";
  sv.place = ps;
  st.servers = sv;
  return st;
}

TEST(NoticeSlot, AFollowThatFailedIsTriedAgain) {
  struct Case {
    std::string name;
    int64_t answer_v;
    bool ok;
    size_t calls_after_next_status;
  } cases[] = {
      {"an answer", 1, true, 1},
      {"a refusal is an answer", 1, false, 1},
      {"no answer", 0, false, 2},
  };
  for (const auto& c : cases) {
    fakeApp app;
    app.answer.v = c.answer_v;
    app.answer.ok = c.ok;
    noticeSlot slot(app.clock, app.ports());
    slot.noticeSync(viewOf(followed()), kKindOff);
    EXPECT_FALSE(slot.current()) << c.name << ": a location of the country is still there";
    EXPECT_EQ(slot.followedFrom(), "de-1") << c.name;
    ASSERT_TRUE(app.drain(1)) << c.name;
    slot.noticeSync(viewOf(followed()), kKindOff);
    if (c.calls_after_next_status > 1) {
      EXPECT_TRUE(app.drain(2)) << c.name << ": the follow was not sent again";
    }
    slot.stop();
    std::lock_guard l(app.mu);
    ASSERT_EQ(app.calls.size(), c.calls_after_next_status) << c.name;
    EXPECT_EQ(app.calls[0].op, "server-select");
    EXPECT_EQ(app.calls[0].server, "de-2");
    EXPECT_EQ(app.calls[0].reason, "выбранный сервер страны сменился");
  }
}

}  // namespace notice_test
}  // namespace numir::app
