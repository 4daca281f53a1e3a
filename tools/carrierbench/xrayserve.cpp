// xrayserve MODE HOST DIR: the server side of an "xhttp" carrier for the namespace scenarios;
// each association's datagrams go to the UDP address its client names.
//   stream-one  Go's HTTP/2 server behind our REALITY wrapper, joined to the VLESS test side
//   packet-up   the REALITY wrapper relaying to nginx (HTTP/2), nginx to our split-HTTP
//               server side (HTTP/1.1), that to the VLESS test side
//   packet-up-h1  the same with HTTP/1.1 between the client and nginx
//   vision      the shared REALITY test server in front of the VLESS test side
// The wrapper listens on HOST; its port goes to DIR/xport and its public key to DIR/xpub.
// Runs until SIGTERM, then stops the processes it started.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "internal/base/format.h"
#include "transports/xray/xengine/testpeer.h"
#include "transports/xray/xengine/xhttpfronts.h"
#include "transports/xray/xengine/xhttppeer.h"

using namespace numir;
namespace tp = xengine::testpeer;

static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

constexpr std::string_view kUUID = "5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64";

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: xrayserve MODE HOST DIR\n");
    return 2;
  }
  std::string mode = argv[1], host = argv[2], dir = argv[3];
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  tp::VlessBackend vless(xengine::ParseUUID(kUUID).value());
  std::string skip;
  tp::XhttpGoPeer::Options o;
  o.alpn = "h2";
  o.path = "/bench/";
  o.host = host;
  std::unique_ptr<tp::XhttpBackend> ours;
  std::unique_ptr<tp::NginxFront> nginx;
  if (mode == "vision") {
    auto reality = tp::RealityPeer::Start(vless.Addr(), "0123456789abcdef", skip, host);
    if (!reality) {
      std::fprintf(stderr, "xrayserve: %s\n", skip.c_str());
      return 1;
    }
    std::ofstream(dir + "/xpub") << reality->pub;
    std::ofstream(dir + "/xport") << reality->port << "\n";
    std::fprintf(stderr, "xrayserve: vision on %s:%d\n", host.c_str(), reality->port);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  if (mode == "stream-one") {
    o.vless = vless.Addr().String();
  } else if (mode == "packet-up" || mode == "packet-up-h1") {
    const bool h2 = mode == "packet-up";
    if (!h2) o.alpn = "http/1.1";
    tp::XhttpShape shape;
    shape.base = "/bench/";
    ours = std::make_unique<tp::XhttpBackend>(vless.Addr(), shape);
    nginx = tp::NginxFront::Start(ours->Addr(), h2, skip);
    if (!nginx) {
      std::fprintf(stderr, "xrayserve: %s\n", skip.c_str());
      return 1;
    }
    o.forward = nginx->Addr().String();
  } else {
    std::fprintf(stderr, "xrayserve: unknown mode %s\n", mode.c_str());
    return 2;
  }
  auto peer = tp::XhttpGoPeer::Start(o, skip);
  if (!peer) {
    std::fprintf(stderr, "xrayserve: %s\n", skip.c_str());
    return 1;
  }
  std::ofstream(dir + "/xpub") << peer->pub();
  std::ofstream(dir + "/xport") << peer->port << "\n";
  std::fprintf(stderr, "xrayserve: %s on %s:%d\n", mode.c_str(), host.c_str(), peer->port);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (ours) {
    std::lock_guard lk(ours->seen.mu);
    std::fprintf(stderr, "xrayserve: uploads %lld, faults %zu%s%s\n", (long long)ours->seen.packets,
                 ours->seen.faults.size(), ours->seen.faults.empty() ? "" : ", first: ",
                 ours->seen.faults.empty() ? "" : ours->seen.faults[0].c_str());
  }
  std::string log = peer->Log();
  for (size_t at = log.find("fault:"); at != std::string::npos; at = log.find("fault:", at + 1))
    std::fprintf(stderr, "xrayserve: peer %s\n", log.substr(at, log.find('\n', at) - at).c_str());
  return 0;
}
