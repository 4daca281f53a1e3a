#include "internal/windowsscm/scm.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/testing.h"

namespace numir::windowsscm {
namespace scm_test {

// A manager that keeps what it is sent and lets the test play the manager's part.
struct FakeManager {
  std::mutex mu;
  std::vector<ServiceStatus> sent;
  std::function<uint32_t(uint32_t, uint32_t, uintptr_t)> handler;
  uint32_t register_rc = 0;
  std::vector<std::u16string> args;
  std::function<void()> during;  // runs on the manager's thread while the service runs

  Platform platform() {
    Platform p = SystemPlatform();
    p.start_dispatcher = [this](const std::u16string&, std::function<void(std::vector<std::u16string>)> main) {
      std::thread t([&] { main(args); });
      t.join();
      return 0u;
    };
    p.register_handler = [this](const std::u16string&, std::function<uint32_t(uint32_t, uint32_t, uintptr_t)> h,
                                Handle* out) {
      if (register_rc != 0) return register_rc;
      std::lock_guard lock(mu);
      handler = std::move(h);
      *out = 7;
      return 0u;
    };
    p.set_status = [this](Handle, const ServiceStatus& st) {
      std::lock_guard lock(mu);
      sent.push_back(st);
      return 0u;
    };
    return p;
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetDispatcherForTesting(); }
  void TearDown() override {
    SetPlatformForTesting(std::nullopt);
    detail::ResetDispatcherForTesting();
  }
};

struct ScriptedHandler : Handler {
  std::function<uint32_t(const std::vector<std::string>&, base::BoundedQueue<Request>&, Reporter&)> body;
  uint32_t Execute(const std::vector<std::string>& args, base::BoundedQueue<Request>& q, Reporter& r) override {
    return body(args, q, r);
  }
};

TEST_F(DispatcherTest, ReportsAndQueues) {
  FakeManager mgr;
  mgr.args = {u"NumirService", u"x"};
  SetPlatformForTesting(mgr.platform());
  std::vector<std::string> got_args;
  std::vector<Request> got;
  ScriptedHandler h;
  h.body = [&](const std::vector<std::string>& args, base::BoundedQueue<Request>& q, Reporter& r) -> uint32_t {
    got_args = args;
    r.Accept(333);
    EXPECT_TRUE(r.Report(State::kRunning, 5, 10 * base::Second).has_value());
    // Seventeen controls before the loop reads one: the seventeenth is dropped.
    for (uint32_t i = 0; i < 17; ++i) EXPECT_EQ(mgr.handler(13, i, 0), 0u);
    EXPECT_EQ(q.Size(), 16u);
    while (auto r2 = q.TryReceive()) got.push_back(*r2);
    r.Accept(0);
    EXPECT_TRUE(r.Report(State::kStopPending, 1, base::Duration(1500000)).has_value());
    mgr.handler(4, 0, 0);  // interrogate: the last status again
    return 1;
  };
  ASSERT_THAT(windowsscm::Run("NumirService", h), base::testing::IsOk());
  EXPECT_EQ(got_args, (std::vector<std::string>{"NumirService", "x"}));
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[0].control, Control::kPowerEvent);
  EXPECT_EQ(got[15].event_type, 15u);
  std::vector<ServiceStatus> want = {
      {0x10, 2, 0, 0, 0, 1, 30000},  // START_PENDING from the dispatcher
      {0x10, 4, 333, 0, 0, 0, 0},    // RUNNING sends no checkpoint or hint
      {0x10, 3, 0, 0, 0, 1, 1},      // 1.5 ms is 1
      {0x10, 3, 0, 0, 0, 1, 1},      // interrogation repeats it
      {0x10, 1, 0, 1, 0, 0, 0},      // STOPPED with the exit code
  };
  EXPECT_EQ(mgr.sent, want);
  // One Run per process, even after the first has returned.
  EXPECT_EQ(windowsscm::Run("NumirService", h).error().message(), "windowsscm: Run has already been called in this process");
}

TEST_F(DispatcherTest, FailuresOfTheManager) {
  ScriptedHandler h;
  h.body = [](const std::vector<std::string>&, base::BoundedQueue<Request>&, Reporter&) -> uint32_t { return 0; };
  // Not started by the manager: the host model answers as Windows does for a console.
  auto console = windowsscm::Run("NumirService", h);
#ifdef _WIN32
  // Wine's dispatcher has been seen to answer otherwise while its service manager starts.
  ASSERT_FALSE(console.has_value());
  EXPECT_TRUE(base::Is(console.error(), ErrNotUnderSCM) ||
              console.error().message().starts_with("windowsscm: StartServiceCtrlDispatcherW: "))
      << console.error().message();
#else
  EXPECT_THAT(console, base::testing::ErrIs(ErrNotUnderSCM));
#endif

  detail::ResetDispatcherForTesting();
  FakeManager mgr;
  mgr.register_rc = 5;
  SetPlatformForTesting(mgr.platform());
  auto r = windowsscm::Run("NumirService", h);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("windowsscm: RegisterServiceCtrlHandlerExW: ")) << r.error().message();
  EXPECT_TRUE(mgr.sent.empty());

  detail::ResetDispatcherForTesting();
  EXPECT_FALSE(windowsscm::Run(std::string_view("a\0b", 3), h).has_value());
}

TEST(DecodeArgs, SkipsAbsentEntries) {
  const char16_t* a = u"one";
  const char16_t* b = u"tw\u00f6";
  EXPECT_EQ(decodeArgs({a, nullptr, b}), (std::vector<std::string>{"one", "tw\xc3\xb6"}));
  EXPECT_TRUE(decodeArgs({}).empty());
}

