/*
 * Drives the request handler and its status assembly through hand-written fakes of the machine,
 * the client and the flows, on a manual clock, so that minutes pass without waiting. The fakes and
 * the fixture record calls, log lines, events and kicks, and the tests compare those records with
 * what a request should cause. The service is made on first use and holds pointers to the fakes,
 * so a test may change a fake between requests and the next one sees it. One test puts the same
 * handler behind a real pipe to check what the server lets through.
 */
#include "cmd/numir-windows-service/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/numir-windows-service/place.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/boundedlog/boundedlog.h"
#include "internal/windowsipc/pipe.h"

namespace handler_test {

using namespace numir;
using namespace numir::service;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers with whatever the test put in it. A call is recorded before its error is looked at, so
// refused calls show up in the list too, and neither Connect nor Disconnect changes the snapshot:
// a test that needs another phase sets it itself.
struct FakeMachine : Machine {
  ipc::Status snap;
  base::Error connect_err, disconnect_err;
  RepairResult repair;
  std::vector<std::string> calls;
  ipc::Status Status() override { return snap; }
  base::Status Connect(std::string_view reason) override {
    calls.push_back("connect " + std::string(reason));
    if (connect_err) return base::Fail(connect_err);
    return base::Ok();
  }
  base::Status Disconnect(std::string_view reason) override {
    calls.push_back("disconnect " + std::string(reason));
    if (disconnect_err) return base::Fail(disconnect_err);
    return base::Ok();
  }
  RepairResult Repair() override {
    calls.push_back("repair");
    return repair;
  }
  void RerouteNoCarry(std::string_view why) override { calls.push_back("reroute " + std::string(why)); }
};

// A client with a held catalogue of one location and the automatic choice. Selecting a server only
// records the id; the servers text stays as it was, so a test that wants the new choice to show
// has to rewrite it.
struct FakeClient : PortableClient {
  std::string servers = R"({"selection":{"id":"auto"},"catalogue":{"held":true,"fresh":true},"locations":[{"id":"de-1","country":"de","n":1,"available":true}]})";
  // The country is in lower case here, while the servers view is expected to show "DE".
  std::map<std::string, std::string> live = {{"node-a", R"({"known":true,"country":"de","n":1})"}};
  std::string status_json = R"({"clientId":"c-1"})";
  std::string select_answer = "{}";
  // These counters tell a cached answer from a fresh one: a status served from the cache leaves
  // them unchanged.
  int servers_reads = 0, status_reads = 0;
  std::vector<std::string> selects;
  std::string ServersJSON() override {
    ++servers_reads;
    return servers;
  }
  std::string LiveServerJSON(std::string_view node) override {
    auto it = live.find(std::string(node));
    return it == live.end() ? R"({"known":false})" : it->second;
  }
  std::string StatusJSON() override {
    ++status_reads;
    return status_json;
  }
  std::string SelectServerJSON(std::string_view id) override {
    selects.emplace_back(id);
    return select_answer;
  }
  std::string LastDocumentJSON() override { return "{}"; }
  std::string ClockJSON() override { return "{}"; }
};

// The stored choice goes through the real storedChoiceOf, while the list always gives "home". A
// "home" in a status therefore means that the stored choice gave no state of its own.
struct FakePlace : PlaceFlow {
  std::vector<std::string> calls;
  void connected() override { calls.push_back("connected"); }
  void chose(std::string_view server, const ipc::Status&) override { calls.push_back("chose " + std::string(server)); }
  std::optional<ipc::PlaceState> observeList(const ipc::ServersStatus&, const ipc::Status&) override {
    return ipc::PlaceState{"home", "", "", ""};
  }
  std::optional<ipc::PlaceState> storedChoice(ipc::ServersStatus& view, const storedSelection& stored) override {
    return storedChoiceOf(view, stored);
  }
};

// A run that is started never ends, so the second start in a test is refused.
struct FakeAccept : AcceptanceFlow {
  bool running = false;
  std::optional<ipc::AcceptanceStatus> snapshot() override { return std::nullopt; }
  bool start() override {
    if (running) return false;
    running = true;
    return true;
  }
};

struct FakeCat : CatalogueRequest {
  int opened = 0;
  void windowOpened() override { ++opened; }
  void observe(const ipc::Status&) override {}
};

class Handler : public ::testing::Test {
 protected:
  Handler() {
    m.snap.v = 1;
    m.snap.phase = "disconnected";
  }
  // Makes the service at the first call and returns the same one afterwards. The chunk function is
  // copied into the parts at that moment, so a test has to set diag_chunk before it first calls
  // Svc() or Do(); the fakes and the stored choice are reached by pointer or capture and may
  // change later.
  Service& Svc() {
    if (!svc) {
      Parts p;
      p.m = &m;
      p.has_control_port = true;
      p.client = &client;
      p.place = &place;
      p.accept = &accept;
      p.cat = &cat;
      p.note = [this](std::string_view l) { notes.emplace_back(l); };
      p.event_error = [this](uint32_t id, std::string_view t) { events.push_back(std::to_string(id) + " " + std::string(t)); };
      p.kick = [this] { ++kicks; };
      p.stored_selection = [this] { return stored; };
      p.clock = &clock;
      p.diagExportChunk = diag_chunk;
      svc.emplace(std::move(p));
    }
    return *svc;
  }
  // Calls the handler directly, without the checks the pipe makes on a request. The default role
  // is admin, which the line budget does not hold back, so tests of the budget name "interactive".
  ipc::Response Do(std::string op, std::string reason = "", std::string role = "admin", std::string server = "") {
    ipc::Request r;
    r.v = 1;
    r.op = std::move(op);
    r.reason = std::move(reason);
    r.server = std::move(server);
    return Svc().handle(r, role);
  }

