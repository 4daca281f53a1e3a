#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/awginproc/testutil_test.h"
#include "internal/base/json.h"
#include "mobile/core.h"
#include "mobile/internal.h"
#include "mobile/servers.h"
#include "mobile/testutil_test.h"
#include "mobile/tunnel.h"

namespace numir::mobile {
namespace tunnel_test {

using testutil::TempDir;
using Keys = awginproc::testutil::KeyPair;

// A sweep registered in a directory of its own, finished when the case ends.
struct Sweep {
  TempDir dir;
  std::shared_ptr<serversDirState> st = serversStateOf(dir.path());
  std::shared_ptr<sweepRun> run = newSweepRun("t=wired", "auto");
  Sweep() { EXPECT_TRUE(registerSweep(*st, run)); }
  ~Sweep() { finish(*st, run); }
  std::string cause() const { return run->scope.ctx.Cause().message(); }
};

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A tunnel whose engine runs on an in-memory TUN.
std::unique_ptr<Tunnel> Running(std::shared_ptr<Logger> log = nullptr, base::Clock* clock = nullptr) {
  auto t = NewTunnel("numirtest0", std::move(log), clock);
  t->SetTUNForTesting([]() -> base::Result<awginproc::TunPtr> {
    return awginproc::TunPtr(std::make_shared<awginproc::MemTUN>("numirtest0", 1280, 64));
  });
  EXPECT_TRUE(t->Start(3));
  return t;
}

// A key a host forgot to quote; it begins with a letter that starts no JSON literal.
const std::string kUnquoted = "qOFyGbAyhy8SRfGh1uKAY9I0pH1YZZUHdeNg3ZoUmV0=";

std::string Config(const Keys& own, const Keys& peer, std::string endpoint, std::string extra = "") {
  return R"({"privateKey":")" + own.priv + R"(","listenPort":0,"jc":4,"jmin":40,"jmax":70,"s1":15,"s2":20,)" +
         R"("h1":1001,"h2":2002,"h3":3003,"h4":4004)" + extra + R"(,"peers":[{"publicKey":")" + peer.pub +
         R"(","allowedIPs":["10.9.0.2/32"],"endpoint":")" + endpoint + R"(","keepalive":1}]})";
}

TEST(Tunnel, RefusalsBeforeAStart) {
  auto lines = std::make_shared<testutil::Lines>();
  auto t = NewTunnel("", lines);
  EXPECT_EQ(t->engine().Iface, "numir0");
  EXPECT_EQ(t->StartNamed("", 1280).error().message(), "interface name is required");
  EXPECT_EQ(t->Start(-1).error().message(), "invalid tun descriptor -1");
  EXPECT_EQ(t->StatusJSON(), R"({"running":false})");
  EXPECT_EQ(t->OuterStatusJSON(), R"({"running":false})");
  EXPECT_EQ(t->OuterLocalAddr(), "");
  EXPECT_FALSE(t->OuterUp());
  EXPECT_EQ(t->OuterDoomed(), "");
  EXPECT_FALSE(t->OuterPending());
  t->StopOuter();
  EXPECT_EQ(t->ApplyPeerDeltaJSON("{}").error().message(), "awginproc: engine is not running");
  EXPECT_EQ(t->VerifyProfileJSON("{}"), "awginproc: engine is not running");
  EXPECT_EQ(t->ReapAbandonedEngines("a test"), "[]");
  EXPECT_EQ(t->SocketFD4(), -1);
  EXPECT_EQ(t->SocketFD6(), -1);
  for (const char* arg : {"", "{}", "anything"}) {
    EXPECT_EQ(t->AbProbeJSON(arg), R"({"error":"this build has no diagnostic probe; rebuild with -tags numir_abprobe"})");
  }
  EXPECT_THAT(t->SetBuildingDNSJSON("{").error().message(),
              ::testing::StartsWith("awginproc: continuity config is not valid JSON: "));

  // The phone form logs why it attaches nothing, then the engine has no TUN.
  EXPECT_EQ(t->Start(3).error().message(), "awginproc: no TUN device was supplied");
  EXPECT_THAT(lines->Joined(), ::testing::HasSubstr("tunnel: Start(fd=3) is not a Windows door"));
  EXPECT_FALSE(t->Running());

  EXPECT_TRUE(t->Stop());
  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(t->StartNamed("numirtest9", 0).error().message(),
            "awginproc: engine has been closed and cannot be started again");
  EXPECT_EQ(t->StatusJSON(), R"({"running":false})");
}

