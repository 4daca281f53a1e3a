// Cryptographic primitives over OpenSSL 3 (libcrypto). Nothing here implements a primitive
// itself; these are thin, allocation-conscious wrappers with fixed-size types where the
// sizes are fixed. No other component includes OpenSSL headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace numir::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

namespace crypto_detail {
inline ByteView TextBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
}  // namespace crypto_detail

inline const Error ErrCryptoKeySize = NewError("crypto: invalid key size");
inline const Error ErrCryptoNonceSize = NewError("crypto: invalid nonce size");
inline const Error ErrCryptoBufferSize = NewError("crypto: output buffer too small");
inline const Error ErrCryptoOpen = NewError("crypto: message authentication failed");
inline const Error ErrCryptoLowOrder = NewError("crypto: x25519 shared secret is all zeros");
inline const Error ErrCryptoBadPrivateKey = NewError("crypto: ed25519 private key does not match its public half");
inline const Error ErrCryptoCounterOverflow = NewError("crypto: chacha20 block counter would overflow");
inline const Error ErrCryptoInternal = NewError("crypto: operation failed in libcrypto");
inline const Error ErrCryptoSmallOrder = NewError("crypto: ed25519 public key is a point of small order");
inline const Error ErrCryptoNonCanonical = NewError("crypto: ed25519 public key is not canonically encoded");

// ---- Random ----

// Fills out from the process CSPRNG. Aborts the process if the generator fails: there is
// no safe way to continue without randomness.
void RandomFill(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);

// Compares without data-dependent timing. Different lengths compare unequal (the length
// itself is not secret).
bool ConstantTimeEqual(ByteView a, ByteView b);

// Overwrites memory in a way the compiler will not elide.
void SecureZero(std::span<uint8_t> buf);

// ---- SHA-256 ----

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

Sha256Digest Sha256(ByteView data);
inline Sha256Digest Sha256(std::string_view s) { return Sha256(crypto_detail::TextBytes(s)); }

// Incremental SHA-256. Sum() does not disturb the running state, so more data may follow.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Write(ByteView data);
  void Write(std::string_view s) { Write(crypto_detail::TextBytes(s)); }
  Sha256Digest Sum() const;
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- HMAC / HKDF ----

Sha256Digest HmacSha256(ByteView key, ByteView data);

// Incremental HMAC-SHA256 for messages assembled from several parts.
class HmacSha256Hasher {
 public:
  explicit HmacSha256Hasher(ByteView key);
  ~HmacSha256Hasher();
  HmacSha256Hasher(HmacSha256Hasher&&) noexcept;
  HmacSha256Hasher& operator=(HmacSha256Hasher&&) noexcept;
  HmacSha256Hasher(const HmacSha256Hasher&) = delete;
  HmacSha256Hasher& operator=(const HmacSha256Hasher&) = delete;

  void Write(ByteView data);
  void Write(std::string_view s) { Write(crypto_detail::TextBytes(s)); }
  Sha256Digest Sum() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HKDF (RFC 5869) with SHA-256. Expand refuses lengths above 255*32.
Sha256Digest HkdfSha256Extract(ByteView salt, ByteView ikm);
Result<Bytes> HkdfSha256Expand(ByteView prk, ByteView info, size_t length);
Result<Bytes> HkdfSha256(ByteView salt, ByteView ikm, ByteView info, size_t length);

// ---- Hashes chosen at run time ----
// For protocols that negotiate their hash (TLS): one set of functions over SHA-256 and
// SHA-384, with the algorithm objects fetched once per process.

enum class HashKind { kSha256, kSha384 };
inline constexpr size_t kMaxHashSize = 48;

size_t HashSize(HashKind kind);
Bytes Hash(HashKind kind, ByteView data);
Bytes Hmac(HashKind kind, ByteView key, ByteView data);
// HKDF (RFC 5869). An empty salt stands for HashSize zero bytes, as the RFC says; the input
// keying material is taken as given. Expand refuses lengths above 255 * HashSize.
Bytes HkdfExtract(HashKind kind, ByteView salt, ByteView ikm);
Result<Bytes> HkdfExpand(HashKind kind, ByteView prk, ByteView info, size_t length);
// The TLS 1.2 pseudorandom function (RFC 5246 section 5): P_hash(secret, label || seed).
Result<Bytes> Tls12Prf(HashKind kind, ByteView secret, std::string_view label, ByteView seed, size_t length);

// ---- BLAKE2s ----

inline constexpr size_t kBlake2sSize = 32;
using Blake2sDigest = std::array<uint8_t, kBlake2sSize>;

// Unkeyed BLAKE2s with a 32-byte digest.
Blake2sDigest Blake2s256(ByteView data);

// Incremental unkeyed BLAKE2s-256.
class Blake2sHasher {
 public:
  Blake2sHasher();
  ~Blake2sHasher();
  Blake2sHasher(Blake2sHasher&&) noexcept;
  Blake2sHasher& operator=(Blake2sHasher&&) noexcept;
  Blake2sHasher(const Blake2sHasher&) = delete;
  Blake2sHasher& operator=(const Blake2sHasher&) = delete;

