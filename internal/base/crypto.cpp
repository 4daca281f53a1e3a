#include "internal/base/crypto.h"

#include "internal/base/ossl_ptr.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace numir::base {
namespace {

// Failures of calls that cannot fail short of memory exhaustion or a broken library.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "crypto: fatal: %s failed\n", what);
  std::abort();
}
inline void Must(bool ok, const char* what) {
  if (!ok) Die(what);
}

// Algorithm objects are fetched once for the life of the process; fetching per call is
// measurably slow. They stay reachable through the static pointer, so leak checkers do not
// count them.
struct Algorithms {
  EVP_MD* sha256;
  EVP_MD* sha384;
  EVP_MD* blake2s256;
  EVP_MAC* hmac;
  EVP_MAC* blake2smac;
  EVP_MAC* poly1305;
  EVP_KDF* hkdf;
  EVP_KDF* tls1prf;
  EVP_CIPHER* chacha20;
  EVP_CIPHER* chacha20_poly1305;
  EVP_CIPHER* aes128gcm;
  EVP_CIPHER* aes256gcm;
};

const Algorithms& Algs() {
  static const Algorithms* algs = [] {
    auto* a = new Algorithms{};
    Must((a->sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr)) != nullptr, "fetch SHA2-256");
    Must((a->sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr)) != nullptr, "fetch SHA2-384");
    Must((a->blake2s256 = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr)) != nullptr, "fetch BLAKE2S-256");
    Must((a->hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr)) != nullptr, "fetch HMAC");
    Must((a->blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr)) != nullptr, "fetch BLAKE2SMAC");
    Must((a->poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr)) != nullptr, "fetch POLY1305");
    Must((a->hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr)) != nullptr, "fetch HKDF");
    Must((a->tls1prf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr)) != nullptr, "fetch TLS1-PRF");
    Must((a->chacha20 = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr)) != nullptr, "fetch ChaCha20");
    Must((a->chacha20_poly1305 = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)) != nullptr,
         "fetch ChaCha20-Poly1305");
    Must((a->aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)) != nullptr, "fetch AES-128-GCM");
    Must((a->aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) != nullptr, "fetch AES-256-GCM");
    return a;
  }();
  return *algs;
}

using ossl::CipherCtx;
using ossl::KdfCtx;
using ossl::MacCtx;
using ossl::MdCtx;
using ossl::Pkey;
using ossl::PkeyCtx;

// OpenSSL wants a non-null pointer even for empty inputs in a few places.
const unsigned char kEmpty[1] = {0};
inline const unsigned char* Ptr(ByteView v) { return v.empty() ? kEmpty : v.data(); }

bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// HMAC, HKDF and the TLS 1.2 PRF name their digest by text, and libcrypto looks that name
// up on every context that is given it. Contexts made once per digest and duplicated per
// call carry the digest already, so nothing is looked up per call.
struct DigestTemplates {
  EVP_MAC_CTX* hmac[2];
  EVP_KDF_CTX* hkdf[2];
  EVP_KDF_CTX* tls1prf[2];
};

int DigestSlot(const char* digest) {
  if (std::strcmp(digest, "SHA2-256") == 0) return 0;
  if (std::strcmp(digest, "SHA2-384") == 0) return 1;
  return -1;
}

const DigestTemplates& Templates() {
  static const DigestTemplates* t = [] {
    auto* d = new DigestTemplates{};
    const char* names[2] = {"SHA2-256", "SHA2-384"};
    for (int i = 0; i < 2; i++) {
      OSSL_PARAM mac[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(names[i]), 0),
                          OSSL_PARAM_construct_end()};
      Must((d->hmac[i] = EVP_MAC_CTX_new(Algs().hmac)) != nullptr, "EVP_MAC_CTX_new");
      Must(EVP_MAC_CTX_set_params(d->hmac[i], mac) == 1, "EVP_MAC_CTX_set_params");
      OSSL_PARAM kdf[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(names[i]), 0),
                          OSSL_PARAM_construct_end()};
      Must((d->hkdf[i] = EVP_KDF_CTX_new(Algs().hkdf)) != nullptr, "EVP_KDF_CTX_new");
      Must(EVP_KDF_CTX_set_params(d->hkdf[i], kdf) == 1, "EVP_KDF_CTX_set_params");
      Must((d->tls1prf[i] = EVP_KDF_CTX_new(Algs().tls1prf)) != nullptr, "EVP_KDF_CTX_new");
      Must(EVP_KDF_CTX_set_params(d->tls1prf[i], kdf) == 1, "EVP_KDF_CTX_set_params");
    }
    return d;
  }();
  return *t;
}

MacCtx NewHmac(const char* digest, ByteView key) {
  int slot = DigestSlot(digest);
  if (slot >= 0) {
    MacCtx ctx(EVP_MAC_CTX_dup(Templates().hmac[slot]));
    Must(ctx != nullptr, "EVP_MAC_CTX_dup");
    Must(EVP_MAC_init(ctx.get(), Ptr(key), key.size(), nullptr) == 1, "EVP_MAC_init(HMAC)");
    return ctx;
  }
  MacCtx ctx(EVP_MAC_CTX_new(Algs().hmac));
  Must(ctx != nullptr, "EVP_MAC_CTX_new");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  Must(EVP_MAC_init(ctx.get(), Ptr(key), key.size(), params) == 1, "EVP_MAC_init(HMAC)");
  return ctx;
}

