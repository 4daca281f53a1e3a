// Door races against real TLS peers on loopback: openssl s_server answers, a listener
// that never speaks is a dark door.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/socket.h"
#include "internal/base/x509.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/health.h"
#include "internal/clientflow/race.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/door/testutil_test.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::clientflow {
namespace race_host_test {

using base::Millisecond;
using base::Second;
using door::testutil::MakeDoor;
using door::testutil::T;
using namespace numir::tlsclient::testing;
using testutil::TempDir;

std::string PinOf(const std::string& pem) {
  tlsclient::Bytes der = DERFromPEM(pem);
  auto f = base::ParseCertFacts(der);
  EXPECT_TRUE(f);
  if (!f) return "";
  base::Sha256Digest d = base::Sha256(f->spki);
  return "sha256/" + base::Base64Std.Encode(std::span<const uint8_t>(d));
}

class LiveRace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new CertDir(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!Installed("openssl")) GTEST_SKIP() << "openssl command not installed (Debian package openssl)";
    ASSERT_TRUE(certs_->ok());
    port_ = FreePort();
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"openssl", "s_server", "-accept",
                                                            "127.0.0.1:" + std::to_string(port_), "-cert",
                                                            certs_->path("ec.pem"), "-key", certs_->path("ec.key"),
                                                            "-www", "-tls1_3"});
    auto ready = Connect(port_);
    ASSERT_TRUE(ready) << "s_server did not start";
    (void)ready->Close();
    pin_ = PinOf(certs_->path("ec.pem"));
    remake(dir_.path());
  }
  // A client on dir with the fixture's settings, race_concurrency tasks when above 0.
  void remake(const std::string& dir, int race_concurrency = 0) {
    clientSettings s;
    s.Dir = dir;
    s.Now = [] { return T("2026-05-01T10:00:00Z"); };
    s.Log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(l);
    };
    s.RaceHeadStart = 20 * Millisecond;
    s.RaceStagger = 20 * Millisecond;
    s.RaceGrace = 300 * Millisecond;
    s.DialTimeout = 3 * Second;
    s.RaceConcurrency = race_concurrency;
    c_ = std::make_unique<Client>(std::move(s));
  }
  void TearDown() override { clearDialHooks(); }

  door::Door Live(std::string id, std::string addr = "127.0.0.1") {
    door::Door d = MakeDoor(std::move(id), {"issuer"}, std::move(addr), port_);
    d.TLSPin = pin_;
    return d;
  }
  base::MonoTime Deadline() const { return c_->clock() + 45 * Second; }

  static CertDir* certs_;
  int port_ = 0;
  std::unique_ptr<Peer> peer_;
  std::string pin_;
  TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<Client> c_;
};
CertDir* LiveRace::certs_ = nullptr;

TEST_F(LiveRace, ProbeCompletesOnlyAPinnedHandshake) {
  EXPECT_TRUE(probeDoor(base::Background(), 3 * Second, "", Live("d1")));

  door::Door other = Live("d2");
  other.TLSPin = PinOf(certs_->path("other.pem"));
  base::Status st = probeDoor(base::Background(), 3 * Second, "", other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "door d2: door d2 key pin mismatch: expected " + other.TLSPin + ", got " + pin_);

  auto silent = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(silent);
  door::Door dark = Live("d3");
  dark.Port = silent->Addr().Port();
  EXPECT_FALSE(probeDoor(base::Background(), 300 * Millisecond, "", dark));
}

TEST_F(LiveRace, TheAnsweringDoorWinsAndDarkDoorsAreHeld) {
  auto silent = base::Listen("tcp", "127.0.0.2:0");
  ASSERT_TRUE(silent);
  door::Door dark = MakeDoor("silent", {"issuer"}, "127.0.0.2", silent->Addr().Port());
  dark.TLSPin = pin_;
  door::Door wrong = Live("wrongpin");
  wrong.TLSPin = PinOf(certs_->path("other.pem"));
  // Two tasks: the silent door at once, the wrong pin after the head start, and the
  // answering door on the task the wrong pin frees.
  remake(dir_.path(), 2);
  const std::vector<door::Door> doors = {dark, wrong, Live("live")};
  auto [out, o] = c_->access().raceDoorsCtx(base::Background(), "configuration", doors, Deadline());
  EXPECT_TRUE(o.raced);
  EXPECT_EQ(o.winner, "live");
  EXPECT_EQ(o.launched, 3);
  EXPECT_EQ(std::set<std::string>(o.dead.begin(), o.dead.end()), (std::set<std::string>{"silent", "wrongpin"}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ID, "live");
  const base::Time now = T("2026-05-01T10:00:00Z");
  EXPECT_TRUE(c_->access().health().live("live", now));
  EXPECT_TRUE(c_->access().health().held("silent", now));
  EXPECT_TRUE(c_->access().health().held("wrongpin", now));
  EXPECT_EQ(c_->access().raceMem().read().second, "live");
  EXPECT_GT(c_->access().raceMem().read().first, base::Duration(0));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("configuration: live completed a pinned handshake in ")) << lines_[0];
  EXPECT_TRUE(lines_[0].ends_with(
      " and 2 of 3 raced door(s) did not answer at all; those are deferred and the rest keep their ranking"));

  // The live door now leads and is live: the next walk does not race.
  lines_.clear();
  auto [again, o2] = c_->access().raceDoorsCtx(base::Background(), "configuration", doors, Deadline());
  EXPECT_FALSE(o2.raced);
  EXPECT_EQ(again[0].ID, "live");
  EXPECT_TRUE(lines_.empty());
}

// Kept as designed: the race memory names the last door to complete, even inside the
// grace after the winner, so the next race leads with the slower door.
TEST_F(LiveRace, LateAnswersInsideTheGraceAreRememberedAndLaterOnesHeld) {
  struct Case {
    bool answers;  // the late door answers at all once the winner is known
    std::string remembered;
    std::vector<std::string> dead;
  } cases[] = {{true, "late", {}}, {false, "first", {"late"}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answers);
    TempDir dir;
    remake(dir.path());
    lines_.clear();
    installDialHooks(
        {[&](const base::Context& ctx, std::string_view net, std::string_view addr) -> base::Result<base::Conn> {
           const std::string real = "127.0.0.1:" + std::to_string(port_);
           if (addr.starts_with("127.0.0.1:")) return base::Dial(ctx, net, real);
           // 192.0.2.1, the late door: waits for the first door's completion.
           while (c_->access().raceMem().read().second != "first") {
             if (base::WaitFor(ctx, 5 * Millisecond)) return base::Fail(ctx.Err());
           }
           if (!tc.answers) {
             (void)base::Wait(ctx);
             return base::Fail(ctx.Err());
           }
           return base::Dial(ctx, net, real);
         },
         {},
         {}});
    door::Door late = Live("late", "192.0.2.1");
    late.Port = port_;
    const std::vector<door::Door> doors = {late, Live("first")};
    auto [out, o] = c_->access().raceDoorsCtx(base::Background(), "configuration", doors, Deadline());
    EXPECT_EQ(o.winner, "first");
    EXPECT_EQ(o.dead, tc.dead);
    EXPECT_EQ(c_->access().raceMem().read().second, tc.remembered);
    EXPECT_EQ(c_->access().winnerFirst(doors)[0].ID, tc.remembered == "late" ? "late" : "first");
    if (tc.answers) {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_TRUE(lines_[0].ends_with(
          "; nothing was found dark, so this walk asks the doors in the order it was given them"));
    }
  }
}

}  // namespace
}  // namespace numir::clientflow
