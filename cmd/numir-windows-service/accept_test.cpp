#include "cmd/numir-windows-service/accept.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "cmd/numir-windows-service/diag.h"
#include "internal/base/testing.h"

// The records below name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace accept_test {

using namespace numir;
using namespace numir::service;

template <class T>
std::string js(const T& v) {
  auto r = base::json::Marshal(v);
  return r ? *r : "(" + r.error().message() + ")";
}

base::IPAddr addr(std::string_view s) { return *base::ParseAddr(s); }
base::IPPrefix prefix(std::string_view s) { return *base::ParsePrefix(s); }

windowsfsm::AcceptancePath path(std::string key) {
  windowsfsm::AcceptancePath p;
  p.Key = std::move(key);
  p.Epoch = 7;
  p.Rung = 2;
  p.NodeID = "node-a";
  p.TransportID = "awg-main";
  p.OuterKind = "awg";
  p.Doc = {.Generation = 3, .Revision = 9, .Publication = 4, .Digest = "d1"};
  p.Inner = {prefix("::ffff:10.8.0.2/128"), prefix("fd00::2/128")};
  p.DNS = {addr("10.8.0.1"), addr("fd00::1")};
  p.Exempt = {addr("203.0.113.5")};
  p.FailClosed = true;
  return p;
}

// The machine's paths: the current one can change or go while a run goes on.
class machinePaths final : public acceptancePaths {
 public:
  std::pair<windowsfsm::AcceptancePath, bool> AcceptancePath() override {
    std::lock_guard g(mu);
    return {current.value_or(windowsfsm::AcceptancePath{}), current.has_value()};
  }
  bool AcceptanceDone(const std::string& key, const windowsfsm::AcceptanceRecord& rec) override {
    std::lock_guard g(mu);
    done_key = key;
    done = rec;
    return current && current->Key == key;
  }
  std::mutex mu;
  std::optional<windowsfsm::AcceptancePath> current;
  std::string done_key;
  std::optional<windowsfsm::AcceptanceRecord> done;
};

using RunFunc = std::function<mobile::WindowsFullCarryRun(const base::Context&, mobile::WindowsFullCarryPlatform&,
                                                          std::string_view)>;
class funcRunner final : public acceptanceRunner {
 public:
  explicit funcRunner(RunFunc f) : f_(std::move(f)) {}
  mobile::WindowsFullCarryRun WindowsFullCarry(const base::Context& ctx,
                                               std::shared_ptr<mobile::WindowsFullCarryPlatform> platform,
                                               std::string_view attempt_id) override {
    return f_(ctx, *platform, attempt_id);
  }

 private:
  RunFunc f_;
};

mobile::WindowsFullCarryRun completed() {
  mobile::WindowsFullCarryRun r;
  r.Ran = true;
  r.Acceptance = "verified";
  r.Result.Checks.SmallHTTPS = "PASS";
  r.Result.Checks.Body64KiB = "PASS";
  r.Result.Checks.DNSLeak = "FAIL";  // the rest were not reached: empty words
  r.Result.Why = {{"dnsLeak", "answered by 192.0.2.53"}};
  r.Result.Verdict = "FAIL";
  r.Result.ElapsedMs = 61234;
  return r;
}

struct flowRig {
  machinePaths paths;
  base::ManualClock clock;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  std::condition_variable lines_cv;
  std::unique_ptr<acceptanceFlow> flow;

  explicit flowRig(RunFunc f, std::function<std::string()> attempt = [] { return std::string("att-1"); }) {
    flow = std::make_unique<acceptanceFlow>(paths, std::make_shared<funcRunner>(std::move(f)), std::move(attempt),
                                            [this](std::string_view l) {
                                              std::lock_guard g(lines_mu);
                                              lines.emplace_back(l);
                                              lines_cv.notify_all();
                                            },
                                            clock);
  }
  // The record once the run has finished: the flow logs its line after storing it.
  ipc::AcceptanceStatus awaitDone(size_t runs = 1) {
    std::unique_lock lk(lines_mu);
    if (!lines_cv.wait_for(lk, std::chrono::seconds(30), [&] { return lines.size() >= runs; })) {
      ADD_FAILURE() << "the run did not finish";
      return {};
    }
    lk.unlock();
    return flow->snapshot().value_or(ipc::AcceptanceStatus{});
  }
  std::vector<std::string> log() {
    std::lock_guard g(lines_mu);
    return lines;
  }
};

