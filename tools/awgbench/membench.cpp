// membench [seconds] [workers] [packet bytes]: two devices joined through loopback UDP
// sockets, packets injected into the first through a memory TUN as fast as it reads and
// counted where the second writes them. No kernel TUN: this is the data path the Windows
// build runs behind Wintun's rings. Prints the delivered rate, the cores the process used
// meanwhile and the rate per core used (the figure to compare on a shared machine, where a
// pinned core is not always ours), and the process's RSS idle and at its peak.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "internal/awgdevice/device.h"
#include "internal/base/encoding.h"
#include "internal/base/sync.h"

using namespace numir;

namespace {

// Hands out copies of one packet as fast as the device reads.
class SourceTun : public awgdevice::Tun {
 public:
  explicit SourceTun(std::vector<uint8_t> pkt) : pkt_(std::move(pkt)) {}
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    while (!running_ && !closed_) std::this_thread::yield();
    if (closed_) return base::Fail(awgdevice::ErrTunClosed);
    for (size_t i = 0; i < bufs.size(); i++) {
      std::memcpy(bufs[i].data() + offset, pkt_.data(), pkt_.size());
      sizes[i] = pkt_.size();
    }
    return bufs.size();
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  int Mtu() const override { return 1420; }
  std::string Name() const override { return "src"; }
  size_t BatchSize() const override { return 64; }
  base::Status Close() override {
    closed_ = true;
    return {};
  }
  std::atomic<bool> running_{false}, closed_{false};

 private:
  std::vector<uint8_t> pkt_;
};

// Counts what the device writes; reads nothing until closed.
class SinkTun : public awgdevice::Tun {
 public:
  base::Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return closed_; });
    return base::Fail(awgdevice::ErrTunClosed);
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    uint64_t b = 0;
    for (auto s : bufs) b += s.size() - offset;
    bytes_ += b;
    packets_ += bufs.size();
    return bufs.size();
  }
  int Mtu() const override { return 1420; }
  std::string Name() const override { return "sink"; }
  size_t BatchSize() const override { return 64; }
  base::Status Close() override {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  std::atomic<uint64_t> bytes_{0}, packets_{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long StatusKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

std::string Hex(const base::X25519Key& k) { return base::HexEncode(base::ByteView(k.data(), k.size())); }

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  int workers = argc > 2 ? std::atoi(argv[2]) : -1;
  size_t size = argc > 3 ? size_t(std::atoi(argv[3])) : 1420;
  std::vector<uint8_t> pkt(size, 0xab);
  pkt[0] = 0x45;
  pkt[2] = uint8_t(size >> 8);
  pkt[3] = uint8_t(size);
  pkt[8] = 64;
  pkt[9] = 17;
  const uint8_t src[4] = {10, 99, 0, 1}, dst[4] = {10, 99, 0, 2};
  std::memcpy(&pkt[12], src, 4);
  std::memcpy(&pkt[16], dst, 4);

  auto ta = std::make_shared<SourceTun>(pkt);
  auto tb = std::make_shared<SinkTun>();
  awgdevice::DeviceOptions o;
  o.workers = workers;
  o.log.error = [](const std::string& s) { std::fprintf(stderr, "membench: %s\n", s.c_str()); };
  awgdevice::Device a(ta, std::shared_ptr<awgdevice::Bind>(awgdevice::NewStdBind()), o);
  awgdevice::Device b(tb, std::shared_ptr<awgdevice::Bind>(awgdevice::NewStdBind()), o);
  auto ka = base::X25519GenerateKey(), kb = base::X25519GenerateKey();
  if (!b.IpcSet("private_key=" + Hex(kb.private_key) + "\nlisten_port=0\npublic_key=" + Hex(ka.public_key) +
                "\nallowed_ip=10.99.0.1/32\n") ||
      !b.Up()) {
    std::fprintf(stderr, "membench: device b failed\n");
    return 1;
  }
  if (!a.IpcSet("private_key=" + Hex(ka.private_key) + "\npublic_key=" + Hex(kb.public_key) +
                "\nallowed_ip=10.99.0.2/32\nendpoint=127.0.0.1:" + std::to_string(b.ListenPort()) + "\n") ||
      !a.Up()) {
    std::fprintf(stderr, "membench: device a failed\n");
    return 1;
  }
  auto& clock = base::SystemClock();
  long idle_rss = StatusKb("VmRSS:");
  ta->running_ = true;
  // The first packets wait for the handshake; measure from the first delivered one.
  auto give_up = clock.Monotonic().ns + 5 * awgdevice::kSecond;
  while (tb->packets_ == 0 && clock.Monotonic().ns < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (tb->packets_ == 0) {
    std::fprintf(stderr, "membench: no packet arrived\n");
    return 1;
  }
  uint64_t b0 = tb->bytes_, p0 = tb->packets_;
  int64_t t0 = clock.Monotonic().ns;
  double c0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
  uint64_t b1 = tb->bytes_, p1 = tb->packets_;
  int64_t t1 = clock.Monotonic().ns;
  double c1 = CpuSeconds();
  long load_rss = StatusKb("VmRSS:");
  ta->running_ = false;
  a.Close();
  b.Close();
  double secs = double(t1 - t0) / 1e9;
  double gbps = double(b1 - b0) * 8 / secs / 1e9, cores = (c1 - c0) / secs;
  std::printf(
      "membench workers=%zu gbps=%.3f pps=%.0f cores=%.2f gbps_per_core=%.3f idle_rss_kb=%ld load_rss_kb=%ld "
      "peak_rss_kb=%ld\n",
      a.Workers(), gbps, double(p1 - p0) / secs, cores, cores > 0 ? gbps / cores : 0.0, idle_rss, load_rss,
      StatusKb("VmHWM:"));
  return 0;
}
