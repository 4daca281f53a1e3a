#include "internal/tlsclient/keys.h"

// The certificate key's signature check stays on libcrypto directly: the key comes from the
// X.509 parser and must be checked exactly as the chain verifier would.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "internal/tlsclient/wire.h"

namespace numir::tlsclient {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

const CipherSuite kSuites[] = {
    {0x1301, true, KeyExchange::kNone, base::HashKind::kSha256, base::AeadKind::kAes128Gcm, 16, 12},
    {0x1302, true, KeyExchange::kNone, base::HashKind::kSha384, base::AeadKind::kAes256Gcm, 32, 12},
    {0x1303, true, KeyExchange::kNone, base::HashKind::kSha256, base::AeadKind::kChaCha20Poly1305, 32, 12},
    {0xC02B, false, KeyExchange::kECDHE_ECDSA, base::HashKind::kSha256, base::AeadKind::kAes128Gcm, 16, 4},
    {0xC02F, false, KeyExchange::kECDHE_RSA, base::HashKind::kSha256, base::AeadKind::kAes128Gcm, 16, 4},
    {0xC02C, false, KeyExchange::kECDHE_ECDSA, base::HashKind::kSha384, base::AeadKind::kAes256Gcm, 32, 4},
    {0xC030, false, KeyExchange::kECDHE_RSA, base::HashKind::kSha384, base::AeadKind::kAes256Gcm, 32, 4},
    {0xCCA9, false, KeyExchange::kECDHE_ECDSA, base::HashKind::kSha256, base::AeadKind::kChaCha20Poly1305, 32, 12},
    {0xCCA8, false, KeyExchange::kECDHE_RSA, base::HashKind::kSha256, base::AeadKind::kChaCha20Poly1305, 32, 12},
};

Error KeyError(std::string_view what) { return Error("tls: " + std::string(what)); }

}  // namespace

const CipherSuite* FindSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Result<Bytes> ExtractSecret(base::HashKind hash, ByteView salt, ByteView ikm) {
  Bytes zeros(base::HashSize(hash), 0);
  if (ikm.empty()) ikm = zeros;
  return base::HkdfExtract(hash, salt, ikm);
}

Result<Bytes> HkdfExpandLabel(base::HashKind hash, ByteView secret, std::string_view label, ByteView context,
                              size_t length) {
  Writer info;
  info.u16(uint16_t(length));
  auto l = info.Open(1);
  info.bytes("tls13 ");
  info.bytes(label);
  info.Close(l);
  auto c = info.Open(1);
  info.bytes(context);
  info.Close(c);
  auto out = base::HkdfExpand(hash, secret, info.buf(), length);
  if (!out) return Fail(KeyError("key derivation"));
  return out;
}

Result<Bytes> DeriveSecret(base::HashKind hash, ByteView secret, std::string_view label, ByteView transcript_hash) {
  return HkdfExpandLabel(hash, secret, label, transcript_hash, base::HashSize(hash));
}

Result<Bytes> Tls12PRF(base::HashKind hash, ByteView secret, std::string_view label, ByteView seed, size_t length) {
  auto out = base::Tls12Prf(hash, secret, label, seed, length);
  if (!out) return Fail(KeyError("key derivation"));
  return out;
}

// ---- records ----

Result<RecordCipher> RecordCipher::New(const CipherSuite* suite, ByteView key, ByteView iv) {
  auto aead = base::Aead::New(suite->aead, key);
  if (!aead) return Fail(KeyError("record key"));
  RecordCipher rc;
  rc.suite_ = suite;
  rc.aead_.emplace(std::move(*aead));
  rc.iv_.assign(iv.begin(), iv.end());
  return rc;
}

Result<RecordCipher> RecordCipher::FromSecret(const CipherSuite* suite, ByteView secret) {
  NUMIR_TRY(Bytes key, HkdfExpandLabel(suite->hash, secret, "key", {}, suite->key_len));
  NUMIR_TRY(Bytes iv, HkdfExpandLabel(suite->hash, secret, "iv", {}, 12));
  auto rc = New(suite, key, iv);
  base::SecureZero(key);
  return rc;
}

