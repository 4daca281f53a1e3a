// Client TLS handshakes over an already dialled connection, with a named browser hello
// and a pin callback or a root pool to judge the peer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/socket.h"
#include "internal/tlsclient/client.h"

namespace numir::ndial {

inline const base::Error ErrNoProfile = base::NewError("ndial: no usable ClientHello profile");
inline const base::Error ErrUnauthenticated =
    base::NewError("ndial: neither a pin nor a root pool: the peer would be unauthenticated");
inline const base::Error ErrVersionFloor =
    base::NewError("ndial: server negotiated a TLS version below this caller's floor");
inline const base::Error ErrProtocol = base::NewError("ndial: server negotiated a protocol this caller does not speak");
// A handshake whose context has no deadline ends after this long (with ErrHandshakeBound as
// the cause behind "context deadline exceeded"): a browser gives up on a silent server at
// about this point too.
inline constexpr base::Duration kDefaultHandshakeBound = 30 * base::Second;
inline const base::Error ErrHandshakeBound =
    base::NewError("ndial: the handshake ran past its default bound (the context had no deadline)");
base::Duration HandshakeBound();
// Tests shorten the bound; zero restores the default.
void SetHandshakeBoundForTesting(base::Duration d);

inline const base::Error ErrResumedWithoutCert =
    base::NewError("ndial: a resumed session carries no peer certificate to check the pin against");

using SessionState = tlsclient::SessionState;
using SessionCache = tlsclient::SessionCache;

// A least-recently-used session-ticket cache holding at most `capacity` sessions; safe
// for concurrent use.
std::shared_ptr<SessionCache> NewSessionCache(size_t capacity);

// Prefixes every key with scope and "|" before passing it on.
class scopedCache : public SessionCache {
 public:
  scopedCache(std::shared_ptr<SessionCache> inner, std::string scope)
      : inner_(std::move(inner)), scope_(std::move(scope)) {}
  std::optional<SessionState> Get(const std::string& key) override { return inner_->Get(scope_ + "|" + key); }
  void Put(const std::string& key, std::optional<SessionState> s) override { inner_->Put(scope_ + "|" + key, std::move(s)); }

 private:
  std::shared_ptr<SessionCache> inner_;
  std::string scope_;
};

using VerifyPeerFunc = tlsclient::PeerVerifier;

struct Options {
  std::string Profile;
  std::string ServerName;
  std::vector<std::string> ALPN;
  std::vector<std::string> Speaks;
  VerifyPeerFunc VerifyPeer;
  bool VerifyChain = false;
  std::shared_ptr<tlsclient::RootPool> Roots;
  std::shared_ptr<SessionCache> Sessions;
  uint16_t MinVersion = 0;
};

// The established connection: reads, writes and closes act on the TLS layer; addresses
// and deadlines are those of the caller's connection.
class Conn {
 public:
  Conn(base::Conn raw, std::unique_ptr<tlsclient::Transport> io, std::unique_ptr<tlsclient::Client> tls)
      : raw_(std::move(raw)), io_(std::move(io)), tls_(std::move(tls)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) { return tls_->Read(buf); }
  base::Status Write(std::span<const uint8_t> data) { return tls_->Write(data); }
  // Sends close_notify, then closes the caller's connection.
  base::Status Close();
  base::AddrPort LocalAddr() const { return raw_.LocalAddr(); }
  base::AddrPort RemoteAddr() const { return raw_.RemoteAddr(); }
  void SetDeadline(base::Time t) { raw_.SetDeadline(t); }
  void SetReadDeadline(base::Time t) { raw_.SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) { raw_.SetWriteDeadline(t); }
  tlsclient::Client& tls() { return *tls_; }

  uint16_t Version = 0;
  std::string ALPN;
  bool DidResume = false;

 private:
  base::Conn raw_;
  std::unique_ptr<tlsclient::Transport> io_;
  std::unique_ptr<tlsclient::Client> tls_;
  std::mutex mu_;
  bool closed_ = false;
};

// The caller keeps its connection on every refusal before the handshake and closes it on a
// handshake error; the floors close it themselves.
base::Result<std::unique_ptr<Conn>> Handshake(const base::Context& ctx, base::Conn conn, Options opts);

std::string remoteOf(const base::Conn& conn);
void applyOffer(tlsclient::HelloSpec& spec, const std::vector<std::string>& alpn);
base::Error verifyOnResume(const VerifyPeerFunc& verify, bool resumed, const std::vector<tlsclient::Bytes>& certs);
bool contains(const std::vector<std::string>& list, const std::string& s);

}  // namespace numir::ndial