  base::ManualClock clock;
  FakeMachine m;
  FakeClient client;
  FakePlace place;
  FakeAccept accept;
  FakeCat cat;
  storedSelection stored;
  std::vector<std::string> notes, events;
  int kicks = 0;
  std::function<base::Result<ipc::DiagChunk>(int64_t)> diag_chunk;
  // Declared last and so destroyed first, while the clock and the fakes it points to still exist.
  std::optional<Service> svc;
};

// The last of the 144 polls comes at 143 * 4 = 572 s, inside the 600 s period, so one line stands
// for all of them.
TEST_F(Handler, StatusPollsAreLimitedPerLine) {
  for (int i = 0; i < 144; ++i) {
    EXPECT_TRUE(Do("status", "poll", "interactive").ok);
    // A different line in the middle of the polls: it is logged, yet the next poll must still
    // count as a repeat, because only status lines go through the limiter.
    if (i == 70) Do("connect", "go", "interactive");
    clock.Advance(4 * base::Second);  // 144 polls in 576 s
  }
  EXPECT_THAT(notes, ElementsAre("ipc: status from a interactive caller (poll)",
                                 "ipc: connect from a interactive caller (go)"));
  Do("status", "other", "interactive");
  Do("status", "poll", "admin");
  // Another reason and another role each make a new line, so both pass at once.
  EXPECT_EQ(notes.size(), 4u);
  clock.Advance(600 * base::Second);
  Do("status", "poll", "admin");
  EXPECT_EQ(notes.size(), 5u) << "the same line again after ten minutes";
}

// The clock stands still during the 200 requests, so the bucket earns nothing: the first 30 lines
// use up the burst and the other 170 are counted as left out.
TEST_F(Handler, InteractiveCallersHaveALineBudget) {
  // Reasons that differ each time pass the per-line limiter; the role's budget still holds an
  // interactive caller to 30 lines at once and one per 10 s, whatever it asks.
  for (int i = 0; i < 200; ++i) Do(i % 2 ? "status" : "disconnect", "r" + std::to_string(i), "interactive");
  EXPECT_EQ(notes.size(), 30u);
  EXPECT_EQ(m.calls.back(), "disconnect ipc: a reason left out of the log");
  EXPECT_EQ(m.calls.front(), "disconnect ipc: r0");
  // Administrators and the system are not held to it.
  Do("status", "admin poll", "admin");
  Do("connect", "system go", "system");
  // The 30 from before and one each from the administrator and the system; neither brings out the
  // count of skipped lines, which waits for the next interactive line.
  EXPECT_EQ(notes.size(), 32u);
  EXPECT_EQ(m.calls.back(), "connect ipc: system go");

  clock.Advance(25 * base::Second);  // two lines earned
  Do("connect", "again", "interactive");
  // The first of the two earned tokens pays for the connect line. The count, 200 - 30 = 170, is
  // written just ahead of it and costs no token.
  EXPECT_THAT(std::vector<std::string>(notes.end() - 2, notes.end()),
              ElementsAre("ipc: 170 requests of interactive callers were left out of the log",
                          "ipc: connect from a interactive caller (again)"));
  EXPECT_EQ(m.calls.back(), "connect ipc: again");
  // Spends the second token. No new count comes with it, since nothing was skipped after the
  // connect.
  Do("status", "one more", "interactive");
  EXPECT_EQ(notes.back(), "ipc: status from a interactive caller (one more)");
  // The reason is new, so the limiter lets it through, but the bucket is empty: 5 s of the 25 are
  // left over and the next token needs 10.
  Do("status", "over", "interactive");
  EXPECT_EQ(notes.back(), "ipc: status from a interactive caller (one more)");
}

// Uses a real log file, since the shape of the written line is what counts. The reason holds a
// line feed and U+2028, each of which could make the rest look like an entry of its own.
TEST_F(Handler, ReasonsAreCleanedForTheLogOnly) {
  auto path = base::MkdirTemp("", "handler-*");
  ASSERT_THAT(path, IsOk());
  auto w = boundedlog::Open(*path + "/service.log", 0, 0, &clock);
  ASSERT_THAT(w, IsOk());
  Parts p;
  p.m = &m;
  p.note = [&](std::string_view l) { (*w)->Line(l); };
  p.clock = &clock;
  // A service with only a machine, a log and a clock: connect has to work with the place flow, the
  // kick and the client absent.
  Service s(std::move(p));
  ipc::Request r;
  r.v = 1;
  r.op = "connect";
  r.reason = "x\n2026-01-01T00:00:00.000Z ipc: forged\xE2\x80\xA8y";
  EXPECT_TRUE(s.handle(r, "admin").ok);
  // The machine is given the caller's text byte for byte; cleaning applies to the handler's own
  // log line.
  EXPECT_THAT(m.calls, ElementsAre("connect ipc: x\n2026-01-01T00:00:00.000Z ipc: forged\xE2\x80\xA8y"));
  auto text = base::ReadFile(*path + "/service.log");
  ASSERT_THAT(text, IsOk());
  // One line in the file: each separator has become a single "?", and the forged time stays inside
  // the brackets, behind the real time from the manual clock.
  EXPECT_EQ(*text, clock.Now().UTC().FormatRFC3339Milli() +
                       " ipc: connect from a admin caller (x?2026-01-01T00:00:00.000Z ipc: forged?y)\n");
  (void)base::RemoveAll(*path);  // best effort
}

// Each row sets the snapshot as it stands before the connect. A reroute needs three things
// together: the phase "connected", a carry state of "unproven" or "not_tested", and a Connect that
// succeeds.
TEST_F(Handler, ConnectReroutesOnlyAfterASuccessFromAnUnprovenPath) {
  struct Case {
    const char* name;
    std::string phase;
    std::optional<std::string> carry;
    bool connect_fails;
    bool reroute;
  };
  const std::vector<Case> cases = {
      {"proven", "connected", "proven", false, false},
      {"unproven", "connected", "unproven", false, true},
      {"not tested", "connected", "not_tested", false, true},
      {"no carry part", "connected", std::nullopt, false, false},
      {"connecting", "connecting", "unproven", false, false},
      {"connect fails", "connected", "unproven", true, false},
  };
  for (const auto& c : cases) {
    // Assigned in place, so the service made in the first round keeps a valid pointer to the
    // machine.
    m = FakeMachine{};
    m.snap.phase = c.phase;
    if (c.carry) m.snap.carry = ipc::CarryStatus{*c.carry, "", 0, 0, std::nullopt};
    if (c.connect_fails) m.connect_err = base::Error("the machine is stopping");
    place.calls.clear();
    kicks = 0;
    ipc::Response r = Do("connect", "user");
    std::vector<std::string> want = {"connect ipc: user"};
    if (c.reroute) want.push_back("reroute the internet through the path was not confirmed; the user asked to reconnect");
    // Compares the whole list, so the order counts too: the reroute comes after the connect.
    EXPECT_EQ(m.calls, want) << c.name;
    EXPECT_EQ(r.ok, !c.connect_fails) << c.name;
    // A refused connect returns before the place flow and the kick, so neither hears of it.
    EXPECT_EQ(kicks, c.connect_fails ? 0 : 1) << c.name;
    EXPECT_EQ(place.calls.size(), c.connect_fails ? 0u : 1u) << c.name;
    if (c.connect_fails) {
      EXPECT_EQ(r.error, "the machine is stopping");
    }
  }
}

// Walks through repair, full-carry and disconnect in one go; the acceptance run and the event list
// carry over from step to step, and kicks is set by hand where a later check needs it.
TEST_F(Handler, RepairFullCarryAndDisconnect) {
  m.repair = {"", base::Error("the firewall refused")};
  ipc::Response r = Do("repair", "support");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the firewall refused");
  // A failed repair goes to the event log under id 4 as well as into the answer.
  EXPECT_THAT(events, ElementsAre("4 NUMIR repair failed: the firewall refused"));
  EXPECT_EQ(kicks, 0);
  m.repair = {"adapters: 2 removed", base::Error()};
  r = Do("repair", "support");
  EXPECT_TRUE(r.ok);
  // A report without "policy=" comes back unchanged, in lastError, although the answer is a
  // success.
  EXPECT_EQ(r.status.lastError, "adapters: 2 removed");
  EXPECT_EQ(kicks, 1);
  EXPECT_THAT(notes, ::testing::Contains("repair: adapters: 2 removed"));
  // The machine's report names the policy as source/mode/revision; what the caller is sent is
  // the report itself, not the stand-in for a text that holds a key.
  const std::string tail = " direct=3 nodes=2 doors=1 tunnelLuid=0x0 digest=1a2b3c4d5e6f drift=\"\"";
  m.repair = {"firewall: added=0 removed=2 kept=40; now: state=protecting session=dynamic "
              "policy=embedded-infra/exclude-routes/embedded+svc:1a2b3c4d5e6f" + tail,
              base::Error()};
  r = Do("repair", "support");
  EXPECT_TRUE(r.ok);
  // Goes through Redact because that is where a long unbroken run would be replaced: with spaces
  // around the slashes the policy comes through readable. The rest of the report, the empty drift
  // value included, is untouched.
  EXPECT_EQ(ipc::Redact(r.status).lastError,
            "firewall: added=0 removed=2 kept=40; now: state=protecting session=dynamic "
            "policy=embedded-infra / exclude-routes / embedded+svc:1a2b3c4d5e6f" + tail);
  EXPECT_THAT(notes, ::testing::Contains("repair: " + m.repair.report));  // the log keeps it as it was
  kicks = 1;

  EXPECT_EQ(Do("full-carry", "", "interactive").error, "full-carry needs an administrator");
  // The role is checked before the flow is asked, so a refused caller has started nothing.
  EXPECT_FALSE(accept.running);
  EXPECT_TRUE(Do("full-carry", "", "admin").ok);
  // The system's role is allowed, but the administrator's run just above is still going.
  r = Do("full-carry", "", "system");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "busy");

