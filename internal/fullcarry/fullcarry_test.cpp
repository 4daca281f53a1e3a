/*
 * Checks the suite's pure functions against fixed expectations: resolver-set identity from a
 * reference fixture, the suite verdict with its missing list, the result's exact JSON with the
 * path-change reason, and the ruling on an IPv6 dial. Apart from the fixture, inputs and expected
 * values are written out in the tests, so a changed verdict word, JSON key or rule precedence
 * shows up as a failing row. Dial outcomes are made-up error values, so no connection is
 * attempted.
 */
#include "internal/fullcarry/fullcarry.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"

namespace numir::fullcarry {
namespace fullcarry_test {

// The identity of a name-server set against Go's net/netip and encoding/json
// (tools/gofixtures).
TEST(FullCarryResolvers, MatchTheReference) {
  // A row has four columns: the hex of a newline-joined server list, then the expected ID, digest
  // and sorted JSON. For a list that must be refused, the second column is "error" and the third
  // is the message.
  const auto lines = base::testing::TabLines(base::testing::ReadTestdata("resolverset.txt"));
  // The lower bound keeps a truncated fixture from passing with few or no rows compared.
  ASSERT_GE(lines.size(), 10u);
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 4u);
    auto raw = base::HexDecode(f[0]);
    ASSERT_TRUE(raw);
    const std::string joined(raw->begin(), raw->end());
    std::vector<std::string> servers;
    // An empty text skips the loop and leaves no servers, which tests the empty list. Otherwise a
    // newline at the very end yields one more, empty entry. On the last piece nl is npos, and
    // substr clamps the huge length to the end of the text.
    for (size_t start = 0; !joined.empty();) {
      const size_t nl = joined.find('\n', start);
      servers.push_back(joined.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    SCOPED_TRACE(joined);
    auto got = ResolverSetOf(servers);
    if (f[1] == "error") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), f[2]);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ID, f[1]);
    EXPECT_EQ(got->Digest, f[2]);
    // Rebuilt from Sorted, so the list itself is checked and not just the digest made from it.
    std::string sorted = "[";
    for (size_t i = 0; i < got->Sorted.size(); ++i) sorted += (i ? ",\"" : "\"") + got->Sorted[i] + "\"";
    EXPECT_EQ(sorted + "]", f[3]);
  }
}

