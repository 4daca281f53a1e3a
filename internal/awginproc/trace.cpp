// The wire trace, the sealed bind and the loop watch.
#include <chrono>

#include "internal/awginproc/internal.h"
#include "internal/base/format.h"

namespace numir::awginproc {

using base::Fail;
using base::Status;

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- wire trace ----

double WireTrace::SinceOpen() const {
  int64_t at = open_at_.load();
  if (at == 0) return -1;
  return double(WallNanos() - at) / 1e6;
}

void WireTrace::Opened(uint16_t port, int64_t v4, int64_t v6, bool protected_) {
  uint32_t n = opens_.fetch_add(1) + 1;
  open_at_.store(WallNanos());
  sent_.store(0);
  Emit(base::Sprintf("engine trace: socket %d opened on port %d (IPv4 descriptor %d, IPv6 descriptor %d), %s", n, port,
                     v4, v6,
                     protected_ ? "protected by the engine"
                                : "not protected by the engine: the caller must protect it before it sends"));
}

void WireTrace::Sending(std::span<const base::ByteView> bufs, const awgdevice::Endpoint& to, const Status& result) {
  uint32_t n = sent_.fetch_add(1) + 1;
  if (n > 4) return;
  std::string sizes;
  for (size_t i = 0; i < bufs.size(); i++) {
    if (i) sizes += ",";
    sizes += std::to_string(bufs[i].size());
  }
  std::string dst = to.IsValid() ? to.String() : "?";
  std::string res = result ? "ok" : result.error().message();
  Emit(base::Sprintf("engine trace: send %d on socket %d, +%.1fms after it opened: %d datagrams of [%s] bytes to %s: %s",
                     n, opens_.load(), SinceOpen(), bufs.size(), sizes, dst, res));
}

void WireTrace::Handshake(const std::string& line) {
  if (line.starts_with("Routine:") || line.find("andshake") == std::string::npos) return;
  Emit("engine trace: " + line);
}

void WireTrace::Looped(uint16_t port, const std::string& dst, uint16_t dport, size_t len) {
  uint64_t n = loops_.fetch_add(1) + 1;
  if (n > 4) return;
  Emit(base::Sprintf(
      "engine trace: the engine's own datagram %d (from port %d to %s:%d, %d bytes) came back in through its own "
      "adapter +%.1fms after socket %d opened: it was routed into the tunnel, not onto the network",
      n, port, dst, dport, len, SinceOpen(), opens_.load()));
}

// ---- sealed bind ----

void SealedBind::Seal() {
  bool was = false;
  if (sealed_.compare_exchange_strong(was, true)) seal_at_.store(WallNanos());
  // A send that saw the bind open before the flag flipped may still be in the inner bind;
  // wait it out so nothing leaves after the seal. The last one out wakes us (LeaveSend).
  std::unique_lock g(seal_mu_);
  seal_cv_.wait(g, [&] { return in_flight_.load() == 0; });
}

void SealedBind::LeaveSend() {
  // Only once sealed can anyone be waiting; the flag was set before the waiter looked at the
  // count, so a send that sees it clear here was already counted out when the waiter looked.
  if (in_flight_.fetch_sub(1) == 1 && sealed_.load()) {
    std::lock_guard g(seal_mu_);
    seal_cv_.notify_all();
  }
}

std::tuple<uint64_t, uint64_t, base::Time> SealedBind::Stats() const {
  int64_t at = seal_at_.load();
  return {sends_.load(), refused_.load(), at ? base::Time::FromUnixNano(at) : base::Time()};
}

std::tuple<int64_t, int64_t, bool> SealedBind::Peek() {
  int64_t v4 = -1, v6 = -1;
  if (!inner_->Descriptors(v4, v6)) return {-1, -1, false};
  return {v4 < 0 ? -1 : v4, v6 < 0 ? -1 : v6, true};
}

bool SealedBind::Descriptors(int64_t& v4, int64_t& v6) {
  auto [a, b, ok] = Peek();
  v4 = a;
  v6 = b;
  return ok;
}

base::Result<uint16_t> SealedBind::Open(uint16_t port) {
  if (sealed_.load()) return Fail(ErrSealed);
  auto got = inner_->Open(port);
  if (!got) return got;
  if (protect_) {
    auto [v4, v6, ok] = Peek();
    if (!ok) {
      (void)inner_->Close();
      return Fail(base::Errorf("%w: this bind cannot name its descriptors", ErrProtectRefused));
    }
    int64_t fds[2] = {v4, v6};
    for (int i = 0; i < 2; i++) {
      // One dual-stack socket serves both families: protect it once.
      if (fds[i] < 0 || (i == 1 && fds[1] == fds[0])) continue;
      if (auto st = protect_(fds[i]); !st) {
        (void)inner_->Close();
        return Fail(base::Errorf("%w: fd %d: %v", ErrProtectRefused, fds[i], st.error()));
      }
      protected_.fetch_add(1);
    }
    port_.store(*got);
    if (trace_) trace_->Opened(*got, v4, v6, true);
  } else {
    port_.store(*got);
    if (trace_) {
      auto [v4, v6, ok] = Peek();
      trace_->Opened(*got, v4, v6, false);
    }
  }
  return got;
}

Status SealedBind::Close() {
  port_.store(0);
  return inner_->Close();
}

Status SealedBind::SetMark(uint32_t mark) {
  if (sealed_.load()) return Fail(ErrSealed);
  return inner_->SetMark(mark);
}

Status SealedBind::Send(std::span<const base::ByteView> bufs, const awgdevice::Endpoint& to) {
  in_flight_.fetch_add(1);
  if (sealed_.load()) {
    refused_.fetch_add(1);
    LeaveSend();
    return Fail(ErrSealed);
  }
  Status st = inner_->Send(bufs, to);
  // Counted before leaving, so that the stop that waited for this send reads it.
  if (st) sends_.fetch_add(1);
  LeaveSend();
  if (trace_) trace_->Sending(bufs, to, st);
  return st;
}

// ---- loop watch ----

base::Result<size_t> LoopWatch::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                     size_t offset) {
  auto n = inner_->Read(bufs, sizes, offset);
  if (n) {
    for (size_t i = 0; i < *n; i++) {
      if (sizes[i] > 0) Inspect(std::span<const uint8_t>(bufs[i].data() + offset, sizes[i]));
    }
  }
  return n;
}

void LoopWatch::Inspect(std::span<const uint8_t> p) {
  auto b = std::atomic_load(&bind_);
  uint16_t port = b ? b->BoundPort() : 0;
  if (port == 0 || p.empty()) return;
  size_t udp = 0;
  std::string dst;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20 || p[9] != 17) return;
      size_t ihl = size_t(p[0] & 0x0f) * 4;
      if (p.size() < ihl + 8) return;
      dst = base::Sprintf("%d.%d.%d.%d", p[16], p[17], p[18], p[19]);
      udp = ihl;
      break;
    }
    case 6:
      if (p.size() < 48 || p[6] != 17) return;
      udp = 40;
      dst = "[v6]";
      break;
    default:
      return;
  }
  uint16_t sport = uint16_t(p[udp] << 8 | p[udp + 1]);
  if (sport != port) return;
  uint16_t dport = uint16_t(p[udp + 2] << 8 | p[udp + 3]);
  trace_->Looped(port, dst, dport, p.size());
}

}  // namespace numir::awginproc
