// The carrier's run time: datagrams through the real REALITY server to our vision/XUDP side,
// shared instances and their eviction, first hops owned and closed with the carrier, the
// owner's dial function, bounded opening steps, dials beside the reader, paced re-dials,
// associations reaped as they end, stall classes and the summary line.
#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "transports/xray/xengine/testpeer.h"
#include "transports/xray/xengine/xhttppeer.h"
#include "transports/xray/xraycarrier/xraycarrier.h"

namespace numir::xraycarrier {
namespace carrier_host_test {

using base::testing::IsOk;
namespace testpeer = xengine::testpeer;

constexpr std::string_view kUUID = "5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64";
constexpr std::string_view kKey = "qT3vLm8RxW0cYb5NpK2sHd7UeJ4gAo6FzI9tVyXr1Ek";

// What a carrier reported and logged, with waits for it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "stage" or "stage: error"
  std::vector<std::string> logs;

  carrier::Observer Observer() {
    return [this](const std::string& stage, const base::Error& err) {
      std::lock_guard lk(mu);
      events.push_back(err ? stage + ": " + err.message() : stage);
      cv.notify_all();
    };
  }
  std::function<void(const std::string&)> Log() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
      cv.notify_all();
    };
  }
  // Waits (bounded) until n events have been seen.
  bool WaitEvents(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
  // Waits (bounded) until n events begin with the prefix ("transport: " counts failures).
  bool WaitCount(std::string_view prefix, size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] {
      return size_t(std::count_if(events.begin(), events.end(),
                                  [&](const std::string& e) { return e.rfind(prefix, 0) == 0; })) >= n;
    });
  }
  std::string All() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& e : events) s += e + "\n";
    for (auto& l : logs) s += l + "\n";
    return s;
  }
};

std::string Params(const std::string& pub, const std::string& target, const std::string& short_id = "0123456789abcdef",
                   const std::string& server_name = "dest.test") {
  return base::Sprintf(R"({"uuid":"%s","serverName":"%s","publicKey":"%s","shortId":"%s","target":"%s"})",
                       std::string(kUUID), server_name, pub, short_id, target);
}

// The AmneziaWG engine's socket, as the carrier sees it.
struct EngineSide {
  base::UDPSocket sock = base::ListenUDP("udp", "127.0.0.1:0").value();
  uint16_t Port() const { return sock.LocalAddr().Port(); }
  std::function<uint16_t()> Accept() {
    return [p = Port()] { return p; };
  }
};

carrier::Spec SpecFor(std::string endpoint, std::string params, Recorder& rec, EngineSide& eng) {
  carrier::Spec s;
  s.Family = "vision";
  s.Endpoint = std::move(endpoint);
  s.Params.bytes = std::move(params);
  s.Observe = rec.Observer();
  s.LogTo = rec.Log();
  s.AcceptFrom = eng.Accept();
  return s;
}

std::shared_ptr<carrier::Adapter> Vision(base::Clock* clock) { return Adapters(clock)[0]; }

