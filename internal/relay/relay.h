// The relay carrier client: the engine's UDP datagrams as length-prefixed frames over one
// TLS stream to a relay server, with back-off, a ladder of remotes and liveness beats.
// Also the relay wire format (session token and frames), which the web carrier reuses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/cadence/cadence.h"
#include "internal/localpeer/localpeer.h"

namespace numir::relay {

using base::Bytes;
using base::ByteView;
using base::Duration;

inline constexpr size_t kMaxFrame = 2048;
inline constexpr size_t kTokenSize = 56;
// The datagrams one uplink wake-up takes from the local socket, and the bytes one downlink
// read may fill; both bound one write or one send batch, not what is carried.
inline constexpr size_t kUplinkBatch = 32;
inline constexpr size_t kDownlinkBuffer = 64 * 1024;
inline constexpr uint16_t kTLS12 = 0x0303;
inline constexpr uint16_t kTLS13 = 0x0304;

inline const base::Error ErrFrameTooLarge = base::NewError("relay: frame too large");
inline const base::Error ErrClosed = base::NewError("relay: closed");
inline const base::Error ErrStalled = base::NewError("relay: carrier stopped making forward progress");
inline const base::Error ErrNoRemote = base::NewError("relay client: no remote address configured");
inline const base::Error ErrNoPin = base::NewError("relay client: no certificate pin configured");
inline const base::Error ErrNoCert = base::NewError("relay client: peer sent no certificate");
inline const base::Error ErrPinMismatch = base::NewError("relay client: certificate pin mismatch");
// This build carries no TLS client other than the browser-hello one, so the acknowledged
// plain path has nothing to run on.
inline const base::Error ErrNoPlainTLS =
    base::NewError("relay: this build has no default TLS client; the plain path cannot run (install ClientConfig.Handshake)");

// What PlainTLSAcknowledged must hold for a client to ask for the plain path.
inline constexpr std::string_view kPlainTLSAcknowledgement = "I accept the platform's default ClientHello";

// One established byte stream (a TLS connection, or plain TCP in the tests' backends).
class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte; 0 once the peer closed.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // All of data.
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
  virtual base::Status Close() = 0;
  virtual void SetDeadline(base::IODeadline d) = 0;
  virtual void SetReadDeadline(base::IODeadline d) = 0;
  virtual void SetWriteDeadline(base::IODeadline d) = 0;
  // Whether the next Read returns at once, with what was received already (asked by the
  // reader only); a stream that cannot tell says no.
  virtual bool ReadReady() { return false; }
};

// A plain TCP connection as a Stream.
class ConnStream : public Stream {
 public:
  explicit ConnStream(base::Conn c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_.Read(buf); }
  base::Status Write(std::span<const uint8_t> data) override { return c_.Write(data); }
  base::Status Close() override { return c_.Close(); }
  void SetDeadline(base::IODeadline d) override { c_.SetDeadline(d); }
  void SetReadDeadline(base::IODeadline d) override { c_.SetReadDeadline(d); }
  void SetWriteDeadline(base::IODeadline d) override { c_.SetWriteDeadline(d); }
  base::Conn& conn() { return c_; }

 private:
  base::Conn c_;
};

// Reads exactly buf.size() bytes; a stream that ends early is an error.
base::Status ReadFull(Stream& s, std::span<uint8_t> buf);

// The 56-byte session token: Unix seconds, 16 random bytes, HMAC-SHA256 of both under psk.
base::Result<std::array<uint8_t, kTokenSize>> buildAuth(ByteView psk, base::Time now);
base::Status writeFrame(Stream& w, ByteView datagram);
// Composes the frame in scratch when it has room, so the frame costs one write and no
// allocation.
base::Status writeFrameInto(Stream& w, ByteView datagram, std::span<uint8_t> scratch);
// The datagram's length (0 for a beat), the datagram in buf.
base::Result<size_t> readFrame(Stream& r, std::span<uint8_t> buf);

// Either pin suffices; chain, names and dates are not looked at.
base::Error VerifyLeafPin(ByteView leaf, ByteView cert_pin, ByteView spki_pin);

