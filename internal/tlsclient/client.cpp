#include "internal/tlsclient/client.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/tlsclient/certs.h"
#include "internal/tlsclient/client_state.h"
#include "internal/tlsclient/wire.h"

namespace numir::tlsclient {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// HelloRetryRequest's fixed random, SHA-256 of "HelloRetryRequest".
constexpr uint8_t kHRRRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                    0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                    0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr char kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
constexpr char kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};
// What JDK 11 servers sent as their downgrade signal; Chrome refuses it as a downgrade too.
constexpr uint8_t kDowngradeJDK11[8] = {0xED, 0xBF, 0xB4, 0xA8, 0xC2, 0x47, 0x10, 0xFF};

// Where the legacy session id sits in a ClientHello message: type and length (4), version
// (2), random (32), then its length byte.
constexpr size_t kSessionIdLengthAt = 38;
constexpr size_t kSessionIdSize = 32;

bool OffersVersion(const HelloSpec& spec, uint16_t v) {
  const auto* sv = FindExt<SupportedVersionsExtension>(spec);
  return sv && std::find(sv->versions.begin(), sv->versions.end(), v) != sv->versions.end();
}

}  // namespace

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

Result<std::vector<base::IPAddr>> CertificateIPAddresses(const Bytes& der) {
  X509Ptr x = ParseCert(der);
  if (!x) return Fail(Error("tls: failed to parse a certificate from the server", {ErrCertificate}));
  std::vector<base::IPAddr> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* ip = n->d.iPAddress;
    int len = ASN1_STRING_length(ip);
    // Anything but 4 or 16 bytes is no address (name constraints carry 8 or 32).
    if (len != 4 && len != 16) continue;
    out.push_back(base::IPAddr::FromSlice(std::span<const uint8_t>(ASN1_STRING_get0_data(ip), size_t(len))));
  }
  GENERAL_NAMES_free(names);
  ERR_clear_error();
  return out;
}

// ---- the hello ----

