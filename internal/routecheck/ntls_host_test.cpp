// The ntls method's door probe against TLS doors on loopback: relay servers over libssl
// that answer, stall or close after the token, and openssl s_server as a door with a
// certificate of its own (a wrong pin) and as one that speaks TLS 1.2 only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/relay/testserver.h"
#include "internal/relay/tlstestserver.h"
#include "internal/routecheck/routecheck.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::routecheck {
namespace ntls_host_test {

using base::testing::IsOk;
using relay::relaytest::Fault;
using relay::relaytest::TLSServer;
using relay::relaytest::TLSServerOptions;
namespace tt = tlsclient::testing;

const base::Bytes kPsk(32, 0x5a);
const char* kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// A relay door over TLS 1.3 that serves each session with the given fault.
struct Door {
  relay::relaytest::TokenChecker tokens{kPsk, 120, nullptr};
  std::atomic<int64_t> frames{0}, beats{0};
  std::unique_ptr<TLSServer> server;
  explicit Door(Fault fault = Fault::kNone) {
    TLSServerOptions o;
    o.session = [this, fault](relay::Stream& s) { relay::relaytest::ServeSession(s, tokens, fault, frames, beats); };
    server = std::make_unique<TLSServer>(std::move(o));
  }
  std::string Endpoint() const {
    return base::Sprintf(R"({"addr":"127.0.0.1","port":%d,"serverName":"door.test","certSha256":"%s"})",
                         server->Port(), base::HexEncode(server->Cert().certPin()));
  }
};

std::string Profile(const std::vector<std::string>& endpoints) {
  std::string eps;
  for (const auto& e : endpoints) eps += (eps.empty() ? "" : ",") + e;
  return R"({"addresses":["10.9.0.7/32"],"carrier":"ntls","outer":{"kind":"ntls","ntls":{"version":2,"endpoints":[)" +
         eps + R"(],"psk":")" + base::HexEncode(kPsk) + R"("}},"tunnel":{"privateKey":")" + kKey +
         R"(","peers":[{"publicKey":")" + kKey + R"(","allowedIPs":["0.0.0.0/0"],"endpoint":"outer.carrier.invalid:0"}]}})";
}

std::string ClosedEndpoint() {
  auto ln = base::Listen("tcp", "127.0.0.1:0");
  int port = ln->Addr().Port();
  (void)ln->Close();
  return base::Sprintf(R"({"addr":"127.0.0.1","port":%d,"serverName":"door.test","certSha256":"%s"})", port,
                       std::string(64, 'b'));
}

struct Ran {
  Result r;
  std::vector<std::string> log, progress;
};

Ran CheckDoor(const std::string& profile, Env env, const std::string& door = "B") {
  register_(std::make_shared<ntlsMethod>());  // other suites file stand-ins under "ntls"
  Ran ran;
  std::mutex mu;
  env.Log = [&](const std::string& l) {
    std::lock_guard lk(mu);
    ran.log.push_back(l);
  };
  env.Progress = [&](const std::string& s) {
    std::lock_guard lk(mu);
    ran.progress.push_back(s);
  };
  ran.r = Check(base::Background(), {door, "t-ntls", "ntls", profile}, env);
  std::string all = *base::json::Marshal(ran.r);
  for (const auto& l : ran.log) all += l;
  EXPECT_EQ(all.find(base::HexEncode(kPsk)), std::string::npos) << "the pre-shared key leaked";
  return ran;
}