std::array<uint8_t, base::Aead::kNonceSize> RecordCipher::Nonce() const {
  std::array<uint8_t, base::Aead::kNonceSize> n{};
  if (!suite_->tls13 && iv_.size() == 4) {
    // TLS 1.2 GCM: implicit salt, then the sequence number as the explicit part.
    std::copy(iv_.begin(), iv_.end(), n.begin());
    for (int i = 0; i < 8; i++) n[4 + size_t(i)] = uint8_t(seq_ >> (8 * (7 - i)));
    return n;
  }
  std::copy(iv_.begin(), iv_.end(), n.begin());
  for (int i = 0; i < 8; i++) n[n.size() - 1 - size_t(i)] ^= uint8_t(seq_ >> (8 * i));
  return n;
}

Result<Bytes> RecordCipher::Seal(uint8_t type, ByteView content) {
  Bytes out;
  NUMIR_TRY_STATUS(SealAppend(type, content, out));
  return out;
}

Status RecordCipher::SealAppend(uint8_t type, ByteView content, Bytes& out) {
  // The record is laid out in full and sealed in place: header, explicit nonce (TLS 1.2
  // GCM), then the plaintext that becomes ciphertext and tag.
  auto nonce = Nonce();
  const bool tls13 = suite_->tls13;
  const bool explicit_nonce = !tls13 && iv_.size() == 4;
  const size_t plain_len = content.size() + (tls13 ? 1 : 0);
  const size_t body = plain_len + base::Aead::kOverhead + (explicit_nonce ? 8 : 0);
  const size_t start = out.size();
  out.resize(start + 5 + body);
  uint8_t* p = out.data() + start;
  p[0] = tls13 ? kRecordApplicationData : type;
  p[1] = uint8_t(kVersionTLS12 >> 8);
  p[2] = uint8_t(kVersionTLS12);
  p[3] = uint8_t(body >> 8);
  p[4] = uint8_t(body);
  size_t at = 5;
  if (explicit_nonce) {
    std::copy(nonce.begin() + 4, nonce.end(), p + at);
    at += 8;
  }
  std::copy(content.begin(), content.end(), p + at);
  if (tls13) p[at + content.size()] = type;
  std::array<uint8_t, 13> aad12{};
  ByteView aad;
  if (tls13) {
    // TLS 1.3 authenticates the header, which lies before the sealed part and is not written.
    aad = ByteView(p, 5);
  } else {
    for (int i = 0; i < 8; i++) aad12[size_t(i)] = uint8_t(seq_ >> (8 * (7 - i)));
    aad12[8] = type;
    aad12[9] = uint8_t(kVersionTLS12 >> 8);
    aad12[10] = uint8_t(kVersionTLS12);
    aad12[11] = uint8_t(content.size() >> 8);
    aad12[12] = uint8_t(content.size());
    aad = aad12;
  }
  auto sealed = aead_->Seal(nonce, ByteView(p + at, plain_len), aad, std::span(p + at, plain_len + base::Aead::kOverhead));
  if (!sealed) {
    out.resize(start);
    return Fail(Error("tls: sealing a record failed"));
  }
  seq_++;
  return base::Ok();
}

Result<Bytes> RecordCipher::Open(uint8_t& type, ByteView header, ByteView body) {
  Bytes plain(body.size());
  NUMIR_TRY(size_t n, OpenTo(type, header, body, plain));
  plain.resize(n);
  return plain;
}

