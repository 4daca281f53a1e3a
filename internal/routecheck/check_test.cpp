#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/routecheck/routecheck.h"

namespace numir::routecheck {
namespace check_test {

using base::testing::IsOk;

// Methods that only record what they were handed.
struct FakeMethod : Method {
  std::string family;
  bool light;
  Result answer;
  std::vector<Env> seen;
  std::mutex mu;
  FakeMethod(std::string f, bool l) : family(std::move(f)), light(l) {}
  Result Check(const base::Context&, const Rung&, const Env& env) override {
    std::lock_guard lk(mu);
    seen.push_back(env);
    return answer;
  }
  std::string Family() const override { return family; }
  bool Light() const override { return light; }
};

std::shared_ptr<FakeMethod> Fake(const std::string& family, bool light) {
  auto m = std::make_shared<FakeMethod>(family, light);
  register_(m);
  return m;
}

TEST(CanCheckTest, Rules) {
  Register();
  auto ntls = Fake("ntls", true);
  auto xray = Fake("xray-vision", false);
  auto pin = [](int64_t) { return base::Ok(); };
  Env connecting{.Protect = pin, .TunnelUp = true};
  Env connected{.Protect = pin, .LiveDoor = "A", .TunnelUp = true, .Reserved = {"", "C"}};
  Env connected_bare = connected;
  connected_bare.Protect = nullptr;
  struct Case {
    const char* what;
    std::string family, door;
    Env env;
    bool admitted;
    std::string why;
  } cases[] = {
      {"unknown family", "carrier-pigeon", "A", {}, false, "no-method"},
      {"light-only process, heavy", "awg", "A", {.LightOnly = true}, false, "not-in-this-process"},
      {"light-only process, light", "ntls", "A", {.LightOnly = true}, true, ""},
      {"connecting, xray", "xray-vision", "B", connecting, false, "tunnel-up"},
      {"connecting, awg", "awg", "B", connecting, false, "live-door-unknown"},
      {"connecting, ntls", "ntls", "B", connecting, true, ""},
      {"connected to A, xray of B", "xray-vision", "B", connected, false, "tunnel-up"},
      {"connected to A, awg of A", "awg", "A", connected, false, "live-door"},
      {"connected to A, ntls of A", "ntls", "A", connected, true, ""},
      {"connected to A, awg of B", "awg", "B", connected, true, ""},
      {"awg of reserved C", "awg", "C", connected, false, "selected-door"},
      {"empty door never matches an empty reserved entry", "awg", "", {.Reserved = {""}}, true, ""},
      // Without a hook the probe's sockets would follow the user's tunnel.
      {"connected to A, unprotected awg of B", "awg", "B", connected_bare, false, "unprotected"},
      {"connected to A, unprotected awg of A", "awg", "A", connected_bare, false, "live-door"},
      {"connected to A, unprotected ntls of B", "ntls", "B", connected_bare, true, ""},
      {"tunnel off, unprotected awg", "awg", "B", {}, true, ""},
      {"tunnel off", "xray-vision", "A", {}, true, ""},
  };
  for (const auto& c : cases) {
    Admission a = CanCheck({c.door, "k", c.family, ""}, c.env);
    EXPECT_EQ(a.admitted, c.admitted) << c.what;
    EXPECT_EQ(a.why, c.why) << c.what;
  }
}

TEST(CheckTest, Entry) {
  auto m = Fake("xray-xhttp", false);
  m->answer = {"x", "y", "other", "no-data", "usable", 0, 10, 20, "no-rx"};
  base::ManualClock clock;
  Rung rung{"B", "t-1", "xray-xhttp", "{}"};
  Result r = Check(base::Background(), rung, {.VolumeBytes = -3}, clock);
  EXPECT_EQ(r.Door, "B");
  EXPECT_EQ(r.Key, "t-1");
  EXPECT_EQ(r.Family, "xray-xhttp");
  EXPECT_EQ(r.Outcome, "no-data");
  ASSERT_EQ(m->seen.size(), 1u);
  EXPECT_EQ(m->seen[0].VolumeBytes, 16384);
  r = Check(base::Background(), rung, {.VolumeBytes = 100}, clock);
  EXPECT_EQ(m->seen[1].VolumeBytes, 100);
  m->answer.Ms = 77;
  EXPECT_EQ(Check(base::Background(), rung, {}, clock).Ms, 77);

  // Refusal comes before cancellation; cancellation before the method.
  auto done = base::WithCancel(base::Background());
  done.cancel();
  r = Check(done.ctx, {"A", "k", "no-such", ""}, {}, clock);
  EXPECT_EQ(r.Outcome, "unsupported");
  EXPECT_EQ(r.Why, "no-method");
  r = Check(done.ctx, rung, {}, clock);
  EXPECT_EQ(r.Outcome, "error");
  EXPECT_EQ(r.Why, "cancelled");
  EXPECT_EQ(r.Stage, "");
  EXPECT_EQ(m->seen.size(), 3u);

  auto j = base::json::Marshal(Result{"door", "key", "awg", "ok", "data", 812, 100, 0, ""});
  ASSERT_THAT(j, IsOk());
  EXPECT_EQ(*j, R"({"family":"awg","outcome":"ok","stage":"data","ms":812,"up":100})");
}

// The methods' own connections go through Protect when the caller gives no dialer.
TEST(DialerTest, ProtectsWhatItDials) {
  auto ln = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(ln, IsOk());
  const std::string to = ln->Addr().String();
  std::vector<int64_t> seen;
  auto record = [&](int64_t fd) {
    seen.push_back(fd);
    return base::Ok();
  };
  auto c = dialerFor({.Protect = record})(base::Background(), "tcp", to);
  ASSERT_THAT(c, IsOk());
  ASSERT_EQ(seen.size(), 1u);
  base::NativeSocket fd = -1;
  ASSERT_THAT(c->Control([&](base::NativeSocket s) {
    fd = s;
    return base::Ok();
  }),
              IsOk());
  EXPECT_EQ(seen[0], int64_t(fd));
  (void)c->Close();
  auto a = ln->Accept();
  ASSERT_THAT(a, IsOk());
  (void)a->Close();

  auto refuse = [](int64_t) { return base::Fail(base::NewError("platform: no")); };
  c = dialerFor({.Protect = refuse})(base::Background(), "tcp", to);
  ASSERT_FALSE(c);
  EXPECT_TRUE(isProtectRefused(c.error())) << c.error().message();

  // A caller's dialer is used as it is.
  int dials = 0;
  Env own{.Dial = [&](const base::Context&, std::string_view, std::string_view) -> base::Result<base::Conn> {
            ++dials;
            return base::Fail(base::ErrConnRefused);
          },
          .Protect = refuse};
  c = dialerFor(own)(base::Background(), "tcp", to);
  EXPECT_EQ(dials, 1);
  EXPECT_TRUE(base::Is(c.error(), base::ErrConnRefused));
  (void)ln->Close();
}

const char* kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

std::string awgProfile(std::string tunnel_extra, std::string peer_endpoint = "203.0.113.9:51820",
                       std::string top_extra = "") {
  return R"({"addresses":["fd00::2/128"," 10.9.0.7/24 "],"mtu":1280,)" + top_extra + R"("tunnel":{"privateKey":")" +
         kKey + "\"" + tunnel_extra + R"(,"peers":[{"publicKey":")" + kKey +
         R"(","allowedIPs":["0.0.0.0/0"],"endpoint":")" + peer_endpoint + R"("}]},"unknownMember":1})";
}