// No parameter secret in any text the carrier emitted.
void ExpectNoSecrets(const std::string& text) {
  for (std::string_view secret : {kUUID, std::string_view("5E7F0C2A"), std::string_view("5e7f0c2a91b3"), kKey,
                                  std::string_view("0123456789abcdef"), std::string_view("0123456789ABCDEF")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

base::AddrPort Local(carrier::Carrier& c) { return base::ParseAddrPort(c.LocalAddr()).value(); }

// A loopback TCP front of our own: forwards each connection to `to`, holds it unanswered
// (what it sent waits in the socket) until the mode goes back to forwarding, or closes it
// as soon as it is accepted.
class Front {
 public:
  enum Mode { kForward, kHold, kClose };
  explicit Front(base::AddrPort to) : to_(to) {
    ln_ = base::Listen("tcp", "127.0.0.1:0").value();
    acceptor_ = std::thread([this] {
      while (auto c = ln_.Accept()) Take(*c);
    });
  }
  ~Front() {
    (void)ln_.Close();
    acceptor_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c.Close();  // some are closed already
      ts.swap(pumps_);
    }
    for (auto& t : ts) t.join();
  }
  base::AddrPort Addr() const { return ln_.Addr(); }
  // For the connections from now on; forwarding also starts on the held ones.
  void Set(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
    if (m != kForward) return;
    for (auto& c : held_) RelayLocked(c);
    held_.clear();
  }
  int Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }

 private:
  void Take(base::Conn c) {
    std::lock_guard lk(mu_);
    accepted_++;
    conns_.push_back(c);
    if (mode_ == kClose) {
      (void)c.Close();
    } else if (mode_ == kHold) {
      held_.push_back(c);
    } else {
      RelayLocked(c);
    }
  }
  void RelayLocked(base::Conn c) {
    auto up = base::Dial(base::Background(), "tcp", to_.String());
    if (!up) {
      (void)c.Close();
      return;
    }
    conns_.push_back(*up);
    auto pump = [](base::Conn from, base::Conn to) {
      std::array<uint8_t, 16384> b;
      while (true) {
        auto n = from.Read(b);
        if (!n || *n == 0 || !to.Write(std::span<const uint8_t>(b.data(), *n))) break;
      }
      (void)from.Close();  // either side's end ends both
      (void)to.Close();
    };
    pumps_.emplace_back(pump, c, *up);
    pumps_.emplace_back(pump, *up, c);
  }

  base::AddrPort to_;
  base::Listener ln_;
  std::thread acceptor_;
  std::mutex mu_;
  Mode mode_ = kForward;
  int accepted_ = 0;
  std::vector<base::Conn> conns_, held_;
  std::vector<std::thread> pumps_;
};

// carrier -> front -> the real REALITY server -> gate -> our VLESS side (through our
// split-HTTP server side for "xhttp") -> the echo.
struct Rig {
  testpeer::Echo echo;
  testpeer::VlessBackend backend{xengine::ParseUUID(kUUID).value()};
  std::unique_ptr<testpeer::XhttpBackend> xhttp;
  std::unique_ptr<Front> gate, front;
  std::unique_ptr<testpeer::RealityPeer> reality;
  std::string skip;
  std::string family;

  explicit Rig(std::string fam = "vision") : family(std::move(fam)) {
    base::AddrPort inner = backend.Addr();
    if (family == "xhttp") {
      testpeer::XhttpShape shape;
      shape.base = "/r326/";
      xhttp = std::make_unique<testpeer::XhttpBackend>(inner, shape);
      inner = xhttp->Addr();
    }
    gate = std::make_unique<Front>(inner);
    reality = testpeer::RealityPeer::Start(gate->Addr(), "0123456789abcdef", skip);
    if (reality) front = std::make_unique<Front>(base::AddrPort(base::ParseAddr("127.0.0.1").value(), uint16_t(reality->port)));
  }
  std::string Endpoint() const { return front->Addr().String(); }
  carrier::Spec SpecOf(Recorder& rec, EngineSide& eng) const {
    std::string params = Params(reality->pub, echo.Addr().String());
    if (family == "xhttp") params.insert(params.size() - 1, R"(,"path":"/r326")");
    carrier::Spec s = SpecFor(Endpoint(), params, rec, eng);
    s.Family = family;
    return s;
  }
  std::shared_ptr<carrier::Carrier> Start(base::Clock& clock, const carrier::Spec& spec) const {
    auto c = Adapters(&clock)[family == "vision" ? 0 : 1]->Start(base::Background(), spec);
    EXPECT_THAT(c, IsOk());
    return c ? *c : nullptr;
  }
};

// Waits (bounded) for the echo's reply to the datagram marked `tag`: it ends with the tag.
::testing::AssertionResult Reply(EngineSide& eng, uint8_t tag) {
  eng.sock.SetReadDeadline(base::DeadlineAfter(10 * base::Second));
  std::array<uint8_t, 256> got;
  auto r = eng.sock.RecvFrom(got);
  if (!r) return ::testing::AssertionFailure() << "no reply to " << int(tag) << ": " << r.error().message();
  if (r->n == 0 || got[r->n - 1] != tag)
    return ::testing::AssertionFailure() << "reply ends with " << int(got[r->n - 1]) << ", not " << int(tag);
  return ::testing::AssertionSuccess();
}

// Sends a datagram marked `tag` and waits for its reply.
::testing::AssertionResult RoundTrip(EngineSide& eng, carrier::Carrier& c, uint8_t tag) {
  std::vector<uint8_t> d(64, 1);
  d[0] = tag;
  if (!eng.sock.SendTo(d, Local(c))) return ::testing::AssertionFailure() << "send";
  return Reply(eng, tag);
}

// Waits until the carrier's reader has taken everything sent to it so far: a stranger's
// datagram sent behind them is counted once it is reached.
struct Drain {
  EngineSide stranger;
  int64_t sent = 0;
  ::testing::AssertionResult operator()(carrier::Carrier& c) {
    if (!stranger.sock.SendTo(std::vector<uint8_t>{0}, Local(c))) return ::testing::AssertionFailure() << "send";
    sent++;
    for (int i = 0; i < 500 && c.Stats().foreignDropped < sent; i++) usleep(2000);  // the reader's own pace
    if (c.Stats().foreignDropped != sent)
      return ::testing::AssertionFailure() << "the reader took " << c.Stats().foreignDropped << " of " << sent;
    return ::testing::AssertionSuccess();
  }
};

TEST(Adapters, VisionFirstThenXhttp) {
  auto as = Adapters();
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0]->Family(), "vision");
  EXPECT_EQ(as[1]->Family(), "xhttp");
  EXPECT_EQ(as[0]->L4(), "tcp");
  auto* up = dynamic_cast<carrier::Upstream*>(as[0].get());
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->UpstreamName(), "xengine 1.0.0");
  EXPECT_EQ(dynamic_cast<adapter*>(as[1].get())->LivenessBudget(), 8 * base::Second);
  // Strict decoding comes before the family's rules.
  auto bad = as[0]->Validate(base::json::Raw{R"({"uuid":"x","extra":1})"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(as[0]->Validate(base::json::Raw{Params(std::string(kKey), "127.0.0.1:51820")}), IsOk());
  auto refused = as[0]->Validate(base::json::Raw{Params(std::string(kKey), "node.example:51820")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "target \"node.example:51820\" must be an IP literal");
}

TEST(Carrier, DatagramsThroughRealityAndVision) {
  testpeer::Echo echo;
  testpeer::VlessBackend backend(xengine::ParseUUID(kUUID).value());
  std::string skip;
  auto reality = testpeer::RealityPeer::Start(backend.Addr(), "0123456789abcdef", skip);
  if (!reality) GTEST_SKIP() << skip;
  base::ManualClock clock;
  Recorder rec;
  EngineSide eng;
  std::string endpoint = base::Sprintf("127.0.0.1:%d", reality->port);
  auto c = Vision(&clock)->Start(base::Background(),
                                 SpecFor(endpoint, Params(reality->pub, echo.Addr().String()), rec, eng));
  ASSERT_THAT(c, IsOk());
  auto& car = **c;
  EXPECT_FALSE(car.Up());
  eng.sock.SetReadDeadline(base::DeadlineAfter(10 * base::Second));
  std::vector<uint8_t> got(4096);
  for (int i = 0; i < 5; i++) {
    std::vector<uint8_t> d(size_t(100 + 300 * i), uint8_t(i + 1));
    d[0] = 0xAA;
    ASSERT_TRUE(eng.sock.SendTo(d, Local(car)));
    auto r = eng.sock.RecvFrom(got);
    ASSERT_TRUE(r) << rec.All() << reality->Log();
    ASSERT_EQ(r->n, d.size());
    EXPECT_EQ(got[r->n - 1], 0xAA);  // reversed by the echo
  }
  EXPECT_TRUE(car.Up());
  // A datagram from another local socket is refused and counted; one longer than 2048 bytes
  // is dropped, not sent cut.
  EngineSide stranger;
  ASSERT_TRUE(stranger.sock.SendTo(std::vector<uint8_t>{1, 2, 3}, Local(car)));
  ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>(2049, 5), Local(car)));
  ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{9}, Local(car)));
  auto last = eng.sock.RecvFrom(got);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->n, 1u);
  // The uploader counts a datagram once its write returns, which on a loaded machine can be
  // after the echo's answer has arrived here.
  for (int i = 0; i < 500 && car.Stats().txDatagrams < 6; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto st = car.Stats();
  EXPECT_EQ(st.foreignDropped, 1);
  EXPECT_EQ(st.txDatagrams, 6);
  EXPECT_EQ(st.rxDatagrams, 6);
  EXPECT_EQ(st.dials, 1);
  clock.Advance(3 * base::Second);
  EXPECT_THAT(car.Close(), IsOk());
  EXPECT_THAT(car.Close(), IsOk());
  EXPECT_FALSE(car.Up());
  ExpectNoSecrets(rec.All());
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"connect", "transport"}));
  ASSERT_EQ(rec.logs.size(), 1u);
  EXPECT_EQ(rec.logs[0], "carrier summary: vision assoc " + endpoint +
                             " closed: dial->tcp 0ms, ->first up 0ms, ->first down 0ms; up 6 dg, down 6 dg, dials 1; "
                             "last up 3000ms ago, last down 3000ms ago; socket=n/a; stall=payload_silent");
}

