// engrun IFNAME [MTU]: runs the in-process engine (wire trace on, DNS continuity shim armed
// and at once disarmed) on a new TUN interface and serves the configuration protocol on
// /var/run/wireguard/IFNAME.sock by relaying each connection to the engine's own channel.
// Takes the same arguments as awgrun, so the namespace scripts run either. Meant for test
// namespaces. ENGRUN_NO_TRACE=1 turns the trace off; ENGRUN_LOG=1 prints the engine's lines.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/awginproc/awginproc.h"

using namespace numir;

static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

// Copies the socket's bytes to the engine's channel and the answers back until either ends.
static void Relay(int fd, std::unique_ptr<awg::ConfigConn> conn) {
  std::jthread back([fd, c = conn.get()] {
    uint8_t buf[4096];
    for (;;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      size_t off = 0;
      while (off < *n) {
        ssize_t w = ::write(fd, buf + off, *n - off);
        if (w <= 0) return;
        off += size_t(w);
      }
    }
    ::shutdown(fd, SHUT_WR);
  });
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (!conn->Write(std::string_view(reinterpret_cast<char*>(buf), size_t(n)))) break;
  }
  (void)conn->Close();
  back.join();
  ::close(fd);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engrun IFNAME [MTU]\n");
    return 2;
  }
  std::string name = argv[1];
  int mtu = argc > 2 ? std::atoi(argv[2]) : 1420;
  bool log = std::getenv("ENGRUN_LOG") != nullptr;
  auto e = std::make_shared<awginproc::Engine>();
  e->Iface = name;
  e->Owner = "engrun";
  e->WireTrace = std::getenv("ENGRUN_NO_TRACE") == nullptr;
  e->UseNamedTUN(name, mtu);
  // Lines of the engine go to stderr only when asked; the trace still formats its lines.
  e->LogTo = [log](const std::string& s) {
    if (log) std::fprintf(stderr, "engrun: %s\n", s.c_str());
  };
  auto dns = awginproc::ParseDNSContinuity(R"({"resolvers":["10.78.0.53"],"upstreams":["127.0.0.1"],"mtu":1400})");
  if (dns) (void)e->SetDNSContinuity(*dns);
  if (auto st = e->Start(base::Background()); !st) {
    std::fprintf(stderr, "engrun: start: %s\n", st.error().message().c_str());
    return 1;
  }
  e->DNSContinuityOff();

  ::mkdir("/var/run/wireguard", 0700);
  std::string path = "/var/run/wireguard/" + name + ".sock";
  ::unlink(path.c_str());
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(ls, 16) < 0) {
    std::perror("engrun: listen");
    return 1;
  }
  ::chmod(path.c_str(), 0600);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::jthread> conns;
  std::fprintf(stderr, "engrun: %s up, port %u, generation %lld\n", name.c_str(), unsigned(e->BoundPort()),
               static_cast<long long>(e->Generation()));
  while (!g_stop) {
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    auto conn = e->Dial();
    if (!conn) {
      ::close(c);
      continue;
    }
    conns.emplace_back([c, conn = std::move(*conn)]() mutable { Relay(c, std::move(conn)); });
  }
  ::close(ls);
  ::unlink(path.c_str());
  (void)e->Stop();
  conns.clear();
  return 0;
}
