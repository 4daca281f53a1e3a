// xraybench [COUNT]: echoes COUNT 1400-byte datagrams (64 in flight) once straight over
// loopback UDP and once through a "vision" carrier behind the real REALITY test server, and
// prints both rates and their ratio.
#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "transports/xray/xengine/testpeer.h"
#include "transports/xray/xraycarrier/xraycarrier.h"

using namespace numir;

// Datagrams per second echoed from `sock` to `to`.
static double Run(base::UDPSocket& sock, const base::AddrPort& to, int count) {
  std::vector<uint8_t> d(1400, 7), got(4096);
  sock.SetReadDeadline(base::DeadlineAfter(5 * base::Second));
  base::MonoTime start = base::SystemClock().Monotonic();
  int sent = 0, back = 0, lost = 0;
  while (back + lost < count) {
    while (sent < count && sent - back - lost < 64) {
      if (!sock.SendTo(d, to)) return 0;
      sent++;
    }
    sock.SetReadDeadline(base::DeadlineAfter(base::Second));
    if (sock.RecvFrom(got)) {
      back++;
    } else {
      lost += sent - back - lost;  // a window lost to the socket buffers
    }
  }
  double secs = double((base::SystemClock().Monotonic() - start).Nanoseconds()) / 1e9;
  if (lost > 0) std::fprintf(stderr, "xraybench: %d of %d datagrams lost\n", lost, count);
  return back / secs;
}

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  constexpr std::string_view kUUID = "5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64";
  xengine::testpeer::Echo echo;
  xengine::testpeer::VlessBackend backend(xengine::ParseUUID(kUUID).value());
  std::string skip;
  auto reality = xengine::testpeer::RealityPeer::Start(backend.Addr(), "0123456789abcdef", skip);
  if (!reality) {
    std::fprintf(stderr, "xraybench: %s\n", skip.c_str());
    return 2;
  }
  auto sock = base::ListenUDP("udp", "127.0.0.1:0").value();
  uint16_t port = sock.LocalAddr().Port();
  carrier::Spec spec;
  spec.Family = "vision";
  spec.Endpoint = base::Sprintf("127.0.0.1:%d", reality->port);
  spec.Params.bytes = base::Sprintf(
      R"({"uuid":"%s","serverName":"dest.test","publicKey":"%s","shortId":"0123456789abcdef","target":"%s"})",
      std::string(kUUID), reality->pub, echo.Addr().String());
  spec.AcceptFrom = [port] { return port; };
  auto c = xraycarrier::Adapters()[0]->Start(base::Background(), spec);
  if (!c) {
    std::fprintf(stderr, "xraybench: %s\n", c.error().message().c_str());
    return 1;
  }
  auto local = base::ParseAddrPort((*c)->LocalAddr()).value();
  Run(sock, local, 200);  // the first association and warm-up
  double direct = Run(sock, echo.Addr(), count);
  double vision = Run(sock, local, count);
  std::printf("direct UDP: %.0f dg/s (%.1f Mbit/s)\n", direct, direct * 1400 * 8 / 1e6);
  std::printf("vision carrier: %.0f dg/s (%.1f Mbit/s)\n", vision, vision * 1400 * 8 / 1e6);
  std::printf("ratio vision/direct: %.2f\n", direct > 0 ? vision / direct : 0);
  (void)(*c)->Close();
  return 0;
}