// The "xhttp" family: datagrams ride VLESS inside split-HTTP requests; the default mode is
// one bidirectional request. An upload the server answers with an error fails the
// association, and after the pause the next datagram dials a new one.
TEST(Carrier, DatagramsThroughXhttp) {
  struct Case {
    std::string name, mode;
    std::string first_request;
  } cases[] = {
      {"default mode", "", "POST stream-one"},
      {"packet-up", "packet-up", "GET download"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    testpeer::Echo echo;
    testpeer::VlessBackend backend(xengine::ParseUUID(kUUID).value());
    testpeer::XhttpShape shape;
    shape.base = "/r326/";
    testpeer::XhttpBackend front(backend.Addr(), shape);
    std::string skip;
    auto reality = testpeer::RealityPeer::Start(front.Addr(), "0123456789abcdef", skip);
    if (!reality) GTEST_SKIP() << skip;
    base::ManualClock clock;
    Recorder rec;
    EngineSide eng;
    std::string endpoint = base::Sprintf("127.0.0.1:%d", reality->port);
    std::string params = Params(reality->pub, echo.Addr().String());
    params.pop_back();
    params += R"(,"path":"/r326")";
    if (!cs.mode.empty()) params += R"(,"mode":")" + cs.mode + "\"";
    params += "}";
    auto spec = SpecFor(endpoint, params, rec, eng);
    spec.Family = "xhttp";
    auto c = Adapters(&clock)[1]->Start(base::Background(), spec);
    ASSERT_THAT(c, IsOk());
    auto& car = **c;
    eng.sock.SetReadDeadline(base::DeadlineAfter(10 * base::Second));
    std::vector<uint8_t> got(4096);
    auto round_trip = [&](size_t n) {
      std::vector<uint8_t> d(n, uint8_t(n));
      d[0] = 0xAA;
      ASSERT_TRUE(eng.sock.SendTo(d, Local(car)));
      auto r = eng.sock.RecvFrom(got);
      ASSERT_TRUE(r) << rec.All() << reality->Log();
      ASSERT_EQ(r->n, d.size());
      EXPECT_EQ(got[r->n - 1], 0xAA);
    };
    for (size_t n : {100, 1400, 2048, 1}) round_trip(n);
    EXPECT_TRUE(car.Up());
    EXPECT_EQ(car.Stats().dials, 1);
    {
      std::lock_guard lk(front.seen.mu);
      ASSERT_FALSE(front.seen.requests.empty());
      EXPECT_EQ(front.seen.requests[0], cs.first_request);
      EXPECT_EQ(front.seen.faults, std::vector<std::string>{});
    }
    if (cs.mode == "packet-up") {
      front.fail_from_seq = 0;  // every later upload
      ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{7}, Local(car)));
      for (int i = 0; i < 500 && car.Stats().lastError.empty(); i++) usleep(2000);  // the writer's own pace
      // The failed upload ends the association; the download closing under it may report last.
      const std::string last = car.Stats().lastError;
      EXPECT_TRUE(last.find("HTTP 500") != std::string::npos ||
                  last.find("use of closed network connection") != std::string::npos)
          << last;
      front.fail_from_seq = -1;
      clock.Advance(dialDelay(2, endpoint));
      round_trip(300);
      EXPECT_EQ(car.Stats().dials, 2);
      std::lock_guard lk(front.seen.mu);
      EXPECT_EQ(front.seen.sessions.size(), 2u);
    }
    EXPECT_THAT(car.Close(), IsOk());
    ExpectNoSecrets(rec.All() + car.Stats().lastError);
  }
}

