// Runs N sequential TLS 1.3 handshakes with our client and N with libssl against the same
// server, and prints the CPU time of each and their ratio (ours / libssl).
//   tlsbench PORT [N]
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/tlsclient/client.h"
#include "internal/tlsclient/presets.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Both clients run over the same plain blocking socket.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class FdIO : public numir::tlsclient::Transport {
 public:
  explicit FdIO(int fd) : fd_(fd) {}
  numir::base::Result<size_t> Read(std::span<uint8_t> b) override {
    ssize_t n = read(fd_, b.data(), b.size());
    if (n < 0) return numir::base::Fail(numir::base::Error("read failed"));
    return size_t(n);
  }
  numir::base::Status Write(std::span<const uint8_t> d) override {
    while (!d.empty()) {
      ssize_t n = write(fd_, d.data(), d.size());
      if (n <= 0) return numir::base::Fail(numir::base::Error("write failed"));
      d = d.subspan(size_t(n));
    }
    return numir::base::Ok();
  }

 private:
  int fd_;
};

bool Ours(int port, uint16_t& group) {
  int fd = Connect(port);
  if (fd < 0) return false;
  FdIO io(fd);
  numir::tlsclient::Config cfg;
  auto spec = numir::tlsclient::HelloChrome133();
  if (!spec) return false;
  cfg.spec = std::move(*spec);
  cfg.server_name = "localhost";
  cfg.verify_peer = [](auto&, auto&) { return numir::base::Error(); };
  numir::tlsclient::Client client(io, std::move(cfg));
  auto st = client.Handshake();
  if (!st) {
    std::fprintf(stderr, "ours: %s\n", st.error().message().c_str());
    close(fd);
    return false;
  }
  group = client.group();
  (void)client.Close();
  close(fd);
  return true;
}

bool Libssl(SSL_CTX* ctx, int port, std::string& group) {
  int fd = Connect(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  bool ok = SSL_connect(ssl) == 1;
  if (ok) {
    const char* g = SSL_get0_group_name(ssl);
    group = g ? g : "?";
    SSL_shutdown(ssl);
  } else {
    ERR_print_errors_fp(stderr);
  }
  SSL_free(ssl);
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tlsbench PORT [N]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int n = argc > 2 ? std::atoi(argv[2]) : 200;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);

  // One of each first: connection set-up and lazy initialisation stay out of the figures.
  uint16_t our_group = 0;
  std::string their_group;
  bool up = false;
  for (int i = 0; i < 50 && !up; i++) {  // the server may still be starting
    up = Ours(port, our_group);
    if (!up) usleep(100 * 1000);
  }
  if (!up || !Libssl(ctx, port, their_group)) {
    std::fprintf(stderr, "tlsbench: no TLS server on port %d\n", port);
    return 1;
  }
  double t0 = CpuSeconds();
  for (int i = 0; i < n; i++)
    if (!Ours(port, our_group)) return 1;
  double ours = CpuSeconds() - t0;
  t0 = CpuSeconds();
  for (int i = 0; i < n; i++)
    if (!Libssl(ctx, port, their_group)) return 1;
  double libssl = CpuSeconds() - t0;
  SSL_CTX_free(ctx);
  std::printf("handshakes: %d each; group: ours 0x%04x, libssl %s\n", n, our_group, their_group.c_str());
  std::printf("client CPU: ours %.3f s (%.2f ms each), libssl %.3f s (%.2f ms each)\n", ours, 1e3 * ours / n, libssl,
              1e3 * libssl / n);
  std::printf("ratio ours/libssl: %.3f\n", ours / libssl);
  return 0;
}
