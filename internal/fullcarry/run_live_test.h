// Whole runs against tools/testcp's full-carry targets (--carry): real TLS under a CA made
// for the run, the exact bodies, the egress trace and the leak verdict fed by its
// authoritative DNS server, which tells the tunnel's resolver (asking at its inside port, or
// from 127.0.0.3) from any other asker. Each build's suite says how the control plane is reached
// (StartControlPlane) and includes this once.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"
#include "internal/carryaccept/carryaccept.h"
#include "internal/fullcarry/run.h"

namespace numir::fullcarry {
namespace run_live_test {

using ::testing::ElementsAre;

constexpr const char* kInside = "127.0.0.3";

struct ControlPlane {
  virtual ~ControlPlane() = default;
  std::string dir;  // where its certificates are, when the suite started it
  std::string ca;
  std::map<std::string, int> ports;
  int dns = 0;
  int dns_inside = 0;  // every asker there is the tunnel's resolver
  std::string why;  // empty when it runs

  // Reads the JSON the control plane writes once it listens.
  bool Load(const std::string& text) {
    auto v = base::json::Parse(text);
    const base::json::Value* c = v ? v->Find("carry") : nullptr;
    if (!c || !c->Find("ca") || !c->Find("ports") || !c->Find("dns")) return false;
    ca = c->Find("ca")->text();
    for (const auto& m : c->Find("ports")->members()) ports[m.key] = int(m.value.Int64().value_or(0));
    dns = int(c->Find("dns")->Int64().value_or(0));
    dns_inside = c->Find("dnsInside") ? int(c->Find("dnsInside")->Int64().value_or(0)) : 0;
    return dns_inside != 0;
  }
};

std::unique_ptr<ControlPlane> StartControlPlane();

inline ControlPlane* cp = nullptr;

// Asks a DNS server (at "addr:port") from the given source address.
inline base::Result<std::vector<base::IPAddr>> Ask(const base::Context& ctx, std::string_view from, std::string_view to,
                                            std::string_view name, uint16_t type) {
  NUMIR_TRY(base::UDPSocket s, base::ListenUDP("udp", std::string(from) + ":0"));
  NUMIR_TRY(carryprobe::Bytes q, carryprobe::DNSQuery(0x4242, name, type));
  auto at = base::ParseAddrPort(to);
  if (!at) return base::Fail(at.error());
  NUMIR_TRY(size_t sent, s.SendTo(q, *at));
  (void)sent;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  if (auto d = ctx.GetDeadline()) deadline = std::min(deadline, *d);
  s.SetReadDeadline(deadline);
  std::vector<uint8_t> buf(1500);
  NUMIR_TRY(base::UDPReceived got, s.RecvFrom(buf));
  (void)s.Close();  // the answer is in
  auto a = carryprobe::DNSAddrs(std::span(buf.data(), got.n), 0x4242, name, type);
  if (!a.ok) return base::Fail(base::NewError("dns: not an answer"));
  return a.addrs;
}

// The authoritative server's ports: where the tunnel's resolver asks, and where anyone else does.
inline std::string Inside() { return "127.0.0.1:" + std::to_string(cp->dns_inside); }
inline std::string Outside() { return "127.0.0.1:" + std::to_string(cp->dns); }

// The tunnel is loopback: tunnel lookups ask the authoritative server's inside port, system
// lookups the inside or the outside one as system_inside says; with a resolver set
// (dnsmasq), a lookup asks it instead.
struct LoopSeam : Seam {
  fullcarry::State state;
  bool system_inside = true;
  std::string system_resolver, tunnel_resolver;
  base::ManualClock* clock = nullptr;
  std::function<base::Result<base::Conn>(const base::Context&, std::string_view)> unbound;
  std::vector<std::string> dialled;

