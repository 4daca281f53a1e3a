// The standard bind: one dual-stack UDP socket from internal/base with batched I/O, and
// segmentation offload where the system has it: runs of equal-sized datagrams to one
// endpoint go to the system as one run, gathered from where they lie, and coalesced receives
// are split again.
#include <array>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/awgdevice/bind.h"
#include "internal/base/socket.h"

namespace numir::awgdevice {

namespace {

constexpr size_t kMaxBatch = 64;
// What one segmented send may carry: the system's limits are 64 segments and a UDP
// datagram's 64 KiB.
constexpr size_t kMaxSegments = 64;
static_assert(kMaxSegments <= base::kMaxUDPParts);
constexpr size_t kMaxSegmentedBytes = 65000;
// Coalesced receives land here before they are split into the caller's buffers.
constexpr size_t kGroBuffers = 8;
constexpr size_t kGroBufferSize = 65536;

// Splits runs of datagrams into groups the system can send as one: every datagram the
// size of the first, except that the last may be shorter. Calls emit(first, count).
template <class F>
void Groups(std::span<const base::ByteView> bufs, F emit) {
  size_t i = 0;
  while (i < bufs.size()) {
    size_t seg = bufs[i].size(), total = seg, j = i + 1;
    while (j < bufs.size() && j - i < kMaxSegments && total + bufs[j].size() <= kMaxSegmentedBytes &&
           bufs[j].size() <= seg && bufs[j].size() > 0) {
      total += bufs[j].size();
      j++;
      if (bufs[j - 1].size() < seg) break;  // a shorter one ends the group
    }
    emit(i, j - i);
    i = j;
  }
}

class StdBind : public Bind {
 public:
  base::Result<uint16_t> Open(uint16_t port) override {
    std::lock_guard g(mu_);
    if (sock_.IsValid()) return base::Fail(base::ErrAddrInUse);
    base::SocketOptions opts;
    opts.recv_buffer = 7 << 20;
    opts.send_buffer = 7 << 20;
    opts.mark = mark_;
    auto s = base::ListenUDP("udp", ":" + std::to_string(port), opts);
    if (!s) return base::Fail(s.error());
    sock_ = std::move(*s);
    auto off = sock_.EnableOffload();
    gso_ = off.send;
    gro_ = off.receive;
    {
      std::lock_guard rg(recv_mu_);
      pending_.clear();
      pending_next_ = 0;
    }
    return sock_.LocalAddr().Port();
  }
  base::Status Close() override {
    std::lock_guard g(mu_);
    if (!sock_.IsValid()) return {};
    auto st = sock_.Close();
    sock_ = base::UDPSocket();
    return st;
  }
  base::Status SetMark(uint32_t mark) override {
    std::lock_guard g(mu_);
    mark_ = mark;
    if (!sock_.IsValid()) return {};
    return sock_.SetMark(mark);
  }
  base::Result<size_t> Receive(std::span<Datagram> msgs) override {
    base::UDPSocket s;
    bool gro;
    {
      std::lock_guard g(mu_);
      s = sock_;
      gro = gro_;
    }
    if (!s.IsValid()) return base::Fail(ErrBindClosed);
    if (gro) return ReceiveCoalesced(s, msgs);
    // Per call, not thread_local: mingw's thread-exit destructors of thread_local objects
    // free storage twice under static linking.
    std::array<base::UDPMessage, kMaxBatch> m;
    const size_t want = std::min(msgs.size(), m.size());
    for (size_t i = 0; i < want; i++) m[i].buf = msgs[i].buf;
    auto n = s.RecvMany(std::span<base::UDPMessage>(m.data(), want));
    if (!n) return base::Fail(n.error());
    for (size_t i = 0; i < *n; i++) {
      msgs[i].size = m[i].n;
      msgs[i].from = Endpoint(m[i].addr.Addr().Unmap(), m[i].addr.Port());
    }
    return *n;
  }
  base::Status Send(std::span<const base::ByteView> bufs, const Endpoint& to) override {
    base::UDPSocket s;
    {
      std::lock_guard g(mu_);
      s = sock_;
    }
    if (!s.IsValid()) return base::Fail(ErrBindClosed);
    if (gso_.load(std::memory_order_relaxed) && bufs.size() > 1) {
      auto st = SendSegmented(s, bufs, to);
      // When the path refused segmentation, send one datagram per buffer instead (a few
      // may go twice; receivers drop replays).
      if (st || gso_.load()) return st;
    }
    std::array<base::UDPMessage, kMaxBatch> m;
    for (size_t start = 0; start < bufs.size(); start += m.size()) {
      const size_t count = std::min(m.size(), bufs.size() - start);
      for (size_t i = 0; i < count; i++) {
        const auto& b = bufs[start + i];
        m[i].buf = std::span<uint8_t>(const_cast<uint8_t*>(b.data()), b.size());
        m[i].n = b.size();
        m[i].addr = to;
      }
      auto n = s.SendMany(std::span<const base::UDPMessage>(m.data(), count));
      if (!n) return base::Fail(n.error());
    }
    return {};
  }
  base::Result<Endpoint> ParseEndpoint(std::string_view text) override {
    auto ap = base::ParseAddrPort(text);
    if (!ap) return base::Fail(ap.error());
    return Endpoint(ap->Addr().Unmap(), ap->Port());
  }
  size_t BatchSize() const override { return kMaxBatch; }
  // One dual-stack socket serves both families.
  bool Descriptors(int64_t& v4, int64_t& v6) override {
#ifdef _WIN32
    return false;  // the Windows bind does not name its sockets
#else
    std::lock_guard g(mu_);
    v4 = v6 = -1;
    if (!sock_.IsValid()) return true;
    (void)sock_.Control([&](base::NativeSocket h) -> base::Status {
      v4 = v6 = int64_t(h);
      return {};
    });
    return true;
#endif
  }

