// awgrun IFNAME [MTU]: runs the device on a new TUN interface and serves the configuration
// protocol on /var/run/wireguard/IFNAME.sock (the path the wg tool looks at) until SIGINT or
// SIGTERM. Meant for test namespaces.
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

#include "internal/awgdevice/device.h"

using namespace numir;

static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: awgrun IFNAME [MTU]\n");
    return 2;
  }
  std::string name = argv[1];
  int mtu = argc > 2 ? std::atoi(argv[2]) : 1420;
  bool verbose = std::getenv("AWGRUN_VERBOSE") != nullptr;
  // AWGRUN_TUN_OFFLOAD=0: plain packets on the TUN interface (no large TCP segments).
  const char* off = std::getenv("AWGRUN_TUN_OFFLOAD");
  auto tun = awgdevice::CreateTun(name, mtu, !(off && std::string(off) == "0"));
  if (!tun) {
    std::fprintf(stderr, "awgrun: %s\n", tun.error().message().c_str());
    return 1;
  }
  awgdevice::DeviceOptions opts;
  if (verbose) opts.log.verbose = [](const std::string& s) { std::fprintf(stderr, "awgrun: %s\n", s.c_str()); };
  opts.log.error = [](const std::string& s) { std::fprintf(stderr, "awgrun: error: %s\n", s.c_str()); };
  if (const char* lt = std::getenv("AWGRUN_LOAD_THRESHOLD")) opts.load_threshold = std::atoll(lt);
  // AWGRUN_WORKERS=N: threads per direction (default: the device's, from the usable cores).
  if (const char* w = std::getenv("AWGRUN_WORKERS")) opts.workers = std::atoi(w);
  auto dev = std::make_unique<awgdevice::Device>(std::shared_ptr<awgdevice::Tun>(std::move(*tun)),
                                                 std::shared_ptr<awgdevice::Bind>(awgdevice::NewStdBind()), opts);
  if (auto st = dev->Up(); !st) {
    std::fprintf(stderr, "awgrun: up: %s\n", st.error().message().c_str());
    return 1;
  }

  ::mkdir("/var/run/wireguard", 0700);
  std::string path = "/var/run/wireguard/" + name + ".sock";
  ::unlink(path.c_str());
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(ls, 16) < 0) {
    std::perror("awgrun: listen");
    return 1;
  }
  ::chmod(path.c_str(), 0600);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::jthread> conns;
  std::fprintf(stderr, "awgrun: %s up, port %u\n", name.c_str(), unsigned(dev->ListenPort()));
  while (!g_stop) {
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    conns.emplace_back([c, d = dev.get()] {
      d->ServeConfig(
          [c](std::span<uint8_t> b) -> base::Result<size_t> {
            ssize_t n = ::read(c, b.data(), b.size());
            if (n < 0) return base::Fail(base::Error::FromOS("read", errno));
            return size_t(n);
          },
          [c](std::string_view s) -> base::Status {
            size_t off = 0;
            while (off < s.size()) {
              ssize_t n = ::write(c, s.data() + off, s.size() - off);
              if (n <= 0) return base::Fail(base::Error::FromOS("write", errno));
              off += size_t(n);
            }
            return {};
          });
      ::close(c);
    });
  }
  ::close(ls);
  ::unlink(path.c_str());
  dev->Close();
  conns.clear();
  return 0;
}
