// Linux TUN interfaces through /dev/net/tun (no packet information header).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/awgdevice/tcp_offload.h"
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
  LinuxTun(int fd, std::string name, int mtu, int wake_r, int wake_w, bool vnet)
      : fd_(fd), name_(std::move(name)), mtu_(mtu), wake_r_(wake_r), wake_w_(wake_w), vnet_(vnet) {}
  ~LinuxTun() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_r_);
    ::close(wake_w_);
  }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    if (vnet_) return ReadVnet(bufs, sizes, offset);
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

  bool JoinsSegments() const override { return vnet_; }
  base::Result<size_t> WriteChecked(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                    std::span<const bool> checked) override {
    if (vnet_) return WriteVnet(bufs, offset, checked);
    return Write(bufs, offset);
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    if (vnet_) return WriteVnet(bufs, offset, {});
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
  static constexpr size_t kBig = 65536 + 64;  // a large segment with room to spare

  // With the virtio-net header every read starts with one. A large TCP segment is split
  // where it was read: its later segments into the caller's next buffers, then the first in
  // place. What does not fit is kept (copied out, its headers those of its first segment) for
  // the next call.
  base::Result<size_t> ReadVnet(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
    size_t n = 0;
    for (;;) {
      if (closed_) return base::Fail(ErrTunClosed);
      while (split_next_ < split_.count && n < bufs.size()) {
        if (bufs[n].size() - offset < split_.header_len + split_.mss) {
          split_next_ = split_.count;  // cannot fit: dropped
          break;
        }
        sizes[n] = WriteSegment({big_.get(), split_len_}, split_, split_next_++, bufs[n].data() + offset);
        n++;
      }
      if (n == bufs.size()) return n;
      uint8_t hb[VnetHdr::kSize];
      iovec iov[2] = {{hb, sizeof hb}, {bufs[n].data() + offset, bufs[n].size() - offset}};
      ssize_t r = ::readv(fd_, iov, 2);
      if (r >= 0) {
        if (size_t(r) <= VnetHdr::kSize) continue;
        size_t len = size_t(r) - VnetHdr::kSize;
        std::span<uint8_t> pkt(bufs[n].data() + offset, len);
        VnetHdr h = VnetHdr::Parse(hb);
        int type = h.gso_type & ~VnetHdr::kGsoEcn;
        if (type == VnetHdr::kGsoNone) {
          if ((h.flags & VnetHdr::kNeedsCsum) && !CompleteChecksum(pkt, h.csum_start, h.csum_offset)) continue;
          sizes[n++] = len;
          if (n == bufs.size()) return n;
          continue;
        }
        TcpSplit plan;
        if ((type != VnetHdr::kGsoTcp4 && type != VnetHdr::kGsoTcp6) || len > kBig ||
            !PlanSplit(pkt, h.gso_size, plan))
          continue;
        const size_t fit = std::min(plan.count, bufs.size() - n);
        bool room = true;
        for (size_t i = 1; i < fit; i++) room = room && bufs[n + i].size() - offset >= plan.header_len + plan.mss;
        if (!room) continue;  // cannot fit: dropped
        if (fit < plan.count) {
          if (!big_) big_.reset(new uint8_t[kBig]);
          split_len_ = SplitRest(pkt, plan, fit, big_.get(), split_);
          split_next_ = 0;
        }
        for (size_t i = fit; i-- > 1;) sizes[n + i] = WriteSegment(pkt, plan, i, bufs[n + i].data() + offset);
        sizes[n] = WriteSegment(pkt, plan, 0, pkt.data());
        n += fit;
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

  // Runs of one TCP flow go to the interface as one large segment it splits itself, gathered
  // from where the packets lie: the first, whose headers become the joined segment's, then
  // the payload of each later one.
  base::Result<size_t> WriteVnet(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<const bool> checked) {
    std::lock_guard g(write_mu_);
    const CoalescePlan plan = PlanCoalesce(bufs, offset, checked);
    for (const Run& run : plan.runs) {
      if (closed_) return base::Fail(ErrTunClosed);
      uint8_t hb[VnetHdr::kSize];
      VnetHdr h;
      const auto members = plan.members(run);
      gather_.assign(1, iovec{hb, sizeof hb});
      if (JoinHead(bufs, offset, members, h, checked)) {
        h.Put(hb);
        for (size_t k : members) {
          size_t skip = k == members[0] ? offset : offset + h.hdr_len;
          gather_.push_back({bufs[k].data() + skip, bufs[k].size() - skip});
        }
        if (auto st = WriteOne(gather_.data(), gather_.size()); !st) return base::Fail(st.error());
        continue;
      }
      VnetHdr{}.Put(hb);
      for (size_t k : members) {
        gather_.resize(2);
        gather_[1] = {bufs[k].data() + offset, bufs[k].size() - offset};
        if (auto st = WriteOne(gather_.data(), 2); !st) return base::Fail(st.error());
      }
    }
    return bufs.size();
  }

  base::Status WriteOne(const iovec* iov, size_t count) {
    ssize_t r = ::writev(fd_, iov, int(count));
    if (r < 0 && errno == EAGAIN) {
      pollfd p = {fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      r = ::writev(fd_, iov, int(count));
    }
    if (r < 0 && errno != EAGAIN && errno != ENOBUFS && errno != EINVAL) return base::Fail(OSError("write tun"));
    return {};
  }

  int fd_;
  std::string name_;
  std::atomic<int> mtu_;
  int wake_r_, wake_w_;
  std::atomic<bool> closed_{false};
  const bool vnet_;

  // The reader's: a large segment being split.
  std::unique_ptr<uint8_t[]> big_;
  size_t split_len_ = 0;
  TcpSplit split_;
  size_t split_next_ = 0;

  std::mutex write_mu_;  // the gather list of the segment being written
  std::vector<iovec> gather_;
};

}  // namespace

base::Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu, bool offload) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(OSError("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = OSError("create tun " + name);
    ::close(fd);
    return base::Fail(e);
  }
  // Large TCP segments with partial checksums from the stack; without them, plain packets.
  bool vnet = false;
  if (offload) {
    vnet = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
    if (!vnet) {
      ::close(fd);
      return CreateTun(name, mtu, false);
    }
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) < 0) {
    auto e = OSError("pipe");
    ::close(fd);
    return base::Fail(e);
  }
  auto tun = std::make_unique<LinuxTun>(fd, ifr.ifr_name, mtu, pipefd[0], pipefd[1], vnet);
  tun->SetMtu(mtu);
  // The kernel queues what the stack sends to us in front of our reads; its default of 500
  // packets overflows during bursts while our batches are being sealed and sent.
  if (int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); s >= 0) {
    ifreq q{};
    std::memcpy(q.ifr_name, ifr.ifr_name, IFNAMSIZ);
    q.ifr_qlen = kTxQueueLen;
    (void)::ioctl(s, SIOCSIFTXQLEN, &q);
    ::close(s);
  }
  return std::unique_ptr<Tun>(std::move(tun));
}

}  // namespace numir::awgdevice
