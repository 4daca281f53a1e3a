#include "internal/tlsclient/client.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/tlsclient/wire.h"

namespace numir::tlsclient {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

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

enum : uint8_t {
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertBadRecordMAC = 20,
  kAlertRecordOverflow = 22,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertIllegalParameter = 47,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertInappropriateFallback = 86,
  kAlertUnsupportedExtension = 110,
  kAlertNoApplicationProtocol = 120,
};

const char* AlertText(uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return "alert";
  }
}

// HelloRetryRequest's fixed random, SHA-256 of "HelloRetryRequest".
constexpr uint8_t kHRRRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                    0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                    0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr char kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
constexpr char kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

template <class T>
const T* FindExt(const HelloSpec& spec) {
  for (const auto& e : spec.extensions)
    if (auto* p = std::get_if<T>(&e)) return p;
  return nullptr;
}

bool Offered(const HelloSpec& spec, uint16_t type) {
  for (const auto& e : spec.extensions)
    if (ExtensionType(e) == type) return true;
  return false;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseCert(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  ERR_clear_error();
  return X509Ptr(x);
}

}  // namespace

// ---- root pools ----

RootPool::RootPool() : store_(X509_STORE_new()) {}
RootPool::~RootPool() { X509_STORE_free(store_); }

Status RootPool::AddPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  size_t added = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store_, x) == 1) added++;
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return Fail(Error("tls: no certificate in the PEM text"));
  return Ok();
}

Status RootPool::AddDER(std::span<const uint8_t> der) {
  X509Ptr x = ParseCert(Bytes(der.begin(), der.end()));
  if (!x) return Fail(Error("tls: the root certificate does not parse"));
  if (X509_STORE_add_cert(store_, x.get()) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: the root certificate was not added"));
  }
  return Ok();
}

size_t RootPool::size() const {
  size_t n = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); i++)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) n++;
  return n;
}

// ---- session cache ----