TEST(AwgMethodTest, BadProfiles) {
  Register();
  struct Case {
    const char* what;
    std::string profile;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "{"},
      {"with a carrier", awgProfile("", "203.0.113.9:51820", R"("carrier":"vision",)")},
      {"with an outer", awgProfile("", "203.0.113.9:51820", R"("outer":{"kind":"ntls"},)")},
      {"placeholder endpoint", awgProfile("", "outer.carrier.invalid:0")},
      {"empty endpoint", awgProfile("", "")},
      {"engine refuses", awgProfile(R"(,"headerProtectionKey":"k","s1":12,"s2":12,"s3":11,"s4":12)")},
      {"no inner IPv4", R"({"addresses":["fd00::2/128"],"tunnel":{"privateKey":"k","peers":[{"publicKey":"p","allowedIPs":["0.0.0.0/0"],"endpoint":"203.0.113.9:1"}]}})"},
  };
  for (const auto& c : cases) {
    Result r = Check(base::Background(), {"A", "k", "awg", c.profile}, {});
    EXPECT_EQ(r.Outcome, "error") << c.what;
    EXPECT_EQ(r.Why, "bad-profile") << c.what;
    EXPECT_EQ(r.Stage, "") << c.what;
  }
  auto p = profile(awgProfile(""));
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(innerV4(*p)->String(), "10.9.0.7");
  EXPECT_EQ(profile("").error().message(), "routecheck: the rung carries no profile");
  EXPECT_TRUE(profile("[").error().message().starts_with("routecheck: profile: "));
}

