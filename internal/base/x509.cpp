#include "internal/base/x509.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>

namespace numir::base {

namespace {

Result<Time> AsTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Fail(Errorf("%w: unreadable validity time", ErrCertParse));
  return Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Result<CertFacts> ParseCertFacts(ByteView der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (!x) return Fail(ErrCertParse);
  struct Free {
    X509* x;
    ~Free() { X509_free(x); }
  } guard{x};
  if (p != der.data() + der.size()) return Fail(Errorf("%w: trailing data", ErrCertParse));
  CertFacts out;
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  if (n <= 0 || !spki) {
    ERR_clear_error();
    return Fail(Errorf("%w: no public key", ErrCertParse));
  }
  out.spki.assign(spki, spki + n);
  OPENSSL_free(spki);
  NUMIR_TRY(out.not_before, AsTime(X509_get0_notBefore(x)));
  NUMIR_TRY(out.not_after, AsTime(X509_get0_notAfter(x)));
  return out;
}

}  // namespace numir::base
