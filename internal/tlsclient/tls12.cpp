// The TLS 1.2 flow (RFC 5246 with RFC 7627's extended master secret): ECDHE only.
#include <openssl/evp.h>

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/tlsclient/client_state.h"
#include "internal/tlsclient/wire.h"

namespace numir::tlsclient {

using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

namespace {

// The traffic keys of one TLS 1.2 connection, from its master secret and both randoms.
struct Keys12 {
  Bytes ckey, skey, civ, siv;
};

base::Result<Keys12> DeriveKeys12(const CipherSuite* suite, const Bytes& ms, ByteView client_random,
                                  ByteView server_random) {
  Bytes seed(server_random.begin(), server_random.end());
  seed.insert(seed.end(), client_random.begin(), client_random.end());
  NUMIR_TRY(Bytes block, Tls12PRF(suite->hash, ms, "key expansion", seed, 2 * suite->key_len + 2 * suite->iv_len));
  auto at = [&](size_t off, size_t n) { return Bytes(block.begin() + ptrdiff_t(off), block.begin() + ptrdiff_t(off + n)); };
  size_t k = suite->key_len, v = suite->iv_len;
  Keys12 keys{at(0, k), at(k, k), at(2 * k, v), at(2 * k + v, v)};
  base::SecureZero(block);
  return keys;
}

// The lifetime given to a TLS 1.2 ticket: the server's hint, at most Chrome's two hours
// (a hint of 0 says nothing).
constexpr uint32_t kMaxTicketLifetime12 = 2 * 60 * 60;

}  // namespace

Status Client::State::SendFinished12(const Bytes& ms, const Keys12Ref& keys) {
  uint8_t ccs = 1;
  NUMIR_TRY_STATUS(rec.Write(kRecordChangeCipherSpec, {&ccs, 1}));
  NUMIR_TRY(rec.wr, RecordCipher::New(suite, keys.key, keys.iv));
  NUMIR_TRY(Bytes vd, Tls12PRF(suite->hash, ms, "client finished", TranscriptHash(), 12));
  Writer w;
  w.u8(kFinished);
  w.u24(12);
  w.bytes(vd);
  NUMIR_TRY_STATUS(rec.Write(kRecordHandshake, w.buf()));
  AddTranscript(w.buf());
  return Ok();
}

Status Client::State::ReadFinished12(const Bytes& ms, const Keys12Ref& keys, bool ticket, bool ems) {
  NUMIR_TRY(Bytes m, rec.ReadMessage());
  // Having promised a ticket the server sends one, if only an empty one (RFC 5077 3.3).
  if (ticket && (m.empty() || m[0] != kNewSessionTicket))
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected message, wanted NewSessionTicket")));
  if (ticket) {
    Reader tr(ByteView(m).subspan(4));
    uint32_t hint = tr.u32();
    auto t = tr.vec(2);
    if (!tr.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed NewSessionTicket")));
    AddTranscript(m);
    // An empty ticket says the server will not issue one after all.
    if (cfg.sessions && !t.empty()) {
      SessionState st;
      st.version = kVersionTLS12;
      st.cipher_suite = suite_id;
      st.ticket.assign(t.begin(), t.end());
      st.secret = ms;
      st.extended_master_secret = ems;
      st.group = group;
      st.lifetime_seconds = hint == 0 ? kMaxTicketLifetime12 : std::min(hint, kMaxTicketLifetime12);
      st.received = Now();
      st.peer_certificates = certs;
      new_ticket = std::move(st);
    }
    NUMIR_TRY(m, rec.ReadMessage());
  }
  if (!m.empty() || rec.HandshakePending())
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected message, wanted ChangeCipherSpec")));
  NUMIR_TRY(rec.rd, RecordCipher::New(suite, keys.key, keys.iv));
  NUMIR_TRY(Bytes fin, rec.Expect(kFinished, "Finished"));
  NUMIR_TRY(Bytes want, Tls12PRF(suite->hash, ms, "server finished", TranscriptHash(), 12));
  if (fin.size() != 16 || want.size() != 12 || !base::ConstantTimeEqual(ByteView(fin).subspan(4), want))
    return Fail(Fatal(kAlertDecryptError, Error("tls: invalid server finished hash")));
  if (rec.HandshakePending())
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: handshake data after the server's Finished")));
  AddTranscript(fin);
  return Ok();
}

// Ends a TLS 1.2 handshake: the ticket the server issued (if any) replaces the stored one.
Status Client::State::Done12() {
  if (new_ticket) cfg.sessions->Put(cfg.server_name, std::move(new_ticket));
  new_ticket.reset();
  rec.handshake_done = true;
  transcript.clear();
  return Ok();
}

Status Client::State::Run12(const ServerHelloMsg& sh) {
  // The server resumes the offered TLS 1.2 session by echoing the hello's session id; with
  // no such session offered the echo names something this client never had.
  bool resuming = offered && offered->version == kVersionTLS12 && !sh.session_id.empty() &&
                  sh.session_id == hello.params.session_id;
  if (!resuming && !sh.session_id.empty() && sh.session_id == hello.params.session_id)
    return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server echoed a session ID it cannot know")));
  if (sh.compression != 0) return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected a compression method")));
  NUMIR_TRY_STATUS(CheckSuite(sh.cipher_suite, false));
  if (resuming && sh.cipher_suite != offered->cipher_suite)
    return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server resumed the session with another cipher suite")));
  bool ems = false, ticket = false, staple = false;
  // The block was parsed with the ServerHello: each type once, and each one offered.
  for (const auto& e : sh.exts.all()) {
    switch (e.type) {
      case kExtExtendedMasterSecret: ems = true; break;
      case kExtSessionTicket: ticket = true; break;
      case kExtStatusRequest: staple = true; break;
      case kExtALPN: NUMIR_TRY_STATUS(CheckALPN(e.body)); break;
      case kExtServerName:
        if (!SentServerName())
          return Fail(Fatal(kAlertUnsupportedExtension,
                            Error("tls: the server acknowledged a server name the hello did not send")));
        break;
      case kExtRecordSizeLimit: NUMIR_TRY_STATUS(ApplyRecordSizeLimit(e.body, false)); break;
      case kExtSCT: NUMIR_TRY_STATUS(CheckSCTList(e.body)); break;
      case kExtECH:
        // encrypted_client_hello exists in TLS 1.3 only.
        return Fail(Fatal(kAlertUnsupportedExtension, Error("tls: encrypted_client_hello in a TLS 1.2 ServerHello")));
      case kExtECPointFormats: {
        // Only uncompressed points are spoken, so the server's list must hold that form.
        Reader body(e.body);
        auto formats = body.vec(1);
        if (formats.empty() || !body.done())
          return Fail(Fatal(kAlertDecodeError, Error("tls: malformed ec_point_formats")));
        if (std::find(formats.begin(), formats.end(), 0) == formats.end())
          return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server cannot take uncompressed points")));
        break;
      }
      case kExtRenegotiationInfo: {
        Reader body(e.body);
        auto v = body.vec(1);
        if (!v.empty() || !body.done())
          return Fail(Fatal(kAlertHandshakeFailure, Error("tls: initial handshake had non-empty renegotiation extension")));
        break;
      }
      default: break;
    }
  }
  AddTranscript(sh.raw);
  base::HashKind md = suite->hash;
  ByteView server_random(sh.random);
  ByteView client_random(hello.params.random);

  if (resuming) {
    // RFC 7627 5.3: the resumed session and this handshake agree on the extended master secret.
    if (ems != offered->extended_master_secret)
      return Fail(Fatal(kAlertHandshakeFailure,
                        Error("tls: the resumed session and the server disagree on the extended master secret")));
    resumed = true;
    certs = offered->peer_certificates;
    group = offered->group;  // no key exchange of its own: the session's group, as Chrome reports
    NUMIR_TRY(Keys12 keys, DeriveKeys12(suite, offered->secret, client_random, server_random));
    NUMIR_TRY_STATUS(ReadFinished12(offered->secret, {keys.skey, keys.siv}, ticket, ems));
    NUMIR_TRY_STATUS(SendFinished12(offered->secret, {keys.ckey, keys.civ}));
    return Done12();
  }

  NUMIR_TRY(Bytes cm, rec.Expect(kCertificateMsg, "Certificate"));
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
  NUMIR_TRY(Bytes m, rec.ReadMessage());
  if (staple && !m.empty() && m[0] == kCertificateStatus) {
    NUMIR_TRY_STATUS(CheckOCSPStatus(ByteView(m).subspan(4)));
    AddTranscript(m);
    NUMIR_TRY(m, rec.ReadMessage());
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
    // The hybrid group is TLS 1.3 only.
    if (!groups || std::find(groups->groups.begin(), groups->groups.end(), group) == groups->groups.end() ||
        IsGrease(group) || group == kGroupX25519MLKEM768)
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server chose a curve it was not offered")));
    if (!SchemeOffered(scheme))
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server used a signature scheme it was not offered")));
    Bytes signed_data(client_random.begin(), client_random.end());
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
    this->group = group;
    peer.assign(point.begin(), point.end());
    AddTranscript(m);
  }
  NUMIR_TRY(m, rec.ReadMessage());
  bool cert_requested = false;
  if (!m.empty() && m[0] == kCertificateRequest) {
    // Answered with no certificate, but read in full: types, signature schemes, authorities.
    Reader qr(ByteView(m).subspan(4));
    auto types = qr.vec(1);
    auto schemes = qr.vec(2);
    qr.vec(2);
    if (!qr.done() || types.empty() || schemes.empty() || schemes.size() % 2 != 0)
      return Fail(Fatal(kAlertDecodeError, Error("tls: malformed CertificateRequest")));
    cert_requested = true;
    AddTranscript(m);
    NUMIR_TRY(m, rec.ReadMessage());
  }
  if (m.empty() || m[0] != kServerHelloDone)
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected handshake message, wanted ServerHelloDone")));
  if (m.size() != 4) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed ServerHelloDone")));
  // The server's flight ends here: anything after it came before our answer.
  if (rec.HandshakePending())
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: handshake data after ServerHelloDone")));
  AddTranscript(m);

  auto pms = SharedSecret(mine, peer);
  if (!pms) return Fail(Fatal(kAlertIllegalParameter, pms.error()));
  if (cert_requested) {
    Bytes empty = {kCertificateMsg, 0, 0, 3, 0, 0, 0};
    NUMIR_TRY_STATUS(rec.Write(kRecordHandshake, empty));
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
    NUMIR_TRY_STATUS(rec.Write(kRecordHandshake, w.buf()));
    AddTranscript(w.buf());
  }
  Bytes ms;
  if (ems) {
    NUMIR_TRY(ms, Tls12PRF(md, *pms, "extended master secret", TranscriptHash(), 48));
  } else {
    Bytes randoms(client_random.begin(), client_random.end());
    randoms.insert(randoms.end(), server_random.begin(), server_random.end());
    NUMIR_TRY(ms, Tls12PRF(md, *pms, "master secret", randoms, 48));
  }
  base::SecureZero(*pms);
  NUMIR_TRY(Keys12 keys, DeriveKeys12(suite, ms, client_random, server_random));
  NUMIR_TRY_STATUS(SendFinished12(ms, {keys.ckey, keys.civ}));
  NUMIR_TRY_STATUS(ReadFinished12(ms, {keys.skey, keys.siv}, ticket, ems));
  base::SecureZero(ms);
  return Done12();
}

}  // namespace numir::tlsclient
