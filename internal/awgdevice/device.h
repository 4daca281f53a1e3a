// The userspace WireGuard/AmneziaWG device: peers, sessions, timers, the data path between
// a TUN interface and a UDP bind, and the text configuration protocol.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/awgdevice/allowedips.h"
#include "internal/awgdevice/index_table.h"
#include "internal/awgdevice/bind.h"
#include "internal/awgdevice/noise.h"
#include "internal/awgdevice/obfuscation.h"
#include "internal/awgdevice/tun.h"
#include "internal/base/crypto.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace numir::awgdevice {

inline constexpr int64_t kSecond = 1000000000;

// Protocol timing. The defaults are WireGuard's; tests shorten them.
struct TimerConfig {
  base::Duration rekey_after_time = 120 * base::Second;
  base::Duration reject_after_time = 180 * base::Second;
  base::Duration rekey_timeout = 5 * base::Second;
  base::Duration keepalive_timeout = 10 * base::Second;
  int64_t max_handshake_attempts = 20;                   // initiations per attempt before giving up
  base::Duration jitter_max = 333 * base::Millisecond;  // up to this much is added to handshake retries
  uint64_t rekey_after_messages = uint64_t(1) << 60;
  uint64_t reject_after_messages = ~uint64_t(0) - (uint64_t(1) << 13);
  base::Duration min_initiation_interval = base::Second / 50;
};

struct Logger {
  std::function<void(const std::string&)> verbose;
  std::function<void(const std::string&)> error;
};

struct DeviceOptions {
  // Wall and monotonic time; the system's clocks when null. Must outlive the device.
  base::Clock* clock = nullptr;
  // When false, timers fire only through TickTimers (tests drive them with a manual clock).
  bool timer_thread = true;
  Logger log;
  TimerConfig timers;
  // Handshake messages per second above which initiations and responses must carry a
  // valid cookie (mac2); negative means never.
  int64_t load_threshold = 256;
  // Threads per direction, each reading in turn and sealing or opening what it read;
  // negative follows the usable cores (DefaultWorkers), 0 or 1 means one.
  int workers = -1;
  // Fixed ephemeral keys for transcript checks; empty means random.
  std::vector<Key> test_ephemerals;
};

// The threads a direction runs on that many usable cores: half of them, at least two where
// there are two; one on one core.
size_t DefaultWorkers(size_t cores);

class Peer;  // private to the device
struct Keypair;
struct SendBatch;
struct RecvBatch;
template <class B>
class OrderedPool;
enum class BatchFill : uint8_t;

// Error codes of the configuration protocol.
inline constexpr int kErrnoIO = 5;
inline constexpr int kErrnoInvalid = 22;
inline constexpr int kErrnoProtocol = 71;
inline constexpr int kErrnoPortInUse = 98;

class Device {
 public:
  Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind on the configured port and starts the workers.
  base::Status Up();
  // Stops the workers and closes the TUN device and the bind. Idempotent.
  void Close();

  // Applies the lines of one set request (without the "set=1" line). A refusal carries the
  // protocol's errno as its OS code (base::OSCode); a refused request changes nothing.
  base::Status IpcSet(std::string_view body);
  // The state as the get request answers it, without the errno line.
  std::string IpcGet();
  // Serves one configuration connection until it ends: requests "set=1" and "get=1".
  using ReadFn = std::function<base::Result<size_t>(std::span<uint8_t>)>;
  using WriteFn = std::function<base::Status(std::string_view)>;
  void ServeConfig(const ReadFn& read, const WriteFn& write);

  std::shared_ptr<Peer> LookupPeer(const Key& public_key);
  void ExpireCurrentKeypairs(Peer& peer);
  // Sends an initiation now unless one went out within the rekey time-out.
  base::Status SendHandshakeInitiation(Peer& peer, bool retry);

  // Fires every peer timer that is due.
  void TickTimers();
  uint16_t ListenPort() const { return bound_port_.load(); }
  // Batches taken from the TUN device or the bind whose packets are not yet all sent or
  // written (tests wait for zero before moving a manual clock).
  size_t InFlight() const;
  size_t Workers() const { return workers_; }

 private:
  struct Config;  // parsed set request

  // Peer deadlines are kept as nanoseconds of the monotonic clock, which fit in one atomic
  // word and compare against INT64_MAX for "not armed".
  int64_t Mono() const { return opts_.clock->Monotonic().ns; }
  int64_t Wall() const { return opts_.clock->Now().UnixNano(); }
  void LogV(const std::string& s) const;
  void LogE(const std::string& s) const;
  Key NextEphemeral(const Key*& out);

