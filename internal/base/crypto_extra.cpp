/*
 * Two stateless one-shot helpers over libcrypto: an HMAC-SHA512, and a DER certificate parse that
 * copies the Ed25519 key and the signature bytes into buffers the caller owns.
 */
#include "internal/base/crypto_extra.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

namespace numir::base {

Sha512Digest HmacSha512(ByteView key, ByteView data) {
  Sha512Digest out{};
  unsigned int n = 0;
  // An empty view may hold a null data pointer, so an empty key is passed as a valid address with
  // length 0.
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha512(), key.empty() ? &kEmpty : key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

Result<CertEd25519> CertificateEd25519(ByteView der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  // d2i_X509 moves p past what it parsed, so this also refuses bytes after the certificate.
  // X509_free accepts null.
  if (cert == nullptr || p != der.data() + der.size()) {
    X509_free(cert);
    return Fail(Error("crypto: malformed certificate"));
  }
  CertEd25519 out;
  // key, and sig below, point into cert, so their bytes are copied out before X509_free.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    X509_free(cert);
    return Fail(ErrCertNotEd25519);
  }
  size_t len = 32;
  out.public_key.resize(len);
  if (EVP_PKEY_get_raw_public_key(key, out.public_key.data(), &len) != 1) {
    X509_free(cert);
    return Fail(ErrCryptoInternal);
  }
  out.public_key.resize(len);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  if (sig != nullptr) out.signature.assign(sig->data, sig->data + sig->length);
  X509_free(cert);
  return out;
}

}  // namespace numir::base
