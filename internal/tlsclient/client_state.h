// The client's connection state, shared by the files of the handshake: the dispatch and
// certificates (client.cpp), the TLS 1.3 flow (tls13.cpp) and the TLS 1.2 flow (tls12.cpp).
#pragma once

#include <array>
#include <optional>

#include "internal/tlsclient/client.h"
#include "internal/tlsclient/extensions.h"
#include "internal/tlsclient/record.h"

namespace numir::tlsclient {

enum : uint8_t {
  kHelloRequest = 0,
  kClientHelloMsg = 1,
  kServerHelloMsg = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificateMsg = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

// A ServerHello or HelloRetryRequest, parsed once. The extension views point into `raw`.
struct ServerHelloMsg {
  ServerHelloMsg() = default;
  ServerHelloMsg(ServerHelloMsg&&) = default;
  ServerHelloMsg& operator=(ServerHelloMsg&&) = default;

  Bytes raw;  // the whole message, header included
  uint16_t legacy_version = 0;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression = 0;
  bool retry_request = false;  // the HelloRetryRequest random
  uint16_t version = 0;        // from supported_versions; 0 when absent
  ServerExtensions exts;
  // TLS 1.3 fields
  uint16_t group = 0;  // the key share's group (the group asked for, in a retry request)
  Bytes key_share;     // the server's share (ServerHello only)
  std::optional<uint16_t> psk;
  Bytes cookie;
};
// Parses the message; the problem says which alert a refusal sends.
ExtensionProblem ParseServerHello(Bytes msg, const HelloSpec& spec, ServerHelloMsg& out);

// More KeyUpdates than this between records of data end the connection.
inline constexpr int kMaxKeyUpdatesInARow = 32;

struct Client::State {
  Config cfg;
  RecordLayer rec;
  std::string alpn;
  uint16_t suite_id = 0;
  uint16_t group = 0;
  const CipherSuite* suite = nullptr;
  bool retried = false;
  bool sent_ccs = false;
  bool closed = false;
  Bytes transcript;
  std::vector<Bytes> certs;
  PreparedHello hello;

  // TLS 1.3 secrets
  Bytes hs_secret, master, c_hs, s_hs, c_ap, s_ap, res_master;
  // The session offered for resumption, and whether the server took it.
  std::optional<SessionState> offered;
  bool resumed = false;

  State(Transport& tr, Config c) : cfg(std::move(c)), rec(tr) {}

  base::MonoTime Now() const;
  base::Error Fatal(uint8_t alert, base::Error err) { return rec.Fatal(alert, std::move(err)); }
  base::Error Fatal(const ExtensionProblem& p) { return rec.Fatal(p.alert, p.err); }
  void AddTranscript(ByteView m) { transcript.insert(transcript.end(), m.begin(), m.end()); }
  Bytes TranscriptHash() const { return base::Hash(suite->hash, transcript); }

  // client.cpp: the hello, its dispatch, and what both versions share.
  base::Status Run();
  base::Status SendHello(bool retry);
  base::Status SealHello(bool retry);
  base::Status CheckSuite(uint16_t id, bool tls13);
  base::Status CheckCertificates(std::vector<Bytes> raw);
  base::Result<PKey> LeafKey();
  bool SchemeOffered(uint16_t scheme) const;
  base::Status CheckALPN(ByteView body);
  base::Status CheckSCTList(ByteView body);
  base::Status CheckOCSPStatus(ByteView body);
  // Whether the hello carried server_name (it is left out for an empty name or an IP).
  bool SentServerName() const { return !cfg.server_name.empty() && !IsIPLiteral(cfg.server_name); }
  // The server's record_size_limit (RFC 8449): caps the records sent from here on.
  base::Status ApplyRecordSizeLimit(ByteView body, bool tls13);

  // tls13.cpp
  void PickSession();
  base::Status OfferPSK();
  base::Status BindPSK(const Bytes& prefix);
  base::Status HandleHelloRetry(const ServerHelloMsg& hrr);
  base::Status Run13(const ServerHelloMsg& sh);
  base::Status FinishServer13(base::HashKind md);
  base::Status FinishClient13(base::HashKind md, bool cert_requested, const Bytes& request_context);
  base::Status HandlePostHandshake();
  base::Status KeepTicket(const Bytes& msg);
  base::Status UpdateOwnKeys(bool request);
  base::Status UpdateOwnKeysLocked(bool request);  // holds rec.write_mutex()
  // A KeyUpdate asked for our own; guarded by rec.write_mutex().
  bool key_update_owed = false;
  // KeyUpdates since the last record of data (a peer could otherwise spin us forever).
  int key_updates_in_a_row = 0;

  // tls12.cpp
  base::Status Run12(const ServerHelloMsg& sh);
  struct Keys12Ref {
    const Bytes& key;
    const Bytes& iv;
  };
  base::Status SendFinished12(const Bytes& ms, const Keys12Ref& keys);
  base::Status ReadFinished12(const Bytes& ms, const Keys12Ref& keys, bool ticket, bool ems);
  base::Status Done12();
  // A TLS 1.2 ticket received in this handshake, stored once the handshake completes.
  std::optional<SessionState> new_ticket;
};

template <class T>
const T* FindExt(const HelloSpec& spec) {
  for (const auto& e : spec.extensions)
    if (auto* p = std::get_if<T>(&e)) return p;
  return nullptr;
}

}  // namespace numir::tlsclient