  // One batch read from the TUN device or the bind, in turn (the pools' fills).
  BatchFill FillSend(SendBatch& b, std::stop_token st);
  BatchFill FillRecv(RecvBatch& b, std::stop_token st);
  void TimerLoop();
  base::Status StartReceiver();
  void StopReceiver();

  // Data path.
  // Handles handshake messages; prepares transport messages in b for a worker.
  void HandleDatagram(RecvBatch& b, size_t i, const Obfuscation& o);
  bool CookieReplyInstead(std::span<uint8_t> msg, size_t mac1_offset, const Endpoint& from, const Obfuscation& o,
                          bool under_load, StaticIdentity& id);
  bool HandleInitiation(std::span<uint8_t> msg, const Endpoint& from, const Obfuscation& o, bool under_load);
  bool HandleResponse(std::span<uint8_t> msg, const Endpoint& from, const Obfuscation& o, bool under_load);
  bool HandleCookie(std::span<uint8_t> msg);
  bool PrepareTransport(RecvBatch& b, size_t i, std::span<uint8_t> msg);
  void OpenBatch(RecvBatch& b, size_t worker);
  void DeliverBatch(RecvBatch& b);
  void SealBatch(SendBatch& b, size_t worker);
  void SendBatchOut(SendBatch& b);
  bool UnderLoad();
  // Encrypts the packet at buf[kHeadroom, kHeadroom+len) in place and returns the datagram.
  std::span<uint8_t> Seal(Peer& peer, Keypair& kp, const Obfuscation& o, std::span<uint8_t> buf, size_t len);
  void SendKeepalive(Peer& peer);
  void SendStaged(Peer& peer);
  // Under peer.mu: a keypair fit for sending or none; starts a handshake when needed.
  std::shared_ptr<Keypair> SendKeypair(Peer& peer, bool* want_handshake);
  void SendDatagrams(Peer& peer, std::span<const base::ByteView> dgrams);
  void SendRaw(const Endpoint& to, std::span<const base::ByteView> dgrams);

  // Timers (peer.mu held).
  int64_t Jitter();
  void TimersDataSent(Peer& p);
  void TimersDataReceived(Peer& p);
  void TimersAnySent(Peer& p);
  void TimersAnyReceived(Peer& p);
  void TimersHandshakeInitiated(Peer& p);
  void TimersHandshakeComplete(Peer& p);
  void TimersSessionDerived(Peer& p);
  void TimersTraversal(Peer& p);

  void InstallKeypair(Peer& peer, const std::shared_ptr<Peer>& self, SessionKeys keys);
  void ClearPeerSessions(Peer& peer);
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer);
  base::Status Rebind(uint16_t port);

  std::shared_ptr<Tun> tun_;
  std::shared_ptr<Bind> bind_;
  DeviceOptions opts_;

  mutable std::mutex mu_;  // configuration and lifecycle; the data path never takes it
  std::mutex id_mu_;       // identity_ and checker_
  StaticIdentity identity_;
  CookieChecker checker_;
  // Which timer settings were set through the configuration protocol (for get).
  int64_t set_rekey_after_ = 0, set_reject_after_ = 0, set_keepalive_ = 0, set_max_attempts_ = 0;
  uint16_t listen_port_ = 0;
  uint32_t fwmark_ = 0;
  bool up_ = false, closed_ = false;
  int base_mtu_ = 0;
  bool joins_ = false;  // the TUN device joins TCP segments: checksums are checked where opened
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<std::shared_ptr<const Obfuscation>> obf_;
  std::atomic<std::shared_ptr<const TimerConfig>> timers_;
  std::atomic<uint32_t> special_counter_{0};

  mutable std::shared_mutex peers_mu_;  // peers_ and allowed_
  std::map<Key, std::shared_ptr<Peer>> peers_;
  AllowedIPs allowed_;

  IndexTable index_;  // locks itself

  std::mutex load_mu_;
  int64_t load_window_start_ = 0;
  int64_t load_count_ = 0;

  std::mutex eph_mu_;
  size_t eph_next_ = 0;

  size_t workers_ = 0;  // 0: inline
  std::unique_ptr<OrderedPool<SendBatch>> send_pool_;
  std::unique_ptr<OrderedPool<RecvBatch>> recv_pool_;
  std::jthread timer_thread_;
  // The timer thread waits on a plain flag: a stop-token wait registers a stop callback on
  // every tick, and under MinGW's libstdc++ a close racing that callback can hang the join.
  std::mutex timer_wake_mu_;
  bool timer_stop_ = false;  // guarded by timer_wake_mu_
  std::condition_variable timer_wake_;
};

}  // namespace numir::awgdevice
