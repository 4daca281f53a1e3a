#include "internal/carrier/carrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/local_time.h"
#include "internal/base/testing.h"

namespace numir::carrier {
namespace carrier_test {

using base::testing::ErrIs;
using base::testing::IsOk;

using base::Error;
using base::Time;

class FakeCarrier : public Carrier {
 public:
  base::Status Close() override {
    closes++;
    return close_result;
  }
  std::string LocalAddr() override { return addr; }
  carrier::Stats Stats() override {
    std::lock_guard g(mu);
    return stats;
  }
  bool Up() override { return up; }
  void Set(const carrier::Stats& s) {
    std::lock_guard g(mu);
    stats = s;
  }

  std::atomic<int> closes{0};
  base::Status close_result;
  std::string addr;
  std::atomic<bool> up{true};
  std::mutex mu;
  carrier::Stats stats;
};

class FakeAdapter : public Adapter {
 public:
  explicit FakeAdapter(std::string f) : family(std::move(f)) {}
  std::string Family() const override { return family; }
  std::string L4() const override { return "tcp"; }
  base::Result<std::shared_ptr<Carrier>> Start(const base::Context&, const Spec& s) override {
    started_with = s;
    if (start_error) return base::Fail(start_error);
    // A carrier reports progress from inside its start as well.
    if (s.Observe) s.Observe("connect", Error());
    return std::shared_ptr<Carrier>(carrier);
  }
  base::Status Validate(const base::json::Raw& params) override {
    struct P {
      std::string server;
      static auto JsonFields() { return std::tuple{base::json::Field("server", &P::server)}; }
    } p;
    return StrictJSON(params, p);
  }
  std::string family;
  Error start_error;
  Spec started_with;
  std::shared_ptr<FakeCarrier> carrier = std::make_shared<FakeCarrier>();
};

class UpstreamAdapter : public FakeAdapter, public Upstream {
 public:
  using FakeAdapter::FakeAdapter;
  std::string UpstreamName() const override { return "Engine 1.8.24"; }
};

TEST(Registry, FamiliesLookupAndUpstream) {
  Registry r;
  r.Register(std::make_shared<UpstreamAdapter>("xhttp"));
  r.Register(std::make_shared<FakeAdapter>("web"));
  r.Register(std::make_shared<UpstreamAdapter>("vision"));
  EXPECT_EQ(r.Families(), (std::vector<std::string>{"vision", "web", "xhttp"}));

  auto missing = r.Lookup("quic");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "carrier: family not in this build: quic");
  EXPECT_THAT(missing, ErrIs(ErrFamilyNotInBuild));
  ASSERT_TRUE(r.Lookup("web").has_value());
  EXPECT_EQ((*r.Lookup("web"))->Family(), "web");

  struct Case {
    const char* family;
    const char* want;
  } cases[] = {{"vision", "Engine 1.8.24"}, {"web", ""}, {"quic", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(r.UpstreamOf(c.family), c.want) << c.family;
}

TEST(RegistryDeathTest, SecondRegistrationStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Register(std::make_shared<FakeAdapter>("web"));
        Register(std::make_shared<FakeAdapter>("web"));
      },
      "carrier: family web registered twice");
}

TEST(StrictJSON, RefusesEmptyUnknownAndTrailing) {
  struct P {
    std::string server;
    int64_t port = 0;
    static auto JsonFields() { return std::tuple{base::json::Field("server", &P::server), base::json::Field("port", &P::port)}; }
  };
  struct Case {
    const char* in;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"", "no params"},
      {R"({"server":"a","extra":1})", "json: unknown field \"extra\""},
      {R"({"server":"a"}})", "trailing data"},
      {R"({"server":"a"} {})", "trailing data"},
      {R"({"server":"a"}x)", "trailing data"},
      {"{\"server\":\"a\",\"port\":7} \t\r\n", nullptr},
      {R"({"server":"a","port":"7"})", "json: cannot unmarshal string into Go struct field struct.port of type int64"},
      {R"({"server":)", nullptr},  // a syntax error: the decoder's own text (checked below)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    P p;
    auto st = StrictJSON(base::json::Raw{c.in}, p);
    if (std::string_view(c.in) == R"({"server":)") {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().message(), "trailing data");
      continue;
    }
    if (!c.err) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(p.server, "a");
      EXPECT_EQ(p.port, 7);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().substr(0, std::string_view(c.err).size()), c.err) << st.error().message();
  }
  P p;
  EXPECT_THAT(StrictJSON(base::json::Raw{""}, p), ErrIs(ErrNoParams));
  EXPECT_THAT(StrictJSON(base::json::Raw{"{}}"}, p), ErrIs(ErrTrailingData));
}

