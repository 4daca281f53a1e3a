// Whole configuration syncs against the test control plane's configuration doors
// (tools/testcp routes_sync.py and routes_fleet.py): the fleet document they serve is signed
// in Python under the rig's fleet trust store and verified here, and the doors are reached
// over the real pinned transport. The bootstrap bundle names the doors at 192.0.2.1-3:443
// (a bundle may not name loopback); the control dial seam carries those addresses to the
// rig's loopback listeners. Included once, after door_live_test.h, by each build's suite.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "internal/base/socket.h"
#include "internal/clientflow/adopted.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/clientflow/transport.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/fleet/floor.h"

namespace numir::clientflow {
namespace {

constexpr int kSyncDoors = 3;

class FleetRig : public DoorLive {
 protected:
  void SetUp() override {
    DoorLive::SetUp();
    if (IsSkipped()) return;
    if (cp_->ports.count("sync-" + std::to_string(kSyncDoors - 1)) == 0 || cp_->fleetTrust.empty()) {
      GTEST_SKIP() << "the control plane runs without three configuration doors and a fleet trust store";
    }
    for (int i = 0; i < kSyncDoors; i++) {
      Control("/testcp/sync/control", R"({"door":"sync-)" + std::to_string(i) + R"(","reset":true})");
    }
    Fleet(R"({"door":"*","reset":true})");
    RegisterDevice();
    oldEnv_ = base::LookupEnv(kBootstrapEnv);
    WriteBundle();
    std::map<std::string, int> to;
    for (int i = 0; i < kSyncDoors; i++) {
      to["192.0.2." + std::to_string(i + 1) + ":443"] = cp_->ports.at("sync-" + std::to_string(i));
    }
    installDialHooks({[to](const base::Context& ctx, std::string_view network,
                           std::string_view address) -> base::Result<base::Conn> {
      // The rig's own loopback addresses (its controls) pass unchanged; nothing else is dialled.
      auto it = to.find(std::string(address));
      if (it != to.end()) return base::Dial(ctx, network, "127.0.0.1:" + std::to_string(it->second));
      if (address.starts_with("127.0.0.1:")) return base::Dial(ctx, network, address);
      return base::Fail(base::ErrConnRefused);
    }, {}, {}});
    Register(c_.dir());
  }
  // The settings of a client on dir.
  clientSettings Settings(const std::string& dir) {
    return clientSettings{.Dir = dir,
                          .Timeout = 4 * base::Second,
                          .DialTimeout = 2 * base::Second,
                          .RaceDisabled = true,
                          .Log = [this](const std::string& l) {
                            std::lock_guard<std::mutex> g(mu_);
                            lines_.push_back(l);
                          }};
  }
  // Gives dir the registered identity.
  void Register(const std::string& dir) {
    ASSERT_THAT(base::MkdirAll(dir, 0700), IsOk());
    Identity id;
    id.ClientID = kClientID;
    id.DeviceKeyPrivate = base::Base64Std.Encode(Seed());
    id.DeviceKeyPublic = DevicePublic();
    id.TunnelKeyPrivate = "tunnel-private";
    id.TunnelKeyPublic = kTunnelKey;
    ASSERT_THAT(writeJSONPrivate(base::Join(dir, "identity.json"), id), IsOk());
  }
  // The sync's own trace marks ("stage [configuration] keys") of the traced run of f.
  static std::vector<std::string> Marks(const std::function<void()>& f) {
    std::mutex mu;
    std::vector<std::string> out;
    coldtrace::DisableWatchdogForTest();
    coldtrace::ResetForTest();
    coldtrace::SetSink([&](std::string_view l) {
      static const std::regex line(R"(^R96 sync#\d+ t=\S+ d=\S+ sync (.*)$)");
      std::match_results<std::string_view::const_iterator> m;
      if (!std::regex_match(l.begin(), l.end(), m, line)) return;
      std::lock_guard<std::mutex> g(mu);
      out.push_back(m[1].str());
    });
    coldtrace::SetEnabled(true);
    f();
    coldtrace::SetEnabled(false);
    coldtrace::SetSink({});
    std::lock_guard<std::mutex> g(mu);
    return out;
  }
  static std::string Mark(const std::vector<std::string>& marks, std::string_view stage) {
    for (const std::string& m : marks)
      if (m.starts_with(std::string(stage) + " [")) return m;
    return "<no mark " + std::string(stage) + ">";
  }
  // How often a line appears in the log from its line number from on.
  int Count(const std::string& line, size_t from) {
    const std::vector<std::string> lines = Lines();
    int n = 0;
    for (size_t i = from; i < lines.size(); i++) n += lines[i] == line;
    return n;
  }
  // The last line from line number from on that starts with prefix.
  std::string Last(std::string_view prefix, size_t from) {
    const std::vector<std::string> lines = Lines();
    for (size_t i = lines.size(); i > from; i--)
      if (lines[i - 1].starts_with(prefix)) return lines[i - 1];
    return "<no line starting " + std::string(prefix) + ">";
  }
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    auto es = base::ReadDir(dir);
    EXPECT_THAT(es, IsOk());
    if (es)
      for (const auto& e : *es) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  void TearDown() override {
    clearDialHooks();
    if (oldEnv_) {
      (void)base::Setenv(kBootstrapEnv, *oldEnv_);
    } else {
      (void)base::Unsetenv(kBootstrapEnv);
    }
  }

