#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/awg/awg.h"
#include "internal/awginproc/awginproc.h"
#include "internal/awginproc/internal.h"
#include "internal/awginproc/testutil_test.h"
#include "internal/base/json_codec.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace numir::awginproc {
namespace engine_test {

using base::testing::ErrIs;
using base::testing::IsOk;

using base::Error;
using testutil::Lines;
using namespace std::chrono_literals;

// A bind that sends nowhere; its behaviour is set per test.
class FakeBind : public awgdevice::Bind {
 public:
  struct Shared {
    std::atomic<int> opens{0}, closes{0};
    std::atomic<uint64_t> sends{0};
    Error open_error;
    bool names_fds = true;
    int64_t v4 = 7, v6 = 7;
  };
  explicit FakeBind(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Result<uint16_t> Open(uint16_t port) override {
    if (s_->open_error) return base::Fail(s_->open_error);
    s_->opens++;
    closed_.store(false);
    return uint16_t(port ? port : 40000 + s_->opens.load());
  }
  base::Status Close() override {
    s_->closes++;
    closed_.store(true);
    return {};
  }
  base::Status SetMark(uint32_t) override { return {}; }
  base::Result<size_t> Receive(std::span<awgdevice::Datagram>) override {
    while (!closed_.load()) std::this_thread::sleep_for(2ms);
    return base::Fail(awgdevice::ErrBindClosed);
  }
  base::Status Send(std::span<const base::ByteView>, const awgdevice::Endpoint&) override {
    s_->sends++;
    return {};
  }
  base::Result<awgdevice::Endpoint> ParseEndpoint(std::string_view t) override {
    auto a = base::ParseAddrPort(t);
    if (!a) return base::Fail(a.error());
    return *a;
  }
  size_t BatchSize() const override { return 1; }
  bool Descriptors(int64_t& v4, int64_t& v6) override {
    if (!s_->names_fds) return false;
    v4 = s_->v4;
    v6 = s_->v6;
    return true;
  }

 private:
  std::shared_ptr<Shared> s_;
  std::atomic<bool> closed_{true};
};

std::shared_ptr<Engine> NullEngine(const std::string& iface, Lines* lines = nullptr) {
  auto e = std::make_shared<Engine>();
  e->Iface = iface;
  e->UseNullTUN(0);
  if (lines) e->LogTo = lines->Sink();
  return e;
}

awg::Client ClientOf(const std::shared_ptr<Engine>& e) {
  awg::Client c;
  c.Interface = e->Iface;
  c.DialEngine = [e] { return e->Dial(); };
  return c;
}

// Configures two running engines to reach each other over loopback: a is 10.9.0.1, b 10.9.0.2.
void ConnectProbes(const std::shared_ptr<Engine>& a, const std::shared_ptr<Engine>& b) {
  auto ka = testutil::NewKeys(), kb = testutil::NewKeys();
  awg::Config ca, cb;
  ca.PrivateKey = ka.priv;
  cb.PrivateKey = kb.priv;
  ASSERT_THAT(ClientOf(b).Apply(cb), IsOk());
  ca.Peers.push_back({kb.pub, "", {"10.9.0.2/32"}, "127.0.0.1:" + std::to_string(b->BoundPort()), 0});
  ASSERT_THAT(ClientOf(a).Apply(ca), IsOk());
  cb.Peers.push_back({ka.pub, "", {"10.9.0.1/32"}, "", 0});
  ASSERT_THAT(ClientOf(b).Apply(cb), IsOk());
}

// Injects pkt into one device until the other delivers a packet (the first ones may wait for
// a handshake) and returns what it delivered.
std::optional<std::vector<uint8_t>> Carry(MemTUN& from, MemTUN& to, const std::vector<uint8_t>& pkt) {
  for (int i = 0; i < 50; i++) {
    if (auto st = from.Inject(pkt); !st) {
      ADD_FAILURE() << "inject: " << st.error().message();
      return std::nullopt;
    }
    if (auto got = to.Received().ReceiveFor(100 * base::Millisecond)) return got;
  }
  return std::nullopt;
}

TEST(Engine, StopBeforeStartClosesForGood) {
  Lines lines;
  auto e = NullEngine("t-never", &lines);
  EXPECT_THAT(e->Stop(), IsOk());
  EXPECT_TRUE(lines.All().empty());
  EXPECT_THAT(e->Start(base::Background()), ErrIs(ErrClosedForGood));
  EXPECT_THAT(e->Stop(), IsOk());
  EXPECT_EQ(e->Generation(), 0);
  EXPECT_TRUE(e->Wait()->IsSet());
  EXPECT_EQ(e->LastShutdown().Generation, 0);
}

TEST(Engine, StartRefusals) {
  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  struct Case {
    const char* name;
    std::function<base::Result<TunPtr>()> tun;
    base::Context ctx;
    Error want;            // a sentinel, or none for a StartError
    const char* message;   // the whole error text
  } cases[] = {
      {"no NewTUN", nullptr, base::Background(), ErrNoTUN, "awginproc: no TUN device was supplied"},
      {"neither device nor error", [] { return base::Result<TunPtr>(TunPtr()); }, base::Background(), ErrNoTUN,
       "awginproc: no TUN device was supplied"},
      {"adapter failure", [] { return base::Result<TunPtr>(base::Fail(Error("adapter busy"))); }, base::Background(),
       Error(), "tun-adopt: t-refuse: adapter busy"},
      {"cancelled context", [] { return base::Result<TunPtr>(NewNullTUN("x", 1420)); }, cancelled.ctx,
       base::ErrCanceled, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = std::make_shared<Engine>();
    e->Iface = "t-refuse";
    e->NewTUN = c.tun;
    auto st = e->Start(c.ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    if (c.want) {
      EXPECT_TRUE(base::Is(st.error(), c.want));
    } else {
      auto* se = base::As<StartError>(st.error());
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Stage, "tun-adopt");
      EXPECT_EQ(se->Iface, "t-refuse");
      EXPECT_EQ(st.error().Unwrap().message(), "adapter busy");
    }
    EXPECT_FALSE(e->Running());
    EXPECT_EQ(e->Incarnation(), 0u);
  }
}

TEST(Engine, UpAndDownLinesAndStateAfterStop) {
  Lines lines;
  auto e = NullEngine("t-life", &lines);
  e->Owner = "routecheck";
  ASSERT_THAT(e->Start(base::Background()), IsOk());
  EXPECT_TRUE(e->Running());
  EXPECT_FALSE(e->Sealed());
  EXPECT_NE(e->BoundPort(), 0);
  EXPECT_FALSE(e->Wait()->IsSet());
  int64_t gen = e->Generation();
  ASSERT_GT(gen, 0);
  EXPECT_THAT(e->Start(base::Background()), ErrIs(ErrAlreadyRunning));
  EXPECT_THAT(e->SetDNSContinuity(DNSContinuityConfig{}), ErrIs(ErrAlreadyRunning));
  EXPECT_EQ(e->DNSContinuityStatsJSON(), "{}");
  auto fds = e->SocketFDs();
  ASSERT_TRUE(fds.has_value());
#ifdef _WIN32
  EXPECT_EQ(*fds, (std::pair<int64_t, int64_t>{-1, -1}));  // the bind does not name its sockets here
#else
  EXPECT_GE(fds->first, 0);
#endif
  EXPECT_EQ(lines.All(), (std::vector<std::string>{"engine t-life up (in-process, incarnation 1, generation " +
                                                   std::to_string(gen) + ", owner \"routecheck\")"}));
  auto wait = e->Wait();
  ASSERT_THAT(e->Stop(), IsOk());
  EXPECT_TRUE(wait->IsSet());
  EXPECT_THAT(wait->Wait(base::Background()), IsOk());  // the device's closed TUN is no fault
  EXPECT_TRUE(e->Wait()->IsSet());
  EXPECT_FALSE(e->Running());
  EXPECT_TRUE(e->Sealed());
  EXPECT_EQ(e->BoundPort(), 0);
  EXPECT_EQ(e->Generation(), gen);
  EXPECT_EQ(e->Incarnation(), 1u);
  EXPECT_THAT(e->Dial(), ErrIs(ErrNotRunning));
  EXPECT_THAT(e->SocketFDs(), ErrIs(ErrNotRunning));
  EXPECT_EQ(e->NudgeHandshake(), 0);
  ShutdownTiming t = e->LastShutdown();
  EXPECT_EQ(t.Generation, gen);
  EXPECT_FALSE(t.SealedAt.Before(t.RequestedAt));
  EXPECT_FALSE(t.ClosedAt.Before(t.SealedAt));
  EXPECT_GE(t.CloseMs(), t.SealMs());
  auto all = lines.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(testutil::Untimed(all[1]), "engine t-life down (in-process, generation " + std::to_string(gen) +
                                           ", seal +Xms, closed +Xms, sent 0, refused-after-seal 0, "
                                           "own-datagrams-looped off)");
  auto json = base::json::Marshal(t);
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(json->starts_with("{\"generation\":" + std::to_string(gen) + ",\"requestedAt\":\"")) << *json;
  EXPECT_NE(json->find("\",\"sends\":0,\"refusedAfterSeal\":0}"), std::string::npos) << *json;
  ASSERT_THAT(e->Stop(), IsOk());
  EXPECT_EQ(lines.All().size(), 2u);  // only the first stop logs
  EXPECT_THAT(e->Start(base::Background()), ErrIs(ErrClosedForGood));
}

TEST(Engine, DeviceThatFailsToComeUpLeavesTheEngineStartable) {
  auto shared = std::make_shared<FakeBind::Shared>();
  shared->open_error = Error("port taken");
  auto e = NullEngine("t-devfail");
  e->NewBind = [shared] { return std::make_unique<FakeBind>(shared); };
  auto st = e->Start(base::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "device-start: t-devfail: port taken");
  ASSERT_NE(base::As<StartError>(st.error()), nullptr);
  EXPECT_EQ(base::As<StartError>(st.error())->Stage, "device-start");
  EXPECT_FALSE(e->Running());
  EXPECT_EQ(e->Incarnation(), 0u);
  EXPECT_FALSE(e->Sealed());  // the failed bind is not kept
  EXPECT_EQ(e->BoundPort(), 0);
  EXPECT_EQ(e->Generation(), 0);
  shared->open_error = Error();
  ASSERT_THAT(e->Start(base::Background()), IsOk());
  EXPECT_EQ(e->Incarnation(), 1u);
  EXPECT_EQ(e->BoundPort(), 40001);
}

// A start that fails hands the caller's device back open: a second start on the same
// in-memory device carries packets both ways.
TEST(Engine, FailedStartLeavesTheCallersTUNUsable) {
  auto taken = std::make_shared<FakeBind::Shared>();
  taken->open_error = Error("address already in use");
  struct Case {
    const char* name;
    std::function<void(Engine&)> spoil, mend;
    Error cause;
  } cases[] = {
      {"port cannot be bound",
       [taken](Engine& e) { e.NewBind = [taken] { return std::make_unique<FakeBind>(taken); }; },
       [](Engine& e) { e.NewBind = nullptr; }, taken->open_error},
      {"protect hook refuses, with the wire trace",
       [](Engine& e) {
         e.WireTrace = true;
         e.ProtectSocket = [](int64_t) -> base::Status { return base::Fail(Error("no route")); };
       },
       [](Engine& e) { e.ProtectSocket = nullptr; }, ErrProtectRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, ta] = NewMemEngine("t-refail-a", 0, 0, "routecheck");
    auto [b, tb] = NewMemEngine("t-refail-b", 0, 0, "routecheck");
    c.spoil(*a);
    auto st = a->Start(base::Background());
    ASSERT_FALSE(st.has_value());
    ASSERT_NE(base::As<StartError>(st.error()), nullptr);
    EXPECT_EQ(base::As<StartError>(st.error())->Stage, "device-start");
    EXPECT_TRUE(base::Is(st.error(), c.cause)) << st.error().message();
    c.mend(*a);
    ASSERT_THAT(a->Start(base::Background()), IsOk());
    ASSERT_THAT(b->Start(base::Background()), IsOk());
    ASSERT_NO_FATAL_FAILURE(ConnectProbes(a, b));
    auto out = testutil::Udp4({10, 9, 0, 1}, {10, 9, 0, 2}, 5000, 6000, {'o', 'u', 't'});
    auto back = testutil::Udp4({10, 9, 0, 2}, {10, 9, 0, 1}, 6000, 5000, {'b', 'a', 'c', 'k'});
    EXPECT_EQ(Carry(*ta, *tb, out), out);   // the engine reads the device again
    EXPECT_EQ(Carry(*tb, *ta, back), back);  // and writes into it
    (void)a->Stop();
    (void)b->Stop();
  }
}

// A TUN device whose reads fail on demand, as an adapter that vanished does.
class FailingTun : public awgdevice::Tun {
 public:
  void FailReads(Error err) { (void)failures_.TrySend(std::move(err)); }
  bool IsClosed() const { return failures_.Closed(); }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    auto err = failures_.Receive(base::Background());
    if (!err) return base::Fail(base::ErrFileClosed);
    return base::Fail(*err);
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  int Mtu() const override { return 1420; }
  std::string Name() const override { return "t-failing"; }
  size_t BatchSize() const override { return 1; }
  base::Status Close() override {
    failures_.Close();
    return {};
  }

 private:
  base::BoundedQueue<Error> failures_{1};
};

// A read error of the TUN device ends the engine as a stop does, and its signal carries it.
TEST(Engine, TUNReadErrorEndsTheEngine) {
  Error vanished("tun: the adapter vanished");
  struct Case {
    const char* name;
    bool adapter;  // a device whose reads fail, else the in-memory device closed under the engine
    Error want;
  } cases[] = {
      {"in-memory device closed by its owner", false, base::ErrFileClosed},
      {"adapter read fails", true, vanished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto [e, mem] = NewMemEngine("t-readfail", 0, 0, "routecheck", lines.Sink());
    auto failing = std::make_shared<FailingTun>();
    std::function<void()> fail = [mem = mem] { (void)mem->Close(); };
    if (c.adapter) {
      e->NewTUN = [failing]() -> base::Result<TunPtr> { return TunPtr(failing); };
      fail = [failing, vanished] { failing->FailReads(vanished); };
    }
    ASSERT_THAT(e->Start(base::Background()), IsOk());
    int64_t gen = e->Generation();
    auto done = e->Wait();
    fail();
    auto guard = base::WithTimeout(base::Background(), 10 * base::Second);
    EXPECT_THAT(done->Wait(guard.ctx), ErrIs(c.want));
    EXPECT_FALSE(e->Running());
    EXPECT_TRUE(e->Sealed());
    EXPECT_EQ(e->BoundPort(), 0);
    EXPECT_EQ(e->LastShutdown().Generation, gen);
    EXPECT_EQ(lines.Matching("^engine t-readfail down \\(in-process, generation " + std::to_string(gen) + ",").size(),
              1u);
    EXPECT_TRUE(ReapAbandoned("t-readfail", "checking the table", nullptr).empty());  // released
    if (c.adapter) {
      EXPECT_TRUE(failing->IsClosed());
    }
    // Ended for good; the signal keeps the error, and a later stop is a stop of nothing.
    EXPECT_THAT(e->Wait()->Wait(base::Background()), ErrIs(c.want));
    EXPECT_THAT(e->Stop(), IsOk());
    EXPECT_EQ(lines.Matching("^engine t-readfail down").size(), 1u);
    EXPECT_THAT(e->Start(base::Background()), ErrIs(ErrClosedForGood));
  }
}

// A send stuck inside the bind holds up the stop's seal, not the engine's other calls; once
// it leaves, the stop completes and nothing more goes out.
TEST(Engine, SealWaitsForASendWithoutTheEngineLock) {
  struct GatedBind : FakeBind {
    GatedBind(std::shared_ptr<Shared> s, base::Event* entered, base::Event* gate)
        : FakeBind(std::move(s)), entered(entered), gate(gate) {}
    base::Status Send(std::span<const base::ByteView> b, const awgdevice::Endpoint& to) override {
      entered->Set();
      gate->Wait();
      return FakeBind::Send(b, to);
    }
    base::Event *entered, *gate;
  };
  auto shared = std::make_shared<FakeBind::Shared>();
  base::Event entered, gate, stopped, answered;
  auto [e, tun] = NewMemEngine("t-sealwait", 0, 0, "routecheck");
  e->NewBind = [&, shared = shared] { return std::make_unique<GatedBind>(shared, &entered, &gate); };
  ASSERT_THAT(e->Start(base::Background()), IsOk());
  awg::Config cfg;
  cfg.PrivateKey = testutil::NewKeys().priv;
  cfg.Peers.push_back({testutil::NewKeys().pub, "", {"10.7.0.0/24"}, "127.0.0.1:9", 0});
  ASSERT_THAT(ClientOf(e).Apply(cfg), IsOk());
  // A packet for the peer makes the device send a handshake initiation, which the gate holds.
  ASSERT_THAT(tun->Inject(testutil::Udp4({10, 7, 0, 1}, {10, 7, 0, 2}, 5000, 6000, {'x'})), IsOk());
  ASSERT_TRUE(entered.WaitFor(10 * base::Second));
  std::jthread stopper([&, e = e] {
    (void)e->Stop();
    stopped.Set();
  });
  // The bound port reads 0 (without the lock) once the stop has sealed; the seal now waits.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (e->BoundPort() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(e->BoundPort(), 0);
  std::jthread reader([&, e = e] {
    (void)e->Generation();
    answered.Set();
  });
  EXPECT_TRUE(answered.WaitFor(10 * base::Second));  // a call that takes the engine's lock
  EXPECT_FALSE(stopped.IsSet());
  gate.Set();
  ASSERT_TRUE(stopped.WaitFor(10 * base::Second));
  EXPECT_FALSE(e->Running());
  auto [sent, refused] = e->SendStats();
  EXPECT_EQ(sent, shared->sends.load());  // the held send went out, nothing after the seal
  EXPECT_GE(sent, 1u);
  EXPECT_EQ(e->LastShutdown().Sends, sent);
}

TEST(Engine, ProtectSocketNeedsABindThatNamesItsDescriptors) {
  struct Case {
    const char* name;
    bool names;
    int64_t v4, v6;
    const char* refuse_fd;  // the protect hook fails for this descriptor
    const char* error;      // nullptr: start succeeds
    std::vector<int64_t> protected_fds;
  } cases[] = {
      {"cannot name", false, -1, -1, nullptr,
       "device-start: t-protect: awginproc: the platform refused to protect the engine's socket: this bind cannot "
       "name its descriptors",
       {}},
      {"hook refuses", true, 9, 10, "10",
       "device-start: t-protect: awginproc: the platform refused to protect the engine's socket: fd 10: no route",
       {9}},
      {"two sockets", true, 9, 10, nullptr, nullptr, {9, 10}},
      {"one dual-stack socket", true, 9, 9, nullptr, nullptr, {9}},
      {"no IPv6 socket", true, 9, -1, nullptr, nullptr, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<FakeBind::Shared>();
    shared->names_fds = c.names;
    shared->v4 = c.v4;
    shared->v6 = c.v6;
    std::vector<int64_t> seen;
    auto e = NullEngine("t-protect");
    e->NewBind = [shared] { return std::make_unique<FakeBind>(shared); };
    std::string refuse = c.refuse_fd ? c.refuse_fd : "";
    e->ProtectSocket = [&](int64_t fd) -> base::Status {
      if (std::to_string(fd) == refuse) return base::Fail(Error("no route"));
      seen.push_back(fd);
      return {};
    };
    auto st = e->Start(base::Background());
    if (c.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_THAT(st, ErrIs(ErrProtectRefused));
      EXPECT_EQ(shared->closes.load() >= 1, true);  // the refused socket was closed
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      auto fds = e->SocketFDs();
      ASSERT_TRUE(fds.has_value());
      EXPECT_EQ(*fds, (std::pair<int64_t, int64_t>{c.v4, c.v6}));
    }
    EXPECT_EQ(seen, c.protected_fds);
  }
}

#ifdef _WIN32
TEST(Engine, ProtectSocketFailsWithThePlatformBind) {
  auto e = NullEngine("t-protect-std");
  e->ProtectSocket = [](int64_t) -> base::Status { return {}; };
  auto st = e->Start(base::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrProtectRefused)) << st.error().message();
  EXPECT_EQ(base::As<StartError>(st.error())->Stage, "device-start");
}
#endif

TEST(Engine, GenerationsCountAcrossEnginesFromOne) {
  // Whatever ran before in this process, each start claims the next number.
  std::vector<int64_t> gens;
  std::vector<std::shared_ptr<Engine>> es;
  for (int i = 0; i < 4; i++) {
    // Two on one interface: the second reaps the first, which does not change the count.
    auto e = NullEngine(i < 2 ? "t-gen-a" : "t-gen-" + std::to_string(i));
    ASSERT_THAT(e->Start(base::Background()), IsOk());
    gens.push_back(e->Generation());
    es.push_back(e);
  }
  EXPECT_GE(gens[0], 1);
  for (size_t i = 1; i < gens.size(); i++) EXPECT_EQ(gens[i], gens[i - 1] + 1);
  EXPECT_FALSE(es[0]->Running());
  for (auto& e : es) (void)e->Stop();
}

TEST(Engine, SecondEngineOnAnInterfaceReapsTheFirst) {
  Lines first_log, second_log;
  auto a = NullEngine("t-reap", &first_log);
  a->Owner = "tunnel";
  ASSERT_THAT(a->Start(base::Background()), IsOk());
  int64_t gen_a = a->Generation();
  auto other = NullEngine("t-reap-other");
  ASSERT_THAT(other->Start(base::Background()), IsOk());
  auto b = NullEngine("t-reap", &second_log);
  ASSERT_THAT(b->Start(base::Background()), IsOk());
  EXPECT_FALSE(a->Running());
  EXPECT_TRUE(other->Running());
  auto reaped = first_log.Matching("^R143 ABANDONED ENGINE REAPED");
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      reaped[0], std::regex("R143 ABANDONED ENGINE REAPED: generation " + std::to_string(gen_a) +
                            " on t-reap \\(owner \"tunnel\"\\) was up [0-9]+ ms and had sent 0 datagram batches when a "
                            "new engine is starting on the same interface; sealing and closing it now")))
      << reaped[0];
  EXPECT_EQ(first_log.Matching("^engine t-reap down").size(), 1u);
  EXPECT_EQ(second_log.Matching("^R143 1 abandoned engine\\(s\\) on t-reap were closed before this one bound a "
                                "socket$")
                .size(),
            1u);
  first_log.Clear();
  ASSERT_THAT(a->Stop(), IsOk());
  EXPECT_TRUE(first_log.All().empty());

  // An empty name reaps every engine but the one kept.
  auto records = ReapAbandoned("", "the service was asked to reap", b.get());
  bool saw_other = false;
  for (const auto& r : records) {
    if (r.Iface == "t-reap-other") {
      saw_other = true;
      EXPECT_EQ(r.Why, "the service was asked to reap");
      EXPECT_EQ(r.AbandonedMs, r.ReapedAtUnixMs - r.StartedAtUnixMs);
      EXPECT_GT(r.StartedAtUnixMs, 0);
      auto j = base::json::Marshal(r);
      ASSERT_TRUE(j.has_value());
      EXPECT_TRUE(j->starts_with("{\"generation\":" + std::to_string(r.Generation) +
                                 ",\"iface\":\"t-reap-other\",\"startedAtUnixMs\":"))
          << *j;  // no owner key
    }
  }
  EXPECT_TRUE(saw_other);
  EXPECT_FALSE(other->Running());
  EXPECT_TRUE(b->Running());
  (void)b->Stop();
}

TEST(Engine, ManyStartersOnOneInterfaceNeverDeadlock) {
  constexpr int kThreads = 8, kRounds = 3;
  std::vector<std::shared_ptr<Engine>> all;
  std::mutex all_mu;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (int r = 0; r < kRounds; r++) {
          auto e = NullEngine("t-storm");
          if (!e->Start(base::Background())) failed = true;
          {
            std::lock_guard g(all_mu);
            all.push_back(e);
          }
          // Readers and stoppers race the starts and reaps.
          (void)e->SendStats();
          (void)e->Generation();
          if ((t + r) % 3 == 0) (void)e->Stop();
          if (t == 0) (void)ReapAbandoned("t-storm", "storm", nullptr);
        }
      });
    }
  }
  EXPECT_FALSE(failed.load());
  std::set<int64_t> gens;
  for (auto& e : all) gens.insert(e->Generation());
  EXPECT_EQ(gens.size(), all.size());  // never reused
  // One more start leaves exactly one engine up on the interface.
  auto last = NullEngine("t-storm");
  ASSERT_THAT(last->Start(base::Background()), IsOk());
  int running = 0;
  for (auto& e : all) running += e->Running();
  EXPECT_EQ(running, 0);
  (void)last->Stop();
}

