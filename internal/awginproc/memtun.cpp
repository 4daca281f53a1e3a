// In-memory TUN devices: the probe engines' queues and the device that swallows everything.
#include <algorithm>
#include <cstring>

#include "internal/awginproc/awginproc.h"
#include "internal/base/os.h"

namespace numir::awginproc {

using base::Fail;
using base::Status;

MemTUN::MemTUN(std::string name, int64_t mtu, size_t queue)
    : name_(std::move(name)), mtu_(mtu), to_engine_(queue), from_engine_(queue) {
  (void)events_.TrySend(awgdevice::TunEvent::kUp);
}

MemTUN::~MemTUN() { (void)Close(); }

Status MemTUN::Inject(std::span<const uint8_t> packet) {
  if (closed_.load()) return Fail(base::ErrFileClosed);
  if (!to_engine_.TrySend(std::vector<uint8_t>(packet.begin(), packet.end()))) {
    if (closed_.load()) return Fail(base::ErrFileClosed);
    drops_out_.fetch_add(1);
    return Fail(ErrQueueFull);
  }
  return base::Ok();
}

base::Result<size_t> MemTUN::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  size_t offset) {
  if (closed_.load()) return Fail(base::ErrFileClosed);
  auto p = to_engine_.Receive(base::Background());
  // Close ends every wait; a packet still queued then is not delivered.
  if (!p || closed_.load()) return Fail(base::ErrFileClosed);
  if (bufs.empty()) return size_t(0);
  size_t room = bufs[0].size() > offset ? bufs[0].size() - offset : 0;
  size_t n = std::min(room, p->size());
  if (n) std::memcpy(bufs[0].data() + offset, p->data(), n);
  sizes[0] = n;
  return size_t(1);
}

base::Result<size_t> MemTUN::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  size_t n = 0;
  for (auto b : bufs) {
    if (b.size() <= offset) continue;
    if (closed_.load()) return Fail(base::ErrFileClosed);
    if (!from_engine_.TrySend(std::vector<uint8_t>(b.begin() + offset, b.end()))) {
      if (closed_.load()) return Fail(base::ErrFileClosed);
      drops_in_.fetch_add(1);
    }
    n++;
  }
  return n;
}

Status MemTUN::Close() {
  std::call_once(close_once_, [&] {
    closed_.store(true);
    to_engine_.Close();
    from_engine_.Close();
    events_.Close();
  });
  return base::Ok();
}

namespace {

class NullTUN : public awgdevice::Tun {
 public:
  NullTUN(std::string name, int64_t mtu) : name_(std::move(name)), mtu_(mtu) {
    (void)events_.TrySend(awgdevice::TunEvent::kUp);
  }
  ~NullTUN() override { (void)Close(); }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    closed_.Wait();
    return Fail(base::ErrFileClosed);
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  int Mtu() const override { return int(mtu_); }
  std::string Name() const override { return name_; }
  size_t BatchSize() const override { return 1; }
  base::Status Close() override {
    std::call_once(once_, [&] {
      closed_.Set();
      events_.Close();
    });
    return base::Ok();
  }
  awgdevice::TunEvents* Events() override { return &events_; }

 private:
  awgdevice::TunEvents events_{1};
  base::Event closed_;
  std::once_flag once_;
  const std::string name_;
  const int64_t mtu_;
};

}  // namespace

TunPtr NewNullTUN(std::string name, int64_t mtu) { return std::make_shared<NullTUN>(std::move(name), mtu); }

void Engine::UseNullTUN(int64_t mtu) {
  if (mtu <= 0) mtu = 1420;
  NewTUN = [this, mtu]() -> base::Result<TunPtr> { return NewNullTUN(Iface.empty() ? "null0" : Iface, mtu); };
}

void Engine::UseNamedTUN(std::string adapter, int64_t mtu) {
  NewTUN = [adapter = std::move(adapter), mtu]() { return TUNNamed(adapter, mtu); };
}

std::pair<std::shared_ptr<Engine>, std::shared_ptr<MemTUN>> NewMemEngine(const std::string& name, int64_t mtu,
                                                                         int64_t queue, const std::string& owner,
                                                                         LogFn log) {
  if (queue <= 0) queue = 32;
  if (mtu <= 0) mtu = 1380;
  auto tun = std::make_shared<MemTUN>(name.empty() ? "probe0" : name, mtu, size_t(queue));
  auto e = std::make_shared<Engine>();
  e->Iface = name;
  e->NewTUN = [tun]() -> base::Result<TunPtr> { return TunPtr(tun); };
  e->LogTo = std::move(log);
  e->Owner = owner;
  return {e, tun};
}

}  // namespace numir::awginproc