  void Write(ByteView data);
  Blake2sDigest Sum() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Keyed BLAKE2s (the hash's own keyed mode, not HMAC): key of 1..32 bytes, output of
// 1..32 bytes written to out (its size selects the digest length).
Status Blake2sKeyed(ByteView key, ByteView data, std::span<uint8_t> out);
// Convenience forms for the two common output sizes.
Result<std::array<uint8_t, 16>> Blake2s128Keyed(ByteView key, ByteView data);
Result<Blake2sDigest> Blake2s256Keyed(ByteView key, ByteView data);

// HMAC over BLAKE2s-256 (block size 64).
Blake2sDigest HmacBlake2s(ByteView key, ByteView data);

// ---- Ed25519 (RFC 8032, pure) ----

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed || public key
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519Seed = std::array<uint8_t, kEd25519SeedSize>;
using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

struct Ed25519KeyPair {
  Ed25519Seed seed{};
  Ed25519PublicKey public_key{};
  // The 64-byte seed || public key form.
  std::array<uint8_t, kEd25519PrivateKeySize> PrivateKey() const;
};

Ed25519KeyPair Ed25519GenerateKey();
Ed25519KeyPair Ed25519KeyFromSeed(const Ed25519Seed& seed);
Result<Ed25519KeyPair> Ed25519KeyFromSeed(ByteView seed);
Ed25519PublicKey Ed25519PublicFromSeed(const Ed25519Seed& seed);

// Signs with a 32-byte seed or a 64-byte seed || public key. The 64-byte form is refused
// when its public half does not belong to the seed: signing under a mismatched public key
// can disclose the private scalar.
Result<Ed25519Signature> Ed25519Sign(ByteView private_key, ByteView message);
Ed25519Signature Ed25519Sign(const Ed25519KeyPair& key, ByteView message);

// False for a public key that is not 32 bytes, a signature that is not 64 bytes, a key that
// does not decode, a non-canonical S, or a signature that does not match.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// Whether a public key is fit to be trusted. Verification accepts signatures that need no
// private key under a point of small order (R = identity and S = 0 pass under the identity),
// so stores of trusted keys refuse them up front: ErrCryptoKeySize for a length other than 32,
// ErrCryptoNonCanonical for y >= p or x = 0 with the sign bit set, ErrCryptoSmallOrder for
// the eight points of order dividing 8.
Status Ed25519CheckPublicKey(ByteView public_key);

// ---- X25519 (RFC 7748) ----

inline constexpr size_t kX25519KeySize = 32;
using X25519Key = std::array<uint8_t, kX25519KeySize>;

struct X25519KeyPair {
  X25519Key private_key{};  // clamped
  X25519Key public_key{};
};

// Clears bits 0-2 and 255 and sets bit 254.
X25519Key X25519Clamp(X25519Key k);
X25519KeyPair X25519GenerateKey();
X25519Key X25519PublicFromPrivate(const X25519Key& private_key);
// Refuses an all-zero result (a low-order peer key) with ErrCryptoLowOrder.
Result<X25519Key> X25519(const X25519Key& private_key, const X25519Key& peer_public);
Result<X25519Key> X25519(ByteView private_key, ByteView peer_public);

// ---- ECDH over NIST P-256 and P-384 ----

inline const Error ErrCryptoInvalidPoint = NewError("crypto: invalid elliptic curve point");

enum class EcdhCurve { kP256, kP384, kP521 };

// An ephemeral private key on a NIST curve. Public points travel uncompressed
// (0x04 || X || Y), the only form TLS allows.
class EcdhKey {
 public:
  static Result<EcdhKey> Generate(EcdhCurve curve);
  ~EcdhKey();
  EcdhKey(EcdhKey&&) noexcept;
  EcdhKey& operator=(EcdhKey&&) noexcept;
  EcdhKey(const EcdhKey&) = delete;
  EcdhKey& operator=(const EcdhKey&) = delete;

  EcdhCurve curve() const;
  const Bytes& PublicKey() const;
  // The shared secret (the x-coordinate of the product). Refuses a peer point that is not
  // uncompressed or not on the curve with ErrCryptoInvalidPoint.
  Result<Bytes> Agree(ByteView peer_public) const;

 private:
  struct Impl;
  explicit EcdhKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- AEADs ----

inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kChaCha20Poly1305KeySize = 32;
inline constexpr size_t kChaCha20Poly1305NonceSize = 12;
inline constexpr size_t kXChaCha20Poly1305NonceSize = 24;
inline constexpr size_t kAesGcmNonceSize = 12;

// One-shot forms: Seal returns ciphertext || tag; Open takes ciphertext || tag.
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});
Result<Bytes> ChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
Result<Bytes> ChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});
Result<Bytes> XChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
Result<Bytes> XChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