TEST(Tunnel, SweepsStopBeforeTheLockWithTheGraceOfEachOperation) {
  {
    // Applying waits for the cancelled sweep up to 500 ms.
    Sweep s;
    auto t = NewTunnel("numirtest1", nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t->ApplyJSON("{}").error().message(), "awginproc: engine is not running");
    EXPECT_GE(MsSince(t0), 450);
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_EQ(s.cause(), kTunnelStarting);
    EXPECT_TRUE(superseded(*s.run));
  }
  {
    // A sweep that ends when cancelled releases the wait at once.
    Sweep s;
    std::jthread sweeper([&] {
      base::Wait(s.run->scope.ctx);
      finish(*s.st, s.run);
    });
    auto t = NewTunnel("numirtest1", nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(t->StartOuterJSON(R"({"kind":"ntls"})"));
    EXPECT_LT(MsSince(t0), 400);
    EXPECT_EQ(s.cause(), kTunnelStarting);
  }
  {
    // The phone start does not wait, and the named start does not touch them.
    Sweep s;
    auto t = NewTunnel("numirtest1", nullptr);
    EXPECT_FALSE(t->StartNamed("", 0));
    EXPECT_FALSE(s.run->scope.ctx.IsDone());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(t->Start(-1));
    EXPECT_LT(MsSince(t0), 400);
    EXPECT_EQ(s.cause(), kTunnelStarting);
  }
}

TEST(Tunnel, ARunningEngineRefusesASecondStartAndLateSettings) {
  auto t = Running();
  ASSERT_TRUE(t->Running());
  EXPECT_EQ(t->Start(3).error().message(), "tunnel already running");
  EXPECT_EQ(t->StartNamed("", 0).error().message(), "tunnel already running");
  EXPECT_EQ(t->SetSocketProtector(nullptr).error().message(), "the socket protector must be installed before Start");
  EXPECT_EQ(t->SetBuildingDNSJSON(R"({"resolvers":["10.9.0.53"],"upstreams":["192.0.2.53"],"mtu":1280})").error().message(),
            "awginproc: engine is already running");
  EXPECT_EQ(t->StatusJSON(), R"({"running":true,"incarnation":1,"rxBytes":0,"txBytes":0})");
  EXPECT_GT(t->EngineGeneration(), 0);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Running());
}