Result<PreparedHello> PrepareHello(const HelloSpec& spec, const std::string& server_name, bool zero_session_id) {
  PreparedHello h;
  HelloParams& p = h.params;
  NUMIR_TRY_STATUS(RandomBytes(p.random));
  // A fresh legacy session id, as browsers send in middlebox-compatibility mode.
  p.session_id.assign(kSessionIdSize, 0);
  if (!zero_session_id) NUMIR_TRY_STATUS(RandomBytes(p.session_id));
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

ExtensionProblem ParseServerHello(Bytes msg, const HelloSpec& spec, ServerHelloMsg& out) {
  out.raw = std::move(msg);
  const ExtensionProblem malformed{kAlertDecodeError, Error("tls: malformed ServerHello")};
  Reader r(ByteView(out.raw).subspan(4));
  out.legacy_version = r.u16();
  auto random = r.take(32);
  auto sid = r.vec(1);
  out.cipher_suite = r.u16();
  out.compression = r.u8();
  ByteView block;
  if (r.ok() && !r.empty()) block = r.vec(2);
  if (!r.done() || random.size() != 32) return malformed;
  std::copy(random.begin(), random.end(), out.random.begin());
  out.session_id.assign(sid.begin(), sid.end());
  out.retry_request = std::equal(random.begin(), random.end(), kHRRRandom);
  const std::string_view where = out.retry_request ? "HelloRetryRequest" : "ServerHello";

  // Every answer to the hello, plus what only TLS 1.3 servers send unasked; the kind of the
  // message narrows it below.
  static const uint16_t kAny[] = {kExtSupportedVersions, kExtKeyShare, kExtPreSharedKey, kExtCookie};
  ExtensionTable any{kAny, &spec, true};
  // A session id longer than the field allows is malformed in either version.
  if (sid.size() > 32) return malformed;
  // A TLS 1.3 answer is known by its supported_versions; its repeats take another alert.
  for (Reader scan(block); !scan.empty();) {
    uint16_t type = scan.u16();
    scan.vec(2);
    if (!scan.ok()) break;
    if (type == kExtSupportedVersions) any.repeat_alert = kAlertIllegalParameter;
  }
  out.exts = ServerExtensions::Parse(block, any, where);
  if (out.exts.problem()) return out.exts.problem();
  if (auto sv = out.exts.Find(kExtSupportedVersions)) {
    Reader b(*sv);
    out.version = b.u16();
    if (!b.done()) return malformed;
  }
  if (out.version == 0) {
    static const uint16_t kNone[] = {0};
    if (auto p = out.exts.Restrict({std::span(kNone, 0), &spec, true}, where)) return p;
    return {};  // TLS 1.2 reads the rest itself
  }
  static const uint16_t kServerHello13[] = {kExtSupportedVersions, kExtKeyShare, kExtPreSharedKey};
  static const uint16_t kRetry13[] = {kExtSupportedVersions, kExtKeyShare, kExtCookie};
  // encrypted_client_hello in a retry request answers the hello's (GREASE) offer.
  static const uint16_t kRetry13ECH[] = {kExtSupportedVersions, kExtKeyShare, kExtCookie, kExtECH};
  std::span<const uint16_t> allowed = kServerHello13;
  if (out.retry_request) allowed = Offers(spec, kExtECH) ? std::span<const uint16_t>(kRetry13ECH) : kRetry13;
  if (auto p = out.exts.Restrict({allowed, &spec, false}, where)) return p;
  if (auto ks = out.exts.Find(kExtKeyShare)) {
    Reader b(*ks);
    out.group = b.u16();
    if (!out.retry_request) {
      auto k = b.vec(2);
      out.key_share.assign(k.begin(), k.end());
    }
    if (!b.done()) return malformed;
  }
  if (auto c = out.exts.Find(kExtCookie)) {
    Reader b(*c);
    auto v = b.vec(2);
    if (!b.done() || v.empty()) return malformed;
    out.cookie.assign(v.begin(), v.end());
  }
  if (auto e = out.exts.Find(kExtECH)) {
    // Only a GREASE offer is ever made: the confirmation is checked for its form and
    // otherwise ignored.
    if (e->size() != 8) return malformed;
  }
  if (auto p = out.exts.Find(kExtPreSharedKey)) {
    Reader b(*p);
    out.psk = b.u16();
    if (!b.done()) return malformed;
  }
  return {};
}

// ---- the connection ----

base::MonoTime Client::State::Now() const {
  return (cfg.clock != nullptr ? *cfg.clock : base::SystemClock()).Monotonic();
}

Status Client::State::SealHello(bool retry) {
  Bytes& m = hello.message;
  if (m.size() < kSessionIdLengthAt + 1 + kSessionIdSize || m[kSessionIdLengthAt] != kSessionIdSize)
    return Fail(Error("tls: the hello has no 32-byte session id to seal"));
  auto sid = std::span(m).subspan(kSessionIdLengthAt + 1, kSessionIdSize);
  std::fill(sid.begin(), sid.end(), 0);
  hello.params.session_id.assign(kSessionIdSize, 0);
  std::span<const uint8_t> x25519;
  for (const auto& s : hello.shares)
    if (s.group == kGroupX25519) x25519 = s.x25519.private_key;
  std::array<uint8_t, kSessionIdSize> out{};
  Config::HelloSealInput in{m, hello.params.random, x25519, out, retry};
  NUMIR_TRY_STATUS(cfg.seal_hello(in));
  std::copy(out.begin(), out.end(), sid.begin());
  hello.params.session_id.assign(out.begin(), out.end());
  return Ok();
}

Status Client::State::SendHello(bool retry) {
  // The hook sees the hello complete (a PSK offer with its binder still zero); the binder
  // then covers the sealed session id.
  NUMIR_TRY_STATUS(OfferPSK());
  if (cfg.seal_hello) NUMIR_TRY_STATUS(SealHello(retry));
  NUMIR_TRY_STATUS(BindPSK(retry ? transcript : Bytes{}));
  if (retry) {
    uint8_t ccs = 1;
    NUMIR_TRY_STATUS(rec.Write(kRecordChangeCipherSpec, {&ccs, 1}));
    sent_ccs = true;
    NUMIR_TRY_STATUS(rec.Write(kRecordHandshake, hello.message));
    AddTranscript(hello.message);
    return Ok();
  }
  NUMIR_TRY_STATUS(rec.Write(kRecordHandshake, hello.message, 0x0301));
  transcript = hello.message;
  return Ok();
}

Status Client::State::Run() {
  if (cfg.prepared) {
    hello = std::move(*cfg.prepared);
    cfg.prepared.reset();
  } else {
    NUMIR_TRY(hello, PrepareHello(cfg.spec, cfg.server_name, bool(cfg.seal_hello)));
  }
  PickSession();
  NUMIR_TRY_STATUS(SendHello(false));

  NUMIR_TRY(Bytes m, rec.Expect(kServerHelloMsg, "ServerHello"));
  ServerHelloMsg sh;
  if (auto p = ParseServerHello(std::move(m), cfg.spec, sh)) return Fail(Fatal(p));
  if (sh.version != 0) {
    if (sh.version != kVersionTLS13 || !OffersVersion(cfg.spec, kVersionTLS13))
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected an unsupported version")));
    if (sh.legacy_version != kVersionTLS12)
      return Fail(Fatal(kAlertDecodeError, Error("tls: a TLS 1.3 ServerHello with a legacy version other than TLS 1.2")));
    rec.version = kVersionTLS13;
    if (!sh.retry_request) return Run13(sh);
    // The retry request ends the server's flight: nothing may follow it before our answer.
    if (rec.HandshakePending())
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: handshake data after HelloRetryRequest")));
    NUMIR_TRY_STATUS(HandleHelloRetry(sh));
    NUMIR_TRY(Bytes m2, rec.Expect(kServerHelloMsg, "ServerHello"));
    ServerHelloMsg sh2;
    if (auto p = ParseServerHello(std::move(m2), cfg.spec, sh2)) return Fail(Fatal(p));
    if (sh2.retry_request) return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: a second HelloRetryRequest")));
    if (sh2.cipher_suite != sh.cipher_suite)
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server changed its cipher suite after HelloRetryRequest")));
    if (sh2.version != kVersionTLS13)
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server changed its version after HelloRetryRequest")));
    if (sh2.legacy_version != kVersionTLS12)
      return Fail(Fatal(kAlertDecodeError, Error("tls: a TLS 1.3 ServerHello with a legacy version other than TLS 1.2")));
    return Run13(sh2);
  }
  if (sh.legacy_version != kVersionTLS12)
    return Fail(Fatal(kAlertProtocolVersion,
                      Errorf("tls: the server selected unsupported protocol version %x", sh.legacy_version)));
  const auto* versions = FindExt<SupportedVersionsExtension>(cfg.spec);
  if (versions && !OffersVersion(cfg.spec, kVersionTLS12))
    return Fail(Fatal(kAlertProtocolVersion, Error("tls: the server selected TLS 1.2, which was not offered")));
  // A TLS 1.3 server that was pushed down to 1.2 says so in its random.
  if (OffersVersion(cfg.spec, kVersionTLS13) && (std::memcmp(sh.random.data() + 24, kDowngrade12, 8) == 0 ||
                                                 std::memcmp(sh.random.data() + 24, kDowngrade11, 8) == 0 ||
                                                 std::memcmp(sh.random.data() + 24, kDowngradeJDK11, 8) == 0))
    return Fail(Fatal(kAlertIllegalParameter,
                      Error("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox")));
  rec.version = kVersionTLS12;
  return Run12(sh);
}

Status Client::State::CheckSuite(uint16_t id, bool tls13) {
  bool is_offered = std::find(cfg.spec.cipher_suites.begin(), cfg.spec.cipher_suites.end(), id) !=
                    cfg.spec.cipher_suites.end();
  if (!is_offered) return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server chose a cipher suite it was not offered")));
  const CipherSuite* s = FindSuite(id);
  if (!s || s->tls13 != tls13)
    return Fail(Fatal(kAlertHandshakeFailure,
                      Errorf("tls: the server chose cipher suite 0x%04x, which this client does not implement", id)));
  suite = s;
  suite_id = id;
  return Ok();
}

// ---- certificates ----

Status Client::State::CheckCertificates(std::vector<Bytes> raw) {
  if (raw.empty()) return Fail(Fatal(kAlertBadCertificate, Error("tls: the server sent no certificate")));
  std::vector<X509Ptr> parsed;
  for (const auto& der : raw) {
    X509Ptr x = ParseCert(der);
    if (!x) return Fail(Fatal(kAlertBadCertificate, Error("tls: failed to parse a certificate from the server", {ErrCertificate})));
    parsed.push_back(std::move(x));
  }
  // Every key exchange here is signed: a leaf whose key usage excludes signing cannot serve
  // (RFC 8446 4.4.2.2; Chrome enforces it in TLS 1.2 as well).
  if ((X509_get_extension_flags(parsed[0].get()) & EXFLAG_KUSAGE) &&
      !(X509_get_key_usage(parsed[0].get()) & KU_DIGITAL_SIGNATURE))
    return Fail(Fatal(kAlertBadCertificate, Error("tls: the server certificate's key usage does not allow signing", {ErrCertificate})));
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
    if (!ok) return Fail(Fatal(kAlertBadCertificate, Error("tls: failed to verify certificate: " + why, {ErrCertificate})));
  }
  if (cfg.verify_peer) {
    // The verifier sees the certificates as DER, leaf first.
    Error e = cfg.verify_peer(raw, chains);
    if (e) return Fail(Fatal(kAlertBadCertificate, e));
  }
  certs = std::move(raw);
  return Ok();
}