  static std::string Post(const std::string& path, const std::string& body) {
    door::Door d = Door("sync-0");
    auto c = Client(d);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return "";
    std::string answer;
    postResult r = postJSON(*c, d.URL() + path, body, [&](std::string_view b) {
      answer = std::string(b);
      return base::Status();
    });
    EXPECT_FALSE(r.err) << path << " " << body << ": " << r.err.message();
    return answer;
  }
  static void Control(const std::string& path, const std::string& body) { (void)Post(path, body); }
  static void Fleet(const std::string& body) { Control("/testcp/fleet/control", body); }
  static base::json::Value Get(const std::string& path) {
    door::Door d = Door("sync-0");
    auto c = Client(d);
    EXPECT_NE(c, nullptr);
    base::json::Value out;
    if (c == nullptr) return out;
    auto st = getJSON(*c, d.URL() + path, [&](std::string_view b) {
      auto v = base::json::Parse(b);
      if (v) out = *v;
      return base::Status();
    });
    EXPECT_TRUE(st) << path;
    return out;
  }
  // The doors asked for the fleet document, and for a configuration, so far.
  static std::vector<std::string> FleetAsked() {
    std::vector<std::string> out;
    const base::json::Value log = Get("/testcp/fleet/log");
    for (const auto& v : log.items()) out.push_back(v.text());
    return out;
  }
  static std::vector<std::string> FetchAsked() {
    std::vector<std::string> out;
    const base::json::Value log = Get("/testcp/sync/log");
    for (const auto& v : log.items()) out.push_back(v.Find("door")->text());
    return out;
  }

  static void RegisterDevice() {
    Control("/testcp/sync/device", R"({"clientId":")" + std::string(kClientID) + R"(","deviceKeyPublic":")" +
                                       DevicePublic() + R"(","tunnelKeyPublic":")" + std::string(kTunnelKey) +
                                       R"("})");
  }
  static base::Ed25519Seed Seed() {
    base::Ed25519Seed seed{};
    seed.fill(0x07);
    return seed;
  }
  static std::string DevicePublic() { return base::Base64Std.Encode(base::Ed25519PublicFromSeed(Seed())); }