TEST(EngineConfigTest, Rules) {
  auto base_cfg = [] {
    clientflow::TunnelConfig t;
    t.PrivateKey = "k";
    t.Peers = {{"p", {"0.0.0.0/0"}, "1.2.3.4:5", 25}};
    return t;
  };
  struct Case {
    const char* what;
    std::function<void(clientflow::TunnelConfig&)> change;
    std::string err;
  } cases[] = {
      {"plain", [](auto&) {}, ""},
      {"no key", [](auto& t) { t.PrivateKey.clear(); }, "tunnel config: privateKey is required"},
      {"no peer", [](auto& t) { t.Peers.clear(); }, "tunnel config: at least one peer is required"},
      {"s3 11 with a key", [](auto& t) { t.HeaderProtectionKey = "x", t.S1 = t.S2 = t.S4 = 12, t.S3 = 11; },
       "tunnel config: headerProtectionKey needs s3 >= 12 to carry the cipher nonce, got 11"},
      {"s3 11 without a key", [](auto& t) { t.S1 = t.S2 = t.S4 = 12, t.S3 = 11; }, ""},
      {"hWidth at the top", [](auto& t) { t.HWidth = 16777216; }, ""},
      {"hWidth beyond", [](auto& t) { t.HWidth = 16777217; }, "tunnel config: hWidth 16777217 is outside [0, 16777216]"},
      {"h4 too large", [](auto& t) { t.H4 = 4294967296; }, "obfuscation header h4 out of range: 4294967296"},
      {"h4 negative", [](auto& t) { t.H4 = -1; }, "obfuscation header h4 out of range: -1"},
      {"h1 at the top", [](auto& t) { t.H1 = 4294967295; }, ""},
      {"peer 0 without allowed IPs", [](auto& t) { t.Peers[0].AllowedIPs.clear(); },
       "tunnel config: peer 0 has no allowedIPs"},
      {"peer 1 without a key", [](auto& t) { t.Peers.push_back({"", {"::/0"}, "", 0}); },
       "tunnel config: peer 1 has no publicKey"},
  };
  for (const auto& c : cases) {
    auto t = base_cfg();
    c.change(t);
    auto r = EngineConfig(t);
    EXPECT_EQ(r ? "" : r.error().message(), c.err) << c.what;
  }
  auto t = base_cfg();
  t.KeepaliveTimeoutSeconds = 33;
  t.ListenPort = 5000;
  auto c = *EngineConfig(t);
  EXPECT_EQ(c.KeepaliveTimeoutSecs, 33);
  EXPECT_EQ(c.ListenPort, 5000);
  EXPECT_EQ(c.Peers[0].Endpoint, "1.2.3.4:5");
  EXPECT_EQ(c.Peers[0].Keepalive, 25);
  EXPECT_EQ(c.Peers[0].PresharedKey, "");
}

