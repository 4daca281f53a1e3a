/*
 * Tests the carry checks against a scripted network, the error words against real loopback
 * sockets, and the resolver listing against a made-up adapter table. FakeNet stands in for the
 * network: it answers from what a test sets up and records each lookup and fetch in calls, which
 * the tests then compare in order. Elapsed time comes from a manual clock where one is set, while
 * deadlines run on the real context clock, so those are checked as ranges.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"
#include "internal/tlsclient/client.h"
#include "internal/wincarry/wincarry.h"

namespace numir::wincarry {
namespace carry_test {

using base::testing::IsOk;

// Dereferenced without a check, so the text must parse; the same goes for P.
base::IPAddr A(std::string_view s) { return *base::ParseAddr(s); }
base::IPPrefix P(std::string_view s) { return *base::ParsePrefix(s); }

// A scripted network: each resolver answers from a table, the fetch from one script; every
// call is recorded with the time its context had left.
class FakeNet : public Net {
 public:
  // A server without an entry answers with an error, so a test lists just the resolvers that
  // should work.
  std::map<std::string, AskResult> answers;  // by server
  GetResult get;
  // Left null, no simulated time passes and ask_takes and get_takes have no effect.
  base::ManualClock* clock = nullptr;
  base::Duration ask_takes = base::Duration(0), get_takes = base::Duration(0);
  // Runs while the fetch is under way, so a test can cancel the caller at that point.
  std::function<void()> during_get;

  struct Call {
    std::string what;
    base::Duration left;
    std::string source;
    int64_t limit = 0;
  };
  std::vector<Call> calls;

  // Time until the context's deadline in nanoseconds, or -1 without a deadline.
  static base::Duration left(const base::Context& ctx) {
    auto d = ctx.GetDeadline();
    return d ? base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(*d - base::ContextClock::now()).count())
             : base::Duration(-1);
  }
  AskResult Ask(const base::Context& ctx, const base::IPAddr& server, const base::IPAddr& source,
                const std::string& host, bool want6) override {
    calls.push_back({"ask " + server.String() + " " + host + (want6 ? " AAAA" : " A"), left(ctx), source.String()});
    // Advancing the clock inside the call makes the lookup seem to last ask_takes without any
    // waiting.
    if (clock) clock->Advance(ask_takes);
    auto it = answers.find(server.String());
    return it == answers.end() ? AskResult{{}, {}, base::NewError("no such server")} : it->second;
  }
  DialResult Dial(const base::Context&, const base::IPAddr&) override { return {}; }
  GetResult Get(const base::Context& ctx, const base::IPAddr& source, const base::IPAddr& addr, const std::string& host,
                const std::string& path, int64_t limit) override {
    calls.push_back({"get " + addr.String() + " " + host + path, left(ctx), source.String(), limit});
    if (clock) clock->Advance(get_takes);
    if (during_get) during_get();
    GetResult g = get;
    // With a hook set, the context's error replaces the scripted one, as a real fetch would notice
    // the cancellation; without a hook the script's result stands unchanged.
    if (during_get) g.err = ctx.Err() ? ctx.Err() : g.err;
    return g;
  }
  base::Result<std::vector<base::IPAddr>> SystemResolvers() override { return std::vector<base::IPAddr>{}; }
};

const Path kPath{{P("fd00::2/128"), P("10.7.0.2/32")}, {A("fd00::1"), A("::ffff:10.7.0.9"), A("10.7.0.1"), A("10.7.0.3")}};

TEST(FastTest, SeedPicksTheRow) {
  struct Case {
    int64_t seed;
    size_t row;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 2}, {-3, 0}, {-4, 2}, {INT64_MIN, 1}};
  for (const auto& c : cases) {
    FakeNet net;
    net.answers["10.7.0.1"] = {{A("192.0.2.10")}, {}, {}};
    // 65536 bytes satisfy all three rows: the exact size for the first and the minimum for the
    // other two.
    net.get = {65536, 200, {}};
    FastResult r = Fast(base::Background(), net, kPath, c.seed);
    const target& t = fastTargets()[c.row];
    EXPECT_EQ(r.Target, t.name) << c.seed;
    ASSERT_EQ(net.calls.size(), 2u) << c.seed;
    EXPECT_EQ(net.calls[0].what, "ask 10.7.0.1 " + t.host + " A");
    EXPECT_EQ(net.calls[1].what, "get 192.0.2.10 " + t.host + t.path);
    // The exact row asks for 65537 bytes, the pages for 65536.
    EXPECT_EQ(net.calls[1].limit, t.exact ? t.bytes + 1 : t.bytes);
  }
  EXPECT_EQ(fastTargets()[0].name, "speed");
  EXPECT_EQ(fastTargets()[0].path, "/__down?bytes=65536");
  EXPECT_EQ(traceTarget().path, "/cdn-cgi/trace");
}

// Each row drives Fast to one outcome and also says whether a fetch should have happened. Rows
// with an empty get expect to end before it.
TEST(FastTest, Outcomes) {
  auto ok_dns = AskResult{{A("192.0.2.10")}, A("10.7.0.2"), {}};
  // Wrapped, so that classify has to look through the chain and not just compare the outer error.
  auto timeout = AskResult{{}, {}, base::Errorf("lookup: %w", base::ErrDeadlineExceeded)};
  struct Case {
    const char* what;
    Path path;
    int64_t seed;
    std::map<std::string, AskResult> answers;
    GetResult get;
    std::string outcome, why;
    int64_t bytes;
    bool fetched;
  } cases[] = {
      {"all inner IPv6", {{P("fd00::2/128"), P("::ffff:10.0.0.1/128")}, kPath.Resolvers}, 0, {}, {}, "NOT_TESTED",
       "no_inner_v4", 0, false},
      {"all resolvers IPv6", {kPath.Inner, {A("fd00::1"), A("::ffff:10.7.0.1")}}, 1, {}, {}, "NOT_TESTED",
       "no_document_resolver", 0, false},
      {"loopback and unspecified passed over",
       kPath, 0, {{"10.7.0.1", {{A("127.0.0.1"), A("0.0.0.0")}, {}, {}}}, {"10.7.0.3", {{A("::")}, {}, {}}}}, {}, "FAIL",
       "no_dns_answer", 0, false},
      {"mapped answer unmapped", kPath, 0, {{"10.7.0.1", {{A("::ffff:192.0.2.44")}, {}, {}}}}, {65536, 200, {}}, "PASS",
       "", 65536, true},
      {"first resolver times out, second answers", kPath, 0, {{"10.7.0.1", timeout}, {"10.7.0.3", ok_dns}},
       {65536, 200, {}}, "PASS", "", 65536, true},
      {"last reason wins", kPath, 0, {{"10.7.0.1", {{A("127.0.0.1")}, {}, {}}}, {"10.7.0.3", timeout}}, {}, "FAIL",
       "timeout", 0, false},
      {"cancelled lookup stops", kPath, 0, {{"10.7.0.1", {{}, {}, ErrCancelled}}, {"10.7.0.3", ok_dns}}, {},
       "NOT_TESTED", "cancelled", 0, false},
      {"exact, one byte too many", kPath, 0, {{"10.7.0.1", ok_dns}}, {65537, 200, {}}, "FAIL", "long_body", 65537, true},
      {"exact, one byte short", kPath, 0, {{"10.7.0.1", ok_dns}}, {65535, 200, {}}, "FAIL", "short_body", 65535, true},
      {"page at its limit", kPath, 1, {{"10.7.0.1", ok_dns}}, {65536, 200, {}}, "PASS", "", 65536, true},
      {"page short", kPath, 2, {{"10.7.0.1", ok_dns}}, {100, 200, {}}, "FAIL", "short_body", 100, true},
      {"redirect", kPath, 1, {{"10.7.0.1", ok_dns}}, {70000, 301, {}}, "FAIL", "http_status", 70000, true},
      {"encoded", kPath, 0, {{"10.7.0.1", ok_dns}}, {0, 200, ErrEncoded}, "FAIL", "encoded_body", 0, true},
      {"fetch cancelled", kPath, 0, {{"10.7.0.1", ok_dns}}, {10, 0, base::ErrCanceled}, "NOT_TESTED", "cancelled", 10,
       true},
      {"fetch reset", kPath, 0, {{"10.7.0.1", ok_dns}}, {10, 200, base::NewError("boom")}, "FAIL", "error", 10, true},
  };
  for (const auto& c : cases) {
    FakeNet net;
    net.answers = c.answers;
    net.get = c.get;
    FastResult r = Fast(base::Background(), net, c.path, c.seed);
    EXPECT_EQ(r.Outcome, c.outcome) << c.what;
    EXPECT_EQ(r.Why, c.why) << c.what;
    EXPECT_EQ(r.Bytes, c.bytes) << c.what;
    // The seed can index the table directly because the rows use just 0, 1 and 2.
    EXPECT_EQ(r.Target, fastTargets()[size_t(c.seed)].name) << c.what;
    // A fetch, if made, is the last call, so looking at the end of the list is enough; the
    // emptiness check keeps back() valid.
    EXPECT_EQ(!net.calls.empty() && net.calls.back().what.starts_with("get "), c.fetched) << c.what;
    // Lookups as well as the fetch must leave from the tunnel's inner IPv4 address, or the test
    // would measure another route.
    for (const auto& call : net.calls) EXPECT_EQ(call.source, "10.7.0.2") << c.what;
    // These two are decided before anything is sent and before the clock starts.
    if (c.why == "no_inner_v4" || c.why == "no_document_resolver") {
      EXPECT_TRUE(net.calls.empty());
      EXPECT_EQ(r.Ms, 0);
    }
  }
}

// The manual clock gives exact elapsed times, while the recorded deadlines belong to the real
// clock and are allowed up to a second of slack.
TEST(FastTest, BudgetsAndTiming) {
  base::ManualClock clock;
  FakeNet net;
  net.clock = &clock;
  net.ask_takes = 300 * base::Millisecond;
  // One nanosecond short of 1235 ms, so rounding in place of truncating would show up as 1235.
  net.get_takes = 1234 * base::Millisecond + base::Duration(999999);
  net.answers["10.7.0.3"] = {{A("192.0.2.1")}, {}, {}};
  net.get = {65536, 200, {}};
  FastResult r = Fast(base::Background(), net, kPath, 0, clock);
  ASSERT_EQ(net.calls.size(), 3u);
  // Each resolver gets 1.5 s of the test's 5 s; the fetch runs under the test's own deadline.
  for (int i : {0, 1}) {
    EXPECT_LE(net.calls[size_t(i)].left, kResolverBudget);
    EXPECT_GT(net.calls[size_t(i)].left, kResolverBudget - base::Second);
  }
  EXPECT_LE(net.calls[2].left, kFastBudget);
  EXPECT_GT(net.calls[2].left, kFastBudget - base::Second);
  // The failed lookup counts too, because the start is taken before the first resolver is asked.
  EXPECT_EQ(r.Ms, 600 + 1234);  // truncated to whole milliseconds

  FakeNet recheck;
  recheck.answers["10.7.0.1"] = {{A("192.0.2.1")}, {}, {}};
  // A single byte is enough for the trace target, although the limit asked for is 65536.
  recheck.get = {1, 200, {}};
  Step s = Recheck(base::Background(), recheck, kPath, clock);
  EXPECT_EQ(s.Outcome, "PASS");
  ASSERT_EQ(recheck.calls.size(), 2u);
  EXPECT_EQ(recheck.calls[1].what, "get 192.0.2.1 " + traceTarget().host + "/cdn-cgi/trace");
  EXPECT_EQ(recheck.calls[1].limit, 65536);
  EXPECT_LE(recheck.calls[1].left, kRecheckBudget);
  EXPECT_GT(recheck.calls[1].left, kRecheckBudget - base::Second);
  recheck.calls.clear();
  // An empty body with status 200 is still a failure.
  recheck.get = {0, 200, {}};
  EXPECT_EQ(Recheck(base::Background(), recheck, kPath, clock).Why, "short_body");

  // A short caller deadline is kept for a single resolver as well.
  auto tight = base::WithTimeout(base::Background(), 200 * base::Millisecond);
  FakeNet one;
  one.answers["10.7.0.1"] = {{A("192.0.2.1")}, {}, {}};
  one.get = {65536, 200, {}};
  (void)Fast(tight.ctx, one, kPath, 0);
  tight.cancel();
  ASSERT_FALSE(one.calls.empty());
  // The resolver's budget of 1.5 s must not extend the 200 ms the caller has left.
  EXPECT_LE(one.calls[0].left, 200 * base::Millisecond);
}

TEST(FastTest, CancelAndDeadlineDuringTheFetch) {
  FakeNet net;
  net.answers["10.7.0.1"] = {{A("192.0.2.1")}, {}, {}};
  auto caller = base::WithCancel(base::Background());
  // Cancels the caller's context, not the one the fetch received; the fetch sees it because its
  // context is derived from the caller's.
  net.during_get = [&] { caller.cancel(); };
  FastResult r = Fast(caller.ctx, net, kPath, 0);
  EXPECT_EQ(r.Outcome, "NOT_TESTED");
  EXPECT_EQ(r.Why, "cancelled");

  // The test's own deadline passing is a failure, not a cancellation.
  FakeNet late;
  late.answers["10.7.0.1"] = {{A("192.0.2.1")}, {}, {}};
  // The error is scripted, so the test needs no real waiting for the budget to run out.
  late.get = {5, 200, base::Errorf("read: %w", base::ErrDeadlineExceeded)};
  r = Fast(base::Background(), late, kPath, 0);
  EXPECT_EQ(r.Outcome, "FAIL");
  EXPECT_EQ(r.Why, "timeout");
  // Bytes that arrived before the failure are still reported.
  EXPECT_EQ(r.Bytes, 5);

  // A caller already done before the first resolver.
  auto done = base::WithCancel(base::Background());
  done.cancel();
  FakeNet never;
  // The context is checked before each resolver is asked, so a caller that is already done causes
  // no network call at all.
  r = Fast(done.ctx, never, kPath, 0);
  EXPECT_EQ(r.Why, "cancelled");
  EXPECT_TRUE(never.calls.empty());
}

// Checks the word for each kind of error and, with errors that wrap two causes, which of them
// wins.
TEST(ClassifyTest, Order) {
  // Real socket errors carry their operation.
  auto refused = base::Dial(base::Background(), "tcp", "127.0.0.1:1");
  // Relies on nothing listening on that loopback port; the failed dial supplies a real "connect"
  // error.
  ASSERT_FALSE(refused);
  // Port 0 lets the system choose a free port. Nothing accepts the connection, as the listener's
  // backlog is enough for the dial to succeed.
  auto ln = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(ln, IsOk());
  auto c = base::Dial(base::Background(), "tcp", ln->Addr().String());
  ASSERT_THAT(c, IsOk());
  // A deadline that has already come makes the read time out at once, with no data needed from the
  // other end.
  c->SetReadDeadline(base::ContextClock::now());
  uint8_t b[1];
  auto rd = c->Read(b);
  ASSERT_FALSE(rd);
  (void)c->Close();
  // Reading after Close gives a socket error that is neither a timeout nor a dial, which leaves
  // "io".
  auto closed = c->Read(b);
  ASSERT_FALSE(closed);
  // The rows with two causes pin the order: cancelled before encoded, encoded before timeout, and
  // timeout before certificate.
  struct Case {
    base::Error err;
    std::string word;
  } cases[] = {
      {base::Error(), ""},
      {base::Errorf("x: %w", ErrCancelled), "cancelled"},
      {base::Errorf("x: %w: %w", base::ErrCanceled, ErrEncoded), "cancelled"},
      {base::Errorf("x: %w", ErrEncoded), "encoded_body"},
      {base::Errorf("x: %w: %w", ErrEncoded, base::ErrDeadlineExceeded), "encoded_body"},
      {base::ErrDeadlineExceeded, "timeout"},
      {rd.error(), "timeout"},
      {base::Errorf("x: %w: %w", base::ErrDeadline, tlsclient::ErrCertificate), "timeout"},
      {base::Error("tls: failed to verify certificate: unable to get local issuer certificate", {tlsclient::ErrCertificate}),
       "tls_certificate"},
      {base::Error("tls: unknown record type", {tlsclient::ErrRecordHeader}), "tls"},
      {refused.error(), "connect"},
      {closed.error(), "io"},
      {base::NewError("something else"), "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.err), c.word) << c.err.message();
}

// Zero numbers and empty strings are left out of the output, so a plain pass is just its outcome;
// the second value shows the field order with everything filled in.
TEST(StepTest, JSON) {
  auto j = base::json::Marshal(Step{"PASS", 0, 0, ""});
  ASSERT_THAT(j, IsOk());
  EXPECT_EQ(*j, R"({"outcome":"PASS"})");
  j = base::json::Marshal(FastResult{"FAIL", 812, 65537, "long_body", "speed"});
  ASSERT_THAT(j, IsOk());
  EXPECT_EQ(*j, R"({"outcome":"FAIL","ms":812,"bytes":65537,"why":"long_body","target":"speed"})");
}

TEST(SystemResolversTest, AdapterTable) {
  // len is the length the entry claims. The bytes are never fewer than a full address, so a claim
  // of 15 tests the length check itself and not a short buffer.
  auto v4 = [](std::array<uint8_t, 4> a, int len = 16) {
    SockAddrEntry e{len, std::vector<uint8_t>(size_t(std::max(len, 16)), 0)};
    e.bytes[0] = 2;
    std::copy(a.begin(), a.end(), e.bytes.begin() + 4);
    return e;
  };
  auto v6 = [](std::string_view text, int len = 28) {
    SockAddrEntry e{len, std::vector<uint8_t>(size_t(std::max(len, 28)), 0)};
    // The platform's number for AF_INET6, written out so that the test also builds where the
    // system uses another value.
    e.bytes[0] = 23;
    auto b = A(text).As16();
    std::copy(b.begin(), b.end(), e.bytes.begin() + 8);
    return e;
  };
  std::vector<AdapterEntry> table = {
      {11, 1, {v4({10, 0, 0, 1}), v6("fe80::1"), v4({10, 0, 0, 2}, 15), v6("2001:db8::5", 27)}},
      {22, 2, {v4({192, 0, 2, 1})}},                                 // down
      {33, 1, {v4({198, 51, 100, 7})}},                              // the tunnel's
      {44, 1, {v6("::ffff:10.0.0.1"), v4({10, 0, 0, 9}), v4({10, 0, 0, 1})}},
      {55, 1, {SockAddrEntry{16, std::vector<uint8_t>(16, 0)}}},    // family 0
  };
  struct Case {
    const char* what;
    uint32_t needs;   // bytes the table wants
    int overflows;    // calls that overflow before it fits
    uint32_t code;    // a failure other than overflow
    uint64_t exclude;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"fits at once", 1000, 0, 0, 33, {"10.0.0.1", "fe80::1", "10.0.0.9"}, ""},
      {"nothing excluded", 1000, 0, 0, 0, {"10.0.0.1", "fe80::1", "198.51.100.7", "10.0.0.9"}, ""},
      {"three overflows then fits", 20000, 3, 0, 33, {"10.0.0.1", "fe80::1", "10.0.0.9"}, ""},
      {"four overflows: nothing, no error", 20000, 4, 0, 33, {}, ""},
      {"another failure", 0, 0, 87, 0, {}, "wincarry: GetAdaptersAddresses: error 87"},
  };
  for (const auto& c : cases) {
    // The buffer length seen at each call, from which the growth is checked afterwards.
    std::vector<uint32_t> sizes;
    int calls = 0;
    AdapterCall call = [&](std::vector<uint8_t>& buf, uint32_t* size, std::vector<AdapterEntry>& out) -> uint32_t {
      sizes.push_back(uint32_t(buf.size()));
      // The size passed in must match the real buffer, or the platform could write past its end.
      EXPECT_EQ(*size, buf.size());
      if (c.code) return c.code;
      // Each overflow asks for a little more than the last: with needs at 20000 the answers are
      // 20001, 20002 and 20003, so a caller that reuses its first size is noticed.
      if (calls++ < c.overflows) {
        *size = c.needs + uint32_t(calls);
        // If this entry were walked, the row with four overflows would list addresses where it
        // expects none.
        out.push_back(table[0]);  // a failed call's partial table is not walked
        return kErrorBufferOverflow;
      }
      out = table;
      return 0;
    };
    auto r = systemResolvers(c.exclude, call);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.err);
      // The platform's code has to survive as a number, not just inside the message.
      EXPECT_EQ(base::OSCode(r.error()), 87);
      continue;
    }
    ASSERT_THAT(r, IsOk()) << c.what;
    std::vector<std::string> got;
    for (const auto& a : *r) got.push_back(a.String());
    // Compares order as well: addresses come in table order, each at its first appearance.
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(sizes.front(), 16384u) << c.what;
    // At most four calls are made: three overflows use the fourth to succeed, and with four
    // overflows there is no fifth.
    EXPECT_EQ(int(sizes.size()), std::min(c.overflows + 1, 4)) << c.what;
    // Each retry uses exactly the size the previous call asked for.
    for (size_t i = 1; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], c.needs + i) << c.what;
  }
}

// The platform's own table (under Wine the real GetAdaptersAddresses): it answers, lists no
// address twice and nothing but unmapped addresses.
TEST(SystemResolversTest, PlatformTable) {
  // The content depends on the machine, so only properties that hold for any table are checked; an
  // empty list passes.
  Real r;
  auto got = r.SystemResolvers();
  ASSERT_THAT(got, IsOk());
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_FALSE((*got)[i].Is4In6()) << (*got)[i].String();
    for (size_t j = 0; j < i; ++j) EXPECT_NE((*got)[i], (*got)[j]);
  }
}

}  // namespace carry_test
}  // namespace numir::wincarry
