// The service link and the poller against the control pipe's real server on a Unix socket:
// phases, a refusal, the service going away and coming back.
#include <gtest/gtest.h>

#include "cmd/numir-app/link/service.h"
#include "internal/base/os.h"
#include "internal/windowsipc/pipe.h"

namespace numir::app {
namespace service_host_test {

using windowsipc::Request;
using windowsipc::Response;

// Each test gets its own directory and socket path, while the server starts only when the test
// calls Serve(). That lets one test meet the service absent, running, gone and running again at
// the same address. The scripted state lives here and not in the server, so it outlasts a restart.
class RealPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "numir-app-pipe-*");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    address_ = dir_ + "/numir-service";
  }
  void TearDown() override {
    if (server_) server_->Close();
    (void)base::RemoveAll(dir_);
  }
  // May be called again after the server is dropped: address_ stays the same, and phase_ and
  // refuse_ keep their values, so a second server carries on from the phase the first one left.
  void Serve() {
    windowsipc::ServerOptions o;
    o.address = address_;
    auto s = windowsipc::Serve(
        [this](const Request& req, const windowsipc::Role&) {
          // Requests are handled while the test body runs on its own thread, so ops_, phase_ and
          // refuse_ are touched under mu_ on both sides.
          std::lock_guard lock(mu_);
          // Recorded before the refusal is decided, so a refused command still shows up in ops_.
          ops_.push_back(req.op + "/" + req.reason);
          Response r;
          r.v = 1;
          // The refusal returns before phase_ changes and leaves status.v unset, unlike the
          // accepted answer below, which sets it to 1. Its "error" phase is there to show that the
          // link does not take it over.
          if (req.op == "connect" && refuse_) {
            r.ok = false;
            r.error = "refused";
            r.status.phase = "error";
            return r;
          }
          if (req.op == "connect") phase_ = "connecting";
          if (req.op == "disconnect") phase_ = "disconnected";
          r.ok = true;
          r.status.v = 1;
          r.status.phase = phase_;
          return r;
        },
        nullptr, std::string(windowsipc::kPipeSDDL), o);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }
  Transport transport() {
    return [this](const base::Context& ctx, const Request& req) {
      windowsipc::ClientOptions c;
      c.address = address_;
      // Keeps a call short when nobody listens: a dial gets 300 ms of real time, which the manual
      // clock does not affect.
      c.dial_deadline = 300 * base::Millisecond;
      return windowsipc::CallReq(ctx, req, c);
    };
  }
  Request req(std::string op, std::string reason) {
    Request r;
    r.op = std::move(op);
    r.reason = std::move(reason);
    return r;
  }

  std::string dir_, address_;
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::string phase_ = "disconnected";
  bool refuse_ = false;
  std::unique_ptr<windowsipc::Server> server_;
};

TEST_F(RealPipe, PhasesRefusalAndARestartedService) {
  base::ManualClock clock;
  ServiceLink link(clock, transport(), "en");
  // Not running yet: unreachable at once.
  (void)link.call(base::Background(), req("status", "запуск приложения"));
  // With no earlier success there is no grace period to fall back on.
  EXPECT_FALSE(link.snap().reachable);
  Serve();
  (void)link.call(base::Background(), req("status", "app"));
  EXPECT_TRUE(link.snap().reachable);
  EXPECT_EQ(link.snap().st.phase, "disconnected");
  (void)link.call(base::Background(), req("connect", "пользователь нажал кнопку"));
  EXPECT_EQ(link.snap().st.phase, "connecting");
  {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  Response refused = link.call(base::Background(), req("connect", "пользователь нажал кнопку"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "refused");
  EXPECT_EQ(link.snap().st.phase, "connecting");  // a refusal is not the service's state
  EXPECT_TRUE(link.snap().reachable);
  // The service goes away: reachable through the grace, then not.
  server_->Close();
  // With the pointer empty, TearDown does not close this server again if the test ends before the
  // next Serve().
  server_.reset();
  (void)link.call(base::Background(), req("status", "app"));
  // The manual clock has not moved since the last answer, so this first failure lies inside the
  // grace; failing() already reports it.
  EXPECT_TRUE(link.snap().reachable);
  EXPECT_TRUE(link.failing());
  // The grace is 5 s from the first failure, so the next failed call falls exactly on its end.
  clock.Advance(5 * base::Second);
  (void)link.call(base::Background(), req("status", "app"));
  EXPECT_FALSE(link.snap().reachable);
  // Losing the service changes only reachable; the last known phase stays.
  EXPECT_EQ(link.snap().st.phase, "connecting");
  Serve();
  (void)link.call(base::Background(), req("disconnect", "пользователь нажал кнопку"));
  EXPECT_TRUE(link.snap().reachable);
  EXPECT_FALSE(link.failing());
  EXPECT_EQ(link.snap().st.phase, "disconnected");
  std::lock_guard lock(mu_);
  // Four entries for seven calls: the status call before the first Serve() and the two during the
  // outage reached no server. The refused connect is the third entry.
  EXPECT_EQ(ops_, (std::vector<std::string>{"status/app", "connect/пользователь нажал кнопку",
                                            "connect/пользователь нажал кнопку",
                                            "disconnect/пользователь нажал кнопку"}));
}

TEST_F(RealPipe, ThePollerAsksOverThePipe) {
  Serve();
  base::ManualClock clock;
  ServiceLink link(clock, transport(), "en");
  std::atomic<int64_t> every{(2 * base::Second).Nanoseconds()};
  std::atomic<int> posts{0};
  Poller p(link, every, clock.Monotonic(), PollerHooks{.postStatus = [&] { ++posts; }}, base::Millisecond);
  p.Start();
  // The clock never advances in this test, so the 2 s period cannot run out and the poll must come
  // from this wake.
  p.Wake();
  // The bound turns a poll that never comes into a failed expectation instead of a hang.
  for (int i = 0; i < 20000000 && posts.load() == 0; ++i) std::this_thread::yield();
  EXPECT_EQ(posts.load(), 1);
  EXPECT_TRUE(link.snap().reachable);
  p.Stop();
  std::lock_guard lock(mu_);
  ASSERT_FALSE(ops_.empty());
  EXPECT_EQ(ops_[0], "status/app");
}

}  // namespace service_host_test
}  // namespace numir::app