TEST(HelpersTest, BudgetsAndPacing) {
  clientflow::Profile p;
  struct {
    int64_t ms;
    base::Duration hs, def;
  } budgets[] = {{4999, 4999 * base::Millisecond, 10 * base::Second},
                 {2000, 2 * base::Second, 7500 * base::Millisecond},
                 {0, 5 * base::Second, 10 * base::Second},
                 {5000, 5 * base::Second, 10 * base::Second},
                 {-1, 5 * base::Second, 10 * base::Second}};
  for (auto b : budgets) {
    p.HandshakeBudgetMs = b.ms;
    EXPECT_EQ(handshakeBudget(p), b.hs) << b.ms;
    EXPECT_EQ(std::min(paceTail + handshakeBudget(p) + 3 * base::Second, 10 * base::Second), b.def) << b.ms;
  }
  base::MonoTime t0{1000000000000};
  EXPECT_EQ(paceSpan(t0 + 3 * base::Second, t0), 2 * base::Second);
  EXPECT_EQ(paceSpan(t0 + 100 * base::Millisecond, t0), 2400 * base::Millisecond);
  // F·j/(k−1) in nanoseconds: 14 packets over 2 s.
  base::Duration F = 2 * base::Second;
  EXPECT_EQ(paceAt(t0, F, 0, 14), t0);
  EXPECT_EQ(paceAt(t0, F, 1, 14).ns - t0.ns, 153846153);
  EXPECT_EQ(paceAt(t0, F, 13, 14), t0 + F);
  EXPECT_EQ(paceAt(t0, F, 0, 1), t0);
  EXPECT_EQ(paceAt(t0, 2400 * base::Millisecond, 7, 10).ns - t0.ns, 1866666666);

  EXPECT_EQ(remaining(base::Background(), base::Duration(0)), base::Duration(0));
  EXPECT_EQ(remaining(base::Background(), 3 * base::Second), 3 * base::Second);
  auto soon = base::WithTimeout(base::Background(), base::Second);
  base::Duration left = remaining(soon.ctx, 3 * base::Second);
  EXPECT_LE(left, base::Second);
  EXPECT_GT(left, 900 * base::Millisecond);
  EXPECT_LE(remaining(soon.ctx, base::Duration(0)), base::Second);
  soon.cancel();
  auto passed = base::WithTimeout(base::Background(), base::Duration(1));
  passed.ctx.Done().Wait();
  EXPECT_EQ(remaining(passed.ctx, 3 * base::Second), base::Duration(0));
  EXPECT_FALSE(cancelledByCaller(passed.ctx));
  EXPECT_FALSE(sleepUntil(passed.ctx, base::ContextClock::now()));
  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  EXPECT_TRUE(cancelledByCaller(cancelled.ctx));
  EXPECT_TRUE(sleepUntil(base::Background(), base::ContextClock::now() - std::chrono::seconds(1)));

  // A caller's budget wins over the method's default.
  auto d = withDefault(base::Background(), 10 * base::Second, {});
  EXPECT_TRUE(d.ctx.GetDeadline().has_value());
  d.cancel();
  auto c = withDefault(base::Background(), 10 * base::Second, {.Budget = base::Second});
  EXPECT_FALSE(c.ctx.GetDeadline().has_value());
  c.cancel();
}