  m.disconnect_err = base::Error("no");
  kicks = 0;
  EXPECT_EQ(Do("disconnect", "bye").error, "no");
  EXPECT_EQ(kicks, 0);
}

// Checks both sides of the size limit: an ordinary status keeps as many notices as fit, and a
// chunk answer arrives whole because it carries none.
TEST_F(Handler, ADiagnosticsChunkFitsBesideLongNotices) {
  // Five notices as long as the status lets them be, full of "&", which the writer escapes to
  // six bytes: beside a whole chunk they would pass the pipe's limit.
  ipc::NoticeCard card;
  card.id = std::string(40, '&');
  card.key = std::string(80, '&');
  card.severity = "warning";
  card.titleRu = card.titleEn = std::string(300, '&');
  card.bodyRu = card.bodyEn = std::string(1200, '&');
  std::vector<ipc::NoticeCard> cards;
  for (int i = 0; i < 5; ++i) {
    // Gives each card an id of its own, without which the check of the first notice below could
    // not tell the cards apart.
    card.id[0] = static_cast<char>('a' + i);
    cards.push_back(card);
  }
  ipc::DiagChunk full;
  full.count = 2;
  full.size = 2 * 24576;
  full.sha256 = std::string(64, 'a');
  full.data = std::string(32768, 'Q');
  // Returns the index it was asked for, so the test can see that the request's chunk number got
  // through.
  diag_chunk = [&](int64_t i) -> base::Result<ipc::DiagChunk> {
    ipc::DiagChunk c = full;
    c.index = i;
    return c;
  };
  // This makes the service, so diag_chunk has to be set by now.
  Svc().setNoticeCards([&] { return cards; });
  auto status_answer = ipc::EncodeResponse(Do("status", "poll", "interactive"));
  ASSERT_THAT(status_answer, IsOk());
  auto polled = ipc::DecodeResponse(*status_answer);
  ASSERT_THAT(polled, IsOk());
  EXPECT_TRUE(polled->ok);
  // A card holds 3119 "&": 39 in the id, 80 in the key, 600 in the titles and 2400 in the bodies.
  // At six bytes each that is 18714 bytes, so five cards would take over 93000.
  EXPECT_EQ(polled->status.notices.size(), 3u);  // as many as fit, in order
  EXPECT_EQ(polled->status.notices.front().id, cards.front().id);
  for (int64_t i : {0, 1}) {
    ipc::Request req;
    req.v = 1;
    req.op = "diag-export";
    req.chunk = i;
    auto bytes = ipc::EncodeResponse(Svc().handle(req, "interactive"));
    ASSERT_THAT(bytes, IsOk());
    auto back = ipc::DecodeResponse(*bytes);
    ASSERT_THAT(back, IsOk());
    EXPECT_TRUE(back->ok) << back->error;
    ASSERT_TRUE(back->diag.has_value());
    EXPECT_EQ(back->diag->index, i);
    // The data has to come back at full length, not cut to make room for the status.
    EXPECT_EQ(back->diag->data, full.data);
    EXPECT_EQ(back->status.phase, "disconnected");
  }
}