template <size_t N>
std::array<uint8_t, N> MacFinal(EVP_MAC_CTX* ctx) {
  std::array<uint8_t, N> out{};
  size_t outl = 0;
  Must(EVP_MAC_final(ctx, out.data(), &outl, out.size()) == 1 && outl == N, "EVP_MAC_final");
  return out;
}

std::array<uint8_t, 32> Hmac32(const char* digest, ByteView key, ByteView data) {
  MacCtx ctx = NewHmac(digest, key);
  Must(EVP_MAC_update(ctx.get(), Ptr(data), data.size()) == 1, "EVP_MAC_update");
  return MacFinal<32>(ctx.get());
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, ByteView data) {
  std::array<uint8_t, N> out{};
  unsigned int outl = 0;
  Must(EVP_Digest(Ptr(data), data.size(), out.data(), &outl, md, nullptr) == 1 && outl == N, "EVP_Digest");
  return out;
}

}  // namespace

// ---- Random and helpers ----

void RandomFill(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; large requests are split.
  size_t off = 0;
  while (off < out.size()) {
    size_t n = std::min<size_t>(out.size() - off, 1 << 30);
    Must(RAND_bytes(out.data() + off, static_cast<int>(n)) == 1, "RAND_bytes");
    off += n;
  }
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RandomFill(b);
  return b;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureZero(std::span<uint8_t> buf) {
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
}

// ---- SHA-256 ----

Sha256Digest Sha256(ByteView data) { return Digest<kSha256Size>(Algs().sha256, data); }

struct Sha256Hasher::Impl {
  MdCtx ctx;
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  Must(impl_->ctx != nullptr, "EVP_MD_CTX_new");
  Reset();
}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Reset() {
  Must(EVP_DigestInit_ex2(impl_->ctx.get(), Algs().sha256, nullptr) == 1, "EVP_DigestInit_ex2");
}

void Sha256Hasher::Write(ByteView data) {
  if (data.empty()) return;
  Must(EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) == 1, "EVP_DigestUpdate");
}

Sha256Digest Sha256Hasher::Sum() const {
  MdCtx copy(EVP_MD_CTX_new());
  Must(copy != nullptr && EVP_MD_CTX_copy_ex(copy.get(), impl_->ctx.get()) == 1, "EVP_MD_CTX_copy_ex");
  Sha256Digest out{};
  unsigned int outl = 0;
  Must(EVP_DigestFinal_ex(copy.get(), out.data(), &outl) == 1 && outl == out.size(), "EVP_DigestFinal_ex");
  return out;
}

// ---- HMAC / HKDF ----

Sha256Digest HmacSha256(ByteView key, ByteView data) { return Hmac32("SHA2-256", key, data); }

struct HmacSha256Hasher::Impl {
  MacCtx ctx;
};

HmacSha256Hasher::HmacSha256Hasher(ByteView key) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = NewHmac("SHA2-256", key);
}
HmacSha256Hasher::~HmacSha256Hasher() = default;
HmacSha256Hasher::HmacSha256Hasher(HmacSha256Hasher&&) noexcept = default;
HmacSha256Hasher& HmacSha256Hasher::operator=(HmacSha256Hasher&&) noexcept = default;

void HmacSha256Hasher::Write(ByteView data) {
  if (data.empty()) return;
  Must(EVP_MAC_update(impl_->ctx.get(), data.data(), data.size()) == 1, "EVP_MAC_update");
}

Sha256Digest HmacSha256Hasher::Sum() const {
  MacCtx copy(EVP_MAC_CTX_dup(impl_->ctx.get()));
  Must(copy != nullptr, "EVP_MAC_CTX_dup");
  return MacFinal<kSha256Size>(copy.get());
}

Sha256Digest HkdfSha256Extract(ByteView salt, ByteView ikm) {
  // Extract is HMAC keyed by the salt; an absent salt is HashLen zero bytes, which HMAC
  // treats exactly like an empty key.
  return HmacSha256(salt, ikm);
}

Result<Bytes> HkdfSha256Expand(ByteView prk, ByteView info, size_t length) {
  if (length > 255 * kSha256Size) {
    return Fail(NewError("crypto: hkdf: requested length exceeds 255 blocks"));
  }
  Bytes out(length);
  if (length == 0) return out;
  if (prk.empty()) {
    // libcrypto's HKDF refuses an empty key; HMAC with an empty key equals one keyed by
    // zeros, so expand from that.
    static const uint8_t zeros[kSha256Size] = {};
    prk = ByteView(zeros, sizeof zeros);
  }
  KdfCtx ctx(EVP_KDF_CTX_new(Algs().hkdf));
  Must(ctx != nullptr, "EVP_KDF_CTX_new");
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA2-256"), 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk.data()), prk.size());
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                                    info.size());
  }
  params[n++] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    ERR_clear_error();
    return Fail(ErrCryptoInternal);
  }
  return out;
}

Result<Bytes> HkdfSha256(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  Sha256Digest prk = HkdfSha256Extract(salt, ikm);
  auto r = HkdfSha256Expand(prk, info, length);
  SecureZero(prk);
  return r;
}

// ---- Hashes chosen at run time ----

