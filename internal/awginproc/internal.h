// The engine's own layers between the device, its TUN device and its bind.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/awginproc/awginproc.h"
#include "internal/base/socket.h"

namespace numir::awginproc {

int64_t WallNanos();

// The public keys (hexadecimal) of the peers in a get answer that have no handshake yet.
std::vector<std::string> UnhandshakenPeersForTest(std::string_view text);

// Logs the first socket opens and sends of an engine and its routing loops ("engine trace: ...").
class WireTrace {
 public:
  explicit WireTrace(LogFn log) : log_(std::move(log)) {}
  void Opened(uint16_t port, int64_t v4, int64_t v6, bool protected_);
  void Sending(std::span<const base::ByteView> bufs, const awgdevice::Endpoint& to, const base::Status& result);
  // The device's verbose printer while tracing: handshake lines only.
  void Handshake(const std::string& line);
  // Milliseconds since the last open; -1 when never opened.
  double SinceOpen() const;
  void Looped(uint16_t port, const std::string& dst, uint16_t dport, size_t len);
  uint64_t Loops() const { return loops_.load(); }
  uint32_t Opens() const { return opens_.load(); }

 private:
  void Emit(const std::string& line) const {
    if (log_) log_(line);
  }
  LogFn log_;
  std::atomic<uint32_t> opens_{0};
  std::atomic<int64_t> open_at_{0};
  std::atomic<uint32_t> sent_{0};
  std::atomic<uint64_t> loops_{0};
};

// The device's bind over the standard UDP bind; once sealed nothing leaves its socket.
class SealedBind : public awgdevice::Bind {
 public:
  SealedBind(std::unique_ptr<awgdevice::Bind> inner, std::function<base::Status(int64_t)> protect,
             std::shared_ptr<WireTrace> trace)
      : inner_(std::move(inner)), protect_(std::move(protect)), trace_(std::move(trace)) {}

  // Returns once no send that passed the check is still under way; it sleeps until the last
  // of them leaves the inner bind.
  void Seal();
  bool IsSealed() const { return sealed_.load(); }
  uint16_t BoundPort() const { return sealed_.load() ? 0 : port_.load(); }
  // (sends, refused, sealing time or zero).
  std::tuple<uint64_t, uint64_t, base::Time> Stats() const;
  uint64_t Protected() const { return protected_.load(); }
  // (IPv4, IPv6, true) when the inner bind names its descriptors; (-1, -1, false) otherwise.
  std::tuple<int64_t, int64_t, bool> Peek();

  base::Result<uint16_t> Open(uint16_t port) override;
  base::Status Close() override;
  base::Status SetMark(uint32_t mark) override;
  base::Result<size_t> Receive(std::span<awgdevice::Datagram> msgs) override { return inner_->Receive(msgs); }
  base::Status Send(std::span<const base::ByteView> bufs, const awgdevice::Endpoint& to) override;
  base::Result<awgdevice::Endpoint> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  size_t BatchSize() const override { return inner_->BatchSize(); }
  bool Descriptors(int64_t& v4, int64_t& v6) override;

 private:
  void LeaveSend();

  std::unique_ptr<awgdevice::Bind> inner_;
  std::function<base::Status(int64_t)> protect_;
  std::shared_ptr<WireTrace> trace_;
  std::atomic<bool> sealed_{false};
  std::atomic<int64_t> in_flight_{0};
  std::atomic<uint64_t> sends_{0}, refused_{0}, protected_{0};
  std::atomic<int64_t> seal_at_{0};
  std::atomic<uint32_t> port_{0};
  // Only a waiting Seal and the send that leaves last take these.
  std::mutex seal_mu_;
  std::condition_variable seal_cv_;
};

// The TUN device as the engine adopted it, directly under the engine's own layers. A read
// error that this layer's Close did not cause goes to on_read_error (from the device's
// reader, once); after Release, Close leaves the adopted device open, so that a start that
// failed hands the caller's device back as it was.
class AdoptedTun : public awgdevice::Tun {
 public:
  AdoptedTun(TunPtr inner, std::function<void(const base::Error&)> on_read_error)
      : inner_(std::move(inner)), on_read_error_(std::move(on_read_error)) {}
  void Release() { released_.store(true); }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  int Mtu() const override { return inner_->Mtu(); }
  std::string Name() const override { return inner_->Name(); }
  size_t BatchSize() const override { return inner_->BatchSize(); }
  base::Status Close() override;
  void SetMtu(int mtu) override { inner_->SetMtu(mtu); }
  awgdevice::TunEvents* Events() override { return inner_->Events(); }
  intptr_t File() const override { return inner_->File(); }

