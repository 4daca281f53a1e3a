// Lifecycle of the device: construction, up, close, rebinding the UDP port.
#include "internal/awgdevice/device.h"

#include <algorithm>

#include "internal/awgdevice/internal.h"
#include "internal/base/cpus.h"

namespace numir::awgdevice {

using base::ByteView;
using base::Fail;
using base::Status;

// Both directions carry a TCP flow (its data one way, its acknowledgements the other), so
// their threads share the cores: with more busy threads than cores, a thread put aside while
// it reads or emits holds up its whole direction (on four cores, three or four threads a
// direction carried about two thirds of what two did). Two a direction still overlap one's
// read with another's sealing on two and three cores.
size_t DefaultWorkers(size_t cores) { return cores <= 1 ? 1 : std::max<size_t>(2, cores / 2); }

Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions opts)
    : tun_(std::move(tun)), bind_(std::move(bind)), opts_(std::move(opts)) {
  if (opts_.clock == nullptr) opts_.clock = &base::SystemClock();
  obf_.store(std::make_shared<const Obfuscation>());
  timers_.store(std::make_shared<const TimerConfig>(opts_.timers));
  base_mtu_ = tun_ ? tun_->Mtu() : 1420;
  joins_ = tun_ && tun_->JoinsSegments();
  size_t n = opts_.workers < 0 ? DefaultWorkers(base::UsableCores()) : size_t(opts_.workers);
  workers_ = n <= 1 ? 0 : n;
  // Enough batches that one thread keeps reading while every other holds one and one is
  // being sent or written.
  size_t depth = 2 * workers_ + 2;
  send_pool_ = std::make_unique<OrderedPool<SendBatch>>(
      workers_, depth, [] { return std::make_unique<SendBatch>(); },
      [this](SendBatch& b, std::stop_token st) { return FillSend(b, st); },
      [this](SendBatch& b, size_t w) { SealBatch(b, w); }, [this](SendBatch& b) { SendBatchOut(b); });
  recv_pool_ = std::make_unique<OrderedPool<RecvBatch>>(
      workers_, depth, [] { return std::make_unique<RecvBatch>(); },
      [this](RecvBatch& b, std::stop_token st) { return FillRecv(b, st); },
      [this](RecvBatch& b, size_t w) { OpenBatch(b, w); }, [this](RecvBatch& b) { DeliverBatch(b); });
}

size_t Device::InFlight() const { return send_pool_->InFlight() + recv_pool_->InFlight(); }

Device::~Device() { Close(); }

void Device::LogV(const std::string& s) const {
  if (opts_.log.verbose) opts_.log.verbose(s);
}
void Device::LogE(const std::string& s) const {
  if (opts_.log.error) opts_.log.error(s);
}

Status Device::Up() {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrBindClosed);
  if (up_) return {};
  auto port = bind_->Open(listen_port_);
  if (!port) return Fail(port.error());
  bound_port_ = *port;
  if (fwmark_ != 0) (void)bind_->SetMark(fwmark_);
  up_ = true;
  send_pool_->Start();
  recv_pool_->Start();
  if (opts_.timer_thread) timer_thread_ = std::jthread([this] { TimerLoop(); });
  LogV("Interface up");
  return {};
}

void Device::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    up_ = false;
  }
  // Asked first, so that the reads the closes below end are not taken for failures.
  send_pool_->RequestStop();
  recv_pool_->RequestStop();
  {
    std::lock_guard g(timer_wake_mu_);
    timer_stop_ = true;
  }
  timer_wake_.notify_all();
  (void)bind_->Close();
  bound_port_ = 0;
  if (tun_) (void)tun_->Close();
  if (timer_thread_.joinable()) timer_thread_.join();
  send_pool_->Stop();
  recv_pool_->Stop();
  std::unique_lock pl(peers_mu_);
  for (auto& [k, p] : peers_) {
    std::lock_guard g(p->mu);
    ClearPeerSessions(*p);
    p->staged.clear();
  }
  LogV("Device closed");
}

Status Device::Rebind(uint16_t port) {
  // mu_ held.
  StopReceiver();
  auto got = bind_->Open(port);
  if (!got) return Fail(got.error());
  bound_port_ = *got;
  if (fwmark_ != 0) (void)bind_->SetMark(fwmark_);
  return StartReceiver();
}

void Device::StopReceiver() {
  recv_pool_->RequestStop();
  (void)bind_->Close();
  bound_port_ = 0;
  recv_pool_->Stop();
}

Status Device::StartReceiver() {
  recv_pool_->Start();
  return {};
}

Key Device::NextEphemeral(const Key*& out) {
  std::lock_guard g(eph_mu_);
  if (eph_next_ < opts_.test_ephemerals.size()) {
    out = &opts_.test_ephemerals[eph_next_++];
    return *out;
  }
  out = nullptr;
  return {};
}

std::shared_ptr<Peer> Device::LookupPeer(const Key& pub) {
  std::shared_lock g(peers_mu_);
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second;
}


}  // namespace numir::awgdevice