// The fake keeps its servers text after a selection, so each step sets up what the client would
// report next. Requests come from an interactive caller: choosing a place needs no administrator.
TEST_F(Handler, ServerSelect) {
  // "auto" while the view shows none selected: nothing is recorded.
  EXPECT_TRUE(Do("server-select", "", "interactive", "auto").ok);
  EXPECT_THAT(client.selects, IsEmpty());
  // A change is recorded, the cache dropped, the place flow told and the machine woken.
  int reads = client.servers_reads;
  EXPECT_TRUE(Do("server-select", "", "interactive", "de-1").ok);
  EXPECT_THAT(client.selects, ElementsAre("de-1"));
  EXPECT_THAT(place.calls, ElementsAre("chose de-1"));
  EXPECT_EQ(kicks, 1);
  // The clock has not moved, so the look at the current choice comes from the cache; the single
  // new read is the answer's status after the cache was dropped.
  EXPECT_EQ(client.servers_reads, reads + 1) << "read again after the change";
  // The same choice again changes nothing.
  client.servers = R"({"selection":{"id":"de-1"},"catalogue":{"held":true}})";
  // A change to the fake's text goes unseen while a view is held, so the cache is dropped by hand.
  Svc().srv().invalidate();
  EXPECT_TRUE(Do("server-select", "", "interactive", "de-1").ok);
  EXPECT_EQ(client.selects.size(), 1u);
  EXPECT_EQ(kicks, 1);
  // A refusal is the answer's error; nothing else happens.
  client.select_answer = R"({"error":{"reason":"unknown location"}})";
  ipc::Response r = Do("server-select", "", "interactive", "zz-9");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the place could not be chosen: unknown location");
  // An error object without a reason is still a refusal, with "error" standing in for the text.
  client.select_answer = R"({"error":{}})";
  EXPECT_EQ(Do("server-select", "", "interactive", "zz-9").error, "the place could not be chosen: error");
  // Still the one kick from the accepted change: the repeated choice and both refusals sent none.
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(selectServer(nullptr, "auto").message(), "the client core is not ready");
}