namespace {

struct HashInfo {
  const EVP_MD* md;
  const char* name;
  size_t size;
};

HashInfo Info(HashKind kind) {
  switch (kind) {
    case HashKind::kSha256: return {Algs().sha256, "SHA2-256", 32};
    case HashKind::kSha384: return {Algs().sha384, "SHA2-384", 48};
  }
  Die("unknown hash");
}

// Runs a KDF whose parameters are all given here plus the digest; out.size() bytes.
Status DeriveWith(EVP_KDF* kdf, const char* digest, OSSL_PARAM* params, size_t n, std::span<uint8_t> out) {
  int slot = DigestSlot(digest);
  KdfCtx ctx;
  if (slot >= 0 && (kdf == Algs().hkdf || kdf == Algs().tls1prf)) {
    ctx.reset(EVP_KDF_CTX_dup(kdf == Algs().hkdf ? Templates().hkdf[slot] : Templates().tls1prf[slot]));
    Must(ctx != nullptr, "EVP_KDF_CTX_dup");
  } else {
    ctx.reset(EVP_KDF_CTX_new(kdf));
    Must(ctx != nullptr, "EVP_KDF_CTX_new");
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
  }
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    ERR_clear_error();
    return Fail(ErrCryptoInternal);
  }
  return Ok();
}

}  // namespace

size_t HashSize(HashKind kind) { return Info(kind).size; }

Bytes Hash(HashKind kind, ByteView data) {
  HashInfo h = Info(kind);
  Bytes out(h.size);
  unsigned int outl = 0;
  Must(EVP_Digest(Ptr(data), data.size(), out.data(), &outl, h.md, nullptr) == 1 && outl == h.size, "EVP_Digest");
  return out;
}

Bytes Hmac(HashKind kind, ByteView key, ByteView data) {
  HashInfo h = Info(kind);
  MacCtx ctx = NewHmac(h.name, key);
  Must(EVP_MAC_update(ctx.get(), Ptr(data), data.size()) == 1, "EVP_MAC_update");
  Bytes out(h.size);
  size_t outl = 0;
  Must(EVP_MAC_final(ctx.get(), out.data(), &outl, out.size()) == 1 && outl == h.size, "EVP_MAC_final");
  return out;
}

Bytes HkdfExtract(HashKind kind, ByteView salt, ByteView ikm) {
  // HMAC keyed by the salt; HMAC pads its key with zeros, so an empty salt already equals
  // HashSize zero bytes.
  return Hmac(kind, salt, ikm);
}

Result<Bytes> HkdfExpand(HashKind kind, ByteView prk, ByteView info, size_t length) {
  HashInfo h = Info(kind);
  if (length > 255 * h.size) return Fail(NewError("crypto: hkdf: requested length exceeds 255 blocks"));
  Bytes out(length);
  if (length == 0) return out;
  // libcrypto refuses an empty key, which HMAC treats like zeros.
  static const uint8_t zeros[kMaxHashSize] = {};
  if (prk.empty()) prk = ByteView(zeros, h.size);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk.data()), prk.size());
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                                    info.size());
  }
  NUMIR_TRY_STATUS(DeriveWith(Algs().hkdf, h.name, params, n, out));
  return out;
}

Result<Bytes> Tls12Prf(HashKind kind, ByteView secret, std::string_view label, ByteView seed, size_t length) {
  HashInfo h = Info(kind);
  Bytes out(length);
  if (length == 0) return out;
  Bytes full(label.begin(), label.end());
  full.insert(full.end(), seed.begin(), seed.end());
  OSSL_PARAM params[4];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(Ptr(secret)),
                                                  secret.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size());
  NUMIR_TRY_STATUS(DeriveWith(Algs().tls1prf, h.name, params, n, out));
  return out;
}

// ---- BLAKE2s ----

Blake2sDigest Blake2s256(ByteView data) { return Digest<kBlake2sSize>(Algs().blake2s256, data); }

struct Blake2sHasher::Impl {
  MdCtx ctx;
};

Blake2sHasher::Blake2sHasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  Must(impl_->ctx != nullptr, "EVP_MD_CTX_new");
  Must(EVP_DigestInit_ex2(impl_->ctx.get(), Algs().blake2s256, nullptr) == 1, "EVP_DigestInit_ex2");
}
Blake2sHasher::~Blake2sHasher() = default;
Blake2sHasher::Blake2sHasher(Blake2sHasher&&) noexcept = default;
Blake2sHasher& Blake2sHasher::operator=(Blake2sHasher&&) noexcept = default;

void Blake2sHasher::Write(ByteView data) {
  if (data.empty()) return;
  Must(EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) == 1, "EVP_DigestUpdate");
}

Blake2sDigest Blake2sHasher::Sum() const {
  MdCtx copy(EVP_MD_CTX_new());
  Must(copy != nullptr && EVP_MD_CTX_copy_ex(copy.get(), impl_->ctx.get()) == 1, "EVP_MD_CTX_copy_ex");
  Blake2sDigest out{};
  unsigned int outl = 0;
  Must(EVP_DigestFinal_ex(copy.get(), out.data(), &outl) == 1 && outl == out.size(), "EVP_DigestFinal_ex");
  return out;
}

Status Blake2sKeyed(ByteView key, ByteView data, std::span<uint8_t> out) {
  if (key.empty() || key.size() > 32) return Fail(ErrCryptoKeySize);
  if (out.empty() || out.size() > 32) return Fail(ErrCryptoBufferSize);
  MacCtx ctx(EVP_MAC_CTX_new(Algs().blake2smac));
  Must(ctx != nullptr, "EVP_MAC_CTX_new");
  size_t size = out.size();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end(),
  };
  Must(EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1, "EVP_MAC_init(BLAKE2SMAC)");
  Must(EVP_MAC_update(ctx.get(), Ptr(data), data.size()) == 1, "EVP_MAC_update");
  size_t outl = 0;
  Must(EVP_MAC_final(ctx.get(), out.data(), &outl, out.size()) == 1 && outl == out.size(), "EVP_MAC_final");
  return Ok();
}

