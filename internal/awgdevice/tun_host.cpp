// Linux TUN interfaces through /dev/net/tun (no packet information header).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/awgdevice/tun.h"

namespace numir::awgdevice {

namespace {

constexpr int kTxQueueLen = 2000;

base::Error OSError(const std::string& what) {
  int e = errno;
  return base::Error::FromOS(what + ": " + std::strerror(e), e);
}

class LinuxTun : public Tun {
 public:
  LinuxTun(int fd, std::string name, int mtu, int wake_r, int wake_w)
      : fd_(fd), name_(std::move(name)), mtu_(mtu), wake_r_(wake_r), wake_w_(wake_w) {}
  ~LinuxTun() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_r_);
    ::close(wake_w_);
  }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    size_t n = 0;
    for (;;) {
      if (closed_) return base::Fail(ErrTunClosed);
      ssize_t r = ::read(fd_, bufs[n].data() + offset, bufs[n].size() - offset);
      if (r >= 0) {
        sizes[n++] = size_t(r);
        if (n == bufs.size()) return n;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return n ? base::Result<size_t>(n) : base::Fail(OSError("read tun"));
      if (n > 0) return n;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::Fail(OSError("poll tun"));
    }
  }

  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    size_t n = 0;
    for (auto b : bufs) {
      if (closed_) return base::Fail(ErrTunClosed);
      ssize_t r = ::write(fd_, b.data() + offset, b.size() - offset);
      if (r < 0 && errno == EAGAIN) {
        pollfd p = {fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        r = ::write(fd_, b.data() + offset, b.size() - offset);
      }
      if (r < 0 && errno != EAGAIN && errno != ENOBUFS) return base::Fail(OSError("write tun"));
      n++;
    }
    return n;
  }

  int Mtu() const override { return mtu_; }
  intptr_t File() const override { return fd_; }
  std::string Name() const override { return name_; }
  size_t BatchSize() const override { return 64; }
  base::Status Close() override {
    if (closed_.exchange(true)) return {};
    char c = 1;
    (void)!::write(wake_w_, &c, 1);
    return {};
  }
  void SetMtu(int mtu) override {
    if (mtu <= 0) return;
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    if (::ioctl(s, SIOCSIFMTU, &ifr) == 0) mtu_ = mtu;
    ::close(s);
  }

 private:
  int fd_;
  std::string name_;
  std::atomic<int> mtu_;
  int wake_r_, wake_w_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(OSError("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = OSError("create tun " + name);
    ::close(fd);
    return base::Fail(e);
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) < 0) {
    auto e = OSError("pipe");
    ::close(fd);
    return base::Fail(e);
  }
  auto tun = std::make_unique<LinuxTun>(fd, ifr.ifr_name, mtu, pipefd[0], pipefd[1]);
  tun->SetMtu(mtu);
  // The kernel queues what the stack sends to us in front of our reads; its default of 500
  // packets overflows during bursts while our batches are being sealed and sent.
  if (int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); s >= 0) {
    ifreq q{};
    std::strncpy(q.ifr_name, ifr.ifr_name, IFNAMSIZ - 1);
    q.ifr_qlen = kTxQueueLen;
    (void)::ioctl(s, SIOCSIFTXQLEN, &q);
    ::close(s);
  }
  return std::unique_ptr<Tun>(std::move(tun));
}

}  // namespace numir::awgdevice