Result<PKey> Client::State::LeafKey() {
  X509Ptr leaf = ParseCert(certs.at(0));
  EVP_PKEY* k = leaf ? X509_get_pubkey(leaf.get()) : nullptr;
  ERR_clear_error();
  if (!k) return Fail(Fatal(kAlertBadCertificate, Error("tls: the server certificate's key is unusable", {ErrCertificate})));
  return PKey(k);
}

bool Client::State::SchemeOffered(uint16_t scheme) const {
  const auto* sa = FindExt<SignatureAlgorithmsExtension>(cfg.spec);
  return sa && std::find(sa->schemes.begin(), sa->schemes.end(), scheme) != sa->schemes.end();
}

Status Client::State::ApplyRecordSizeLimit(ByteView body, bool tls13) {
  Reader r(body);
  uint16_t limit = r.u16();
  if (!r.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed record_size_limit")));
  if (limit < 64) return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server's record_size_limit is below 64")));
  // In TLS 1.3 the limit counts the inner content type byte too.
  size_t plain = tls13 ? size_t(limit) - 1 : size_t(limit);
  rec.send_limit = std::min(plain, kMaxPlaintext);
  return Ok();
}

Status Client::State::CheckALPN(ByteView body) {
  Reader r(body);
  Reader list = r.sub(2);
  auto proto = list.vec(1);
  if (!r.done() || !list.done() || proto.empty())
    return Fail(Fatal(kAlertDecodeError, Error("tls: malformed ALPN answer")));
  std::string p(proto.begin(), proto.end());
  const auto* offer = FindExt<ALPNExtension>(cfg.spec);
  if (!offer || std::find(offer->protocols.begin(), offer->protocols.end(), p) == offer->protocols.end())
    return Fail(Fatal(kAlertIllegalParameter,
                      Error("tls: the server selected an application protocol it was not offered")));
  alpn = p;
  return Ok();
}

Status Client::State::CheckSCTList(ByteView body) {
  // RFC 6962 3.3: a non-empty list of non-empty timestamps; they are not used further.
  Reader r(body);
  Reader list = r.sub(2);
  bool ok = r.done() && !list.empty();
  while (ok && !list.empty()) ok = !list.vec(2).empty() && list.ok();
  if (!ok) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed signed_certificate_timestamp list")));
  return Ok();
}

Status Client::State::CheckOCSPStatus(ByteView body) {
  // RFC 6066 8: status_type ocsp (1) and a non-empty response; the response is not used.
  Reader r(body);
  uint8_t type = r.u8();
  auto resp = r.vec(3);
  if (!r.done() || type != 1 || resp.empty())
    return Fail(Fatal(kAlertDecodeError, Error("tls: malformed certificate status")));
  return Ok();
}

// ---- the public face ----

Client::Client(Transport& transport, Config config) : s_(std::make_unique<State>(transport, std::move(config))) {}
Client::~Client() = default;

Status Client::Handshake() {
  if (s_->rec.handshake_done) return Ok();
  if (Error e = s_->rec.FatalError()) return Fail(e);
  auto st = s_->Run();
  if (!st) s_->rec.SetFatal(st.error());
  return st;
}

Result<size_t> Client::Read(std::span<uint8_t> buf) {
  State& s = *s_;
  if (!s.rec.handshake_done) {
    Error e = s.rec.FatalError();
    return Fail(e ? e : Error("tls: read before the handshake"));
  }
  while (s.rec.AppData().empty()) {
    if (s.rec.peer_closed) return 0;
    NUMIR_TRY(uint8_t type, s.rec.ReadRecord());
    if (type == kRecordHandshake) NUMIR_TRY_STATUS(s.HandlePostHandshake());
    if (type == kRecordApplicationData) s.key_updates_in_a_row = 0;
    if (buf.empty()) return 0;
  }
  auto take = [&](std::span<uint8_t> to) {
    ByteView app = s.rec.AppData();
    size_t k = std::min(to.size(), app.size());
    std::copy_n(app.begin(), k, to.begin());
    s.rec.ConsumeApp(k);
    return k;
  };
  size_t n = take(buf);
  // Whole records already received go out in the same call while there is room: a call per
  // record cost the layers above a wake-up and a pass each for every 16 KiB. A failure met
  // here is the next Read's to report.
  while (n < buf.size() && s.rec.AppData().empty() && !s.rec.peer_closed && s.rec.RecordBuffered()) {
    auto type = s.rec.ReadRecord();
    if (!type) break;
    if (*type == kRecordHandshake) {
      if (auto st = s.HandlePostHandshake(); !st) {
        s.rec.SetFatal(st.error());
        break;
      }
    }
    if (*type == kRecordApplicationData) s.key_updates_in_a_row = 0;
    n += take(buf.subspan(n));
  }
  return n;
}

bool Client::ReadReady() {
  State& s = *s_;
  if (!s.rec.handshake_done) return false;
  while (s.rec.AppData().empty() && !s.rec.peer_closed && s.rec.RecordBuffered()) {
    auto type = s.rec.ReadRecord();
    // A failure is the next Read's to report.
    if (!type) return true;
    if (*type == kRecordHandshake && !s.HandlePostHandshake()) return true;
    if (*type == kRecordApplicationData) s.key_updates_in_a_row = 0;
  }
  return !s.rec.AppData().empty() || s.rec.peer_closed;
}

Status Client::Write(std::span<const uint8_t> data) {
  State& s = *s_;
  std::lock_guard lk(s.rec.write_mutex());
  if (s.closed) return Fail(ErrClosed);
  if (const Error& e = s.rec.FatalErrorLocked()) return Fail(e);
  if (!s.rec.handshake_done) return Fail(Error("tls: write before the handshake"));
  if (s.key_update_owed) NUMIR_TRY_STATUS(s.UpdateOwnKeysLocked(false));
  return s.rec.WriteLocked(kRecordApplicationData, data);
}

Status Client::Close() {
  State& s = *s_;
  std::lock_guard lk(s.rec.write_mutex());
  if (s.closed) return Ok();
  s.closed = true;
  if (s.rec.FatalErrorLocked() || !s.rec.handshake_done) return Ok();
  uint8_t a[2] = {1, kAlertCloseNotify};
  return s.rec.WriteLocked(kRecordAlert, a);
}

Status Client::SendKeyUpdate(bool request) {
  State& s = *s_;
  if (!s.rec.handshake_done || s.rec.version != kVersionTLS13)
    return Fail(Error("tls: key update needs an established TLS 1.3 connection"));
  if (Error e = s.rec.FatalError()) return Fail(e);
  return s.UpdateOwnKeys(request);
}

uint16_t Client::version() const { return s_->rec.version; }
uint16_t Client::cipher_suite() const { return s_->suite_id; }
uint16_t Client::group() const { return s_->group; }
const std::string& Client::alpn() const { return s_->alpn; }
const std::vector<Bytes>& Client::peer_certificates() const { return s_->certs; }
bool Client::hello_retried() const { return s_->retried; }
bool Client::did_resume() const { return s_->resumed; }

}  // namespace numir::tlsclient