Result<std::array<uint8_t, 16>> Blake2s128Keyed(ByteView key, ByteView data) {
  std::array<uint8_t, 16> out{};
  NUMIR_TRY_STATUS(Blake2sKeyed(key, data, out));
  return out;
}

Result<Blake2sDigest> Blake2s256Keyed(ByteView key, ByteView data) {
  Blake2sDigest out{};
  NUMIR_TRY_STATUS(Blake2sKeyed(key, data, out));
  return out;
}

Blake2sDigest HmacBlake2s(ByteView key, ByteView data) { return Hmac32("BLAKE2S-256", key, data); }

// ---- Ed25519 ----

std::array<uint8_t, kEd25519PrivateKeySize> Ed25519KeyPair::PrivateKey() const {
  std::array<uint8_t, kEd25519PrivateKeySize> out{};
  std::memcpy(out.data(), seed.data(), seed.size());
  std::memcpy(out.data() + seed.size(), public_key.data(), public_key.size());
  return out;
}

namespace {

Pkey Ed25519Private(const uint8_t* seed) {
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed, kEd25519SeedSize));
  Must(key != nullptr, "EVP_PKEY_new_raw_private_key_ex(ED25519)");
  return key;
}

Ed25519PublicKey RawPublic(EVP_PKEY* key) {
  Ed25519PublicKey pub{};
  size_t len = pub.size();
  Must(EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == pub.size(),
       "EVP_PKEY_get_raw_public_key");
  return pub;
}

Ed25519Signature SignWithSeed(const uint8_t* seed, ByteView message) {
  Pkey key = Ed25519Private(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  Must(ctx != nullptr, "EVP_MD_CTX_new");
  Must(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1,
       "EVP_DigestSignInit_ex");
  Ed25519Signature sig{};
  size_t siglen = sig.size();
  Must(EVP_DigestSign(ctx.get(), sig.data(), &siglen, Ptr(message), message.size()) == 1 && siglen == sig.size(),
       "EVP_DigestSign");
  return sig;
}

}  // namespace

Ed25519PublicKey Ed25519PublicFromSeed(const Ed25519Seed& seed) {
  Pkey key = Ed25519Private(seed.data());
  return RawPublic(key.get());
}

Ed25519KeyPair Ed25519KeyFromSeed(const Ed25519Seed& seed) {
  Ed25519KeyPair kp;
  kp.seed = seed;
  kp.public_key = Ed25519PublicFromSeed(seed);
  return kp;
}

Result<Ed25519KeyPair> Ed25519KeyFromSeed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) return Fail(ErrCryptoKeySize);
  Ed25519Seed s{};
  std::memcpy(s.data(), seed.data(), s.size());
  auto kp = Ed25519KeyFromSeed(s);
  SecureZero(s);
  return kp;
}

Ed25519KeyPair Ed25519GenerateKey() {
  Ed25519Seed seed{};
  RandomFill(seed);
  auto kp = Ed25519KeyFromSeed(seed);
  SecureZero(seed);
  return kp;
}

Result<Ed25519Signature> Ed25519Sign(ByteView private_key, ByteView message) {
  if (private_key.size() == kEd25519SeedSize) return SignWithSeed(private_key.data(), message);
  if (private_key.size() != kEd25519PrivateKeySize) return Fail(ErrCryptoKeySize);
  Pkey key = Ed25519Private(private_key.data());
  Ed25519PublicKey pub = RawPublic(key.get());
  if (!ConstantTimeEqual(pub, private_key.subspan(kEd25519SeedSize))) return Fail(ErrCryptoBadPrivateKey);
  return SignWithSeed(private_key.data(), message);
}

Ed25519Signature Ed25519Sign(const Ed25519KeyPair& key, ByteView message) {
  return SignWithSeed(key.seed.data(), message);
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(), public_key.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  Must(ctx != nullptr, "EVP_MD_CTX_new");
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), Ptr(message), message.size());
  if (rc != 1) ERR_clear_error();
  return rc == 1;
}

Status Ed25519CheckPublicKey(ByteView pub) {
  if (pub.size() != kEd25519PublicKeySize) return Fail(ErrCryptoKeySize);
  // y is the low 255 bits, little-endian; p = 2^255 - 19 is ed ff .. ff 7f.
  bool high_all_ones = (pub[31] & 0x7f) == 0x7f;
  for (size_t i = 1; i < 31 && high_all_ones; ++i) high_all_ones = pub[i] == 0xff;
  if (high_all_ones && pub[0] >= 0xed) return Fail(ErrCryptoNonCanonical);
  // y = 1 and y = p - 1 have x = 0, which has no negative form.
  bool sign = (pub[31] & 0x80) != 0;
  bool y_is_one = pub[0] == 0x01, y_is_minus_one = high_all_ones && pub[0] == 0xec;
  for (size_t i = 1; i < 31 && y_is_one; ++i) y_is_one = pub[i] == 0;
  y_is_one = y_is_one && (pub[31] & 0x7f) == 0;
  if (sign && (y_is_one || y_is_minus_one)) return Fail(ErrCryptoNonCanonical);

  // The canonical encodings of the torsion points: the identity, the point of order 2, the
  // two of order 4 and the four of order 8.
  static constexpr std::array<std::array<uint8_t, 32>, 8> kSmallOrder = {{
      {0x01},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
  }};
  for (const auto& weak : kSmallOrder) {
    if (std::equal(weak.begin(), weak.end(), pub.begin())) return Fail(ErrCryptoSmallOrder);
  }
  return Ok();
}

// ---- X25519 ----

