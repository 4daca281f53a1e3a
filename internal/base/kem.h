// ML-KEM-768 (FIPS 203) through libcrypto: key generation, encapsulation to a peer's key and
// decapsulation. Needs OpenSSL 3.5 or later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace numir::base {

inline constexpr size_t kMlKem768PublicKeySize = 1184;
inline constexpr size_t kMlKem768CiphertextSize = 1088;
inline constexpr size_t kMlKemSharedSecretSize = 32;
inline constexpr size_t kMlKemSeedSize = 64;     // d || z
inline constexpr size_t kMlKemEntropySize = 32;  // m of an encapsulation

// A malformed encapsulation key: wrong size or a coefficient not reduced modulo q.
inline const Error ErrCryptoKemKey = NewError("crypto: invalid ML-KEM-768 encapsulation key");
inline const Error ErrCryptoKemCiphertext = NewError("crypto: invalid ML-KEM-768 ciphertext size");

struct KemEncapsulation {
  KemEncapsulation() = default;
  ~KemEncapsulation();
  KemEncapsulation(KemEncapsulation&&) noexcept = default;
  KemEncapsulation& operator=(KemEncapsulation&&) noexcept = default;

  std::vector<uint8_t> ciphertext;
  std::vector<uint8_t> shared_secret;
};

// Encapsulates a fresh secret to the peer's encapsulation key.
Result<KemEncapsulation> MlKem768Encapsulate(std::span<const uint8_t> public_key);
// The same with the encapsulation's randomness m given (known-answer tests).
Result<KemEncapsulation> MlKem768EncapsulateWithEntropy(std::span<const uint8_t> public_key,
                                                        std::span<const uint8_t> entropy);

// An ML-KEM-768 decapsulation key.
class MlKem768Key {
 public:
  static Result<MlKem768Key> Generate();
  // The key FIPS 203's ML-KEM.KeyGen_internal derives from the 64-byte seed d || z.
  static Result<MlKem768Key> FromSeed(std::span<const uint8_t> seed);
  ~MlKem768Key();
  MlKem768Key(MlKem768Key&&) noexcept;
  MlKem768Key& operator=(MlKem768Key&&) noexcept;
  MlKem768Key(const MlKem768Key&) = delete;
  MlKem768Key& operator=(const MlKem768Key&) = delete;

  // The 1184-byte encapsulation key.
  const std::vector<uint8_t>& PublicKey() const;
  // The shared secret of a ciphertext; a ciphertext of the right size never fails (a
  // tampered one yields the implicit-rejection secret).
  Result<std::vector<uint8_t>> Decapsulate(std::span<const uint8_t> ciphertext) const;

 private:
  struct Impl;
  static Result<MlKem768Key> Make(std::span<const uint8_t> seed);  // empty: random
  explicit MlKem768Key(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace numir::base