// The reason is matched as a whole: the third text is only the beginning of the second and must
// not count as an opened window.
TEST_F(Handler, StatusWindowOpened) {
  Do("status", "запуск приложения");
  Do("status", "окно открыто");
  Do("status", "окно");
  EXPECT_EQ(cat.opened, 2);
}

// Follows servers_reads to tell when the view is read again: on another node pair, after 15
// seconds, and at every poll while there is no view to hold.
TEST_F(Handler, ServersViewIsCachedPerNodePair) {
  m.snap.phase = "connecting";
  m.snap.node = "node-a";
  ipc::Status s = Svc().status();
  ASSERT_TRUE(s.servers);
  // While connecting, the node is the one being tried; once connected, the same node moves to
  // live, which changes the key and forces the second read.
  EXPECT_EQ(s.servers->trying, (ipc::ServerPlace{"DE", 1}));
  EXPECT_FALSE(s.servers->live);
  clock.Advance(10 * base::Second);
  Svc().status();
  EXPECT_EQ(client.servers_reads, 1);
  m.snap.phase = "connected";  // same node, another key
  s = Svc().status();
  EXPECT_EQ(client.servers_reads, 2);
  EXPECT_EQ(s.servers->live, (ipc::ServerPlace{"DE", 1}));
  EXPECT_EQ(s.servers->place->state, "home");
  clock.Advance(15 * base::Second);
  Svc().status();
  // Exactly 15 seconds after the read the view is already too old.
  EXPECT_EQ(client.servers_reads, 3) << "held 15 seconds";

  // No catalogue held: no "servers", and every poll asks again.
  client.servers = R"({"catalogue":{"held":false}})";
  Svc().srv().invalidate();
  EXPECT_FALSE(Svc().status().servers);
  EXPECT_FALSE(Svc().status().servers);
  // Three reads from before and one for each of the two polls: an absent view is not kept.
  EXPECT_EQ(client.servers_reads, 5);
  client.servers = R"({"error":{"reason":"x"},"catalogue":{"held":true}})";
  Svc().srv().invalidate();
  EXPECT_FALSE(Svc().status().servers) << "a refusal";
  client.servers = "not json";
  // Needs no invalidate, since the refusal before it left nothing in the cache.
  EXPECT_FALSE(Svc().status().servers);

  // "auto" leaves no selection; a stored location id then shows as unavailable and as the
  // selected one.
  client.servers = R"({"selection":{"id":"auto"},"catalogue":{"held":true},"locations":[{"id":"x","country":"DEU"}]})";
  stored = {"nl-2", "nl"};
  m.snap.node = "node-unknown";
  s = Svc().status();
  ASSERT_TRUE(s.servers);
  // The selected id comes from the stored choice, which fills in the view; the catalogue has no
  // such location, hence the "unavailable" below.
  EXPECT_EQ(s.servers->selected, "nl-2");
  EXPECT_FALSE(s.servers->live) << "a node the catalogue does not know";
  EXPECT_THAT(s.servers->locations, IsEmpty()) << "a three-letter country does not reach the app";
  EXPECT_EQ(s.servers->place, (ipc::PlaceState{"unavailable", "nl-2", "NL", ""}));
}