  void WriteBundle() {
    std::string doors;
    for (int i = 0; i < kSyncDoors; i++) {
      if (!doors.empty()) doors += ",";
      doors += R"({"id":"sync-)" + std::to_string(i) + R"(","nodeId":"node-sync-)" + std::to_string(i) +
               R"(","roles":["issuer","fleet"],"family":"v4","addr":"192.0.2.)" + std::to_string(i + 1) +
               R"(","port":443,"proto":"tcp","tlsPin":")" + cp_->pin +
               R"(","notBefore":"2026-01-01T00:00:00Z","notAfter":"2036-01-01T00:00:00Z"})";
    }
    const std::string bundle = R"({"doors":[)" + doors + R"(],"trust":)" +
                               base::testing::ReadTestdata("config-store.json") + R"(,"fleetTrust":)" +
                               cp_->fleetTrust + "}";
    ASSERT_THAT(base::WriteFile(dir_.Join("bundle.json"), bundle, 0600), IsOk());
    ASSERT_THAT(base::Setenv(kBootstrapEnv, dir_.Join("bundle.json")), IsOk());
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::string Logged(std::string_view prefix) {
    for (const std::string& l : Lines())
      if (l.starts_with(prefix)) return l;
    return "<no line starting " + std::string(prefix) + ">";
  }
  fleet::ClientState State(const std::string& dir) {
    auto s = fleet::Store{dir}.Load();
    EXPECT_THAT(s, IsOk());
    return s ? *s : fleet::ClientState{};
  }
  // The revisions of the proved fleet document and of the one on trial, 0 when none.
  std::pair<uint64_t, uint64_t> Held(const std::string& dir) {
    const fleet::Store store{dir};
    auto confirmed = store.LoadConfirmedDocument();
    auto candidate = store.LoadCandidateDocument();
    return {confirmed ? confirmed->Revision : 0, candidate ? candidate->Revision : 0};
  }

  static inline const std::string kClientID = "c_873WF1BX3TQWGNHK";
  static inline const std::string kTunnelKey = "vC6n7N/1/5oTaspJywFpRtLvDKjlphITdtA6qfTN/bU=";

  testutil::TempDir dir_;  // the bundle; each client's directory below it
  clientflow::Client c_{Settings(dir_.Join("device"))};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<std::string> oldEnv_;
};