TEST(Tunnel, BadConfigurationsAreRefusedSendNothingAndNameNoKey) {
  auto lines = std::make_shared<testutil::Lines>();
  auto t = Running(lines);
  const Keys own = awginproc::testutil::NewKeys(), peer = awginproc::testutil::NewKeys();
  const std::string hpk = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
  const std::string good = Config(own, peer, "127.0.0.1:9");
  struct Case {
    std::string json;
    std::string want;  // the whole message, or its start when it ends in "*"
  };
  const Case cases[] = {
      {"?not json", "tunnel config: invalid character looking for beginning of value"},
      // A host that forgets the quotes around a key: no byte of the key in the error.
      {R"({"privateKey":)" + kUnquoted + "}", "tunnel config: invalid character looking for beginning of value"},
      {good + " trailing", "tunnel config: invalid character after top-level value"},
      {R"({"privateKey":")" + own.priv + R"(","jc":"four"})", "tunnel config: json: cannot unmarshal string into *"},
      {"null", "tunnel config: privateKey is required"},
      {R"({"privateKey":")" + own.priv + R"(","peers":[]})", "tunnel config: at least one peer is required"},
      {Config(own, peer, "127.0.0.1:9", R"(,"headerProtectionKey":")" + hpk + R"(")"),
       "tunnel config: headerProtectionKey needs s3 >= 12 to carry the cipher nonce, got 0"},
      {R"({"privateKey":"AAAA","peers":[{"publicKey":")" + peer.pub + R"(","allowedIPs":["10.9.0.2/32"]}]})",
       "private key: awg: malformed key: 3 bytes, want 32"},
      {R"({"privateKey":")" + own.priv + R"(","peers":[{"publicKey":"x!","allowedIPs":["10.9.0.2/32"]}]})",
       "peer key: awg: malformed key: not base64"},
  };
  for (const auto& c : cases) {
    auto st = t->ApplyJSON(c.json);
    ASSERT_FALSE(st) << c.json;
    if (c.want.ends_with("*")) {
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.want.substr(0, c.want.size() - 1))) << c.json;
    } else {
      EXPECT_EQ(st.error().message(), c.want) << c.json;
    }
    EXPECT_EQ(t->StatusJSON(), R"({"running":true,"incarnation":1,"rxBytes":0,"txBytes":0})") << c.json;
  }
  EXPECT_EQ(t->ApplyJSON(Config(own, peer, std::string(core::OuterPlaceholder()))).error().message(),
            "this configuration carries its datagrams inside a carrier and no carrier is running; refusing to send "
            "them as plain UDP instead");
  EXPECT_EQ(t->VerifyProfileJSON("{}"),
            "the engine reported no obfuscation parameters at all. That is UNKNOWN rather than plain, and it cannot be "
            "the basis of a claim about the wire");
  EXPECT_EQ(t->VerifyProfileJSON(R"({"privateKey":)" + kUnquoted + "}"),
            "the configuration to compare against is not JSON: invalid character looking for beginning of value");

  // Peer deltas.
  EXPECT_TRUE(t->ApplyPeerDeltaJSON("{}"));
  EXPECT_EQ(t->ApplyPeerDeltaJSON(R"({"add":[{"publicKey":")" + peer.pub + R"(","allowedIPs":[]}]})").error().message(),
            "peer delta: add 0 has no allowedIPs; a standby uses a pinhole, never an empty set");
  EXPECT_EQ(t->ApplyPeerDeltaJSON(R"({"add":[{"publicKey":")" + peer.pub +
                                  R"(","allowedIPs":["10.9.0.3/32"]}],"update":[{"allowedIPs":["1.1.1.1/32"]}]})")
                .error()
                .message(),
            "peer delta: update 0 has no publicKey");
  EXPECT_EQ(t->ApplyPeerDeltaJSON(R"({"add":[{"publicKey":)" + kUnquoted + "}]}").error().message(),
            "peer delta: invalid character looking for beginning of value");
  EXPECT_EQ(t->StatusJSON(), R"({"running":true,"incarnation":1,"rxBytes":0,"txBytes":0})");

  // Nothing a host logs or is told names a key.
  std::string all = lines->Joined();
  for (const auto& c : cases) {
    if (auto st = t->ApplyJSON(c.json); !st) all += st.error().message() + "\n";
  }
  for (const std::string& secret : {own.priv, hpk, kUnquoted.substr(0, 8), std::string("'q'")}) {
    EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr(secret))) << secret;
  }
}

