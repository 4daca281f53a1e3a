#include "cmd/numir-windows-service/place.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "internal/base/testing.h"
#include "internal/iphelper/memtable/memtable.h"
#include "internal/windowsroute/install.h"

namespace numir::service {
void PrintTo(const placeNet& n, std::ostream* os) { *os << n.HasV4 << "/" << n.HasV6 << "/" << n.ID; }
void PrintTo(const placeAnswer& a, std::ostream* os) {
  *os << a.state << "/" << a.placeId << "/" << a.placeCountry << "/" << a.liveCountry << "/" << a.ret << "/" << a.ok;
}
}  // namespace numir::service

namespace place_test {

using namespace numir;
using namespace numir::service;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

ipc::Status St(std::string phase, std::string node = "", int64_t session = 0) {
  ipc::Status s;
  s.phase = std::move(phase);
  s.node = std::move(node);
  s.sessionStartUnixMs = session;
  return s;
}

constexpr std::string_view kFallback =
    R"({"state":"fallback","placeId":"de-1","placeCountry":"DE","liveCountry":"NL","checking":true})";

// The flow over a manual clock; the timer's actions are held until the test runs them, and
// every question to the core is recorded with its context.
struct rig {
  base::ManualClock clock;
  std::vector<std::string> lines, reroutes, asked;
  std::vector<std::pair<base::Duration, std::function<void()>>> timers;
  std::string answer{kFallback};
  placeNet net{true, false, "w0123456789abcdef"};
  // What the machine double does inside Reroute.
  std::function<void()> on_reroute;
  placeFlow flow;

  rig() : flow(clock, hooks()) {}
  placeFlow::hooks hooks() {
    placeFlow::hooks h;
    h.core = [this](std::string_view live, std::string_view ctx) {
      asked.push_back(std::string(live) + " " + std::string(ctx));
      return answer;
    };
    h.net = [this] { return net; };
    h.reroute = [this](std::string_view why) {
      if (on_reroute) on_reroute();
      reroutes.emplace_back(why);
    };
    h.later = [this](base::Duration d, std::function<void()> f) { timers.emplace_back(d, std::move(f)); };
    h.log = [this](std::string_view l) { lines.emplace_back(l); };
    return h;
  }
  void runTimers() {
    auto t = std::move(timers);
    timers.clear();
    for (auto& [d, f] : t) f();
  }
};

TEST(RerouteGate, OneMoveAtOncePerTenSecondsAndOnePutOff) {
  base::Time t0 = base::Time::FromUnix(1767225600);
  rerouteGate g;
  auto v = g.ask(t0);
  EXPECT_TRUE(v.allowed);
  v = g.ask(t0.Add(3 * base::Second));
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, 7 * base::Second);
  EXPECT_TRUE(g.pending);
  v = g.ask(t0.Add(5 * base::Second));
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, base::Duration()) << "one put-off move is scheduled already";

  EXPECT_TRUE(g.fire(t0.Add(10 * base::Second)));
  EXPECT_FALSE(g.fire(t0.Add(11 * base::Second))) << "fired once";
  v = g.ask(t0.Add(15 * base::Second));
  EXPECT_FALSE(v.allowed) << "the fired move counts as the last";
  EXPECT_EQ(v.wait, 5 * base::Second);

  // A clock set back before the last move allows at once and drops the put-off move.
  v = g.ask(t0.Add(2 * base::Second));
  EXPECT_TRUE(v.allowed);
  EXPECT_FALSE(g.pending);
  EXPECT_FALSE(g.ask(t0.Add(11 * base::Second)).allowed);
  g.cancel();
  EXPECT_TRUE(g.ask(t0.Add(12 * base::Second)).allowed) << "exactly 10 s after the last";
}

