// The AmneziaWG device run inside the service's own process: an engine owns one device, the
// TUN device under it and the UDP bind it sends through, adds a bind that can be sealed,
// process-wide generations with reaping of abandoned engines, an in-process configuration
// channel and a handshake nudge, and places the DNS continuity shim, the loop watch and the
// wire trace between the device and its TUN device.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/awg/awg.h"
#include "internal/awgdevice/bind.h"
#include "internal/awgdevice/tun.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/net.h"
#include "internal/base/pipe.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace numir::awgdevice {
class Device;
}

namespace numir::awginproc {

inline const base::Error ErrNoTUN = base::NewError("awginproc: no TUN device was supplied");
inline const base::Error ErrNotRunning = base::NewError("awginproc: engine is not running");
inline const base::Error ErrAlreadyRunning = base::NewError("awginproc: engine is already running");
inline const base::Error ErrSealed = base::NewError("awginproc: this engine was closed; its socket may not send");
inline const base::Error ErrClosedForGood =
    base::NewError("awginproc: engine has been closed and cannot be started again");
inline const base::Error ErrProtectRefused =
    base::NewError("awginproc: the platform refused to protect the engine's socket");
inline const base::Error ErrQueueFull = base::NewError("awginproc: tun queue full");

using LogFn = std::function<void(const std::string&)>;
using TunPtr = std::shared_ptr<awgdevice::Tun>;

// A start failure with its stage ("tun-adopt" or "device-start"); carried as the payload of
// the returned error, whose first cause is Err.
struct StartError {
  std::string Stage;
  std::string Iface;
  base::Error Err;
};

struct ShutdownTiming {
  int64_t Generation = 0;
  base::Time RequestedAt;
  base::Time SealedAt;
  base::Time ClosedAt;
  uint64_t Sends = 0;
  uint64_t RefusedAfterSeal = 0;

  double SealMs() const { return double(SealedAt.Sub(RequestedAt).ns) / 1e6; }
  double CloseMs() const { return double(ClosedAt.Sub(RequestedAt).ns) / 1e6; }
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("generation", &ShutdownTiming::Generation),
                      Field("requestedAt", &ShutdownTiming::RequestedAt),
                      Field("sealedAt", &ShutdownTiming::SealedAt),
                      Field("closedAt", &ShutdownTiming::ClosedAt),
                      Field("sends", &ShutdownTiming::Sends),
                      Field("refusedAfterSeal", &ShutdownTiming::RefusedAfterSeal)};
  }
};

struct Reaping {
  int64_t Generation = 0;
  std::string Iface;
  std::string Owner;
  int64_t StartedAtUnixMs = 0;
  int64_t ReapedAtUnixMs = 0;
  int64_t AbandonedMs = 0;
  uint64_t SendsWhileAbandoned = 0;
  std::string Why;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("generation", &Reaping::Generation), Field("iface", &Reaping::Iface),
                      Field("owner", &Reaping::Owner, base::json::OmitEmpty),
                      Field("startedAtUnixMs", &Reaping::StartedAtUnixMs),
                      Field("reapedAtUnixMs", &Reaping::ReapedAtUnixMs), Field("abandonedMs", &Reaping::AbandonedMs),
                      Field("sendsWhileAbandoned", &Reaping::SendsWhileAbandoned), Field("why", &Reaping::Why)};
  }
};

// DNS continuity settings: the declared resolvers whose queries are answered from DIRECT
// upstreams while a candidate tunnel is being built.
struct DNSContinuityConfig {
  std::vector<std::array<uint8_t, 4>> resolvers4;
  std::vector<std::array<uint8_t, 16>> resolvers6;
  std::vector<base::AddrPort> upstreams;  // port 53, at most 3
  int64_t mtu = 0;
};
base::Result<DNSContinuityConfig> ParseDNSContinuity(std::string_view text);

// Set once an engine has stopped, with the error that ended it: none after Stop or a reaping,
// the TUN device's read error when the data path failed.
class EngineDone {
 public:
  bool IsSet() const { return set_.IsSet(); }
  // Waits until set and returns the error that ended the engine (Ok after Stop); ctx's error
  // when ctx ends first.
  base::Status Wait(const base::Context& ctx) const;

 private:
  friend class Engine;
  void Set(base::Error why);  // once

  base::Event set_;
  base::Error why_;  // written before set_ is set, read only after
};

class SealedBind;
class WireTrace;
class LoopWatch;
class DnsShim;

