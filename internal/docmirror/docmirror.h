// Document mirrors: a plain HTTPS client for the copies of signed documents that the
// operator publishes in object storage and on web servers. Nothing fetched here is
// trusted; callers verify every signature.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/door/door.h"
#include "internal/doorsync/doorsync.h"
#include "internal/ndial/ndial.h"
#include "internal/tlsclient/client.h"

namespace numir::docmirror {

inline const base::Error ErrNoMirror = base::NewError("docmirror: this build carries no mirror");
inline const base::Error ErrNotPublished = base::NewError("docmirror: object is not published");
inline const base::Error ErrTooLarge = base::NewError("docmirror: object exceeds the size limit");
inline const base::Error ErrRedirect = base::NewError("docmirror: the mirror answered with a redirect");
inline const base::Error ErrBadEnv = base::NewError("docmirror: invalid environment");
inline const base::Error ErrUnknownKind = base::NewError("docmirror: unknown object kind");
inline const base::Error ErrBadBaseURL = base::NewError("docmirror: unusable base URL");
inline const base::Error ErrFetch = base::NewError("docmirror: fetch failed");

inline constexpr int64_t kMaxObject = 1048576;
inline constexpr base::Duration kDefaultTimeout = 15 * base::Second;
inline constexpr base::Duration kDefaultConnectTimeout = 6 * base::Second;
inline constexpr std::string_view kDefaultProfile = "chrome_2609";

// ---- keys ----

base::Status ValidEnv(std::string_view env);
base::Result<std::string> kindExt(std::string_view kind);
base::Result<std::string> CurrentKey(std::string_view env, std::string_view kind);

// ---- the mirror ----

using DialFunc =
    std::function<base::Result<base::Conn>(const base::Context& ctx, std::string_view network, std::string_view address)>;

struct Result {
  std::string Body;
  std::string ETag;
  bool NotModified = false;
  int Status = 0;
  base::Duration Latency;
};

struct PolicyBundle {
  std::string Body;
  std::string Sig;
};

struct NoticeBundle {
  std::string Body;
  std::string Sig;
  std::string ETag;
  bool NotModified = false;
};

class Mirror {
 public:
  std::string BaseURL;
  std::vector<std::string> FallbackAddrs;
  base::Duration Timeout;         // 15 s when not above 0
  base::Duration ConnectTimeout;  // 6 s when not above 0
  DialFunc Dial;                  // absent: the platform's TCP dialler
  std::shared_ptr<tlsclient::RootPool> TLSRoots;  // absent: the system's roots
  std::string HelloProfile;       // blank: chrome_2609
  std::function<void(const std::string&)> Log;
  // Replaces the mirror's own HTTPS client (one connection per request, no redirects
  // followed, HTTP/1.1 over dialTLS below); tests hand in a fake.
  std::shared_ptr<base::http::RoundTripper> Transport;
  base::Clock* Clock = nullptr;   // absent: the system clock

  bool Configured() const;
  base::Result<std::string> URLFor(std::string_view key) const;

  base::Result<docmirror::Result> Get(const base::Context& ctx, std::string_view key) const;
  base::Result<docmirror::Result> GetIfChanged(const base::Context& ctx, std::string_view key,
                                               std::string_view etag) const;
  base::Result<PolicyBundle> FetchPolicy(const base::Context& ctx, std::string_view env) const;
  base::Result<docmirror::Result> FetchFleetDoc(const base::Context& ctx, std::string_view env) const;
  base::Result<NoticeBundle> FetchNotice(const base::Context& ctx, std::string_view env,
                                         std::string_view held_etag) const;

  base::Duration timeout() const { return Timeout > base::Duration(0) ? Timeout : kDefaultTimeout; }
  base::Duration connectTimeout() const {
    return ConnectTimeout > base::Duration(0) ? ConnectTimeout : kDefaultConnectTimeout;
  }
  std::string profile() const;

  // The TCP connection for a URL's address: the host name first, then each literal
  // fallback with the same port; every error but the host name's is dropped.
  base::Result<base::Conn> dialTCP(const base::Context& ctx, std::string_view address) const;
  // dialTCP, then the browser-like handshake that checks the chain against the mirror's
  // host name, whichever address the connection went to.
  base::Result<std::unique_ptr<ndial::Conn>> dialTLS(const base::Context& ctx, std::string_view address) const;
  // dialTLS that also hands back the TCP connection underneath, so that a caller can
  // close it from another task.
  base::Result<std::unique_ptr<ndial::Conn>> dialTLS(const base::Context& ctx, std::string_view address,
                                                     base::Conn* raw) const;

  // Hands a line to Log, or drops it.
  void logf(const std::string& line) const;

 private:
  base::Result<docmirror::Result> get(const base::Context& ctx, std::string_view key, std::string_view etag) const;
  std::shared_ptr<base::http::RoundTripper> client() const;

  friend std::shared_ptr<base::http::RoundTripper> build(const Mirror& m);
  struct Lazy {
    std::once_flag once;
    std::shared_ptr<base::http::RoundTripper> client;
  };
  std::shared_ptr<Lazy> lazy_ = std::make_shared<Lazy>();
};

std::shared_ptr<base::http::RoundTripper> build(const Mirror& m);

// The mirror's own HTTPS client: a new connection for every request (dialTLS), HTTP/1.1,
// no proxy, no redirect followed, the whole exchange bounded by the mirror's time-out.
// Answers carry their body as a stream that closes the connection.

// ---- the door-set channel ----

class DoorSetChannel : public doorsync::Channel {
 public:
  DoorSetChannel(std::shared_ptr<Mirror> m, std::string env) : M(std::move(m)), Env(std::move(env)) {}
  std::string Name() const override { return "mirror"; }
  std::vector<door::Door> Doors(const door::State& state, base::Time now) override;
  base::Result<door::Set> Get(const base::Context& ctx, const door::Door& through) override;

  std::shared_ptr<Mirror> M;
  std::string Env;
};

}  // namespace numir::docmirror
