// Once a session runs, the data path allocates nothing per packet: two devices over loopback
// UDP through the standard bind, with TUN devices that hand out and take packets from
// fixed storage, so that every allocation counted is the device's or the bind's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "internal/awgdevice/device.h"
#include "internal/awgdevice/testutil_test.h"

namespace numir::awgdevice {
namespace steady_alloc_test {

// Allocations made by operator new on any thread while counting is on.
std::atomic<bool> counting{false};
std::atomic<int64_t> allocations{0};

// Hands out copies of one packet, as many as it has been given.
class SourceTun : public Tun {
 public:
  explicit SourceTun(std::vector<uint8_t> pkt) : pkt_(std::move(pkt)) {}
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return closed_ || budget_ > 0; });
    if (closed_) return base::Fail(ErrTunClosed);
    size_t n = std::min(bufs.size(), budget_);
    for (size_t i = 0; i < n; i++) {
      std::memcpy(bufs[i].data() + offset, pkt_.data(), pkt_.size());
      sizes[i] = pkt_.size();
    }
    budget_ -= n;
    return n;
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  int Mtu() const override { return 1420; }
  std::string Name() const override { return "src"; }
  size_t BatchSize() const override { return 64; }
  base::Status Close() override {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  void Give(size_t n) {
    {
      std::lock_guard g(mu_);
      budget_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::vector<uint8_t> pkt_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t budget_ = 0;
  bool closed_ = false;
};

// Counts what the device writes.
class SinkTun : public Tun {
 public:
  base::Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return closed_; });
    return base::Fail(ErrTunClosed);
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    {
      std::lock_guard g(mu_);
      packets_ += bufs.size();
    }
    cv_.notify_all();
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
  // Waits until at least n packets were written; false after the time-out.
  bool WaitFor(size_t n) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(2), [&] { return packets_ >= n; });
  }
  size_t Packets() {
    std::lock_guard g(mu_);
    return packets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t packets_ = 0;
  bool closed_ = false;
};

std::vector<uint8_t> Udp4(size_t size) {
  std::vector<uint8_t> p(size, 0xab);
  p[0] = 0x45;
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 99, 0, 1}, dst[4] = {10, 99, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

TEST(SteadyState, DataPathAllocatesNothingPerPacket) {
  struct Case {
    int workers;
    size_t size;
  } cases[] = {{1, 1420}, {1, 60}, {4, 1420}, {4, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "workers " << c.workers << ", " << c.size << " bytes");
    auto src = std::make_shared<SourceTun>(Udp4(c.size));
    auto sink = std::make_shared<SinkTun>();
    DeviceOptions o;
    o.workers = c.workers;
    // Timer ticks are not per packet; the session stays fresh for the test's few seconds.
    o.timer_thread = false;
    Device a(src, std::shared_ptr<Bind>(NewStdBind()), o);
    Device b(sink, std::shared_ptr<Bind>(NewStdBind()), o);
    auto ka = base::X25519GenerateKey(), kb = base::X25519GenerateKey();
    ASSERT_EQ(testing::SetErrno(b.IpcSet("private_key=" + testing::Hex(kb.private_key) + "\nlisten_port=0\npublic_key=" +
                                         testing::Hex(ka.public_key) + "\nallowed_ip=10.99.0.1/32\n")),
              0);
    ASSERT_TRUE(b.Up());
    ASSERT_EQ(testing::SetErrno(a.IpcSet("private_key=" + testing::Hex(ka.private_key) + "\npublic_key=" +
                                         testing::Hex(kb.public_key) + "\nallowed_ip=10.99.0.2/32\nendpoint=127.0.0.1:" +
                                         std::to_string(b.ListenPort()) + "\n")),
              0);
    ASSERT_TRUE(a.Up());
    // The first packets wait for the handshake; then every buffer the path keeps is made
    // and grown by a warm-up of the same shape as the measured run.
    size_t given = 0;
    auto burst = [&](size_t n) {
      src->Give(n);
      given += n;
      // Loopback may drop a datagram under load; the count stops short, the test goes on.
      (void)sink->WaitFor(given);
    };
    for (int i = 0; i < 20; i++) burst(100);
    ASSERT_GT(sink->Packets(), 0u) << "no packet crossed";
    size_t before = sink->Packets();
    allocations = 0;
    counting = true;
    for (int i = 0; i < 40; i++) burst(100);
    counting = false;
    size_t carried = sink->Packets() - before;
    EXPECT_GT(carried, 3000u);
    EXPECT_EQ(allocations.load(), 0) << "over " << carried << " packets";
    a.Close();
    b.Close();
  }
}

}  // namespace steady_alloc_test
}  // namespace numir::awgdevice

void* operator new(std::size_t n) {
  if (numir::awgdevice::steady_alloc_test::counting.load(std::memory_order_relaxed))
    numir::awgdevice::steady_alloc_test::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
