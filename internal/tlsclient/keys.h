// TLS key derivation, record protection and key exchange over base's crypto layer; signature
// checks with the certificate's key over libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/kem.h"
#include "internal/tlsclient/hello.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace numir::tlsclient {

using ByteView = std::span<const uint8_t>;

enum class KeyExchange { kNone, kECDHE_ECDSA, kECDHE_RSA };

struct CipherSuite {
  uint16_t id;
  bool tls13;
  KeyExchange kx;  // TLS 1.2 only
  base::HashKind hash;
  base::AeadKind aead;
  size_t key_len;
  size_t iv_len;  // 12 for TLS 1.3 and ChaCha20; the 4-byte implicit salt for TLS 1.2 GCM
};
// The suites this client can complete; nullptr for any other.
const CipherSuite* FindSuite(uint16_t id);

// ---- key schedule (RFC 8446 section 7.1, RFC 5246 section 5) ----
// Digests and HMAC are base::Hash and base::Hmac.
// HKDF-Extract where an absent input keying material stands for HashLen zeros, as the
// TLS 1.3 schedule has it.
base::Result<Bytes> ExtractSecret(base::HashKind hash, ByteView salt, ByteView ikm);
base::Result<Bytes> HkdfExpandLabel(base::HashKind hash, ByteView secret, std::string_view label,
                                    ByteView context, size_t length);
base::Result<Bytes> DeriveSecret(base::HashKind hash, ByteView secret, std::string_view label,
                                 ByteView transcript_hash);
base::Result<Bytes> Tls12PRF(base::HashKind hash, ByteView secret, std::string_view label, ByteView seed,
                             size_t length);

// ---- record protection ----
enum : uint8_t {
  kRecordChangeCipherSpec = 20,
  kRecordAlert = 21,
  kRecordHandshake = 22,
  kRecordApplicationData = 23,
};
inline constexpr size_t kMaxPlaintext = 16384;

// One direction's AEAD state with its sequence number. The key is scheduled once, when the
// cipher is made; every record after reuses that context.
class RecordCipher {
 public:
  RecordCipher() = default;
  static base::Result<RecordCipher> New(const CipherSuite* suite, ByteView key, ByteView iv);
  bool active() const { return suite_ != nullptr; }
  // TLS 1.3 traffic keys from a traffic secret.
  static base::Result<RecordCipher> FromSecret(const CipherSuite* suite, ByteView secret);

  // A whole record (header included) carrying `content` of the given type.
  base::Result<Bytes> Seal(uint8_t type, ByteView content);
  // The same record added to the end of `out`, whose room is reused: no allocation once it
  // has grown to the records written.
  base::Status SealAppend(uint8_t type, ByteView content, Bytes& out);
  // Opens a record body; for TLS 1.3 `type` is replaced by the inner content type.
  base::Result<Bytes> Open(uint8_t& type, ByteView header, ByteView body);
  // The same into out (at least body.size() bytes, which may alias body exactly); the
  // plaintext's length.
  base::Result<size_t> OpenTo(uint8_t& type, ByteView header, ByteView body, std::span<uint8_t> out);
  uint64_t seq() const { return seq_; }

 private:
  std::array<uint8_t, base::Aead::kNonceSize> Nonce() const;
  const CipherSuite* suite_ = nullptr;
  std::optional<base::Aead> aead_;
  Bytes iv_;
  uint64_t seq_ = 0;
};

// ---- key exchange ----
struct PKeyFree { void operator()(EVP_PKEY* p) const; };
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct KeyShare {
  KeyShare() = default;
  ~KeyShare() { base::SecureZero(x25519.private_key); }
  KeyShare(KeyShare&&) noexcept = default;
  KeyShare& operator=(KeyShare&&) noexcept = default;

  uint16_t group = 0;
  base::X25519KeyPair x25519;        // the X25519 group, and the X25519 half of the hybrid
  std::optional<base::EcdhKey> ecdh;  // the NIST curves
  std::optional<base::MlKem768Key> mlkem;  // the ML-KEM half of X25519MLKEM768
  Bytes public_key;  // as sent on the wire
};
// X25519MLKEM768: the client sends the ML-KEM-768 encapsulation key then its X25519 key; the
// server answers with the ciphertext then its X25519 key; the secret is the ML-KEM secret
// followed by the X25519 secret.
inline constexpr size_t kHybridClientShareSize = base::kMlKem768PublicKeySize + base::kX25519KeySize;
inline constexpr size_t kHybridServerShareSize = base::kMlKem768CiphertextSize + base::kX25519KeySize;
base::Result<KeyShare> GenerateKeyShare(uint16_t group);
// The shared secret with the peer's public value; refuses invalid points and a zero X25519 result.
base::Result<Bytes> SharedSecret(const KeyShare& mine, ByteView peer);

// ---- signatures ----
// Whether the scheme can be checked here at all (TLS 1.3 narrows it further).
bool SignatureSchemeKnown(uint16_t scheme);
// Checks a signature with a certificate key under a scheme; tls13 forbids PKCS#1 v1.5 and
// ties ECDSA schemes to their curve.
base::Status VerifySignature(EVP_PKEY* key, uint16_t scheme, bool tls13, ByteView message, ByteView signature);

// ---- certificate compression (RFC 8879) ----
inline constexpr uint16_t kCertCompressionBrotli = 2;
inline constexpr size_t kMaxCertificateMessage = 1 << 18;
// Whether this build can decompress certificates compressed with the algorithm.
bool CertificateCompressionAvailable(uint16_t algorithm);
// The Certificate message body a CompressedCertificate carries; the result must be
// exactly uncompressed_length bytes.
base::Result<Bytes> DecompressCertificate(uint16_t algorithm, ByteView data, size_t uncompressed_length);

}  // namespace numir::tlsclient
