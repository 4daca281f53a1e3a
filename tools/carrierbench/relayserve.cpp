// relayserve MODE HOST PORT UDP_PEER OUTDIR [DROP_AFTER]: a test server for the carrier
// scenarios. With DROP_AFTER, the first relay session to carry that many datagrams from the
// peer is closed right after the last of them (once), so the client has to reconnect.
//   tls, tls12  the relay over TLS 1.3 (or 1.2 only), datagrams to UDP_PEER
//   plain       the relay without TLS, the backend behind a TLS-terminating proxy
//   web         the web node over TLS; webplain: over plain HTTP behind a proxy
// Writes OUTDIR/cert.pem, key.pem, pin and spki (hex SHA-256 of the certificate and of its
// key) and serves until SIGTERM. The relay sessions run one poll loop each, so the TLS
// object is never used from two threads.
#include <fcntl.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "internal/base/encoding.h"
#include "internal/relay/testserver.h"
#include "internal/relay/tlstestserver.h"
#include "internal/webclient/webnode_test.h"

using namespace numir;
using relay::relaytest::TLSServer;
using relay::relaytest::TLSServerOptions;

static volatile sig_atomic_t g_stop = 0;
static std::atomic<long> g_drop_after{0};
static void OnSignal(int) { g_stop = 1; }

namespace {

const base::Bytes kPsk(32, 0x5a);

// The connection under a relay session: TLS or plain, non-blocking.
struct Wire {
  SSL* ssl = nullptr;
  int fd = -1;
  // > 0 bytes, 0 end, -1 error, -2 nothing now.
  long Read(uint8_t* p, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, p, int(n));
      if (r > 0) return r;
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -2;
      return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t r = ::read(fd, p, n);
    if (r < 0) return errno == EAGAIN ? -2 : -1;
    return long(r);
  }
  bool WriteAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      long w;
      if (ssl) {
        int r = SSL_write(ssl, p, int(n));
        if (r > 0) {
          w = r;
        } else {
          int e = SSL_get_error(ssl, r);
          if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
          w = 0;
        }
      } else {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno != EAGAIN) return false;
        w = r < 0 ? 0 : long(r);
      }
      if (w == 0) {
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, 1000);
        if (g_stop) return false;
        continue;
      }
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  bool Pending() const { return ssl && SSL_pending(ssl) > 0; }
};

// Big enough for the bursts of a peer that sends in batches: the system's default dropped
// a tenth of a fast download here.
constexpr int kUDPBuffer = 4 << 20;