// Each way a run ends, with the record the status shows, what the machine was told and the log line.
TEST(AcceptanceFlow, RunOutcomes) {
  const std::map<std::string, std::string> eight = {
      {"smallHttps", "PASS"}, {"body64KiB", "PASS"}, {"body1MiB", ""}, {"dnsTunnel", ""},
      {"egressV4", ""},       {"egressV6", ""},      {"recheck60s", ""}, {"dnsLeak", "FAIL"}};
  struct Case {
    std::string name;
    bool connected;
    bool moves;  // the path changes while the run goes on
    std::function<mobile::WindowsFullCarryRun()> run;
    ipc::AcceptanceStatus want;
    bool told_machine;
    std::string line;
  };
  ipc::AcceptanceStatus full{.state = "done", .ran = true, .acceptance = "verified", .verdict = "FAIL",
                             .checks = eight, .why = {{"dnsLeak", "answered by 192.0.2.53"}},
                             .elapsedMs = 61234, .recorded = true};
  ipc::AcceptanceStatus moved = full;
  moved.recorded = false;
  mobile::WindowsFullCarryRun refused;
  refused.Acceptance = "acceptance_expired";
  for (auto* w : {&refused.Result.Checks.SmallHTTPS, &refused.Result.Checks.Body64KiB,
                  &refused.Result.Checks.Body1MiB, &refused.Result.Checks.DNSTunnel, &refused.Result.Checks.EgressV4,
                  &refused.Result.Checks.EgressV6, &refused.Result.Checks.Recheck60s, &refused.Result.Checks.DNSLeak})
    *w = "NOT_TESTED";
  refused.Result.Verdict = "NOT_TESTED";
  std::map<std::string, std::string> untested;
  for (const auto& [k, v] : eight) untested[k] = "NOT_TESTED";
  mobile::WindowsFullCarryRun failed;
  failed.Error = "a run is already in progress\nfull-carry acceptance: ran true";
  const std::vector<Case> cases = {
      {"not connected", false, false, completed, {.state = "done", .error = "NUMIR is not connected"}, false,
       R"(full-carry acceptance: ran false, acceptance "", verdict "", recorded false, NUMIR is not connected)"},
      {"completed and recorded", true, false, completed, full, true,
       R"(full-carry acceptance: ran true, acceptance "verified", verdict "FAIL", recorded true)"},
      {"the path moved", true, true, completed, moved, true,
       R"(full-carry acceptance: ran true, acceptance "verified", verdict "FAIL", recorded false)"},
      {"refused by the acceptance", true, false, [&] { return refused; },
       {.state = "done", .acceptance = "acceptance_expired", .verdict = "NOT_TESTED", .checks = untested}, false,
       R"(full-carry acceptance: ran false, acceptance "acceptance_expired", verdict "NOT_TESTED", recorded false)"},
      // The error's line break cannot start a forged line of its own.
      {"runner error", true, false, [&] { return failed; },
       {.state = "done", .error = failed.Error}, false,
       "full-carry acceptance: ran false, acceptance \"\", verdict \"\", recorded false, "
       "a run is already in progress?full-carry acceptance: ran true"},
      {"a fault", true, false, []() -> mobile::WindowsFullCarryRun { throw std::runtime_error("boom"); },
       {.state = "done", .error = "the run stopped"}, false,
       R"(full-carry acceptance: ran false, acceptance "", verdict "", recorded false, the run stopped)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string attempt_seen;
    flowRig* rigp = nullptr;
    flowRig rig([&](const base::Context&, mobile::WindowsFullCarryPlatform&, std::string_view attempt) {
      attempt_seen = std::string(attempt);
      if (c.moves) {
        std::lock_guard g(rigp->paths.mu);
        rigp->paths.current = path("key-b");
      }
      rigp->clock.Advance(61 * base::Second);
      return c.run();
    });
    rigp = &rig;
    if (c.connected) rig.paths.current = path("key-a");
    ASSERT_TRUE(rig.flow->start());
    ipc::AcceptanceStatus got = rig.awaitDone();
    EXPECT_EQ(js(got), js(c.want));
    EXPECT_EQ(rig.log(), std::vector<std::string>{c.line});
    if (c.connected) {
      EXPECT_EQ(attempt_seen, "att-1");
    }
    ASSERT_EQ(rig.paths.done.has_value(), c.told_machine);
    if (c.told_machine) {
      // The verdict is for the path the run started on, whatever the machine holds now.
      EXPECT_EQ(rig.paths.done_key, "key-a");
      EXPECT_EQ(rig.paths.done->Checks, eight);
      EXPECT_EQ(rig.paths.done->Verdict, "FAIL");
      EXPECT_EQ(rig.paths.done->Span, 61 * base::Second);
    }
  }
}

// One run at a time: a second start is refused and leaves the running record alone; once the
// run ends, the next start replaces the finished record. The run gets the 540 s limit.
TEST(AcceptanceFlow, OneRunAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::optional<base::Duration> limit;
  flowRig rig([&](const base::Context& ctx, mobile::WindowsFullCarryPlatform&, std::string_view) {
    if (auto d = ctx.GetDeadline()) limit = base::Duration(*d - base::ContextClock::now());
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return completed();
  });
  rig.paths.current = path("key-a");
  EXPECT_EQ(rig.flow->snapshot(), std::nullopt);
  ASSERT_TRUE(rig.flow->start());
  ipc::AcceptanceStatus running{.state = "running"};
  EXPECT_EQ(js(*rig.flow->snapshot()), js(running));
  EXPECT_FALSE(rig.flow->start());
  EXPECT_EQ(js(*rig.flow->snapshot()), js(running));
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(rig.awaitDone().recorded);
  ASSERT_TRUE(limit.has_value());
  EXPECT_GT(*limit, 530 * base::Second);
  EXPECT_LE(*limit, 540 * base::Second);

  rig.paths.current.reset();
  ASSERT_TRUE(rig.flow->start());
  EXPECT_EQ(rig.awaitDone(2).error, "NUMIR is not connected");
}

// A run under way when the flow goes is cancelled and waited for.
TEST(AcceptanceFlow, EndsARunWhenItGoes) {
  bool saw_cancel = false;
  {
    flowRig rig([&](const base::Context& ctx, mobile::WindowsFullCarryPlatform&, std::string_view) {
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock lk(mu);
      saw_cancel = base::WaitCondition(ctx, lk, cv, [] { return false; }) == false;
      mobile::WindowsFullCarryRun r;
      r.Error = "cancelled";
      return r;
    });
    rig.paths.current = path("key-a");
    ASSERT_TRUE(rig.flow->start());
  }
  EXPECT_TRUE(saw_cancel);
}

// The platform's answers on the starting path, after it moved, and offline.
TEST(AcceptancePlatform, Answers) {
  machinePaths paths;
  paths.current = path("key-a");
  winAcceptPlatform p(paths, path("key-a"), [](std::string_view n) { return "asked " + std::string(n); });

  auto a = p.Path();
  EXPECT_TRUE(a.found);
  EXPECT_EQ(js(a.doc), js(fullcarry::Doc{3, 9, "d1"}));
  EXPECT_EQ(a.rung.DoorID, "node-a");
  EXPECT_EQ(a.rung.TransportFamily, diagFamily("awg", "awg-main"));
  EXPECT_EQ(a.rung.CandidateIndex, 2);
  EXPECT_EQ(a.rung.CandidateSource, "ladder");
  // The IPv4-mapped inner address counts as IPv4.
  EXPECT_EQ(p.TunnelAddr(false), std::pair(addr("10.8.0.2"), true));
  EXPECT_EQ(p.TunnelAddr(true), std::pair(addr("fd00::2"), true));
  EXPECT_EQ(p.ResolveSystem("example.net"), "asked example.net");

  struct Route {
    std::string address, want;
  };
  for (const Route& r : std::vector<Route>{{"[::ffff:203.0.113.5]:443", "exempt from the kill-switch"},
                                           {"203.0.113.5:443", "exempt from the kill-switch"},
                                           {"203.0.113.6:443", ""},
                                           {"[2001:db8::5]:443", ""},
                                           {"203.0.113.5", "not an address"},
                                           {"::ffff:203.0.113.5", "not an address"},
                                           {"example.net:443", "not an address"}}) {
    EXPECT_EQ(p.RouteOrdinary(true, r.address), r.want) << r.address;
  }
  EXPECT_EQ(p.StateJSON(),
            R"({"epoch":7,"tunnelIpv6":true,"vpnOwnsIpv6Default":true,"rungAddrs":null,"resolvers":["10.8.0.1","fd00::1"]})");

  // Failover to another rung: the path is no longer the one under test.
  paths.current = path("key-b");
  paths.current->Rung = 3;
  a = p.Path();
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.rung.CandidateIndex, -1);
  EXPECT_EQ(p.TunnelAddr(false).second, false);
  EXPECT_EQ(p.RouteOrdinary(false, "203.0.113.6:443"), "the path moved");
  EXPECT_EQ(p.RouteOrdinary(false, "203.0.113.6"), "not an address");
  paths.current->DNS.clear();
  paths.current->Inner = {prefix("10.9.0.2/32")};
  paths.current->FailClosed = false;
  EXPECT_EQ(p.StateJSON(),
            R"({"epoch":7,"tunnelIpv6":false,"vpnOwnsIpv6Default":false,"rungAddrs":null,"resolvers":null})");

  paths.current.reset();
  EXPECT_FALSE(p.Path().found);
  EXPECT_EQ(p.TunnelAddr(false).second, false);
  EXPECT_EQ(p.StateJSON(),
            R"({"epoch":-1,"tunnelIpv6":false,"vpnOwnsIpv6Default":false,"rungAddrs":null,"resolvers":null})");
}

}  // namespace accept_test
