// The standard bind: one dual-stack UDP socket from internal/base with batched I/O.
#include <array>
#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/awgdevice/bind.h"
#include "internal/base/socket.h"

namespace numir::awgdevice {

namespace {

constexpr size_t kMaxBatch = 64;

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
    {
      std::lock_guard g(mu_);
      s = sock_;
    }
    if (!s.IsValid()) return base::Fail(ErrBindClosed);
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
  std::mutex mu_;
  base::UDPSocket sock_;
  uint32_t mark_ = 0;
};

}  // namespace

std::unique_ptr<Bind> NewStdBind() { return std::make_unique<StdBind>(); }

}  // namespace numir::awgdevice