// A found id is held for 300 s and an empty one not at all. The reads are two for the empty
// answers, one for "c-9" and one for "c-10"; the poll at 299 s adds none.
TEST_F(Handler, ClientIdIsKeptFiveMinutes) {
  client.status_json = "{}";
  Svc().status();
  EXPECT_EQ(Svc().status().clientId, "");
  EXPECT_EQ(client.status_reads, 2) << "an empty id is read again";
  client.status_json = R"({"clientId":"c-9"})";
  EXPECT_EQ(Svc().status().clientId, "c-9");
  clock.Advance(299 * base::Second);
  client.status_json = R"({"clientId":"c-10"})";
  EXPECT_EQ(Svc().status().clientId, "c-9");
  clock.Advance(1 * base::Second);
  EXPECT_EQ(Svc().status().clientId, "c-10");
  EXPECT_EQ(client.status_reads, 4);
}

// The service has no client and no flows, yet a status still comes back, with the version from the
// snapshot and without servers. The run of 40 letters in lastError makes the whole text be
// replaced.
TEST_F(Handler, StatusIsClippedAndAlwaysAnswered) {
  Parts p;  // no machine port beyond the snapshot, no control port
  p.m = &m;
  p.clock = &clock;
  m.snap.lastError = "token " + std::string(40, 'A');
  Service s(std::move(p));
  ipc::Status st = s.status();
  EXPECT_EQ(st.lastError, ipc::kUnsafeErrorText);
  EXPECT_FALSE(st.servers);
  EXPECT_EQ(st.v, 1);
}

