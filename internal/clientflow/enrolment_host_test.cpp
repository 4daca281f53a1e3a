// Enrolment against the test control plane's enrolment doors (tools/testcp/routes_enrol.py),
// whose answers each case scripts and which check the request signatures with
// python3-cryptography.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/clientflow/enrolment.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/reenrol.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/vault.h"
#include "internal/enrol/enrol.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::clientflow {
namespace enrolment_host_test {

using base::testing::IsOk;

const char* const kDoors[] = {"enrol-a", "enrol-b", "enrol-c"};

class EnrolDoors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new Rig;
    const std::string port_file = rig_->dir.Join("ports.json");
    rig_->peer = std::make_unique<tlsclient::testing::Peer>(std::vector<std::string>{
        "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--dir", rig_->dir.path(),
        "--port-file", port_file});
    for (int i = 0; i < 200 && !rig_->ok; i++) {
      if (auto text = base::ReadFile(port_file); text) {
        auto v = base::json::Parse(*text);
        if (v && v->Find("pin") && v->Find("ports") && v->Find("ports")->Find("enrol-a")) {
          rig_->pin = v->Find("pin")->text();
          for (const auto& m : v->Find("ports")->members()) rig_->ports[m.key] = m.value.Int64().value_or(0);
          rig_->ok = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }

  void SetUp() override {
    if (!rig_->ok) GTEST_SKIP() << "tools/testcp did not start (needs python3 and python3-cryptography)";
    control("/testcp/enrol/reset", "{}");
  }
  // A client on the state directory whose walks have walk_budget (the default when zero).
  std::unique_ptr<Client> make(base::Duration walk_budget = {}) {
    clientSettings set;
    set.Dir = state_.path();
    set.DoorWalkBudget = walk_budget;
    set.RaceDisabled = true;
    set.Log = [this](const std::string& s) {
      std::lock_guard<std::mutex> g(log_mu_);
      logs_.push_back(s);
    };
    // A clock the busy waits move forward: no real waits.
    set.Now = [this] { return base::SystemClock().Now().Add(skew()); };
    return std::make_unique<Client>(std::move(set), testHooks{.Sleep =
                          [this](base::Duration d) {
                            std::lock_guard<std::mutex> g(log_mu_);
                            skew_ = skew_ + d;
                            sleeps_.push_back(d);
                          },
                      .enrolDoorsHook = [](std::string_view role) -> base::Result<std::vector<door::Door>> {
                        EXPECT_EQ(role, "issuer");
                        std::vector<door::Door> out;
                        for (const char* name : kDoors) out.push_back(Door(name));
                        return out;
                      }});
  }
  base::Duration skew() {
    std::lock_guard<std::mutex> g(log_mu_);
    return skew_;
  }

  static door::Door Door(const std::string& name) {
    door::Door d;
    d.ID = name;
    d.Family = "v4";
    d.Addr = "127.0.0.1";
    d.Port = rig_->ports.at(name);
    d.Proto = "tcp";
    d.TLSPin = rig_->pin;
    return d;
  }

  static base::json::Value control(const std::string& path, const std::string& body) {
    auto client = doorClient(base::Background(), 4 * base::Second, 10 * base::Second, "", Door("enrol-a"));
    EXPECT_THAT(client, IsOk());
    std::string got;
    postResult r = postJSON(**client, Door("enrol-a").URL() + path, body, [&](std::string_view t) {
      got = std::string(t);
      return base::Status();
    });
    EXPECT_FALSE(r.err) << r.err.message();
    auto v = base::json::Parse(got);
    return v ? *v : base::json::Value();
  }
  // Queues answers for one door: each is {"status":..,"body":..,"headers":..}.
  static void script(const std::string& door, const std::string& answers) {
    control("/testcp/enrol/script", base::Sprintf(R"({"port":%d,"answers":[%s]})", rig_->ports.at(door), answers));
  }
  static std::vector<base::json::Value> requests(const std::string& door) {
    base::json::Value v = control("/testcp/enrol/log", base::Sprintf(R"({"port":%d})", rig_->ports.at(door)));
    std::vector<base::json::Value> out;
    if (const auto* list = v.Find("requests")) {
      for (const auto& r : list->items()) out.push_back(r);
    }
    return out;
  }
  static size_t asked() {
    size_t n = 0;
    for (const char* name : kDoors) n += requests(name).size();
    return n;
  }
  Identity onDisk() {
    Identity id;
    EXPECT_THAT(readJSON(state_.Join("identity.json"), id), IsOk());
    return id;
  }

  struct Rig {
    testutil::TempDir dir;
    std::unique_ptr<tlsclient::testing::Peer> peer;
    std::string pin;
    std::map<std::string, int64_t> ports;
    bool ok = false;
  };
  static Rig* rig_;

  testutil::TempDir state_;
  std::unique_ptr<Client> c_ = make();
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  std::vector<base::Duration> sleeps_;
  base::Duration skew_;
};
EnrolDoors::Rig* EnrolDoors::rig_ = nullptr;

TEST_F(EnrolDoors, EnrolsOnceAndSignsWithTheDeviceKey) {
  const base::Time before = c_->now();
  auto [e, err] = c_->EnrolEx("DESKTOP-1", "windows");
  ASSERT_TRUE(e.has_value()) << err.message();
  EXPECT_FALSE(err);
  const Identity id = onDisk();
  EXPECT_EQ(id.ClientID, e->Identity.ClientID);
  // The client id the door derived in Python is the one our code derives from the key.
  EXPECT_EQ(id.ClientID, enrol::ClientIDFor(id.DeviceKeyPublic));
  EXPECT_EQ(id.NodeID, "node-a");
  EXPECT_FALSE(id.EnrolledAt.Before(before));
  EXPECT_EQ(id.PeerReadyAt.Sub(id.EnrolledAt), 30 * base::Second);
  EXPECT_TRUE(identityUsable(&id));
  auto as = base::ReadFile(state_.Join("enrolled-as.json"));
  ASSERT_THAT(as, IsOk());
  EXPECT_EQ(*as, R"({"label":"DESKTOP-1","platform":"windows"})");

  ASSERT_EQ(asked(), 1u);
  base::json::Value req;
  for (const char* name : kDoors) {
    for (const auto& r : requests(name)) req = r;
  }
  EXPECT_TRUE(req.Find("sigOk")->boolean());
  const base::json::Value* body = req.Find("body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->Find("clientVersion")->text(), "2.0.8");
  EXPECT_EQ(body->Find("deviceKeyPublic")->text(), id.DeviceKeyPublic);
  EXPECT_EQ(body->Find("tunnelKeyPublic")->text(), id.TunnelKeyPublic);
  EXPECT_EQ(body->Find("deviceLabel")->text(), "DESKTOP-1");
  EXPECT_EQ(body->Find("platform")->text(), "windows");
  EXPECT_FALSE(body->Find("nonce")->text().empty());
  for (const std::string& line : logs_) {
    EXPECT_EQ(line.find(id.DeviceKeyPrivate), std::string::npos) << line;
    EXPECT_EQ(line.find(id.TunnelKeyPrivate), std::string::npos) << line;
  }

  auto [again, err2] = c_->EnrolEx("DESKTOP-1", "windows");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->AlreadyEnrolled);
  EXPECT_TRUE(base::Is(err2, ErrAlreadyRegistered));
  EXPECT_EQ(asked(), 1u);  // nothing was sent
}

TEST_F(EnrolDoors, DoorAnswers) {
  struct Case {
    const char* what;
    std::string answer;  // every door's next answer
    size_t asked;
    std::string reason;  // of the CodeError when the walk stops; "" when it moves on
  } cases[] = {
      {"404 without a reason moves on", R"({"status":404,"body":"not here"})", 3, ""},
      {"503 moves on", R"({"status":503,"body":"busy"})", 3, ""},
      {"no client id moves on", R"({"status":200,"body":{"peerAdmitted":true}})", 3, ""},
      {"403 with a reason stops", R"({"status":403,"body":{"reason":"device-banned"}})", 1, "device-banned"},
      {"404 with a reason stops", R"({"status":404,"body":{"reason":"unknown-platform"}})", 1, "unknown-platform"},
      {"registered but not admitted", R"({"status":200,"body":{"clientId":"c_X","peerAdmitted":false}})", 1,
       "peer-not-admitted"},
      {"rate limited is not asked again", R"({"status":429,"body":{"reason":"rate-limited"}})", 1, "rate-limited"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    control("/testcp/enrol/reset", "{}");
    ASSERT_THAT(c_->Reset(), IsOk());
    for (const char* name : kDoors) script(name, tc.answer);
    auto [e, err] = c_->EnrolEx("pc", "windows");
    EXPECT_FALSE(e.has_value());
    EXPECT_EQ(asked(), tc.asked);
    const auto* ce = base::As<CodeError>(err);
    if (tc.reason.empty()) {
      EXPECT_EQ(ce, nullptr) << err.message();
      EXPECT_THAT(err.message(), ::testing::StartsWith("no NUMIR server could be reached to register: "));
    } else {
      ASSERT_NE(ce, nullptr) << err.message();
      EXPECT_EQ(ce->Reason, tc.reason);
    }
    // Nothing but the pending keys is stored.
    const Identity held = onDisk();
    EXPECT_EQ(held.ClientID, "");
    EXPECT_FALSE(held.DeviceKeyPublic.empty());
    EXPECT_FALSE(base::Stat(state_.Join("enrolled-as.json")));
  }
  // With no script left, the same pending keys register.
  control("/testcp/enrol/reset", "{}");
  const Identity pending = onDisk();
  auto [e, err] = c_->EnrolEx("pc", "windows");
  ASSERT_TRUE(e.has_value()) << err.message();
  EXPECT_EQ(e->Identity.DeviceKeyPublic, pending.DeviceKeyPublic);
}

TEST_F(EnrolDoors, RetryPresentsTheSameKeys) {
  for (const char* name : kDoors) script(name, R"({"status":503,"body":"down"})");
  auto [failed, err] = c_->EnrolEx("pc", "windows");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(err.message(), ::testing::StartsWith("no NUMIR server could be reached to register: "));
  auto [e, err2] = c_->EnrolEx("pc", "windows");
  ASSERT_TRUE(e.has_value()) << err2.message();
  std::set<std::string> device_keys, tunnel_keys;
  for (const char* name : kDoors) {
    for (const auto& r : requests(name)) {
      device_keys.insert(r.Find("body")->Find("deviceKeyPublic")->text());
      tunnel_keys.insert(r.Find("body")->Find("tunnelKeyPublic")->text());
    }
  }
  EXPECT_EQ(asked(), 4u);
  EXPECT_EQ(device_keys.size(), 1u);
  EXPECT_EQ(tunnel_keys.size(), 1u);
  EXPECT_EQ(*tunnel_keys.begin(), e->Identity.TunnelKeyPublic);

  // After a reset the next enrolment is a new device.
  ASSERT_THAT(c_->Reset(), IsOk());
  auto [fresh, err3] = c_->EnrolEx("pc", "windows");
  ASSERT_TRUE(fresh.has_value()) << err3.message();
  EXPECT_NE(fresh->Identity.DeviceKeyPublic, e->Identity.DeviceKeyPublic);
  EXPECT_NE(fresh->Identity.TunnelKeyPublic, e->Identity.TunnelKeyPublic);
}

TEST_F(EnrolDoors, BusyDoorIsAskedAgainWhileTheWalkHasTime) {
  const auto saved = busyPause;
  std::vector<base::Duration> asked_with;
  busyPause = [&](base::Duration ra) {
    asked_with.push_back(ra);
    return 3 * base::Second;
  };
  struct Case {
    base::Duration budget;
    size_t reasks;
  } cases[] = {{45 * base::Second, 2}, {13 * base::Second, 1}, {10 * base::Second, 0}};
  const std::string busy = R"({"status":429,"body":{"reason":"service-busy"},"headers":{"Retry-After":"3"}})";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.budget.String());
    control("/testcp/enrol/reset", "{}");
    ASSERT_THAT(c_->Reset(), IsOk());
    sleeps_.clear();
    asked_with.clear();
    c_ = make(tc.budget);
    for (const char* name : kDoors) script(name, busy + "," + busy + "," + busy + "," + busy);
    auto [e, err] = c_->EnrolEx("pc", "windows");
    ASSERT_FALSE(e.has_value());
    const auto* ce = base::As<CodeError>(err);
    ASSERT_NE(ce, nullptr) << err.message();
    EXPECT_EQ(ce->Reason, "service-busy");
    EXPECT_EQ(asked(), tc.reasks + 1);  // one door, asked again; the next door is never asked
    EXPECT_EQ(sleeps_.size(), tc.reasks);
    for (base::Duration d : sleeps_) EXPECT_EQ(d, 3 * base::Second);
    for (base::Duration ra : asked_with) EXPECT_EQ(ra, 3 * base::Second);
  }
  busyPause = saved;
  bool logged = false;
  for (const std::string& line : logs_) {
    logged = logged || line.find("answered service-busy; asking it again in 3s (2 of 2)") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// A registered device presented again keeps its keys and its client id whatever the answer.
TEST_F(EnrolDoors, ReregistrationNeverChangesTheIdentity) {
  auto [e, err] = c_->EnrolEx("DESKTOP-1", "windows");
  ASSERT_TRUE(e.has_value()) << err.message();
  const std::string before = *base::ReadFile(state_.Join("identity.json"));
  const std::vector<door::Door> doors{Door("enrol-a"), Door("enrol-b"), Door("enrol-c")};
  const base::Time t = c_->now();

  for (const char* name : kDoors) script(name, R"({"status":200,"body":{"clientId":"c_ZZZZZZZZZZZZZZZZ","peerAdmitted":true}})");
  auto [code, why] = c_->reenrol(base::Background(), e->Identity, doors, t);
  EXPECT_EQ(code, "another-client-id");
  EXPECT_EQ(why.message(), "the service answered with client id c_ZZZZZZZZ…, not this device's: nothing is changed here");
  EXPECT_EQ(*base::ReadFile(state_.Join("identity.json")), before);
  EXPECT_FALSE(base::Stat(state_.Join("readmitted.json")));

  // A run of 401s long and wide enough is presented; the answer takes the device back.
  control("/testcp/enrol/reset", "{}");
  unknownDeviceNote note;
  note.Since = t.Add(-base::Hour);
  note.Doors = {{"enrol-a", t}, {"enrol-b", t}};
  c_->saveUnknownDevice(note);
  c_->afterWalkUnknown(base::Background(), e->Identity, {Door("enrol-a"), Door("enrol-b")}, false, t);
  EXPECT_EQ(asked(), 1u);
  EXPECT_FALSE(base::Stat(state_.Join("unknown-device.json")));
  EXPECT_EQ(*base::ReadFile(state_.Join("identity.json")), before);
  auto [at, ok] = c_->readmittedAt();
  EXPECT_TRUE(ok);
  EXPECT_EQ(at, t);
  for (const auto& r : requests("enrol-a")) {
    EXPECT_TRUE(r.Find("sigOk")->boolean());
    EXPECT_EQ(r.Find("body")->Find("deviceLabel")->text(), "DESKTOP-1");
    EXPECT_EQ(r.Find("body")->Find("deviceKeyPublic")->text(), e->Identity.DeviceKeyPublic);
  }

  // A refusal is counted and held for six hours.
  ASSERT_THAT(base::Remove(state_.Join("readmitted.json")), IsOk());
  c_->saveUnknownDevice(note);
  for (const char* name : kDoors) script(name, R"({"status":403,"body":{"reason":"device-retired"}})");
  c_->afterWalkUnknown(base::Background(), e->Identity, {Door("enrol-a"), Door("enrol-b")}, false, t);
  auto [held, present] = c_->loadUnknownDevice();
  ASSERT_TRUE(present);
  EXPECT_EQ(held.Tries, 1);
  EXPECT_EQ(held.TriedAt, t);
  EXPECT_EQ(held.LastAnswer, "device-retired");
  EXPECT_EQ(reenrolHeld(e->Identity, t.Add(base::Hour), held),
            "it was presented 1h0m0s ago, at most once per 6h0m0s");
  EXPECT_EQ(*base::ReadFile(state_.Join("identity.json")), before);
}

}  // namespace
}  // namespace numir::clientflow