TEST(Passive, Verdicts) {
  const Time now = Time::FromUnix(1767225600);
  const base::Duration w = 10 * base::Second;
  auto at = [&](int64_t secs_ago) { return secs_ago < 0 ? Time() : now.Add(base::Duration(-secs_ago * base::Second.ns)); };
  struct Case {
    const char* name;
    int64_t prev_rx, cur_rx, prev_tx, cur_tx, last_rx_ago;  // -1: never received
    const char* want;
  } cases[] = {
      {"received since the snapshot", 3, 4, 0, 0, 100, "healthy"},
      {"too little sent to judge", 3, 3, 10, 12, 100, "idle"},
      {"sent enough, never received", 0, 0, 0, 5, -1, "silent"},
      {"last receipt a whole window ago", 2, 2, 0, 5, 10, "silent"},
      {"last receipt younger than the window", 2, 2, 0, 5, 9, "healthy"},
      {"minimum reached exactly", 2, 2, 7, 10, 30, "silent"},
  };
  for (const auto& c : cases) {
    Stats p, s;
    p.rxDatagrams = c.prev_rx;
    s.rxDatagrams = c.cur_rx;
    p.txDatagrams = c.prev_tx;
    s.txDatagrams = c.cur_tx;
    s.lastRx = at(c.last_rx_ago);
    EXPECT_EQ(Passive(w, now, 3, p, s), c.want) << c.name;
  }
}

std::shared_ptr<Handle> Raised(FakeAdapter& a, base::Clock* clock = nullptr) {
  Spec s;
  s.Params = base::json::Raw{R"({"server":"x"})"};
  auto shared = std::shared_ptr<FakeAdapter>(&a, [](FakeAdapter*) {});
  auto h = RaiseWith(base::Background(), shared, s, clock);
  EXPECT_TRUE(h.has_value()) << h.error().message();
  return h ? *h : nullptr;
}

TEST(Handle, FailureReasonFollowsTheStageReachedWhenAsked) {
  const std::string long_error(200, 'e');
  const std::string cut = long_error.substr(0, 120);
  struct Report {
    const char* stage;
    bool error;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;  // after the adapter's own "connect" from Start
    bool up;
    std::string last_error;
    std::string want;
  } cases[] = {
      {"connect then an error", {{"connect", true}}, true, "", "transport:" + cut},
      {"transport after the error", {{"connect", true}, {"transport", false}}, true, "", "session:" + cut},
      {"second error ignored", {{"transport", true}, {"connect", true}}, true, "", "transport:" + cut},
      {"last error while up", {}, true, "boom", ""},
      {"last error while down", {}, false, std::string(130, 'x'), "session:" + std::string(120, 'x')},
      {"nothing wrong", {{"transport", false}}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdapter a("web");
    auto h = Raised(a);
    ASSERT_TRUE(h);
    bool first = true;
    for (const auto& r : c.reports) {
      h->Observe(r.stage, r.error ? Error(first ? long_error : "later") : Error());
      if (r.error) first = false;
    }
    a.carrier->up = c.up;
    Stats s;
    s.lastError = c.last_error;
    a.carrier->Set(s);
    EXPECT_EQ(h->FailureReason(), c.want);
  }
}

TEST(Handle, ErrorBeforeAnyStageIsAConnectFailure) {
  FakeAdapter a("web");
  Spec s;
  s.Params = base::json::Raw{R"({"server":"x"})"};
  // An adapter that reports nothing: start from a raw handle.
  Handle h("web", a.carrier, nullptr);
  h.Observe("connect", Error("refused"));
  EXPECT_EQ(h.FailureReason(), "connect:refused");
  EXPECT_EQ(h.Reached(), "");
  h.Observe("transport", Error());
  h.Observe("connect", Error());  // never moves back
  EXPECT_EQ(h.Reached(), "transport");
}

TEST(Handle, CancelClosesOnceAndKeepsTheFirstReason) {
  FakeAdapter a("web");
  auto h = Raised(a);
  ASSERT_TRUE(h);
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&, i] { (void)h->Cancel(i == 0 ? "user" : "other"); });
  ts.clear();
  (void)h->Cancel("again");
  EXPECT_EQ(a.carrier->closes.load(), 1);
  std::string r = h->FailureReason();
  EXPECT_TRUE(r == "cancelled:user" || r == "cancelled:other") << r;
  EXPECT_FALSE(h->Up());
  EXPECT_EQ(h->Health(base::Second, 0), "silent");

  FakeAdapter b("web");
  auto h2 = Raised(b);
  ASSERT_TRUE(h2 && h2->Cancel("user").has_value());
  (void)h2->Cancel("other");
  EXPECT_EQ(h2->FailureReason(), "cancelled:user");
  FakeAdapter c("web");
  c.carrier->close_result = base::Fail(Error("close failed"));
  auto h3 = Raised(c);
  ASSERT_TRUE(h3);
  EXPECT_EQ(h3->Close().error().message(), "close failed");
  EXPECT_THAT(h3->Close(), IsOk());
  EXPECT_EQ(h3->FailureReason(), "");  // closed without a reason
}

