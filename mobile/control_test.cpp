/*
 * Dials real loopback sockets through protectedDial while a fake protector decides whether the
 * direct road works and a manual clock decides when it may be probed again. The tests then read
 * what a dial left behind: the protector's handle list, the vantage's failure count, the path
 * record and the log lines. The vantage, the path record and the dial hooks belong to the process,
 * so the fixture forgets the vantage and clears the hooks, while the record's counters run on and
 * are compared with an earlier reading. Share splitting, the vantage's arithmetic and the
 * abandoned dial are tested without the fixture.
 */
#include "mobile/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/base/json_codec.h"
#include "internal/base/sync.h"
#include "internal/clientflow/transport.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace control_test {

using base::Second;

// A host protector that refuses on demand and records every handle it is given.
class FakeProtector : public ControlProtector {
 public:
  // The handle is noted before the answer, so Calls counts refused sockets too and tells how often
  // a dial asked for protection. The text set by Refuse is the refusal's reason and turns up in
  // the dial error.
  std::string ProtectControl(int64_t fd) override {
    std::lock_guard g(mu);
    handles.push_back(fd);
    return refuse;
  }
  bool TunnelActive() override { return active.load(); }
  size_t Calls() {
    std::lock_guard g(mu);
    return handles.size();
  }
  void Refuse(std::string why) {
    std::lock_guard g(mu);
    refuse = std::move(why);
  }

  // TunnelActive reads this without taking mu, so it is atomic and a test can flip it between
  // dials; the methods touch refuse and handles under mu.
  std::atomic<bool> active{false};
  std::mutex mu;
  std::string refuse;
  std::vector<int64_t> handles;
};

// Mirrors the members of controlPathJSON. protected is a C++ keyword, hence the trailing
// underscore, which the JSON name does not have.
struct PathView {
  int64_t direct = 0, protected_ = 0, plain = 0, tunnel = 0, refused = 0, failed = 0;
  std::string lastAddr, lastPath, lastErr, noEngine;
  static auto JsonFields() {
    using base::json::Field;
    using V = PathView;
    return std::tuple{Field("direct", &V::direct),     Field("protected", &V::protected_),
                      Field("plain", &V::plain),       Field("tunnel", &V::tunnel),
                      Field("refused", &V::refused),   Field("failed", &V::failed),
                      Field("lastAddr", &V::lastAddr), Field("lastPath", &V::lastPath),
                      Field("lastErr", &V::lastErr),   Field("noEngine", &V::noEngine)};
  }
};

// A member missing from the JSON keeps its default even under strict decoding: after a success
// lastErr is left out and reads back as empty. A decoding failure is reported with the raw text
// but does not end the test.
PathView Path() {
  PathView v;
  base::json::DecodeOptions strict;
  strict.strict = true;
  EXPECT_TRUE(base::json::Unmarshal(controlPathJSON(), v, strict)) << controlPathJSON();
  return v;
}

// A loopback listener whose port takes connections without anyone accepting them.
struct Door {
  base::Listener ln;
  std::string addr;
  Door() {
    // Port 0 lets the system pick a free port, so the address has to be read back from the
    // listener. The Door must stay alive for as long as its address is to be dialled.
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    addr = ln.LocalAddr().String();
  }
};

// An address where nothing listens.
std::string ClosedAddr() {
  // Listening first yields a real port; once it is closed, a loopback connect is refused at once
  // instead of running into a time-out.
  Door d;
  (void)d.ln.Close();
  return d.addr;
}

class ControlDial : public ::testing::Test {
 protected:
  void SetUp() override { vantage().forget(); }
  void TearDown() override {
    // Runs even when an ASSERT ended the test early, so hooks installed there do not serve the
    // next test's dials.
    clientflow::clearDialHooks();
    vantage().forget();
  }
  controlDialer Dialer() { return controlDialer{prot, &clock, [this](const std::string& l) { lines.Log(l); }}; }
  // The budget is real time: WithTimeout is not given the manual clock, so advancing that clock by
  // a minute ages the vantage but not a dial's context.
  base::Result<base::Conn> Dial(const std::string& addr, base::Duration budget = 10 * Second) {
    auto ctx = base::WithTimeout(base::Background(), budget);
    auto r = protectedDial(Dialer(), ctx.ctx, "tcp", addr);
    ctx.cancel();
    return r;
  }

