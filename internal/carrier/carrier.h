// Outer carriers raised by family: the adapter and carrier interfaces, what a
// carrier is started with, the counters and their JSON form, the process-wide registry, the strict
// parameter decoder, the passive health rule and the handle around a raised carrier.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"

namespace numir::carrier {

// How far a carrier got: "connect" (first hop connected), "transport" (its own handshake
// over that hop completed). Anything else ranks below both.
using Stage = std::string;
inline constexpr std::string_view kStageConnect = "connect";
inline constexpr std::string_view kStageTransport = "transport";
int StageRank(std::string_view stage);

// "healthy", "idle" or "silent".
using Verdict = std::string;
inline constexpr std::string_view kHealthy = "healthy";
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kSilent = "silent";

inline const base::Error ErrFamilyNotInBuild = base::NewError("carrier: family not in this build");
inline const base::Error ErrStartFailed = base::NewError("carrier: start failed");
inline const base::Error ErrNoParams = base::NewError("no params");
inline const base::Error ErrTrailingData = base::NewError("trailing data");

// A progress report (no error) or a failure (with the stage it happened in).
using Observer = std::function<void(const std::string& stage, const base::Error& err)>;
using DialFunc =
    std::function<base::Result<base::Conn>(const base::Context&, std::string_view network, std::string_view address)>;

struct Spec {
  std::string Family;    // empty: the adapter's own family
  std::string Endpoint;  // first hop, "addr:port"
  base::json::Raw Params;
  base::Duration ConnectTimeout;    // 0: the adapter chooses
  base::Duration TransportTimeout;  // 0: the adapter chooses
  DialFunc Dial;
  std::function<base::Status(base::NativeSocket)> Protect;
  Observer Observe;
  // One formatted log line per call.
  std::function<void(const std::string&)> LogTo;
  // The engine's current local UDP port; none while it reads 0.
  std::function<uint16_t()> AcceptFrom;
};

struct Stats {
  int64_t txDatagrams = 0;
  int64_t rxDatagrams = 0;
  int64_t txBytes = 0;
  int64_t rxBytes = 0;
  base::Time lastRx;
  int64_t dials = 0;
  std::string lastError;
  int64_t foreignDropped = 0;

  static constexpr std::string_view kJsonName = "Stats";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("txDatagrams", &Stats::txDatagrams),
                      Field("rxDatagrams", &Stats::rxDatagrams),
                      Field("txBytes", &Stats::txBytes),
                      Field("rxBytes", &Stats::rxBytes),
                      Field("lastRx", &Stats::lastRx),
                      Field("dials", &Stats::dials),
                      Field("lastError", &Stats::lastError, OmitEmpty),
                      Field("foreignDropped", &Stats::foreignDropped, OmitEmpty)};
  }
};

// Counters a running carrier updates from its own tasks, each on its own, without a lock.
class Meter {
 public:
  explicit Meter(base::Clock* clock = nullptr) : clock_(clock ? clock : &base::SystemClock()) {}
  void Sent(int64_t n);
  void Received(int64_t n);
  void Dialed();
  void Failed(const base::Error& err);
  // Not one consistent cut across counters. lastRx is shown in the machine's time zone.
  Stats Snapshot() const;

 private:
  base::Clock* clock_;
  std::atomic<int64_t> tx_{0}, rx_{0}, tx_bytes_{0}, rx_bytes_{0}, dials_{0};
  std::atomic<int64_t> last_rx_ns_{0};
  std::atomic<std::shared_ptr<const std::string>> last_error_;
};

class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual base::Status Close() = 0;
  // The loopback "addr:port" the engine must send to; empty when none yet.
  virtual std::string LocalAddr() = 0;
  virtual carrier::Stats Stats() = 0;
  virtual bool Up() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual std::string Family() const = 0;
  // The first hop's layer-4 protocol ("tcp").
  virtual std::string L4() const = 0;
  virtual base::Result<std::shared_ptr<Carrier>> Start(const base::Context& ctx, const Spec& spec) = 0;
  virtual base::Status Validate(const base::json::Raw& params) = 0;
};

// Offered by adapters that drive a library of their own.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // The library's name and version.
  virtual std::string UpstreamName() const = 0;
};

// The map from family to adapter behind one readers-writer lock.
class Registry {
 public:
  // A second adapter for a family is a program fault: the program stops.
  void Register(std::shared_ptr<Adapter> a);
  base::Result<std::shared_ptr<Adapter>> Lookup(std::string_view family) const;
  std::vector<std::string> Families() const;
  std::string UpstreamOf(std::string_view family) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Adapter>, std::less<>> adapters_;
};

// The program's registry, filled at start and then only read.
Registry& Default();
void Register(std::shared_ptr<Adapter> a);
base::Result<std::shared_ptr<Adapter>> Lookup(std::string_view family);
std::vector<std::string> Families();
std::string UpstreamOf(std::string_view family);

// Strict decoding of carrier parameters: empty input, members the target does not define
// and anything but white space after the value are refused.
base::Status CheckTrailing(std::string_view text, size_t end);
template <class T>
base::Status StrictJSON(const base::json::Raw& params, T& target) {
  if (params.bytes.empty()) return base::Fail(ErrNoParams);
  base::json::DecodeOptions o;
  o.strict = true;
  o.allow_trailing = true;
  size_t end = 0;
  NUMIR_TRY_STATUS(base::json::Unmarshal(params.bytes, target, o, &end));
  return CheckTrailing(params.bytes, end);
}

// The passive health rule over two counter readings.
Verdict Passive(base::Duration window, base::Time now, int64_t min_sent, const Stats& prev, const Stats& cur);

class Handle {
 public:
  Handle(std::string family, std::shared_ptr<carrier::Carrier> c, base::Clock* clock);
  const std::string& Family() const { return family_; }
  std::string LocalAddr() { return carrier_->LocalAddr(); }
  bool Up();
  carrier::Stats Stats() { return carrier_->Stats(); }
  Stage Reached();
  Verdict Health(base::Duration window, int64_t min_sent);
  std::string FailureReason();
  // Closes the carrier once; later calls return at once with no error.
  base::Status Cancel(const std::string& reason);
  base::Status Close() { return Cancel(""); }
  std::string StatusJSON();

  // Records one observer report (called from the carrier's tasks).
  void Observe(const std::string& stage, const base::Error& err);

 private:
  friend base::Result<std::shared_ptr<Handle>> RaiseWith(const base::Context&, const std::shared_ptr<Adapter>&, Spec,
                                                         base::Clock*);
  std::string family_;
  std::shared_ptr<carrier::Carrier> carrier_;
  base::Clock* clock_;
  std::mutex mu_;
  Stage reached_;
  base::Error first_err_;
  bool closed_ = false;
  std::string close_reason_;
  carrier::Stats snapshot_;
  base::Time snapshot_at_;
};

// Validates the start record's params with the adapter, starts it, and wraps the carrier.
base::Result<std::shared_ptr<Handle>> RaiseWith(const base::Context& ctx, const std::shared_ptr<Adapter>& a, Spec s,
                                                base::Clock* clock = nullptr);
// Looks the start record's family up in the program's registry and raises it.
base::Result<std::shared_ptr<Handle>> Raise(const base::Context& ctx, Spec s, base::Clock* clock = nullptr);

// The first n bytes of a text.
std::string CutBytes(std::string_view s, size_t n);

}  // namespace numir::carrier
