// A first hop that drops every SYN, in a network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>

#include "cmd/numir-windows-service/control.h"
#include "cmd/numir-windows-service/idlecore_test.h"
#include "cmd/numir-windows-service/scout.h"

namespace numir::service {
namespace scout_host_test {

// True only when the command exits with 0. Its output is thrown away, so a missing tool or a
// missing right shows up as false and the caller decides between a skip and a failure.
bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(ScoutNamespace, ADroppedSynReadsDark) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // The process id in the name keeps two runs at the same time from taking each other's namespace.
  const std::string ns = "numir-scout-" + std::to_string(::getpid());
  if (!Shell("ip netns add " + ns)) GTEST_SKIP() << "ip netns add fails here";
  // Deletes the namespace on every way out from here on. ASSERT_TRUE and GTEST_SKIP leave by
  // returning from the test body, so a plain delete at the end would be passed over.
  struct Drop {
    std::string ns;
    ~Drop() { Shell("ip netns del " + ns); }
  } drop{ns};
  ASSERT_TRUE(Shell("ip -n " + ns + " link set lo up"));
  // The address has to be local to the namespace: the SYN then goes out through lo and is lost
  // there. Without it the dial could fail for want of a route, which reads as unjudged and not as
  // dark.
  ASSERT_TRUE(Shell("ip -n " + ns + " addr add 192.0.2.7/32 dev lo"));
  if (!Shell("ip netns exec " + ns + " tc qdisc add dev lo root netem loss 100%")) {
    GTEST_SKIP() << "tc netem is not available here";
  }
  realControl ctl("/nonexistent-scout-state", nullptr, std::make_shared<idlecore_test::IdleCore>(), controlHooks{});
  std::string failure;
  // setns moves the calling thread alone, so the work has a thread of its own and the test's
  // thread stays where it was. failure is written inside and read only after the join, so it needs
  // no lock.
  std::thread inside([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "setns failed";
      return;
    }
    ::close(fd);
    realScout scout(ctl);  // its dials start from this thread, inside the namespace
    windowswfp::Endpoint ep;
    ep.Addr = *base::ParseAddr("192.0.2.7");
    ep.Port = 443;
    const auto start = std::chrono::steady_clock::now();
    auto d = scout.Dial(ep, base::Second);
    std::pair<Reach, bool> v{};
    // Verdict never blocks, so it is polled. The ten seconds bound a dial that records nothing,
    // which then fails the check below and does not hang.
    while (!(v = d->Verdict()).second && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(v.second);
    EXPECT_EQ(reachName(v.first), "dark");
    // The dial had one second. A verdict before 900 ms would mean that an error ended it and not
    // the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  });
  inside.join();
  // The skip stands here because the macro returns from the function it is used in; inside the
  // lambda it would end only the lambda.
  if (!failure.empty()) GTEST_SKIP() << failure;
}

// A listener whose accept queue is full drops the next SYN: the same darkness on loopback.
TEST(ScoutBacklog, AFullAcceptQueueReadsDark) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // A backlog of 0 keeps the accept queue as short as it can be, so a couple of connections fill
  // it.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof(a);
  // The bind asked for port 0, so the kernel chose one; it is read back here for the endpoint.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  realControl ctl("/nonexistent-scout-state", nullptr, std::make_shared<idlecore_test::IdleCore>(), controlHooks{});
  realScout scout(ctl);
  windowswfp::Endpoint ep;
  ep.Addr = *base::ParseAddr("127.0.0.1");
  ep.Port = ntohs(a.sin_port);
  // Fill the queue: these connections complete and are never accepted.
  std::vector<std::shared_ptr<windowsfsm::ScoutDial>> fill;
  // The dials are kept in fill because dropping one cancels and joins it on the spot, before the
  // queue is known to be full.
  for (int i = 0; i < 2; ++i) fill.push_back(scout.Dial(ep, 500 * base::Millisecond));
  // Longer than the 500 ms each filling dial has, so both are over before the measured one starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto start = std::chrono::steady_clock::now();
  auto d = scout.Dial(ep, base::Second);
  std::pair<Reach, bool> v{};
  while (!(v = d->Verdict()).second && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  EXPECT_TRUE(v.second);
  EXPECT_EQ(reachName(v.first), "dark");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// A dial's verdict rings whoever asked, whether it came before or after the asking; a cancel
// rings nobody.
TEST(ScoutRing, AVerdictRingsOnceACancelNever) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Nothing here calls accept. The kernel completes the handshakes by itself, and a backlog of 8
  // leaves room for both dials that should read answered.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  realControl ctl("/nonexistent-scout-state", nullptr, std::make_shared<idlecore_test::IdleCore>(), controlHooks{});
  realScout scout(ctl);
  windowswfp::Endpoint ep;
  ep.Addr = *base::ParseAddr("127.0.0.1");
  ep.Port = ntohs(a.sin_port);
  std::mutex mu;
  std::condition_variable cv;
  int rings = 0;
  // The ring can come from the dial's own task, so the count is changed under the lock.
  auto ring = [&] {
    std::lock_guard lock(mu);
    ++rings;
    cv.notify_all();
  };
  // The predicate is checked before the first wait, so a ring that came earlier is not missed. It
  // asks for at least n; the exact count is checked at the end.
  auto wait_rings = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return rings >= n; });
  };
  auto early = scout.Dial(ep, 5 * base::Second);
  // Dial hands out a ScoutDial, while OnVerdict belongs to RingingDial. The cast is to a
  // reference, so a dial without that interface throws and fails the test.
  dynamic_cast<windowsfsm::RingingDial&>(*early).OnVerdict(ring);
  ASSERT_TRUE(wait_rings(1));
  EXPECT_EQ(reachName(early->Verdict().first), "answered");
  // Already decided when asked: it rings at once.
  auto late = scout.Dial(ep, 5 * base::Second);
  for (int i = 0; i < 1000 && !late->Verdict().second; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(late->Verdict().second);
  dynamic_cast<windowsfsm::RingingDial&>(*late).OnVerdict(ring);
  ASSERT_TRUE(wait_rings(2));
  // A cancelled dial to an address nobody answers: no ring, then or at its end.
  windowswfp::Endpoint dark;
  dark.Addr = *base::ParseAddr("192.0.2.1");
  dark.Port = 443;
  auto cancelled = scout.Dial(dark, 5 * base::Second);
  dynamic_cast<windowsfsm::RingingDial&>(*cancelled).OnVerdict(ring);
  cancelled->Cancel();
  cancelled.reset();  // joins its task
  ::close(fd);
  // The cancelled dial has been joined, so it can ring no more. Two is one ring each for early and
  // late; a ring from the cancelled dial or a repeated one would make it three.
  std::lock_guard lock(mu);
  EXPECT_EQ(rings, 2);
}

}  // namespace scout_host_test
}  // namespace numir::service