  std::shared_ptr<FakeProtector> prot = std::make_shared<FakeProtector>();
  base::ManualClock clock;
  testutil::Lines lines;
};

TEST(ControlShares, FollowTheRemainingTime) {
  struct Case {
    const char* name;
    std::optional<base::Duration> left;  // none: no deadline
    base::Duration tunnel_first, direct, fallback;
  };
  // With 10 s left a tunnel-first dial gets four fifths, 8 s, and a direct-first dial is halved
  // into 5 s and 5 s. With 20 s left half would be 10 s, so kDirectShareCap holds direct to 7 s
  // and the tunnel gets the other 13 s. The 12 s of kTunnelShareUnbounded applies without a
  // deadline and is no cap, as the 16 s shows. A passed deadline gives zero, not a negative share.
  const Case cases[] = {
      {"no deadline", std::nullopt, 12 * Second, 7 * Second, 12 * Second},
      {"10 s left", 10 * Second, 8 * Second, 5 * Second, 5 * Second},
      {"20 s left", 20 * Second, 16 * Second, 7 * Second, 13 * Second},
      {"passed", -1 * Second, base::Duration(0), base::Duration(0), base::Duration(0)},
  };
  // One reading serves both the deadline and the share calls; a second reading would be slightly
  // later and break the exact comparisons.
  base::Deadline now = base::ContextClock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx;
    base::CancelableContext timed;
    if (c.left) {
      timed = base::WithDeadline(base::Background(), now + c.left->Chrono());
      ctx = timed.ctx;
    }
    EXPECT_EQ(tunnelShare(ctx, now), c.tunnel_first);
    directSplit s = splitShares(ctx, now);
    EXPECT_EQ(s.direct, c.direct);
    EXPECT_EQ(s.tunnel, c.fallback);
    // The row without a deadline never fills timed, so there is nothing to cancel.
    if (timed.cancel) timed.cancel();
  }
}

TEST(ControlVantage, StandsDownAfterThreeFailuresAndProbesOncePerMinute) {
  directVantage v;
  // A zero stamp means unset, so the test's time starts an hour in, where a failure at second 0
  // still leaves a stamp that counts as set.
  base::MonoTime t0{base::Hour.ns};
  auto at = [&](int64_t s) { return t0 + s * Second; };
  EXPECT_FALSE(v.tunnelFirst(at(0)));
  v.note(false, at(0));
  v.note(false, at(5));
  EXPECT_FALSE(v.standingDown());
  EXPECT_FALSE(v.tunnelFirst(at(6)));
  v.note(false, at(10));
  EXPECT_TRUE(v.standingDown());
  EXPECT_EQ(v.state(), 3);
  // The stamp is the first failure's: the minute runs from t0.
  EXPECT_TRUE(v.tunnelFirst(at(59)));
  // tunnelFirst changes state when it lets a probe through: answering false at 60 moves the stamp
  // to 60, so asking again at 61 gives the tunnel. The failure noted at 61 raises the count but
  // leaves the stamp, which makes the next probe due at 120, not 121.
  EXPECT_FALSE(v.tunnelFirst(at(60))) << "one direct probe after a minute";
  EXPECT_TRUE(v.tunnelFirst(at(61))) << "the probe moved the stamp";
  v.note(false, at(61));
  EXPECT_EQ(v.state(), 4);
  EXPECT_TRUE(v.tunnelFirst(at(119)));
  EXPECT_FALSE(v.tunnelFirst(at(120)));
  v.note(true, at(120));
  EXPECT_EQ(v.state(), 0);
  EXPECT_FALSE(v.standingDown());
  EXPECT_FALSE(v.tunnelFirst(at(121)));

  // The success stamped 120; later failures keep that stamp.
  for (int i = 0; i < 3; ++i) v.note(false, at(150));
  // Had the failures stamped 150, the tunnel would go first until 210; with the stamp at 120 the
  // probe is due at 180.
  EXPECT_TRUE(v.tunnelFirst(at(179)));
  EXPECT_FALSE(v.tunnelFirst(at(180)));
  v.forget();
  EXPECT_FALSE(v.standingDown());
  EXPECT_FALSE(v.tunnelFirst(at(202)));
  // After forget the stamp is zero again, so the next failure sets it anew.
  for (int i = 0; i < 3; ++i) v.note(false, at(300 + i));
  // The failures fall at 300, 301 and 302, and the first one sets the stamp, so the probe is due
  // at 360.
  EXPECT_TRUE(v.tunnelFirst(at(359)));
  EXPECT_FALSE(v.tunnelFirst(at(360)));
}

