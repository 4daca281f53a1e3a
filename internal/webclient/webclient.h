// The web carrier's client: the engine's datagrams over two HTTPS/1.1 streams, a GET whose
// response body carries the node's frames and chunked POSTs that carry ours.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/localpeer/localpeer.h"
#include "internal/ndial/ndial.h"
#include "internal/webcarrier/webcarrier.h"

namespace numir::webclient {

inline const base::Error ErrNoCert = base::NewError("webclient: peer sent no certificate");
inline const base::Error ErrPskSize = base::NewError("webclient: psk must be 32 bytes");
inline const base::Error ErrUnauthenticated =
    base::NewError("webclient: no pin and no chain validation: the node would be unauthenticated");
inline const base::Error ErrNoPrefix = base::NewError("webclient: no path prefix");
inline const base::Error ErrNoServerName = base::NewError("webclient: no server name");
inline const base::Error ErrUnknownFingerprint = base::NewError("webclient: unknown fingerprint");
// The download carried neither frame nor beat for the quiet bound.
inline const base::Error ErrDownstreamSilent = base::NewError("webclient: downstream silent");
// A response's rest, read so that its connection can carry the next request, did not end
// within the discard limit.
inline const base::Error ErrUnreadTooLong = base::NewError("webclient: response left unread");

// How long the download may carry neither frame nor beat before the stream is given up. The
// node owes no beats at any pace, and an idle tunnel hears from it only when the engine
// rekeys: every 2 minutes while it sends (its keepalive goes every 25 s), with keys
// refused after 3 minutes. A download silent for longer carries no live tunnel.
inline constexpr base::Duration kDownQuiet = 4 * base::Minute;
// The most bytes of a response's rest read and dropped: the payload of the largest frame a
// 2-byte length can declare.
inline constexpr int64_t kUnreadLimit = 64 * 1024;

using DialFunc =
    std::function<base::Result<base::Conn>(const base::Context&, std::string_view network, std::string_view address)>;
// Waits d; false when ctx ended first.
using WaitFunc = std::function<bool(const base::Context&, base::Duration)>;

struct Options {
  std::string Endpoint;
  std::string ServerName;
  std::string Prefix;
  base::Bytes PSK;
  base::Bytes CertSHA256;
  base::Bytes SPKISHA256;
  bool VerifyChain = false;
  std::string Fingerprint;
  std::string LocalUDP;
  localpeer::PortFunc AcceptFrom;
  DialFunc Dial;
  base::Duration ConnectTimeout;
  base::Duration TLSTimeout;
  base::Duration AuthTimeout;
  std::function<void(const std::string& stage, const base::Error& err)> Observe;
  std::function<void(const std::string&)> LogTo;
  // Internal: the pause before reopening a download that carried nothing (tests record it).
  WaitFunc pace;
  base::Clock* clock = nullptr;
  // Internal: the download's quiet bound; zero means kDownQuiet (tests shorten it).
  base::Duration quiet;
};

// "chrome_2609" for the empty name.
std::string profileFor(std::string_view fingerprint);

// The size on a chunked body's size line (extensions and white space around it allowed),
// or nothing where it is not one: hex digits only, no sign, no "0x", within int64.
std::optional<int64_t> ParseChunkSize(std::string_view line);

// One stream's connection: TLS and a 16 KiB buffered reader over it.
struct httpConn;
class Body;

class Shim {
 public:
  ~Shim();
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  std::string LocalAddr() const;
  bool Up() const { return up1_.load() && !closed_.load(); }
  base::Duration QuietFor() const;
  int64_t ForeignDropped() const { return foreign_.load(); }
  // Local datagrams above the largest frame, dropped rather than cut.
  int64_t OversizeDropped() const { return oversize_.load(); }
  // (framesIn, framesOut, requests)
  std::tuple<int64_t, int64_t, int64_t> Counters() const {
    return {framesIn_.load(), framesOut_.load(), requests_.load()};
  }
  // Stops both streams and the socket; the loops end on their own and are joined when the
  // Shim goes.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Shim>> Start(const base::Context& ctx, Options o);
  Shim() = default;
  base::Time now() const { return clock_->Now(); }
  void log(const std::string& s) const;
  void observe(const std::string& stage, const base::Error& err) const;
  base::Result<std::unique_ptr<httpConn>> connect(const base::Context& ctx, bool report);
  std::string cookie();
  base::Result<std::unique_ptr<Body>> openDown(httpConn& c);
  void downLoop(std::unique_ptr<Body> body);
  void upLoop();
  void wake();

  Options o_;
  base::Clock* clock_ = nullptr;
  std::string profile_;
  base::UDPSocket pc_;
  localpeer::EngineSender toEngine_;
  bool coalesced_ = false;  // pc_ hands runs of datagrams in one message
  std::array<uint8_t, 16> sid_{};
  std::unique_ptr<httpConn> down_, up_;
  std::atomic<std::shared_ptr<const base::AddrPort>> peer_;
  std::atomic<bool> up1_{false}, closed_{false};
  std::atomic<int64_t> framesIn_{0}, framesOut_{0}, requests_{0}, lastIn_{0}, foreign_{0}, oversize_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<int> running_{0};
  std::thread downT_, upT_;
};

base::Result<std::unique_ptr<Shim>> Start(const base::Context& ctx, Options o);

}  // namespace numir::webclient