 private:
  TunPtr inner_;
  std::function<void(const base::Error&)> on_read_error_;
  std::atomic<bool> closing_{false}, released_{false}, reported_{false};
};

// Wraps the TUN device and reports the engine's own datagrams read back from it.
class LoopWatch : public awgdevice::Tun {
 public:
  LoopWatch(TunPtr inner, std::shared_ptr<WireTrace> trace) : inner_(std::move(inner)), trace_(std::move(trace)) {}
  void SetBind(std::shared_ptr<SealedBind> b) { std::atomic_store(&bind_, std::move(b)); }
  void Inspect(std::span<const uint8_t> p);

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  int Mtu() const override { return inner_->Mtu(); }
  std::string Name() const override { return inner_->Name(); }
  size_t BatchSize() const override { return inner_->BatchSize(); }
  base::Status Close() override { return inner_->Close(); }
  void SetMtu(int mtu) override { inner_->SetMtu(mtu); }
  awgdevice::TunEvents* Events() override { return inner_->Events(); }
  intptr_t File() const override { return inner_->File(); }

 private:
  TunPtr inner_;
  std::shared_ptr<WireTrace> trace_;
  std::shared_ptr<SealedBind> bind_;
};

// One query taken out of the tunnel.
struct DnsQuery {
  bool v6 = false;
  std::array<uint8_t, 16> src{}, dst{};  // the first 4 bytes for IPv4
  uint16_t srcPort = 0;
  uint16_t clientID = 0;
  std::vector<uint8_t> dns;
};

// Packet rules of the shim, exposed for tests.
bool DnsQuestionOk(std::span<const uint8_t> msg);
std::optional<DnsQuery> DnsParseQuery(std::span<const uint8_t> pkt, const DNSContinuityConfig& cfg);
bool DnsClampTTL(std::span<uint8_t> msg);
// The answer for the query as an IP packet, or none when the answer is not usable.
std::optional<std::vector<uint8_t>> DnsBuildResponse(const DnsQuery& q, std::span<const uint8_t> answer);
// The questions of two messages are the same (names without regard to ASCII case).
bool DnsSameQuestions(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Answers queries to the declared resolvers from DIRECT upstreams while a tunnel is being built.
class DnsShim : public awgdevice::Tun {
 public:
  // Upstream queries leave through this many sockets, each on a port the system chose.
  static constexpr size_t kSockets = 4;
  static base::Result<std::shared_ptr<DnsShim>> New(TunPtr inner, const DNSContinuityConfig& cfg, LogFn log,
                                                    base::Clock* clock = nullptr);
  ~DnsShim() override;

  void Off(const std::string& reason);
  void ExemptPort(int64_t port, bool on);
  bool IsExempt(uint16_t port);
  std::string StatsJSON() const;
  // The local ports of the shim's sockets (for tests).
  std::vector<uint16_t> LocalPorts() const;

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  int Mtu() const override { return inner_->Mtu(); }
  std::string Name() const override { return inner_->Name(); }
  size_t BatchSize() const override { return inner_->BatchSize(); }
  base::Status Close() override;
  void SetMtu(int mtu) override { inner_->SetMtu(mtu); }
  awgdevice::TunEvents* Events() override { return inner_->Events(); }
  intptr_t File() const override { return inner_->File(); }

 private:
  DnsShim(TunPtr inner, const DNSContinuityConfig& cfg, LogFn log, base::Clock* clock);
  void SendLoop();
  void RecvLoop(size_t sock);
  void Forward(DnsQuery q);

  struct Pending {
    DnsQuery q;
    base::MonoTime deadline;
    size_t sock = 0;
  };

  TunPtr inner_;
  LogFn log_;
  base::Clock* clock_;
  std::atomic<bool> enabled_{true};
  DNSContinuityConfig cfg_;
  std::vector<base::UDPSocket> socks_;
  base::BoundedQueue<DnsQuery> queue_{64};
  std::mutex off_mu_, wmu_, exempt_mu_, pend_mu_;
  std::set<uint16_t> exempt_;
  std::unordered_map<uint16_t, Pending> pending_;
  std::atomic<int64_t> diverted_{0}, answered_{0}, exempted_{0}, dropped_full_{0}, dropped_rep_{0},
      dropped_size_{0};
  std::vector<std::jthread> loops_;
};

}  // namespace numir::awginproc
