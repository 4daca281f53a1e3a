// A TLS 1.3 / 1.2 client that sends its ClientHello exactly as a HelloSpec describes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/time.h"
#include "internal/tlsclient/hello.h"
#include "internal/tlsclient/keys.h"

typedef struct x509_store_st X509_STORE;

namespace numir::tlsclient {

// The byte stream the client runs over (the caller's connection).
class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at most buf.size() bytes; 0 means the peer closed the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
};

// A pool of trusted root certificates.
class RootPool {
 public:
  RootPool();
  ~RootPool();
  RootPool(const RootPool&) = delete;
  RootPool& operator=(const RootPool&) = delete;
  base::Status AddPEM(std::string_view pem);
  base::Status AddDER(std::span<const uint8_t> der);
  // The number of certificates in the pool.
  size_t size() const;
  X509_STORE* store() const { return store_; }

 private:
  X509_STORE* store_;
};
// The operating system's trusted roots, loaded once per process.
base::Result<std::shared_ptr<RootPool>> SystemRoots();

// The IP addresses among a DER certificate's subject alternative names, in their order.
base::Result<std::vector<base::IPAddr>> CertificateIPAddresses(const Bytes& der);

// A session a server handed out in a NewSessionTicket, kept for resumption: a TLS 1.3
// ticket, or a TLS 1.2 one (RFC 5077) as Chrome keeps them.
struct SessionState {
  uint16_t version = kVersionTLS13;
  uint16_t cipher_suite = 0;
  Bytes ticket;
  Bytes secret;  // the resumption PSK; in TLS 1.2 the master secret
  bool extended_master_secret = false;  // TLS 1.2: the session's master secret is RFC 7627's
  uint16_t group = 0;                   // TLS 1.2: the key exchange group of the full handshake
  uint32_t age_add = 0;
  uint32_t lifetime_seconds = 0;
  base::MonoTime received;  // on the client's monotonic clock
  std::vector<Bytes> peer_certificates;
};

class SessionCache {
 public:
  virtual ~SessionCache() = default;
  virtual std::optional<SessionState> Get(const std::string& key) = 0;
  // Stores the state under key; nullopt removes the entry.
  virtual void Put(const std::string& key, std::optional<SessionState> state) = 0;
};
// A least-recently-used cache of at most `capacity` sessions; safe for concurrent use.
std::shared_ptr<SessionCache> NewLRUSessionCache(size_t capacity);

inline const base::Error ErrAlert = base::NewError("tls: alert from the peer");
inline const base::Error ErrClosed = base::NewError("tls: use of closed connection");
// Behind every refusal of the server's certificate chain (unknown authority, wrong name,
// unparsable or unusable certificate), and behind a record header that is not TLS's; the
// texts of the errors themselves say which.
inline const base::Error ErrCertificate = base::NewError("tls: the server's certificate was refused");
inline const base::Error ErrRecordHeader = base::NewError("tls: the record header is malformed");

using PeerVerifier = std::function<base::Error(const std::vector<Bytes>& raw_certs,
                                               const std::vector<std::vector<Bytes>>& verified_chains)>;

struct PreparedHello;

struct Config {
  HelloSpec spec;
  std::string server_name;
  PeerVerifier verify_peer;  // may be empty
  bool verify_chain = false;
  std::shared_ptr<RootPool> roots;  // null: the system's roots
  // Tickets are kept here under the server name and offered again when the hello carries
  // a pre_shared_key extension (its last entry).
  std::shared_ptr<SessionCache> sessions;
  // The monotonic clock that ticket ages are read from; the system's clocks when null.
  // Must outlive the client.
  base::Clock* clock = nullptr;

  // Lets a caller seal its own data into the legacy session id of the hello.
  struct HelloSealInput {
    std::span<const uint8_t> hello;          // the whole ClientHello handshake message, with
                                             // its 32-byte legacy session id all zero
    std::span<const uint8_t> client_random;  // 32 bytes
    std::span<const uint8_t> x25519_private; // private key of the standalone X25519 share
    std::span<uint8_t> session_id;           // 32 bytes, written by the hook
    bool retry = false;                      // the hello after a HelloRetryRequest
  };
  std::function<base::Status(const HelloSealInput&)> seal_hello;  // empty: nothing sealed

  // A hello prepared ahead by PrepareHello over this spec and server name, taken over by the
  // handshake instead of building another; null: the handshake builds its own.
  std::shared_ptr<PreparedHello> prepared;
};

// The ClientHello of one connection and the private keys behind its shares.
struct PreparedHello {
  HelloParams params;
  std::vector<KeyShare> shares;
  Bytes message;
};
// A zero_session_id hello leaves its legacy session id as 32 zero bytes (for seal_hello).
base::Result<PreparedHello> PrepareHello(const HelloSpec& spec, const std::string& server_name,
                                         bool zero_session_id = false);

class Client {
 public:
  Client(Transport& transport, Config config);
  ~Client();

  base::Status Handshake();
  // Application data; 0 once the peer sent close_notify.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Whether Read would return at once: data taken in already, or whole records received and
  // not yet opened (opened now; a record that carries none, a ticket say, is handled here).
  // From the reading task only.
  bool ReadReady();
  base::Status Write(std::span<const uint8_t> data);
  // Sends close_notify (once).
  base::Status Close();
  // TLS 1.3: updates our sending keys; asks the peer to do the same when request is set.
  base::Status SendKeyUpdate(bool request);

  uint16_t version() const;
  uint16_t cipher_suite() const;
  // The key exchange group the server chose.
  uint16_t group() const;
  const std::string& alpn() const;
  bool did_resume() const;
  const std::vector<Bytes>& peer_certificates() const;
  bool hello_retried() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace numir::tlsclient