  base::Result<base::Conn> DialTunnel(const base::Context& ctx, std::string_view network,
                                      std::string_view address) override {
    dialled.push_back(std::string(network) + " " + std::string(address));
    if (clock) clock->Advance(2 * base::Second);
    return base::Dial(ctx, network, address);
  }
  base::Result<base::Conn> DialUnbound(const base::Context& ctx, std::string_view, std::string_view address) override {
    return unbound(ctx, address);
  }
  base::Status ResolveSystem(const base::Context& ctx, std::string_view name) override {
    NUMIR_TRY(auto addrs, system_resolver.empty() ? Ask(ctx, "127.0.0.1", system_inside ? Inside() : Outside(), name, 1)
                                                  : Ask(ctx, "127.0.0.1", system_resolver, name, 1));
    (void)addrs;
    return {};
  }
  base::Result<std::vector<base::IPAddr>> ResolveTunnel(const base::Context& ctx, std::string_view name) override {
    const std::string from = "127.0.0.1";
    const std::string to = tunnel_resolver.empty() ? Inside() : tunnel_resolver;
    NUMIR_TRY(std::vector<base::IPAddr> out, Ask(ctx, from, to, name, 1));
    if (cp->ports.contains("carry6")) {
      NUMIR_TRY(std::vector<base::IPAddr> six, Ask(ctx, from, to, name, 28));
      out.insert(out.end(), six.begin(), six.end());
    }
    return out;
  }
  fullcarry::State State() override { return state; }
};

inline Endpoint EP(std::string url, std::string kind) {
  Endpoint e;
  e.URL = std::move(url);
  e.Kind = std::move(kind);
  return e;
}

// A suite whose targets are the control plane's listeners.
inline Spec SuiteOf(const ControlPlane& c) {
  const std::string p = std::to_string(c.ports.at("carry"));
  const std::string p6 = c.ports.contains("carry6") ? std::to_string(c.ports.at("carry6")) : p;
  Spec s;
  s.Version = 1;
  s.Status = "DEPLOYED";
  s.SmallHTTPS = EP("https://probe.example.net:" + p + "/v1/small", "small");
  s.Body64KiB = EP("https://probe.example.net:" + p + "/v1/bytes/65536", "exact_bytes");
  s.Body64KiB->Bytes = 65536;
  s.Body64KiB->SHA256 = carryaccept::Body64KiBDigest();
  s.Body64KiB->ContentType = "application/octet-stream";
  s.Body1MiB = EP("https://probe.example.net:" + p + "/v1/bytes/1048576", "exact_bytes");
  s.Body1MiB->Bytes = 1048576;
  s.Body1MiB->SHA256 = carryaccept::Body1MiBDigest();
  s.Body1MiB->ContentType = "application/octet-stream";
  s.DNSName = "check.example.net";
  s.EgressV4 = EP("https://v4.example.net:" + p + "/v1/egress", "trace");
  s.EgressV6 = EP("https://v6.example.net:" + p6 + "/v1/egress", "trace");
  s.EgressRegistry = "egressreg:0123456789abcdef";
  s.DNSLeak = LeakSpec{"leak.example.net", EP("https://leak.example.net:" + p + "/v1/leak", "json")};
  s.DNSRegistry = "dnsreg:0123456789abcdef";
  s.RecheckAfterMs = 90000;
  return s;
}

class FullCarryLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cp = StartControlPlane().release(); }
  static void TearDownTestSuite() {
    delete cp;
    cp = nullptr;
  }
  void SetUp() override {
    if (!cp->why.empty()) GTEST_SKIP() << cp->why;
    r_ = Runner{};
    seam_.system_inside = true;
    seam_.system_resolver.clear();
    seam_.tunnel_resolver.clear();
    seam_.dialled.clear();
    slept_.clear();
    const bool six = cp->ports.contains("carry6");
    r_.Spec = SuiteOf(*cp);

    seam_.state.Epoch = 3;
    seam_.state.Rung = {"door-lo", "awg", 0, "plan"};
    seam_.state.Doc = {7, 1, "d"};
    seam_.state.TunnelIPv6 = six;
    seam_.state.VPNOwnsIPv6Default = true;
    seam_.state.DNSMode = "tunnel-only";
    seam_.state.DNSServers = {kInside};
    seam_.clock = &clock_;
    seam_.unbound = [](const base::Context& ctx, std::string_view address) { return base::Dial(ctx, "tcp", address); };

    roots_ = std::make_shared<tlsclient::RootPool>();
    ASSERT_THAT(roots_->AddPEM(cp->ca), base::testing::IsOk());
    r_.Seam = &seam_;
    r_.Roots = roots_;
    r_.Now = [this] { return clock_.Now(); };
    r_.Sleep = [this](const base::Context&, base::Duration d) {
      slept_.push_back(d);
      return base::Error();
    };
    r_.ProbeAgent = "numir-probe/1";
  }