// A first hop that connects but never answers: "no_answer" in the closing summary. A carrier
// that never got a datagram logs no summary.
TEST(Carrier, StallClassesInTheSummary) {
  auto silent = base::Listen("tcp", "127.0.0.1:0").value();
  std::vector<base::Conn> held;
  std::thread acceptor([&] {
    while (auto c = silent.Accept()) held.push_back(*c);
  });
  base::ManualClock clock;
  EngineSide eng;
  std::string endpoint = silent.Addr().String();
  {
    Recorder rec;
    auto c = Vision(&clock)->Start(base::Background(), SpecFor(endpoint, Params(std::string(kKey), "127.0.0.1:9"), rec, eng));
    ASSERT_THAT(c, IsOk());
    ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{1}, Local(**c)));
    ASSERT_TRUE(rec.WaitEvents(1));
    EXPECT_THAT((*c)->Close(), IsOk());
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.events[0], "connect");
    ASSERT_FALSE(rec.logs.empty());
    EXPECT_EQ(rec.logs[0], "carrier summary: vision assoc " + endpoint +
                               " closed: dial->tcp 0ms, ->first up -, ->first down -; up 0 dg, down 0 dg, dials 0; "
                               "last up - ago, last down - ago; socket=n/a; stall=no_answer");
  }
  {
    Recorder rec;
    auto c = Vision(&clock)->Start(base::Background(), SpecFor(endpoint, Params(std::string(kKey), "127.0.0.1:9"), rec, eng));
    ASSERT_THAT(c, IsOk());
    EXPECT_THAT((*c)->Close(), IsOk());
    std::lock_guard lk(rec.mu);
    EXPECT_TRUE(rec.logs.empty());
    EXPECT_TRUE(rec.events.empty());
  }
  (void)silent.Close();
  acceptor.join();
}

// Each carrier's first hops go through its own dial function, even after another carrier
// started with a different one.
TEST(Carrier, EachCarrierUsesItsOwnDialer) {
  auto dead = base::Listen("tcp", "127.0.0.1:0").value();
  std::string endpoint = dead.Addr().String();
  (void)dead.Close();
  base::ManualClock clock;
  EngineSide eng;
  struct Side {
    Recorder rec;
    std::atomic<int> dials{0};
    std::shared_ptr<carrier::Carrier> c;
  } a, b;
  for (Side* s : {&a, &b}) {
    auto spec = SpecFor(endpoint, Params(std::string(kKey), s == &a ? "127.0.0.1:9" : "127.0.0.1:10"), s->rec, eng);
    spec.Dial = [s](const base::Context& ctx, std::string_view net, std::string_view addr) {
      s->dials++;
      return base::Dial(ctx, net, addr);
    };
    s->c = Vision(&clock)->Start(base::Background(), spec).value();
  }
  ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{1}, Local(*a.c)));
  ASSERT_TRUE(a.rec.WaitEvents(1));
  EXPECT_EQ(a.dials.load(), 1);
  EXPECT_EQ(b.dials.load(), 0);
  ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{1}, Local(*b.c)));
  ASSERT_TRUE(b.rec.WaitEvents(1));
  EXPECT_EQ(a.dials.load(), 1);
  EXPECT_EQ(b.dials.load(), 1);
  for (Side* s : {&a, &b}) {
    EXPECT_THAT(s->c->Close(), IsOk());
    std::lock_guard lk(s->rec.mu);
    EXPECT_EQ(s->rec.events[0].rfind("connect: ", 0), 0u) << s->rec.events[0];
  }
}

