/*
 * Tests the scout from its parsing up to real sockets. The endpoint, version, ladder and error
 * rules are fed literal input, mostly as tables, with Outer and Ntls building the carrier
 * configurations. The dial tests run a realScout over a realControl whose core is LadderCore,
 * which can hold a ladder read until it is released, and they dial loopback only. Await polls a
 * dial until it has a verdict. A last test covers the carry prober's choice of adapter and its
 * early answer without an inner IPv4 address.
 */
#include "cmd/numir-windows-service/scout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "cmd/numir-windows-service/carryprober.h"
#include "cmd/numir-windows-service/control.h"
#include "cmd/numir-windows-service/idlecore_test.h"
#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"

namespace numir::service {
namespace scout_test {

using ::testing::ElementsAre;
using base::testing::IsOk;

// A bad document is noted as a failure and an empty configuration returned, because ASSERT macros
// cannot be used in a function that returns a value. The test goes on and fails with the JSON in
// its output.
clientflow::OuterConfig Outer(const std::string& json) {
  auto o = base::json::Decode<clientflow::OuterConfig>(json);
  EXPECT_THAT(o, IsOk()) << json;
  return o ? *o : clientflow::OuterConfig{};
}

std::string Ntls(const std::vector<std::string>& addrs) {
  std::string eps;
  for (const auto& a : addrs) {
    if (!eps.empty()) eps += ",";
    // The last colon parts address from port, so IPv6 is written without brackets:
    // "2001:db8::2:8443" gives 2001:db8::2 and 8443. The port goes into the JSON as a bare number
    // and must be digits.
    const size_t c = a.rfind(':');
    eps += base::Sprintf(R"({"addr":"%s","port":%s})", a.substr(0, c), a.substr(c + 1));
  }
  return base::Sprintf(R"({"kind":"ntls","profileId":"p1","ntls":{"version":1,"endpoints":[%s],"psk":"x"}})", eps);
}

std::vector<std::string> Keys(const std::vector<windowswfp::Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.Key());
  return out;
}

TEST(CarrierEndpoints, PerKind) {
  // The first endpoint listed becomes first and the others keep their order in further. The
  // summary counts them all, here 3.
  auto three = carrierEndpoints(Outer(Ntls({"192.0.2.1:443", "2001:db8::2:8443", "198.51.100.3:443"})));
  ASSERT_THAT(three, IsOk());
  EXPECT_EQ(three->first.Key(), "v4/192.0.2.1/tcp/443");
  EXPECT_EQ(three->first.Role, "node");
  EXPECT_EQ(three->first.Src, "signed-fleet");
  EXPECT_THAT(Keys(three->further), ElementsAre("v6/2001:db8::2/tcp/8443", "v4/198.51.100.3/tcp/443"));
  EXPECT_EQ(three->summary, "this rung travels inside a ntls carrier (3 endpoint(s), profile p1)");

  auto x = carrierEndpoints(Outer(R"({"kind":"vision","profileId":"v2","endpoint":"203.0.113.7:443"})"));
  ASSERT_THAT(x, IsOk());
  EXPECT_EQ(x->first.Key(), "v4/203.0.113.7/tcp/443");
  EXPECT_TRUE(x->further.empty());
  EXPECT_EQ(x->summary, "this rung travels inside an xray/vision carrier (first hop IPv4/tcp, profile v2)");

  const std::string not_public =
      "the Xray rung's first hop is not a public IPv4 literal; on Windows an Xray carrier is raised only to one";
  struct Case {
    std::string outer, err;
  } cases[] = {
      {Ntls({"192.0.2.1:443", "nohost:443"}), "the carrier's endpoint 1: \"nohost:443\": "},
      {R"({"kind":"ntls","ntls":{"version":1,"endpoints":[],"psk":"x"}})",
       "the rung names a carrier that carries no endpoint"},
      {R"({"kind":"ntls"})", "the rung names a carrier that carries no endpoint"},
      {R"({"kind":"xhttp","endpoint":"[2001:db8::1]:443"})", not_public},
      {R"({"kind":"xhttp","endpoint":"127.0.0.1:443"})", not_public},
      {R"({"kind":"xhttp","endpoint":"0.0.0.0:443"})", not_public},
      {R"({"kind":"xhttp","endpoint":"224.0.0.1:443"})", not_public},
      {R"({"kind":"xhttp","endpoint":"[::ffff:203.0.113.7]:443"})", not_public},
      {R"({"kind":"xhttp","endpoint":"203.0.113.7:0"})", "the Xray rung's first hop has port 0"},
      {R"({"kind":"xhttp","endpoint":"203.0.113.7:70000"})", "the Xray rung's first hop has port 70000"},
      {R"({"kind":"xhttp","endpoint":""})", "the Xray rung names no first hop"},
      {R"({"kind":"xhttp","endpoint":"203.0.113.7"})", "the Xray rung's first hop: \"203.0.113.7\" is not addr:port"},
      {R"({"kind":"vision","endpoint":"203.0.113.7:443","ntls":{"version":1,"endpoints":[],"psk":"x"}})",
       "the Xray rung also carries a ntls payload; refusing a carrier of two kinds"},
      {R"({"kind":"wireguard"})", "the rung names a carrier of kind \"wireguard\", which this service does not raise"},
  };
  for (const auto& c : cases) {
    auto r = carrierEndpoints(Outer(c.outer));
    // Fatal, because the next line reads error(), which has a meaning only on a failed result.
    ASSERT_FALSE(r) << c.outer;
    // Only the start is compared: the "nohost" row ends in the address parser's own words. Its
    // "endpoint 1" is the second entry, since endpoints are counted from 0.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.err)) << c.outer;
  }
}

// Parts are compared as numbers from the left, and the first that differs decides. "10.0" passes
// because 10 is above 2, though as text it would sort lower. "3.beta" passes before its unreadable
// part matters, while "2.0.x8" is still level when it reaches one and fails.
TEST(ScoutLadder, VersionAtLeast) {
  struct Case {
    std::string v;
    bool want;
  } cases[] = {{"2.0.8", true}, {"2.0.8.0", true}, {"2.1", true},   {"10.0", true},  {" 2 . 0 . 9 ", true},
               {"2.0.7", false}, {"2.0", false},   {"", false},     {"   ", false},  {"x.9", false},
               {"2.0.x8", false}, {"3.beta", true}};
  for (const auto& c : cases) EXPECT_EQ(versionAtLeast(c.v, "2.0.8"), c.want) << "\"" << c.v << "\"";
}

TEST(ScoutLadder, HopsOf) {
  const std::string ntls_outer = Ntls({"192.0.2.1:443", "192.0.2.2:443"});
  // The alternatives value counts the other rungs, so each of these three profiles says 2. Rung 0
  // has no carrier, rung 1 has a usable one, and rung 2 has one that carrierEndpoints refuses for
  // its loopback address.
  const std::vector<std::string> ladder = {
      R"({"nodeId":"n0","alternatives":2,"inPlace":true,"placeState":"lead","other":1})",
      R"({"nodeId":"n1","alternatives":2,"outer":)" + ntls_outer + "}",
      R"({"nodeId":"n2","alternatives":2,"inPlace":true,"placeState":"follow","outer":{"kind":"xhttp","endpoint":"127.0.0.1:443"}})",
  };
  auto got = hopsOf(ladder, "2.0.8", "");
  ASSERT_TRUE(got) << got.error().message();
  const LadderHops& h = *got;
  // The cohort follows from the minimum client version alone: 2.0.8 puts this ladder in it, and
  // the same profiles with 2.0.7 further down are out.
  EXPECT_TRUE(h.Cohort);
  ASSERT_EQ(h.Rungs.size(), 3u);
  EXPECT_EQ(h.Rungs[0].Door, "n0");
  // Rungs 0 and 2 are both in place, but only the one whose placeState is "lead" counts as the
  // lead.
  EXPECT_TRUE(h.Rungs[0].Lead);
  EXPECT_FALSE(h.Rungs[0].Carrier);
  EXPECT_TRUE(h.Rungs[1].Carrier);
  EXPECT_EQ(h.Rungs[1].Family, "ntls");
  EXPECT_THAT(Keys(h.Rungs[1].TCP), ElementsAre("v4/192.0.2.1/tcp/443", "v4/192.0.2.2/tcp/443"));
  // A carrier whose first hop is unusable stays a carrier rung without first hops.
  EXPECT_TRUE(h.Rungs[2].Carrier);
  EXPECT_EQ(h.Rungs[2].Family, "xhttp");
  EXPECT_TRUE(h.Rungs[2].TCP.empty());
  EXPECT_FALSE(h.Rungs[2].Lead);
  EXPECT_FALSE(hopsOf(ladder, "2.0.7", "")->Cohort);

  // The order of the checks shows in these rows. A readable error document wins over a good
  // ladder, while an unreadable one is passed over and the empty list is reported. Two profiles
  // that each announce 2 alternatives describe 3 rungs, so the count does not match. One bad rung
  // fails the whole read, and its index counts from 0.
  struct Case {
    std::vector<std::string> profiles;
    std::string error_json, err;
  } cases[] = {
      {{}, "", "the document has no profile to describe"},
      {{}, "not json", "the document has no profile to describe"},
      {ladder, R"({"error":{"reason":"no-config","message":"m"}})", "the profile was refused (no-config)"},
      {{R"({"nodeId":"n0","alternatives":2})", R"({"nodeId":"n1","alternatives":2})"}, "",
       "the ladder has 3 rungs, 2 profiles were read"},
      {{R"({"nodeId":"n0","alternatives":1})", "{"}, "", "rung 1: the profile is not JSON"},
      {{R"({"nodeId":"n0","alternatives":1})", R"({"error":{"reason":"transport-disabled"}})"}, "",
       "rung 1: the profile was refused (transport-disabled)"},
      {{R"({"nodeId":"n0","alternatives":0,"outer":{"kind":7}})"}, "", "rung 0: the carrier configuration does not parse"},
  };
  for (const auto& c : cases) {
    auto r = hopsOf(c.profiles, "2.0.8", c.error_json);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(ScoutDial, ClassifyScout) {
  auto live = base::WithCancel(base::Background());
  auto gone = base::WithCancel(base::Background());
  gone.cancel();
  // A connection made counts as answered even after a cancel, but any error after a cancel is
  // unjudged, because the cancel may have caused it. Without a cancel, a refusal or reset shows
  // that something replied, and a timeout reads as dark. Unreachable, denied and unknown errors
  // say nothing certain about the hop and stay unjudged. Errors are recognised by kind, by system
  // code or by text, whatever its letter case.
  struct Case {
    std::string name;
    base::Error err;
    bool cancelled;
    Reach want;
  } cases[] = {
      {"connected", base::Error(), false, windowsfsm::ReachAnswered},
      {"connected after cancel", base::Error(), true, windowsfsm::ReachAnswered},
      {"cancelled", base::Errorf("dial: %w", base::ErrConnRefused), true, windowsfsm::ReachUnjudged},
      {"refused", base::Errorf("dial: %w", base::ErrConnRefused), false, windowsfsm::ReachRefused},
      {"refused by code", base::Error::FromOS("connect failed", 10061), false, windowsfsm::ReachRefused},
      {"reset", base::NewError("read: Connection RESET by peer"), false, windowsfsm::ReachRefused},
      {"unreachable", base::Errorf("dial: %w", base::ErrNetUnreachable), false, windowsfsm::ReachUnjudged},
      {"no route", base::Errorf("dial: %w", base::ErrHostUnreachable), false, windowsfsm::ReachUnjudged},
      {"access", base::NewError("connect: Access denied"), false, windowsfsm::ReachUnjudged},
      {"deadline", base::Errorf("dial: %w", base::ErrDeadlineExceeded), false, windowsfsm::ReachDark},
      {"i/o timeout", base::Errorf("dial: %w", base::ErrDeadline), false, windowsfsm::ReachDark},
      {"timed out", base::NewError("connect: Connection timed out"), false, windowsfsm::ReachDark},
      {"other", base::NewError("something else"), false, windowsfsm::ReachUnjudged},
  };
  for (const auto& c : cases) {
    // Compared by name so that a failure prints words and not enum numbers.
    EXPECT_EQ(reachName(classifyScout(c.cancelled ? gone.ctx : live.ctx, c.err)), reachName(c.want)) << c.name;
  }
  live.cancel();
}

// The verdict of a dial, waited for as the machine would poll it.
std::pair<Reach, bool> Await(windowsfsm::ScoutDial& d, base::Duration limit) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.ns);
  while (std::chrono::steady_clock::now() < end) {
    auto v = d.Verdict();
    if (v.second) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a verdict that came during the final sleep. If there is still none, the
  // second value is false.
  return d.Verdict();
}

// A core whose ladder read waits until it is let go.
class LadderCore final : public idlecore_test::IdleCore {
 public:
  // A ladder of one rung: 0 alternatives matches a list of one profile, so hopsOf accepts the
  // count.
  std::vector<std::string> profiles = {R"({"nodeId":"n0","alternatives":0})"};
  // Set between ladder reads and so used without the lock, unlike released, which changes while a
  // read is waiting on it.
  bool hold = false;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;

  // There is no way back: once released, later reads pass straight through even with hold set.
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  mobile::Client::Ladder WindowsLadderJSON() override {
    if (hold) {
      std::unique_lock l(mu);
      cv.wait(l, [this] { return released; });
    }
    mobile::Client::Ladder out;
    out.profiles = profiles;
    // Above the 2.0.8 that the cohort begins with, so Hops should report Cohort as true.
    out.doc.MinClientVersion = "2.1";
    return out;
  }
};

TEST(ScoutDial, RealDials) {
  auto core = std::make_shared<LadderCore>();
  realControl ctl("/nonexistent-scout-state", nullptr, core, controlHooks{});
  realScout scout(ctl);

  auto ln = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(ln, IsOk());
  windowswfp::Endpoint open;
  open.Addr = *base::ParseAddr("127.0.0.1");
  open.Port = ln->Addr().Port();
  open.Proto = "udp";  // not consulted: the dial is TCP
  auto answered = scout.Dial(open, 2 * base::Second);
  EXPECT_EQ(reachName(Await(*answered, 5 * base::Second).first), "answered");

  // A port nothing listens on: the one just closed.
  auto closed_ln = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(closed_ln, IsOk());
  // Only the port differs from the open endpoint, so the two dials can differ in verdict only by
  // whether something listens.
  windowswfp::Endpoint closed = open;
  closed.Port = closed_ln->Addr().Port();
  (void)closed_ln->Close();  // freeing the port is the point
  auto refused = scout.Dial(closed, 2 * base::Second);
  EXPECT_EQ(reachName(Await(*refused, 5 * base::Second).first), "refused");

  // A verdict once recorded stays: a later cancel does not take it back.
  refused->Cancel();
  EXPECT_EQ(reachName(refused->Verdict().first), "refused");

  // Cancelled: judged at once (unjudged, unless the refusal came first), and it stays so. Only
  // loopback is dialled, so the cancel may lose that race.
  auto cancelled = scout.Dial(closed, 10 * base::Second);
  cancelled->Cancel();
  // Read straight after Cancel without polling: Cancel itself has to record a verdict before it
  // returns, though the dial had ten seconds left.
  auto v = cancelled->Verdict();
  EXPECT_TRUE(v.second);
  EXPECT_THAT(reachName(v.first), testing::AnyOf("unjudged", "refused"));
  // Gives the dial's task time to end and offer its own result, which must not replace the one
  // already recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reachName(cancelled->Verdict().first), reachName(v.first));
}

TEST(ScoutDial, HopsGivesUpOnABusyLadder) {
  auto core = std::make_shared<LadderCore>();
  realControl ctl("/nonexistent-scout-state", nullptr, core, controlHooks{});
  {
    // Uses the default limit of three seconds. The inner scope ends the scout before ctl, to which
    // it holds a reference.
    realScout scout(ctl);
    // A read with nothing in its way comes first, so the failure below can only come from the held
    // ladder.
    auto got = scout.Hops();
    ASSERT_TRUE(got) << got.error().message();
    const LadderHops& h = *got;
    EXPECT_TRUE(h.Cohort);
    ASSERT_EQ(h.Rungs.size(), 1u);
    EXPECT_EQ(h.Rungs[0].Door, "n0");

    core->hold = true;
    const auto start = std::chrono::steady_clock::now();
    auto busy = scout.Hops();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "the configuration is busy (a sync holds it)");
    // The two bounds enclose the three-second limit: 100 ms of slack below for clock differences,
    // and a wide margin above for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::seconds(6));
    // This has to come before the scope closes. The scout waits for its reads when it is
    // destroyed, and a read still held would keep it there for good.
    core->Release();  // the late read finishes on its own task, joined with the scout
  }
}

TEST(CarryProberNet, ExcludesTheAdapterItIsGiven) {
  uint64_t luid = 0;
  // The prober is given a function and not a value. The second net() call has to see the changed
  // luid without a new prober, since the adapter may appear after the prober is made.
  carryProber p([&] { return luid; });
  EXPECT_EQ(p.net().ExcludeLUID, 0u);
  luid = 0x8000000000000001ull;
  EXPECT_EQ(p.net().ExcludeLUID, 0x8000000000000001ull);
  // Without an inner IPv4 address the fast test never touches the network.
  wincarry::Path path;
  // The path has an inner address, but only an IPv6 one, so the reason must be the missing IPv4
  // and not an empty path.
  path.Inner = {*base::ParsePrefix("fd00::2/64")};
  auto r = p.Fast(base::Background(), path, 1);
  EXPECT_EQ(r.Outcome, "NOT_TESTED");
  EXPECT_EQ(r.Why, "no_inner_v4");
}

}  // namespace scout_test
}  // namespace numir::service
