// The relay's TCP connection sends each frame at once: with Nagle's algorithm on, a second
// small frame waits for the peer's delayed acknowledgement, and every exchange inside the
// tunnel (a TCP handshake, a request after it) paid about 40 ms per round trip.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "internal/relay/relay.h"
#include "internal/relay/testserver.h"

namespace numir::relay {
namespace nodelay_host_test {

TEST(RelayConnection, FramesAreNotHeldForAnAcknowledgement) {
  relaytest::ServerOptions o;
  o.psk = base::Bytes(32, 0x5a);
  relaytest::Server server(o);
  auto engine = base::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(engine);
  const uint16_t port = engine->LocalAddr().Port();

  // Our own dialer, as a caller that protects its sockets gives one: the option is the
  // relay's to set on whatever connection it is handed.
  std::atomic<int> nodelay{-1};
  ClientConfig cfg;
  cfg.Remote = server.Addr();
  cfg.PSK = o.psk;
  cfg.LocalUDP = "127.0.0.1:0";
  cfg.AcceptFrom = [port] { return port; };
  cfg.DialTCP = [](const base::Context& ctx, std::string_view net, std::string_view addr) {
    return base::Dial(ctx, net, addr);
  };
  cfg.Handshake = [&nodelay](const base::Context& ctx, base::Conn c,
                             const HandshakeParams& p) -> base::Result<std::unique_ptr<Stream>> {
    (void)c.Control([&nodelay](base::NativeSocket s) -> base::Status {
      int v = 0;
      socklen_t n = sizeof v;
      if (::getsockopt(int(s), IPPROTO_TCP, TCP_NODELAY, &v, &n) == 0) nodelay = v != 0 ? 1 : 0;
      return base::Ok();
    });  // a failed probe leaves -1, which the test reports
    return relaytest::PlainHandshake()(ctx, std::move(c), p);
  };
  auto client = StartClient(cfg);
  ASSERT_TRUE(client) << client.error().message();
  for (int i = 0; i < 5000 && nodelay.load() < 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)(*client)->Close();
  EXPECT_EQ(nodelay.load(), 1) << "-1: no connection was handed to the handshake";
}

}  // namespace nodelay_host_test
}  // namespace numir::relay