// Connected away from the chosen place: the first choice moves at once, the second 3 s later
// is put off and made 7 s later, and a third inside those 7 s schedules nothing new.
TEST(PlaceFlow, ChoicesInsideTheTenSecondsArePutOffOnce) {
  rig r;
  ipc::Status conn = St("connected", "n-nl", 1000);
  (void)r.flow.observe(conn);
  r.flow.chose("de-1", conn);
  EXPECT_THAT(r.reroutes, ElementsAre("de-1"));
  r.clock.Advance(3 * base::Second);
  r.flow.chose("fr-1", conn);
  ASSERT_EQ(r.timers.size(), 1u);
  EXPECT_EQ(r.timers[0].first, 7 * base::Second);
  r.clock.Advance(2 * base::Second);
  r.flow.chose("it-1", conn);
  EXPECT_EQ(r.timers.size(), 1u);
  EXPECT_THAT(r.reroutes, ElementsAre("de-1"));
  r.clock.Advance(5 * base::Second);
  r.runTimers();
  EXPECT_THAT(r.reroutes, ElementsAre("de-1", "the last choice, put off by the 10-s limit"));
  r.runTimers();
  EXPECT_EQ(r.reroutes.size(), 2u);
}

// Choices that make no move, each after a put-off move was scheduled: the timer then does
// nothing for those that cancel it.
TEST(PlaceFlow, ChoicesThatMakeNoMove) {
  struct tc {
    std::string name;
    ipc::Status status;
    std::string server;
    std::string answer;
    std::string line;    // the last log line
    bool cancels;        // the put-off move is dropped
  } cases[] = {
      {"off", St("disconnected"), "fr-1", std::string(kFallback),
       "place: NUMIR is off; the choice is stored for the next connect", true},
      {"auto while connected", St("connected", "n-nl", 1000), "auto", R"({"state":"auto"})",
       "place: the choice is kept; the live path already serves it (auto)", true},
      {"home while connected", St("connected", "n-nl", 1000), "nl-1", R"({"state":"home","placeId":"nl-1"})",
       "place: the choice is kept; the live path already serves it (home)", true},
      {"moving and put off", St("connecting", "n-x"), "fr-1", std::string(kFallback), "", false},
  };
  for (const auto& c : cases) {
    rig r;
    ipc::Status conn = St("connected", "n-nl", 1000);
    (void)r.flow.observe(conn);
    r.flow.chose("de-1", conn);
    r.clock.Advance(3 * base::Second);
    r.flow.chose("es-1", conn);  // put off
    ASSERT_EQ(r.timers.size(), 1u) << c.name;
    r.answer = c.answer;
    r.flow.chose(c.server, c.status);
    EXPECT_EQ(r.reroutes.size(), 1u) << c.name;
    EXPECT_EQ(r.lines.empty() ? "" : r.lines.back(), c.line) << c.name;
    r.clock.Advance(7 * base::Second);
    r.runTimers();
    EXPECT_EQ(r.reroutes.size(), c.cancels ? 1u : 2u) << c.name;
  }
}

// A fallback is shown only once a session that began after the latest choice is live; until
// then the place fields come with an empty state.
TEST(PlaceFlow, FallbackShownOnlyForASessionAfterTheChoice) {
  rig r;
  ipc::Status first = St("connected", "n-nl", 1000);
  auto shown = r.flow.observe(first);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, (ipc::PlaceState{"fallback", "de-1", "DE", "NL"}));

  r.flow.chose("de-1", first);
  ASSERT_EQ(r.reroutes.size(), 1u);
  shown = r.flow.observe(first);  // the old session is still live
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, (ipc::PlaceState{"", "de-1", "DE", "NL"}));
  shown = r.flow.observe(St("recovering", "n-de"));
  EXPECT_EQ(shown->state, "");
  shown = r.flow.observe(St("connected", "n-at", 2000));
  EXPECT_EQ(*shown, (ipc::PlaceState{"fallback", "de-1", "DE", "NL"}));

  // "home" shows at once; an answer that is not usable shows nothing.
  r.answer = R"({"state":"home","placeId":"de-1","placeCountry":"DE","liveCountry":"DE"})";
  r.flow.chose("de-2", St("connected", "n-at", 2000));
  EXPECT_EQ(r.flow.observe(St("connected", "n-at", 2000))->state, "home");
  r.answer = "not json";
  EXPECT_FALSE(r.flow.observe(St("connected", "n-de", 2000))) << "a new live node asks again";
  EXPECT_EQ(r.asked.size(), 5u);
}

