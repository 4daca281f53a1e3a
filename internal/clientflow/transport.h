// The door transport: an HTTP/1.1 client that reaches exactly one door, proves it by the
// SHA-256 pin of its public key, speaks TLS 1.3 with the browser hello of the build, follows
// no redirect and ties every request to its caller's context.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/http1/http1.h"
#include "internal/door/door.h"
#include "internal/ndial/ndial.h"

namespace numir::clientflow {

// --- build settings ----------------------------------------------------------------------

struct TransportSettings {
  std::string HelloProfile = "chrome_2609";
  std::string AllowPlainHello;
  std::string CamoServerName;
  std::string CamoALPN;
};

// What the build fixed, unless a test replaced it.
TransportSettings transportSettings();
// Test seam: replaces the settings; nullptr restores the build's.
void setTransportSettingsForTest(const TransportSettings* s);

// The phrase AllowPlainHello must equal for the plain path to be permitted.
inline constexpr std::string_view kPlainHelloAck = "plain-hello-is-detectable-and-opt-in";

inline constexpr base::Duration kIdleConnTimeout = 30 * base::Second;
inline constexpr size_t kSessionCacheSize = 32;

// --- dial hooks ----------------------------------------------------------------------------

using DialContextFunc =
    std::function<base::Result<base::Conn>(const base::Context&, std::string_view network, std::string_view address)>;
using DialFunc = std::function<base::Result<base::Conn>(std::string_view network, std::string_view address)>;

struct DialHooks {
  DialContextFunc controlDialContext;
  DialFunc controlDial;
  std::function<bool()> directStandingDown;
};

// Installed and cleared together; read at dial time.
void installDialHooks(DialHooks hooks);
void clearDialHooks();
DialHooks dialHooks();

// --- pins and certificates ---------------------------------------------------------------

inline const base::Error ErrDoorTransport = base::NewError("clientflow: door transport");

// A pinned certificate outside its validity window; found with base::As<certWindowError>.
struct certWindowError {
  std::string Door;
  bool NotYet = false;
  base::Time Now;
  base::Time NotBefore;
  base::Time NotAfter;
  std::string Error() const;
};
base::Error makeCertWindowError(certWindowError w);

base::Result<base::Sha256Digest> parsePin(std::string_view text);
ndial::VerifyPeerFunc pinVerifier(const door::Door& d, base::Sha256Digest pin, base::Clock& clock);
base::Status plainHelloPermitted();

// --- dialing and the handshake -------------------------------------------------------------

// Stops waiting when ctx ends; a connection that arrives later is closed by a helper task.
base::Result<base::Conn> dialAbandonable(const base::Context& ctx, std::string_view network, std::string_view address,
                                         DialFunc dial);

// The process-wide session-ticket cache (capacity 32), made on first use.
std::shared_ptr<ndial::SessionCache> sessionCache();
// Drops the cache; true when there was one.
bool forgetSessions();

base::Result<std::unique_ptr<ndial::Conn>> camoHandshake(const base::Context& ctx, base::Conn conn,
                                                         const base::Sha256Digest& pin, const door::Door& d);

// --- connections and requests --------------------------------------------------------------

// One door connection: reads and writes go through TLS; Abort closes the socket underneath
// from any task, waking a blocked read, and no later deadline can revive it.
class doorConn : public http1::Stream {
 public:
  doorConn(std::unique_ptr<ndial::Conn> tls, base::Conn raw) : tls_(std::move(tls)), raw_(std::move(raw)) {}
  ~doorConn() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override;
  // The zero Time clears the deadline.
  void SetReadDeadline(base::Time t);
  void SetReadDeadline(base::IODeadline d);
  void Abort();
  bool Aborted() const;
  void Close();
  const ndial::Conn& tls() const { return *tls_; }

 private:
  std::unique_ptr<ndial::Conn> tls_;
  base::Conn raw_;
  mutable std::mutex mu_;
  bool aborted_ = false;
  bool closed_ = false;
};

// Request tracing, carried by the request's context (see withClientTrace).
struct clientTrace {
  std::function<void(const std::shared_ptr<doorConn>&, bool reused)> GotConn;
  std::function<void()> WroteRequest;
  std::function<void()> GotFirstResponseByte;
};
base::Context withClientTrace(const base::Context& ctx, std::shared_ptr<clientTrace> trace);

using TLSDialFunc = std::function<base::Result<std::shared_ptr<doorConn>>(const base::Context&, std::string_view network,
                                                                          std::string_view address)>;

// HTTP/1.1 over connections from one dial function, keeping at most one idle connection,
// closed after the idle time-out. Answers carry their body as a stream.
class httpTransport : public base::http::RoundTripper {
 public:
  httpTransport(TLSDialFunc dial, base::Duration idle_timeout = kIdleConnTimeout);
  ~httpTransport() override;
  base::Result<base::http::Response> RoundTrip(const base::http::Request& req) override;
  // Whether an idle connection is kept (for tests).
  bool HasIdle() const;

  struct Pool;

 private:
  TLSDialFunc dial_;
  std::shared_ptr<Pool> pool_;
};

// Ends requests and their bodies when the owner context ends.
class ctxTransport : public base::http::RoundTripper {
 public:
  ctxTransport(std::shared_ptr<base::http::RoundTripper> next, base::Context owner)
      : next_(std::move(next)), owner_(std::move(owner)) {}
  base::Result<base::http::Response> RoundTrip(const base::http::Request& req) override;

 private:
  std::shared_ptr<base::http::RoundTripper> next_;
  base::Context owner_;
};

// An answer's body whose Close also runs release, once.
class releasingBody : public base::http::Body {
 public:
  releasingBody(std::shared_ptr<base::http::Body> body, std::function<void()> release)
      : body_(std::move(body)), release_(std::move(release)) {}
  ~releasingBody() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return body_->Read(buf); }
  base::Status Close() override;

 private:
  std::shared_ptr<base::http::Body> body_;
  std::once_flag once_;
  std::function<void()> release_;
};

// The HTTP client of one door.
class DoorClient {
 public:
  DoorClient(std::string door_id, std::shared_ptr<base::http::RoundTripper> rt, base::Duration timeout,
             std::shared_ptr<httpTransport> transport)
      : door_id_(std::move(door_id)), rt_(std::move(rt)), timeout_(timeout), transport_(std::move(transport)) {}
  // Sends one request. A redirect ends the exchange with an error; the caller closes the
  // answer's stream.
  base::Result<base::http::Response> Do(const base::http::Request& req);
  const std::string& DoorID() const { return door_id_; }
  httpTransport& Transport() { return *transport_; }

 private:
  std::string door_id_;
  std::shared_ptr<base::http::RoundTripper> rt_;
  base::Duration timeout_;
  std::shared_ptr<httpTransport> transport_;
};

// The client of one door for one attempt; the end of ctx cuts short what it has in flight.
base::Result<std::shared_ptr<DoorClient>> doorClient(const base::Context& ctx, base::Duration connect_timeout,
                                                     base::Duration request_timeout, std::string_view trace_id,
                                                     const door::Door& d);

}  // namespace numir::clientflow