// The served fleet document is verified, adopted on a fresh device and used for placement:
// the door of the placed node is asked first for the configuration, then the backups'.
TEST_F(FleetRig, VerifiedDocumentPlacesTheDeviceAndRanksTheIssuers) {
  struct Case {
    std::string name;
    std::vector<std::string> controls;  // fleet controls, after a reset of every door
    std::vector<std::string> fleetAsked;
    std::string node;
    std::string ranked;  // the ranking log line's door list
    std::string first;   // the configuration door asked first, when not the ranking's first
  } cases[] = {
      {"pinned-2", {R"({"door":"*","primary":"node-sync-2","revision":2})"},
       {"sync-0"}, "node-sync-2", "sync-2, sync-0, sync-1", ""},
      {"pinned-1", {R"({"door":"*","primary":"node-sync-1","revision":2})"},
       {"sync-0"}, "node-sync-1", "sync-1, sync-0, sync-2", ""},
      // The first fleet door has none and the second's is forged: the third's is the one used.
      {"third-door",
       {R"({"door":"*","primary":"node-sync-1","revision":2})", R"({"door":"sync-0","serve":"404"})",
        R"({"door":"sync-1","serve":"badsig"})"},
       {"sync-0", "sync-1", "sync-2"}, "node-sync-1", "sync-1, sync-0, sync-2", ""},
      // A door that stalls past the request limit is passed over for the next one. The walk
      // that follows holds the stalled door, and its failure domain (the bundle's three doors
      // share 192.0.2.0/24) goes behind the door that has just answered.
      {"first-door-stalls",
       {R"({"door":"*","primary":"node-sync-2","revision":2})", R"({"door":"sync-0","serve":"stall","stall":10})"},
       {"sync-0", "sync-1"}, "node-sync-2", "sync-2, sync-0, sync-1", "sync-1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fleet(R"({"door":"*","reset":true})");
    for (const std::string& ctl : tc.controls) Fleet(ctl);
    const std::string dir = dir_.Join(tc.name);
    Register(dir);
    clientflow::Client c{Settings(dir)};
    const size_t fleet0 = FleetAsked().size(), fetch0 = FetchAsked().size(), lines0 = Lines().size();
    base::Result<Accepted> r = base::Fail(base::Error("not run"));
    std::vector<std::string> marks = Marks([&] { r = c.Sync(base::Background()); });
    ASSERT_THAT(r, IsOk());
    const std::vector<std::string> fleet_asked = FleetAsked(), fetch_asked = FetchAsked();
    EXPECT_EQ(std::vector<std::string>(fleet_asked.begin() + fleet0, fleet_asked.end()), tc.fleetAsked);
    ASSERT_GT(fetch_asked.size(), fetch0);
    const std::string first = tc.first.empty() ? tc.ranked.substr(0, 6) : tc.first;
    EXPECT_EQ(fetch_asked[fetch0], first) << "the placed node's door is asked first";
    EXPECT_EQ(r->Door, first);
    EXPECT_EQ(State(dir).CurrentNodeID, tc.node);
    EXPECT_EQ(State(dir).Policy.PolicyID, "pol-ru");
    EXPECT_EQ(Held(dir), (std::pair<uint64_t, uint64_t>{2, 0}));
    EXPECT_EQ(Count("the fleet ranks the control surfaces: " + tc.ranked, lines0), 1);
    // Each note of the fleet resolution reaches the log once.
    EXPECT_EQ(Count("adopted fleet revision 2 without a trial: this device had no confirmed document, so there was "
                    "nothing a trial could protect",
                    lines0),
              1);
    const std::vector<std::string> lines = Lines();
    EXPECT_NE(std::find(lines.begin() + lines0, lines.end(),
                        "fleet placed this device on " + tc.node + " under policy pol-ru revision 4 (2 backup(s))"),
              lines.end());
    EXPECT_EQ(marks, (std::vector<std::string>{
                         "enter [configuration]",
                         "lock-wait [configuration]",
                         "lock-held [configuration]",
                         "doorsync-enter [configuration]",
                         "door-set-loaded [configuration] source=exhausted revision=0",
                         "fleet-fetch-enter [configuration]",
                         "fleet-fetch-exit [configuration] err=",
                         "selection [configuration] issuerDoors=3",
                         "authority [configuration] overdue=true walkFailed=false ageSeconds=0 order=" + tc.ranked,
                         Mark(marks, "committed"),
                         "fetch-ok [configuration] door=" + first + " relayed=false revision=2 authoritative=true",
                         "exit [configuration] ok",
                     }));
  }
}

// A served document the device refuses, or none at all, leaves the proved one running: the
// ranking still follows it and nothing of the fleet state moves.
TEST_F(FleetRig, RefusedDocumentLeavesTheProvedOne) {
  Fleet(R"({"door":"*","primary":"node-sync-2","revision":2})");
  ASSERT_THAT(c_.Sync(base::Background()), IsOk());
  const std::string dir = c_.dir();
  ASSERT_EQ(Held(dir), (std::pair<uint64_t, uint64_t>{2, 0}));
  const fleet::ClientState before = State(dir);
  const std::string all = "sync-0 sync-1 sync-2";
  struct Case {
    std::string name;
    std::vector<std::string> controls;
    std::string asked;  // the fleet doors asked, space-separated
    std::string err;    // of the fetch; a trailing '*' matches any end
    std::string note;   // the resolution's note; a trailing '*' matches any end
  } cases[] = {
      {"404", {R"({"door":"*","serve":"404"})"}, all,
       "door sync-2: https://192.0.2.3:443/v1/fleet/document: HTTP 404 not here", ""},
      {"429", {R"({"door":"*","serve":"429"})"}, all,
       R"(door sync-2: https://192.0.2.3:443/v1/fleet/document: HTTP 429 {"reason":"rate-limited"})", ""},
      {"forged", {R"({"door":"*","serve":"badsig"})"}, all,
       "door sync-2 served a fleet document this device refuses: fleet document signature: signing: digest does not "
       "match payload: *",
       ""},
      {"rollback", {R"({"door":"*","revision":1})"}, all,
       "door sync-2 served a fleet document this device refuses: fleet document revision 1 refused by the durable "
       "floor (downgrade): publication counter 1 is below this device's floor 2 inside lineage fleet:eu/eu1/e1",
       ""},
      {"new-epoch-unauthorised", {R"({"door":"*","epoch":2,"revision":3})"}, all,
       "door sync-2 served a fleet document this device refuses: fleet document revision 3 refused by the durable "
       "floor (unauthorised-migration): epoch 2 is above this device's 1 but the document carries no lineage "
       "transition; a higher number is not authority",
       ""},
      {"dead", {R"({"door":"*","window":"expired"})"}, all,
       "door sync-2 served a fleet document this device refuses: fleet document revision 2 is past its survival "
       "deadline: *",
       ""},
      {"not-yet", {R"({"door":"*","window":"notyet"})"}, all,
       "door sync-2 served a fleet document this device refuses: fleet document revision 2 is not valid until *", ""},
      // Each door fails its own way: the error is the last door's.
      {"mixed", {R"({"door":"sync-0","serve":"404"})", R"({"door":"sync-1","serve":"badsig"})",
                 R"({"door":"sync-2","revision":1})"},
       all, "door sync-2 served a fleet document this device refuses: fleet document revision 1 refused by *", ""},
      // It verifies, but another document under the proved revision never replaces it.
      {"same-revision-other-content", {R"({"door":"*","primary":"node-sync-1","revision":2})"}, "sync-0", "",
       "the served fleet document is revision 2 and this device has proved 2; keeping the proved one"},
      // A signed succession to epoch 2 verifies, but its counter restarts below the proved
      // revision, which the trial bookkeeping compares across epochs.
      {"new-epoch-lower-revision", {R"({"door":"*","epoch":2,"transition":true,"revision":1})"}, "sync-0", "",
       "the served fleet document is revision 1 and this device has proved 2; keeping the proved one"},
  };
  auto matches = [](const std::string& text, const std::string& want) {
    if (want.ends_with("*")) return text.starts_with(want.substr(0, want.size() - 1));
    return text == want;
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fleet(R"({"door":"*","reset":true,"primary":"node-sync-2","revision":2})");
    for (const std::string& ctl : tc.controls) Fleet(ctl);
    const size_t fleet0 = FleetAsked().size(), fetch0 = FetchAsked().size(), lines0 = Lines().size();
    base::Result<Accepted> r = base::Fail(base::Error("not run"));
    std::vector<std::string> marks = Marks([&] { r = c_.Sync(base::Background()); });
    ASSERT_THAT(r, IsOk());
    const std::vector<std::string> fleet_asked = FleetAsked(), fetch_asked = FetchAsked();
    std::string asked;
    for (size_t i = fleet0; i < fleet_asked.size(); i++) asked += (asked.empty() ? "" : " ") + fleet_asked[i];
    EXPECT_EQ(asked, tc.asked);
    const std::string exit = Mark(marks, "fleet-fetch-exit");
    const std::string prefix = "fleet-fetch-exit [configuration] err=";
    ASSERT_TRUE(exit.starts_with(prefix)) << exit;
    EXPECT_TRUE(matches(exit.substr(prefix.size()), tc.err)) << exit;
    const std::vector<std::string> lines = Lines();
    std::vector<std::string> notes;
    for (size_t i = lines0; i < lines.size(); i++) {
      if (lines[i].starts_with("the served fleet document") || lines[i].starts_with("using the last PROVED")) {
        notes.push_back(lines[i]);
      }
    }
    ASSERT_EQ(notes.size(), 2u) << testing::PrintToString(notes);
    EXPECT_TRUE(matches(notes[0], tc.err.empty() ? tc.note : "the served fleet document was REFUSED: " + tc.err))
        << notes[0];
    EXPECT_TRUE(notes[1].starts_with("using the last PROVED fleet document, revision 2: fresh; ")) << notes[1];
    EXPECT_EQ(Held(dir), (std::pair<uint64_t, uint64_t>{2, 0}));
    const fleet::ClientState after = State(dir);
    EXPECT_EQ(after.Floor, before.Floor);
    EXPECT_EQ(after.Confirmed, before.Confirmed);
    EXPECT_EQ(after.CurrentNodeID, "node-sync-2");
    ASSERT_GT(fetch_asked.size(), fetch0);
    EXPECT_EQ(fetch_asked[fetch0], "sync-2") << "the proved document still ranks the issuers";
  }
}

// Lineage moves driven by the served documents: a newer revision goes on trial and ranks the
// issuers at once, a signed succession to a new epoch goes on trial while an unsigned one is
// refused, and a revision below the proved floor stays refused throughout.
TEST_F(FleetRig, LineageTransitionsFromTheServedDocuments) {
  const std::string dir = c_.dir();
  struct Step {
    std::string name;
    std::string control;  // after a reset of every door
    std::string exitErr;  // of the fetch; a trailing '*' matches any end
    std::pair<uint64_t, uint64_t> held;  // proved, on trial
    std::string firstIssuer;
  } steps[] = {
      {"first", R"({"revision":2,"primary":"node-sync-2"})", "", {2, 0}, "sync-2"},
      {"newer-on-trial", R"({"revision":3,"primary":"node-sync-1"})", "", {2, 3}, "sync-1"},
      {"unsigned-epoch", R"({"revision":4,"epoch":2,"primary":"node-sync-0"})",
       "door sync-2 served a fleet document this device refuses: fleet document revision 4 refused by the durable "
       "floor (unauthorised-migration): *",
       {2, 3}, "sync-1"},
      {"signed-epoch", R"({"revision":12,"epoch":2,"transition":true,"primary":"node-sync-0"})", "", {2, 12},
       "sync-0"},
      {"older-revision", R"({"revision":1,"primary":"node-sync-2"})",
       "door sync-2 served a fleet document this device refuses: fleet document revision 1 refused by the durable "
       "floor (downgrade): *",
       {2, 12}, "sync-0"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Fleet(R"({"door":"*","reset":true})");
    std::string ctl = s.control;
    ctl.insert(1, R"("door":"*",)");
    Fleet(ctl);
    const size_t lines0 = Lines().size();
    base::Result<Accepted> r = base::Fail(base::Error("not run"));
    std::vector<std::string> marks = Marks([&] { r = c_.Sync(base::Background()); });
    ASSERT_THAT(r, IsOk());
    const std::string exit = Mark(marks, "fleet-fetch-exit");
    const std::string want = "fleet-fetch-exit [configuration] err=" + s.exitErr;
    if (want.ends_with("*")) {
      EXPECT_TRUE(exit.starts_with(want.substr(0, want.size() - 1))) << exit;
    } else {
      EXPECT_EQ(exit, want);
    }
    EXPECT_EQ(Held(dir), s.held);
    EXPECT_EQ(Mark(marks, "selection"), "selection [configuration] issuerDoors=3");
    // The fleet's order; the authority record then puts the door proved to mint first.
    EXPECT_TRUE(Last("the fleet ranks the control surfaces: ", lines0)
                    .starts_with("the fleet ranks the control surfaces: " + s.firstIssuer))
        << Last("the fleet ranks the control surfaces: ", lines0);
  }
}

// A sync whose context ends while the door-set refresh or the fleet document is in flight
// stops right there: what the refresh wrote stays, and nothing after it is asked or written.
TEST_F(FleetRig, SyncAbandonedAfterTheDoorSetOrTheFleetDocument) {
  struct Case {
    std::string name;
    std::string control;
    bool deadline;  // else cancelled
    std::string err;
    bool fleetAsked;
    std::vector<std::string> files;
  } cases[] = {
      {"doors-cancelled", R"({"door":"*","doors":"stall","stall":10})", false,
       "sync abandoned before the door set refresh: context canceled", false, {"identity.json"}},
      {"doors-deadline", R"({"door":"*","doors":"stall","stall":10})", true,
       "sync abandoned before the door set refresh: context deadline exceeded", false, {"identity.json"}},
      {"fleet-cancelled", R"({"door":"*","serve":"stall","stall":10})", false,
       "sync abandoned before the fleet document: context canceled", true,
       {"doorsync.json", "identity.json"}},
      {"fleet-deadline", R"({"door":"*","serve":"stall","stall":10})", true,
       "sync abandoned before the fleet document: context deadline exceeded", true,
       {"doorsync.json", "identity.json"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fleet(R"({"door":"*","reset":true})");
    Fleet(tc.control);
    const std::string dir = dir_.Join(tc.name);
    Register(dir);
    clientflow::Client c{Settings(dir)};
    const size_t fleet0 = FleetAsked().size(), fetch0 = FetchAsked().size();
    // The fleet cases must get past the door set first, which a loaded machine can make slow:
    // the cancel waits for the fleet request itself, and the deadline leaves room within the stall.
    const auto cut = std::chrono::milliseconds(tc.fleetAsked ? 5000 : 1500);
    base::CancelableContext ctx =
        tc.deadline ? base::WithTimeout(base::Background(), cut) : base::WithCancel(base::Background());
    std::thread cancel;
    if (!tc.deadline) {
      cancel = std::thread([&] {
        if (tc.fleetAsked) {
          for (int i = 0; i < 200 && FleetAsked().size() == fleet0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
          std::this_thread::sleep_for(cut);
        }
        ctx.cancel();
      });
    }
    base::Result<Accepted> r = base::Fail(base::Error("not run"));
    std::vector<std::string> marks = Marks([&] { r = c.Sync(ctx.ctx); });
    if (cancel.joinable()) cancel.join();
    ctx.cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.err);
    EXPECT_EQ(FleetAsked().size() > fleet0, tc.fleetAsked);
    EXPECT_EQ(FetchAsked().size(), fetch0) << "no configuration door is asked";
    EXPECT_EQ(Files(dir), tc.files);
    EXPECT_EQ(Mark(marks, "door-set-loaded").starts_with("<no mark"), !tc.fleetAsked);
    EXPECT_TRUE(Mark(marks, "fleet-fetch-exit").starts_with("<no mark"));
    EXPECT_TRUE(Mark(marks, "selection").starts_with("<no mark"));
  }
}

// Provider domains and never-place nodes come from fleet documents that verify: the proved
// one for domains, the proved one and the one on trial for never-place nodes. A stored
// document changed after signing counts for nothing.
TEST_F(FleetRig, ProviderDomainsAndNeverPlaceNodesOnlyFromVerifiedDocuments) {
  using Domains = std::map<std::string, std::string>;
  using Nodes = std::set<std::string>;
  const base::Time now = base::SystemClock().Now();
  const std::string dir = c_.dir();
  const fleet::Store store{dir};
  EXPECT_FALSE(c_.ProviderDomains(now).has_value()) << "no fleet document yet";
  EXPECT_FALSE(c_.NeverPlaceNodes(now).has_value());

  Fleet(R"({"door":"*","primary":"node-sync-2","revision":2,"domains":{"node-sync-0":"dom-x","node-sync-1":"dom-x"},)"
        R"("regions":{"node-sync-0":"de-fra","node-sync-1":"ru-mow"}})");
  ASSERT_THAT(c_.Sync(base::Background()), IsOk());
  const Domains proved_domains{{"node-sync-0", "dom-x"}, {"node-sync-1", "dom-x"}, {"node-sync-2", "dom-sync-2"}};
  EXPECT_EQ(c_.ProviderDomains(now), proved_domains);
  EXPECT_EQ(c_.NeverPlaceNodes(now), (Nodes{"node-sync-1"}));

  // A newer revision goes on trial: its never-place nodes count too, the domains stay the
  // proved document's.
  Fleet(R"({"door":"*","reset":true,"primary":"node-sync-2","revision":3,"domains":{"node-sync-2":"dom-y"},)"
        R"("regions":{"node-sync-2":" RU "}})");
  ASSERT_THAT(c_.Sync(base::Background()), IsOk());
  ASSERT_EQ(Held(dir), (std::pair<uint64_t, uint64_t>{2, 3}));
  EXPECT_EQ(c_.ProviderDomains(now), proved_domains);
  EXPECT_EQ(c_.NeverPlaceNodes(now), (Nodes{"node-sync-1", "node-sync-2"}));

  const fleet::FleetDocument proved = *store.LoadConfirmedDocument();
  const fleet::FleetDocument trial = *store.LoadCandidateDocument();
  struct Case {
    std::string name;
    std::function<void()> forge;
    std::optional<Domains> domains;
    std::optional<Nodes> never;
  } cases[] = {
      {"trial-region-changed",
       [&] {
         fleet::FleetDocument d = trial;
         d.Nodes[0].Region = "ru";
         ASSERT_THAT(store.SaveCandidateDocument(d), IsOk());
       },
       proved_domains, Nodes{"node-sync-1"}},
      {"proved-domain-changed",
       [&] {
         fleet::FleetDocument d = proved;
         d.Nodes[2].ProviderDomain = "dom-x";
         ASSERT_THAT(store.SaveConfirmedDocument(d), IsOk());
       },
       std::nullopt, Nodes{"node-sync-2"}},
      {"both-changed",
       [&] {
         fleet::FleetDocument d = proved;
         d.Nodes[1].Region = "de-ber";
         ASSERT_THAT(store.SaveConfirmedDocument(d), IsOk());
         fleet::FleetDocument t = trial;
         t.Nodes[2].Region = "";
         ASSERT_THAT(store.SaveCandidateDocument(t), IsOk());
       },
       std::nullopt, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_THAT(store.SaveConfirmedDocument(proved), IsOk());
    ASSERT_THAT(store.SaveCandidateDocument(trial), IsOk());
    tc.forge();
    EXPECT_EQ(c_.ProviderDomains(now), tc.domains);
    EXPECT_EQ(c_.NeverPlaceNodes(now), tc.never);
  }
}

// A fleet resolution that fails ends the sync with its error and its mark; no issuer is asked.
TEST_F(FleetRig, FailedResolutionEndsTheSync) {
  Fleet(R"({"door":"*","primary":"node-sync-2","revision":2})");
  const std::string dir = c_.dir();
  // The first document cannot be written where it is kept.
  ASSERT_THAT(base::MkdirAll(base::Join(dir, fleet::kConfirmedFile), 0700), IsOk());
  const size_t fetch0 = FetchAsked().size();
  base::Result<Accepted> r = base::Fail(base::Error("not run"));
  std::vector<std::string> marks = Marks([&] { r = c_.Sync(base::Background()); });
  ASSERT_FALSE(r);
  const std::string err = r.error().message();
  EXPECT_EQ(Mark(marks, "fleet-fetch-exit"), "fleet-fetch-exit [configuration] err=");
  EXPECT_EQ(Mark(marks, "fleet-resolve"), "fleet-resolve [configuration] err=" + err);
  EXPECT_TRUE(Mark(marks, "selection").starts_with("<no mark"));
  EXPECT_EQ(FetchAsked().size(), fetch0);
  EXPECT_FALSE(base::ReadFile(base::Join(dir, kAdoptedFile)).has_value());
}

// A device that never held a fleet document and is served none asks the issuers in the
// bundle's order and records no placement.
TEST_F(FleetRig, NoFleetDocumentKeepsTheBundleOrder) {
  Fleet(R"({"door":"*","serve":"404"})");
  const std::string dir = c_.dir();
  const size_t fetch0 = FetchAsked().size(), lines0 = Lines().size();
  base::Result<Accepted> r = base::Fail(base::Error("not run"));
  std::vector<std::string> marks = Marks([&] { r = c_.Sync(base::Background()); });
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(Mark(marks, "authority"),
            "authority [configuration] overdue=true walkFailed=false ageSeconds=0 order=sync-0, sync-1, sync-2");
  const std::vector<std::string> fetch_asked = FetchAsked();
  ASSERT_GT(fetch_asked.size(), fetch0);
  EXPECT_EQ(fetch_asked[fetch0], "sync-0");
  EXPECT_EQ(Held(dir), (std::pair<uint64_t, uint64_t>{0, 0}));
  auto st = fleet::Store{dir}.Load();
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->CurrentNodeID, "");
  EXPECT_TRUE(Last("the fleet ranks the control surfaces", lines0).starts_with("<no line"));
  EXPECT_TRUE(Last("fleet placed this device", lines0).starts_with("<no line"));
}

}  // namespace
}  // namespace numir::clientflow