// The questions and their contexts: a new session or a new live node asks; the same session
// does not; a place that answers again moves the connection.
TEST(PlaceFlow, ObserveAsksOnNewSessionsAndMovesOnReturn) {
  rig r;
  (void)r.flow.observe(St("connected", "n-nl", 1000));
  (void)r.flow.observe(St("connected", "n-nl", 1000));
  (void)r.flow.observe(St("disconnected"));
  r.net = {};
  (void)r.flow.observe(St("connecting", "n-x"));
  EXPECT_THAT(r.asked,
              ElementsAre(R"(n-nl {"facts":{"transport":"other","hasV4":true,"netId":"w0123456789abcdef"},)"
                          R"("netId":"w0123456789abcdef","liveNode":"n-nl","phase":"connected","validated":true})"));
  EXPECT_THAT(r.reroutes, IsEmpty());

  r.answer = R"({"state":"fallback","placeId":"de-1","placeCountry":"DE","return":true})";
  (void)r.flow.observe(St("connected", "n-nl", 3000));
  EXPECT_THAT(r.reroutes, ElementsAre("the chosen place answers again"));
  r.clock.Advance(4 * base::Second);
  (void)r.flow.observe(St("connected", "n-nl2", 3000));
  EXPECT_EQ(r.reroutes.size(), 1u) << "inside the gate";
  ASSERT_EQ(r.timers.size(), 1u);
  r.clock.Advance(6 * base::Second);
  r.runTimers();
  EXPECT_THAT(r.reroutes, ElementsAre("the chosen place answers again", "the last choice, put off by the 10-s limit"));
}

TEST(PlaceFlow, AGonePlaceIsAskedAboutOnce) {
  rig r;
  r.answer = R"({"state":"unavailable","placeId":"de-9","placeCountry":""})";
  ipc::Status off = St("disconnected");
  ipc::ServersStatus view;
  view.selected = "de-9";
  view.locations = {{"nl-1", "NL", 1, true}};
  auto shown = r.flow.observeList(view, off);
  EXPECT_EQ(r.asked.size(), 1u);
  ASSERT_TRUE(shown) << "the new answer is shown";
  EXPECT_EQ(shown->placeId, "de-9");
  (void)r.flow.observeList(view, off);
  EXPECT_EQ(r.asked.size(), 1u) << "once per gone place";

  view.locations.push_back({"de-9", "DE", 1, true});
  (void)r.flow.observeList(view, off);
  view.locations.pop_back();
  (void)r.flow.observeList(view, off);
  EXPECT_EQ(r.asked.size(), 2u) << "the place came back and went again";

  // An answer that already names the place with its country asks nothing.
  r.answer = R"({"state":"unavailable","placeId":"de-8","placeCountry":"DE"})";
  view.selected = "de-7";
  (void)r.flow.observeList(view, off);
  view.selected = "de-8";
  (void)r.flow.observeList(view, off);
  EXPECT_EQ(r.asked.size(), 3u);
  view.selected = "auto";
  (void)r.flow.observeList(view, off);
  view.selected = "de-8";
  (void)r.flow.observeList(view, off);
  EXPECT_EQ(r.asked.size(), 3u);

  r.answer = R"({"error":{"reason":"x"}})";
  view.selected = "de-6";
  EXPECT_FALSE(r.flow.observeList(view, off)) << "a refusal shows nothing";
}