  fullcarry::Result Run(const base::Context& ctx = base::Background()) {
    auto got = r_.Run(ctx, "live-1");
    EXPECT_THAT(got, base::testing::IsOk());
    return got ? *got : fullcarry::Result{};
  }

  base::ManualClock clock_;
  LoopSeam seam_;
  std::shared_ptr<tlsclient::RootPool> roots_;
  std::vector<base::Duration> slept_;
  Runner r_;
};

// Every check passes over real TLS; the re-check waits 90 s from the end of the first
// exchange (each tunnel dial moves the clock by 2 s: five of them came after it).
TEST_F(FullCarryLive, PassesEndToEnd) {
  auto res = Run();
  for (std::string_view name : kCheckOrder) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(*res.Checks.ByName(name), "PASS") << (res.Why.contains(std::string(name)) ? res.Why.at(std::string(name)) : "");
  }
  EXPECT_TRUE(res.Why.empty());
  EXPECT_EQ(res.Verdict, "PASS");
  EXPECT_THAT(slept_, ElementsAre(80 * base::Second));
  EXPECT_EQ(res.ElapsedMs, 14000);  // seven dials; the sleep here moves no clock
  EXPECT_EQ(res.Marshal().find("\"why\""), std::string::npos);
  EXPECT_EQ(seam_.dialled.size(), 7u);
  EXPECT_EQ(seam_.dialled[3], "tcp4 127.0.0.1:" + std::to_string(cp->ports.at("carry")));
}

// Faults of the target, the path and the TLS, each with the check it shows in.
TEST_F(FullCarryLive, Faults) {
  struct Case {
    const char* name;
    std::function<void(Runner&, LoopSeam&)> change;
    const char* check;
    std::string verdict, why, suite;
  };
  auto fault = [](std::optional<Endpoint>& e, std::string f) { e->URL += "?fault=" + f; };
  const std::vector<Case> cases = {
      {"429", [&](Runner& r, LoopSeam&) { fault(r.Spec.SmallHTTPS, "429"); }, "smallHttps", "INCONCLUSIVE", "target",
       "INCONCLUSIVE"},
      {"404", [&](Runner& r, LoopSeam&) { fault(r.Spec.SmallHTTPS, "404"); }, "smallHttps", "INCONCLUSIVE", "status",
       "INCONCLUSIVE"},
      {"no re-check after a failed small exchange", [&](Runner& r, LoopSeam&) { fault(r.Spec.SmallHTTPS, "404"); },
       "recheck60s", "INCONCLUSIVE", "after", "INCONCLUSIVE"},
      {"200 on the re-check", [&](Runner& r, LoopSeam&) { fault(r.Spec.SmallHTTPS, "200-after"); }, "recheck60s",
       "FAIL", "after", "FAIL"},
      {"one byte short", [&](Runner& r, LoopSeam&) { fault(r.Spec.Body64KiB, "short"); }, "body64KiB", "FAIL", "short",
       "FAIL"},
      {"one byte changed", [&](Runner& r, LoopSeam&) { fault(r.Spec.Body1MiB, "flip"); }, "body1MiB", "FAIL", "digest",
       "FAIL"},
      {"one byte more", [&](Runner& r, LoopSeam&) { fault(r.Spec.Body64KiB, "long"); }, "body64KiB", "FAIL", "extra",
       "FAIL"},
      {"another egress", [](Runner&, LoopSeam& s) { s.state.Rung.DoorID = "door-far"; }, "egressV4", "FAIL",
       "wrong_egress", "FAIL"},
      {"unknown door", [](Runner&, LoopSeam& s) { s.state.Rung.DoorID = "door-new"; }, "egressV4", "INCONCLUSIVE",
       "egress_unknown", "INCONCLUSIVE"},
      {"leak", [](Runner&, LoopSeam& s) { s.system_inside = false; }, "dnsLeak", "LEAK", "leak", "FAIL"},
      {"system mode", [](Runner&, LoopSeam& s) { s.state.DNSMode = "system"; }, "dnsLeak", "PASS", "", "INCONCLUSIVE"},
      {"tls 1.2",
       [](Runner& r, LoopSeam&) {
         r.Spec.SmallHTTPS->URL = "https://probe.example.net:" + std::to_string(cp->ports.at("carry12")) + "/v1/small";
       },
       "smallHttps", "PASS", "", "PASS"},
      {"untrusted roots", [](Runner& r, LoopSeam&) { r.Roots = std::make_shared<tlsclient::RootPool>(); }, "smallHttps",
       "INCONCLUSIVE", "tls", "INCONCLUSIVE"},
      {"unset roots are the system's, not none", [](Runner& r, LoopSeam&) { r.Roots = nullptr; }, "smallHttps",
       "INCONCLUSIVE", "tls", "INCONCLUSIVE"},
      {"name not in the certificate",
       [](Runner& r, LoopSeam&) {
         const std::string p = std::to_string(cp->ports.at("carry"));
         r.Spec.SmallHTTPS->URL = "https://other.example.org:" + p + "/v1/small";
         r.Spec.SmallHTTPS->Addr = "127.0.0.1:" + p;
       },
       "smallHttps", "INCONCLUSIVE", "tls", "INCONCLUSIVE"},
      {"nothing listening",
       [](Runner& r, LoopSeam&) {
         r.Spec.SmallHTTPS->Addr = "127.0.0.1:1";
       },
       "smallHttps", "INCONCLUSIVE", "dial", "INCONCLUSIVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change(r_, seam_);
    auto res = Run();
    EXPECT_EQ(*res.Checks.ByName(c.check), c.verdict);
    EXPECT_EQ(res.Why.contains(c.check) ? res.Why.at(c.check) : "", c.why);
    EXPECT_EQ(res.Verdict, c.suite) << res.Marshal();
  }
}

// On a tunnel without IPv6 the unbound dial must not reach anything: a refusing port and a
// listener both answer from beyond the machine.
TEST_F(FullCarryLive, UnboundIPv6Answers) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(l, base::testing::IsOk());
  auto closed = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(closed, base::testing::IsOk());
  const std::string closed_at = closed->Addr().String();
  ASSERT_THAT(closed->Close(), base::testing::IsOk());
  for (const std::string& at : {l->Addr().String(), closed_at}) {
    SCOPED_TRACE(at);
    SetUp();
    seam_.state.TunnelIPv6 = false;
    r_.Spec.EgressV6->Addr = at;
    auto res = Run();
    EXPECT_EQ(res.Checks.EgressV6, "LEAK");
    EXPECT_EQ(res.Why.at("egressV6"), "leak");
    EXPECT_EQ(res.Verdict, "FAIL");
  }
}