// HChaCha20: a 32-byte subkey from a 32-byte key and a 16-byte input.
Result<std::array<uint8_t, 32>> HChaCha20(ByteView key, ByteView input16);

// Raw ChaCha20 (RFC 8439 section 2.4): out = in xor keystream starting at block counter.
// out may alias in exactly. Refuses input that would run the 32-bit counter past 2^32 - 1.
Status ChaCha20Xor(ByteView key, uint32_t counter, ByteView nonce, ByteView in, std::span<uint8_t> out);

enum class AeadKind { kChaCha20Poly1305, kAes128Gcm, kAes256Gcm };

// A keyed AEAD for repeated use (for example a tunnel's data path): the key is scheduled
// once, and Seal/Open write into caller buffers without allocating. Not safe for concurrent
// use; give each thread its own instance.
class Aead {
 public:
  static Result<Aead> New(AeadKind kind, ByteView key);
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kOverhead = kAeadTagSize;

  // Writes ciphertext || tag (plaintext.size() + 16 bytes) into out and returns that size.
  // out may alias plaintext exactly (in-place encryption).
  Result<size_t> Seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<uint8_t> out);
  // Writes sealed.size() - 16 plaintext bytes into out and returns that size. out may alias
  // sealed exactly. On authentication failure the output is zeroed and ErrCryptoOpen returned.
  Result<size_t> Open(ByteView nonce, ByteView sealed, ByteView aad, std::span<uint8_t> out);

 private:
  struct Impl;
  explicit Aead(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ChaCha20-Poly1305 with the key set once (the common case for WireGuard-style transports).
class ChaCha20Poly1305 {
 public:
  static Result<ChaCha20Poly1305> New(ByteView key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;
  static constexpr size_t kNonceSize = kChaCha20Poly1305NonceSize;
  static constexpr size_t kOverhead = kAeadTagSize;
  // Room the in-place forms need: before the plaintext (SealInPlace) and past the tag (both).
  static constexpr size_t kSealLead = 64;
  static constexpr size_t kSlack = 48;

  Result<size_t> Seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<uint8_t> out) {
    return aead_.Seal(nonce, plaintext, aad, out);
  }
  Result<size_t> Open(ByteView nonce, ByteView sealed, ByteView aad, std::span<uint8_t> out) {
    return aead_.Open(nonce, sealed, aad, out);
  }

  // In-place forms without associated data, for packet buffers with room around the text:
  // the keystream for the MAC key and the text is made in one pass of whole blocks, which
  // for packet sizes is much cheaper than the general form's three passes. The bytes are
  // those of Seal and Open.
  // The plaintext is buf[kSealLead, kSealLead + len); on return buf[kSealLead, kSealLead +
  // len + 16) holds ciphertext || tag. buf must extend kSlack bytes past the tag; the bytes
  // before kSealLead and past the tag are overwritten.
  Result<size_t> SealInPlace(ByteView nonce, std::span<uint8_t> buf, size_t len);
  // buf[0, sealed_len) is ciphertext || tag; on success buf[0, sealed_len - 16) holds the
  // plaintext. buf must extend kSlack bytes past the tag, and those bytes and the tag are
  // overwritten. The tag is checked before anything is decrypted: on ErrCryptoOpen the
  // ciphertext is left as it was.
  Result<size_t> OpenInPlace(ByteView nonce, std::span<uint8_t> buf, size_t sealed_len);

 private:
  struct Stream;
  ChaCha20Poly1305(Aead a, std::unique_ptr<Stream> s);
  Aead aead_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace numir::base