// The handler behind the real pipe: what the server refuses never reaches it, the rest does.
TEST_F(Handler, BehindThePipe) {
#ifdef _WIN32
  // The pipe's address takes a different form on each platform: a pipe name on Windows, a path in
  // a fresh temporary directory elsewhere.
  std::string address = "\\\\.\\pipe\\numir-handler-test";
#else
  auto dir = base::MkdirTemp("", "handler-pipe-*");
  ASSERT_THAT(dir, IsOk());
  std::string address = *dir + "/numir-service";
#endif
  ipc::ServerOptions o;
  o.address = address;
  Service& s = Svc();
  // The server calls into the fixture's service through this reference, so it is closed before the
  // test ends.
  auto server = ipc::Serve([&](const ipc::Request& r, const ipc::Role& role) { return s.handleIPC(r, role); },
                           nullptr, std::string(ipc::kPipeSDDL), o);
  ASSERT_THAT(server, IsOk());
  ipc::ClientOptions c;
  c.address = address;
  m.snap.lastError = "dial: key " + std::string(40, 'k');
  auto r = ipc::Call(base::Background(), "connect", "from the app", c);
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->status.lastError, ipc::kUnsafeErrorText);
  // The reason crosses the pipe unchanged and gets its "ipc: " prefix in the handler.
  EXPECT_THAT(m.calls, ElementsAre("connect ipc: from the app"));
  auto bad = ipc::Call(base::Background(), "server-select", "", c);
  // A refusal by the server is still a delivered answer: the call itself succeeds and the refusal
  // is in the error text.
  ASSERT_THAT(bad, IsOk());
  EXPECT_EQ(bad->error, "windowsipc: server-select needs \"auto\" or a location id");
  // Only the connect left a line, which shows that the refused selection did not get as far as the
  // handler.
  EXPECT_THAT(notes, ElementsAre("ipc: connect from a admin caller (from the app)"));
  (*server)->Close();
#ifndef _WIN32
  (void)base::RemoveAll(*dir);  // best effort
#endif
}

}  // namespace handler_test

namespace numir::service {
namespace handler_test {

// Missing fields fall back to false and 0 and unknown ones are ignored, so any decodable object
// gives a judgement. Text that is not JSON, or a "bad" that is not a boolean, gives none.
TEST(ClockState, FromTheClientsAnswer) {
  struct Case {
    const char* answer;
    std::optional<ipc::ClockState> want;
  };
  const Case cases[] = {
      {R"({"bad":true,"skewS":-400,"checkedAtMs":1})", ipc::ClockState{true, -400}},
      {R"({"bad":false,"skewS":3})", ipc::ClockState{false, 3}},
      // The interface's refusal carries no judgement: a clock that is not known to be bad.
      {R"({"error":{"reason":"clock","message":"clock: no client"}})", ipc::ClockState{false, 0}},
      {"not json", std::nullopt},
      {R"({"bad":"yes"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clockState(c.answer), c.want) << c.answer;
}

}  // namespace handler_test
}  // namespace numir::service