// Batched as a node's data path is: what one wake-up of the stream brought goes to the peer
// in one send call, runs of equal-sized datagrams as segmented sends; what the peer sent goes
// down in one write. A syscall per datagram made this stand-in the bench's limit.
void RelaySession(Wire w, relay::relaytest::TokenChecker& tokens, const base::AddrPort& peer) {
  ::fcntl(w.fd, F_SETFL, ::fcntl(w.fd, F_GETFL) | O_NONBLOCK);
  base::SocketOptions so;
  so.recv_buffer = so.send_buffer = kUDPBuffer;
  auto ur = base::DialUDP("udp", peer.String(), so);
  if (!ur) return;
  base::UDPSocket udp = *ur;
  const base::UDPOffload offl = udp.EnableOffload();
  int u = -1;
  (void)udp.Control([&u](base::NativeSocket h) -> base::Status {
    u = int(h);
    return {};
  });
  std::vector<uint8_t> in(1 << 20);
  size_t have = 0;
  bool authed = false;
  long carried = 0;
  constexpr size_t kSlot = 65536, kBatch = 16;
  std::vector<uint8_t> rbuf(kSlot * kBatch), out;
  std::array<base::UDPMessage, kBatch> rm;
  for (size_t i = 0; i < kBatch; i++) rm[i].buf = std::span<uint8_t>(rbuf.data() + i * kSlot, kSlot);
  std::vector<std::span<const uint8_t>> ds;
  std::vector<base::UDPMessage> sm;
  while (!g_stop) {
    pollfd pf[2] = {{w.fd, POLLIN, 0}, {u, POLLIN, 0}};
    if (!w.Pending() && ::poll(pf, authed ? 2 : 1, 200) <= 0) continue;
    if (w.Pending() || (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      for (;;) {
        if (in.size() - have < 65536) in.resize(in.size() * 2);
        long n = w.Read(in.data() + have, in.size() - have);
        if (n == -2) break;
        if (n <= 0) goto done;
        have += size_t(n);
      }
      size_t off = 0;
      if (!authed) {
        if (have < relay::kTokenSize) continue;
        if (!tokens.Check(in.data())) goto done;
        authed = true;
        off = relay::kTokenSize;
      }
      ds.clear();
      while (have - off >= 2) {
        size_t n = (size_t(in[off]) << 8) | in[off + 1];
        if (have - off < n + 2) break;
        if (n == 0) {
          uint8_t beat[2] = {0, 0};
          if (!w.WriteAll(beat, 2)) goto done;
        } else {
          ds.emplace_back(in.data() + off + 2, n);
        }
        off += n + 2;
      }
      if (!ds.empty()) {
        sm.clear();
        base::AppendUDPRuns(ds, offl.send, base::AddrPort(), sm);
        (void)udp.SendMany(sm);
      }
      std::memmove(in.data(), in.data() + off, have - off);
      have -= off;
    }
    if (authed && (pf[1].revents & POLLIN)) {
      out.clear();
      bool last = false;
      // Drains what is queued, up to a few batches, before one write down.
      for (int rounds = 0; rounds < 4 && !last; rounds++) {
        pollfd q{u, POLLIN, 0};
        if (rounds > 0 && ::poll(&q, 1, 0) <= 0) break;
        auto r = udp.RecvMany(rm);
        if (!r) break;
        for (size_t i = 0; i < *r && !last; i++) {
          base::ForEachDatagram(rm[i], [&](std::span<const uint8_t> d) {
            if (last) return;
            out.push_back(uint8_t(d.size() >> 8));
            out.push_back(uint8_t(d.size()));
            out.insert(out.end(), d.begin(), d.end());
            if (++carried == g_drop_after.load()) {
              g_drop_after = 0;
              last = true;
            }
          });
        }
      }
      if (!out.empty() && !w.WriteAll(out.data(), out.size())) goto done;
      if (last) goto done;
    }
  }
done:
  (void)udp.Close();
}

// Relay sessions get their own accept loop: each one owns its connection and TLS object.
int ServeRelay(bool tls, bool tls12, const std::string& host, uint16_t port, const base::AddrPort& peer,
               const relay::relaytest::TestCert& cert) {
  SSL_CTX* ctx = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_server_method());
    int v = tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(ctx, v);
    SSL_CTX_set_max_proto_version(ctx, v);
    BIO* cb = BIO_new_mem_buf(cert.certPEM.data(), int(cert.certPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(cert.keyPEM.data(), int(cert.keyPEM.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, k);
    BIO_free(cb);
    BIO_free(kb);
  }
  relay::relaytest::TokenChecker tokens(kPsk, 120, nullptr);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(lfd, 16) < 0) {
    std::perror("relayserve: listen");
    return 1;
  }
  std::list<std::thread> sessions;
  while (!g_stop) {
    pollfd pf{lfd, POLLIN, 0};
    if (::poll(&pf, 1, 200) <= 0) continue;
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sessions.emplace_back([fd, ctx, &tokens, peer] {
      Wire w;
      w.fd = fd;
      if (ctx) {
        w.ssl = SSL_new(ctx);
        SSL_set_fd(w.ssl, fd);
        if (SSL_accept(w.ssl) != 1) {
          SSL_free(w.ssl);
          ::close(fd);
          return;
        }
      }
      RelaySession(w, tokens, peer);
      if (w.ssl) SSL_free(w.ssl);
      ::close(fd);
    });
  }
  ::close(lfd);
  for (auto& t : sessions) t.join();
  return 0;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: relayserve MODE HOST PORT UDP_PEER OUTDIR\n");
    return 2;
  }
  std::string mode = argv[1], host = argv[2], out = argv[5];
  uint16_t port = uint16_t(std::atoi(argv[3]));
  auto peer = base::ParseAddrPort(argv[4]);
  if (!peer) {
    std::fprintf(stderr, "relayserve: bad peer %s\n", argv[4]);
    return 2;
  }
  if (argc > 6) g_drop_after = std::atol(argv[6]);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  auto cert = relay::relaytest::MakeTestCert("relay.test");
  WriteFile(out + "/cert.pem", cert.certPEM);
  WriteFile(out + "/key.pem", cert.keyPEM);
  WriteFile(out + "/pin", base::HexEncode(cert.certPin()));
  WriteFile(out + "/spki", base::HexEncode(cert.spkiPin()));
  if (mode == "tls" || mode == "tls12" || mode == "plain")
    return ServeRelay(mode != "plain", mode == "tls12", host, port, *peer, cert);
  if (mode == "web" || mode == "webplain") {
    webclient::webtest::NodeOptions o;
    o.cert = cert;
    o.udpPeer = argv[4];
    o.plain = mode == "webplain";
    o.host = host;
    o.port = port;
    o.prefix = "/x7";
    webclient::webtest::WebNode node(o);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  std::fprintf(stderr, "relayserve: unknown mode %s\n", mode.c_str());
  return 2;
}