// A dead node is dialled again only after the retry delay, not for every datagram.
TEST(Carrier, FailedDialsArePaced) {
  auto dead = base::Listen("tcp", "127.0.0.1:0").value();
  std::string endpoint = dead.Addr().String();
  (void)dead.Close();
  base::ManualClock clock;
  EngineSide eng;
  Recorder rec;
  std::atomic<int> dials{0};
  auto spec = SpecFor(endpoint, Params(std::string(kKey), "127.0.0.1:9"), rec, eng);
  spec.Dial = [&](const base::Context& ctx, std::string_view net, std::string_view addr) {
    dials++;
    return base::Dial(ctx, net, addr);
  };
  auto c = Vision(&clock)->Start(base::Background(), spec).value();
  Drain drain;
  // Each dial runs on its association's task and ends with one "transport" failure.
  ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{1}, Local(*c)));
  ASSERT_TRUE(rec.WaitCount("transport: ", 1)) << rec.All();
  EXPECT_EQ(dials.load(), 1);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{2}, Local(*c)));
  ASSERT_TRUE(drain(*c));
  EXPECT_EQ(heldForTesting(*c).started, 1);
  base::Duration wait = dialDelay(2, endpoint);
  EXPECT_GE(wait, 500 * base::Millisecond);
  clock.Advance(wait - base::Millisecond);
  ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{3}, Local(*c)));
  ASSERT_TRUE(drain(*c));
  EXPECT_EQ(heldForTesting(*c).started, 1);
  clock.Advance(base::Millisecond);
  ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{4}, Local(*c)));
  ASSERT_TRUE(rec.WaitCount("transport: ", 2)) << rec.All();
  EXPECT_EQ(dials.load(), 2);
  // The third attempt waits longer.
  EXPECT_GT(dialDelay(3, endpoint), wait);
  EXPECT_NE(c->Stats().lastError.find("refused"), std::string::npos) << c->Stats().lastError;
  EXPECT_THAT(c->Close(), IsOk());
  ExpectNoSecrets(rec.All() + c->Stats().lastError);
}

// A first hop still connecting when the carrier closes is abandoned; one that completes just
// after is closed at once. Either way no connection stays open.
TEST(Carrier, FirstHopsCloseWithTheCarrier) {
  auto ln = base::Listen("tcp", "127.0.0.1:0").value();
  std::string endpoint = ln.Addr().String();
  struct Case {
    std::string name;
    bool completes;
  } cases[] = {{"abandoned", false}, {"completes after close", true}};
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    base::ManualClock clock;
    EngineSide eng;
    Recorder rec;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    auto spec = SpecFor(endpoint, Params(std::string(kKey), "127.0.0.1:9"), rec, eng);
    spec.Dial = [&](const base::Context& ctx, std::string_view net, std::string_view addr) -> base::Result<base::Conn> {
      auto conn = base::Dial(base::Background(), net, addr);
      {
        std::lock_guard lk(m);
        entered = true;
        cv.notify_all();
      }
      (void)base::Wait(ctx);  // until the carrier closes
      if (!cs.completes) {
        if (conn) (void)conn->Close();
        return base::Fail(ctx.Err());
      }
      return conn;
    };
    auto c = Vision(&clock)->Start(base::Background(), spec).value();
    ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{1}, Local(*c)));
    {
      std::unique_lock lk(m);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
    }
    auto server_side = ln.Accept().value();
    EXPECT_THAT(c->Close(), IsOk());
    // The first hop's far end sees it closed.
    server_side.SetReadDeadline(base::DeadlineAfter(10 * base::Second));
    std::array<uint8_t, 16> b;
    auto r = server_side.Read(b);
    EXPECT_TRUE(!r || *r == 0);
    if (cs.completes) {
      std::lock_guard lk(rec.mu);
      ASSERT_FALSE(rec.events.empty());
      EXPECT_EQ(rec.events[0], "connect: carrier closed while its first hop was connecting");
    }
  }
}

// Each step of an association's opening is bounded by the start's time-outs: a first hop that
// does not connect, a REALITY server that takes the connection and never answers the hello,
// and a split-HTTP server that never answers the opening request. The carrier then dials
// again after the pause and carries datagrams.
TEST(Carrier, OpeningStepsAreBounded) {
  enum Stall { kDial, kFront, kGate };
  struct Case {
    std::string name, family;
    Stall stall;
    base::Duration connect, transport;
    std::vector<std::string> events;
  } cases[] = {
      // The time-outs also bound the redial that must then succeed: a loaded machine needs
      // more than a few hundred milliseconds for a sanitised REALITY handshake.
      {"first hop never connects", "vision", kDial, 1 * base::Second, 30 * base::Second,
       {"connect: context deadline exceeded", "transport: context deadline exceeded"}},
      {"hello never answered", "vision", kFront, 30 * base::Second, 1500 * base::Millisecond,
       {"connect", "transport: REALITY: handshake: context deadline exceeded"}},
      {"xhttp request never answered", "xhttp", kGate, 1 * base::Second, 1500 * base::Millisecond,
       {"connect", "transport: xengine: xhttp: context deadline exceeded"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Rig rig(cs.family);
    if (!rig.reality) GTEST_SKIP() << rig.skip;
    base::ManualClock clock;
    Recorder rec;
    EngineSide eng;
    auto spec = rig.SpecOf(rec, eng);
    spec.ConnectTimeout = cs.connect;
    spec.TransportTimeout = cs.transport;
    // Held by the function itself: the latest installed one outlives the test for dials
    // that carry no carrier.
    auto stall_dial = std::make_shared<std::atomic<bool>>(cs.stall == kDial);
    spec.Dial = [stall_dial](const base::Context& ctx, std::string_view net,
                             std::string_view addr) -> base::Result<base::Conn> {
      if (*stall_dial) {
        (void)base::Wait(ctx);  // a connect that never completes
        return base::Fail(ctx.Err());
      }
      return base::Dial(ctx, net, addr);
    };
    if (cs.stall == kFront) rig.front->Set(Front::kHold);
    if (cs.stall == kGate) rig.gate->Set(Front::kHold);
    auto c = rig.Start(clock, spec);
    ASSERT_NE(c, nullptr);
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{1}, Local(*c)));
    ASSERT_TRUE(rec.WaitCount("transport: ", 1)) << rec.All();
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::min(cs.connect, cs.transport).Chrono());
    EXPECT_LT(took, std::chrono::seconds(5));
    {
      std::lock_guard lk(rec.mu);
      EXPECT_EQ(rec.events, cs.events);
    }
    *stall_dial = false;
    rig.front->Set(Front::kForward);
    rig.gate->Set(Front::kForward);
    clock.Advance(dialDelay(2, rig.Endpoint()));
    EXPECT_TRUE(RoundTrip(eng, *c, 0xA1)) << rec.All() << rig.reality->Log();
    EXPECT_TRUE(c->Up());
    EXPECT_THAT(c->Close(), IsOk());
    ExpectNoSecrets(rec.All() + c->Stats().lastError);
  }
}

