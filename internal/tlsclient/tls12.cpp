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

Status Client::State::Run12(const ServerHelloMsg& sh) {
  // No TLS 1.2 session is ever offered, so an echo of the hello's (TLS 1.3 compatibility)
  // session id is a resumption of something this client never had.
  if (!sh.session_id.empty() && sh.session_id == hello.params.session_id)
    return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server echoed a session ID it cannot know")));
  if (sh.compression != 0) return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected a compression method")));
  NUMIR_TRY_STATUS(CheckSuite(sh.cipher_suite, false));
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
  Bytes seed(server_random.begin(), server_random.end());
  seed.insert(seed.end(), client_random.begin(), client_random.end());
  NUMIR_TRY(Bytes block, Tls12PRF(md, ms, "key expansion", seed, 2 * suite->key_len + 2 * suite->iv_len));
  auto at = [&](size_t off, size_t n) { return Bytes(block.begin() + ptrdiff_t(off), block.begin() + ptrdiff_t(off + n)); };
  size_t k = suite->key_len, v = suite->iv_len;
  Bytes ckey = at(0, k), skey = at(k, k), civ = at(2 * k, v), siv = at(2 * k + v, v);
  base::SecureZero(block);

  uint8_t ccs = 1;
  NUMIR_TRY_STATUS(rec.Write(kRecordChangeCipherSpec, {&ccs, 1}));
  NUMIR_TRY(rec.wr, RecordCipher::New(suite, ckey, civ));
  {
    NUMIR_TRY(Bytes vd, Tls12PRF(md, ms, "client finished", TranscriptHash(), 12));
    Writer w;
    w.u8(kFinished);
    w.u24(12);
    w.bytes(vd);
    NUMIR_TRY_STATUS(rec.Write(kRecordHandshake, w.buf()));
    AddTranscript(w.buf());
  }
  NUMIR_TRY(m, rec.ReadMessage());
  if (ticket && !m.empty() && m[0] == kNewSessionTicket) {
    Reader tr(ByteView(m).subspan(4));
    tr.u32();  // lifetime hint
    tr.vec(2);
    if (!tr.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed NewSessionTicket")));
    AddTranscript(m);  // tickets are not kept
    NUMIR_TRY(m, rec.ReadMessage());
  }
  if (!m.empty() || rec.HandshakePending())
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected message, wanted ChangeCipherSpec")));
  NUMIR_TRY(rec.rd, RecordCipher::New(suite, skey, siv));
  NUMIR_TRY(Bytes fin, rec.Expect(kFinished, "Finished"));
  NUMIR_TRY(Bytes want, Tls12PRF(md, ms, "server finished", TranscriptHash(), 12));
  if (fin.size() != 16 || want.size() != 12 || !base::ConstantTimeEqual(ByteView(fin).subspan(4), want))
    return Fail(Fatal(kAlertDecryptError, Error("tls: invalid server finished hash")));
  if (rec.HandshakePending())
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: handshake data after the server's Finished")));
  base::SecureZero(ms);
  rec.handshake_done = true;
  transcript.clear();
  return Ok();
}

}  // namespace numir::tlsclient
