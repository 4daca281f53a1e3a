// The prefetch against a door that accepts and never answers, so a Sync stays in flight: a
// second prefetch of the process answers busy at once, and so does one that finds the
// configuration lock held by a Sync; cancelling ends the one in flight and frees the slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/socket.h"
#include "internal/base/os.h"
#include "internal/clientflow/docs_fixture_test.h"
#include "internal/door/door.h"
#include "mobile/mobile.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace prefetch_host_test {

constexpr std::string_view kPin = "sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

template <class F>
bool WaitFor(F&& f, int ms = 10000) {
  for (int i = 0; i < ms / 10; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

bool Logged(testutil::Lines& lines, std::string_view text) {
  return lines.Joined().find(text) != std::string::npos;
}

class StalledDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    // Connections are taken and held, never answered: the TLS handshake waits.
    acceptor_ = std::jthread([this] {
      for (;;) {
        auto conn = listener_.Accept(scope_.ctx);
        if (!conn) return;
        std::lock_guard g(mu_);
        held_.push_back(std::move(*conn));
      }
    });
    testutil::WriteIdentity(dir_.path());
    door::Door d;
    d.ID = "door-stalled";
    d.Roles = {"issuer", "fleet"};
    d.Family = "v4";
    d.Addr = "127.0.0.1";
    d.Port = listener_.Addr().Port();
    d.Proto = "tcp";
    d.TLSPin = kPin;
    const base::Time now = base::SystemClock().Now();
    d.NotBefore = now.Add(-base::Hour);
    d.NotAfter = now.Add(24 * base::Hour);
    door::State st = door::State::New();
    door::Set set;
    set.IssuedAt = now.Add(-base::Hour);
    set.ExpiresAt = now.Add(24 * base::Hour);
    set.Doors = {d};
    st.Set = set;
    ASSERT_TRUE(door::Store{dir_.path()}.Save(st));
    // A bootstrap bundle with a trust store; its own door is never reached.
    const std::string bundle = base::Join(dir_.path(), "bundle.json");
    ASSERT_TRUE(base::WriteFile(
        bundle,
        R"({"doors":[{"id":"doc-door","roles":["issuer"],"family":"v4","addr":"192.0.2.1","port":443,"proto":"tcp",)"
        R"("tlsPin":")" + std::string(kPin) + R"(","notBefore":"2026-01-01T00:00:00Z","notAfter":"2036-01-01T00:00:00Z"}],"trust":)" +
            clientflow::docstest::MakeKeys("k-config", 31).json + "}",
        0600));
    ::setenv("NUMIR_BOOTSTRAP", bundle.c_str(), 1);
    c_ = NewClient(dir_.path(), lines_);
  }
  void TearDown() override {
    ::unsetenv("NUMIR_BOOTSTRAP");
    scope_.cancel();
    (void)listener_.Close();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard g(mu_);
    for (auto& c : held_) (void)c.Close();
  }
  size_t Reached() {
    std::lock_guard g(mu_);
    return held_.size();
  }

  testutil::TempDir dir_;
  base::Listener listener_;
  base::CancelableContext scope_ = base::WithCancel(base::Background());
  std::mutex mu_;
  std::vector<base::Conn> held_;
  std::jthread acceptor_;
  std::shared_ptr<testutil::Lines> lines_ = std::make_shared<testutil::Lines>();
  std::unique_ptr<Client> c_;
};

TEST_F(StalledDoor, ASecondPrefetchIsBusyAndCancellingFreesTheSlot) {
  std::string first;
  std::jthread inflight([&] { first = c_->PrefetchConfigWithinJSON(30000); });
  ASSERT_TRUE(WaitFor([&] { return Reached() > 0; })) << lines_->Joined();
  EXPECT_TRUE(Logged(*lines_, "PREFETCH begin (nothing_usable:")) << lines_->Joined();

  const std::string busy = R"({"mode":"busy","why":"another Sync of this process is running"})";
  EXPECT_EQ(c_->PrefetchConfigJSON(), busy);
  EXPECT_THAT(lines_->All(), ::testing::Contains("numir: PREFETCH busy: another Sync of this process is running"));
  // The slot is the process's: another directory's client is refused the same way.
  testutil::TempDir other;
  auto oc = NewClient(other.path(), lines_);
  EXPECT_EQ(oc->PrefetchConfigJSON(), busy);

  EXPECT_EQ(c_->CancelPrefetchJSON(10000), R"({"cancelled":true,"ended":true})");
  inflight.join();
  auto v = base::json::Parse(first);
  ASSERT_TRUE(v) << first;
  EXPECT_EQ(v->Find("mode")->text(), "cancelled") << first;
  EXPECT_EQ(c_->CancelPrefetchJSON(100), R"({"cancelled":false,"ended":true})");
  EXPECT_EQ(oc->PrefetchConfigJSON(), R"({"mode":"not_registered","why":"not_registered"})") << "the slot was freed";
}

TEST_F(StalledDoor, APrefetchWhileASyncHoldsTheLockIsBusyAndAsksNothing) {
  auto scope = base::WithCancel(base::Background());
  base::Status synced;
  std::jthread sync([&] { synced = c_->SyncContext(scope.ctx); });
  // The Sync holds the lock once it has reached the door.
  ASSERT_TRUE(WaitFor([&] { return Reached() > 0; })) << lines_->Joined();

  EXPECT_EQ(c_->PrefetchConfigJSON(), R"({"mode":"busy","why":"busy: the configuration lock is held by a Sync"})")
      << lines_->Joined();
  EXPECT_THAT(lines_->Joined(), ::testing::Not(::testing::HasSubstr("PREFETCH begin")));
  scope.cancel();
  sync.join();
  EXPECT_FALSE(synced);
}

}  // namespace prefetch_host_test
}  // namespace numir::mobile