Result<size_t> RecordCipher::OpenTo(uint8_t& type, ByteView header, ByteView body, std::span<uint8_t> out) {
  auto open = [&](ByteView nonce, ByteView aad, ByteView sealed) -> Result<size_t> {
    if (sealed.size() < base::Aead::kOverhead || out.size() < sealed.size() - base::Aead::kOverhead)
      return Fail(Error("tls: bad record MAC"));
    if (!aead_->Open(nonce, sealed, aad, out)) return Fail(Error("tls: bad record MAC"));
    return sealed.size() - base::Aead::kOverhead;
  };
  size_t n = 0;
  if (suite_->tls13) {
    if (type != kRecordApplicationData) return Fail(Error("tls: unexpected plaintext record"));
    NUMIR_TRY(n, open(Nonce(), header, body));
    // Strip the zero padding; the last non-zero byte is the real content type.
    while (n > 0 && out[n - 1] == 0) n--;
    if (n == 0) return Fail(Error("tls: record carries no content type"));
    type = out[--n];
  } else {
    auto nonce = Nonce();
    bool explicit_nonce = iv_.size() == 4;
    if (explicit_nonce) {
      if (body.size() < 8) return Fail(Error("tls: bad record MAC"));
      std::copy(body.begin(), body.begin() + 8, nonce.begin() + 4);
      body = body.subspan(8);
    }
    if (body.size() < 16) return Fail(Error("tls: bad record MAC"));
    std::array<uint8_t, 13> aad;
    for (int i = 0; i < 8; i++) aad[size_t(i)] = uint8_t(seq_ >> (8 * (7 - i)));
    aad[8] = type;
    aad[9] = uint8_t(kVersionTLS12 >> 8);
    aad[10] = uint8_t(kVersionTLS12);
    aad[11] = uint8_t((body.size() - 16) >> 8);
    aad[12] = uint8_t(body.size() - 16);
    NUMIR_TRY(n, open(nonce, aad, body));
  }
  seq_++;
  return n;
}

// ---- key exchange ----

void PKeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

namespace {
std::optional<base::EcdhCurve> Curve(uint16_t group) {
  switch (group) {
    case kGroupSecp256r1: return base::EcdhCurve::kP256;
    case kGroupSecp384r1: return base::EcdhCurve::kP384;
    case kGroupSecp521r1: return base::EcdhCurve::kP521;
    default: return std::nullopt;
  }
}
}  // namespace

Result<KeyShare> GenerateKeyShare(uint16_t group) {
  KeyShare ks;
  ks.group = group;
  if (group == kGroupX25519) {
    ks.x25519 = base::X25519GenerateKey();
    ks.public_key.assign(ks.x25519.public_key.begin(), ks.x25519.public_key.end());
    return ks;
  }
  if (group == kGroupX25519MLKEM768) {
    auto kem = base::MlKem768Key::Generate();
    if (!kem) return Fail(KeyError("ML-KEM key generation"));
    ks.x25519 = base::X25519GenerateKey();
    ks.public_key.reserve(kHybridClientShareSize);
    ks.public_key = kem->PublicKey();
    ks.public_key.insert(ks.public_key.end(), ks.x25519.public_key.begin(), ks.x25519.public_key.end());
    ks.mlkem.emplace(std::move(*kem));
    return ks;
  }
  auto curve = Curve(group);
  if (!curve) return Fail(Error("tls: no key exchange for this group"));
  auto key = base::EcdhKey::Generate(*curve);
  if (!key) return Fail(KeyError("EC key generation"));
  ks.public_key = key->PublicKey();
  ks.ecdh.emplace(std::move(*key));
  return ks;
}

Result<Bytes> SharedSecret(const KeyShare& mine, ByteView peer) {
  std::optional<Bytes> out;
  if (mine.group == kGroupX25519MLKEM768) {
    if (!mine.mlkem || peer.size() != kHybridServerShareSize)
      return Fail(Error("tls: invalid X25519MLKEM768 key share"));
    auto kem = mine.mlkem->Decapsulate(peer.first(base::kMlKem768CiphertextSize));
    auto x = base::X25519(mine.x25519.private_key, peer.subspan(base::kMlKem768CiphertextSize));
    if (!kem || !x) return Fail(Error("tls: invalid key share from the server"));
    Bytes secret = std::move(*kem);
    secret.insert(secret.end(), x->begin(), x->end());
    base::SecureZero(*x);
    return secret;
  }
  if (mine.group == kGroupX25519) {
    if (peer.size() != base::kX25519KeySize) return Fail(Error("tls: invalid X25519 key share"));
    // base refuses an all-zero result (a low-order point).
    auto x = base::X25519(mine.x25519.private_key, peer);
    if (x) {
      out.emplace(x->begin(), x->end());
      base::SecureZero(*x);
    }
  } else {
    // Only uncompressed points are acceptable.
    if (!mine.ecdh || peer.empty() || peer[0] != 4) return Fail(Error("tls: invalid ECDHE key share"));
    auto e = mine.ecdh->Agree(peer);
    if (e) out = std::move(*e);
  }
  if (!out) return Fail(Error("tls: invalid key share from the server"));
  bool zero = true;
  for (uint8_t b : *out) zero &= (b == 0);
  if (zero) return Fail(Error("tls: key agreement gave an all-zero secret"));
  return std::move(*out);
}