struct HandshakeParams {
  std::string ServerName;
  std::vector<std::string> ALPN;
  uint16_t MinVersion = 0;
  // The leaf certificate's DER; no error means accepted.
  std::function<base::Error(ByteView leaf)> VerifyPin;
};

using DialFunc =
    std::function<base::Result<base::Conn>(const base::Context&, std::string_view network, std::string_view address)>;
using HandshakeFunc =
    std::function<base::Result<std::unique_ptr<Stream>>(const base::Context&, base::Conn, const HandshakeParams&)>;

struct RemoteTLS {
  std::string ServerName;
  Bytes CertPin;
  Bytes SPKIPin;
};
using PerRemoteFunc = std::function<RemoteTLS(const std::string& remote)>;

// Waits d; false when ctx ended first.
using WaitFunc = std::function<bool(const base::Context& ctx, Duration d)>;

struct ClientConfig {
  std::string LocalUDP;
  std::string Remote;
  std::vector<std::string> Remotes;
  Bytes PSK;
  Bytes PinnedCertSHA256;
  Bytes PinnedSPKISHA256;
  std::string ServerName;
  std::vector<std::string> ALPN;
  PerRemoteFunc PerRemote;
  uint16_t MinVersion = 0;
  Duration DialTimeout;
  Duration FirstPassDialTimeout;
  Duration FirstPassUpTimeout;
  std::function<void(const std::string&)> LogTo;
  Duration InitialBackoff;
  Duration MaxBackoff;
  double BackoffJitter = 0;
  Duration HeartbeatInterval;
  Duration StallTimeout;
  // Internal: the wait between sessions.
  WaitFunc afterFn;
  // Internal: the liveness task's waits between its ticks and beats.
  WaitFunc tickFn;
  Duration stableAfter;
  // Internal: the wait of Close for the run loop (5 s).
  Duration closeWait;
  // Internal: "now" for tokens, silences and stable sessions; the system clock when null.
  base::Clock* clock = nullptr;
  DialFunc DialTCP;
  HandshakeFunc Handshake;
  std::string PlainTLSAcknowledged;
  localpeer::PortFunc AcceptFrom;
};

struct ClientStats {
  uint64_t Epoch = 0;
  std::string State;
  bool Up = false;
  std::string LocalUDP;
  std::string Remote;
  int64_t Sessions = 0;
  int64_t Reconnects = 0;
  base::Time LastSessionAt;
  std::string LastError;
  int64_t FramesOut = 0;
  int64_t FramesIn = 0;
  int64_t BeatsOut = 0;
  int64_t BeatsIn = 0;
  int64_t Stalls = 0;
  base::Time LastInboundAt;
  bool CloseStuck = false;
  int64_t ForeignDropped = 0;

  static constexpr std::string_view kJsonName = "ClientStats";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("epoch", &ClientStats::Epoch),           Field("state", &ClientStats::State),
                      Field("up", &ClientStats::Up),                 Field("localUdp", &ClientStats::LocalUDP),
                      Field("remote", &ClientStats::Remote),         Field("sessions", &ClientStats::Sessions),
                      Field("reconnects", &ClientStats::Reconnects), Field("lastSessionAt", &ClientStats::LastSessionAt),
                      Field("lastError", &ClientStats::LastError),   Field("framesOut", &ClientStats::FramesOut),
                      Field("framesIn", &ClientStats::FramesIn),     Field("beatsOut", &ClientStats::BeatsOut),
                      Field("beatsIn", &ClientStats::BeatsIn),       Field("stalls", &ClientStats::Stalls),
                      Field("lastInboundAt", &ClientStats::LastInboundAt),
                      Field("closeStuck", &ClientStats::CloseStuck),
                      Field("foreignDropped", &ClientStats::ForeignDropped)};
  }
};

