// The TLS 1.3 flow (RFC 8446): retry, key schedule, server flight, client Finished, and
// what comes after the handshake (tickets, key updates).
#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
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

// What the encrypted server messages may carry: answers the client offered that belong
// there (RFC 8446 section 4.2's table, plus application_settings and the ECH retry configs).
constexpr uint16_t kEncryptedExtensionTypes[] = {kExtServerName, kExtSupportedGroups, kExtALPN, kExtApplicationSettings,
                                                 0x4469 /* application_settings, old code point */, kExtECH,
                                                 kExtEarlyData, 0xCA34 /* trust anchors the server holds */,
                                                 kExtRecordSizeLimit};
constexpr uint16_t kCertificateEntryTypes[] = {kExtStatusRequest, kExtSCT};

}  // namespace

// ---- resumption ----

void Client::State::PickSession() {
  if (!cfg.sessions || cfg.spec.extensions.empty() ||
      !std::holds_alternative<PreSharedKeyExtension>(cfg.spec.extensions.back()))
    return;
  auto s = cfg.sessions->Get(cfg.server_name);
  if (!s) return;
  const CipherSuite* ps = FindSuite(s->cipher_suite);
  bool suite_offered = false;
  bool tls12 = s->version == kVersionTLS12;
  for (uint16_t c : cfg.spec.cipher_suites) {
    const CipherSuite* o = FindSuite(c);
    // A TLS 1.2 session resumes with its own suite; a TLS 1.3 one with any of its hash.
    suite_offered |= tls12 ? c == s->cipher_suite : (o && o->tls13 && ps && o->hash == ps->hash);
  }
  // A TLS 1.2 ticket travels in session_ticket, which the hello must carry.
  bool carrier = !tls12 || FindExt<SessionTicketExtension>(cfg.spec) != nullptr;
  base::Duration age = Now() - s->received;
  if (!ps || ps->tls13 == tls12 || !suite_offered || !carrier || age < base::Duration(0) ||
      age > int64_t(s->lifetime_seconds) * base::Second) {
    cfg.sessions->Put(cfg.server_name, std::nullopt);
    return;
  }
  offered = std::move(s);
}

// Puts the stored session's identity into the hello, with a zero binder.
Status Client::State::OfferPSK() {
  if (!offered) return Ok();
  if (offered->version == kVersionTLS12) {
    // The hello's fresh session id comes back in the ServerHello when the server resumes
    // (RFC 5077 3.4).
    hello.params.session_ticket = offered->ticket;
    NUMIR_TRY(hello.message, MarshalClientHello(cfg.spec, hello.params));
    return Ok();
  }
  const CipherSuite* ps = FindSuite(offered->cipher_suite);
  uint32_t age = uint32_t(std::max<int64_t>(0, (Now() - offered->received).Milliseconds()));
  hello.params.psk = PSKOffer{offered->ticket, age + offered->age_add, base::HashSize(ps->hash)};
  NUMIR_TRY(hello.message, MarshalClientHello(cfg.spec, hello.params));
  return Ok();
}

