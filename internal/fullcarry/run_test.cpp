/*
 * Runs the full-carry runner against a scripted seam and a manual clock, and tests its
 * target-parsing and judging helpers directly. The run tests start from a complete spec and a
 * healthy tunnel state, change one thing, and then read the seam's log beside the checks and
 * reasons of the result. Tunnel dials are refused by default, so a test that needs another ending
 * installs its callback before the run. Table tests build a new seam for each row, because the log
 * and the state counter carry over from one run to the next.
 */
#include "internal/fullcarry/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/base/format.h"
#include "internal/base/testing.h"

namespace numir::fullcarry {

// Stands in the namespace of Verdict and not in run_test, because GoogleTest finds PrintTo by
// argument-dependent lookup. A failed comparison then prints "FAIL/resolve"; a verdict without a
// reason prints "PASS/".
void PrintTo(const Verdict& v, std::ostream* os) { *os << v.word << "/" << v.why; }

namespace run_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sixty-four hex digits, the length of a SHA-256 in hex. An exact-body target needs a digest of
// that length: the SetupRefusals row that sets "ab" gets bad_target.
const std::string kDigest64 = std::string(64, 'a');

Endpoint EP(std::string url, std::string kind, int64_t bytes = 0) {
  Endpoint e;
  e.URL = std::move(url);
  e.Kind = std::move(kind);
  e.Bytes = bytes;
  // A count of 0 leaves the digest and content type empty, as for the small, trace and json kinds;
  // 65536 fills in both, which the exact-body checks need to get past their set-up.
  if (bytes) {
    e.SHA256 = kDigest64;
    e.ContentType = "application/octet-stream";
  }
  return e;
}

// Gives every check a target, so a NOT_TESTED in a result comes from what the test itself took
// away or spoiled. Apart from the probe host, which the small and exact-body targets share, each
// check has its own host name, so that the seam's log tells them apart.
Spec FullSpec() {
  Spec s;
  s.Version = 1;
  s.Status = "DEPLOYED";
  s.SmallHTTPS = EP("https://probe.example.net/v1/small", "small");
  // The byte count has to be the one the check is named for, 64 * 1024 = 65536; with 65535 the
  // check is refused as bad_target before it dials.
  s.Body64KiB = EP("https://probe.example.net/v1/bytes/65536", "exact_bytes", 65536);
  s.Body1MiB = EP("https://probe.example.net/v1/bytes/1048576", "exact_bytes", 1048576);
  s.DNSName = "check.example.net";
  s.EgressV4 = EP("https://v4.example.net/v1/egress", "trace");
  s.EgressV6 = EP("https://v6.example.net/v1/egress", "trace");
  s.EgressRegistry = "egressreg:1";
  // The zone carries a trailing dot, but the name the runner looks up ends without it, as the log
  // entry "system 18:.leak.example.net" shows.
  s.DNSLeak = LeakSpec{"leak.example.net.", EP("https://leak.example.net/v1/leak", "json")};
  s.DNSRegistry = "dnsreg:1";
  // 60000 ms is the wait before the small target is tried again; it is not slept unless smallHttps
  // has passed.
  s.RecheckAfterMs = 60000;
  return s;
}

// The healthy starting point: IPv6 goes through the tunnel and the tunnel has its own resolver.
// The void rules compare the epoch, rung and document read at the end with those read at the
// start, so a test moves one of them to void a run.
State TunnelState() {
  State s;
  s.Epoch = 4;
  s.Rung = {"door-a", "awg", 0, "plan"};
  s.Doc = {7, 2, "d1"};
  // Decides which way egressV6 dials: true sends it through DialTunnel, false through DialUnbound,
  // where the check looks for a leak instead of a trace.
  s.TunnelIPv6 = true;
  // Matters for the outside dial: a time-out there is CUT_OFF while this is true, but INCONCLUSIVE
  // with "underlay" when it is false.
  s.VPNOwnsIPv6Default = true;
  s.DNSMode = "tunnel-only";
  // The list must not hold a server twice, or dnsLeak is NOT_TESTED with "resolver_set".
  s.DNSServers = {"10.8.0.1"};
  return s;
}

// Records every call; dials fail unless told otherwise, lookups answer 127.0.0.1 and ::1.
struct ScriptSeam : Seam {
  // Handed out one per State call, the last one repeating. Keep at least one entry: with none,
  // size() - 1 wraps round and the index runs out of bounds.
  std::vector<fullcarry::State> states{TunnelState()};
  size_t state_calls = 0;
  std::vector<std::string> log;
  // This and the two callbacks below may stay empty, and the method then gives its default answer.
  // This one gets the address but not the network, which can be read from the log.
  std::function<base::Result<base::Conn>(std::string_view)> unbound;
  std::function<base::Result<base::Conn>(const base::Context&, std::string_view, std::string_view)> tunnel;
  std::function<base::Result<std::vector<base::IPAddr>>(const base::Context&, std::string_view)> tunnel_lookup;
  // Left as it is, it means success, and the leak check goes on to look up and dial its endpoint.
  base::Status system_answer;

