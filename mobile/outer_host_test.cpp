// The ntls carrier raised by the tunnel against the relay server over libssl: the tunnel's
// placeholder peer is pointed at the carrier, the carrier comes up and proves itself, and a
// relay that refuses every connection is judged doomed on the tunnel's clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/awginproc/testutil_test.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/relay/testserver.h"
#include "internal/relay/tlstestserver.h"
#include "mobile/core.h"
#include "mobile/testutil_test.h"
#include "mobile/tunnel.h"

namespace numir::mobile {
namespace outer_host_test {

using relay::relaytest::TLSServer;
using relay::relaytest::TLSServerOptions;

const base::Bytes kPsk(32, 0x5a);
const std::string kPskHex(64, 'Z');

std::string Hex(const base::Bytes& b) { return base::HexEncode(std::span<const uint8_t>(b.data(), b.size())); }

struct RelayOverTLS {
  relay::relaytest::TokenChecker tokens{kPsk, 120, nullptr};
  std::atomic<int64_t> frames{0}, beats{0};
  std::unique_ptr<TLSServer> server;
  explicit RelayOverTLS(relay::relaytest::Fault fault = relay::relaytest::Fault::kNone) {
    TLSServerOptions o;
    o.session = [this, fault](relay::Stream& s) { relay::relaytest::ServeSession(s, tokens, fault, frames, beats); };
    server = std::make_unique<TLSServer>(std::move(o));
  }
};

std::string Outer(const std::vector<std::pair<uint16_t, std::string>>& endpoints) {
  std::string eps;
  for (const auto& [port, pin] : endpoints) {
    eps += base::Sprintf(R"(%s{"addr":"127.0.0.1","port":%d,"serverName":"relay.example","spkiSha256":%q})",
                         eps.empty() ? "" : ",", int64_t(port), pin);
  }
  return base::Sprintf(R"({"kind":"ntls","profileId":"ntls-test","label":"127.0.0.1","ntls":{"version":2,)"
                       R"("endpoints":[%s],"psk":%q}})",
                       eps, Hex(kPsk));
}

template <class F>
bool WaitFor(F&& f) {
  for (int i = 0; i < 400; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return f();
}

std::unique_ptr<Tunnel> Running(std::shared_ptr<Logger> log, base::Clock* clock) {
  auto t = NewTunnel("numirtest5", std::move(log), clock);
  t->SetTUNForTesting([]() -> base::Result<awginproc::TunPtr> {
    return awginproc::TunPtr(std::make_shared<awginproc::MemTUN>("numirtest5", 1280, 64));
  });
  EXPECT_TRUE(t->Start(3));
  return t;
}

TEST(NtlsCarrier, ComesUpCarriesTheTunnelsDatagramsAndStopsFirst) {
  RelayOverTLS relay;
  auto lines = std::make_shared<testutil::Lines>();
  auto t = Running(lines, nullptr);
  ASSERT_TRUE(t->StartOuterJSON(Outer({{relay.server->Port(), Hex(relay.server->Cert().spkiPin())}})));
  const std::string local = t->OuterLocalAddr();
  EXPECT_THAT(local, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_THAT(lines->Joined(), ::testing::HasSubstr("carrier: ntls profile ntls-test bound at " + local + "\n"));

  const auto own = awginproc::testutil::NewKeys(), peer = awginproc::testutil::NewKeys();
  ASSERT_TRUE(t->ApplyJSON(R"({"privateKey":")" + own.priv + R"(","peers":[{"publicKey":")" + peer.pub +
                           R"(","allowedIPs":["10.9.0.2/32"],"endpoint":")" + std::string(core::OuterPlaceholder()) +
                           R"(","keepalive":1}]})"));
  auto status = base::json::Parse(t->StatusJSON());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Find("peers")->items()[0].Find("endpoint")->text(), local);