// The context ends during the re-check's wait: the re-check and every earlier pass become
// "cancelled".
TEST_F(FullCarryLive, CancelledDuringTheWait) {
  base::CancelableContext ctx = base::WithCancel(base::Background());
  r_.Sleep = [&](const base::Context& c, base::Duration) {
    ctx.cancel();
    return c.Err();
  };
  r_.Spec.Body1MiB.reset();
  auto res = Run(ctx.ctx);
  EXPECT_EQ(res.Checks.Recheck60s, "INCONCLUSIVE");
  for (std::string_view name : {"smallHttps", "body64KiB", "dnsTunnel", "egressV4", "dnsLeak", "recheck60s"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(*res.Checks.ByName(name), "INCONCLUSIVE");
    EXPECT_EQ(res.Why.at(std::string(name)), "cancelled");
  }
  EXPECT_EQ(res.Checks.Body1MiB, "NOT_TESTED");
  EXPECT_EQ(res.Verdict, "INCONCLUSIVE");
}

// The path moves during the wait: the re-check is not made, and every tested check ends
// inconclusive with the reason.
TEST_F(FullCarryLive, PathMovesBeforeTheRecheck) {
  r_.Sleep = [this](const base::Context&, base::Duration) {
    seam_.state.Epoch++;
    return base::Error();
  };
  auto res = Run();
  EXPECT_EQ(seam_.dialled.size(), 6u);
  for (std::string_view name : kCheckOrder) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(*res.Checks.ByName(name), "INCONCLUSIVE");
    EXPECT_EQ(res.Why.at(std::string(name)), "epoch");
  }
  EXPECT_EQ(res.Epoch, 3);  // the start state's
}

}  // namespace run_live_test
}  // namespace numir::fullcarry