X25519Key X25519Clamp(X25519Key k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

X25519KeyPair X25519GenerateKey() {
  X25519Key raw{};
  RandomFill(raw);
  X25519KeyPair kp;
  kp.private_key = X25519Clamp(raw);
  SecureZero(raw);
  kp.public_key = X25519PublicFromPrivate(kp.private_key);
  return kp;
}

X25519Key X25519PublicFromPrivate(const X25519Key& private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), private_key.size()));
  Must(key != nullptr, "EVP_PKEY_new_raw_private_key_ex(X25519)");
  X25519Key pub{};
  size_t len = pub.size();
  Must(EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) == 1 && len == pub.size(),
       "EVP_PKEY_get_raw_public_key");
  return pub;
}

Result<X25519Key> X25519(const X25519Key& private_key, const X25519Key& peer_public) {
  Pkey priv(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public.data(), peer_public.size()));
  Must(priv != nullptr && peer != nullptr, "EVP_PKEY_new_raw_key_ex(X25519)");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  Must(ctx != nullptr, "EVP_PKEY_CTX_new_from_pkey");
  Must(EVP_PKEY_derive_init(ctx.get()) == 1, "EVP_PKEY_derive_init");
  Must(EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1, "EVP_PKEY_derive_set_peer_ex");
  X25519Key out{};
  size_t len = out.size();
  // libcrypto itself refuses an all-zero result; both paths report the low-order peer.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    ERR_clear_error();
    return Fail(ErrCryptoLowOrder);
  }
  static const uint8_t zeros[kX25519KeySize] = {};
  if (len != out.size() || ConstantTimeEqual(out, ByteView(zeros, sizeof zeros))) return Fail(ErrCryptoLowOrder);
  return out;
}

Result<X25519Key> X25519(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != kX25519KeySize || peer_public.size() != kX25519KeySize) return Fail(ErrCryptoKeySize);
  X25519Key a{}, b{};
  std::memcpy(a.data(), private_key.data(), a.size());
  std::memcpy(b.data(), peer_public.data(), b.size());
  auto r = X25519(a, b);
  SecureZero(a);
  return r;
}

// ---- ECDH ----

struct EcdhKey::Impl {
  EcdhCurve curve;
  Pkey key;
  Bytes public_key;
};

EcdhKey::EcdhKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EcdhKey::~EcdhKey() = default;
EcdhKey::EcdhKey(EcdhKey&&) noexcept = default;
EcdhKey& EcdhKey::operator=(EcdhKey&&) noexcept = default;

namespace {
const char* CurveGroupName(EcdhCurve curve) {
  switch (curve) {
    case EcdhCurve::kP256: return "P-256";
    case EcdhCurve::kP384: return "P-384";
    case EcdhCurve::kP521: return "P-521";
  }
  Die("unknown curve");
}
}  // namespace

Result<EcdhKey> EcdhKey::Generate(EcdhCurve curve) {
  auto impl = std::make_unique<Impl>();
  impl->curve = curve;
  impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveGroupName(curve)));
  unsigned char* pub = nullptr;
  size_t n = impl->key ? EVP_PKEY_get1_encoded_public_key(impl->key.get(), &pub) : 0;
  if (n == 0 || pub == nullptr) {
    ERR_clear_error();
    return Fail(ErrCryptoInternal);
  }
  impl->public_key.assign(pub, pub + n);
  OPENSSL_free(pub);
  return EcdhKey(std::move(impl));
}

EcdhCurve EcdhKey::curve() const { return impl_->curve; }
const Bytes& EcdhKey::PublicKey() const { return impl_->public_key; }

