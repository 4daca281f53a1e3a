#include "internal/base/kem.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "internal/base/crypto.h"
#include "internal/base/ossl_ptr.h"

namespace numir::base {
namespace {

constexpr const char* kAlg = "ML-KEM-768";

using ossl::Pkey;
using ossl::PkeyCtx;

Error Internal() {
  ERR_clear_error();
  return ErrCryptoInternal;
}

Result<KemEncapsulation> Encapsulate(std::span<const uint8_t> public_key, std::span<const uint8_t> entropy) {
  if (public_key.size() != kMlKem768PublicKeySize) return Fail(ErrCryptoKemKey);
  // Import checks that every coefficient is reduced (FIPS 203's modulus check).
  Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, kAlg, nullptr, public_key.data(), public_key.size()));
  if (!peer) {
    ERR_clear_error();
    return Fail(ErrCryptoKemKey);
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  if (!ctx) return Fail(Internal());
  OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
  if (!entropy.empty()) {
    if (entropy.size() != kMlKemEntropySize) return Fail(ErrCryptoKeySize);
    params[0] = OSSL_PARAM_construct_octet_string(OSSL_KEM_PARAM_IKME, const_cast<uint8_t*>(entropy.data()),
                                                  entropy.size());
  }
  if (EVP_PKEY_encapsulate_init(ctx.get(), entropy.empty() ? nullptr : params) != 1) return Fail(Internal());
  KemEncapsulation out;
  out.ciphertext.resize(kMlKem768CiphertextSize);
  out.shared_secret.resize(kMlKemSharedSecretSize);
  size_t ct_len = out.ciphertext.size(), ss_len = out.shared_secret.size();
  if (EVP_PKEY_encapsulate(ctx.get(), out.ciphertext.data(), &ct_len, out.shared_secret.data(), &ss_len) != 1 ||
      ct_len != kMlKem768CiphertextSize || ss_len != kMlKemSharedSecretSize)
    return Fail(Internal());
  return out;
}

}  // namespace

KemEncapsulation::~KemEncapsulation() { SecureZero(shared_secret); }

Result<KemEncapsulation> MlKem768Encapsulate(std::span<const uint8_t> public_key) {
  return Encapsulate(public_key, {});
}

Result<KemEncapsulation> MlKem768EncapsulateWithEntropy(std::span<const uint8_t> public_key,
                                                        std::span<const uint8_t> entropy) {
  if (entropy.size() != kMlKemEntropySize) return Fail(ErrCryptoKeySize);
  return Encapsulate(public_key, entropy);
}

struct MlKem768Key::Impl {
  Pkey key;
  std::vector<uint8_t> pub;
};

MlKem768Key::MlKem768Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MlKem768Key::~MlKem768Key() = default;
MlKem768Key::MlKem768Key(MlKem768Key&&) noexcept = default;
MlKem768Key& MlKem768Key::operator=(MlKem768Key&&) noexcept = default;

Result<MlKem768Key> MlKem768Key::Generate() { return Make({}); }

Result<MlKem768Key> MlKem768Key::FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kMlKemSeedSize) return Fail(ErrCryptoKeySize);
  return Make(seed);
}

Result<MlKem768Key> MlKem768Key::Make(std::span<const uint8_t> seed) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kAlg, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return Fail(Internal());
  if (!seed.empty()) {
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_KEM_SEED,
                                                              const_cast<uint8_t*>(seed.data()), seed.size()),
                            OSSL_PARAM_END};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return Fail(Internal());
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return Fail(Internal());
  auto impl = std::make_unique<Impl>();
  impl->key.reset(raw);
  impl->pub.resize(kMlKem768PublicKeySize);
  size_t n = impl->pub.size();
  if (EVP_PKEY_get_raw_public_key(raw, impl->pub.data(), &n) != 1 || n != kMlKem768PublicKeySize)
    return Fail(Internal());
  return MlKem768Key(std::move(impl));
}

const std::vector<uint8_t>& MlKem768Key::PublicKey() const { return impl_->pub; }

Result<std::vector<uint8_t>> MlKem768Key::Decapsulate(std::span<const uint8_t> ciphertext) const {
  if (ciphertext.size() != kMlKem768CiphertextSize) return Fail(ErrCryptoKemCiphertext);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1) return Fail(Internal());
  std::vector<uint8_t> ss(kMlKemSharedSecretSize);
  size_t n = ss.size();
  if (EVP_PKEY_decapsulate(ctx.get(), ss.data(), &n, ciphertext.data(), ciphertext.size()) != 1 ||
      n != kMlKemSharedSecretSize)
    return Fail(Internal());
  return ss;
}

}  // namespace numir::base