TEST(NtlsDoor, PassesDoorOnly) {
  Door door;
  Ran ran = CheckDoor(Profile({door.Endpoint()}), {.LightOnly = true, .VolumeBytes = 1000});
  const Result& r = ran.r;
  EXPECT_EQ(r.Outcome, "ok") << r.Stage << " " << r.Why;
  EXPECT_EQ(r.Stage, "data");
  EXPECT_EQ(r.Why, "door-only");
  // The token, a beat, exactly one volume frame (1,000 to 1,400 bytes and its head), a beat.
  EXPECT_GE(r.Up, 56 + 2 + 1002 + 2);
  EXPECT_LE(r.Up, 56 + 2 + 1402 + 2);
  // The door echoes every frame.
  EXPECT_EQ(r.Down, r.Up - 56);
  EXPECT_EQ(door.frames.load(), 1);
  EXPECT_EQ(door.beats.load(), 2);
  // Spread over at least 2 s and ending no sooner than 2.5 s after the connection.
  EXPECT_GE(r.Ms, 2500);
  EXPECT_EQ(ran.log, (std::vector<std::string>{"routecheck ntls: tcp ok", "routecheck ntls: tls ok",
                                               "routecheck ntls: echo ok", "routecheck ntls: data door-only",
                                               "routecheck ntls: tunnel not-run not-in-this-process"}));
  EXPECT_EQ(ran.progress, (std::vector<std::string>{"tcp", "tls", "echo"}));
  EXPECT_EQ(door.server->SNIs(), std::vector<std::string>{"door.test"});

  // The default volume is at least 16,384 bytes of frames.
  Door plenty;
  ran = CheckDoor(Profile({plenty.Endpoint()}), {.LightOnly = true});
  EXPECT_EQ(ran.r.Outcome, "ok");
  EXPECT_GE(plenty.frames.load(), 12);
  EXPECT_GE(ran.r.Up - 56 - 2 - 2, 16384 + 2 * plenty.frames.load());
}

// Every reason to stay at the door, checked at once.
TEST(NtlsDoor, DepthReasons) {
  auto pin = [](int64_t) { return base::Ok(); };
  struct Case {
    const char* what;
    Env env;
    std::string reason;
  } cases[] = {
      {"connecting", {.Protect = pin, .TunnelUp = true}, "live-door-unknown"},
      {"the live door", {.Protect = pin, .LiveDoor = "B", .TunnelUp = true}, "live-door"},
      {"a selected door", {.Reserved = {"", "B"}}, "selected-door"},
      {"connected elsewhere, nothing to protect the engine", {.LiveDoor = "A", .TunnelUp = true}, "unprotected"},
  };
  Door door;
  std::vector<Ran> got(std::size(cases));
  {
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < std::size(cases); ++i)
      ts.emplace_back([&, i] { got[i] = CheckDoor(Profile({door.Endpoint()}), cases[i].env); });
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].r.Outcome, "ok") << cases[i].what;
    EXPECT_EQ(got[i].r.Why, "door-only") << cases[i].what;
    EXPECT_THAT(got[i].log, ::testing::Contains("routecheck ntls: tunnel not-run " + cases[i].reason)) << cases[i].what;
  }
}

TEST(NtlsDoor, FailuresBestByRank) {
  Door stall(Fault::kStall), closer(Fault::kCloseAtOnce);
  struct Case {
    const char* what;
    std::vector<std::string> endpoints;
    std::string outcome, stage, why;
  } cases[] = {
      {"silent after the token", {stall.Endpoint()}, "no-data", "echo", "no-echo"},
      {"closes after the token", {closer.Endpoint()}, "no-data", "auth", "auth-refused"},
      // The echo failure outranks the refused connection before it.
      {"refused, then silent", {ClosedEndpoint(), stall.Endpoint()}, "no-data", "echo", "no-echo"},
      {"silent, then refused", {stall.Endpoint(), ClosedEndpoint()}, "no-data", "echo", "no-echo"},
  };
  std::vector<Ran> got(std::size(cases));
  {
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < std::size(cases); ++i)
      ts.emplace_back([&, i] { got[i] = CheckDoor(Profile(cases[i].endpoints), {.LightOnly = true}); });
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].r.Outcome, cases[i].outcome) << cases[i].what;
    EXPECT_EQ(got[i].r.Stage, cases[i].stage) << cases[i].what;
    EXPECT_EQ(got[i].r.Why, cases[i].why) << cases[i].what;
    EXPECT_GE(got[i].r.Up, 56 + 2) << cases[i].what;
  }
}

