/*
 * Checks the tray model through its public functions, with statuses built by small helpers and a
 * fixed clock. The mode tests compare icon, tip and menu ids for one status at a time. The balloon
 * tests play a sequence of statuses through RunNotices, which hands each step the memory of the
 * step before, so the order and the seconds between steps are part of each case. Expected country
 * names mostly come from winart::Name, the same source the model uses.
 */
#include "cmd/numir-app/tray/tray_model.h"

#include <gtest/gtest.h>

#include "internal/winart/winart.h"

namespace numir::app {
namespace tray_model_test {

using windowsipc::Status;

Status phase(std::string p) {
  Status st;
  st.phase = std::move(p);
  return st;
}

// Adds a carry record with only its state set; the session start and last proof keep their
// defaults, so no earlier proof is on record.
Status carry(std::string p, std::string carry_state) {
  Status st = phase(std::move(p));
  st.carry.emplace();
  st.carry->state = std::move(carry_state);
  return st;
}

// Leaves carry unset, and the model shows such a connected status as on. A session start of 0
// leaves the clock out.
Status connectedIn(std::string country, int64_t session_start_ms) {
  Status st = phase("connected");
  st.servers.emplace();
  st.servers->live = windowsipc::ServerPlace{std::move(country), 3};
  st.sessionStartUnixMs = session_start_ms;
  return st;
}

constexpr int64_t kStartMs = 1767225600000;  // 2026-01-01 00:00:00 UTC
// 3725 seconds after the start, so a session begun at kStartMs reads 01:02:05, with a different
// number in each field.
const base::Time kNow = base::Time::FromUnixMilli(kStartMs + (3600 + 2 * 60 + 5) * 1000);

// Flattens a menu to ids so that one comparison covers its order, its separators and the absence
// of extra items.
std::vector<int> ids(const std::vector<windowsui::MenuItem>& items) {
  std::vector<int> out;
  for (const auto& i : items) out.push_back(i.Separator ? -1 : i.ID);
  return out;
}

TEST(TrayModel, ModesTipsAndMenus) {
  Status desired = phase("disconnected");
  // The phase is the same as in the plain "off" case; this flag alone turns off into connecting
  // and adds the note to Quit.
  desired.desiredOn = true;
  std::string de_ru = winart::Name("de", true);
  struct Case {
    std::string name;
    bool reachable;
    Status st;
    std::string l;
    int icon;
    trayMode mode;
    std::string tip;
    std::vector<int> menu;  // ids, -1 a separator
    std::string quit;
  } cases[] = {
      {"no service", false, connectedIn("de", kStartMs), "en", windowsui::kTrayWarning, trayMode::noService,
       "NUMIR · the service is not answering", {0, -1, 1, -1, 4}, "Quit"},
      {"off", true, phase("disconnected"), "en", windowsui::kTrayOff, trayMode::off,
       "NUMIR · off\nyour internet goes direct", {0, 0, -1, 2, 8, 1, -1, 4}, "Quit"},
      {"off but wanted on", true, desired, "en", windowsui::kTrayRing, trayMode::going,
       "NUMIR · connecting\nfinding a path for this network", {0, 0, -1, 3, 8, 1, -1, 4},
       "Quit\tNUMIR stays on"},
      {"building", true, phase("connecting"), "ru", windowsui::kTrayRing, trayMode::going,
       "NUMIR · подключение\nищем путь для этой сети", {0, 0, -1, 3, 8, 1, -1, 4}, "Выйти"},
      {"not tested", true, carry("connected", "not_tested"), "en", windowsui::kTrayRing, trayMode::going,
       "NUMIR · protection is on\ncould not check the internet", {0, 0, -1, 3, 5, 8, 1, -1, 4}, "Quit"},
      {"on in Germany", true, connectedIn("de", kStartMs), "ru", windowsui::kTrayDot, trayMode::on,
       "NUMIR · подключён\n" + de_ru, {0, 0, -1, 3, 8, 1, -1, 4}, "Выйти"},
      {"on, a 3-letter country", true, connectedIn("deu", kStartMs), "en", windowsui::kTrayDot, trayMode::on,
       "NUMIR · connected", {0, 0, -1, 3, 8, 1, -1, 4}, "Quit"},
      {"on, no session", true, connectedIn("xx", 0), "en", windowsui::kTrayDot, trayMode::on, "NUMIR · connected\nXX",
       {0, 0, -1, 3, 8, 1, -1, 4}, "Quit"},
      {"unproven", true, carry("connected", "unproven"), "en", windowsui::kTrayWarning, trayMode::held,
       "NUMIR · internet not confirmed\nprotection is on", {0, 0, -1, 5, 3, 8, 1, -1, 4}, "Quit"},
      {"stalled", true, phase("error"), "en", windowsui::kTrayWarning, trayMode::held,
       "NUMIR · cannot connect\nprotection has stopped your internet", {0, 0, -1, 5, 3, 8, 1, -1, 4}, "Quit"},
      {"recovering", true, phase("recovering"), "en", windowsui::kTrayWarning, trayMode::held,
       "NUMIR · cannot connect\nprotection has stopped your internet", {0, 0, -1, 5, 3, 8, 1, -1, 4}, "Quit"},
  };
  for (const auto& c : cases) {
    lang l(c.l);
    // The model is built once and passed to both the tip and the menu, as they must agree on the
    // mode.
    trayModelRec m = trayModel(c.reachable, l, kNow, c.st);
    EXPECT_EQ(m.icon, c.icon) << c.name;
    EXPECT_EQ(m.mode, c.mode) << c.name;
    EXPECT_EQ(trayTip(c.reachable, l, m), c.tip) << c.name;
    auto items = trayMenuItems(l, m, c.st);
    EXPECT_EQ(ids(items), c.menu) << c.name;
    // Relies on Quit being the last item in every mode.
    EXPECT_EQ(items.back().Text, c.quit) << c.name;
    EXPECT_TRUE(items[0].Disabled && items[0].Default) << c.name;
    // The heading must be the model's own title, whatever the mode.
    EXPECT_EQ(items[0].Text, m.title);
  }
}

// Compares the second menu line with the tip: the line carries the clock, the tip does not.
TEST(TrayModel, TheSubLineCarriesThePlaceAndTheSessionClock) {
  lang ru("ru");
  trayModelRec m = trayModel(true, ru, kNow, connectedIn("de", kStartMs));
  EXPECT_EQ(m.sub, winart::Name("de", true) + " · 01:02:05");
  auto items = trayMenuItems(ru, m, connectedIn("de", kStartMs));
  EXPECT_EQ(items[1].Text, m.sub);
  EXPECT_TRUE(items[1].Disabled);
  // Index 3 is the first command: title, sub line and separator come before it.
  EXPECT_EQ(items[3].Text, "Отключить");
  // No place: the clock alone, and the tip is the title alone.
  lang en("en");
  // "deu" is not a two-letter code, so there is no place to put before the clock.
  trayModelRec bare = trayModel(true, en, kNow, connectedIn("deu", kStartMs));
  EXPECT_EQ(bare.sub, "01:02:05");
  EXPECT_EQ(trayTip(true, en, bare), "NUMIR · connected");
}

TEST(TrayModel, TheRouteIsTheSelectedPlacesCountryOrAuto) {
  Status st = phase("connected");
  st.servers.emplace();
  // Three locations cover a usable code, a three-letter code and a second usable one, so that
  // picking l3 proves the search goes past the first entry.
  st.servers->locations = {{"l1", "fr", 1, true}, {"l2", "nld", 2, true}, {"l3", "de", 3, true}};
  lang en("en");
  struct Case {
    std::string selected, want;
  } cases[] = {
      {"", "Auto"},
      {"l3", winart::Name("de", false)},
      {"l2", "Auto"},       // not a two-letter code
      {"gone", "Auto"},     // no such location
  };
  for (const auto& c : cases) {
    st.servers->selected = c.selected;
    EXPECT_EQ(routeName(en, st), c.want) << c.selected;
  }
  st.servers->selected = "l1";
  auto items = trayMenuFor(true, en, kNow, st);
  // Looks the item up by id because its position shifts with the number of commands above it.
  auto route = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.ID == kMenuRoute; });
  // Stops the test here if the item is absent, since the next line dereferences the iterator.
  ASSERT_NE(route, items.end());
  EXPECT_EQ(route->Text, "Path\t" + winart::Name("fr", false));
}