TEST(SealedBind, NothingLeavesAfterTheSeal) {
  // Senders hammer the bind while it is sealed: no send may reach the inner bind once
  // Seal has returned, and every call is either sent or refused.
  struct Inner : FakeBind {
    using FakeBind::FakeBind;
    std::atomic<bool>* after = nullptr;
    std::atomic<int>* late = nullptr;
    base::Status Send(std::span<const base::ByteView> b, const awgdevice::Endpoint& to) override {
      if (after->load()) late->fetch_add(1);
      std::this_thread::yield();
      return FakeBind::Send(b, to);
    }
  };
  for (int round = 0; round < 10; round++) {
    auto shared = std::make_shared<FakeBind::Shared>();
    std::atomic<bool> after{false};
    std::atomic<int> late{0};
    auto inner = std::make_unique<Inner>(shared);
    inner->after = &after;
    inner->late = &late;
    SealedBind b(std::move(inner), nullptr, nullptr);
    ASSERT_THAT(b.Open(0), IsOk());
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::jthread> senders;
    uint8_t d[4] = {1, 2, 3, 4};
    base::ByteView bufs[1] = {base::ByteView(d, 4)};
    for (int i = 0; i < 4; i++) {
      senders.emplace_back([&] {
        while (!stop.load()) {
          (void)b.Send(bufs, awgdevice::Endpoint());
          calls++;
        }
      });
    }
    auto wait_for = [](auto pred) {
      for (int i = 0; i < 2000 && !pred(); i++) std::this_thread::sleep_for(1ms);
    };
    wait_for([&] { return shared->sends.load() > 8; });
    b.Seal();
    after = true;
    wait_for([&] { return std::get<1>(b.Stats()) > 8; });
    stop = true;
    senders.clear();
    EXPECT_EQ(late.load(), 0);
    auto [sends, refused, at] = b.Stats();
    EXPECT_EQ(sends + refused, calls.load());
    EXPECT_EQ(sends, shared->sends.load());
    EXPECT_GT(refused, 0u);
    EXPECT_FALSE(at.IsZero());
  }
}