Result<Bytes> EcdhKey::Agree(ByteView peer_public) const {
  // libcrypto would also take compressed points; TLS forbids them.
  if (peer_public.empty() || peer_public[0] != 4) return Fail(ErrCryptoInvalidPoint);
  PkeyCtx pc(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  OSSL_PARAM p[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(CurveGroupName(impl_->curve)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peer_public.data()),
                                        peer_public.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (pc && EVP_PKEY_fromdata_init(pc.get()) == 1) EVP_PKEY_fromdata(pc.get(), &raw, EVP_PKEY_PUBLIC_KEY, p);
  Pkey peer(raw);
  if (peer) {
    PkeyCtx chk(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    if (!chk || EVP_PKEY_public_check(chk.get()) != 1) peer.reset();
  }
  if (!peer) {
    ERR_clear_error();
    return Fail(ErrCryptoInvalidPoint);
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  size_t n = 0;
  Bytes out;
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), nullptr, &n) == 1;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_derive(ctx.get(), out.data(), &n) == 1;
    out.resize(n);
  }
  if (!ok) {
    ERR_clear_error();
    SecureZero(out);
    return Fail(ErrCryptoInvalidPoint);
  }
  return out;
}

// ---- ChaCha20 / HChaCha20 ----

Status ChaCha20Xor(ByteView key, uint32_t counter, ByteView nonce, ByteView in, std::span<uint8_t> out) {
  if (key.size() != 32) return Fail(ErrCryptoKeySize);
  if (nonce.size() != 12) return Fail(ErrCryptoNonceSize);
  if (out.size() < in.size()) return Fail(ErrCryptoBufferSize);
  // The block counter is 32 bits; libcrypto would carry into the nonce instead of stopping.
  uint64_t blocks = (uint64_t(in.size()) + 63) / 64;
  if (uint64_t(counter) + blocks > (uint64_t(1) << 32)) return Fail(ErrCryptoCounterOverflow);
  // libcrypto's IV is the 32-bit little-endian block counter followed by the nonce.
  uint8_t iv[16];
  iv[0] = static_cast<uint8_t>(counter);
  iv[1] = static_cast<uint8_t>(counter >> 8);
  iv[2] = static_cast<uint8_t>(counter >> 16);
  iv[3] = static_cast<uint8_t>(counter >> 24);
  std::memcpy(iv + 4, nonce.data(), 12);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Must(ctx != nullptr, "EVP_CIPHER_CTX_new");
  Must(EVP_EncryptInit_ex2(ctx.get(), Algs().chacha20, key.data(), iv, nullptr) == 1, "EVP_EncryptInit_ex2");
  size_t off = 0;
  while (off < in.size()) {
    size_t n = std::min<size_t>(in.size() - off, 1 << 30);
    int outl = 0;
    Must(EVP_EncryptUpdate(ctx.get(), out.data() + off, &outl, in.data() + off, static_cast<int>(n)) == 1,
         "EVP_EncryptUpdate");
    off += n;
  }
  return Ok();
}

namespace {

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

Result<std::array<uint8_t, 32>> HChaCha20(ByteView key, ByteView input16) {
  if (key.size() != 32) return Fail(ErrCryptoKeySize);
  if (input16.size() != 16) return Fail(ErrCryptoNonceSize);
  // HChaCha20's state is ChaCha20's with the 16 input bytes where the counter and nonce
  // go, and its output is rows 0 and 3 of the permuted state before the final addition.
  // One keystream block under that IV is permuted + initial state, so subtracting the
  // known initial words (the constants and the input) leaves exactly those rows.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Must(ctx != nullptr, "EVP_CIPHER_CTX_new");
  Must(EVP_EncryptInit_ex2(ctx.get(), Algs().chacha20, key.data(), input16.data(), nullptr) == 1,
       "EVP_EncryptInit_ex2");
  uint8_t block[64] = {};
  int outl = 0;
  Must(EVP_EncryptUpdate(ctx.get(), block, &outl, block, sizeof block) == 1 && outl == 64, "EVP_EncryptUpdate");
  static const uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 4; ++i) {
    Store32(out.data() + 4 * i, Load32(block + 4 * i) - sigma[i]);
    Store32(out.data() + 16 + 4 * i, Load32(block + 48 + 4 * i) - Load32(input16.data() + 4 * i));
  }
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

// ---- AEAD ----

struct Aead::Impl {
  AeadKind kind;
  CipherCtx enc;
  CipherCtx dec;
};

Aead::Aead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

Result<Aead> Aead::New(AeadKind kind, ByteView key) {
  const EVP_CIPHER* cipher = nullptr;
  size_t key_size = 0;
  switch (kind) {
    case AeadKind::kChaCha20Poly1305:
      cipher = Algs().chacha20_poly1305;
      key_size = 32;
      break;
    case AeadKind::kAes128Gcm:
      cipher = Algs().aes128gcm;
      key_size = 16;
      break;
    case AeadKind::kAes256Gcm:
      cipher = Algs().aes256gcm;
      key_size = 32;
      break;
  }
  if (cipher == nullptr) return Fail(ErrCryptoInternal);
  if (key.size() != key_size) return Fail(ErrCryptoKeySize);
  auto impl = std::make_unique<Impl>();
  impl->kind = kind;
  impl->enc.reset(EVP_CIPHER_CTX_new());
  impl->dec.reset(EVP_CIPHER_CTX_new());
  Must(impl->enc && impl->dec, "EVP_CIPHER_CTX_new");
  // The key schedule happens here, once; each call only sets the nonce.
  Must(EVP_EncryptInit_ex2(impl->enc.get(), cipher, key.data(), nullptr, nullptr) == 1, "EVP_EncryptInit_ex2");
  Must(EVP_DecryptInit_ex2(impl->dec.get(), cipher, key.data(), nullptr, nullptr) == 1, "EVP_DecryptInit_ex2");
  return Aead(std::move(impl));
}

Result<size_t> Aead::Seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<uint8_t> out) {
  if (nonce.size() != kNonceSize) return Fail(ErrCryptoNonceSize);
  if (out.size() < plaintext.size() + kOverhead) return Fail(ErrCryptoBufferSize);
  if (!FitsInt(plaintext.size()) || !FitsInt(aad.size())) return Fail(ErrCryptoBufferSize);
  EVP_CIPHER_CTX* c = impl_->enc.get();
  int outl = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) goto fail;
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) goto fail;
  if (!plaintext.empty() &&
      (EVP_EncryptUpdate(c, out.data(), &outl, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
       static_cast<size_t>(outl) != plaintext.size()))
    goto fail;
  if (EVP_EncryptFinal_ex(c, out.data() + plaintext.size(), &outl) != 1 || outl != 0) goto fail;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) != 1) goto fail;
  return plaintext.size() + kOverhead;
fail:
  ERR_clear_error();
  return Fail(ErrCryptoInternal);
}

Result<size_t> Aead::Open(ByteView nonce, ByteView sealed, ByteView aad, std::span<uint8_t> out) {
  if (nonce.size() != kNonceSize) return Fail(ErrCryptoNonceSize);
  if (sealed.size() < kOverhead) return Fail(ErrCryptoOpen);
  size_t n = sealed.size() - kOverhead;
  if (out.size() < n) return Fail(ErrCryptoBufferSize);
  if (!FitsInt(n) || !FitsInt(aad.size())) return Fail(ErrCryptoBufferSize);
  EVP_CIPHER_CTX* c = impl_->dec.get();
  // The tag is copied out first: with in-place decryption it would otherwise be read after
  // the output may have been written next to it.
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + n, kAeadTagSize);
  int outl = 0;
  uint8_t scratch[16];
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) goto internal;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1)
    goto internal;
  if (n > 0 && (EVP_DecryptUpdate(c, out.data(), &outl, sealed.data(), static_cast<int>(n)) != 1 ||
                static_cast<size_t>(outl) != n))
    goto internal;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) goto internal;
  if (EVP_DecryptFinal_ex(c, scratch, &outl) != 1) {
    ERR_clear_error();
    if (n > 0) OPENSSL_cleanse(out.data(), n);
    return Fail(ErrCryptoOpen);
  }
  return n;