// While connected the ticker asks at most once per 58 s; a return moves the connection.
TEST(PlaceFlow, TickAsksOncePerMinute) {
  rig r;
  ipc::Status conn = St("connected", "n-nl", 1000);
  r.flow.tick(conn);  // the new session asks; the tick itself does not
  EXPECT_EQ(r.asked.size(), 1u);
  r.clock.Advance(57 * base::Second);
  r.flow.tick(conn);
  EXPECT_EQ(r.asked.size(), 1u);
  r.clock.Advance(1 * base::Second);
  r.flow.tick(conn);
  EXPECT_EQ(r.asked.size(), 2u);
  r.flow.tick(St("connecting", "n-x"));
  r.clock.Advance(60 * base::Second);
  r.flow.tick(St("connecting", "n-x"));
  EXPECT_EQ(r.asked.size(), 2u) << "only while connected";

  r.answer = R"({"state":"fallback","placeId":"de-1","return":true})";
  r.clock.Advance(60 * base::Second);
  r.flow.tick(conn);  // a new session: the observation asks and moves; the tick waits
  EXPECT_THAT(r.reroutes, ElementsAre("the chosen place answers again"));
  r.clock.Advance(60 * base::Second);
  r.flow.tick(conn);
  EXPECT_EQ(r.reroutes.size(), 2u);
  EXPECT_EQ(r.asked.size(), 4u);

  // A clock set back does not hold the next question back by as much.
  r.clock.SetWall(r.clock.Now().Add(-base::Hour));
  r.flow.tick(conn);
  EXPECT_EQ(r.asked.size(), 5u);
}