TEST(HelpersTest, LogAndProgress) {
  std::vector<std::string> lines, progress;
  Env env{.Log = [&](const std::string& l) { lines.push_back(l); },
          .Progress = [&](const std::string& s) { progress.push_back(s); }};
  for (auto [stage, status] : std::vector<std::pair<std::string, std::string>>{
           {"volume", "large ok"}, {"tls", "door ok"}, {"handshake", "ok"}, {"tcp", "carrier up"},
           {"volume", "large-inconclusive"}, {"volume", "sent"}, {"usable", "no-rx"}, {"x", "okay"}})
    logStage("awg", stage, status, env);
  EXPECT_EQ(progress, (std::vector<std::string>{"volume", "tls", "handshake", "tcp"}));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "routecheck awg: volume large ok");
  EXPECT_EQ(lines[6], "routecheck awg: usable no-rx");
  logStage("awg", "data", "ok", {});  // no sinks: nothing happens
}

TEST(HelpersTest, WhyWords) {
  auto refused = base::Dial(base::Background(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(refused);
  auto ln = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(ln, IsOk());
  auto c = base::Dial(base::Background(), "tcp", ln->Addr().String());
  ASSERT_THAT(c, IsOk());
  c->SetReadDeadline(base::ContextClock::now());
  uint8_t b[1];
  auto timed_out = c->Read(b);
  ASSERT_FALSE(timed_out);
  auto accepted = ln->Accept();
  ASSERT_THAT(accepted, IsOk());
  (void)accepted->Close();
  auto eof = c->Read(b);
  struct Case {
    base::Error err;
    std::string socket, stream;
  } cases[] = {
      {base::Error(), "", ""},
      {refused.error(), "tcp-refused", "closed"},
      {timed_out.error(), "tcp-timeout", "cut"},
      {base::Errorf("dial: %w", base::ErrDeadlineExceeded), "tcp-timeout", "cut"},
      {base::Errorf("x: %w", base::ErrConnReset), "tcp-reset", "closed"},
      {base::Errorf("x: %w", base::ErrHostUnreachable), "tcp-unreachable", "closed"},
      {base::Errorf("x: %w", base::ErrNetUnreachable), "tcp-unreachable", "closed"},
      {base::Errorf("x: %w", base::ErrPermission), "tcp-local-policy", "closed"},
      {base::NewError("remote said: Connection REFUSED"), "tcp-refused", "closed"},
      {base::NewError("host unreachable, they say"), "tcp-unreachable", "closed"},
      {base::NewError("peer reset it"), "tcp-reset", "closed"},
      {base::NewError("dial timeout"), "tcp-timeout", "closed"},
      {base::NewError("read past the deadline"), "tcp-timeout", "closed"},
      {base::NewError("weird"), "tcp-failed", "closed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socketWhy(c.err), c.socket) << c.err.message();
    EXPECT_EQ(streamWhy(c.err), c.stream) << c.err.message();
  }
  EXPECT_TRUE(isProtectRefused(base::Errorf("start: %w", errProtectRefused)));
  EXPECT_TRUE(isProtectRefused(base::NewError("carrier: routecheck: the platform refused to protect a socket (fd 7)")));
  EXPECT_FALSE(isProtectRefused(base::NewError("refused")));
}

TEST(OuterPathTest, Observe) {
  base::ManualClock clock;
  outerPath o;
  EXPECT_EQ(o.connected(), base::MonoTime{});
  o.observe("dial", {}, clock);
  EXPECT_EQ(o.state().first, "");
  clock.Advance(base::Second);
  o.observe("connect", {}, clock);
  base::MonoTime at = o.connected();
  EXPECT_NE(at, base::MonoTime{});
  clock.Advance(base::Second);
  o.observe("transport", {}, clock);
  o.observe("connect", {}, clock);
  EXPECT_EQ(o.state().first, "transport");
  EXPECT_EQ(o.connected(), at);
  o.observe("", base::NewError("first"), clock);
  o.observe("", base::NewError("second"), clock);
  EXPECT_EQ(o.state().second.message(), "first");
  engineRef ref;
  EXPECT_EQ(ref.port(), 0);
}

}  // namespace check_test
}  // namespace numir::routecheck