TEST(SealedBind, SealedRefusals) {
  auto shared = std::make_shared<FakeBind::Shared>();
  SealedBind b(std::make_unique<FakeBind>(shared), nullptr, nullptr);
  ASSERT_THAT(b.Open(51820), IsOk());
  EXPECT_EQ(b.BoundPort(), 51820);
  uint8_t d[1] = {0};
  base::ByteView bufs[1] = {base::ByteView(d, 1)};
  ASSERT_TRUE(b.Send(bufs, awgdevice::Endpoint()).has_value());
  b.Seal();
  auto first_at = std::get<2>(b.Stats());
  b.Seal();
  EXPECT_EQ(std::get<2>(b.Stats()), first_at);  // only the first seal records its time
  EXPECT_EQ(b.BoundPort(), 0);
  auto st = b.Send(bufs, awgdevice::Endpoint());
  EXPECT_THAT(st, ErrIs(ErrSealed));
  EXPECT_EQ(st.error().message(), "awginproc: this engine was closed; its socket may not send");
  EXPECT_THAT(b.SetMark(1), ErrIs(ErrSealed));
  EXPECT_THAT(b.Open(0), ErrIs(ErrSealed));
  auto [sends, refused, at] = b.Stats();
  EXPECT_EQ(sends, 1u);
  EXPECT_EQ(refused, 1u);
  ASSERT_THAT(b.Close(), IsOk());
}