// A slow dial runs beside the reader: while the first hop waits on a server that has not
// answered, local datagrams are still taken (a stranger's is counted at once) and those for
// the node are kept, then go out in order once the association is made; none is reported as
// a failure.
TEST(Carrier, ReaderGoesOnWhileAnAssociationDials) {
  Rig rig;
  if (!rig.reality) GTEST_SKIP() << rig.skip;
  base::ManualClock clock;
  Recorder rec;
  EngineSide eng;
  auto spec = rig.SpecOf(rec, eng);
  spec.TransportTimeout = 30 * base::Second;
  rig.front->Set(Front::kHold);
  auto c = rig.Start(clock, spec);
  ASSERT_NE(c, nullptr);
  std::vector<uint8_t> d(64, 1);
  d[0] = 0xB1;
  ASSERT_TRUE(eng.sock.SendTo(d, Local(*c)));
  for (int i = 0; i < 500 && rig.front->Accepted() == 0; i++) usleep(2000);  // the dial's own pace
  ASSERT_EQ(rig.front->Accepted(), 1);
  Drain drain;
  EXPECT_TRUE(drain(*c));  // the reader is not inside the dial
  d[0] = 0xB2;
  ASSERT_TRUE(eng.sock.SendTo(d, Local(*c)));
  d[0] = 0xB3;
  ASSERT_TRUE(eng.sock.SendTo(d, Local(*c)));
  EXPECT_TRUE(drain(*c));
  rig.front->Set(Front::kForward);
  for (uint8_t tag : {0xB1, 0xB2, 0xB3}) EXPECT_TRUE(Reply(eng, tag)) << rec.All() << rig.reality->Log();
  auto st = c->Stats();
  EXPECT_EQ(st.dials, 1);
  EXPECT_EQ(st.txDatagrams, 3);
  EXPECT_EQ(st.lastError, "");
  EXPECT_THAT(c->Close(), IsOk());
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"connect", "transport"}));
}

// A burst that queues on the local socket, a stranger's datagram and an oversized one among
// it, is taken whole: every datagram of the engine's goes up once and in order, its reply comes
// back, and the two refused ones are counted, not carried.
TEST(Carrier, QueuedBurstCarriedInOrder) {
  Rig rig;
  if (!rig.reality) GTEST_SKIP() << rig.skip;
  base::ManualClock clock;
  Recorder rec;
  EngineSide eng;
  auto c = rig.Start(clock, rig.SpecOf(rec, eng));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(RoundTrip(eng, *c, 0x01)) << rec.All();
  EngineSide stranger;
  constexpr int kBurst = 48;
  for (int i = 0; i < kBurst; i++) {
    std::vector<uint8_t> d(size_t(64 + i), uint8_t(i));  // within what Reply reads
    d[0] = uint8_t(0x40 + i);
    ASSERT_TRUE(eng.sock.SendTo(d, Local(*c)));
    if (i == 10) {
      ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>(2049, 5), Local(*c)));
    }
    if (i == 20) {
      ASSERT_TRUE(stranger.sock.SendTo(std::vector<uint8_t>{1, 2, 3}, Local(*c)));
    }
  }
  for (int i = 0; i < kBurst; i++) ASSERT_TRUE(Reply(eng, uint8_t(0x40 + i))) << i << rec.All();
  for (int i = 0; i < 500 && c->Stats().txDatagrams < kBurst + 1; i++) usleep(2000);
  auto st = c->Stats();
  EXPECT_EQ(st.txDatagrams, kBurst + 1);
  EXPECT_EQ(st.rxDatagrams, kBurst + 1);
  EXPECT_EQ(st.foreignDropped, 1);
  EXPECT_EQ(st.dials, 1);
  EXPECT_THAT(c->Close(), IsOk());
}

