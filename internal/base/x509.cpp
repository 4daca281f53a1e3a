#include "internal/base/x509.h"

#include <openssl/x509.h>

#include "internal/base/format.h"

namespace numir::base {

Result<Bytes> CertificateSPKI(ByteView der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return Fail(NewError("x509: malformed certificate"));
  if (p != der.data() + der.size()) {
    X509_free(cert);
    return Fail(NewError("x509: trailing data after the certificate"));
  }
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  unsigned char* out = nullptr;
  int n = pub ? i2d_X509_PUBKEY(pub, &out) : -1;
  X509_free(cert);
  if (n <= 0) return Fail(NewError("x509: certificate without a public key"));
  Bytes spki(out, out + n);
  OPENSSL_free(out);
  return spki;
}

}  // namespace numir::base