// Waits against a clock the test drives: every sleep moves it on.
struct WaitPlatform {
  base::MonoTime now{};
  Status status{State::kStopPending, 0, 0, 0, 4, 30000, 99};
  uint32_t control_rc = 0;
  Platform platform() {
    Platform p = SystemPlatform();
    p.open_manager = [](uint32_t, Handle* h) { *h = 1; return 0u; };
    p.open_service = [](Handle, const std::string& name, uint32_t, Handle* h) {
      if (name != "Svc") return 1060u;
      *h = 2;
      return 0u;
    };
    p.close_service_handle = [](Handle) {};
    p.control_service = [this](Handle, uint32_t) { return control_rc; };
    p.query_status = [this](Handle, Status* out) { *out = status; return 0u; };
    p.sleep = [this](base::Duration d) { now = now + d; };
    p.now = [this] { return now; };
    return p;
  }
};

TEST(Control, StopWaitsWithinItsLimit) {
  WaitPlatform w;
  SetPlatformForTesting(w.platform());
  auto r = Stop("Svc", 60 * base::Second);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "windowsscm: the service did not reach stopped within 1m0s (state=stop-pending pid=99 accepts=0x0 "
            "exit=0/0 checkpoint=4 waitHint=30000ms)");
  EXPECT_LE(w.now - base::MonoTime{}, 60 * base::Second + 200 * base::Millisecond);

  w.control_rc = 1062;  // not active: already stopped
  EXPECT_THAT(Stop("Svc", base::Second), base::testing::IsOk());
  EXPECT_THAT(Stop("Other", base::Second), base::testing::ErrIs(ErrNotInstalled));
  auto [st, err] = Query("Other");
  EXPECT_TRUE(base::Is(err, ErrNotInstalled));
  EXPECT_EQ(st, Status{});
  SetPlatformForTesting(std::nullopt);
}

#ifndef _WIN32
// The model of the manager; under Wine the real one answers and is left alone here.
TEST(HostManager, InstallTwiceAndUninstall) {
  Spec s;
  s.name = "HostModelSvc";
  s.display_name = "X";
  s.image_path = "x run";
  s.start_type = StartType::kAuto;
  s.description = "d";
  s.sid_type = 1;
  s.recovery = {base::Hour, {{ActionType::kRestart, 5 * base::Second}}, true};
  ASSERT_THAT(Install(s), base::testing::IsOk());
  EXPECT_THAT(Install(s), base::testing::ErrIs(ErrAlreadyInstalled));
  EXPECT_THAT(Reconfigure(s), base::testing::IsOk());
  auto [st, err] = Query("HostModelSvc");
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(st.state, State::kStopped);
  EXPECT_THAT(Uninstall("HostModelSvc", base::Second), base::testing::IsOk());
  EXPECT_THAT(Uninstall("HostModelSvc", base::Second), base::testing::ErrIs(ErrNotInstalled));
}
#endif

TEST(EventSource, RegisterTwiceAndRemove) {
  std::vector<std::tuple<std::string, std::string, uint32_t, std::string>> writes;
  Platform p = SystemPlatform();
  auto base_set = p.reg_set_value;
  std::map<Handle, std::string> keys;
  auto base_create = p.reg_create_key;
  p.reg_create_key = [&](const std::string& subkey, Handle* h) {
    uint32_t rc = base_create(subkey, h);
    keys[*h] = subkey;
    return rc;
  };
  p.reg_set_value = [&](Handle k, const std::string& name, uint32_t type, const std::string& bytes) {
    writes.emplace_back(keys[k], name, type, bytes);
    return base_set(k, name, type, bytes);
  };
  SetPlatformForTesting(p);
  ASSERT_THAT(RegisterEventSource("NumirService"), base::testing::IsOk());
  ASSERT_THAT(RegisterEventSource("NumirService"), base::testing::IsOk());
  ASSERT_EQ(writes.size(), 4u);
  std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\NumirService";
  std::string file;
  for (char c : std::string("%SystemRoot%\\System32\\EventCreate.exe")) {
    file.push_back(c);
    file.push_back('\0');
  }
  file.append(2, '\0');
  EXPECT_EQ(writes[0], std::make_tuple(key, std::string("EventMessageFile"), 2u, file));
  EXPECT_EQ(writes[1], std::make_tuple(key, std::string("TypesSupported"), 4u, std::string("\x07\0\0\0", 4)));
  EXPECT_THAT(UnregisterEventSource("NumirService"), base::testing::IsOk());
  EXPECT_THAT(UnregisterEventSource("NumirService"), base::testing::IsOk());  // never registered now

  std::vector<std::u16string> reported;
  p.report_event = [&](Handle, uint16_t, uint32_t, const std::u16string& t) {
    reported.push_back(t);
    return 0u;
  };
  SetPlatformForTesting(p);
  auto ev = OpenEventLog("NumirService");
  ASSERT_THAT(ev, base::testing::IsOk());
  EXPECT_THAT((*ev)->Error(2, "NUMIR stopped: caf\xc3\xa9"), base::testing::IsOk());
  EXPECT_FALSE((*ev)->Info(1, std::string_view("a\0b", 3)).has_value());
  (*ev)->Close();
  EXPECT_THAT((*ev)->Warn(3, "after close"), base::testing::IsOk());
  EXPECT_EQ(reported, (std::vector<std::u16string>{u"NUMIR stopped: caf\u00e9"}));
  SetPlatformForTesting(std::nullopt);
}

}  // namespace scm_test
}  // namespace numir::windowsscm