// A node that takes each association and closes it before answering: every such end counts
// as a failed attempt, so the next dial waits the growing retry delay instead of following
// each datagram. Once the node answers, the count starts again: an association that carried
// datagrams and then ended is dialled again at once.
TEST(Carrier, ClosedAssociationsArePaced) {
  Rig rig;
  if (!rig.reality) GTEST_SKIP() << rig.skip;
  base::ManualClock clock;
  Recorder rec;
  EngineSide eng;
  rig.gate->Set(Front::kClose);
  auto c = rig.Start(clock, rig.SpecOf(rec, eng));
  ASSERT_NE(c, nullptr);
  const std::string endpoint = rig.Endpoint();
  Drain drain;
  auto send = [&](uint8_t tag) { return eng.sock.SendTo(std::vector<uint8_t>{tag}, Local(*c)).has_value(); };
  ASSERT_TRUE(send(1));
  ASSERT_TRUE(rec.WaitCount("transport: ", 1)) << rec.All();
  EXPECT_EQ(c->Stats().dials, 1);  // the association was made, then closed by the node
  for (int i = 0; i < 5; i++) ASSERT_TRUE(send(2));
  ASSERT_TRUE(drain(*c));
  EXPECT_EQ(heldForTesting(*c).started, 1);
  clock.Advance(dialDelay(2, endpoint) - base::Millisecond);
  ASSERT_TRUE(send(3));
  ASSERT_TRUE(drain(*c));
  EXPECT_EQ(heldForTesting(*c).started, 1);
  clock.Advance(base::Millisecond);
  ASSERT_TRUE(send(4));
  ASSERT_TRUE(rec.WaitCount("transport: ", 2)) << rec.All();
  EXPECT_EQ(heldForTesting(*c).started, 2);
  // The third attempt waits longer.
  ASSERT_LT(dialDelay(2, endpoint), dialDelay(3, endpoint));
  clock.Advance(dialDelay(2, endpoint));
  ASSERT_TRUE(send(5));
  ASSERT_TRUE(drain(*c));
  EXPECT_EQ(heldForTesting(*c).started, 2);
  clock.Advance(dialDelay(3, endpoint) - dialDelay(2, endpoint));
  ASSERT_TRUE(send(6));
  ASSERT_TRUE(rec.WaitCount("transport: ", 3)) << rec.All();
  EXPECT_EQ(heldForTesting(*c).started, 3);
  EXPECT_EQ(rig.gate->Accepted(), 3);
  // The node answers again.
  rig.gate->Set(Front::kForward);
  clock.Advance(dialDelay(4, endpoint));
  ASSERT_TRUE(RoundTrip(eng, *c, 0xC1)) << rec.All() << rig.reality->Log();
  rig.backend.Drop();
  ASSERT_TRUE(rec.WaitCount("transport: ", 4)) << rec.All();
  EXPECT_TRUE(RoundTrip(eng, *c, 0xC2)) << rec.All();  // no pause
  EXPECT_EQ(heldForTesting(*c).started, 5);
  EXPECT_EQ(c->Stats().dials, 5);
  EXPECT_THAT(c->Close(), IsOk());
  ExpectNoSecrets(rec.All() + c->Stats().lastError);
}

// An association that ended is reaped: its task is joined and its first hops are forgotten
// (and closed) before the next one dials, so a carrier whose associations keep dying holds
// one task and the live association's hop, not one of each per association.
TEST(Carrier, EndedAssociationsAreReaped) {
  Rig rig;
  if (!rig.reality) GTEST_SKIP() << rig.skip;
  base::ManualClock clock;
  Recorder rec;
  EngineSide eng;
  auto c = rig.Start(clock, rig.SpecOf(rec, eng));
  ASSERT_NE(c, nullptr);
  for (int k = 1; k <= 4; k++) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(RoundTrip(eng, *c, uint8_t(0xD0 + k))) << rec.All() << rig.reality->Log();
    Held h = heldForTesting(*c);
    EXPECT_EQ(h.started, k);
    EXPECT_EQ(h.tasks, 1);
    EXPECT_EQ(h.hops, 1u);
    rig.backend.Drop();  // the node ends the association; the next datagram dials again
    ASSERT_TRUE(rec.WaitCount("transport: ", size_t(k))) << rec.All();
  }
  EXPECT_EQ(c->Stats().dials, 4);
  EXPECT_THAT(c->Close(), IsOk());
  Held h = heldForTesting(*c);
  EXPECT_EQ(h.tasks, 0);
  EXPECT_EQ(h.hops, 0u);
}