// Two in-memory engines configured through the configuration client reach each other over
// loopback: a packet injected into one comes out of the other.
TEST(Engine, TwoProbeEnginesCarryAPacket) {
  Lines la, lb;
  auto [a, ta] = NewMemEngine("t-mem-a", 0, 0, "routecheck", la.Sink());
  auto [b, tb] = NewMemEngine("t-mem-b", 0, 0, "routecheck", lb.Sink());
  a->WireTrace = true;
  ASSERT_THAT(a->Start(base::Background()), IsOk());
  ASSERT_THAT(b->Start(base::Background()), IsOk());
  ASSERT_NO_FATAL_FAILURE(ConnectProbes(a, b));

  auto pkt = testutil::Udp4({10, 9, 0, 1}, {10, 9, 0, 2}, 5000, 6000, {'h', 'i'});
  auto got = Carry(*ta, *tb, pkt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, pkt);
  auto state = ClientOf(a).Get();
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->Peers.size(), 1u);
  EXPECT_FALSE(state->Peers[0].LastHandshake.IsZero());
  EXPECT_EQ(a->NudgeHandshake(), 0);  // every peer has a handshake

  // The trace saw the open and the first sends; the handshake lines are tagged.
  EXPECT_EQ(la.Matching("^engine trace: socket 1 opened on port " + std::to_string(a->BoundPort()) +
                        " \\(IPv4 descriptor -?[0-9]+, IPv6 descriptor -?[0-9]+\\), not protected by the engine: the "
                        "caller must protect it before it sends$")
                .size(),
            1u);
  auto sends = la.Matching("^engine trace: send ");
  ASSERT_GE(sends.size(), 1u);
  EXPECT_LE(sends.size(), 4u);
  // Sends are numbered when they go out; two senders may log them in either order.
  const std::regex first("engine trace: send 1 on socket 1, \\+Xms after it opened: 1 datagrams of \\[148\\] bytes "
                         "to 127\\.0\\.0\\.1:" + std::to_string(b->BoundPort()) + ": ok");
  EXPECT_EQ(std::count_if(sends.begin(), sends.end(),
                          [&](const std::string& l) { return std::regex_match(testutil::Untimed(l), first); }),
            1)
      << ::testing::PrintToString(la.All());
  EXPECT_GE(la.Matching("^engine trace: .*andshake").size(), 1u);
  auto [sent, refused] = a->SendStats();
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(refused, 0u);
  (void)a->Stop();
  (void)b->Stop();
  EXPECT_EQ(la.Matching("own-datagrams-looped 0\\)$").size(), 1u);
}