internal:
  ERR_clear_error();
  if (n > 0) OPENSSL_cleanse(out.data(), n);
  return Fail(ErrCryptoInternal);
}

// The raw stream cipher under the same key and a Poly1305 context, for the in-place forms.
struct ChaCha20Poly1305::Stream {
  CipherCtx chacha;
  MacCtx poly;
};

ChaCha20Poly1305::ChaCha20Poly1305(Aead a, std::unique_ptr<Stream> s) : aead_(std::move(a)), stream_(std::move(s)) {}
ChaCha20Poly1305::~ChaCha20Poly1305() = default;
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;

Result<ChaCha20Poly1305> ChaCha20Poly1305::New(ByteView key) {
  NUMIR_TRY(Aead a, Aead::New(AeadKind::kChaCha20Poly1305, key));
  auto s = std::make_unique<Stream>();
  s->chacha.reset(EVP_CIPHER_CTX_new());
  s->poly.reset(EVP_MAC_CTX_new(Algs().poly1305));
  Must(s->chacha && s->poly, "EVP_CIPHER_CTX_new");
  const uint8_t zero_iv[16] = {0};
  Must(EVP_EncryptInit_ex2(s->chacha.get(), Algs().chacha20, key.data(), zero_iv, nullptr) == 1, "EVP_EncryptInit_ex2");
  return ChaCha20Poly1305(std::move(a), std::move(s));
}

namespace {

// Starts the keystream at block 0 under the nonce (libcrypto's IV: 32-bit counter, nonce).
bool StartStream(EVP_CIPHER_CTX* c, ByteView nonce) {
  uint8_t iv[16] = {0};
  std::memcpy(iv + 4, nonce.data(), 12);
  return EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr) == 1;
}

// Poly1305 over text || zero padding to 16 || le64(0) || le64(len): the AEAD's MAC with no
// associated data. The padding and the lengths are written past the text (up to 32 bytes of
// room there, which the caller keeps) so that the MAC takes one update: in libcrypto's vector
// Poly1305 the two short updates of the padding and the lengths cost about as much as a
// 1420-byte packet's text.
bool MacText(EVP_MAC_CTX* m, const uint8_t* key, uint8_t* text, size_t len, uint8_t tag[16]) {
  const size_t padded = (len + 15) & ~size_t(15);
  std::memset(text + len, 0, padded - len + 8);
  for (int i = 0; i < 8; i++) text[padded + 8 + i] = static_cast<uint8_t>(uint64_t(len) >> (8 * i));
  size_t out = 0;
  return EVP_MAC_init(m, key, 32, nullptr) == 1 && EVP_MAC_update(m, text, padded + 16) == 1 &&
         EVP_MAC_final(m, tag, &out, 16) == 1 && out == 16;
}
// The room MacText writes past the text.
constexpr size_t kMacTail = 32;
static_assert(ChaCha20Poly1305::kSlack + kAeadTagSize >= kMacTail);

}  // namespace

Result<size_t> ChaCha20Poly1305::SealInPlace(ByteView nonce, std::span<uint8_t> buf, size_t len) {
  if (nonce.size() != kNonceSize) return Fail(ErrCryptoNonceSize);
  if (buf.size() < kSealLead || buf.size() - kSealLead < kOverhead + kSlack ||
      buf.size() - kSealLead - kOverhead - kSlack < len)
    return Fail(ErrCryptoBufferSize);
  // Block 0's keystream lands on the zeroed lead and is the MAC key; the text follows from
  // block 1. The pass runs to a whole block, into the slack.
  const size_t pass = (kSealLead + len + 63) & ~size_t(63);
  if (!FitsInt(pass)) return Fail(ErrCryptoBufferSize);
  uint8_t* lead = buf.data();
  uint8_t* text = lead + kSealLead;
  std::memset(lead, 0, kSealLead);
  int outl = 0;
  bool ok = StartStream(stream_->chacha.get(), nonce) &&
            EVP_EncryptUpdate(stream_->chacha.get(), lead, &outl, lead, static_cast<int>(pass)) == 1 &&
            MacText(stream_->poly.get(), lead, text, len, text + len);
  OPENSSL_cleanse(lead, kSealLead);
  if (!ok) {
    ERR_clear_error();
    return Fail(ErrCryptoInternal);
  }
  return len + kOverhead;
}