 private:
  // Sends each group of datagrams as one run the system gathers from the datagrams where they
  // lie (no copy), the groups in one call per kMaxBatch.
  base::Status SendSegmented(base::UDPSocket& s, std::span<const base::ByteView> bufs, const Endpoint& to) {
    std::array<base::UDPMessage, kMaxBatch> m;
    size_t nm = 0;
    base::Status st;
    auto flush = [&] {
      if (nm == 0 || !st) return;
      auto n = s.SendMany(std::span<const base::UDPMessage>(m.data(), nm));
      nm = 0;
      if (!n) {
        // EIO: the route's device cannot checksum segments; stop asking.
        if (base::OSCode(n.error()).value_or(0) == EIO) gso_ = false;
        st = base::Fail(n.error());
      }
    };
    Groups(bufs, [&](size_t first, size_t count) {
      if (nm == m.size()) flush();
      base::UDPMessage& msg = m[nm++];
      msg = base::UDPMessage{};
      msg.parts = bufs.subspan(first, count);
      for (auto b : msg.parts) msg.n += b.size();
      msg.addr = to;
      msg.segment = count > 1 ? bufs[first].size() : 0;
    });
    flush();
    return st;
  }

  // Receives coalesced datagrams where they can stay: into the callers' rooms when these
  // hold a whole coalesced receive, each datagram then pointed at where it lies (the device
  // opens it there). Otherwise, and for what does not fit in msgs, into the coalescing
  // buffers, from which they are copied into the caller's rooms, now or on the next call.
  base::Result<size_t> ReceiveCoalesced(base::UDPSocket& s, std::span<Datagram> msgs) {
    std::lock_guard rg(recv_mu_);
    if (!gro_storage_) {
      gro_storage_.reset(new uint8_t[kGroBuffers * kGroBufferSize]);
      // The system coalesces at most 64 datagrams into one buffer.
      pending_.reserve(kGroBuffers * kMaxSegments);
    }
    size_t out = takePending(msgs, 0);
    if (out > 0) return out;
    pending_.clear();
    pending_next_ = 0;
    // In place, about twice as many receives as the rooms would hold whole at the largest
    // count of datagrams one receive brought last time: a fuller batch pays for copying aside
    // what does not fit.
    bool in_place = true;
    for (const auto& d : msgs) in_place = in_place && d.buf.size() >= kGroBufferSize;
    size_t want = std::min(kGroBuffers, msgs.size());
    if (in_place) want = std::clamp(2 * msgs.size() / std::max<size_t>(1, last_count_), size_t(1), want);
    std::array<base::UDPMessage, kGroBuffers> m;
    for (size_t i = 0; i < want; i++)
      m[i].buf = in_place ? std::span<uint8_t>(msgs[i].buf.data(), kGroBufferSize)
                          : std::span<uint8_t>(gro_storage_.get() + i * kGroBufferSize, kGroBufferSize);
    auto n = s.RecvMany(std::span<base::UDPMessage>(m.data(), want));
    if (!n) return base::Fail(n.error());
    // What lies in the callers' rooms and does not fit in msgs goes to the coalescing
    // buffers, which are free: nothing is pending.
    size_t spill = 0;
    last_count_ = 1;
    for (size_t i = 0; i < *n; i++) {
      Endpoint from(m[i].addr.Addr().Unmap(), m[i].addr.Port());
      const size_t seg = m[i].segment ? m[i].segment : m[i].n;
      const size_t count = m[i].n == 0 ? 1 : (m[i].n + seg - 1) / seg;
      last_count_ = std::max(last_count_, count);
      for (size_t k = 0; k < count; k++) {
        const size_t off = k * seg, len = std::min(seg, m[i].n - off);
        uint8_t* at = m[i].buf.data() + off;
        if (!in_place) {
          pending_.push_back(Piece{at, len, from});
        } else if (out < msgs.size()) {
          msgs[out].buf = std::span<uint8_t>(at, m[i].buf.size() - off);
          msgs[out].size = len;
          msgs[out].from = from;
          out++;
        } else {
          uint8_t* keep = gro_storage_.get() + spill;
          std::memcpy(keep, at, len);
          spill += len;
          pending_.push_back(Piece{keep, len, from});
        }
      }
    }
    return takePending(msgs, out);
  }

  // Copies pending datagrams into the rooms from msgs[out] on; recv_mu_ is held.
  size_t takePending(std::span<Datagram> msgs, size_t out) {
    while (out < msgs.size() && pending_next_ < pending_.size()) {
      const Piece& p = pending_[pending_next_++];
      size_t len = std::min(p.size, msgs[out].buf.size());
      std::memcpy(msgs[out].buf.data(), p.data, len);
      msgs[out].size = len;
      msgs[out].from = p.from;
      out++;
    }
    return out;
  }

  std::mutex mu_;  // the socket and its settings
  base::UDPSocket sock_;
  uint32_t mark_ = 0;
  bool gro_ = false;
  std::atomic<bool> gso_{false};

  struct Piece {
    const uint8_t* data;
    size_t size;
    Endpoint from;
  };
  std::mutex recv_mu_;  // the coalescing buffers and what is left in them
  std::unique_ptr<uint8_t[]> gro_storage_;
  std::vector<Piece> pending_;
  size_t pending_next_ = 0;
  size_t last_count_ = 1;  // the most datagrams one coalesced receive brought last time
};

}  // namespace

std::unique_ptr<Bind> NewStdBind() { return std::make_unique<StdBind>(); }

}  // namespace numir::awgdevice