  // The engine's keepalives and handshakes reach the relay, which echoes them back.
  ASSERT_TRUE(WaitFor([&] { return t->OuterUp() && relay.frames.load() > 0; })) << t->OuterStatusJSON();
  EXPECT_EQ(t->OuterDoomed(), "");
  EXPECT_FALSE(t->OuterPending());
  EXPECT_THAT(t->OuterStatusJSON(), ::testing::HasSubstr(R"("up":true)"));
  EXPECT_THAT(lines->Joined() + t->OuterStatusJSON(), ::testing::Not(::testing::HasSubstr(Hex(kPsk))));

  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(t->OuterStatusJSON(), R"({"running":false})");
}

TEST(NtlsCarrier, ARelayThatRefusesIsDoomedByItsAllowanceOnTheTunnelsClock) {
  // A port that was free a moment ago refuses the connection.
  uint16_t closed = 0;
  {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    closed = l->Addr().Port();
  }
  base::ManualClock clock;
  auto t = Running(nullptr, &clock);
  ASSERT_TRUE(t->StartOuterJSON(Outer({{closed, std::string(64, '0')}})));
  EXPECT_EQ(t->OuterDoomed(), "");
  EXPECT_TRUE(t->OuterPending());
  clock.Advance(3999 * base::Millisecond);
  EXPECT_EQ(t->OuterDoomed(), "");
  clock.Advance(base::Millisecond);
  EXPECT_EQ(t->OuterDoomed(), "connect:ntls session did not come up within 4000ms");
  EXPECT_FALSE(t->OuterPending());
  EXPECT_FALSE(t->OuterUp());
  t->StopOuter();
  EXPECT_EQ(t->OuterDoomed(), "");
}

// With more than one endpoint the verdict waits for the first pass over all of them and
// then names the phase the relays failed in, from what the real relays did.
TEST(NtlsCarrier, FailingRelaysOnEveryEndpointAreDoomedByTheFirstPassReport) {
  std::vector<uint16_t> closed;
  for (int i = 0; i < 2; i++) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    closed.push_back(l->Addr().Port());
  }
  RelayOverTLS stalls(relay::relaytest::Fault::kStall), closes(relay::relaytest::Fault::kCloseAtOnce);
  const std::string wrong_pin(64, '0');
  struct Case {
    std::string name;
    std::vector<std::pair<uint16_t, std::string>> endpoints;
    std::string verdict;
  } cases[] = {
      {"every address refuses", {{closed[0], wrong_pin}, {closed[1], wrong_pin}},
       "connect:all 2 addresses refused the connection (ntls first pass)"},
      {"a relay whose key is not the pinned one",
       {{closed[0], wrong_pin}, {stalls.server->Port(), wrong_pin}},
       "transport:1 of 2 addresses connected and none completed its handshake (ntls first pass)"},
      {"relays that take the token and carry nothing back",
       {{stalls.server->Port(), Hex(stalls.server->Cert().spkiPin())},
        {closes.server->Port(), Hex(closes.server->Cert().spkiPin())}},
       "session:2 of 2 addresses authenticated and carried nothing back (ntls first pass)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<testutil::Lines>();
    auto t = Running(lines, nullptr);
    ASSERT_TRUE(t->StartOuterJSON(Outer(c.endpoints)));
    const auto own = awginproc::testutil::NewKeys(), peer = awginproc::testutil::NewKeys();
    ASSERT_TRUE(t->ApplyJSON(R"({"privateKey":")" + own.priv + R"(","peers":[{"publicKey":")" + peer.pub +
                             R"(","allowedIPs":["10.9.0.2/32"],"endpoint":")" + std::string(core::OuterPlaceholder()) +
                             R"(","keepalive":1}]})"));
    std::string verdict;
    EXPECT_TRUE(WaitFor([&] { return !(verdict = t->OuterDoomed()).empty(); })) << lines->Joined();
    EXPECT_EQ(verdict, c.verdict) << lines->Joined();
    EXPECT_FALSE(t->OuterPending());
    EXPECT_FALSE(t->OuterUp());
    EXPECT_TRUE(t->Stop());
  }
}

}  // namespace outer_host_test
}  // namespace numir::mobile