TEST(FullCarryVerdict, SuiteVerdictAndRequired) {
  const std::string P = "PASS";
  struct Case {
    std::string name;
    Checks checks;
    std::string verdict;
    std::vector<std::string> missing;
  };
  // Values in braces follow the fields' declaration order, where Recheck60s is seventh and DNSLeak
  // eighth; kCheckOrder has these two the other way round.
  const Checks all{P, P, P, P, P, P, P, P};
  const auto with = [&](std::string Checks::*m, std::string v) {
    Checks c = all;
    c.*m = std::move(v);
    return c;
  };
  const std::vector<std::string> none;
  // One empty word among seven NOT_TESTED gives INCONCLUSIVE, while eight NOT_TESTED give
  // NOT_TESTED: an empty string differs from kNotTested, so it marks the suite as tested.
  const std::vector<Case> cases = {
      {"all pass", all, "PASS", none},
      {"egressV6 cut off passes", with(&Checks::EgressV6, "CUT_OFF"), "PASS", none},
      {"egressV4 cut off does not", with(&Checks::EgressV4, "CUT_OFF"), "INCONCLUSIVE", {"egressV4"}},
      {"a leak fails the suite", with(&Checks::DNSLeak, "LEAK"), "FAIL", {"dnsLeak"}},
      {"a failure fails the suite", with(&Checks::Recheck60s, "FAIL"), "FAIL", {"recheck60s"}},
      {"a check not tested", with(&Checks::Body1MiB, "NOT_TESTED"), "INCONCLUSIVE", {"body1MiB"}},
      {"an empty verdict counts as tested", Checks{"NOT_TESTED", "NOT_TESTED", "NOT_TESTED", "NOT_TESTED", "NOT_TESTED",
                                                   "NOT_TESTED", "", "NOT_TESTED"},
       "INCONCLUSIVE",
       {"smallHttps", "body64KiB", "body1MiB", "dnsTunnel", "egressV4", "egressV6", "dnsLeak", "recheck60s"}},
      {"nothing tested", Checks{"NOT_TESTED", "NOT_TESTED", "NOT_TESTED", "NOT_TESTED", "NOT_TESTED", "NOT_TESTED",
                                "NOT_TESTED", "NOT_TESTED"},
       "NOT_TESTED",
       {"smallHttps", "body64KiB", "body1MiB", "dnsTunnel", "egressV4", "egressV6", "dnsLeak", "recheck60s"}},
      // The required order puts the leak check before the re-check, as the run does.
      {"order of the missing", [&] { Checks c = with(&Checks::Recheck60s, "INCONCLUSIVE"); c.DNSLeak = "INCONCLUSIVE"; c.SmallHTTPS = ""; return c; }(),
       "INCONCLUSIVE", {"smallHttps", "dnsLeak", "recheck60s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdictOf(c.checks), c.verdict);
    auto [ok, missing] = Required(c.checks);
    EXPECT_EQ(ok, c.missing.empty());
    EXPECT_EQ(missing, c.missing);
  }
}

TEST(FullCarryResult, JSONAndMoves) {
  Result r;
  r.AttemptID = "att-1";
  // The offset must not show in the result, which still reads 20:25Z, and the 59 seconds are cut,
  // not rounded up to 20:26.
  r.StartedUTC = StartedUTCOf(base::Time::Date(2026, 12, 14, 20, 25, 59).WithOffset(3600));
  r.ElapsedMs = 61234;
  r.Epoch = 7;
  r.Rung.CandidateIndex = -1;
  r.Doc.Generation = 3;
  // The seventh value, Recheck60s, is empty and so is left out of the JSON, while DNSLeak's
  // NOT_TESTED is written. The FAIL on Body1MiB decides the verdict.
  r.Checks = {"PASS", "PASS", "FAIL", "PASS", "PASS", "CUT_OFF", "", "NOT_TESTED"};
  r.Why = {{"body1MiB", "short_body"}, {"body64KiB", "z"}};
  r.Verdict = verdictOf(r.Checks);
  EXPECT_EQ(r.Marshal(),
            R"({"attemptId":"att-1","startedUtc":"2026-12-14T20:25Z","elapsedMs":61234,"networkEpoch":7,)"
            R"("rung":{"candidateIndex":-1},"doc":{"generation":3},"checks":{"smallHttps":"PASS","body64KiB":"PASS",)"
            R"("body1MiB":"FAIL","dnsTunnel":"PASS","egressV4":"PASS","egressV6":"CUT_OFF","dnsLeak":"NOT_TESTED"},)"
            R"("why":{"body1MiB":"short_body","body64KiB":"z"},"verdict":"FAIL"})");
  // A default result shows which keys stay: candidateIndex is written even at 0, doc and checks
  // shrink to empty objects, and why disappears.
  Result empty;
  EXPECT_EQ(empty.Marshal(),
            R"({"attemptId":"","startedUtc":"","elapsedMs":0,"networkEpoch":0,"rung":{"candidateIndex":0},"doc":{},)"
            R"("checks":{},"verdict":""})");
  Result full;
  full.Rung = {"door-1", "ntls", 2, "fleet"};
  full.Doc = {3, 9, "sha256:ab"};
  // Eight different letters expose a field bound to the wrong key.
  full.Checks = {"a", "b", "c", "d", "e", "f", "g", "h"};
  EXPECT_EQ(full.Marshal(),
            R"({"attemptId":"","startedUtc":"","elapsedMs":0,"networkEpoch":0,)"
            R"("rung":{"doorId":"door-1","transportFamily":"ntls","candidateIndex":2,"candidateSource":"fleet"},)"
            R"("doc":{"generation":3,"revision":9,"docDigest":"sha256:ab"},"checks":{"smallHttps":"a",)"
            R"("body64KiB":"b","body1MiB":"c","dnsTunnel":"d","egressV4":"e","egressV6":"f","recheck60s":"g",)"
            R"("dnsLeak":"h"},"verdict":""})");

  State start;
  start.Epoch = 1;
  start.Rung = {"d", "awg", 0, "s"};
  start.Doc = {1, 2, "x"};
  struct Case {
    std::string name;
    std::function<void(State&)> edit;
    std::string want;
  };
  // Rows that change two parts at once fix the precedence: a new epoch hides a new revision, and
  // so does a new rung index.
  const std::vector<Case> cases = {
      {"nothing", [](State&) {}, ""},
      {"only what no rule reads", [](State& s) { s.TunnelIPv6 = true; s.DNSServers = {"1.1.1.1"}; }, ""},
      {"epoch first", [](State& s) { s.Epoch = 2; s.Doc.Revision = 3; }, "epoch"},
      {"rung index", [](State& s) { s.Rung.CandidateIndex = 1; s.Doc.Revision = 3; }, "rung"},
      {"rung source", [](State& s) { s.Rung.CandidateSource = "t"; }, "rung"},
      {"document digest", [](State& s) { s.Doc.DocDigest = "y"; }, "document"},
  };
  for (const Case& c : cases) {
    // Each row edits a fresh copy, so no change carries over to the next.
    State now = start;
    c.edit(now);
    EXPECT_EQ(moved(start, now), c.want) << c.name;
  }
}

// Each class of unbound IPv6 dial outcome, with and without the tunnel owning the IPv6
// default route.
TEST(FullCarryCutOff, DialOutcomeClasses) {
  // Wrapping with %w means the ruling must find the cause inside an error chain, not just compare
  // the outermost error.
  const auto wrap = [](const base::Error& e) { return base::Errorf("dial tcp6 [2001:db8::1]:443: %w", e); };
  struct Case {
    std::string name;
    bool ended;
    base::Error err;
    std::string owned_verdict, owned_why, free_verdict, free_why;
  };
  // Each outcome has two expected pairs. A time-out is CUT_OFF with an empty why word when the
  // tunnel owns the default route, and INCONCLUSIVE with "underlay" when it does not. The last two
  // rows show the run's end overriding both a connection and a refusal.
  const std::vector<Case> cases = {
      {"connected", false, base::Error(), "LEAK", "leak", "LEAK", "leak"},
      {"refused", false, wrap(base::ErrConnRefused), "LEAK", "leak", "LEAK", "leak"},
      {"reset", false, wrap(base::ErrConnReset), "LEAK", "leak", "LEAK", "leak"},
      {"time-out", false, wrap(base::ErrDeadline), "CUT_OFF", "", "INCONCLUSIVE", "underlay"},
      {"unreachable", false, base::NewError("connect: network is unreachable"), "CUT_OFF", "", "INCONCLUSIVE", "underlay"},
      {"local policy", false, wrap(base::ErrPermission), "CUT_OFF", "", "INCONCLUSIVE", "underlay"},
      {"no ordinary route", false, wrap(ErrNoOrdinaryRoute), "INCONCLUSIVE", "no_ordinary", "INCONCLUSIVE", "no_ordinary"},
      {"run ended, connected", true, base::Error(), "INCONCLUSIVE", "cancelled", "INCONCLUSIVE", "cancelled"},
      {"run ended, refused", true, wrap(base::ErrConnRefused), "INCONCLUSIVE", "cancelled", "INCONCLUSIVE", "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ipv6DialVerdict(c.ended, c.err, true), std::make_pair(c.owned_verdict, c.owned_why));
    EXPECT_EQ(ipv6DialVerdict(c.ended, c.err, false), std::make_pair(c.free_verdict, c.free_why));
  }
}

}  // namespace fullcarry_test
}  // namespace numir::fullcarry