// The liveness task's check period for beat interval i and stall time-out s.
Duration checkPeriod(Duration i, Duration s);
// What one check tick decides: nothing, ask the server with a beat, or end the session.
enum class TickVerdict { kQuiet, kProbe, kStalled };
// The stall rule at one check tick. A tunnel's peer owes no answer to some datagrams (a
// keepalive, a last ACK), so unanswered datagrams alone only ask the server a beat. A beat
// stalls the session once it has gone unanswered for probe_wait: one just written, perhaps in
// the same turn as the check, has had no time to be answered. probe_age is the age of the first
// beat written since the last received frame, negative while there is none.
TickVerdict stallRule(Duration s, Duration silence, int64_t unanswered_datagrams, bool peer_beats_seen,
                      int64_t unanswered_beats, Duration probe_age, Duration probe_wait);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Up() const;
  std::pair<int64_t, int64_t> Counters() const { return {framesO_.load(), framesI_.load()}; }
  uint64_t Epoch() const { return epoch_; }
  // Time since the last received frame (or since the session came up); whether a beat came back.
  std::pair<Duration, bool> Progress() const;
  ClientStats Stats() const;
  std::string LocalAddr() const;
  std::string Remote() const;
  bool Proven() const;
  bool FirstPassExhausted() const;
  std::string FirstPassReport() const;
  // Local datagrams above the largest frame, dropped rather than cut.
  int64_t OversizeDropped() const { return oversize_.load(); }
  base::Status Close();
  void Wait();

 private:
  friend base::Result<std::unique_ptr<Client>> StartClient(ClientConfig cfg);
  struct SessionShared;
  explicit Client(ClientConfig cfg);

  base::Time now() const { return clock_->Now(); }
  void log(const std::string& line) const;
  bool terminal() const;
  void run();
  base::Error session();
  base::Error carry(const std::string& remote, std::unique_ptr<Stream> stream);
  void uplink(SessionShared& s, Stream& stream);
  void downlink(SessionShared& s, Stream& stream);
  void liveness(SessionShared& s, Stream& stream, const std::string& remote);
  base::Error verifyPin(ByteView leaf);

  // The remote ladder and the first pass.
  std::string takeRemote();
  std::pair<Duration, Duration> attemptBounds(Duration d);
  void noteFirstPassFail(std::string kind, const base::Error& err);
  std::tuple<std::string, Bytes, Bytes> sessionTLS();
  bool markUp();
  void proveUp();
  void markDown(const base::Error& err);
  void advanceRemote(const base::Error& err);
  bool sessionWasStable();
  bool provenPassLocked() const;
  size_t nRemotes() const { return cfg_.Remotes.size(); }

  ClientConfig cfg_;
  base::Clock* clock_;
  base::UDPSocket pc_;
  localpeer::EngineSender toEngine_;
  bool coalesced_ = false;  // pc_ hands runs of datagrams in one message
  base::Context ctx_;
  base::CancelFunc cancel_;
  uint64_t id_ = 0, epoch_ = 0;
  std::once_flag closeOnce_;
  std::atomic<bool> up_{false};
  std::atomic<int64_t> framesO_{0}, framesI_{0}, sessions_{0}, reconnects_{0}, foreign_{0}, beatsO_{0}, beatsI_{0},
      stalls_{0}, oversize_{0};
  std::atomic<int64_t> inAtNS_{0};
  std::unique_ptr<cadence::Sched> beatSched_;
  std::unique_ptr<cadence::Sched> ladderSched_;

  mutable std::mutex mu_;
  std::condition_variable doneCv_;
  bool done_ = true;  // until the run loop starts
  bool terminal_ = false;
  std::string state_;
  std::string lastErr_;
  base::Time lastSession_;
  bool closeStuck_ = false;
  size_t remoteIdx_ = 0;
  bool cameUp_ = false, everUp_ = false;
  size_t passStarted_ = 0, passEnded_ = 0;
  bool firstPassAttempt_ = false, unproven_ = false;
  std::vector<std::string> passFails_;
  std::string remote_, curSNI_;
  Bytes curPin_, curSPKI_;

  std::thread run_;
};

base::Result<std::unique_ptr<Client>> StartClient(ClientConfig cfg);

}  // namespace numir::relay