// Instances are shared by key and kept warm until a seventh enters; referenced ones stay.
TEST(Instances, SharedAndEvictedOldestUnusedFirst) {
  resetInstancesForTesting();
  base::ManualClock clock;
  EngineSide eng;
  Recorder rec;
  auto start = [&](int port) {
    clock.Advance(base::Second);
    return Vision(&clock)
        ->Start(base::Background(), SpecFor(base::Sprintf("192.0.2.1:%d", port), Params(std::string(kKey), "127.0.0.1:9"), rec, eng))
        .value();
  };
  params p;
  p.uuid = std::string(kUUID);
  p.serverName = "dest.test";
  p.publicKey = std::string(kKey);
  p.shortId = "0123456789abcdef";
  p.target = "127.0.0.1:9";
  ASSERT_THAT(normalise(p, "vision"), IsOk());
  auto key = [&](int port) { return instanceKey("vision", base::Sprintf("192.0.2.1:%d", port), p); };

  auto a1 = start(1000), a2 = start(1000);
  EXPECT_EQ(instancesForTesting(), 1u);
  EXPECT_THAT(a1->Close(), IsOk());
  EXPECT_THAT(a2->Close(), IsOk());
  EXPECT_TRUE(instanceHeldForTesting(key(1000)));  // warm for reuse
  std::vector<std::shared_ptr<carrier::Carrier>> open;
  for (int port = 1001; port <= 1005; port++) open.push_back(start(port));
  EXPECT_EQ(instancesForTesting(), 6u);
  EXPECT_TRUE(instanceHeldForTesting(key(1000)));
  open.push_back(start(1006));  // the seventh: the unused one goes
  EXPECT_EQ(instancesForTesting(), 6u);
  EXPECT_FALSE(instanceHeldForTesting(key(1000)));
  open.push_back(start(1007));
  open.push_back(start(1008));  // all referenced: nothing to evict
  EXPECT_EQ(instancesForTesting(), 8u);
  // Releases evict the released ones until fewer than 7 remain.
  EXPECT_THAT(open[0]->Close(), IsOk());  // 1001
  EXPECT_EQ(instancesForTesting(), 7u);
  EXPECT_FALSE(instanceHeldForTesting(key(1001)));
  EXPECT_THAT(open[1]->Close(), IsOk());  // 1002
  EXPECT_EQ(instancesForTesting(), 6u);
  EXPECT_THAT(open[2]->Close(), IsOk());  // 1003 stays warm now
  EXPECT_EQ(instancesForTesting(), 6u);
  EXPECT_TRUE(instanceHeldForTesting(key(1003)));
  for (auto& c : open) EXPECT_THAT(c->Close(), IsOk());
  // An endpoint without a port cannot make an instance.
  auto bad = Vision(&clock)->Start(base::Background(),
                                   SpecFor("192.0.2.1", Params(std::string(kKey), "127.0.0.1:9"), rec, eng));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "xray instance: address 192.0.2.1: missing port in address");
  resetInstancesForTesting();
}

// A server that shows dest's real certificate (a wrong key) fails the association; the
// failure reaches the meter, the observer and the log without a secret in it.
TEST(Carrier, UnauthenticatedServerFailsWithoutSecrets) {
  testpeer::VlessBackend backend(xengine::ParseUUID(kUUID).value());
  std::string skip;
  auto reality = testpeer::RealityPeer::Start(backend.Addr(), "0123456789abcdef", skip);
  if (!reality) GTEST_SKIP() << skip;
  base::ManualClock clock;
  Recorder rec;
  EngineSide eng;
  auto c = Vision(&clock)
               ->Start(base::Background(), SpecFor(base::Sprintf("127.0.0.1:%d", reality->port),
                                                   Params(std::string(kKey), "127.0.0.1:9"), rec, eng))
               .value();
  ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{1}, Local(*c)));
  ASSERT_TRUE(rec.WaitEvents(2));
  EXPECT_FALSE(c->Up());
  EXPECT_EQ(c->Stats().lastError, "REALITY: received real certificate (potential MITM or redirection)");
  EXPECT_THAT(c->Close(), IsOk());
  ExpectNoSecrets(rec.All());
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.events[0], "connect");
  EXPECT_EQ(rec.events[1], "transport: REALITY: received real certificate (potential MITM or redirection)");
  std::lock_guard blk(backend.seen.mu);
  EXPECT_TRUE(backend.seen.command.empty());
}

// "chrome_2609" is no engine preset: its hello comes from nhello through the engine's hook,
// and the real REALITY server authenticates it.
TEST(Carrier, NhelloProfileThroughTheHook) {
  testpeer::Echo echo;
  testpeer::VlessBackend backend(xengine::ParseUUID(kUUID).value());
  std::string skip;
  auto reality = testpeer::RealityPeer::Start(backend.Addr(), "0123456789abcdef", skip);
  if (!reality) GTEST_SKIP() << skip;
  base::ManualClock clock;
  Recorder rec;
  EngineSide eng;
  std::string params = Params(reality->pub, echo.Addr().String());
  params.insert(params.size() - 1, R"(,"fingerprint":"Chrome_2609")");
  auto c = Vision(&clock)->Start(base::Background(),
                                 SpecFor(base::Sprintf("127.0.0.1:%d", reality->port), params, rec, eng));
  ASSERT_THAT(c, IsOk());
  eng.sock.SetReadDeadline(base::DeadlineAfter(10 * base::Second));
  ASSERT_TRUE(eng.sock.SendTo(std::vector<uint8_t>{1, 2, 3}, Local(**c)));
  std::array<uint8_t, 64> got;
  auto r = eng.sock.RecvFrom(got);
  ASSERT_TRUE(r) << rec.All() << reality->Log();
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + ptrdiff_t(r->n)), (std::vector<uint8_t>{3, 2, 1}));
  EXPECT_TRUE((*c)->Up());
  EXPECT_THAT((*c)->Close(), IsOk());
}

}  // namespace
}  // namespace numir::xraycarrier
