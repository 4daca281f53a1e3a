#include "internal/base/x509.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

namespace numir::base {

namespace {
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

Result<Time> AsnTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Fail(Error("x509: a validity time does not parse", {ErrCertificateParse}));
  return Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace

Result<CertificateFacts> ParseCertificateFacts(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, long(der.size())));
  const bool whole = x != nullptr && p == der.data() + der.size();
  ERR_clear_error();
  if (!whole) return Fail(ErrCertificateParse);
  CertificateFacts f;
  unsigned char* spki = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &spki);
  if (n <= 0) {
    ERR_clear_error();
    return Fail(ErrCertificateParse);
  }
  f.spki.assign(spki, spki + n);
  OPENSSL_free(spki);
  NUMIR_TRY(f.not_before, AsnTime(X509_get0_notBefore(x.get())));
  NUMIR_TRY(f.not_after, AsnTime(X509_get0_notAfter(x.get())));
  return f;
}

}  // namespace numir::base