Result<size_t> ChaCha20Poly1305::OpenInPlace(ByteView nonce, std::span<uint8_t> buf, size_t sealed_len) {
  if (nonce.size() != kNonceSize) return Fail(ErrCryptoNonceSize);
  if (sealed_len < kOverhead) return Fail(ErrCryptoOpen);
  if (buf.size() < sealed_len || buf.size() - sealed_len < kSlack) return Fail(ErrCryptoBufferSize);
  const size_t n = sealed_len - kOverhead;
  if (!FitsInt(n + 64)) return Fail(ErrCryptoBufferSize);
  // libcrypto's ChaCha20 makes 16 blocks a step above 512 bytes and 4 a step up to 512, and
  // either step costs about the same: block 0 (the MAC key) alone costs as much as a wide step.
  // So it is made in one call with the first text blocks, on a copy of them (nothing is
  // decrypted before the tag is checked), and the rest, if any, in place; the split keeps the
  // rest above 8 blocks where it can, so that it takes the wide path too.
  constexpr size_t kHeadBlocks = 16, kWide = 9;
  const size_t blocks = 1 + (n + 63) / 64;
  size_t head_blocks = std::min(blocks, kHeadBlocks);
  if (blocks > kHeadBlocks && blocks - kHeadBlocks < kWide && blocks >= 2 * kWide) head_blocks = blocks - kWide;
  const size_t head_len = std::min(n, (head_blocks - 1) * 64);
  // Up to 4 blocks are one narrow step; 5 to 8 would be two, so the call is widened to 9.
  const size_t call = 64 * (head_blocks <= 4 ? head_blocks : std::max(head_blocks, kWide));
  uint8_t head[kHeadBlocks * 64], tag[16], tail[kMacTail];
  std::memset(head, 0, 64);
  std::memcpy(head + 64, buf.data(), head_len);
  std::memset(head + 64 + head_len, 0, call - 64 - head_len);
  int outl = 0;
  EVP_CIPHER_CTX* c = stream_->chacha.get();
  // The MAC's padding and lengths go where the tag and the slack are: both are kept aside,
  // and the slack is put back when the packet is refused.
  std::memcpy(tail, buf.data() + n, kMacTail);
  bool ok = StartStream(c, nonce) && EVP_EncryptUpdate(c, head, &outl, head, static_cast<int>(call)) == 1 &&
            MacText(stream_->poly.get(), head, buf.data(), n, tag);
  OPENSSL_cleanse(head, 64);
  if (!ok || CRYPTO_memcmp(tag, tail, kOverhead) != 0) {
    // The keystream of a nonce the peer may yet use.
    OPENSSL_cleanse(head + 64, call - 64);
    std::memcpy(buf.data() + n, tail, kMacTail);
    if (ok) return Fail(ErrCryptoOpen);
    ERR_clear_error();
    return Fail(ErrCryptoInternal);
  }
  std::memcpy(buf.data(), head + 64, head_len);
  // With a rest, the head's call was its blocks exactly: the stream stands where the rest begins.
  if (head_len < n) {
    const size_t pass = (n - head_len + 63) & ~size_t(63);
    if (EVP_EncryptUpdate(c, buf.data() + head_len, &outl, buf.data() + head_len, static_cast<int>(pass)) != 1) {
      ERR_clear_error();
      OPENSSL_cleanse(buf.data(), n);
      return Fail(ErrCryptoInternal);
    }
  }
  return n;
}

namespace {

Result<Bytes> OneShotSeal(AeadKind kind, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  NUMIR_TRY(Aead a, Aead::New(kind, key));
  Bytes out(plaintext.size() + kAeadTagSize);
  NUMIR_TRY(size_t n, a.Seal(nonce, plaintext, aad, out));
  out.resize(n);
  return out;
}

Result<Bytes> OneShotOpen(AeadKind kind, ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  NUMIR_TRY(Aead a, Aead::New(kind, key));
  Bytes out(sealed.size() >= kAeadTagSize ? sealed.size() - kAeadTagSize : 0);
  NUMIR_TRY(size_t n, a.Open(nonce, sealed, aad, out));
  out.resize(n);
  return out;
}

Result<AeadKind> GcmKind(ByteView key) {
  if (key.size() == 16) return AeadKind::kAes128Gcm;
  if (key.size() == 32) return AeadKind::kAes256Gcm;
  return Fail(ErrCryptoKeySize);
}

// The XChaCha20 construction: subkey = HChaCha20(key, nonce[0:16]); nonce' = 4 zero bytes ||
// nonce[16:24].
Result<std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 12>>> XChaChaParams(ByteView key, ByteView nonce) {
  if (key.size() != 32) return Fail(ErrCryptoKeySize);
  if (nonce.size() != kXChaCha20Poly1305NonceSize) return Fail(ErrCryptoNonceSize);
  NUMIR_TRY(auto subkey, HChaCha20(key, nonce.first(16)));
  std::array<uint8_t, 12> n12{};
  std::memcpy(n12.data() + 4, nonce.data() + 16, 8);
  return std::pair{subkey, n12};
}

}  // namespace

Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  NUMIR_TRY(AeadKind kind, GcmKind(key));
  return OneShotSeal(kind, key, nonce, plaintext, aad);
}

Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  NUMIR_TRY(AeadKind kind, GcmKind(key));
  return OneShotOpen(kind, key, nonce, sealed, aad);
}

Result<Bytes> ChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  return OneShotSeal(AeadKind::kChaCha20Poly1305, key, nonce, plaintext, aad);
}

Result<Bytes> ChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  return OneShotOpen(AeadKind::kChaCha20Poly1305, key, nonce, sealed, aad);
}

Result<Bytes> XChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  NUMIR_TRY(auto p, XChaChaParams(key, nonce));
  auto r = OneShotSeal(AeadKind::kChaCha20Poly1305, p.first, p.second, plaintext, aad);
  SecureZero(p.first);
  return r;
}

Result<Bytes> XChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  NUMIR_TRY(auto p, XChaChaParams(key, nonce));
  auto r = OneShotOpen(AeadKind::kChaCha20Poly1305, p.first, p.second, sealed, aad);
  SecureZero(p.first);
  return r;
}

}  // namespace numir::base
