// carrun MODE ENDPOINT ACCEPT_PORT PINFILE LOCALFILE: one carrier in front of an engine
// whose UDP socket is bound to ACCEPT_PORT on this host, for the namespace scenarios.
//   ntls  the relay over the browser hello, pinned by the certificate digest in PINFILE
//   web   the web carrier, prefix "/x7", server name "relay.test", same pin
//   xhttp-stream-one, xhttp-packet-up  the "xhttp" carrier in that mode, REALITY with the
//         public key in PINFILE, every association to the UDP address in CARRUN_TARGET;
//         xhttp-packet-up-h1 is packet-up to a server that offers HTTP/1.1 only
//   vision  the "vision" carrier, the same REALITY key and target
// Writes the carrier's loopback address to LOCALFILE and runs until SIGTERM; prints the
// carrier's status on the way out. CARRUN_MIN_TLS=1.2 lowers the ntls floor.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/ntlsclient/ntlsclient.h"
#include "internal/webclient/webclient.h"
#include "transports/xray/xraycarrier/xraycarrier.h"

using namespace numir;

static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: carrun MODE ENDPOINT ACCEPT_PORT PINFILE LOCALFILE\n");
    return 2;
  }
  std::string mode = argv[1], endpoint = argv[2];
  uint16_t accept = uint16_t(std::atoi(argv[3]));
  std::stringstream pin;
  pin << std::ifstream(argv[4]).rdbuf();
  std::string pinHex = pin.str();
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  auto logTo = [](const std::string& s) { std::fprintf(stderr, "carrun: %s\n", s.c_str()); };
  localpeer::PortFunc from = [accept] { return accept; };
  std::string local;
  std::unique_ptr<ntlsclient::Shim> ntls;
  std::unique_ptr<webclient::Shim> web;
  std::shared_ptr<carrier::Carrier> xray;
  if (mode.rfind("xhttp-", 0) == 0 || mode == "vision") {
    const bool vision = mode == "vision";
    const char* target = std::getenv("CARRUN_TARGET");
    // "xhttp-packet-up-h1" is packet-up against a server that offers only HTTP/1.1.
    std::string xmode = vision ? "" : mode.substr(6);
    if (xmode.ends_with("-h1")) xmode.resize(xmode.size() - 3);
    carrier::Spec spec;
    spec.Family = vision ? "vision" : "xhttp";
    spec.Endpoint = endpoint;
    spec.Params.bytes = base::Sprintf(
        R"({"uuid":"5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64","serverName":"dest.test","publicKey":%q,)"
        R"("shortId":"0123456789abcdef","target":%q%s})",
        pinHex, std::string(target ? target : "127.0.0.1:51821"),
        vision ? std::string() : base::Sprintf(R"(,"path":"/bench","mode":%q)", xmode));
    spec.AcceptFrom = from;
    spec.LogTo = logTo;
    auto c = xraycarrier::Adapters()[vision ? 0 : 1]->Start(base::Background(), spec);
    if (!c) {
      std::fprintf(stderr, "carrun: start: %s\n", c.error().message().c_str());
      return 1;
    }
    xray = *c;
    local = xray->LocalAddr();
  } else if (mode == "ntls") {
    auto hp = base::SplitHostPort(endpoint);
    if (!hp) return 2;
    const char* floor = std::getenv("CARRUN_MIN_TLS");
    auto cfg = ntls::Parse(base::Sprintf(
        R"({"version":2,"endpoints":[{"addr":%q,"port":%s,"serverName":"relay.test","certSha256":%q}],"psk":%q%s})",
        hp->host, hp->port, pinHex, base::HexEncode(base::Bytes(32, 0x5a)),
        floor ? base::Sprintf(R"(,"minTlsVersion":%q)", std::string(floor)) : std::string()));
    if (!cfg) {
      std::fprintf(stderr, "carrun: payload: %s\n", cfg.error().message().c_str());
      return 1;
    }
    auto s = ntlsclient::Start(&*cfg, "127.0.0.1:0", {}, from, {}, {}, logTo);
    if (!s) {
      std::fprintf(stderr, "carrun: start: %s\n", s.error().message().c_str());
      return 1;
    }
    ntls = std::move(*s);
    local = ntls->LocalAddr();
  } else if (mode == "web") {
    webclient::Options o;
    o.Endpoint = endpoint;
    o.ServerName = "relay.test";
    o.Prefix = "/x7";
    o.PSK = base::Bytes(32, 0x5a);
    auto p = base::HexDecode(pinHex);
    if (!p) return 2;
    o.CertSHA256 = *p;
    o.AcceptFrom = from;
    o.ConnectTimeout = o.TLSTimeout = o.AuthTimeout = 10 * base::Second;
    o.LogTo = logTo;
    auto s = webclient::Start(base::Background(), o);
    if (!s) {
      std::fprintf(stderr, "carrun: start: %s\n", s.error().message().c_str());
      return 1;
    }
    web = std::move(*s);
    local = web->LocalAddr();
  } else {
    std::fprintf(stderr, "carrun: unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::ofstream(argv[5]) << local << "\n";
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (ntls) {
    std::fprintf(stderr, "carrun: status %s\n", ntls->StatusJSON().c_str());
    (void)ntls->Close();
  }
  if (xray) (void)xray->Close();
  if (web) {
    auto [in, out, req] = web->Counters();
    std::fprintf(stderr, "carrun: web framesIn=%lld framesOut=%lld requests=%lld up=%d\n", (long long)in,
                 (long long)out, (long long)req, int(web->Up()));
    web->Close();
  }
  return 0;
}