// Fills in the binder; `prefix` is the transcript before this hello (empty, or the first
// hello's hash and the retry request).
Status Client::State::BindPSK(const Bytes& prefix) {
  if (!offered || !hello.params.psk) return Ok();
  base::HashKind md = FindSuite(offered->cipher_suite)->hash;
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

// ---- HelloRetryRequest ----

Status Client::State::HandleHelloRetry(const ServerHelloMsg& hrr) {
  if (hrr.session_id != hello.params.session_id)
    return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server did not echo the legacy session ID")));
  if (hrr.compression != 0) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed HelloRetryRequest")));
  NUMIR_TRY_STATUS(CheckSuite(hrr.cipher_suite, true));
  uint16_t group = hrr.group;
  const auto* groups = FindExt<SupportedGroupsExtension>(cfg.spec);
  bool group_offered = groups && group != 0 && !IsGrease(group) &&
                       std::find(groups->groups.begin(), groups->groups.end(), group) != groups->groups.end();
  bool had_share = std::any_of(hello.shares.begin(), hello.shares.end(), [&](auto& s) { return s.group == group; });
  if (group == 0 && hrr.cookie.empty())
    return Fail(Fatal(kAlertIllegalParameter, Error("tls: a HelloRetryRequest that changes nothing")));
  if (group != 0 && (!group_offered || had_share))
    return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server asked for a key share in a group it was not offered")));
  retried = true;
  // The first hello enters the transcript as its hash.
  Bytes h1 = base::Hash(suite->hash, transcript);
  transcript = {kMessageHash, 0, 0, uint8_t(h1.size())};
  transcript.insert(transcript.end(), h1.begin(), h1.end());
  AddTranscript(hrr.raw);
  if (group != 0) {
    NUMIR_TRY(KeyShare share, GenerateKeyShare(group));
    hello.params.key_shares = {{group, share.public_key}};
    hello.shares.clear();
    hello.shares.push_back(std::move(share));
  }
  hello.params.cookie = hrr.cookie;
  if (!hrr.cookie.empty()) {
    NUMIR_TRY(hello.params.cookie_before, DrawCookieSlot(cfg.spec));
  }
  // Only a retry that names a group replaces the shares; after a cookie alone the key_share
  // extension goes out again unchanged (RFC 8446 4.1.2).
  if (group != 0) hello.params.omit_grease_share = true;
  // A ticket whose hash differs from the retry's suite cannot be offered again.
  if (offered && offered->version == kVersionTLS13 && FindSuite(offered->cipher_suite)->hash != suite->hash) {
    offered.reset();
    hello.params.psk.reset();
  }
  NUMIR_TRY(hello.message, MarshalClientHello(cfg.spec, hello.params));
  return SendHello(true);
}

// ---- the server's flight ----

Status Client::State::Run13(const ServerHelloMsg& sh) {
  if (sh.session_id != hello.params.session_id)
    return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server did not echo the legacy session ID")));
  if (sh.compression != 0) return Fail(Fatal(kAlertDecodeError, Error("tls: the server selected a compression method")));
  if (!retried) NUMIR_TRY_STATUS(CheckSuite(sh.cipher_suite, true));
  if (sh.psk) {
    if (!offered || offered->version != kVersionTLS13 || *sh.psk != 0)
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected a PSK that was not offered")));
    if (FindSuite(offered->cipher_suite)->hash != suite->hash)
      return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server resumed with a cipher suite of another hash")));
    resumed = true;
  }
  const KeyShare* mine = nullptr;
  for (const auto& s : hello.shares)
    if (s.group == sh.group) mine = &s;
  if (!mine) return Fail(Fatal(kAlertIllegalParameter, Error("tls: the server selected a group without our key share")));
  auto shared = SharedSecret(*mine, sh.key_share);
  if (!shared) return Fail(Fatal(kAlertIllegalParameter, shared.error()));
  group = sh.group;
  AddTranscript(sh.raw);

  base::HashKind md = suite->hash;
  NUMIR_TRY(Bytes early, ExtractSecret(md, {}, resumed ? ByteView(offered->secret) : ByteView()));
  NUMIR_TRY(Bytes derived, DeriveSecret(md, early, "derived", base::Hash(md, {})));
  NUMIR_TRY(hs_secret, ExtractSecret(md, derived, *shared));
  base::SecureZero(*shared);
  Bytes th = TranscriptHash();
  NUMIR_TRY(c_hs, DeriveSecret(md, hs_secret, "c hs traffic", th));
  NUMIR_TRY(s_hs, DeriveSecret(md, hs_secret, "s hs traffic", th));
  if (rec.HandshakePending())
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: handshake data across a key change")));
  NUMIR_TRY(rec.rd, RecordCipher::FromSecret(suite, s_hs));
  // From here on our records, alerts included, go under the handshake key; the compatibility
  // change_cipher_spec comes first.
  if (!sent_ccs) {
    uint8_t ccs = 1;
    NUMIR_TRY_STATUS(rec.Write(kRecordChangeCipherSpec, {&ccs, 1}));
    sent_ccs = true;
  }
  NUMIR_TRY(rec.wr, RecordCipher::FromSecret(suite, c_hs));

  // EncryptedExtensions
  NUMIR_TRY(Bytes ee, rec.Expect(kEncryptedExtensions, "EncryptedExtensions"));
  {
    Reader er(ByteView(ee).subspan(4));
    auto block = er.vec(2);
    if (!er.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed EncryptedExtensions")));
    auto exts = ServerExtensions::Parse(block, {kEncryptedExtensionTypes, &cfg.spec, false}, "EncryptedExtensions");
    if (exts.problem()) return Fail(Fatal(exts.problem()));
    for (const auto& e : exts.all())
      if (!Offers(cfg.spec, e.type))
        return Fail(Fatal(kAlertUnsupportedExtension, Error("tls: the server sent an unexpected extension in EncryptedExtensions")));
    if (exts.Find(kExtServerName) && !SentServerName())
      return Fail(Fatal(kAlertUnsupportedExtension, Error("tls: the server acknowledged a server name the hello did not send")));
    if (auto a = exts.Find(kExtALPN)) NUMIR_TRY_STATUS(CheckALPN(*a));
    if (auto l = exts.Find(kExtRecordSizeLimit)) NUMIR_TRY_STATUS(ApplyRecordSizeLimit(*l, true));
    if (auto e = exts.Find(kExtECH)) {
      // Retry configs answer only a GREASE offer here: checked for their form, then dropped.
      Reader r(*e);
      Reader list = r.sub(2);
      bool ok = r.done() && !list.empty();
      while (ok && !list.empty()) {
        list.u16();
        list.vec(2);
        ok = list.ok();
      }
      if (!ok) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed encrypted_client_hello retry configs")));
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
  NUMIR_TRY(Bytes m, rec.ReadMessage());
  if (!m.empty() && m[0] == kCertificateRequest) {
    Reader cr(ByteView(m).subspan(4));
    auto ctx = cr.vec(1);
    request_context.assign(ctx.begin(), ctx.end());
    cr.sub(2);
    if (!cr.done()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed CertificateRequest")));
    cert_requested = true;
    AddTranscript(m);
    NUMIR_TRY(m, rec.ReadMessage());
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
        return Fail(Fatal(kAlertIllegalParameter,
                          Error("tls: the server compressed its certificate with an algorithm it was not offered")));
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
      auto block = list.vec(2);
      if (!list.ok() || der.empty()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed Certificate")));
      // The entries' OCSP and SCT data are not used, but must be well formed and answer the hello.
      auto exts = ServerExtensions::Parse(block, {kCertificateEntryTypes, &cfg.spec, false, kAlertIllegalParameter},
                                          "Certificate");
      if (exts.problem()) return Fail(Fatal(exts.problem()));
      for (const auto& e : exts.all())
        if (!Offers(cfg.spec, e.type))
          return Fail(Fatal(kAlertUnsupportedExtension, Error("tls: the server sent an unexpected extension in Certificate")));
      if (auto sct = exts.Find(kExtSCT)) NUMIR_TRY_STATUS(CheckSCTList(*sct));
      if (auto ocsp = exts.Find(kExtStatusRequest)) NUMIR_TRY_STATUS(CheckOCSPStatus(*ocsp));
      raw.emplace_back(der.begin(), der.end());
    }
    AddTranscript(m);
    NUMIR_TRY_STATUS(CheckCertificates(std::move(raw)));
  }

  // CertificateVerify: proves the server holds the leaf's private key.
  NUMIR_TRY(Bytes cv, rec.Expect(kCertificateVerify, "CertificateVerify"));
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

Status Client::State::FinishServer13(base::HashKind md) {
  NUMIR_TRY(Bytes fin, rec.Expect(kFinished, "Finished"));
  {
    NUMIR_TRY(Bytes fk, HkdfExpandLabel(md, s_hs, "finished", {}, base::HashSize(md)));
    Bytes want = base::Hmac(md, fk, TranscriptHash());
    if (fin.size() != 4 + want.size() || !base::ConstantTimeEqual(ByteView(fin).subspan(4), want))
      return Fail(Fatal(kAlertDecryptError, Error("tls: invalid server finished hash")));
    AddTranscript(fin);
  }
  if (rec.HandshakePending())
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: handshake data across a key change")));

  NUMIR_TRY(Bytes d2, DeriveSecret(md, hs_secret, "derived", base::Hash(md, {})));
  NUMIR_TRY(master, ExtractSecret(md, d2, {}));
  Bytes th_sf = TranscriptHash();
  NUMIR_TRY(c_ap, DeriveSecret(md, master, "c ap traffic", th_sf));
  NUMIR_TRY(s_ap, DeriveSecret(md, master, "s ap traffic", th_sf));
  return Ok();
}

Status Client::State::FinishClient13(base::HashKind md, bool cert_requested, const Bytes& request_context) {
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
    NUMIR_TRY_STATUS(rec.Write(kRecordHandshake, w.buf()));
    AddTranscript(w.buf());
  }
  {
    NUMIR_TRY(Bytes fk, HkdfExpandLabel(md, c_hs, "finished", {}, base::HashSize(md)));
    Bytes vd = base::Hmac(md, fk, TranscriptHash());
    Writer w;
    w.u8(kFinished);
    w.u24(uint32_t(vd.size()));
    w.bytes(vd);
    NUMIR_TRY_STATUS(rec.Write(kRecordHandshake, w.buf()));
    AddTranscript(w.buf());
  }
  NUMIR_TRY(rec.wr, RecordCipher::FromSecret(suite, c_ap));
  NUMIR_TRY(rec.rd, RecordCipher::FromSecret(suite, s_ap));
  NUMIR_TRY(res_master, DeriveSecret(md, master, "res master", TranscriptHash()));
  rec.handshake_done = true;
  transcript.clear();
  transcript.shrink_to_fit();
  return Ok();
}

// ---- after the handshake ----

Status Client::State::HandlePostHandshake() {
  while (auto msg = rec.NextBufferedMessage()) {
    if (rec.version != kVersionTLS13) {
      if ((*msg)[0] == kHelloRequest) continue;  // renegotiation is never done; ignoring it is allowed
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected post-handshake message")));
    }
    switch ((*msg)[0]) {
      case kNewSessionTicket:
        NUMIR_TRY_STATUS(KeepTicket(*msg));
        break;
      case kKeyUpdate: {
        if (msg->size() != 5 || (*msg)[4] > 1) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed KeyUpdate")));
        if (rec.HandshakePending())
          return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: handshake data across a key change")));
        NUMIR_TRY(s_ap, HkdfExpandLabel(suite->hash, s_ap, "traffic upd", {}, s_ap.size()));
        NUMIR_TRY(rec.rd, RecordCipher::FromSecret(suite, s_ap));
        if (++key_updates_in_a_row > kMaxKeyUpdatesInARow)
          return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: too many KeyUpdates in a row")));
        // Answered once before our next record of data, however many asked (RFC 8446 4.6.3).
        if ((*msg)[4] == 1) {
          std::lock_guard lk(rec.write_mutex());
          key_update_owed = true;
        }
        break;
      }
      default:
        return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected post-handshake message")));
    }
  }
  return Ok();
}

Status Client::State::KeepTicket(const Bytes& msg) {
  Reader r(ByteView(msg).subspan(4));
  SessionState st;
  st.lifetime_seconds = r.u32();
  st.age_add = r.u32();
  auto nonce = r.vec(1);
  auto ticket = r.vec(2);
  auto block = r.vec(2);
  if (!r.done() || ticket.empty()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed NewSessionTicket")));
  // The extensions (early_data) are not used, and unknown ones are allowed; each type once.
  std::vector<uint16_t> seen;
  for (Reader er(block); !er.empty();) {
    uint16_t type = er.u16();
    er.vec(2);
    if (!er.ok()) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed NewSessionTicket")));
    if (std::find(seen.begin(), seen.end(), type) != seen.end())
      return Fail(Fatal(kAlertIllegalParameter, Errorf("tls: extension %d twice in NewSessionTicket", int(type))));
    seen.push_back(type);
  }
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

Status Client::State::UpdateOwnKeys(bool request) {
  std::lock_guard lk(rec.write_mutex());
  if (closed) return Fail(ErrClosed);
  return UpdateOwnKeysLocked(request);
}

Status Client::State::UpdateOwnKeysLocked(bool request) {
  key_update_owed = false;
  uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, uint8_t(request ? 1 : 0)};
  NUMIR_TRY_STATUS(rec.WriteLocked(kRecordHandshake, msg));
  NUMIR_TRY(c_ap, HkdfExpandLabel(suite->hash, c_ap, "traffic upd", {}, c_ap.size()));
  NUMIR_TRY(rec.wr, RecordCipher::FromSecret(suite, c_ap));
  return Ok();
}

}  // namespace numir::tlsclient