TEST(Handle, HealthMovesItsSnapshotOncePerWindow) {
  base::ManualClock clock;
  FakeAdapter a("web");
  auto h = Raised(a, &clock);
  ASSERT_TRUE(h);
  const base::Duration w = 10 * base::Second;
  Stats s;
  s.txDatagrams = 5;
  s.rxDatagrams = 1;
  s.lastRx = clock.Now();
  a.carrier->Set(s);
  EXPECT_EQ(h->Health(w, 3), "healthy");  // received since the all-zero snapshot
  clock.Advance(10 * base::Second);
  EXPECT_EQ(h->Health(w, 3), "healthy");  // still against the zero snapshot; it moves now
  clock.Advance(base::Second);
  EXPECT_EQ(h->Health(w, 3), "idle");  // nothing new since the snapshot
  s.txDatagrams = 9;
  a.carrier->Set(s);
  EXPECT_EQ(h->Health(w, 3), "silent");  // sent 4, last receipt 11 s old
}

TEST(Raise, ValidatesStartsAndChainsTheObserver) {
  FakeAdapter a("web");
  auto shared = std::shared_ptr<FakeAdapter>(&a, [](FakeAdapter*) {});
  std::vector<std::string> seen;
  Spec s;
  s.Params = base::json::Raw{R"({"server":"x","bad":1})"};
  auto bad = RaiseWith(base::Background(), shared, s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "carrier: web params: json: unknown field \"bad\"");

  s.Params = base::json::Raw{R"({"server":"x"})"};
  s.Observe = [&](const std::string& stage, const Error& e) { seen.push_back(stage + (e ? "!" : "")); };
  a.start_error = Error("dial refused");
  auto failed = RaiseWith(base::Background(), shared, s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "carrier: start failed: web: dial refused");
  EXPECT_THAT(failed, ErrIs(ErrStartFailed));

  a.start_error = Error();
  auto h = RaiseWith(base::Background(), shared, s);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(a.started_with.Family, "web");
  EXPECT_EQ((*h)->Reached(), "connect");
  a.started_with.Observe("transport", Error());
  EXPECT_EQ((*h)->Reached(), "transport");
  EXPECT_EQ(seen, (std::vector<std::string>{"connect", "transport"}));

  Spec unknown;
  unknown.Family = "not-registered-anywhere";
  auto r = Raise(base::Background(), unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "carrier: family not in this build: not-registered-anywhere");
}

TEST(Handle, StatusJSON) {
  FakeAdapter a("vision");
  auto h = Raised(a);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->StatusJSON(),
            R"({"running":true,"kind":"vision","up":true,"reached":"connect","stats":{"txDatagrams":0,)"
            R"("rxDatagrams":0,"txBytes":0,"rxBytes":0,"lastRx":"0001-01-01T00:00:00Z","dials":0}})");
  a.carrier->addr = "127.0.0.1:40000";
  Stats s;
  s.txDatagrams = 2;
  s.lastRx = Time::FromUnix(1767225600, 500000000);
  s.lastError = "reset";
  s.foreignDropped = 3;
  a.carrier->Set(s);
  a.carrier->up = false;
  EXPECT_EQ(h->StatusJSON(),
            R"({"running":true,"kind":"vision","localAddr":"127.0.0.1:40000","up":false,"reached":"connect",)"
            R"("failure":"session:reset","stats":{"txDatagrams":2,"rxDatagrams":0,"txBytes":0,"rxBytes":0,)"
            R"("lastRx":"2026-01-01T00:00:00.5Z","dials":0,"lastError":"reset","foreignDropped":3}})");
}

TEST(Meter, CountsAndCutsTheLastError) {
  base::ManualClock clock(Time::FromUnix(1767225600, 250000000));
  Meter m(&clock);
  Stats z = m.Snapshot();
  EXPECT_TRUE(z.lastRx.IsZero());
  EXPECT_EQ(z.lastError, "");
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; k++) {
        m.Sent(10);
        m.Received(3);
      }
    });
  ts.clear();
  m.Dialed();
  m.Failed(Error());  // no error changes nothing
  m.Failed(Error(std::string(170, 'a') + "tail"));
  Stats s = m.Snapshot();
  EXPECT_EQ(s.txDatagrams, 4000);
  EXPECT_EQ(s.txBytes, 40000);
  EXPECT_EQ(s.rxDatagrams, 4000);
  EXPECT_EQ(s.rxBytes, 12000);
  EXPECT_EQ(s.dials, 1);
  EXPECT_EQ(s.lastError, std::string(160, 'a'));
  EXPECT_EQ(s.foreignDropped, 0);
  EXPECT_EQ(s.lastRx, clock.Now());
  EXPECT_EQ(s.lastRx.Offset(), base::InLocalZone(clock.Now()).Offset());
}

}  // namespace
}  // namespace numir::carrier
