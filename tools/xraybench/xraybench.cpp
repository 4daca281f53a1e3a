// xraybench [COUNT]: echoes COUNT 1400-byte datagrams (64 in flight) straight over loopback
// UDP, through a "vision" carrier behind the real REALITY test server, and through "xhttp"
// carriers in stream-one (Go's HTTP/2 server behind our REALITY wrapper) and packet-up (the
// wrapper, nginx over HTTP/2, our server side), and prints the rates, their ratios to direct
// UDP and the machine's load beside each.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "internal/base/format.h"
#include "transports/xray/xengine/testpeer.h"
#include "transports/xray/xengine/xhttpfronts.h"
#include "transports/xray/xengine/xhttppeer.h"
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

static std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string a;
  f >> a;
  return a;
}

// Starts a carrier of the family on the endpoint whose datagrams come from `sock`; warms it up.
static std::shared_ptr<carrier::Carrier> Open(const std::string& family, int port, const std::string& params,
                                              base::UDPSocket& sock, base::AddrPort& local) {
  carrier::Spec spec;
  spec.Family = family;
  spec.Endpoint = base::Sprintf("127.0.0.1:%d", port);
  spec.Params.bytes = params;
  uint16_t from = sock.LocalAddr().Port();
  spec.AcceptFrom = [from] { return from; };
  auto c = xraycarrier::Adapters()[family == "vision" ? 0 : 1]->Start(base::Background(), spec);
  if (!c) {
    std::fprintf(stderr, "xraybench: %s: %s\n", family.c_str(), c.error().message().c_str());
    return nullptr;
  }
  local = base::ParseAddrPort((*c)->LocalAddr()).value();
  Run(sock, local, 200);  // the first association and warm-up
  return *c;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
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
  auto params = [&](const std::string& pub, const std::string& extra) {
    return base::Sprintf(R"({"uuid":"%s","serverName":"dest.test","publicKey":"%s","shortId":"0123456789abcdef","target":"%s"%s})",
                         std::string(kUUID), pub, echo.Addr().String(), extra);
  };
  base::AddrPort local;
  auto vision = Open("vision", reality->port, params(reality->pub, ""), sock, local);
  if (!vision) return 1;
  std::string l0 = Load();
  double direct = Run(sock, echo.Addr(), count);
  std::string l1 = Load();
  double vis = Run(sock, local, count);
  std::string l2 = Load();
  (void)vision->Close();
  std::printf("direct UDP: %.0f dg/s (%.1f Mbit/s), load %s\n", direct, direct * 1400 * 8 / 1e6, l1.c_str());
  std::printf("vision carrier: %.0f dg/s (%.1f Mbit/s), load %s\n", vis, vis * 1400 * 8 / 1e6, l2.c_str());
  std::printf("ratio vision/direct: %.2f\n", direct > 0 ? vis / direct : 0);
  (void)l0;

  // stream-one: Go's HTTP/2 server joins the request to our VLESS side.
  xengine::testpeer::XhttpGoPeer::Options o;
  o.alpn = "h2";
  o.path = "/bench/";
  o.vless = backend.Addr().String();
  auto go = xengine::testpeer::XhttpGoPeer::Start(o, skip);
  if (!go) {
    std::fprintf(stderr, "xraybench: %s\n", skip.c_str());
    return 2;
  }
  auto one = Open("xhttp", go->port, params(go->pub(), R"(,"path":"/bench","mode":"stream-one")"), sock, local);
  if (!one) return 1;
  double so = Run(sock, local, count);
  std::string l3 = Load();
  (void)one->Close();
  std::printf("xhttp stream-one (h2): %.0f dg/s (%.1f Mbit/s), load %s\n", so, so * 1400 * 8 / 1e6, l3.c_str());
  std::printf("ratio stream-one/direct: %.2f\n", direct > 0 ? so / direct : 0);

  // packet-up: the wrapper relays to nginx (HTTP/2), nginx to our split-HTTP server side.
  xengine::testpeer::XhttpShape shape;
  shape.base = "/bench/";
  xengine::testpeer::XhttpBackend ours(backend.Addr(), shape);
  auto nginx = xengine::testpeer::NginxFront::Start(ours.Addr(), true, skip);
  if (!nginx) {
    std::fprintf(stderr, "xraybench: %s\n", skip.c_str());
    return 2;
  }
  o.vless.clear();
  o.forward = nginx->Addr().String();
  auto fw = xengine::testpeer::XhttpGoPeer::Start(o, skip);
  if (!fw) {
    std::fprintf(stderr, "xraybench: %s\n", skip.c_str());
    return 2;
  }
  auto pu = Open("xhttp", fw->port, params(fw->pub(), R"(,"path":"/bench","mode":"packet-up")"), sock, local);
  if (!pu) return 1;
  double pk = Run(sock, local, count);
  std::string l4 = Load();
  (void)pu->Close();
  std::printf("xhttp packet-up (h2 via nginx): %.0f dg/s (%.1f Mbit/s), load %s\n", pk, pk * 1400 * 8 / 1e6, l4.c_str());
  std::printf("ratio packet-up/direct: %.2f\n", direct > 0 ? pk / direct : 0);
  return 0;
}