TEST_F(ControlDial, TunnelDownProtectsTheSocketOrFallsBackToAPlainOne) {
  Door door;
  // Other tests in the same process may have raised the counters already, so the checks below are
  // on differences.
  PathView before = Path();
  auto c = Dial(door.addr);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(prot->Calls(), 1u);
  EXPECT_GE(prot->handles[0], 0);
  PathView after = Path();
  EXPECT_EQ(after.protected_, before.protected_ + 1);
  EXPECT_EQ(after.lastPath, "protected");
  EXPECT_EQ(after.lastAddr, door.addr);
  EXPECT_EQ(after.lastErr, "");
  EXPECT_EQ(after.noEngine, "protected");
  EXPECT_EQ(controlPathJSON().find("lastErr"), std::string::npos) << "an empty last error is left out";

  prot->Refuse("not now");
  c = Dial(door.addr);
  ASSERT_TRUE(c) << c.error().message();
  PathView plain = Path();
  // One refused dial raises two counters, refused for the protector's answer and plain for the
  // socket that carried the connection, while protected stays put.
  EXPECT_EQ(plain.refused, after.refused + 1);
  EXPECT_EQ(plain.plain, after.plain + 1);
  EXPECT_EQ(plain.protected_, after.protected_);
  EXPECT_EQ(plain.lastPath, "plain");

  // A failure records its road and its error.
  std::string closed = ClosedAddr();
  // With the refusal lifted, the failure comes from the connect itself, on a protected socket, and
  // no plain attempt takes over.
  prot->Refuse("");
  c = Dial(closed);
  ASSERT_FALSE(c);
  PathView failed = Path();
  EXPECT_EQ(failed.failed, plain.failed + 1);
  EXPECT_EQ(failed.lastPath, "protected");
  EXPECT_EQ(failed.lastErr, c.error().message());
  EXPECT_TRUE(base::Is(c.error(), base::ErrConnRefused)) << c.error().message();
  EXPECT_EQ(vantage().state(), 0) << "failures with the tunnel down do not count";
}

TEST_F(ControlDial, TunnelUpStandsTheDirectRoadDownAndProbesItAgain) {
  Door door;
  // A refusing protector with the tunnel up makes the direct road fail while the door itself stays
  // reachable, so each dial below succeeds through the tunnel and still counts as a direct
  // failure.
  prot->active = true;
  prot->Refuse("vpn says no");
  PathView before = Path();
  for (int i = 0; i < 3; ++i) {
    auto c = Dial(door.addr);
    ASSERT_TRUE(c) << c.error().message();
    clock.Advance(Second);
  }
  PathView fell = Path();
  EXPECT_EQ(fell.refused, before.refused + 3);
  EXPECT_EQ(fell.tunnel, before.tunnel + 3);
  EXPECT_EQ(fell.lastPath, "tunnel");
  // The dial succeeded, yet lastErr keeps why the direct road failed; the log line below quotes
  // the same text.
  EXPECT_EQ(fell.lastErr, "dial tcp " + door.addr + ": numirmobile: VpnService.protect refused this socket: vpn says no")
      << "the direct error's text";
  EXPECT_EQ(prot->Calls(), 3u);
  EXPECT_EQ(lines.All().back(), "control plane: " + door.addr + " could not be reached directly (" + fell.lastErr +
                                    "); carried by our own tunnel instead");
  EXPECT_TRUE(vantage().standingDown());

  // Stood down: the tunnel first, without asking the protector.
  auto c = Dial(door.addr);
  ASSERT_TRUE(c);
  EXPECT_EQ(prot->Calls(), 3u);
  PathView first = Path();
  EXPECT_EQ(first.tunnel, fell.tunnel + 1);
  EXPECT_EQ(first.lastErr, "the direct vantage is stood down on this network");
  EXPECT_EQ(lines.All().back(), base::Sprintf("control plane: %s carried by our own tunnel (the direct vantage has "
                                              "failed 3 times on this network; tunnel=%d)",
                                              door.addr, first.tunnel));

  // A minute after the stamp: one direct probe, which fails and raises the count.
  clock.Advance(60 * Second);
  // The three failures came at 0, 1 and 2 s and the clock then stood at 3 s. It now reads 63 s,
  // past the minute from the stamp at 0, so this dial probes and moves the stamp to 63 s.
  ASSERT_TRUE(Dial(door.addr));
  EXPECT_EQ(prot->Calls(), 4u);
  EXPECT_EQ(vantage().state(), 4);
  ASSERT_TRUE(Dial(door.addr));
  EXPECT_EQ(prot->Calls(), 4u) << "the next minute is tunnel first again";

  // A probe that succeeds makes the vantage clean.
  clock.Advance(60 * Second);
  prot->Refuse("");
  ASSERT_TRUE(Dial(door.addr));
  EXPECT_EQ(vantage().state(), 0);
  EXPECT_EQ(Path().lastPath, "direct");
  EXPECT_EQ(Path().direct, first.direct + 1);
  EXPECT_EQ(lines.All().back(), base::Sprintf("control plane: %s reached on a protected socket while the tunnel was "
                                              "up (direct=%d)",
                                              door.addr, Path().direct));
  // Three failures, one failed probe and one good probe make five; the two tunnel-first dials
  // asked nothing of the protector.
  EXPECT_EQ(prot->Calls(), 5u);
}