// Statuses in order, each judged against the memory the last one left.
struct NoticeStep {
  std::string name;
  int after_s;  // seconds since the step before
  Status st;
  bool visible;
  std::vector<std::string> titles;
  bool reachable = true;
};

// Starts from an empty memory, so the first reachable step cannot raise a balloon. after_s is
// added before the step is judged, which makes times cumulative: steps of 1, 9 and 1 put the third
// 10 seconds after the first.
void RunNotices(const std::vector<NoticeStep>& steps, const std::string& l = "en") {
  lang lg(l);
  noticeMemo memo;
  base::Time now = base::Time::FromUnixMilli(kStartMs).WithOffset(3 * 3600);
  for (const auto& s : steps) {
    now = now.Add(s.after_s * base::Second);
    auto [balloons, next] = decideNotices(s.reachable, s.visible, lg, now, memo, s.st);
    std::vector<std::string> titles;
    for (const auto& b : balloons) titles.push_back(b.title);
    // Compares whole lists, so an empty expectation means that no balloon may appear. Only titles
    // are compared here.
    EXPECT_EQ(titles, s.titles) << s.name;
    // An unreachable step must return the memory exactly as it was given.
    if (!s.reachable) EXPECT_EQ(next, memo) << s.name;
    memo = next;
  }
}

// Sets the server number as well as the country, because both make up the remembered "de/1"; a
// change in either counts as another server.
Status liveOn(std::string country, int64_t n) {
  Status st = connectedIn(std::move(country), kStartMs);
  st.servers->live->n = n;
  return st;
}