// ---- signatures ----

namespace {
struct SchemeInfo {
  uint16_t id;
  const EVP_MD* (*md)();
  int kind;  // 0 ECDSA, 1 RSA-PSS (rsaEncryption key), 2 RSA PKCS#1 v1.5, 3 Ed25519
  const char* curve;
};
const SchemeInfo kSchemes[] = {
    {0x0403, EVP_sha256, 0, "prime256v1"}, {0x0503, EVP_sha384, 0, "secp384r1"},
    {0x0603, EVP_sha512, 0, "secp521r1"},  {0x0804, EVP_sha256, 1, nullptr},
    {0x0805, EVP_sha384, 1, nullptr},      {0x0806, EVP_sha512, 1, nullptr},
    {0x0401, EVP_sha256, 2, nullptr},      {0x0501, EVP_sha384, 2, nullptr},
    {0x0601, EVP_sha512, 2, nullptr},
    // SHA-1 schemes: TLS 1.2 only (TLS 1.3 forbids them), offered by the browsers imitated.
    {0x0201, EVP_sha1, 2, nullptr},        {0x0203, EVP_sha1, 0, nullptr},
    {0x0807, []() -> const EVP_MD* { return nullptr; }, 3, nullptr},
};
const SchemeInfo* FindScheme(uint16_t id) {
  for (const auto& s : kSchemes)
    if (s.id == id) return &s;
  return nullptr;
}
}  // namespace

bool SignatureSchemeKnown(uint16_t scheme) { return FindScheme(scheme) != nullptr; }

Status VerifySignature(EVP_PKEY* key, uint16_t scheme, bool tls13, ByteView message, ByteView signature) {
  const SchemeInfo* s = FindScheme(scheme);
  if (!s) return Fail(Error("tls: the server used a signature scheme this client cannot check"));
  if (tls13 && s->md == EVP_sha1) return Fail(Error("tls: SHA-1 signatures are not allowed in TLS 1.3"));
  int type = EVP_PKEY_get_base_id(key);
  if (s->kind == 3) {
    if (type != EVP_PKEY_ED25519) return Fail(Error("tls: the signature scheme does not match the certificate key"));
  } else if (s->kind == 0) {
    if (type != EVP_PKEY_EC) return Fail(Error("tls: the signature scheme does not match the certificate key"));
    if (tls13) {
      char name[64] = {0};
      size_t n = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1 ||
          std::string_view(name) != s->curve)
        return Fail(Error("tls: the ECDSA signature scheme does not match the certificate's curve"));
    }
  } else {
    if (type != EVP_PKEY_RSA) return Fail(Error("tls: the signature scheme does not match the certificate key"));
    if (tls13 && s->kind == 2) return Fail(Error("tls: PKCS#1 v1.5 signatures are not allowed in TLS 1.3"));
  }
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = mctx && EVP_DigestVerifyInit(mctx, &pctx, s->md(), nullptr, key) == 1;
  if (ok && s->kind == 1)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, s->md()) == 1;
  if (ok && s->kind == 2) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  int r = ok ? EVP_DigestVerify(mctx, signature.data(), signature.size(), message.data(), message.size()) : 0;
  EVP_MD_CTX_free(mctx);
  ERR_clear_error();
  if (r != 1) return Fail(Error("tls: invalid signature by the server certificate"));
  return base::Ok();
}

}  // namespace numir::tlsclient