// The stood-down road's minute runs on the monotonic clock: a step of the wall clock either way
// neither brings the direct probe forward nor holds it back.
TEST_F(ControlDial, AWallClockStepMovesNotTheProbeMinute) {
  Door door;
  prot->active = true;
  prot->Refuse("vpn says no");
  for (base::Duration jump : {base::Hour, -base::Hour}) {
    SCOPED_TRACE(jump.String());
    // Without this the second round would inherit the first one's count and the stamp of its
    // probe.
    vantage().forget();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Dial(door.addr));
    ASSERT_TRUE(vantage().standingDown());
    const size_t calls = prot->Calls();
    clock.Advance(30 * Second);
    // Only the wall reading jumps. Measured by it, an hour forward would bring the probe at once,
    // and an hour back would hold it off long past the minute.
    clock.SetWall(clock.Now().Add(jump));
    ASSERT_TRUE(Dial(door.addr));
    EXPECT_EQ(prot->Calls(), calls) << "30 s after the stamp the tunnel goes first";
    clock.Advance(29 * Second);
    ASSERT_TRUE(Dial(door.addr));
    EXPECT_EQ(prot->Calls(), calls) << "59 s after the stamp";
    clock.Advance(Second);
    ASSERT_TRUE(Dial(door.addr));
    EXPECT_EQ(prot->Calls(), calls + 1) << "a minute after the stamp: one direct probe";
  }
}

TEST_F(ControlDial, BothRoadsFailingNamesBothErrors) {
  std::string closed = ClosedAddr();
  // The protector accepts here, so both roads get as far as connecting to the closed port and fail
  // with the same text.
  prot->active = true;
  PathView before = Path();
  auto c = Dial(closed);
  ASSERT_FALSE(c);
  PathView after = Path();
  // One dial counts as one failure, although two roads were tried.
  EXPECT_EQ(after.failed, before.failed + 1);
  EXPECT_EQ(after.lastPath, "none");
  // The platform's own wording of a refused connect.
  auto plain = base::DialTimeout("tcp", closed, 5 * Second);
  ASSERT_FALSE(plain);
  std::string refused = plain.error().message();
  EXPECT_TRUE(refused.starts_with("dial tcp " + closed + ": connect: ")) << refused;
  EXPECT_EQ(after.lastErr, refused);
  EXPECT_EQ(c.error().message(),
            "control plane " + closed + " unreachable: direct: " + refused + "; through the tunnel: " + refused);
  // The same refused connect leaves the count at 0 while the tunnel is down; with the tunnel up it
  // counts against the direct road.
  EXPECT_EQ(vantage().state(), 1);
}