// Engines live in shared ownership (std::make_shared): the process-wide table reaches them
// through weak references, so an engine that is not shared cannot be reaped.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Filled by the caller before Start.
  std::string Iface;
  std::function<base::Result<TunPtr>()> NewTUN;
  LogFn LogTo;
  bool Verbose = false;
  base::Duration DialTimeout;
  std::string Owner;
  std::function<base::Status(int64_t fd)> ProtectSocket;
  bool WireTrace = false;
  // The standard UDP bind when unset; tests substitute their own.
  std::function<std::unique_ptr<awgdevice::Bind>()> NewBind;

  base::Status Start(const base::Context& ctx);
  base::Status Stop();
  bool Running();
  uint64_t Incarnation();
  int64_t Generation();
  bool Sealed();
  std::pair<uint64_t, uint64_t> SendStats();
  ShutdownTiming LastShutdown();
  // Lock-free; 0 without a bind or once it is sealed.
  uint16_t BoundPort() const;
  // Set once the engine stopped, with why (already set, without an error, before a start).
  // A read error of the TUN device ends a running engine as Stop does, with that error.
  std::shared_ptr<EngineDone> Wait();
  base::Result<std::unique_ptr<awg::ConfigConn>> Dial();
  // (IPv4 descriptor, IPv6 descriptor): -1 for one the bind cannot name.
  base::Result<std::pair<int64_t, int64_t>> SocketFDs();
  int64_t NudgeHandshake();
  base::Status SetDNSContinuity(std::optional<DNSContinuityConfig> cfg);
  void DNSContinuityOff();
  void DNSProbeExempt(uint16_t port, bool exempt);
  std::string DNSContinuityStatsJSON();

  void UseNamedTUN(std::string adapter, int64_t mtu);
  void UseNullTUN(int64_t mtu);

  // The count of the loop watch, or -1 without a trace (for tests and the stop line).
  int64_t LoopsSeen();

 private:
  friend std::vector<Reaping> ReapAbandoned(const std::string& iface, const std::string& why, const Engine* keep);
  template <class... A>
  void Log(std::string_view format, const A&... args) const;
  void EndConfigTasksLocked();
  // Stops the running engine; why is what done_ reports. g holds mu_, which is let go while
  // the seal waits for sends still inside the bind (stopping_ keeps other ends out meanwhile).
  void EndLocked(std::unique_lock<std::mutex>& g, const base::Error& why);
  // The data path of the start with this incarnation read an error from its TUN device.
  void EndOnReadError(uint64_t incarn, const base::Error& err);

  mutable std::mutex mu_;
  std::shared_ptr<awgdevice::Device> dev_;
  std::shared_ptr<SealedBind> bind_;
  std::shared_ptr<EngineDone> done_;  // kept, set, once the engine has stopped
  bool stopping_ = false;
  uint64_t incarn_ = 0;
  std::atomic<SealedBind*> live_{nullptr};
  std::vector<std::shared_ptr<SealedBind>> binds_;  // every bind ever made, so live_ stays valid
  int64_t gen_ = 0;
  bool closed_ = false;
  base::Time up_at_;
  ShutdownTiming stop_seq_;
  std::optional<DNSContinuityConfig> dns_cfg_;
  std::shared_ptr<DnsShim> dns_shim_;
  std::shared_ptr<awginproc::WireTrace> trace_;

  struct ConfigTask {
    std::shared_ptr<base::PipeEnd> end;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<ConfigTask> config_tasks_;
  // Ends the engine after a read error, off the device's reader (which Stop joins). Last, so
  // that it is joined before anything it touches goes.
  base::TaskGroup enders_;
};

// Stops every engine filed under the interface (every one with an empty name) other than
// keep, and returns a record of each.
std::vector<Reaping> ReapAbandoned(const std::string& iface, const std::string& why, const Engine* keep);

// An in-memory TUN device for probe engines: packets cross through two queues.
class MemTUN : public awgdevice::Tun {
 public:
  MemTUN(std::string name, int64_t mtu, size_t queue);
  ~MemTUN() override;

  // Queues a copy towards the engine without waiting.
  base::Status Inject(std::span<const uint8_t> packet);
  // The packets the engine wrote, one per entry.
  base::BoundedQueue<std::vector<uint8_t>>& Received() { return from_engine_; }
  // (packets of the engine dropped, injected packets refused).
  std::pair<int64_t, int64_t> Drops() const { return {drops_in_.load(), drops_out_.load()}; }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  int Mtu() const override { return int(mtu_); }
  std::string Name() const override { return name_; }
  size_t BatchSize() const override { return 1; }
  base::Status Close() override;
  awgdevice::TunEvents* Events() override { return &events_; }

 private:
  const std::string name_;
  const int64_t mtu_;
  base::BoundedQueue<std::vector<uint8_t>> to_engine_, from_engine_;
  awgdevice::TunEvents events_{4};
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> drops_in_{0}, drops_out_{0};
};

// A probe engine and its in-memory device: queue size 32 and MTU 1380 when not positive,
// device name "probe0" when the name is empty (the engine's Iface stays as given).
std::pair<std::shared_ptr<Engine>, std::shared_ptr<MemTUN>> NewMemEngine(const std::string& name, int64_t mtu,
                                                                         int64_t queue, const std::string& owner,
                                                                         LogFn log = nullptr);

// A TUN device that swallows every packet and delivers none.
TunPtr NewNullTUN(std::string name, int64_t mtu);

// The named TUN device of the real tunnel: a Wintun adapter on Windows, a Linux TUN
// interface elsewhere.
base::Result<TunPtr> TUNNamed(const std::string& adapter, int64_t mtu);

}  // namespace numir::awginproc