TEST(Engine, NudgeSendsAnInitiationToPeersWithoutAHandshake) {
  auto peer = base::ListenUDP("udp", "127.0.0.1:0");
  auto peer2 = base::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(peer.has_value() && peer2.has_value());
  Lines lines;
  auto [e, tun] = NewMemEngine("t-nudge", 0, 0, "", lines.Sink());
  ASSERT_THAT(e->Start(base::Background()), IsOk());
  auto k = testutil::NewKeys(), p1 = testutil::NewKeys(), p2 = testutil::NewKeys();
  awg::Client c;
  c.DialEngine = [e = e] { return e->Dial(); };
  awg::Config cfg;
  cfg.PrivateKey = k.priv;
  cfg.Peers.push_back({p1.pub, "", {"10.1.0.0/24"}, peer->LocalAddr().String(), 0});
  cfg.Peers.push_back({p2.pub, "", {"10.2.0.0/24"}, peer2->LocalAddr().String(), 0});
  ASSERT_THAT(c.Apply(cfg), IsOk());
  EXPECT_EQ(e->NudgeHandshake(), 2);
  for (auto* s : {&*peer, &*peer2}) {
    uint8_t buf[512];
    s->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto r = s->RecvFrom(buf);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->n, 148u);  // a handshake initiation
    EXPECT_EQ(buf[0], 1);
  }
  EXPECT_EQ(lines.Matching("^handshake nudged for 2 peer\\(s\\) that had none$").size(), 1u);
  (void)e->Stop();
  EXPECT_EQ(e->NudgeHandshake(), 0);
}