// The flow's lock is free whenever the machine is asked to move: the double takes it from
// another task inside Reroute, as the machine's own locks would be taken against it.
TEST(PlaceFlow, RerouteRunsWithTheLockReleased) {
  rig r;
  int checked = 0;
  r.on_reroute = [&] {
    auto f = std::async(std::launch::async, [&] { r.flow.connected(); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the flow's lock is held";
    ++checked;
  };
  ipc::Status conn = St("connected", "n-nl", 1000);
  (void)r.flow.observe(conn);
  r.flow.chose("de-1", conn);  // a choice
  r.clock.Advance(3 * base::Second);
  r.flow.chose("fr-1", conn);
  r.clock.Advance(7 * base::Second);
  r.runTimers();  // the put-off move
  r.answer = R"({"state":"fallback","return":true})";
  r.clock.Advance(10 * base::Second);
  (void)r.flow.observe(St("connected", "n-nl", 2000));  // a return
  EXPECT_EQ(checked, 3);
}

TEST(PlaceAnswer, Parse) {
  struct tc {
    std::string json;
    placeAnswer want;
  } cases[] = {
      {R"({"state":"fallback","placeId":"de-1","placeCountry":"DE","placeN":2,"liveCountry":"NL","liveN":1,)"
       R"("checkInS":120,"checking":true,"return":true,"other":[1]})",
       {"fallback", "de-1", "DE", "NL", true, true}},
      {R"({"state":"home","error":null})", {"home", "", "", "", false, true}},
      {R"({"state":"home","error":{"reason":"x"}})", {}},
      {R"({"state":"home","error":"x"})", {}},
      {R"({"placeId":"de-1"})", {}},
      {R"({"state":""})", {}},
      {R"({"state":5})", {}},
      {"not json", {}},
      {"", {}},
      {R"({"state":"home"} trailing)", {}},
      {R"({"state":"home","placeId":")" + std::string(kPlaceAnswerLimit, 'x') + R"("})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePlaceAnswer(c.json), c.want) << c.json.substr(0, 80);
}

TEST(PlaceAnswer, ContextIsByteExact) {
  EXPECT_EQ(placeCtx("connected", "n-1", true, true, "wabc"),
            R"({"facts":{"transport":"other","hasV4":true,"hasV6":true,"netId":"wabc"},"netId":"wabc",)"
            R"("liveNode":"n-1","phase":"connected","validated":true})");
  EXPECT_EQ(placeCtx("moving", "n-1", false, false, ""), R"({"facts":{"transport":"other"},"phase":"moving"})");
  EXPECT_EQ(placeCtx("off", "", false, true, "w<&>"),
            R"({"facts":{"transport":"other","hasV6":true,"netId":"w\u003c\u0026\u003e"},"netId":"w\u003c\u0026\u003e",)"
            R"("phase":"off"})");
  EXPECT_EQ(placePhaseWord("connected"), "connected");
  for (const char* p : {"connecting", "recovering"}) EXPECT_EQ(placePhaseWord(p), "moving");
  for (const char* p : {"disconnected", "blocked", "error", ""}) EXPECT_EQ(placePhaseWord(p), "off");
}

TEST(PlaceStored, ChoiceTheCatalogueDoesNotShow) {
  struct tc {
    std::string selected;  // the servers part's
    storedSelection stored;
    std::optional<ipc::PlaceState> want;
    std::string selected_after;
  } cases[] = {
      {"", {"de-1", "de"}, ipc::PlaceState{"unavailable", "de-1", "DE", ""}, "de-1"},
      {"", {" de-1 ", "De"}, ipc::PlaceState{"unavailable", " de-1 ", "DE", ""}, " de-1 "},
      {"nl-1", {"de-1", "de"}, std::nullopt, "nl-1"},
      {"", {"auto", "de"}, std::nullopt, ""},
      {"", {" auto\t", "de"}, std::nullopt, ""},
      {"", {"  ", "de"}, std::nullopt, ""},
      {"", {"de-1", "deu"}, std::nullopt, ""},
      {"", {"de-1", ""}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ipc::ServersStatus v;
    v.selected = c.selected;
    EXPECT_EQ(storedChoiceOf(v, c.stored), c.want) << c.stored.id;
    EXPECT_EQ(v.selected, c.selected_after) << c.stored.id;
  }
}

// The digest input is "numir-place-net", then "|4:" or "|6:", the hop's LUID in hexadecimal,
// ":" and its next hop; the expected identities were computed with Python's hashlib.
TEST(PlaceNet, SignsTheRoutesOutsideTheTunnel) {
  using iphelper::memtable::Table;
  constexpr uint64_t kTun = 0x35000001000000ull, kEth = 0x6000002000000ull, kWifi = 0x47000003000000ull;
  auto row = [](uint64_t luid, uint32_t index, std::string_view dest, std::string_view hop) {
    iphelper::MibIpForwardRow2 r;
    iphelper::DefaultForwardRow(&r);
    r.InterfaceLuid = luid;
    r.InterfaceIndex = index;
    base::IPPrefix p = *base::ParsePrefix(dest);
    r.DestinationPrefix.Prefix = iphelper::SockaddrOf(p.Addr());
    r.DestinationPrefix.PrefixLength = static_cast<uint8_t>(p.Bits());
    r.NextHop = iphelper::SockaddrOf(hop.empty() ? (p.Addr().Is4() ? base::IPAddr::IPv4Unspecified()
                                                                   : base::IPAddr::IPv6Unspecified())
                                                 : *base::ParseAddr(hop));
    r.Metric = 0;
    return r;
  };
  base::ManualClock clock;
  {
    Table t;
    t.AddInterface({kTun, 7, u"NUMIR", true, true, 1500, 1500, 5, 5});
    t.AddInterface({kEth, 2, u"Ethernet", true, false, 1500, 1500, 25, 25});
    t.AddInterface({kWifi, 3, u"Wi-Fi", true, true, 1500, 1500, 50, 50});
    t.Seed(row(kTun, 7, "0.0.0.0/1", ""));  // the tunnel's own routes are left out
    t.Seed(row(kTun, 7, "::/1", ""));
    t.Seed(row(kEth, 2, "0.0.0.0/0", "192.168.1.1"));
    t.Seed(row(kWifi, 3, "::/0", "fe80::1"));
    windowsroute::IPHelper ip(t, clock);
    EXPECT_EQ(placeNetSign(ip), (placeNet{true, true, "w7c12c9fc60e34830"}));
  }
  {
    Table t;  // no IPv4 route, an on-link IPv6 default and no tunnel adapter
    t.AddInterface({kWifi, 3, u"Wi-Fi", true, true, 1500, 1500, 50, 50});
    t.Seed(row(kWifi, 3, "::/0", ""));
    windowsroute::IPHelper ip(t, clock);
    EXPECT_EQ(placeNetSign(ip), (placeNet{false, true, "w8f5a30d184a9b381"}));
  }
  {
    Table t;
    t.AddInterface({kTun, 7, u"NUMIR", true, true, 1500, 1500, 5, 5});
    t.Seed(row(kTun, 7, "0.0.0.0/0", ""));
    windowsroute::IPHelper ip(t, clock);
    EXPECT_EQ(placeNetSign(ip), placeNet{}) << "only the tunnel leads out";
  }
}

}  // namespace place_test