namespace {
class LRUSessionCache : public SessionCache {
 public:
  explicit LRUSessionCache(size_t capacity) : cap_(capacity) {}
  std::optional<SessionState> Get(const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void Put(const std::string& key, std::optional<SessionState> s) override {
    std::lock_guard lk(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (!s || cap_ == 0) return;
    order_.emplace_front(key, std::move(*s));
    index_[key] = order_.begin();
    while (order_.size() > cap_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Entry = std::pair<std::string, SessionState>;
  std::mutex mu_;
  size_t cap_;
  std::list<Entry> order_;
  std::map<std::string, std::list<Entry>::iterator> index_;
};
}  // namespace

std::shared_ptr<SessionCache> NewLRUSessionCache(size_t capacity) {
  return std::make_shared<LRUSessionCache>(capacity);
}

// ---- the hello ----

Result<PreparedHello> PrepareHello(const HelloSpec& spec, const std::string& server_name) {
  PreparedHello h;
  HelloParams& p = h.params;
  NUMIR_TRY_STATUS(RandomBytes(p.random));
  // A fresh legacy session id, as browsers send in middlebox-compatibility mode.
  p.session_id.assign(32, 0);
  NUMIR_TRY_STATUS(RandomBytes(p.session_id));
  p.server_name = server_name;
  size_t grease_exts = 0;
  for (const auto& e : spec.extensions) {
    if (std::holds_alternative<GreaseExtension>(e)) grease_exts++;
    if (auto* ech = std::get_if<GreaseECHExtension>(&e)) NUMIR_TRY_STATUS(DrawECHGrease(*ech, p));
  }
  NUMIR_TRY(p.grease, DrawGrease(grease_exts));
  if (const auto* ks = FindExt<KeyShareExtension>(spec)) {
    for (uint16_t g : ks->groups) {
      if (g == kGreasePlaceholder) continue;
      NUMIR_TRY(KeyShare share, GenerateKeyShare(g));
      p.key_shares[g] = share.public_key;
      h.shares.push_back(std::move(share));
    }
  }
  NUMIR_TRY(h.message, MarshalClientHello(spec, p));
  return h;
}

// ---- the connection ----

struct Client::State {
  Transport& t;
  Config cfg;
  std::string alpn;
  uint16_t version = 0;
  uint16_t suite_id = 0;
  const CipherSuite* suite = nullptr;
  bool retried = false;
  bool handshake_done = false;
  bool peer_closed = false;
  bool closed = false;
  bool sent_ccs = false;
  Error fatal;  // sticky

  RecordCipher rd, wr;
  Bytes in;        // raw bytes read from the transport not yet consumed
  Bytes hs_buf;    // handshake bytes not yet formed into messages
  std::deque<uint8_t> app;  // decrypted application data
  Bytes transcript;
  std::vector<Bytes> certs;

  // TLS 1.3 secrets
  Bytes hs_secret, master, c_hs, s_hs, c_ap, s_ap, res_master;
  // The session offered for resumption, and whether the server took it.
  std::optional<SessionState> offered;
  bool resumed = false;

  base::MonoTime Now() const { return (cfg.clock != nullptr ? *cfg.clock : base::SystemClock()).Monotonic(); }

  // Fills in the pre_shared_key offer of the hello and its binder; `prefix` is the
  // transcript before this hello (empty, or the first hello's hash and the retry request).
  Status AddPSK(PreparedHello& hello, const Bytes& prefix) {
    if (!offered) return Ok();
    const CipherSuite* ps = FindSuite(offered->cipher_suite);
    base::HashKind md = ps->hash;
    uint32_t age = uint32_t(std::max<int64_t>(0, (Now() - offered->received).Milliseconds()));
    hello.params.psk = PSKOffer{offered->ticket, age + offered->age_add, base::HashSize(md)};
    NUMIR_TRY(hello.message, MarshalClientHello(cfg.spec, hello.params));
    NUMIR_TRY(Bytes early, ExtractSecret(md, {}, offered->secret));
    NUMIR_TRY(Bytes binder_key, DeriveSecret(md, early, "res binder", base::Hash(md, {})));
    NUMIR_TRY(Bytes fk, HkdfExpandLabel(md, binder_key, "finished", {}, base::HashSize(md)));
    Bytes partial = prefix;
    partial.insert(partial.end(), hello.message.begin(),
                   hello.message.end() - ptrdiff_t(BindersLength(*hello.params.psk)));
    Bytes binder = base::Hmac(md, fk, base::Hash(md, partial));
    PatchBinder(hello.message, binder);
    return Ok();
  }

  // A stored session usable with this hello, if any.
  void PickSession() {
    if (!cfg.sessions || cfg.spec.extensions.empty() ||
        !std::holds_alternative<PreSharedKeyExtension>(cfg.spec.extensions.back()))
      return;
    auto s = cfg.sessions->Get(cfg.server_name);
    if (!s) return;
    const CipherSuite* ps = FindSuite(s->cipher_suite);
    bool suite_offered = false;
    for (uint16_t c : cfg.spec.cipher_suites) {
      const CipherSuite* o = FindSuite(c);
      suite_offered |= (o && o->tls13 && ps && o->hash == ps->hash);
    }
    base::Duration age = Now() - s->received;
    if (!ps || !ps->tls13 || !suite_offered || age < base::Duration(0) ||
        age > int64_t(s->lifetime_seconds) * base::Second) {
      cfg.sessions->Put(cfg.server_name, std::nullopt);
      return;
    }
    offered = std::move(s);
  }

  State(Transport& tr, Config c) : t(tr), cfg(std::move(c)) {}

  // ---- records ----
  // Reads and writes may run on two tasks at once; the sending side (records, keys) is
  // guarded by wmu. Reads stay on one task at a time.
  std::mutex wmu;

  Status WriteRecord(uint8_t type, ByteView data, uint16_t legacy_version = kVersionTLS12) {
    std::lock_guard lk(wmu);
    return WriteRecordLocked(type, data, legacy_version);
  }

  Status WriteRecordLocked(uint8_t type, ByteView data, uint16_t legacy_version = kVersionTLS12) {
    while (true) {
      size_t n = std::min(data.size(), kMaxPlaintext);
      Bytes rec;
      if (wr.active()) {
        NUMIR_TRY(rec, wr.Seal(type, data.first(n)));
      } else {
        Writer w;
        w.u8(type);
        w.u16(legacy_version);
        w.u16(uint16_t(n));
        w.bytes(data.first(n));
        rec = w.take();
      }
      NUMIR_TRY_STATUS(t.Write(rec));
      data = data.subspan(n);
      if (data.empty()) return Ok();
    }
  }

  Error Fatal(uint8_t alert, Error err) {
    std::lock_guard lk(wmu);
    if (!fatal) {
      uint8_t a[2] = {2, alert};
      (void)WriteRecordLocked(kRecordAlert, a);
      fatal = err;
    }
    return err;
  }

  void SetFatal(Error err) {
    std::lock_guard lk(wmu);
    if (!fatal) fatal = std::move(err);
  }

  Error FatalError() {
    std::lock_guard lk(wmu);
    return fatal;
  }

  Status Fill(size_t need) {
    uint8_t buf[16 * 1024 + 512];
    while (in.size() < need) {
      NUMIR_TRY(size_t n, t.Read(buf));
      if (n == 0) return Fail(Error("tls: the connection closed before the record was complete"));
      in.insert(in.end(), buf, buf + n);
    }
    return Ok();
  }

  // Reads one record and routes it: handshake bytes to hs_buf, data to app; returns its type.
  Result<uint8_t> ReadRecord() {
    if (Error e = FatalError()) return Fail(e);
    NUMIR_TRY_STATUS(Fill(5));
    uint8_t type = in[0];
    uint16_t len = uint16_t(in[3] << 8 | in[4]);
    if (type < 20 || type > 23)
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unknown record type (is this a TLS server?)")));
    if (len > kMaxPlaintext + 256) return Fail(Fatal(kAlertRecordOverflow, Error("tls: oversized record received")));
    NUMIR_TRY_STATUS(Fill(5 + size_t(len)));
    Bytes header(in.begin(), in.begin() + 5), body(in.begin() + 5, in.begin() + 5 + len);
    in.erase(in.begin(), in.begin() + 5 + len);

    // A TLS 1.3 peer may send change_cipher_spec in the clear during the handshake.
    if (type == kRecordChangeCipherSpec && version == kVersionTLS13 && !handshake_done) {
      if (body.size() != 1 || body[0] != 1)
        return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: malformed change_cipher_spec")));
      return type;
    }
    if (rd.active()) {
      auto plain = rd.Open(type, header, body);
      if (!plain) return Fail(Fatal(kAlertBadRecordMAC, plain.error()));
      body = std::move(*plain);
      if (type == kRecordChangeCipherSpec && version == kVersionTLS13)
        return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: encrypted change_cipher_spec")));
    } else if (type == kRecordApplicationData) {
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: application data before the handshake")));
    }
    switch (type) {
      case kRecordAlert: {
        if (body.size() != 2) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed alert")));
        if (body[1] == kAlertCloseNotify) {
          peer_closed = true;
          return type;
        }
        Error e = Error::WithPayload(base::Sprintf("remote error: tls: %s", std::string(AlertText(body[1]))),
                                     int(body[1]), {ErrAlert});
        SetFatal(e);
        return Fail(e);
      }
      case kRecordHandshake:
        if (body.empty()) return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: empty handshake record")));
        hs_buf.insert(hs_buf.end(), body.begin(), body.end());
        return type;
      case kRecordApplicationData:
        if (!handshake_done) return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: application data during the handshake")));
        app.insert(app.end(), body.begin(), body.end());
        return type;
      case kRecordChangeCipherSpec:
        if (body.size() != 1 || body[0] != 1)
          return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: malformed change_cipher_spec")));
        return type;
    }
    return type;
  }

  // The next handshake message (header included).
  Result<Bytes> ReadMessage() {
    while (true) {
      if (hs_buf.size() >= 4) {
        size_t n = size_t(hs_buf[1]) << 16 | size_t(hs_buf[2]) << 8 | hs_buf[3];
        if (n > kMaxCertificateMessage) return Fail(Fatal(kAlertDecodeError, Error("tls: handshake message too large")));
        if (hs_buf.size() >= 4 + n) {
          Bytes msg(hs_buf.begin(), hs_buf.begin() + ptrdiff_t(4 + n));
          hs_buf.erase(hs_buf.begin(), hs_buf.begin() + ptrdiff_t(4 + n));
          return msg;
        }
      }
      NUMIR_TRY(uint8_t type, ReadRecord());
      if (type == kRecordAlert && peer_closed)
        return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: the server closed the connection during the handshake")));
      if (type == kRecordChangeCipherSpec && version != kVersionTLS13) return Bytes{};  // TLS 1.2 CCS marker
      if (type == kRecordApplicationData) return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected data")));
    }
  }

  Result<Bytes> Expect(uint8_t type, std::string_view name) {
    NUMIR_TRY(Bytes m, ReadMessage());
    if (m.empty() || m[0] != type)
      return Fail(Fatal(kAlertUnexpectedMessage, Errorf("tls: unexpected handshake message, wanted %s", name)));
    return m;
  }

  void AddTranscript(ByteView m) { transcript.insert(transcript.end(), m.begin(), m.end()); }
  Bytes TranscriptHash() const { return base::Hash(suite->hash, transcript); }

  // ---- certificates ----
  Status CheckCertificates(std::vector<Bytes> raw) {
    if (raw.empty()) return Fail(Fatal(kAlertBadCertificate, Error("tls: the server sent no certificate")));
    std::vector<X509Ptr> parsed;
    for (const auto& der : raw) {
      X509Ptr x = ParseCert(der);
      if (!x) return Fail(Fatal(kAlertBadCertificate, Error("tls: failed to parse a certificate from the server")));
      parsed.push_back(std::move(x));
    }
    std::vector<std::vector<Bytes>> chains;
    if (cfg.verify_chain) {
      if (cfg.server_name.empty())
        return Fail(Fatal(kAlertInternalError, Error("tls: chain verification needs a server name")));
      std::shared_ptr<RootPool> roots = cfg.roots;
      if (!roots) {
        auto sys = SystemRoots();
        if (!sys) return Fail(Fatal(kAlertInternalError, sys.error()));
        roots = *sys;
      }
      STACK_OF(X509)* untrusted = sk_X509_new_null();
      for (size_t i = 1; i < parsed.size(); i++) sk_X509_push(untrusted, parsed[i].get());
      X509_STORE_CTX* ctx = X509_STORE_CTX_new();
      bool ok = ctx && X509_STORE_CTX_init(ctx, roots->store(), parsed[0].get(), untrusted) == 1;
      if (ok) {
        X509_VERIFY_PARAM* vp = X509_STORE_CTX_get0_param(ctx);
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        if (IsIPLiteral(cfg.server_name))
          X509_VERIFY_PARAM_set1_ip_asc(vp, cfg.server_name.c_str());
        else
          X509_VERIFY_PARAM_set1_host(vp, cfg.server_name.c_str(), cfg.server_name.size());
        ok = X509_verify_cert(ctx) == 1;
      }
      std::string why;
      if (ok) {
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
        std::vector<Bytes> c;
        for (int i = 0; i < sk_X509_num(chain); i++) {
          unsigned char* der = nullptr;
          int n = i2d_X509(sk_X509_value(chain, i), &der);
          if (n > 0) c.emplace_back(der, der + n);
          OPENSSL_free(der);
        }
        chains.push_back(std::move(c));
      } else if (ctx) {
        why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
      }
      X509_STORE_CTX_free(ctx);
      sk_X509_free(untrusted);
      ERR_clear_error();
      if (!ok) return Fail(Fatal(kAlertBadCertificate, Errorf("tls: failed to verify certificate: %s", why)));
    }
    if (cfg.verify_peer) {
      Error e = cfg.verify_peer(raw, chains);
      if (e) return Fail(Fatal(kAlertBadCertificate, e));
    }
    certs = std::move(raw);
    return Ok();
  }

  // The leaf's public key (the CertificateVerify / ServerKeyExchange signer).
  Result<PKey> LeafKey() {
    X509Ptr leaf = ParseCert(certs.at(0));
    EVP_PKEY* k = leaf ? X509_get_pubkey(leaf.get()) : nullptr;
    ERR_clear_error();
    if (!k) return Fail(Fatal(kAlertBadCertificate, Error("tls: the server certificate's key is unusable")));
    return PKey(k);
  }

  bool SchemeOffered(uint16_t scheme) const {
    const auto* sa = FindExt<SignatureAlgorithmsExtension>(cfg.spec);
    return sa && std::find(sa->schemes.begin(), sa->schemes.end(), scheme) != sa->schemes.end();
  }

  Status CheckALPN(Reader r) {
    Reader list = r.sub(2);
    auto proto = list.vec(1);
    if (!r.done() || !list.done() || proto.empty())
      return Fail(Fatal(kAlertDecodeError, Error("tls: malformed ALPN answer")));
    std::string p(proto.begin(), proto.end());
    const auto* offer = FindExt<ALPNExtension>(cfg.spec);
    if (!offer || std::find(offer->protocols.begin(), offer->protocols.end(), p) == offer->protocols.end())
      return Fail(Fatal(kAlertUnsupportedExtension, Error("tls: the server selected an application protocol it was not offered")));
    alpn = p;
    return Ok();
  }

  // Lets the configured hook write the session id over a hello marshalled with a zero one.
  Status SealHello(PreparedHello& hello, bool retry) {
    if (!cfg.seal_hello) return Ok();
    const KeyShare* x = nullptr;
    for (const auto& s : hello.shares)
      if (s.group == kGroupX25519) x = &s;
    if (x == nullptr) return Fail(Error("tls: a sealed hello needs an X25519 key share"));
    Bytes sid = hello.params.session_id;
    hello.params.session_id.assign(32, 0);
    NUMIR_TRY(Bytes zeroed, MarshalClientHello(cfg.spec, hello.params));
    Config::HelloSealInput in{zeroed, hello.params.random, x->x25519.private_key, sid, retry};
    NUMIR_TRY_STATUS(cfg.seal_hello(in));
    hello.params.session_id = sid;
    NUMIR_TRY(hello.message, MarshalClientHello(cfg.spec, hello.params));
    return Ok();
  }

  // ---- the handshake ----
  Status Run() {
    NUMIR_TRY(PreparedHello hello, PrepareHello(cfg.spec, cfg.server_name));
    NUMIR_TRY_STATUS(SealHello(hello, false));
    PickSession();
    NUMIR_TRY_STATUS(AddPSK(hello, {}));
    NUMIR_TRY_STATUS(WriteRecord(kRecordHandshake, hello.message, 0x0301));
    transcript = hello.message;

    NUMIR_TRY(Bytes sh, Expect(kServerHelloMsg, "ServerHello"));
    Reader r(ByteView(sh).subspan(4));
    uint16_t legacy = r.u16();
    auto random = r.take(32);
    auto sid = r.vec(1);
    uint16_t suite_sel = r.u16();
    uint8_t comp = r.u8();
    Reader exts = r.empty() ? Reader() : r.sub(2);
    if (!r.done() || !exts.ok()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed ServerHello")));
    uint16_t sv = 0;
    for (Reader e = exts; !e.empty();) {
      uint16_t type = e.u16();
      Reader body = e.sub(2);
      if (type == kExtSupportedVersions) sv = body.u16();
      if (!e.ok()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed ServerHello")));
    }
    if (sv != 0) {
      const auto* offer = FindExt<SupportedVersionsExtension>(cfg.spec);
      bool offered13 = offer && std::find(offer->versions.begin(), offer->versions.end(), kVersionTLS13) !=
                                    offer->versions.end();
      if (sv != kVersionTLS13 || legacy != kVersionTLS12 || !offered13)
        return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected an unsupported version")));
      version = kVersionTLS13;
      bool hrr = std::equal(random.begin(), random.end(), kHRRRandom);
      if (hrr) {
        NUMIR_TRY_STATUS(HandleHelloRetry(hello, sh, sid, suite_sel, comp, exts));
        NUMIR_TRY(sh, Expect(kServerHelloMsg, "ServerHello"));
        r = Reader(ByteView(sh).subspan(4));
        legacy = r.u16();
        random = r.take(32);
        sid = r.vec(1);
        uint16_t again = r.u16();
        comp = r.u8();
        exts = r.empty() ? Reader() : r.sub(2);
        if (!r.done() || !exts.ok()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed ServerHello")));
        if (std::equal(random.begin(), random.end(), kHRRRandom))
          return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: a second HelloRetryRequest")));
        if (again != suite_sel)
          return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server changed its cipher suite after HelloRetryRequest")));
      }
      return Run13(hello, sh, sid, suite_sel, comp, exts);
    }
    if (legacy != kVersionTLS12)
      return Fail(Fatal(kAlertProtocolVersion, Errorf("tls: the server selected unsupported protocol version %x", legacy)));
    const auto* versions = FindExt<SupportedVersionsExtension>(cfg.spec);
    bool offered12 = !versions || std::find(versions->versions.begin(), versions->versions.end(), kVersionTLS12) !=
                                      versions->versions.end();
    if (!offered12) return Fail(Fatal(kAlertProtocolVersion, Error("tls: the server selected TLS 1.2, which was not offered")));
    bool offered13 = versions && std::find(versions->versions.begin(), versions->versions.end(), kVersionTLS13) !=
                                     versions->versions.end();
    // A TLS 1.3 server that was pushed down to 1.2 says so in its random.
    if (offered13 && (std::memcmp(random.data() + 24, kDowngrade12, 8) == 0 ||
                      std::memcmp(random.data() + 24, kDowngrade11, 8) == 0))
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox")));
    version = kVersionTLS12;
    return Run12(hello, sh, random, suite_sel, comp, exts);
  }

  Status CheckSuite(uint16_t id, bool tls13) {
    bool offered = std::find(cfg.spec.cipher_suites.begin(), cfg.spec.cipher_suites.end(), id) !=
                   cfg.spec.cipher_suites.end();
    if (!offered) return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server chose a cipher suite it was not offered")));
    const CipherSuite* s = FindSuite(id);
    if (!s || s->tls13 != tls13)
      return Fail(Fatal(kAlertHandshakeFailure, Errorf("tls: the server chose cipher suite 0x%04x, which this client does not implement", id)));
    suite = s;
    suite_id = id;
    return Ok();
  }

  Status HandleHelloRetry(PreparedHello& hello, const Bytes& hrr, ByteView sid, uint16_t suite_sel, uint8_t comp,
                          Reader exts) {
    if (!std::equal(sid.begin(), sid.end(), hello.params.session_id.begin(), hello.params.session_id.end()) || comp != 0)
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: malformed HelloRetryRequest")));
    NUMIR_TRY_STATUS(CheckSuite(suite_sel, true));
    uint16_t group = 0;
    Bytes cookie;
    for (Reader e = exts; !e.empty();) {
      uint16_t type = e.u16();
      Reader body = e.sub(2);
      if (type == kExtKeyShare) group = body.u16();
      else if (type == kExtCookie) {
        auto c = body.vec(2);
        cookie.assign(c.begin(), c.end());
      } else if (type == kExtSupportedVersions) {
        body.u16();
      } else {
        return Fail(Fatal(kAlertUnsupportedExtension, Error("tls: unexpected extension in HelloRetryRequest")));
      }
      if (!e.ok() || !body.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed HelloRetryRequest")));
    }
    const auto* groups = FindExt<SupportedGroupsExtension>(cfg.spec);
    bool group_offered = groups && group != 0 && !IsGrease(group) &&
                   std::find(groups->groups.begin(), groups->groups.end(), group) != groups->groups.end();
    bool had_share = std::any_of(hello.shares.begin(), hello.shares.end(), [&](auto& s) { return s.group == group; });
    if (group == 0 && cookie.empty())
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: a HelloRetryRequest that changes nothing")));
    if (group != 0 && (!group_offered || had_share))
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server asked for a key share in a group it was not offered")));
    retried = true;
    // The first hello enters the transcript as its hash.
    Bytes h1 = base::Hash(suite->hash, transcript);
    transcript = {kMessageHash, 0, 0, uint8_t(h1.size())};
    transcript.insert(transcript.end(), h1.begin(), h1.end());
    AddTranscript(hrr);
    if (group != 0) {
      NUMIR_TRY(KeyShare share, GenerateKeyShare(group));
      hello.params.key_shares = {{group, share.public_key}};
      hello.shares.clear();
      hello.shares.push_back(std::move(share));
    }
    hello.params.cookie = cookie;
    hello.params.omit_grease_share = true;
    // A ticket whose hash differs from the retry's suite cannot be offered again.
    if (offered && FindSuite(offered->cipher_suite)->hash != suite->hash) {
      offered.reset();
      hello.params.psk.reset();
    }
    NUMIR_TRY(hello.message, MarshalClientHello(cfg.spec, hello.params));
    NUMIR_TRY_STATUS(SealHello(hello, true));
    NUMIR_TRY_STATUS(AddPSK(hello, transcript));
    uint8_t ccs = 1;
    NUMIR_TRY_STATUS(WriteRecord(kRecordChangeCipherSpec, {&ccs, 1}));
    sent_ccs = true;
    NUMIR_TRY_STATUS(WriteRecord(kRecordHandshake, hello.message));
    AddTranscript(hello.message);
    return Ok();
  }

  Status Run13(PreparedHello& hello, const Bytes& sh, ByteView sid, uint16_t suite_sel, uint8_t comp, Reader exts) {
    if (!std::equal(sid.begin(), sid.end(), hello.params.session_id.begin(), hello.params.session_id.end()))
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server did not echo the legacy session ID")));
    if (comp != 0) return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected a compression method")));
    if (!retried) NUMIR_TRY_STATUS(CheckSuite(suite_sel, true));
    uint16_t group = 0;
    Bytes peer_share;
    bool saw_version = false;
    for (Reader e = exts; !e.empty();) {
      uint16_t type = e.u16();
      Reader body = e.sub(2);
      if (type == kExtKeyShare) {
        group = body.u16();
        auto k = body.vec(2);
        peer_share.assign(k.begin(), k.end());
      } else if (type == kExtSupportedVersions) {
        if (body.u16() != kVersionTLS13)
          return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected an unsupported version")));
        saw_version = true;
      } else if (type == kExtPreSharedKey) {
        uint16_t selected = body.u16();
        if (!offered || selected != 0)
          return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected a PSK that was not offered")));
        if (FindSuite(offered->cipher_suite)->hash != suite->hash)
          return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server resumed with a cipher suite of another hash")));
        resumed = true;
      } else {
        return Fail(Fatal(kAlertUnsupportedExtension, Error("tls: the server sent an unexpected extension in ServerHello")));
      }
      if (!e.ok() || !body.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed ServerHello")));
    }
    if (!saw_version)
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server changed its version after HelloRetryRequest")));
    const KeyShare* mine = nullptr;
    for (const auto& s : hello.shares)
      if (s.group == group) mine = &s;
    if (!mine) return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected a group without our key share")));
    auto shared = SharedSecret(*mine, peer_share);
    if (!shared) return Fail(Fatal(kAlertIllegalParameter, shared.error()));
    AddTranscript(sh);

    base::HashKind md = suite->hash;
    NUMIR_TRY(Bytes early, ExtractSecret(md, {}, resumed ? ByteView(offered->secret) : ByteView()));
    NUMIR_TRY(Bytes derived, DeriveSecret(md, early, "derived", base::Hash(md, {})));
    NUMIR_TRY(hs_secret, ExtractSecret(md, derived, *shared));
    Bytes th = TranscriptHash();
    NUMIR_TRY(c_hs, DeriveSecret(md, hs_secret, "c hs traffic", th));
    NUMIR_TRY(s_hs, DeriveSecret(md, hs_secret, "s hs traffic", th));
    if (!hs_buf.empty()) return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: handshake data across a key change")));
    NUMIR_TRY(rd, RecordCipher::FromSecret(suite, s_hs));

    // EncryptedExtensions
    NUMIR_TRY(Bytes ee, Expect(kEncryptedExtensions, "EncryptedExtensions"));
    {
      Reader er(ByteView(ee).subspan(4));
      Reader list = er.sub(2);
      if (!er.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed EncryptedExtensions")));
      while (!list.empty()) {
        uint16_t type = list.u16();
        Reader body = list.sub(2);
        if (!list.ok()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed EncryptedExtensions")));
        if (!Offered(cfg.spec, type))
          return Fail(Fatal(kAlertUnsupportedExtension, Error("tls: the server sent an extension it was not offered")));
        if (type == kExtALPN) NUMIR_TRY_STATUS(CheckALPN(body));
      }
    }
    AddTranscript(ee);

    bool cert_requested = false;
    Bytes request_context;
    if (resumed) {
      // The server proved itself when the ticket was issued; the certificates are the session's.
      certs = offered->peer_certificates;
      NUMIR_TRY_STATUS(FinishServer13(md));
      return FinishClient13(md, false, {});
    }
    NUMIR_TRY(Bytes m, ReadMessage());
    if (!m.empty() && m[0] == kCertificateRequest) {
      Reader cr(ByteView(m).subspan(4));
      auto ctx = cr.vec(1);
      request_context.assign(ctx.begin(), ctx.end());
      cr.sub(2);
      if (!cr.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed CertificateRequest")));
      cert_requested = true;
      AddTranscript(m);
      NUMIR_TRY(m, ReadMessage());
    }
    if (m.empty() || (m[0] != kCertificateMsg && m[0] != kCompressedCertificate))
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected handshake message, wanted Certificate")));
    {
      // The transcript takes the message as sent, compressed or not.
      Bytes body(m.begin() + 4, m.end());
      if (m[0] == kCompressedCertificate) {
        Reader zr(ByteView(m).subspan(4));
        uint16_t alg = zr.u16();
        uint32_t length = zr.u24();
        auto data = zr.vec(3);
        if (!zr.done() || data.empty())
          return Fail(Fatal(kAlertDecodeError, Error("tls: malformed CompressedCertificate")));
        const auto* offer = FindExt<CompressCertificateExtension>(cfg.spec);
        if (!offer || std::find(offer->algorithms.begin(), offer->algorithms.end(), alg) == offer->algorithms.end())
          return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server compressed its certificate with an algorithm it was not offered")));
        auto plain = DecompressCertificate(alg, data, length);
        if (!plain) return Fail(Fatal(kAlertBadCertificate, plain.error()));
        body = std::move(*plain);
      }
      Reader cr(body);
      auto ctx = cr.vec(1);
      Reader list = cr.sub(3);
      if (!ctx.empty() || !cr.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed Certificate")));
      std::vector<Bytes> raw;
      while (!list.empty()) {
        auto der = list.vec(3);
        list.vec(2);  // per-certificate extensions (OCSP, SCT) are not used
        if (!list.ok() || der.empty()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed Certificate")));
        raw.emplace_back(der.begin(), der.end());
      }
      AddTranscript(m);
      NUMIR_TRY_STATUS(CheckCertificates(std::move(raw)));
    }

    // CertificateVerify: proves the server holds the leaf's private key.
    NUMIR_TRY(Bytes cv, Expect(kCertificateVerify, "CertificateVerify"));
    {
      Reader vr(ByteView(cv).subspan(4));
      uint16_t scheme = vr.u16();
      auto sig = vr.vec(2);
      if (!vr.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed CertificateVerify")));
      // A server answering a sealed hello signs with its own Ed25519 key whatever the hello
      // offered, as Go's client accepts.
      bool sealed_ed25519 = cfg.seal_hello && scheme == 0x0807;
      if (!SchemeOffered(scheme) && !sealed_ed25519)
        return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server used a signature scheme it was not offered")));
      const std::string_view label = "TLS 1.3, server CertificateVerify";
      Bytes h = TranscriptHash();
      // Sized up front: growing from 64 bytes makes g++ 12 -O2 warn falsely about bounds.
      Bytes content;
      content.reserve(64 + label.size() + 1 + h.size());
      content.assign(64, 0x20);
      content.insert(content.end(), label.begin(), label.end());
      content.push_back(0);
      content.insert(content.end(), h.begin(), h.end());
      NUMIR_TRY(PKey key, LeafKey());
      auto st = VerifySignature(key.get(), scheme, true, content, sig);
      if (!st) return Fail(Fatal(kAlertDecryptError, st.error()));
      AddTranscript(cv);
    }
    NUMIR_TRY_STATUS(FinishServer13(md));
    return FinishClient13(md, cert_requested, request_context);
  }

  Status FinishServer13(base::HashKind md) {
    NUMIR_TRY(Bytes fin, Expect(kFinished, "Finished"));
    {
      NUMIR_TRY(Bytes fk, HkdfExpandLabel(md, s_hs, "finished", {}, base::HashSize(md)));
      Bytes want = base::Hmac(md, fk, TranscriptHash());
      if (fin.size() != 4 + want.size() || !base::ConstantTimeEqual(ByteView(fin).subspan(4), want))
        return Fail(Fatal(kAlertDecryptError, Error("tls: invalid server finished hash")));
      AddTranscript(fin);
    }
    if (!hs_buf.empty()) return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: handshake data across a key change")));

    NUMIR_TRY(Bytes d2, DeriveSecret(md, hs_secret, "derived", base::Hash(md, {})));
    NUMIR_TRY(master, ExtractSecret(md, d2, {}));
    Bytes th_sf = TranscriptHash();
    NUMIR_TRY(c_ap, DeriveSecret(md, master, "c ap traffic", th_sf));
    NUMIR_TRY(s_ap, DeriveSecret(md, master, "s ap traffic", th_sf));
    return Ok();
  }

  Status FinishClient13(base::HashKind md, bool cert_requested, const Bytes& request_context) {
    if (!sent_ccs) {
      uint8_t ccs = 1;
      NUMIR_TRY_STATUS(WriteRecord(kRecordChangeCipherSpec, {&ccs, 1}));
      sent_ccs = true;
    }
    NUMIR_TRY(wr, RecordCipher::FromSecret(suite, c_hs));
    if (cert_requested) {
      // No client certificate: an empty list under the server's context.
      Writer w;
      w.u8(kCertificateMsg);
      auto l = w.Open(3);
      auto c = w.Open(1);
      w.bytes(request_context);
      w.Close(c);
      w.u24(0);
      w.Close(l);
      NUMIR_TRY_STATUS(WriteRecord(kRecordHandshake, w.buf()));
      AddTranscript(w.buf());
    }
    {
      NUMIR_TRY(Bytes fk, HkdfExpandLabel(md, c_hs, "finished", {}, base::HashSize(md)));
      Bytes vd = base::Hmac(md, fk, TranscriptHash());
      Writer w;
      w.u8(kFinished);
      w.u24(uint32_t(vd.size()));
      w.bytes(vd);
      NUMIR_TRY_STATUS(WriteRecord(kRecordHandshake, w.buf()));
      AddTranscript(w.buf());
    }
    NUMIR_TRY(wr, RecordCipher::FromSecret(suite, c_ap));
    NUMIR_TRY(rd, RecordCipher::FromSecret(suite, s_ap));
    NUMIR_TRY(res_master, DeriveSecret(md, master, "res master", TranscriptHash()));
    handshake_done = true;
    transcript.clear();
    transcript.shrink_to_fit();
    return Ok();
  }

  Status Run12(PreparedHello& hello, const Bytes& sh, ByteView server_random, uint16_t suite_sel, uint8_t comp,
               Reader exts) {
    if (comp != 0) return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected a compression method")));
    NUMIR_TRY_STATUS(CheckSuite(suite_sel, false));
    bool ems = false, ticket = false, staple = false;
    for (Reader e = exts; !e.empty();) {
      uint16_t type = e.u16();
      Reader body = e.sub(2);
      if (!e.ok()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed ServerHello")));
      if (!Offered(cfg.spec, type))
        return Fail(Fatal(kAlertUnsupportedExtension, Error("tls: the server sent an extension it was not offered")));
      switch (type) {
        case kExtExtendedMasterSecret: ems = true; break;
        case kExtSessionTicket: ticket = true; break;
        case kExtStatusRequest: staple = true; break;
        case kExtALPN: NUMIR_TRY_STATUS(CheckALPN(body)); break;
        case kExtRenegotiationInfo: {
          auto v = body.vec(1);
          if (!v.empty() || !body.done())
            return Fail(Fatal(kAlertHandshakeFailure, Error("tls: initial handshake had non-empty renegotiation extension")));
          break;
        }
        default: break;
      }
    }
    AddTranscript(sh);
    base::HashKind md = suite->hash;

    NUMIR_TRY(Bytes cm, Expect(kCertificateMsg, "Certificate"));
    {
      Reader cr(ByteView(cm).subspan(4));
      Reader list = cr.sub(3);
      if (!cr.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed Certificate")));
      std::vector<Bytes> raw;
      while (!list.empty()) {
        auto der = list.vec(3);
        if (!list.ok() || der.empty()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed Certificate")));
        raw.emplace_back(der.begin(), der.end());
      }
      AddTranscript(cm);
      NUMIR_TRY_STATUS(CheckCertificates(std::move(raw)));
    }
    NUMIR_TRY(Bytes m, ReadMessage());
    if (staple && !m.empty() && m[0] == kCertificateStatus) {
      AddTranscript(m);
      NUMIR_TRY(m, ReadMessage());
    }
    if (m.empty() || m[0] != kServerKeyExchange)
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected handshake message, wanted ServerKeyExchange")));
    KeyShare mine;
    Bytes peer;
    {
      Reader kr(ByteView(m).subspan(4));
      uint8_t curve_type = kr.u8();
      uint16_t group = kr.u16();
      auto point = kr.vec(1);
      size_t params_len = 4 + point.size();
      uint16_t scheme = kr.u16();
      auto sig = kr.vec(2);
      if (!kr.done() || curve_type != 3) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed ServerKeyExchange")));
      const auto* groups = FindExt<SupportedGroupsExtension>(cfg.spec);
      if (!groups || std::find(groups->groups.begin(), groups->groups.end(), group) == groups->groups.end() ||
          IsGrease(group))
        return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server chose a curve it was not offered")));
      if (!SchemeOffered(scheme))
        return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server used a signature scheme it was not offered")));
      Bytes signed_data(hello.params.random.begin(), hello.params.random.end());
      signed_data.insert(signed_data.end(), server_random.begin(), server_random.end());
      signed_data.insert(signed_data.end(), m.begin() + 4, m.begin() + 4 + ptrdiff_t(params_len));
      NUMIR_TRY(PKey key, LeafKey());
      bool ecdsa_key = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC;
      if (ecdsa_key != (suite->kx == KeyExchange::kECDHE_ECDSA))
        return Fail(Fatal(kAlertIllegalParameter, Error("tls: the certificate key does not suit the cipher suite")));
      auto st = VerifySignature(key.get(), scheme, false, signed_data, sig);
      if (!st) return Fail(Fatal(kAlertDecryptError, st.error()));
      auto gen = GenerateKeyShare(group);
      if (!gen) return Fail(Fatal(kAlertIllegalParameter, gen.error()));
      mine = std::move(*gen);
      peer.assign(point.begin(), point.end());
      AddTranscript(m);
    }
    NUMIR_TRY(m, ReadMessage());
    bool cert_requested = false;
    if (!m.empty() && m[0] == kCertificateRequest) {
      cert_requested = true;
      AddTranscript(m);
      NUMIR_TRY(m, ReadMessage());
    }
    if (m.empty() || m[0] != kServerHelloDone || m.size() != 4)
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected handshake message, wanted ServerHelloDone")));
    AddTranscript(m);

    auto pms = SharedSecret(mine, peer);
    if (!pms) return Fail(Fatal(kAlertIllegalParameter, pms.error()));
    if (cert_requested) {
      Bytes empty = {kCertificateMsg, 0, 0, 3, 0, 0, 0};
      NUMIR_TRY_STATUS(WriteRecord(kRecordHandshake, empty));
      AddTranscript(empty);
    }
    {
      Writer w;
      w.u8(kClientKeyExchange);
      auto l = w.Open(3);
      auto p = w.Open(1);
      w.bytes(mine.public_key);
      w.Close(p);
      w.Close(l);
      NUMIR_TRY_STATUS(WriteRecord(kRecordHandshake, w.buf()));
      AddTranscript(w.buf());
    }
    Bytes ms;
    Bytes randoms(hello.params.random.begin(), hello.params.random.end());
    randoms.insert(randoms.end(), server_random.begin(), server_random.end());
    if (ems) {
      NUMIR_TRY(ms, Tls12PRF(md, *pms, "extended master secret", TranscriptHash(), 48));
    } else {
      NUMIR_TRY(ms, Tls12PRF(md, *pms, "master secret", randoms, 48));
    }
    Bytes seed(server_random.begin(), server_random.end());
    seed.insert(seed.end(), hello.params.random.begin(), hello.params.random.end());
    NUMIR_TRY(Bytes block, Tls12PRF(md, ms, "key expansion", seed, 2 * suite->key_len + 2 * suite->iv_len));
    auto at = [&](size_t off, size_t n) { return Bytes(block.begin() + ptrdiff_t(off), block.begin() + ptrdiff_t(off + n)); };
    size_t k = suite->key_len, v = suite->iv_len;
    Bytes ckey = at(0, k), skey = at(k, k), civ = at(2 * k, v), siv = at(2 * k + v, v);

    uint8_t ccs = 1;
    NUMIR_TRY_STATUS(WriteRecord(kRecordChangeCipherSpec, {&ccs, 1}));
    NUMIR_TRY(wr, RecordCipher::New(suite, ckey, civ));
    {
      NUMIR_TRY(Bytes vd, Tls12PRF(md, ms, "client finished", TranscriptHash(), 12));
      Writer w;
      w.u8(kFinished);
      w.u24(12);
      w.bytes(vd);
      NUMIR_TRY_STATUS(WriteRecord(kRecordHandshake, w.buf()));
      AddTranscript(w.buf());
    }
    NUMIR_TRY(m, ReadMessage());
    if (ticket && !m.empty() && m[0] == kNewSessionTicket) {
      AddTranscript(m);  // tickets are not kept
      NUMIR_TRY(m, ReadMessage());
    }
    if (!m.empty() || !hs_buf.empty())
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected message, wanted ChangeCipherSpec")));
    NUMIR_TRY(rd, RecordCipher::New(suite, skey, siv));
    NUMIR_TRY(Bytes fin, Expect(kFinished, "Finished"));
    NUMIR_TRY(Bytes want, Tls12PRF(md, ms, "server finished", TranscriptHash(), 12));
    if (fin.size() != 16 || want.size() != 12 || !base::ConstantTimeEqual(ByteView(fin).subspan(4), want))
      return Fail(Fatal(kAlertDecryptError, Error("tls: invalid server finished hash")));
    handshake_done = true;
    transcript.clear();
    return Ok();
  }

  // ---- after the handshake ----
  Status HandlePostHandshake() {
    while (hs_buf.size() >= 4) {
      size_t n = size_t(hs_buf[1]) << 16 | size_t(hs_buf[2]) << 8 | hs_buf[3];
      if (hs_buf.size() < 4 + n) return Ok();
      Bytes msg(hs_buf.begin(), hs_buf.begin() + ptrdiff_t(4 + n));
      hs_buf.erase(hs_buf.begin(), hs_buf.begin() + ptrdiff_t(4 + n));
      if (version != kVersionTLS13) {
        if (msg[0] == kHelloRequest) continue;  // renegotiation is never done; ignoring it is allowed
        return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected post-handshake message")));
      }
      switch (msg[0]) {
        case kNewSessionTicket:
          NUMIR_TRY_STATUS(KeepTicket(msg));
          break;
        case kKeyUpdate: {
          if (msg.size() != 5 || msg[4] > 1)
            return Fail(Fatal(kAlertDecodeError, Error("tls: malformed KeyUpdate")));
          if (!hs_buf.empty()) return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: handshake data across a key change")));
          NUMIR_TRY(s_ap, HkdfExpandLabel(suite->hash, s_ap, "traffic upd", {}, s_ap.size()));
          NUMIR_TRY(rd, RecordCipher::FromSecret(suite, s_ap));
          if (msg[4] == 1) NUMIR_TRY_STATUS(UpdateOwnKeys(false));
          break;
        }
        default:
          return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected post-handshake message")));
      }
    }
    return Ok();
  }

  Status KeepTicket(const Bytes& msg) {
    Reader r(ByteView(msg).subspan(4));
    SessionState st;
    st.lifetime_seconds = r.u32();
    st.age_add = r.u32();
    auto nonce = r.vec(1);
    auto ticket = r.vec(2);
    r.vec(2);  // extensions (early_data) are not used
    if (!r.done() || ticket.empty()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed NewSessionTicket")));
    if (!cfg.sessions || st.lifetime_seconds == 0) return Ok();
    base::HashKind md = suite->hash;
    NUMIR_TRY(st.secret, HkdfExpandLabel(md, res_master, "resumption", nonce, base::HashSize(md)));
    st.cipher_suite = suite_id;
    st.ticket.assign(ticket.begin(), ticket.end());
    st.received = Now();
    st.peer_certificates = certs;
    cfg.sessions->Put(cfg.server_name, std::move(st));
    return Ok();
  }

  Status UpdateOwnKeys(bool request) {
    std::lock_guard lk(wmu);
    if (closed) return Fail(ErrClosed);
    uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, uint8_t(request ? 1 : 0)};
    NUMIR_TRY_STATUS(WriteRecordLocked(kRecordHandshake, msg));
    NUMIR_TRY(c_ap, HkdfExpandLabel(suite->hash, c_ap, "traffic upd", {}, c_ap.size()));
    NUMIR_TRY(wr, RecordCipher::FromSecret(suite, c_ap));
    return Ok();
  }
};

Client::Client(Transport& transport, Config config) : s_(std::make_unique<State>(transport, std::move(config))) {}
Client::~Client() = default;

Status Client::Handshake() {
  if (s_->handshake_done) return Ok();
  if (Error e = s_->FatalError()) return Fail(e);
  auto st = s_->Run();
  if (!st) s_->SetFatal(st.error());
  return st;
}

Result<size_t> Client::Read(std::span<uint8_t> buf) {
  State& s = *s_;
  if (!s.handshake_done) {
    Error e = s.FatalError();
    return Fail(e ? e : Error("tls: read before the handshake"));
  }
  while (s.app.empty()) {
    if (s.peer_closed) return 0;
    NUMIR_TRY(uint8_t type, s.ReadRecord());
    if (type == kRecordHandshake) NUMIR_TRY_STATUS(s.HandlePostHandshake());
    if (type == kRecordChangeCipherSpec)
      return Fail(s.Fatal(kAlertUnexpectedMessage, Error("tls: change_cipher_spec after the handshake")));
    if (buf.empty()) return 0;
  }
  size_t n = std::min(buf.size(), s.app.size());
  std::copy_n(s.app.begin(), n, buf.begin());
  s.app.erase(s.app.begin(), s.app.begin() + ptrdiff_t(n));
  return n;
}

Status Client::Write(std::span<const uint8_t> data) {
  State& s = *s_;
  std::lock_guard lk(s.wmu);
  if (s.closed) return Fail(ErrClosed);
  if (s.fatal) return Fail(s.fatal);
  if (!s.handshake_done) return Fail(Error("tls: write before the handshake"));
  return s.WriteRecordLocked(kRecordApplicationData, data);
}

Status Client::Close() {
  State& s = *s_;
  std::lock_guard lk(s.wmu);
  if (s.closed) return Ok();
  s.closed = true;
  if (s.fatal || !s.handshake_done) return Ok();
  uint8_t a[2] = {1, kAlertCloseNotify};
  return s.WriteRecordLocked(kRecordAlert, a);
}

Status Client::SendKeyUpdate(bool request) {
  State& s = *s_;
  if (!s.handshake_done || s.version != kVersionTLS13) return Fail(Error("tls: key update needs an established TLS 1.3 connection"));
  if (Error e = s.FatalError()) return Fail(e);
  return s.UpdateOwnKeys(request);
}

uint16_t Client::version() const { return s_->version; }
uint16_t Client::cipher_suite() const { return s_->suite_id; }
const std::string& Client::alpn() const { return s_->alpn; }
const std::vector<Bytes>& Client::peer_certificates() const { return s_->certs; }
bool Client::hello_retried() const { return s_->retried; }
bool Client::did_resume() const { return s_->resumed; }

}  // namespace numir::tlsclient