  base::Result<base::Conn> DialTunnel(const base::Context& ctx, std::string_view network,
                                      std::string_view address) override {
    // Logged before the callback runs, so a dial that fails or cancels the run still leaves its
    // entry and the log keeps the order of the calls.
    log.push_back(base::Sprintf("dial %s %s", network, address));
    if (tunnel) return tunnel(ctx, network, address);
    return base::Fail(base::ErrConnRefused);
  }
  base::Result<base::Conn> DialUnbound(const base::Context&, std::string_view network,
                                       std::string_view address) override {
    log.push_back(base::Sprintf("unbound %s %s", network, address));
    if (unbound) return unbound(address);
    // A time-out and not a refusal: an outside IPv6 dial that is refused got an answer from beyond
    // the tunnel and is judged LEAK.
    return base::Fail(base::ErrDeadline);
  }
  // The number logged is the index of the first dot, which equals the length of the label: 18 for
  // "k2" and 16 more characters.
  base::Status ResolveSystem(const base::Context&, std::string_view name) override {
    // The label is fresh each run: only its shape is logged.
    log.push_back(base::Sprintf("system %d:%s", int(name.find('.')), name.substr(name.find('.'))));
    return system_answer;
  }
  base::Result<std::vector<base::IPAddr>> ResolveTunnel(const base::Context& ctx, std::string_view name) override {
    log.push_back(base::Sprintf("resolve %s", name));
    if (tunnel_lookup) return tunnel_lookup(ctx, name);
    return std::vector<base::IPAddr>{*base::ParseAddr("::ffff:127.0.0.1"), *base::ParseAddr("::1")};
  }
  fullcarry::State State() override {
    // With two states, calls 0, 1 and 2 get entries 0, 1 and 1. A test can thus set what the start
    // and the end of a run see without knowing how many reads follow.
    const fullcarry::State& s = states[std::min(state_calls, states.size() - 1)];
    state_calls++;
    return s;
  }
};

// The runner keeps a pointer to the seam, and its clock and sleep callbacks capture this, so a Rig
// must stay where it was built: a copy would still use the first one's seam, clock and list.
struct Rig {
  ScriptSeam seam;
  base::ManualClock clock;
  std::vector<base::Duration> slept;
  Runner r;
  Rig() {
    r.Spec = FullSpec();
    r.Seam = &seam;
    r.Now = [this] { return clock.Now(); };
    // Returns at once with no error, as if the full wait had passed, and never looks at the
    // context; the requested length is kept for the test to check.
    r.Sleep = [this](const base::Context&, base::Duration d) {
      slept.push_back(d);
      return base::Error();
    };
  }
  // For runs that must be accepted. A refusal fails the test but still returns an empty result, so
  // callers need no null check; tests that expect a refusal call r.Run themselves.
  fullcarry::Result Run(const base::Context& ctx = base::Background()) {
    auto got = r.Run(ctx, "a-1");
    EXPECT_THAT(got, base::testing::IsOk());
    return got ? *got : fullcarry::Result{};
  }
};

// The checks reach the seam in their order, each with its own network and name; the DNS,
// egress and leak checks read the start state once.
TEST(FullCarryRun, ChecksInOrderThroughTheSeam) {
  Rig rig;
  auto res = rig.Run();
  // Each check looks its host up again, even when the one before used the same name. The recheck
  // leaves no entry, since it depends on smallHttps. The leak check makes two steps: the ordinary
  // resolver is asked for the fresh name first, then the endpoint is dialled for its answer.
  EXPECT_THAT(rig.seam.log,
              ElementsAre("resolve probe.example.net", "dial tcp 127.0.0.1:443",  // smallHttps
                          "resolve probe.example.net", "dial tcp 127.0.0.1:443",  // body64KiB
                          "resolve probe.example.net", "dial tcp 127.0.0.1:443",  // body1MiB
                          "resolve check.example.net",                            // dnsTunnel
                          "resolve v4.example.net", "dial tcp4 127.0.0.1:443",    // egressV4
                          "resolve v6.example.net", "dial tcp6 [::1]:443",        // egressV6
                          "system 18:.leak.example.net",                          // dnsLeak
                          "resolve leak.example.net", "dial tcp 127.0.0.1:443"));
  // The default refusal of a tunnel dial proves nothing about what the path carries, so the check
  // is INCONCLUSIVE and not FAIL.
  EXPECT_EQ(res.Checks.SmallHTTPS, "INCONCLUSIVE");
  // Needs only a lookup that returns an address, so it passes although every dial in this run
  // fails.
  EXPECT_EQ(res.Checks.DNSTunnel, "PASS");
  EXPECT_EQ(res.Checks.Recheck60s, "INCONCLUSIVE");
  EXPECT_EQ(res.Why.at("smallHttps"), "dial");
  EXPECT_EQ(res.Why.at("recheck60s"), "after");
  // A check that passed has no entry in the map, so at() would throw for it; test with contains
  // first.
  EXPECT_FALSE(res.Why.contains("dnsTunnel"));
  EXPECT_THAT(rig.slept, IsEmpty());  // smallHttps did not pass: no wait
  // One PASS among inconclusive checks does not lift the overall verdict.
  EXPECT_EQ(res.Verdict, "INCONCLUSIVE");
  EXPECT_EQ(res.AttemptID, "a-1");
  EXPECT_EQ(res.StartedUTC, "2026-01-01T00:00Z");
  EXPECT_EQ(res.Epoch, 4);
  EXPECT_EQ(res.Rung.DoorID, "door-a");
  EXPECT_EQ(res.Doc.Revision, 2u);
  // start, and the final void rule
  EXPECT_EQ(rig.seam.state_calls, 2u);
}

// Both refusals come before any work: a disabled spec returns ahead of the first state read, and a
// missing seam gives an error instead of a call through null.
TEST(FullCarryRun, DisabledSpecIsRefused) {
  Rig rig;
  rig.r.Spec.Disabled = true;
  auto got = rig.r.Run(base::Background(), "a-1");
  EXPECT_THAT(got, base::testing::ErrIs(ErrSpecDisabled));
  EXPECT_THAT(rig.seam.log, IsEmpty());
  EXPECT_EQ(rig.seam.state_calls, 0u);
  // Enabled again, so that the second refusal can only be due to the null seam.
  rig.r.Spec.Disabled = false;
  rig.r.Seam = nullptr;
  EXPECT_FALSE(rig.r.Run(base::Background(), "a-1"));
}

// A lost acceptance: before the first check every check is inconclusive and nothing is dialled;
// at the end every tested check is downgraded, failures included, and untested ones stay.
TEST(FullCarryRun, VoidRules) {
  struct Case {
    const char* name;
    std::vector<std::string> reasons;  // answers of the void-reason function, in order
    std::vector<State> states;
    bool dialled;
    std::string why;
  };
  // Each of these differs from the start state in a single field, to show that this field alone is
  // enough to void the run. For the document only the digest changes; its revision stays 2.
  State moved_epoch = TunnelState();
  moved_epoch.Epoch = 5;
  State moved_rung = TunnelState();
  moved_rung.Rung.CandidateIndex = 1;
  State moved_doc = TunnelState();
  moved_doc.Doc.DocDigest = "d2";
  // The first row gives its reason at the first question, before any check. The second answers ""
  // there, which lets the checks run, and gives "document" at the end. The last three leave the
  // function silent and move the state instead.
  const std::vector<Case> cases = {
      {"before", {"deadline"}, {TunnelState()}, false, "deadline"},
      {"at the end", {"", "document"}, {TunnelState()}, true, "document"},
      {"epoch", {""}, {TunnelState(), moved_epoch}, true, "epoch"},
      {"rung", {""}, {TunnelState(), moved_rung}, true, "rung"},
      {"doc", {""}, {TunnelState(), moved_doc}, true, "document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Without a target this check is the one untested check of the run, and the rule at the end
    // must leave it alone. In the "before" row nothing has been judged yet, so it becomes
    // inconclusive like the others.
    rig.r.Spec.Body1MiB.reset();  // stays "NOT_TESTED"
    rig.seam.unbound = [](std::string_view) { return base::Fail(base::ErrConnRefused); };
    size_t asked = 0;
    std::vector<std::string> reasons = c.reasons;
    // An empty string means the run still stands, and it is also the answer once the listed
    // reasons are used up.
    rig.r.VoidReason = [&] { return asked < reasons.size() ? reasons[asked++] : std::string(); };
    // A run reads the state at the start and again for the final void rule, so the second entry is
    // what the end compares with the first.
    rig.seam.states = c.states;
    auto res = rig.Run();
    EXPECT_EQ(!rig.seam.log.empty(), c.dialled);
    for (std::string_view name : kCheckOrder) {
      SCOPED_TRACE(std::string(name));
      if (name == "body1MiB" && c.dialled) {
        EXPECT_EQ(res.Checks.Body1MiB, "NOT_TESTED");
        EXPECT_EQ(res.Why.at("body1MiB"), "no_target");
        continue;
      }
      // This includes dnsTunnel, which passed during the run and loses its PASS at the end.
      EXPECT_EQ(*res.Checks.ByName(name), "INCONCLUSIVE");
      // The void reason replaces the check's own: smallHttps would otherwise read "dial".
      EXPECT_EQ(res.Why.at(std::string(name)), c.why);
    }
    EXPECT_EQ(res.Verdict, "INCONCLUSIVE");
    // With the path moved, the session's guard is never asked at the end.
    if (c.states.size() > 1) {
      EXPECT_EQ(asked, 1u);
    }
  }
}

// The IPv6 egress check on a tunnel without IPv6: where it dials outside the tunnel and how
// each way the dial ends is judged.
TEST(FullCarryRun, IPv6CutOff) {
  struct Case {
    const char* name;
    // An addr that is set is dialled as it stands and replaces the host of the URL; an empty one
    // leaves the host to be looked up, or used directly if it is an IPv6 literal.
    std::string url, addr;
    bool owns_default;
    base::Error dial_err;  // none: the dial connects
    std::string dialled, verdict, why;
  };
  // A time-out or an unreachable network or host means that nothing outside answered: CUT_OFF. A
  // refusal or a reset is an answer from outside, so it counts as LEAK even though no connection
  // was made. The route error is wrapped with %w and must be recognised through the wrapping. The
  // port comes from the URL, 443 if it has none.
  const std::vector<Case> cases = {
      {"time-out", "https://v6.example.net/v1/egress", "", true, base::ErrDeadline, "unbound tcp6 [::1]:443", "CUT_OFF", ""},
      {"unreachable", "https://v6.example.net:8443/v1/egress", "", true, base::ErrNetUnreachable,
       "unbound tcp6 [::1]:8443", "CUT_OFF", ""},
      {"no route to host", "https://[2001:db8::5]/v1/egress", "", true, base::ErrHostUnreachable,
       "unbound tcp6 [2001:db8::5]:443", "CUT_OFF", ""},
      {"refused", "https://v6.example.net/v1/egress", "", true, base::ErrConnRefused, "unbound tcp6 [::1]:443", "LEAK",
       "leak"},
      {"reset", "https://v6.example.net/v1/egress", "[2001:db8::9]:443", true, base::ErrConnReset,
       "unbound tcp6 [2001:db8::9]:443", "LEAK", "leak"},
      {"no ordinary route", "https://v6.example.net/v1/egress", "", true,
       base::Errorf("seam: %w", ErrNoOrdinaryRoute), "unbound tcp6 [::1]:443", "INCONCLUSIVE", "no_ordinary"},
      {"underlay", "https://v6.example.net/v1/egress", "", false, base::ErrDeadline, "unbound tcp6 [::1]:443",
       "INCONCLUSIVE", "underlay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    State s = TunnelState();
    s.TunnelIPv6 = false;
    s.VPNOwnsIPv6Default = c.owns_default;
    rig.seam.states = {s};
    rig.r.Spec.EgressV6->URL = c.url;
    rig.r.Spec.EgressV6->Addr = c.addr;
    base::Error err = c.dial_err;
    rig.seam.unbound = [err](std::string_view) -> base::Result<base::Conn> { return base::Fail(err); };
    auto res = rig.Run();
    // Contains and not ElementsAre, because the other checks of the run write to the same log.
    EXPECT_THAT(rig.seam.log, ::testing::Contains(c.dialled));
    EXPECT_EQ(res.Checks.EgressV6, c.verdict);
    // A missing entry is read as "", which is what the CUT_OFF rows expect: like PASS, that
    // verdict carries no reason.
    EXPECT_EQ(res.Why.contains("egressV6") ? res.Why.at("egressV6") : "", c.why);
  }
  // A resolved name whose addresses are all IPv4 (mapped ones included) leaves nothing to dial.
  Rig rig;
  State s = TunnelState();
  s.TunnelIPv6 = false;
  rig.seam.states = {s};
  rig.seam.tunnel_lookup = [](const base::Context&, std::string_view) {
    return base::Result<std::vector<base::IPAddr>>(
        std::vector<base::IPAddr>{*base::ParseAddr("::ffff:192.0.2.1"), *base::ParseAddr("192.0.2.2")});
  };
  auto res = rig.Run();
  EXPECT_EQ(res.Checks.EgressV6, "INCONCLUSIVE");
  // Outside the tunnel, a lookup without a usable address reads "resolve"; egressV4 inside the
  // tunnel reports the same lack as "no_family", as the last row of SetupRefusals expects.
  EXPECT_EQ(res.Why.at("egressV6"), "resolve");
}

// Set-up refusals of the DNS, egress and leak checks, each reached by one row.
TEST(FullCarryRun, SetupRefusals) {
  struct Case {
    const char* name;
    // Edits the spec in place and a local copy of the state. It must not set seam.states, since
    // the loop overwrites that afterwards.
    std::function<void(Spec&, State&, ScriptSeam&)> change;
    const char* check;
    std::string verdict, why;
  };
  // The verdict tells how far a check got. A gap or a bad value in the spec or state makes it
  // NOT_TESTED; a step that fails once the check is under way makes it INCONCLUSIVE. The exception
  // in this table is dnsTunnel, where the lookup is itself the thing tested, so its failure is
  // FAIL.
  const std::vector<Case> cases = {
      {"no dns name", [](Spec& s, State&, ScriptSeam&) { s.DNSName.clear(); }, "dnsTunnel", "NOT_TESTED", "no_target"},
      {"system mode", [](Spec&, State& st, ScriptSeam&) { st.DNSMode = "system"; }, "dnsTunnel", "NOT_TESTED",
       "dns_system"},
      {"odd mode", [](Spec&, State& st, ScriptSeam&) { st.DNSMode = "split"; }, "dnsTunnel", "NOT_TESTED", "dns_mode"},
      {"quick lookup failure",
       [](Spec&, State&, ScriptSeam& seam) {
         seam.tunnel_lookup = [](const base::Context&, std::string_view) -> base::Result<std::vector<base::IPAddr>> {
           return base::Fail(base::NewError("no such host"));
         };
       },
       "dnsTunnel", "FAIL", "resolve"},
      {"lookup with no address",
       [](Spec&, State&, ScriptSeam& seam) {
         // A lookup that succeeds with an empty list counts as a failed one.
         seam.tunnel_lookup = [](const base::Context&, std::string_view) {
           return base::Result<std::vector<base::IPAddr>>(std::vector<base::IPAddr>{});
         };
       },
       "dnsTunnel", "FAIL", "resolve"},
      {"egress not a trace", [](Spec& s, State&, ScriptSeam&) { s.EgressV4->Kind = "json"; }, "egressV4", "NOT_TESTED",
       "bad_target"},
      {"egress plain http", [](Spec& s, State&, ScriptSeam&) { s.EgressV4->URL = "http://v4.example.net/"; },
       "egressV4", "NOT_TESTED", "bad_target"},
      {"no egress registry", [](Spec& s, State&, ScriptSeam&) { s.EgressRegistry.clear(); }, "egressV4", "NOT_TESTED",
       "registry"},
      {"no door", [](Spec&, State& st, ScriptSeam&) { st.Rung.DoorID.clear(); }, "egressV6", "NOT_TESTED", "door"},
      {"no egress", [](Spec& s, State&, ScriptSeam&) { s.EgressV6.reset(); }, "egressV6", "NOT_TESTED", "no_target"},
      {"no zone", [](Spec& s, State&, ScriptSeam&) { s.DNSLeak->Zone.clear(); }, "dnsLeak", "NOT_TESTED", "no_target"},
      {"no leak registry", [](Spec& s, State&, ScriptSeam&) { s.DNSRegistry.clear(); }, "dnsLeak", "NOT_TESTED",
       "registry"},
      {"leak in odd mode", [](Spec&, State& st, ScriptSeam&) { st.DNSMode = ""; }, "dnsLeak", "NOT_TESTED",
       "dns_mode"},
      {"servers twice", [](Spec&, State& st, ScriptSeam&) { st.DNSServers = {"10.0.0.1", "10.0.0.1"}; }, "dnsLeak",
       "NOT_TESTED", "resolver_set"},
      {"system resolver silent",
       [](Spec&, State&, ScriptSeam& seam) { seam.system_answer = base::Fail(base::NewError("no answer")); },
       "dnsLeak", "INCONCLUSIVE", "no_ordinary"},
      {"exact body of the wrong length", [](Spec& s, State&, ScriptSeam&) { s.Body64KiB->Bytes = 65535; },
       "body64KiB", "NOT_TESTED", "bad_target"},
      {"exact body without a digest", [](Spec& s, State&, ScriptSeam&) { s.Body1MiB->SHA256 = "ab"; }, "body1MiB",
       "NOT_TESTED", "bad_target"},
      {"no small target", [](Spec& s, State&, ScriptSeam&) { s.SmallHTTPS.reset(); }, "recheck60s", "NOT_TESTED",
       "no_target"},
      {"unresolvable host",
       [](Spec&, State&, ScriptSeam& seam) {
         // The same answer that fails dnsTunnel above; for smallHttps it only means that the host
         // was never reached.
         seam.tunnel_lookup = [](const base::Context&, std::string_view) -> base::Result<std::vector<base::IPAddr>> {
           return base::Fail(base::NewError("no such host"));
         };
       },
       "smallHttps", "INCONCLUSIVE", "resolve"},
      {"no address of the family",
       [](Spec&, State&, ScriptSeam& seam) {
         // The lookup succeeds but offers only IPv6, so the tcp4 dial of egressV4 has no address
         // to use.
         seam.tunnel_lookup = [](const base::Context&, std::string_view) {
           return base::Result<std::vector<base::IPAddr>>(std::vector<base::IPAddr>{*base::ParseAddr("::1")});
         };
       },
       "egressV4", "INCONCLUSIVE", "no_family"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    State st = TunnelState();
    c.change(rig.r.Spec, st, rig.seam);
    // Has to follow the change, because the seam gets a copy of the state.
    rig.seam.states = {st};
    auto res = rig.Run();
    EXPECT_EQ(*res.Checks.ByName(c.check), c.verdict);
    EXPECT_EQ(res.Why.contains(c.check) ? res.Why.at(c.check) : "", c.why);
  }
}

// A run whose context ends keeps the failures seen before; what the end cut short is
// inconclusive, not failed.
TEST(FullCarryRun, CancelledRunKeepsFailures) {
  Rig rig;
  base::CancelableContext ctx = base::WithCancel(base::Background());
  rig.seam.tunnel_lookup = [&](const base::Context&, std::string_view name) -> base::Result<std::vector<base::IPAddr>> {
    return base::Fail(base::NewError("no such host"));
  };
  // Ends the run in the middle of the egressV6 dial and then answers "refused", which by itself
  // would be LEAK. The ended context must win over the dial error.
  rig.seam.unbound = [&](std::string_view) -> base::Result<base::Conn> {
    ctx.cancel();
    return base::Fail(base::ErrConnRefused);
  };
  State st = TunnelState();
  // Sends egressV6 to the outside dial, the only place in this run where the context is cancelled.
  st.TunnelIPv6 = false;
  rig.seam.states = {st};
  // Every lookup here fails, so without a fixed address egressV6 would stop at "resolve" and never
  // reach the dial that cancels the run.
  rig.r.Spec.EgressV6->Addr = "[2001:db8::1]:443";
  auto res = rig.Run(ctx.ctx);
  EXPECT_EQ(res.Checks.DNSTunnel, "FAIL");  // failed by itself before the end
  EXPECT_EQ(res.Why.at("dnsTunnel"), "resolve");
  EXPECT_EQ(res.Checks.EgressV6, "INCONCLUSIVE");  // the dial ended with the run
  EXPECT_EQ(res.Why.at("egressV6"), "cancelled");
  // Comes after egressV6 in the order, so it meets a context that has already ended.
  EXPECT_EQ(res.Checks.DNSLeak, "INCONCLUSIVE");
  EXPECT_EQ(res.Why.at("dnsLeak"), "cancelled");
  // One failure settles the overall verdict, even when later checks were cut short.
  EXPECT_EQ(res.Verdict, "FAIL");

  // The tunnel lookup that the run's end cuts short proves nothing.
  Rig cut;
  base::CancelableContext ctx2 = base::WithCancel(base::Background());
  cut.seam.tunnel_lookup = [&](const base::Context&, std::string_view name) -> base::Result<std::vector<base::IPAddr>> {
    // Only the name of dnsTunnel cancels, so the three exchange checks before it still run under a
    // live context.
    if (name == "check.example.net") ctx2.cancel();
    return base::Fail(base::ErrOperationCanceled);
  };
  res = cut.Run(ctx2.ctx);
  EXPECT_EQ(res.Checks.DNSTunnel, "INCONCLUSIVE");
  // The end of the run softens the verdict from FAIL but leaves the reason at "resolve", unlike
  // the "cancelled" of egressV6 above.
  EXPECT_EQ(res.Why.at("dnsTunnel"), "resolve");
}

// An exchange whose server never speaks TLS ends at the runner's time-out as "deadline".
TEST(FullCarryRun, SilentServerIsADeadline) {
  auto l = base::Listen("tcp", "127.0.0.1:0");  // never accepts: the kernel completes the connect
  ASSERT_THAT(l, base::testing::IsOk());
  Rig rig;
  // Dials for real, so that the TCP connect succeeds and the wait happens in the TLS handshake.
  rig.seam.tunnel = [](const base::Context& ctx, std::string_view network, std::string_view address) {
    return base::Dial(ctx, network, address);
  };
  // Bounds the wait on the silent server, which would otherwise last as long as the runner's
  // default allows.
  rig.r.ExchangeTimeout = 200 * base::Millisecond;
  // The kernel picked the port, so the address is read back from the listener. The other checks
  // still dial port 443 on loopback, and nothing is asserted about them.
  rig.r.Spec.SmallHTTPS->Addr = l->Addr().String();
  auto res = rig.Run();
  EXPECT_EQ(res.Checks.SmallHTTPS, "INCONCLUSIVE");
  EXPECT_EQ(res.Why.at("smallHttps"), "deadline");
}

// The client's run under a real acceptance session: a moved path voids the checks but not
// the acceptance; a lapsed deadline or another active document voids both, and the
// session keeps its own reason.
TEST(FullCarryAccepted, SessionGuardsTheRun) {
  // The why field is the reason found in the checks, acceptance the session's own state
  // afterwards. They differ on purpose: a moved epoch gives "epoch" in the checks while the
  // acceptance stays "verified". A non-empty error means that the run was refused and has no
  // result.
  struct Case {
    const char* name;
    bool epoch_moves, deadline_passes, document_moves, disabled;
    std::string why, acceptance, error;
    bool dialled;
  };
  const std::vector<Case> cases = {
      {"epoch moves", true, false, false, false, "epoch", "verified", "", true},
      {"deadline passes", false, true, false, false, "deadline", "acceptance_expired", "", true},
      {"document moved before", false, false, true, false, "document", "acceptance_moved", "", false},
      {"disabled", false, false, false, true, "", "", "the spec is disabled (PROPOSED / NOT_DEPLOYED)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Time now = base::SystemClock().Now();
    carryaccept::Document doc;
    // Ten minutes ahead, so only the row that moves the monotonic clock by an hour goes past it.
    doc.ExpiresAt = now.Add(10 * 60 * base::Second);
    doc.TunnelDocument = {7, 2, "d1"};
    doc.Spec = FullSpec();
    doc.Spec.Disabled = c.disabled;
    base::Duration mono = base::Second;
    std::optional<carryaccept::TunnelRef> active = doc.TunnelDocument;
    // The document names revision 2 and the active one is now 3. The session is still created; the
    // mismatch comes out when the run first asks it, before anything is dialled.
    if (c.document_moves) active->Revision = 3;
    // Both callbacks capture locals by reference, so a later change to mono is seen at the next
    // question. The locals, doc included, are declared first and so outlive the session.
    auto [session, outcome] =
        carryaccept::NewSession(&doc, now, mono, [&] { return mono; }, [&] { return active; });
    ASSERT_TRUE(session) << outcome.Reason;
    ScriptSeam seam;
    State moved = TunnelState();
    moved.Epoch++;
    if (c.epoch_moves) seam.states = {TunnelState(), moved};
    if (c.deadline_passes) {
      seam.tunnel_lookup = [&](const base::Context&, std::string_view) -> base::Result<std::vector<base::IPAddr>> {
        // The first lookup takes the clock from 1 s to 3601 s, past the 600 s left. The wall clock
        // does not jump, so it is the monotonic one that ends the acceptance.
        mono = mono + 3600 * base::Second;
        return base::Fail(base::NewError("no such host"));
      };
    }
    AcceptedRun run = RunAccepted(base::Background(), *session, seam, "a-9");
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.acceptance, c.acceptance);
    EXPECT_EQ(!seam.log.empty(), c.dialled);
    if (!c.error.empty()) {
      EXPECT_FALSE(run.result);
      continue;
    }
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->AttemptID, "a-9");
    EXPECT_EQ(run.result->Checks.SmallHTTPS, "INCONCLUSIVE");
    EXPECT_EQ(run.result->Why.at("smallHttps"), c.why);
    EXPECT_EQ(run.result->Verdict, "INCONCLUSIVE");
  }
}

TEST(FullCarryTarget, Endpoints) {
  // The three host fields differ in form. For port 9443 on 2001:db8::1, dial is
  // "[2001:db8::1]:9443", host is the bare address, and thost keeps the brackets and the port.
  // With port 443, given or implied, dial still names it but thost leaves it out.
  struct Case {
    std::string url, kind;
    bool exact;
    bool ok;
    std::string dial{}, host{}, thost{}, path{};
  };
  // In the accepted rows the scheme may be in capitals, a missing path becomes "/" and a space
  // becomes %20. Refused are plain http, user info, a fragment, an empty host, a port that is not
  // a number, a broken escape, an unknown kind, and a kind that disagrees with the exact flag in
  // either direction.
  const std::vector<Case> cases = {
      {"https://probe.example.net/v1/small", "small", false, true, "probe.example.net:443", "probe.example.net",
       "probe.example.net", "/v1/small"},
      {"https://probe.example.net:443/x?a=1", "json", false, true, "probe.example.net:443", "probe.example.net",
       "probe.example.net", "/x?a=1"},
      {"https://probe.example.net:8443", "no_content", false, true, "probe.example.net:8443", "probe.example.net",
       "probe.example.net:8443", "/"},
      {"HTTPS://[2001:db8::1]:9443/a b", "trace", false, true, "[2001:db8::1]:9443", "2001:db8::1",
       "[2001:db8::1]:9443", "/a%20b"},
      {"https://[2001:db8::1]/", "trace", false, true, "[2001:db8::1]:443", "2001:db8::1", "[2001:db8::1]", "/"},
      {"https://probe.example.net/b", "exact_bytes", true, true, "probe.example.net:443", "probe.example.net",
       "probe.example.net", "/b"},
      {"http://probe.example.net/", "small", false, false},
      {"https://user@probe.example.net/", "small", false, false},
      {"https://probe.example.net/#top", "small", false, false},
      {"https:///v1/small", "small", false, false},
      {"https://probe.example.net:x/", "small", false, false},
      {"https://probe.example.net/%zz", "small", false, false},
      {"https://probe.example.net/", "exact_bytes", false, false},
      {"https://probe.example.net/", "small", true, false},
      {"https://probe.example.net/", "doh", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.kind);
    // Only exact_bytes gets a size, so the row that refuses it does so because of the flag and not
    // for want of a byte count.
    Endpoint e = EP(c.url, c.kind, c.kind == "exact_bytes" ? 10 : 0);
    // Given in capitals to show that target lowers the digest, whatever the kind.
    e.SHA256 = std::string(64, 'A');
    auto t = target(e, c.exact);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->dial, c.dial);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->target.Host, c.thost);
    EXPECT_EQ(t->target.Path, c.path);
    EXPECT_EQ(t->target.Accept, "*/*");
    EXPECT_EQ(t->target.SHA256, std::string(64, 'a'));
  }
}

TEST(FullCarryTarget, WithQuery) {
  struct Case {
    std::string url, want;
  };
  // The result is sorted by key and fully encoded again, so ":" becomes %3A, a space becomes "+"
  // and %41 comes out as A. An old label is replaced, while other repeated keys keep both values
  // in order. An empty want marks a refusal: a cut-off escape, a semicolon in the query, or a
  // scheme other than https.
  const std::vector<Case> cases = {
      {"https://h.example/e", "https://h.example/e?door=d%3A1&label=k2a&registry=r+x"},
      {"https://h.example/e?z=9&label=old&a=1&a=2", "https://h.example/e?a=1&a=2&door=d%3A1&label=k2a&registry=r+x&z=9"},
      {"https://h.example:8443/e?x=%41", "https://h.example:8443/e?door=d%3A1&label=k2a&registry=r+x&x=A"},
      {"https://h.example/e?x=%4", ""},
      {"https://h.example/e?x=1;y=2", ""},
      {"ftp://h.example/e", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Passed out of order, so the sorting in the expected URLs is the work of withQuery.
    auto got = withQuery(EP(c.url, "trace"), {{"label", "k2a"}, {"door", "d:1"}, {"registry", "r x"}});
    EXPECT_EQ(got ? got->URL : "", c.want);
    if (got) {
      EXPECT_EQ(got->Kind, "trace");
    }
  }
}

TEST(FullCarryTarget, PickFamily) {
  std::vector<base::IPAddr> addrs = {*base::ParseAddr("2001:db8::1"), *base::ParseAddr("::ffff:192.0.2.7"),
                                     *base::ParseAddr("192.0.2.8")};
  EXPECT_EQ(pickFamily(addrs, "tcp4")->String(), "192.0.2.7");
  EXPECT_EQ(pickFamily(addrs, "tcp6")->String(), "2001:db8::1");
  EXPECT_EQ(pickFamily(addrs, "tcp")->String(), "2001:db8::1");
  // A mapped address counts as IPv4, so tcp6 finds nothing here.
  EXPECT_FALSE(pickFamily({*base::ParseAddr("::ffff:192.0.2.7")}, "tcp6"));
  EXPECT_EQ(pickFamily({*base::ParseAddr("::ffff:192.0.2.7")}, "tcp")->String(), "192.0.2.7");
}

TEST(FullCarryJudge, MissAndRecheck) {
  struct Case {
    std::string why;
    int status;
    std::string miss;
    bool after;
  };
  // The codes 403, 429 and 503 are put down to the target and rename "status" to "target"; 404 and
  // 302 keep it. The after flag is true where a success status came with the wrong content, such
  // as 200 or 206 with "status", or 204 with "body". It is false for other codes, for missing
  // headers and for a truncated answer.
  const std::vector<Case> cases = {
      {"status", 404, "status", false}, {"status", 403, "target", false},  {"status", 429, "target", false},
      {"status", 503, "target", false}, {"status", 200, "status", true},   {"status", 206, "status", true},
      {"status", 302, "status", false}, {"cache", 204, "cache", true},     {"framing", 204, "framing", true},
      {"body", 204, "body", true},      {"encoding", 204, "encoding", true}, {"extra", 204, "extra", true},
      {"headers", 0, "headers", false}, {"truncated", 204, "truncated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why + " " + std::to_string(c.status));
    carryprobe::Judgement j;
    j.why = c.why;
    j.status = c.status;
    EXPECT_EQ(miss(j), (Verdict{"INCONCLUSIVE", c.miss}));
    EXPECT_EQ(recheckInvalid(j), c.after);
  }
}

TEST(FullCarryJudge, Trace) {
  const EgressSent sent{"k2abc", "door-a", "reg:1", false};
  // Builds a complete trace that echoes the label, door and registry sent; a row passes another
  // label to break the echo and nothing else.
  auto line = [](std::string ip, std::string egress, std::string label = "k2abc") {
    return "h=v4.example.net\nip=" + ip + "\nvisit_scheme=https\nhttp=http/1.1\nlabel=" + label +
           "\ndoor=door-a\nregistry=reg:1\negress=" + egress + "\n";
  };
  struct Case {
    std::string body;
    bool v6;
    Verdict want;
  };
  // A PASS needs the echo, the right address family and "match" together. A mapped address counts
  // as IPv4. Only a clear "mismatch" is FAIL; "unknown" has its own reason, and a word outside the
  // three is an unreadable body.
  const std::vector<Case> cases = {
      {line("192.0.2.1", "match"), false, {"PASS", ""}},
      {line("::ffff:192.0.2.1", "match"), false, {"PASS", ""}},
      {line("2001:db8::1", "match"), true, {"PASS", ""}},
      {line("192.0.2.1", "mismatch"), false, {"FAIL", "wrong_egress"}},
      {line("192.0.2.1", "unknown"), false, {"INCONCLUSIVE", "egress_unknown"}},
      {line("192.0.2.1", "maybe"), false, {"INCONCLUSIVE", "body"}},
      {line("192.0.2.1", "match"), true, {"INCONCLUSIVE", "family"}},
      {line("2001:db8::1", "match"), false, {"INCONCLUSIVE", "family"}},
      {line("nowhere", "match"), false, {"INCONCLUSIVE", "family"}},
      {line("192.0.2.1", "match", "k2other"), false, {"INCONCLUSIVE", "echo"}},
      {"h=v4.example.net\nip=192.0.2.1\negress=match\n", false, {"INCONCLUSIVE", "echo"}},
      {"not a trace", false, {"INCONCLUSIVE", "body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EgressSent s = sent;
    s.v6 = c.v6;
    EXPECT_EQ(judgeTrace(base::AsBytes(c.body), s), c.want);
  }
}

TEST(FullCarryJudge, LeakAnswer) {
  const LeakSent tunnel{"k2abc", "dns:0011223344556677", "dnsreg:1", "tunnel-only"};
  // In system mode no resolver set is sent, and an answer without that member then matches the
  // empty string.
  const LeakSent system{"k2abc", "", "dnsreg:1", "system"};
  const std::string echo_t = R"("label":"k2abc","resolverSet":"dns:0011223344556677","registry":"dnsreg:1","dnsMode":"tunnel-only")";
  // The seen and outside arguments are pasted in as raw JSON, which lets a row pass a quoted
  // string where a flag belongs.
  auto t = [&](std::string verdict, std::string seen, std::string outside) {
    return "{" + echo_t + R"(,"verdict":")" + verdict + R"(","seen":)" + seen + R"(,"outside":)" + outside + "}";
  };
  struct Case {
    const char* name;
    std::string body;
    const LeakSent* sent;
    Verdict want;
  };
  // The verdict word counts only if the flags support it. LEAK needs seen and outside both true,
  // PASS needs seen true and outside false, and UNKNOWN needs seen false, which gives "not_seen".
  // Any other pairing is "verdict". A missing flag, a flag of the wrong type or an unknown word is
  // "body", and a field that does not match what was sent is "echo".
  const std::vector<Case> cases = {
      {"leak", t("LEAK", "true", "true"), &tunnel, {"LEAK", "leak"}},
      {"leak unseen", t("LEAK", "false", "true"), &tunnel, {"INCONCLUSIVE", "verdict"}},
      {"leak inside", t("LEAK", "true", "false"), &tunnel, {"INCONCLUSIVE", "verdict"}},
      {"pass", t("PASS", "true", "false"), &tunnel, {"PASS", ""}},
      {"pass outside", t("PASS", "true", "true"), &tunnel, {"INCONCLUSIVE", "verdict"}},
      {"pass unseen", t("PASS", "false", "false"), &tunnel, {"INCONCLUSIVE", "verdict"}},
      {"unknown seen", t("UNKNOWN", "true", "false"), &tunnel, {"INCONCLUSIVE", "verdict"}},
      {"unknown unseen", t("UNKNOWN", "false", "true"), &tunnel, {"INCONCLUSIVE", "not_seen"}},
      {"other verdict", t("MAYBE", "true", "false"), &tunnel, {"INCONCLUSIVE", "body"}},
      {"no outside", "{" + echo_t + R"(,"verdict":"PASS","seen":true})", &tunnel, {"INCONCLUSIVE", "body"}},
      {"seen not a flag", t("PASS", "\"yes\"", "false"), &tunnel, {"INCONCLUSIVE", "body"}},
      {"not json", "PASS", &tunnel, {"INCONCLUSIVE", "body"}},
      {"unknown members ignored", "{\"extra\":[1]," + t("PASS", "true", "false").substr(1), &tunnel, {"PASS", ""}},
      {"other label", R"({"label":"k2x","resolverSet":"dns:0011223344556677","registry":"dnsreg:1","dnsMode":"tunnel-only","verdict":"PASS","seen":true,"outside":false})",
       &tunnel, {"INCONCLUSIVE", "echo"}},
      {"resolver set missing", R"({"label":"k2abc","registry":"dnsreg:1","dnsMode":"tunnel-only","verdict":"PASS","seen":true,"outside":false})",
       &tunnel, {"INCONCLUSIVE", "echo"}},
      {"registry missing", R"({"label":"k2abc","resolverSet":"dns:0011223344556677","dnsMode":"tunnel-only","verdict":"PASS","seen":true,"outside":false})",
       &tunnel, {"INCONCLUSIVE", "echo"}},
      {"mode differs", R"({"label":"k2abc","resolverSet":"dns:0011223344556677","registry":"dnsreg:1","dnsMode":"system","verdict":"PASS","seen":true,"outside":false})",
       &tunnel, {"INCONCLUSIVE", "echo"}},
      {"system", R"({"label":"k2abc","registry":"dnsreg:1","dnsMode":"system","verdict":"PASS","seen":true,"outside":false})",
       &system, {"PASS", ""}},
      {"system with a resolver set", t("PASS", "true", "false"), &system, {"INCONCLUSIVE", "echo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgeLeak(base::AsBytes(c.body), *c.sent), c.want);
  }
}

TEST(FullCarryLabel, FreshLabels) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string l = freshLabel();
    // The prefix "k2" and 16 characters of 5 bits each, so 80 bits vary from label to label.
    EXPECT_EQ(l.size(), 18u);
    EXPECT_TRUE(l.starts_with("k2"));
    // The lower-case base32 alphabet, which has only characters allowed in a DNS label.
    EXPECT_EQ(l.substr(2).find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << l;
    seen.insert(l);
  }
  // The set drops duplicates, so a repeated label would leave fewer than eight.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(FullCarrySleep, EndsWithTheContext) {
  EXPECT_FALSE(sleepCtx(base::Background(), base::Millisecond));
  base::CancelableContext ctx = base::WithCancel(base::Background());
  ctx.cancel();
  // The context has ended before the call, so the hour must not be waited out; a sleep that
  // ignored it would hang the test.
  EXPECT_TRUE(base::Is(sleepCtx(ctx.ctx, 3600 * base::Second), base::ErrCanceled));
}

}  // namespace run_test
}  // namespace numir::fullcarry