TEST(Engine, UnhandshakenPeersFromTheGetText) {
  const std::string k1(64, 'a'), k2(64, 'b'), k3(64, 'c');
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"private_key=00\nlisten_port=1\npublic_key=" + k1 + "\nlast_handshake_time_sec=0\npublic_key=" + k2 +
           "\nlast_handshake_time_sec=1700000000\npublic_key=" + k3 + "\n",
       {k1, k3}},
      {"  public_key = " + k1 + "\nlast_handshake_time_sec=0\n", {}},  // "public_key " is another key
      {"public_key=" + k1 + "\n  last_handshake_time_sec=12  \n", {}},
      {"public_key=" + k1 + "\nlast_handshake_time_sec=oops\n", {k1}},
      {"public_key=\nlast_handshake_time_sec=0\n", {}},
      {"last_handshake_time_sec=0\nerrno=0\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(UnhandshakenPeersForTest(c.text), c.want) << c.text;
}

TEST(Engine, NullTUNNamesAndSwallows) {
  struct Case {
    std::string iface;
    int64_t mtu;
    std::string name;
    int want_mtu;
  } cases[] = {{"", 0, "null0", 1420}, {"t-null", 1280, "t-null", 1280}, {"t-neg", -5, "t-neg", 1420}};
  for (const auto& c : cases) {
    Engine e;
    e.Iface = c.iface;
    e.UseNullTUN(c.mtu);
    auto t = e.NewTUN();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)->Name(), c.name);
    EXPECT_EQ((*t)->Mtu(), c.want_mtu);
    EXPECT_EQ((*t)->BatchSize(), 1u);
    EXPECT_EQ((*t)->File(), -1);
    ASSERT_NE((*t)->Events(), nullptr);
    EXPECT_EQ((*t)->Events()->TryReceive(), awgdevice::TunEvent::kUp);
    std::vector<uint8_t> b(100);
    std::span<uint8_t> bufs[2] = {b, b};
    EXPECT_EQ(*(*t)->Write(bufs, 0), 2u);
    size_t sizes[1];
    std::atomic<bool> returned{false};
    base::Error err;
    std::jthread reader([&] {
      err = (*t)->Read(std::span<const std::span<uint8_t>>(bufs, 1), sizes, 0).error();
      returned = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());
    ASSERT_THAT((*t)->Close(), IsOk());
    ASSERT_THAT((*t)->Close(), IsOk());
    reader.join();
    EXPECT_TRUE(base::Is(err, base::ErrFileClosed));
    EXPECT_TRUE((*t)->Events()->Closed());
  }
}

}  // namespace
}  // namespace numir::awginproc