TEST(Tunnel, AppliedConfigurationIsReadBackAndVerified) {
  auto t = Running();
  const Keys own = awginproc::testutil::NewKeys(), peer = awginproc::testutil::NewKeys();
  const std::string cfg = Config(own, peer, "127.0.0.1:9", R"(,"i1":"<r 4>","rekeyAfterSeconds":100)");
  ASSERT_TRUE(t->ApplyJSON(cfg));
  auto v = base::json::Parse(t->StatusJSON());
  ASSERT_TRUE(v);
  EXPECT_EQ(base::json::Write(*v->Find("engine")),
            R"({"jc":4,"jmin":40,"jmax":70,"s1":15,"s2":20,"s3":0,"s4":0,"h1":1001,"h2":2002,"h3":3003,"h4":4004,)"
            R"("i1":"\u003cr 4\u003e","rekeyAfterSeconds":100})");
  ASSERT_EQ(v->Find("peers")->items().size(), 1u);
  EXPECT_EQ(v->Find("peers")->items()[0].Find("publicKey")->text(), peer.pub);
  EXPECT_EQ(v->Find("peers")->items()[0].Find("endpoint")->text(), "127.0.0.1:9");
  EXPECT_FALSE(v->Find("lastHandshakeUnixMs"));
  EXPECT_FALSE(v->Find("handshakeAgeMs"));

  EXPECT_EQ(t->VerifyProfileJSON(cfg), "");
  {
    awg::Client direct;
    direct.DialEngine = [&] { return t->engine().Dial(); };
    auto state = direct.Get();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->Peers.size(), 1u);
    EXPECT_EQ(state->Peers[0].AllowedIPs, std::vector<std::string>{"10.9.0.2/32"});
    EXPECT_EQ(state->Peers[0].PersistentKeepalive, 1);
  }
  EXPECT_EQ(t->VerifyProfileJSON(R"({"headerProtectionKey":"%%%"})"),
            "the configuration's header protection key is not base64: illegal base64 data at input byte 0");
  std::string jc5 = cfg;
  jc5.replace(jc5.find("\"jc\":4"), 6, "\"jc\":5");
  EXPECT_EQ(t->VerifyProfileJSON(jc5), "jc: the engine reports 4 and the configuration declared 5");
  EXPECT_EQ(t->VerifyProfileJSON(Config(own, peer, "")), "i1: the engine reports <r 4> and the configuration declared ");

  // A delta adds and removes peers beside the others.
  const Keys extra = awginproc::testutil::NewKeys();
  ASSERT_TRUE(t->ApplyPeerDeltaJSON(R"({"add":[{"publicKey":")" + extra.pub + R"(","allowedIPs":["10.9.0.7/32"]}]})"));
  EXPECT_EQ(base::json::Parse(t->StatusJSON())->Find("peers")->items().size(), 2u);
  ASSERT_TRUE(t->ApplyPeerDeltaJSON(R"({"remove":[")" + peer.pub + R"("]})"));
  auto after = base::json::Parse(t->StatusJSON());
  ASSERT_EQ(after->Find("peers")->items().size(), 1u);
  EXPECT_EQ(after->Find("peers")->items()[0].Find("publicKey")->text(), extra.pub);
}

TEST(Tunnel, HandshakesWithAPeerEngineAndStatusRacesApply) {
  auto t = Running();
  const Keys own = awginproc::testutil::NewKeys(), peer = awginproc::testutil::NewKeys();
  auto [other, other_tun] = awginproc::NewMemEngine("numirpeer0", 1280, 64, "peer");
  ASSERT_TRUE(other->Start(base::Background()));
  awg::Client oc;
  oc.DialEngine = [e = other]() { return e->Dial(); };
  awg::Config pc;
  pc.PrivateKey = peer.priv;
  pc.Jc = 4, pc.Jmin = 40, pc.Jmax = 70, pc.S1 = 15, pc.S2 = 20;
  pc.H1 = 1001, pc.H2 = 2002, pc.H3 = 3003, pc.H4 = 4004;
  pc.Peers.push_back(awg::PeerConfig{own.pub, "", {"10.9.0.1/32"}, "", 0});
  ASSERT_TRUE(oc.Apply(pc));
  const std::string endpoint = "127.0.0.1:" + std::to_string(other->BoundPort());
  ASSERT_TRUE(t->ApplyJSON(Config(own, peer, endpoint)));

  std::optional<base::json::Value> status;
  for (int i = 0; i < 200; i++) {
    if (auto v = base::json::Parse(t->StatusJSON())) status = *v;
    if (status && status->Find("lastHandshakeUnixMs")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(status && status->Find("lastHandshakeUnixMs")) << base::json::Write(*status);
  EXPECT_GE(status->Find("peers")->items()[0].Find("lastHandshakeUnixMs")->Int64().value_or(0),
            status->Find("lastHandshakeUnixMs")->Int64().value_or(0));
  EXPECT_GT(status->Find("txBytes")->Int64().value_or(0), 0);

  // Samples taken while configurations are applied see one or the other, never a torn answer.
  std::atomic<bool> stop{false};
  std::atomic<int> samples{0}, bad{0};
  std::jthread sampler([&] {
    while (!stop.load()) {
      auto v = base::json::Parse(t->StatusJSON());
      if (!v || !v->Find("running") || !v->Find("running")->boolean() || v->Find("error")) bad++;
      samples++;
    }
  });
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(t->ApplyJSON(Config(own, peer, endpoint, i % 2 ? R"(,"rekeyAfterSeconds":90)" : "")));
  }
  stop = true;
  sampler.join();
  EXPECT_GT(samples.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(t->Stop());
  EXPECT_TRUE(other->Stop());
}

}  // namespace tunnel_test
}  // namespace numir::mobile