TEST_F(ControlDial, APassedDeadlineFailsEveryAttemptAtOnce) {
  Door door;
  prot->active = true;
  auto ctx = base::WithDeadline(base::Background(), base::ContextClock::now() - std::chrono::seconds(1));
  auto c = protectedDial(Dialer(), ctx.ctx, "tcp", door.addr);
  ctx.cancel();
  ASSERT_FALSE(c);
  EXPECT_EQ(Path().lastPath, "none");
  EXPECT_TRUE(c.error().message().starts_with("control plane " + door.addr + " unreachable: direct: ")) << c.error().message();
}

TEST(ControlAbandon, TheCallerReturnsAtTheDeadlineAndTheLateConnectionIsClosed) {
  Door door;
  // The events are shared and captured by value, as is the address, because the dialling task goes
  // on after abandonOnDeadline has returned.
  auto release = std::make_shared<base::Event>();
  auto finished = std::make_shared<base::Event>();
  std::string addr = door.addr;
  auto ctx = base::WithTimeout(base::Background(), 50 * base::Millisecond);
  auto r = abandonOnDeadline(ctx.ctx, addr, [release, finished, addr]() -> base::Result<base::Conn> {
    release->Wait();
    auto c = base::DialTimeout("tcp", addr, 5 * Second);
    finished->Set();
    return c;
  });
  ctx.cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the protected attempt at " + addr +
                                     " outlived its deadline share of the door's budget and was abandoned: context "
                                     "deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  // Released only after the caller has its error, so the connection is certain to arrive late.
  release->Set();
  auto accept_ctx = base::WithTimeout(base::Background(), 5 * Second);
  auto server = door.ln.Accept(accept_ctx.ctx);
  accept_ctx.cancel();
  ASSERT_TRUE(server) << server.error().message();
  // Bounds the read, so a connection left open fails the test instead of hanging it. A read of 0
  // bytes is the end of the stream, the sign that the far side closed.
  server->SetReadDeadline(base::ContextClock::now() + std::chrono::seconds(5));
  uint8_t b[1];
  auto n = server->Read(b);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u) << "the late connection was closed by its task";
}

TEST_F(ControlDial, HooksAreInstalledReplacedAndClearedAndANetworkChangeForgets) {
  testutil::TempDir dir;
  auto logger = std::make_shared<testutil::Lines>();
  auto client = NewClient(dir.path(), logger, &clock);
  EXPECT_FALSE(clientflow::dialHooks().controlDialContext);

  client->SetControlProtector(prot);
  clientflow::DialHooks h = clientflow::dialHooks();
  ASSERT_TRUE(h.controlDialContext && h.controlDial && h.directStandingDown);
  Door door;
  auto c = h.controlDial("tcp", door.addr);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(prot->Calls(), 1u) << "door dials go through the protector";

  prot->active = true;
  prot->Refuse("no");
  // The clock does not move, so all three failures share one instant. With the dial above they
  // bring the protector's calls to 4, the number checked again after the replacement.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.controlDialContext(base::Background(), "tcp", door.addr));
  EXPECT_TRUE(h.directStandingDown());
  EXPECT_TRUE(logger->Joined().find("numir: control plane: " + door.addr + " could not be reached directly") !=
              std::string::npos)
      << logger->Joined();
  // The hook asks for the tunnel's state on each call: the count is still 3, but the answer turns
  // false.
  prot->active = false;
  EXPECT_FALSE(h.directStandingDown()) << "only while the tunnel is up";
  prot->active = true;
  // The tunnel is up again at this point, so the false that follows comes from the forgotten
  // count.
  client->NetworkChanged("wifi");
  EXPECT_FALSE(h.directStandingDown());
  EXPECT_EQ(vantage().state(), 0);

  // The last call wins; a call without a protector clears every hook.
  auto other = std::make_shared<FakeProtector>();
  client->SetControlProtector(other);
  // The hooks are fetched anew because h is a copy taken before the replacement.
  ASSERT_TRUE(clientflow::dialHooks().controlDial("tcp", door.addr));
  EXPECT_EQ(other->Calls(), 1u);
  EXPECT_EQ(prot->Calls(), 4u);
  client->SetControlProtector(nullptr);
  h = clientflow::dialHooks();
  EXPECT_FALSE(h.controlDialContext || h.controlDial || h.directStandingDown);
}

}  // namespace control_test
}  // namespace numir::mobile
