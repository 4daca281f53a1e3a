// In-memory TUN and UDP bind for running devices inside one test process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/awgdevice/bind.h"
#include "internal/awgdevice/device.h"
#include "internal/awgdevice/tun.h"
#include "internal/base/encoding.h"

namespace numir::awgdevice::testing {

// The errno a set request answers with: 0, or the refusal's OS code.
inline int64_t SetErrno(const base::Status& st) { return st ? 0 : base::OSCode(st.error()).value_or(-1); }

using Packet = std::vector<uint8_t>;

// What a queue feeding a device worker tells about work still to do.
class Tracked {
 public:
  virtual ~Tracked() = default;
  // Items ever pushed.
  virtual uint64_t Pushed() = 0;
  // Items queued plus the batch the consumer took last and has not come back after.
  virtual size_t Pending() = 0;
};

template <class T>
class Queue : public Tracked {
 public:
  void Push(T v) {
    {
      std::lock_guard g(mu_);
      q_.push_back(std::move(v));
      pushed_++;
    }
    cv_.notify_all();
  }
  // Waits up to timeout; nullopt on timeout or close.
  std::optional<T> Pop(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, timeout, [&] { return !q_.empty() || closed_; })) return std::nullopt;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // For a worker loop: calling again means it is done with the item it took before.
  std::optional<T> PopBlocking() {
    std::vector<T> v = PopSome(1);
    if (v.empty()) return std::nullopt;
    return std::move(v[0]);
  }
  // The same for up to max items at once: waits for the first, takes what else is queued.
  std::vector<T> PopSome(size_t max) {
    std::unique_lock g(mu_);
    in_hand_ = false;
    cv_.wait(g, [&] { return !q_.empty() || closed_; });
    std::vector<T> out;
    while (!q_.empty() && out.size() < max) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    in_hand_ = !out.empty();
    return out;
  }
  void Close() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Reopen() {
    std::lock_guard g(mu_);
    closed_ = false;
  }
  size_t Size() {
    std::lock_guard g(mu_);
    return q_.size();
  }
  uint64_t Pushed() override {
    std::lock_guard g(mu_);
    return pushed_;
  }
  size_t Pending() override {
    std::lock_guard g(mu_);
    return q_.size() + (in_hand_ ? 1 : 0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  bool in_hand_ = false;
  uint64_t pushed_ = 0;
};

// A device's batches in flight, as a queue with nothing ever pushed.
class InFlight : public Tracked {
 public:
  explicit InFlight(Device& d) : d_(d) {}
  uint64_t Pushed() override { return 0; }
  size_t Pending() override { return d_.InFlight(); }

 private:
  Device& d_;
};

// Waits until every queue is drained and its worker has come back for more, with nothing
// pushed meanwhile. A device reader submits what it took before it comes back, and a batch
// stays in flight until everything its packets cause is sent, so with the devices' InFlight
// among the queues no stage holds work at that point; with a manual clock and no timer
// thread nothing more happens until the test acts. False when the devices are still busy
// after the time-out.
inline bool WaitIdle(std::initializer_list<Tracked*> queues,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto pushed = [&] {
    uint64_t n = 0;
    for (auto* q : queues) n += q->Pushed();
    return n;
  };
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t before = pushed();
    bool idle = true;
    for (auto* q : queues) idle = idle && q->Pending() == 0;
    if (idle && pushed() == before) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// batch: how many packets one Read may return.
class MemTun : public Tun {
 public:
  explicit MemTun(int mtu = 1420, size_t batch = 1) : mtu_(mtu), batch_(batch) {}
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    auto ps = in.PopSome(std::min(bufs.size(), batch_));
    if (ps.empty()) return base::Fail(ErrTunClosed);
    for (size_t i = 0; i < ps.size(); i++) {
      size_t n = std::min(ps[i].size(), bufs[i].size() - offset);
      std::copy(ps[i].begin(), ps[i].begin() + n, bufs[i].begin() + offset);
      sizes[i] = n;
    }
    return ps.size();
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    for (auto b : bufs) out.Push(Packet(b.begin() + offset, b.end()));
    return bufs.size();
  }
  int Mtu() const override { return mtu_; }
  std::string Name() const override { return "mem0"; }
  size_t BatchSize() const override { return batch_; }
  base::Status Close() override {
    in.Close();
    return {};
  }
  void SetMtu(int mtu) override { mtu_ = mtu; }
  Queue<Packet> in, out;
  std::atomic<int> mtu_;
  const size_t batch_;
};

struct Wire {
  Endpoint from, to;
  Packet data;
};

// A switch joining in-memory binds by endpoint; each bind has a fixed loopback address.
class MemNet {
 public:
  class MemBind : public Bind {
   public:
    MemBind(MemNet* net, uint8_t host, size_t batch = 1) : net_(net), host_(host), batch_(batch) {}
    base::Result<uint16_t> Open(uint16_t port) override {
      if (port == 0) port = uint16_t(40000 + host_);
      q_.Reopen();
      self_ = Endpoint(base::IPAddr::From4({127, 0, 0, host_}), port);
      net_->Attach(self_, this);
      open_ = true;
      return port;
    }
    base::Status Close() override {
      if (open_) net_->Detach(self_);
      open_ = false;
      q_.Close();
      return {};
    }
    base::Status SetMark(uint32_t) override { return {}; }
    base::Result<size_t> Receive(std::span<Datagram> msgs) override {
      auto ws = q_.PopSome(std::min(msgs.size(), batch_));
      if (ws.empty()) return base::Fail(ErrBindClosed);
      for (size_t i = 0; i < ws.size(); i++) {
        size_t n = std::min(ws[i].data.size(), msgs[i].buf.size());
        std::copy(ws[i].data.begin(), ws[i].data.begin() + n, msgs[i].buf.begin());
        msgs[i].size = n;
        msgs[i].from = ws[i].from;
      }
      return ws.size();
    }
    base::Status Send(std::span<const base::ByteView> bufs, const Endpoint& to) override {
      for (auto b : bufs) net_->Deliver(Wire{self_, to, Packet(b.begin(), b.end())});
      return {};
    }
    base::Result<Endpoint> ParseEndpoint(std::string_view text) override { return base::ParseAddrPort(text); }
    size_t BatchSize() const override { return batch_; }
    Endpoint self() const { return self_; }
    Queue<Wire> q_;

   private:
    MemNet* net_;
    uint8_t host_;
    const size_t batch_;
    Endpoint self_;
    bool open_ = false;
  };

  std::shared_ptr<MemBind> NewBind(uint8_t host, size_t batch = 1) { return std::make_shared<MemBind>(this, host, batch); }

  // Observes (and may drop) every datagram; returns false to drop.
  std::function<bool(Wire&)> tap;

  void Attach(const Endpoint& e, MemBind* b) {
    std::lock_guard g(mu_);
    binds_[e.String()] = b;
  }
  void Detach(const Endpoint& e) {
    std::lock_guard g(mu_);
    binds_.erase(e.String());
  }
  void Deliver(Wire w) {
    std::function<bool(Wire&)> t;
    {
      std::lock_guard g(mu_);
      t = tap;
    }
    if (t && !t(w)) return;
    std::lock_guard g(mu_);
    auto it = binds_.find(w.to.String());
    if (it != binds_.end()) it->second->q_.Push(std::move(w));
  }

 private:
  std::mutex mu_;
  std::map<std::string, MemBind*> binds_;
};

// An IPv4/UDP packet from src to dst carrying payload (checksums left zero).
inline Packet Ipv4Udp(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t payload_len, uint8_t fill = 0xab) {
  Packet p(28 + payload_len, fill);
  p[0] = 0x45;
  p[1] = 0;
  size_t total = p.size();
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = 0x30;
  p[21] = 0x39;
  p[22] = 0x30;
  p[23] = 0x3a;
  p[24] = uint8_t((8 + payload_len) >> 8);
  p[25] = uint8_t(8 + payload_len);
  p[26] = p[27] = 0;
  return p;
}

inline std::string Hex(const Key& k) { return base::HexEncode(base::ByteView(k.data(), k.size())); }

inline Key KeyFromByte(uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

}  // namespace numir::awgdevice::testing