// The held balloon comes exactly 10 seconds after trouble begins, even with the window visible,
// and once only. The return to de/1 is announced although the server is the same, because the
// trouble had been shown.
TEST(Balloons, TroubleAndTheWayBack) {
  std::string de = winart::Name("de", false);
  RunNotices({
      {"the first status only fills the memory", 0, liveOn("de", 1), false, {}},
      {"trouble begins", 1, phase("recovering"), false, {}},
      {"not yet 10 s", 9, phase("recovering"), false, {}},
      {"10 s of trouble", 1, phase("recovering"), true, {"NUMIR cannot connect"}},
      {"no second one", 30, phase("recovering"), false, {}},
      {"the service goes away: nothing, nothing forgotten", 1, phase("recovering"), false, {}, false},
      {"back on the same server, hidden", 1, liveOn("de", 1), false, {"Your internet goes through " + de}},
      {"steady", 5, liveOn("de", 1), false, {}},
  });
}

// Recoveries here last 3 seconds, too short for a held balloon, so only the server matters. The
// first path balloon goes out at second 8. The change at 68 is too soon, the one at 668 meets a
// visible window, and the one at 669 is 661 seconds after the first balloon and goes out.
TEST(Balloons, ARecoveryOnAnotherServerIsAPathChangeAtMostEveryTenMinutes) {
  RunNotices({
      {"on", 0, liveOn("de", 1), false, {}},
      {"a short recovery", 1, phase("recovering"), false, {}},
      {"back on the same server", 3, liveOn("de", 1), false, {}},
      {"a recovery", 1, phase("recovering"), false, {}},
      {"back elsewhere", 3, liveOn("de", 2), false, {"NUMIR changed the path"}},
      {"again elsewhere, too soon", 60, liveOn("de", 3), false, {}},
      {"visible: none", 600, liveOn("de", 4), true, {}},
      {"hidden, ten minutes on", 1, liveOn("de", 5), false, {"NUMIR changed the path"}},
  });
}

// The unproven status has phase connected but is remembered as unproved, so the proof 5 seconds
// later reads as a new connection. In the second half the connection comes up behind a visible
// window and is not announced, while 10 seconds of unproven trouble are.
TEST(Balloons, UnprovenThenProvenCountsAsConnecting) {
  Status unproven = carry("connected", "unproven");
  Status off = phase("disconnected");
  RunNotices({
      {"off", 0, off, false, {}},
      {"connected but not proven", 1, unproven, false, {}},
      {"proven within 10 s, hidden", 5, liveOn("de", 1), false, {"Your internet goes through Germany"}},
      {"off again", 5, off, false, {}},
      {"on while visible: none", 5, liveOn("de", 1), true, {}},
      {"an unproven trouble of 10 s", 1, unproven, true, {}},
      {"shown while visible", 10, unproven, true, {"Connected, internet not confirmed"}},
  });
}

TEST(Balloons, TheConnectedBalloonInRussianAndTheLocalClock) {
  lang ru("ru");
  noticeMemo memo;
  // Without seen the call would only fill the memory; the disconnected phase then makes the live
  // status a fresh connection.
  memo.seen = true;
  memo.phase = "disconnected";
  // 09:05 UTC with an offset of three hours, so the body must show 12:05, the hour of the clock it
  // was given.
  base::Time now = base::Time::FromUnixMilli(kStartMs + (9 * 3600 + 5 * 60) * 1000).WithOffset(3 * 3600);
  auto [balloons, next] = decideNotices(true, false, ru, now, memo, liveOn("de", 1));
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].title, "Интернет идёт через " + ruAcc(winart::Name("de", true)));
  EXPECT_EQ(balloons[0].body, "Подключено в 12:05.");
  EXPECT_EQ(next.live, "de/1");
  // Without a live country the title does not name one.
  auto [any, _] = decideNotices(true, false, ru, now, memo, phase("connected"));
  // The same memory serves again, since decideNotices takes it as const and returns the new one
  // separately.
  ASSERT_EQ(any.size(), 1u);
  EXPECT_EQ(any[0].title, "NUMIR подключён");
}

// Covers each ending that ruAcc changes and the words it must leave alone. The double space in the
// Emirates case comes out single, and an empty name stays empty.
TEST(TrayModel, RussianAccusativeWordByWord) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Южная Корея", "Южную Корею"},
      {"Российская Федерация", "Российскую Федерацию"},
      {"Франция", "Францию"},
      {"Швеция", "Швецию"},
      {"Турция", "Турцию"},
      {"Канада", "Канаду"},
      {"Никарагуа", "Никарагуа"},  // a vowel before the "а": the name does not decline
      {"Самоа", "Самоа"},
      {"Германия", "Германию"},
      {"Нидерланды", "Нидерланды"},
      {"США", "США"},           // a capital А is not an ending
      {"Ба", "Ба"},             // under three code points
      {"Объединённые  Арабские Эмираты", "Объединённые Арабские Эмираты"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ruAcc(c.in), c.want) << c.in;
}

}  // namespace tray_model_test
}  // namespace numir::app