// The caller's cancellation reaches a probe blocked on a silent door at once, and is told
// apart from the budget running out.
TEST(NtlsDoor, CancelAndBudget) {
  register_(std::make_shared<ntlsMethod>());  // other suites file stand-ins under "ntls"
  Door stall(Fault::kStall);
  auto ctx = base::WithCancel(base::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the echo wait
    ctx.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  Result r = Check(ctx.ctx, {"B", "k", "ntls", Profile({stall.Endpoint()})}, {.LightOnly = true});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.Outcome, "error");
  EXPECT_EQ(r.Stage, "echo");
  EXPECT_EQ(r.Why, "cancelled");
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the silent read waited for its own deadline";

  r = Check(base::Background(), {"B", "k", "ntls", Profile({stall.Endpoint()})},
            {.LightOnly = true, .Budget = 1500 * base::Millisecond});
  EXPECT_EQ(r.Outcome, "no-data");
  EXPECT_EQ(r.Stage, "echo");
  EXPECT_EQ(r.Why, "no-echo");
  EXPECT_LT(r.Ms, 3000);

  // A huge volume is cut by the budget; its frames are made when due, never held at once.
  Door door;
  r = Check(base::Background(), {"B", "k", "ntls", Profile({door.Endpoint()})},
            {.LightOnly = true, .VolumeBytes = int64_t(1) << 40, .Budget = 2 * base::Second});
  EXPECT_EQ(r.Outcome, "no-data");
  EXPECT_EQ(r.Stage, "volume");
  EXPECT_EQ(r.Why, "cut");
  EXPECT_LT(r.Ms, 4000);
}

// openssl s_server as a door: its own certificate (so our pin is wrong), or TLS 1.2 only.
class SServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tt::Installed("openssl")) GTEST_SKIP() << "openssl is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("routecheck-ntls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto cert = relay::relaytest::MakeTestCert("door.test");
    pin_ = base::HexEncode(cert.certPin());
    ASSERT_THAT(base::WriteFile((dir_ / "cert.pem").string(), cert.certPEM, 0600), IsOk());
    ASSERT_THAT(base::WriteFile((dir_ / "key.pem").string(), cert.keyPEM, 0600), IsOk());
  }
  void TearDown() override {
    servers_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // An endpoint served by s_server with the given version flag, pinned to its certificate
  // or not.
  std::string Start(const std::string& version, bool right_pin) {
    auto ln = base::Listen("tcp", "127.0.0.1:0");
    int port = ln->Addr().Port();
    (void)ln->Close();
    servers_.push_back(std::make_unique<tt::Peer>(std::vector<std::string>{
        "openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), version, "-cert",
        (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string()}));
    for (int i = 0; i < 200; ++i) {
      if (auto c = base::Dial(base::Background(), "tcp", "127.0.0.1:" + std::to_string(port))) {
        (void)c->Close();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // another process starting
    }
    return base::Sprintf(R"({"addr":"127.0.0.1","port":%d,"serverName":"door.test","certSha256":"%s"})", port,
                         right_pin ? pin_ : std::string(64, 'e'));
  }
  std::string pin_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<tt::Peer>> servers_;
};

TEST_F(SServer, TlsFailuresKeepTheFirstOfEqualRank) {
  // The pin is checked before the version: the 1.2 door has the right one.
  std::string pinned = Start("-tls1_3", false), old = Start("-tls1_2", true);
  struct Case {
    const char* what;
    std::vector<std::string> endpoints;
    std::string why;
  } cases[] = {
      {"wrong pin", {pinned}, "tls-pin"},
      {"TLS 1.2 only", {old}, "tls-version"},
      {"wrong pin first", {pinned, old}, "tls-pin"},
      {"TLS 1.2 first", {old, pinned}, "tls-version"},
  };
  for (const auto& c : cases) {
    Ran ran = CheckDoor(Profile(c.endpoints), {.LightOnly = true});
    EXPECT_EQ(ran.r.Outcome, "no-answer") << c.what;
    EXPECT_EQ(ran.r.Stage, "tls") << c.what;
    EXPECT_EQ(ran.r.Why, c.why) << c.what;
    EXPECT_EQ(ran.r.Up, 0) << c.what;
  }
}

}  // namespace ntls_host_test
}  // namespace numir::routecheck
